// Line backends against real host descriptors: socketpairs, TCP on the
// loopback interface, pipes and a pty. Every wait is bounded.
#include "pc/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pc/line_fd.h"
#include "pc/line_tcp.h"
#include "pc/telnet.h"

namespace {

using namespace pc;

// Services the line until `done`, waiting on its fds in between, for at
// most about two seconds.
bool serviceUntil(LineBackend& line, const std::function<bool()>& done) {
    // Each pass waits at most 10 ms, so lines with nothing to poll still get serviced again.
    // Asking for the fds is part of the cycle, since a line may flush its output there. The last
    // done() call catches what the final onEvents brought in.
    for (int i = 0; i < 200; ++i) {
        line.service();
        if (done()) return true;
        std::vector<pollfd> fds;
        line.addFds(fds);
        ::poll(fds.data(), fds.size(), 10);
        line.onEvents(fds.data(), fds.size());
    }
    return done();
}

// Zero from receive means nothing is waiting now, not that the line has ended, so the result is
// only what earlier service calls have brought in.
std::string receiveAll(LineBackend& line) {
    std::string got;
    uint8_t buf[256];
    while (size_t n = line.receive(buf, sizeof buf)) got.append(reinterpret_cast<char*>(buf), n);
    return got;
}

void sendText(LineBackend& line, const std::string& s) {
    // The line must take the whole string at once; a partial send fails the test. ASSERT leaves
    // only this helper, so the calling test carries on after a failure.
    ASSERT_EQ(line.send(reinterpret_cast<const uint8_t*>(s.data()), s.size()), s.size());
}

// Reads what is there on a raw fd, waiting up to `ms` for the first byte.
std::string readFd(int fd, int ms = 1000) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A pty or pipe is no socket and recv refuses it with ENOTSOCK. The plain read cannot
        // block here, because poll has just reported the descriptor ready.
        if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        // Output may arrive in several pieces, so reading goes on until 20 ms pass in silence. End
        // of file and errors also just end the loop, which is why seesEof exists as a separate
        // check.
        if (::poll(&p, 1, 20) <= 0) break;
    }
    return got;
}

// True when the peer of `fd` has closed or shut down its side (EOF).
bool seesEof(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char c;
    // Unread data would make recv return 1 and lose that byte, so callers drain the socket before
    // asking for end of file.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// On loopback the kernel completes the connection from the listen queue, so this can succeed
// before the line has accepted anyone. Tests therefore service the line afterwards until carrier
// appears. Returns -1 if the connect fails; otherwise the caller owns the descriptor.
int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::string error;
        line = FdLine::inherited(fds[0], false, error);
        ASSERT_TRUE(line) << error;
    }
    // The line goes first, while the descriptor it was given is still open. The test still owns
    // both ends and closes them itself; a test that closes one early sets it to -1 so that it is
    // not closed twice.
    void TearDown() override {
        line.reset();
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    int fds[2] = {-1, -1};  // [0] the board's copy we hand over, [1] the caller
    std::unique_ptr<FdLine> line;
};

TEST(LoopLineTest, WhatIsSentComesBackAndIsBounded) {
    LoopLine loop;
    EXPECT_TRUE(loop.carrier());
    sendText(loop, "ping");
    EXPECT_EQ(receiveAll(loop), "ping");
    std::string big(LoopLine::HOLD + 100, 'x');
    // With 100 bytes too many, send takes exactly HOLD and reports that count, leaving the rest to
    // the sender.
    EXPECT_EQ(loop.send(reinterpret_cast<const uint8_t*>(big.data()), big.size()), LoopLine::HOLD);
}

TEST(NullLineTest, NothingThere) {
    NullLine n;
    EXPECT_FALSE(n.carrier());
    EXPECT_EQ(n.modemLines(), ModemLines{});
    uint8_t b = 1;
    // The byte counts as taken although it goes nowhere, so a program writing to an absent line
    // never stalls.
    EXPECT_EQ(n.send(&b, 1), 1u);
    EXPECT_EQ(n.receivable(), 0u);
}

TEST(MemoryLineTest, RoomCarrierAndDtrEdges) {
    MemoryLine m;
    m.setRoom(3);
    // Room for three means "abc" is taken and "def" refused. takeSent also empties the record,
    // which is why sent() is empty further down.
    EXPECT_EQ(m.send(reinterpret_cast<const uint8_t*>("abcdef"), 6), 3u);
    EXPECT_EQ(m.takeSent(), "abc");
    m.setCarrier(false);
    EXPECT_EQ(m.send(reinterpret_cast<const uint8_t*>("zz"), 2), 2u) << "no carrier: bytes vanish";
    EXPECT_EQ(m.sent(), "");
    // Only the step from high to low counts as a drop: the third call finds DTR already low, so
    // the total stays at 1. RTS going low in that call is what makes the line hold.
    m.setModemControl(true, true);
    m.setModemControl(false, true);
    m.setModemControl(false, false);
    EXPECT_EQ(m.dtrDrops(), 1);
    EXPECT_TRUE(m.holdsForRts());
}

TEST_F(SocketPairTest, BytesBothWays) {
    EXPECT_TRUE(line->carrier());
    EXPECT_EQ(line->modemLines(), (ModemLines{true, true, true, false}));
    sendText(*line, "to caller");
    line->service();
    EXPECT_EQ(readFd(fds[1]), "to caller");
    ASSERT_EQ(write(fds[1], "from caller", 11), 11);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->receivable() == 11; }));
    EXPECT_EQ(receiveAll(*line), "from caller");
}

TEST_F(SocketPairTest, OutputWaitsForIdleOrThreshold) {
    // A few bytes stay coalesced until the line is serviced (idle) ...
    sendText(*line, "ab");
    // Pumping alone must not send two bytes. The read with no wait proves that nothing has reached
    // the caller yet.
    line->pump(hostMicros());
    EXPECT_EQ(readFd(fds[1], 0), "");
    std::vector<pollfd> pfds;
    line->addFds(pfds);  // going idle flushes
    EXPECT_EQ(readFd(fds[1]), "ab");
    // ... a screenful goes out as soon as it is queued.
    std::string screen(FdChannel::FLUSH_AT, 's');
    // Exactly FLUSH_AT bytes reach the threshold, so this time the pump sends without any idle
    // step.
    sendText(*line, screen);
    line->pump(hostMicros());
    EXPECT_EQ(readFd(fds[1]).size(), screen.size());
}

TEST_F(SocketPairTest, EofIsCarrierLossAfterTheLastBytes) {
    ASSERT_EQ(write(fds[1], "bye", 3), 3);
    shutdown(fds[1], SHUT_WR);
    // The link leaves UP as soon as end of file is seen, but carrier stays on until the received
    // bytes have been read. Dropping both together would make a program lose "bye".
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->channel().link() != FdChannel::Link::UP; }));
    EXPECT_TRUE(line->carrier()) << "the caller's last bytes come first";
    EXPECT_EQ(receiveAll(*line), "bye");
    EXPECT_FALSE(line->carrier());
}

TEST_F(SocketPairTest, BrokenPipeIsCarrierLoss) {
    close(fds[1]);
    fds[1] = -1;
    sendText(*line, "anyone?");
    // The closed peer shows only when the line tries to use the socket, so the loss is awaited
    // rather than expected at once.
    ASSERT_TRUE(serviceUntil(*line, [&] { return !line->carrier(); }));
    // Without carrier the line takes bytes and drops them: no back-pressure.
    sendText(*line, "gone");
}

TEST_F(SocketPairTest, DtrDropShutsTheSocketDownButKeepsTheBoardsCopy) {
    line->setModemControl(true, true);
    sendText(*line, "last words");
    // The falling edge of DTR does the whole hang-up inside this call: queued output is written
    // first, then the socket is shut down. No service call follows, so anything left queued would
    // be missing below.
    line->setModemControl(false, true);
    EXPECT_FALSE(line->carrier());
    EXPECT_EQ(readFd(fds[1]), "last words") << "queued output goes out before the hang-up";
    EXPECT_TRUE(seesEof(fds[1])) << "the caller sees the line drop";
    // A shutdown acts on the connection itself, whichever copy of the descriptor is used, so the
    // caller sees end of file while fds[0] stays valid. File status flags are shared between
    // duplicates in the same way, so O_NONBLOCK set on a copy would show up here.
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0) << "the board's descriptor is still open";
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "nor were its flags changed";
}

TEST_F(SocketPairTest, FloodIsHeldByTheKernelNotByUs) {
    std::string flood(200000, '\0');
    // The repeating alphabet makes lost or reordered bytes visible in the final comparison.
    for (size_t i = 0; i < flood.size(); ++i) flood[i] = char('A' + i % 26);
    int flags = fcntl(fds[1], F_GETFL);
    // One thread plays both sides, so a blocking write into a full socket would stop the test
    // before the line could drain it.
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    size_t written = 0;
    std::string got;
    for (int i = 0; i < 20000 && got.size() < flood.size(); ++i) {
        if (written < flood.size()) {
            ssize_t n = write(fds[1], flood.data() + written, flood.size() - written);
            if (n > 0) written += size_t(n);
        }
        line->service();
        // However much the caller has pushed, the line holds at most RX_HOLD bytes; the remainder
        // waits in the kernel and slows the caller down.
        ASSERT_LE(line->receivable(), FdChannel::RX_HOLD);
        got += receiveAll(*line);
    }
    EXPECT_EQ(got, flood);
}

TEST_F(SocketPairTest, CallerWhoStopsReadingGivesBackPressure) {
    std::string chunk(4096, 'x');
    size_t accepted = 0;
    bool refused = false;
    for (int i = 0; i < 10000 && !refused; ++i) {
        size_t n = line->send(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        accepted += n;
        // A short count only means the buffer is nearly full; zero is the refusal the loop waits
        // for.
        refused = n == 0;
        line->service();
    }
    ASSERT_TRUE(refused);
    // The kernel's socket buffer took a share as well, so the total accepted exceeds the line's
    // own limit.
    EXPECT_GT(accepted, FdChannel::TX_HOLD);
    // The caller reads again: room comes back.
    size_t drained = 0;
    for (int i = 0; i < 1000 && drained < accepted; ++i) {
        drained += readFd(fds[1], 50).size();
        line->service();
    }
    // Every byte that send accepted must arrive: back-pressure may delay output but not drop it.
    EXPECT_EQ(drained, accepted);
    EXPECT_EQ(line->send(reinterpret_cast<const uint8_t*>("y"), 1), 1u);
}

TEST_F(SocketPairTest, ARefusedSenderIsWokenWhenRoomComes) {
    // The sender waiting for room (a UART's shift register) has no fd: the
    // line asks poll for POLLOUT after a refusal even once its own buffer
    // has gone to the kernel, and only until that wake-up.
    std::string chunk(4096, 'x');
    while (line->send(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()) == chunk.size()) line->service();
    size_t drained = 0;
    for (int i = 0; i < 1000; ++i) {
        size_t n = readFd(fds[1], 20).size();
        drained += n;
        line->service();
        // Both conditions are needed: an empty read alone could come while the line still holds
        // bytes, and an empty line buffer alone could leave bytes in the kernel.
        if (n == 0 && line->channel().pendingTx() == 0) break;
    }
    auto wantsOut = [&] {
        std::vector<pollfd> p;
        line->addFds(p);
        return !p.empty() && (p[0].events & POLLOUT);
    };
    ASSERT_EQ(line->channel().pendingTx(), 0u);
    EXPECT_TRUE(wantsOut());
    std::vector<pollfd> p;
    line->addFds(p);
    // The socket has room, so poll returns at once with POLLOUT. Passing that to onEvents is the
    // wake-up and ends the request; if it stayed on, every later poll would return immediately.
    ASSERT_EQ(::poll(p.data(), p.size(), 1000), 1);
    line->onEvents(p.data(), p.size());
    EXPECT_FALSE(wantsOut()) << "woken once; no busy loop afterwards";
}

TEST_F(SocketPairTest, HangupSignalDropsCarrier) {
    line->hangupSignal();
    // Carrier drops at once, without a service pass.
    EXPECT_FALSE(line->carrier());
}

TEST(FdLineTest, TelnetOnAnInheritedSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string error;
    auto line = FdLine::inherited(fds[0], true, error);
    ASSERT_TRUE(line);
    line->service();
    std::string greeting = readFd(fds[1]);
    EXPECT_EQ(greeting.substr(0, 3), "\xFF\xFB\x01") << "WILL ECHO first";
    // Telnet doubles a data byte of 0xFF, and CR LF stands for the Enter key. The six bytes on the
    // wire thus become four: 'a', 0xFF, 'b' and CR. The literal is split because "\xFFb" would be
    // read as one longer hex escape.
    const char in[] = "a\xFF\xFF" "b\r\n";
    ASSERT_EQ(write(fds[1], in, 6), 6);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->receivable() >= 3; }));
    EXPECT_EQ(receiveAll(*line), "a\xFF" "b\r");
    sendText(*line, std::string("\xFF", 1));
    line->service();
    EXPECT_EQ(readFd(fds[1]), "\xFF\xFF");
    line.reset();
    close(fds[0]);
    close(fds[1]);
}

// The set toward the caller sits above the telnet layer: box glyphs go out
// as UTF-8 with telnet's rules still applied, and the binary switch (the
// UART's OUT1) passes a transfer's bytes as they are.
TEST(FdLineTest, Utf8WithTelnetAndTheBinarySwitch) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string error;
    auto line = makeLine(LineSetting{"fd", std::to_string(fds[0]), true, Charset::UTF8}, 0, error);
    ASSERT_TRUE(line) << error;
    line->service();
    // Left unread, these bytes would turn up in front of the first translated output.
    readFd(fds[1]);  // the negotiation
    sendText(*line, "\xC9\xCD\xFF\r\n");
    line->service();
    // 0xC9 and 0xCD become three-byte box glyphs, and 0xFF becomes the no-break space C2 A0. UTF-8
    // contains no 0xFF byte, so telnet has nothing to double here.
    EXPECT_EQ(readFd(fds[1]), "\xE2\x95\x94\xE2\x95\x90\xC2\xA0\r\n");
    const char typed[] = "\xC3\xBC\xFF\xFF";  // u-umlaut, then an escaped 0xFF that is no UTF-8
    ASSERT_EQ(write(fds[1], typed, 4), 4);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->receivable() >= 2; }));
    // Telnet first reduces the pair FF FF to one 0xFF, then the character set is applied: C3 BC
    // becomes 0x81, the code page 437 u-umlaut, and the invalid 0xFF becomes '?'.
    EXPECT_EQ(receiveAll(*line), "\x81?");
    line->setBinary(true);
    sendText(*line, "\xC9\xFF");
    line->service();
    EXPECT_EQ(readFd(fds[1]), "\xC9\xFF\xFF") << "binary: only telnet's own escaping";
    // 0xC3 would start a UTF-8 pair in text mode; in binary it must come through alone.
    ASSERT_EQ(write(fds[1], "\xC3\xFF\xFF", 3), 3);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->receivable() >= 2; }));
    EXPECT_EQ(receiveAll(*line), "\xC3\xFF");
    line.reset();
    close(fds[0]);
    close(fds[1]);
}

// An `auto` line holds the program's text until the caller's terminal has
// said where the cursor is, and gives up by itself when nobody answers.
TEST(FdLineTest, AutoProbesThenTranslatesOrGivesUp) {
    for (bool answer : {true, false}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::string error;
        auto line = makeLine(LineSetting{"fd", std::to_string(fds[0]), false, Charset::AUTO}, 0, error);
        ASSERT_TRUE(line) << error;
        line->service();
        // The probe prints the two bytes of an e-acute from column 1 and asks for the cursor
        // position. A UTF-8 terminal draws one character and reports column 2; a single-byte
        // terminal draws two and ends up in column 3.
        EXPECT_EQ(readFd(fds[1]), "\r\xC3\xA9\x1B[6n");
        uint8_t box = 0xDB;
        EXPECT_EQ(line->send(&box, 1), 0u) << "held until the set is known";
        EXPECT_GT(line->nextDeadlineMs(), 0);
        if (answer) {
            // Row 1, column 2: one glyph was drawn for two bytes, so the set is UTF-8.
            ASSERT_EQ(write(fds[1], "\x1B[1;2R", 6), 6);
        }
        int64_t start = hostMicros();
        ASSERT_TRUE(serviceUntil(*line, [&] {
            line->pump(hostMicros());
            // Refused attempts leave nothing behind, and the loop stops at the first accepted
            // byte, so exactly one block is sent.
            return line->send(&box, 1) == 1;
        }));
        if (!answer) {
            // The wait began when the probe was sent, before `start` was taken, so the measured
            // time may fall short by up to 0.6 seconds.
            EXPECT_GE(hostMicros() - start, CharsetFilter::PROBE_WAIT_US - 600000);
        }
        line->service();
        // Two blanks between carriage returns wipe the probe whether it took one column or two.
        // The held block then goes out as UTF-8, or as the raw byte when nobody answered.
        EXPECT_EQ(readFd(fds[1]), answer ? "\r  \r\xE2\x96\x88" : "\r  \r\xDB");
        EXPECT_EQ(line->nextDeadlineMs(), -1);
        line.reset();
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(FdLineTest, PipeEndsAndEof) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string error;
    auto line = FdLine::inherited(p[0], false, error);
    ASSERT_TRUE(line);
    ASSERT_EQ(write(p[1], "piped", 5), 5);
    // This is the last write end, so closing it gives end of file behind the five bytes still in
    // the pipe.
    close(p[1]);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->channel().link() != FdChannel::Link::UP; }));
    EXPECT_EQ(receiveAll(*line), "piped");
    EXPECT_FALSE(line->carrier());
    EXPECT_EQ(line->send(reinterpret_cast<const uint8_t*>("x"), 1), 1u) << "a read-only pipe drops what is sent";
    line.reset();
    close(p[0]);
}

TEST(FdLineTest, PtyCarrierFollowsTheSlave) {
    std::string error;
    auto line = FdLine::pty(error);
    ASSERT_TRUE(line) << error;
    ASSERT_FALSE(line->ptyName().empty());
    line->service();
    EXPECT_FALSE(line->carrier()) << "nobody on the slave yet";
    // Opening the slave is what raises carrier on the master. O_NOCTTY keeps it from becoming the
    // test's controlling terminal.
    int s = open(line->ptyName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->carrier(); }));
    ASSERT_EQ(write(s, "tty\r", 4), 4);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->receivable() == 4; }));
    EXPECT_EQ(receiveAll(*line), "tty\r") << "raw: no line editing or CR translation";
    sendText(*line, "out\n");
    line->service();
    EXPECT_EQ(readFd(s), "out\n");
    // With the last slave descriptor closed the master sees a hang-up, which the line reports as
    // lost carrier.
    close(s);
    EXPECT_TRUE(serviceUntil(*line, [&] { return !line->carrier(); }));
}

// A caller reading slowly: a kilobyte every `pauseMs`, until end of file or
// a hang-up.
std::string readSlowly(int fd, int pauseMs) {
    std::string got;
    char buf[1024];
    for (int rounds = 0; rounds < 400; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        // Two seconds without data end the loop, so a line that never hangs up cannot block the
        // join.
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return got;
}

// The hang-up waits until a slow caller has taken what was sent before it:
// closing a pty master throws away what the terminal has not read, and a
// socket shut down with our own buffer still full loses that too.
TEST(FdLineTest, HangUpWaitsForASlowCallerToTakeTheLastBytes) {
    const std::string text = [] {
        std::string t;
        // About 12000 bytes need at least twelve reads of one kilobyte, so at 250 ms each the
        // caller takes about three seconds.
        for (int i = 0; t.size() < 12000; ++i) t += "line " + std::to_string(i) + " of the lockout screen\r\n";
        return t;
    }();
    struct Case {
        const char* name;
        bool pty;
    };
    for (const Case c : {Case{"pty", true}, Case{"socket", false}}) {
        std::string error;
        std::unique_ptr<FdLine> line;
        int caller = -1, board = -1;
        if (c.pty) {
            line = FdLine::pty(error);
            ASSERT_TRUE(line) << error;
            // The caller has to open the slave before the carrier check, since a pty line has no
            // carrier without it.
            caller = open(line->ptyName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            const int small = 4096;  // the kernel holds little: most waits in our buffer
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            board = sv[0];
            caller = sv[1];
            line = FdLine::inherited(board, false, error);
            ASSERT_TRUE(line) << error;
        }
        ASSERT_GE(caller, 0) << c.name;
        ASSERT_TRUE(serviceUntil(*line, [&] { return line->carrier(); })) << c.name;
        line->setModemControl(true, true);
        sendText(*line, text);
        std::string got;
        // Dropping DTR blocks until the caller has taken the output, so the reading must go on in
        // another thread.
        std::thread reader([&] { got = readSlowly(caller, 250); });
        line->setModemControl(false, true);  // DTR drops: the hang-up
        reader.join();
        EXPECT_EQ(got.size(), text.size()) << c.name;
        EXPECT_TRUE(got == text) << c.name;
        close(caller);
        // Only the socket case has a board descriptor for the test to close; in the pty case it
        // stays -1.
        if (board >= 0) close(board);
    }
}

TEST(FdLineTest, TtyDeviceIsRawAndCarriesBytes) {
    // A pty's slave stands in for a serial device; its master is the far end.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(m, 0);
    // The slave cannot be opened until grantpt and unlockpt have been called on the master.
    ASSERT_EQ(grantpt(m), 0);
    ASSERT_EQ(unlockpt(m), 0);
    std::string error;
    auto line = FdLine::tty(ptsname(m), error);
    ASSERT_TRUE(line) << error;
    EXPECT_TRUE(line->carrier()) << "a device without modem lines counts as connected";
    // In a terminal's usual cooked mode CR would arrive as LF and 0x03 would raise an interrupt,
    // so getting all three bytes unchanged proves the raw setting.
    ASSERT_EQ(write(m, "A\r\x03", 3), 3);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->receivable() == 3; }));
    EXPECT_EQ(receiveAll(*line), "A\r\x03") << "no CR translation, ^C is data";
    sendText(*line, "x\n");
    line->service();
    EXPECT_TRUE(serviceUntil(*line, [&] { return line->sendDrained(); }));
    EXPECT_EQ(readFd(m), "x\n") << "no output processing";
    line->setLineSettings(0x0C, 0x1A);  // 9600 7E1: applied without complaint
    line.reset();
    close(m);
}

TEST(TcpListenTest, OneCallerAtATimeAndHangUpByDtr) {
    std::string error;
    // Port 0 lets the kernel pick a free port, and port() reports which, so parallel runs do not
    // collide.
    auto line = TcpListenLine::listen("127.0.0.1:0", true, error);
    ASSERT_TRUE(line) << error;
    ASSERT_NE(line->port(), 0);
    line->service();
    EXPECT_FALSE(line->carrier());
    EXPECT_EQ(line->modemLines().cts, true) << "the modem is on, waiting";

    int caller = connectTo(line->port());
    ASSERT_GE(caller, 0);
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->carrier(); }));
    EXPECT_EQ(readFd(caller).substr(0, 3), "\xFF\xFB\x01") << "telnet negotiation on connect";

    int second = connectTo(line->port());
    ASSERT_GE(second, 0);
    std::string busy;
    // The predicate collects the text as it polls, because each readFd call removes what it
    // returns.
    serviceUntil(*line, [&] { return !(busy += readFd(second, 0)).empty(); });
    EXPECT_EQ(busy, "BUSY\r\n");
    EXPECT_TRUE(seesEof(second));
    close(second);

    // DTR has to be high first: the hang-up comes from the falling edge, not from the low level.
    line->setModemControl(true, true);
    line->setModemControl(false, true);  // DTR low: hang up
    EXPECT_FALSE(line->carrier());
    EXPECT_TRUE(seesEof(caller));
    close(caller);

    // Still listening for the next caller.
    int next = connectTo(line->port());
    ASSERT_GE(next, 0);
    EXPECT_TRUE(serviceUntil(*line, [&] { return line->carrier(); }));
    close(next);
    EXPECT_TRUE(serviceUntil(*line, [&] { return !line->carrier(); })) << "the caller hung up";
}

TEST(TcpListenTest, ResetIsCarrierLoss) {
    std::string error;
    auto line = TcpListenLine::listen("127.0.0.1:0", false, error);
    ASSERT_TRUE(line) << error;
    int caller = connectTo(line->port());
    // The line must have accepted the caller before the reset, or there would be no carrier to
    // lose.
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->carrier(); }));
    sendText(*line, "unread");
    line->service();
    linger lg{1, 0};  // close with RST
    setsockopt(caller, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // A reset reaches the line as a socket error instead of an orderly end of file, and both have
    // to end in lost carrier.
    close(caller);
    EXPECT_TRUE(serviceUntil(*line, [&] { return !line->carrier(); }));
}

TEST(TcpConnectTest, ConnectsToAListener) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    // The bind left the port at 0, so the one the kernel chose is read back here, in network byte
    // order.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string error;
    auto line = FdLine::tcp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), false, error);
    ASSERT_TRUE(line) << error;
    // Carrier appears once the connection is established. That does not need the accept below,
    // because the kernel completes it from the listen queue.
    ASSERT_TRUE(serviceUntil(*line, [&] { return line->carrier(); }));
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    sendText(*line, "dialled");
    line->service();
    EXPECT_EQ(readFd(peer), "dialled");
    close(peer);
    close(lfd);
}

// Fields other than kind and arg keep the defaults of LineSetting.
LineSetting setting(const char* kind, const char* arg) {
    LineSetting s;
    s.kind = kind;
    s.arg = arg;
    return s;
}

TEST(MakeLineTest, SpecsAndClearErrors) {
    // The whole message is compared, so its wording is part of the contract. Port index 0 appears
    // in it as COM1.
    struct Case {
        LineSetting setting;
        const char* error;  // nullptr: the line is made
    } cases[] = {
        {setting("null", ""), nullptr},
        {setting("loop", ""), nullptr},
        {setting("fd", "987"), "COM1: fd 987 is not open"},
        {setting("fd", "x"), "COM1: fd needs a descriptor number, got \"x\""},
        {setting("tty", "/nonexistent/ttyS9"), "COM1: cannot open /nonexistent/ttyS9: No such file or directory"},
        {setting("tcp-listen", "http"), "COM1: tcp-listen needs a port number (0-65535), got \"http\""},
        {setting("tcp", "nocolon"), "COM1: tcp needs HOST:PORT, got \"nocolon\""},
        {setting("modem", ""), "COM1: unknown line \"modem\" (tcp-listen:PORT, tcp:HOST:PORT, fd:N, stdio, pty, tty:DEVICE, loop, null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.kind + ":" + c.setting.arg);
        std::string error;
        auto line = makeLine(c.setting, 0, error);
        if (c.error) {
            EXPECT_EQ(line, nullptr);
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_NE(line, nullptr);
        }
    }
}

TEST(TermiosTest, DivisorAndLcrBecomeSpeedAndFraming) {
    // The speed is 115200 divided by the divisor: 0x0C is 12 and gives 9600, 0x30 is 48 and gives
    // 2400, 0x180 is 384 and gives 300. A divisor of 0 has no quotient and maps to 115200.
    EXPECT_EQ(speedForDivisor(1), B115200);
    EXPECT_EQ(speedForDivisor(0x0C), B9600);
    EXPECT_EQ(speedForDivisor(0x30), B2400);
    EXPECT_EQ(speedForDivisor(0x180), B300);
    EXPECT_EQ(speedForDivisor(0), B115200);
    termios t{};
    // In the LCR, bits 0-1 give the word length minus 5, bit 2 a second stop bit, bit 3 parity,
    // bit 4 even parity and bit 5 stick parity. So 0x1A has length 2 + 5 = 7 with bits 3 and 4
    // set.
    applyLcr(t, 0x03);
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB), tcflag_t(CS8));
    applyLcr(t, 0x1A);  // 7 data bits, even parity
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD), tcflag_t(CS7 | PARENB));
    applyLcr(t, 0x2F);  // 8 bits, 2 stop, mark parity
    // Stick parity with the even bit clear is mark parity, which termios expresses as CMSPAR
    // together with PARODD.
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), tcflag_t(CS8 | CSTOPB | PARENB | PARODD | CMSPAR));
}

}  // namespace
