// The ZMODEM sender against lrzsz's rz, a receiver nobody here wrote, on the
// far end of a socketpair: through the UART and through the resident FOSSIL,
// on a clean line and through a relay that damages it (a corrupted byte in
// every 64 KiB, a dropped burst, a stall of 15 seconds). The file arrives
// identical, or the send ends in bounded time with a failure; never a hang,
// never a damaged file reported as sent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/timers.h"
#include "comm/uart_driver.h"
#include "comm/zmodem.h"
#include "pc/clock.h"
#include "pc/host.h"
#include "pc/line_fd.h"
#include "pc/machine.h"
#include "pc/serial.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"
#include "runtime/module_reset.h"

namespace {

using namespace comm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* RZ = "/usr/bin/rz";

// What the relay does to the sender's bytes on their way to rz.
struct Damage {
    size_t corruptEvery = 0;  // flip a byte at every multiple of this offset
    size_t dropAt = 0, dropLength = 0;
    size_t stallAt = 0;
    int stallMs = 0;
};

void closeOtherFds(std::initializer_list<int> keep) {
    for (int fd = 3; fd < 1024; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Runs in its own process: sender side on `a`, rz on `b`.
[[noreturn]] void relay(int a, int b, Damage d) {
    signal(SIGPIPE, SIG_IGN);
    size_t offset = 0;
    bool stalled = false;
    auto stallEnd = Clock::now();
    char buf[16384];
    for (;;) {
        const bool holdSender = stalled && Clock::now() < stallEnd;
        pollfd fds[2] = {{a, short(holdSender ? 0 : POLLIN), 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 50) < 0 && errno != EINTR) _exit(1);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(b, buf, sizeof buf);
            if (n <= 0 || !writeAll(a, buf, size_t(n))) _exit(0);
        }
        if (!holdSender && (fds[0].revents & (POLLIN | POLLHUP))) {
            size_t want = sizeof buf;
            if (d.stallMs > 0 && !stalled && offset < d.stallAt) want = std::min(want, d.stallAt - offset);
            const ssize_t n = ::read(a, buf, want);
            if (n <= 0) _exit(0);
            std::string out;
            for (ssize_t i = 0; i < n; ++i, ++offset) {
                char c = buf[i];
                if (d.corruptEvery > 0 && offset > 0 && offset % d.corruptEvery == 0) c = char(c ^ 0x5A);
                if (d.dropLength > 0 && offset >= d.dropAt && offset < d.dropAt + d.dropLength) continue;
                out.push_back(c);
            }
            if (!writeAll(b, out.data(), out.size())) _exit(0);
            if (d.stallMs > 0 && !stalled && offset >= d.stallAt) {
                stalled = true;
                stallEnd = Clock::now() + std::chrono::milliseconds(d.stallMs);
            }
        }
    }
}

class RzTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zmodem-rz-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "rx");
        ::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        if (zmodem_ != nullptr) doneZmodem(zmodem_);
        if (port_ != nullptr) closePort(port_);
        pc::shutdown();
        if (boardFd_ >= 0) ::close(boardFd_);
        reap(rz_, true);
        reap(relay_, true);
        fs::remove_all(root_);
    }

    std::string makeFile(const std::string& name, size_t size, unsigned seed = 5) {
        std::mt19937_64 rng(seed);
        std::string data(size, '\0');
        for (size_t i = 0; i + 8 <= size; i += 8) {
            const uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        for (size_t i = size & ~size_t(7); i < size; ++i) data[i] = char(rng());
        std::ofstream(root_ / name, std::ios::binary) << data;
        return data;
    }
    std::string received(const std::string& name) {
        std::ifstream in(root_ / "rx" / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A copy the receiver already holds, dated a day ahead of ours.
    void placeAtReceiver(const std::string& name, const std::string& data) {
        const fs::path at = root_ / "rx" / name;
        std::ofstream(at, std::ios::binary) << data;
        fs::last_write_time(at, fs::file_time_type::clock::now() + std::chrono::hours(24));
    }
    std::string rzLog() {
        std::ifstream in(root_ / "rz.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string log = ss.str();
        return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    }

    // rz (and the relay when there is damage) on the far end; then the PC
    // with COM1 on our end, through the UART or the FOSSIL.
    void start(std::vector<std::string> rzArgs, bool fossil = false, const Damage* damage = nullptr) {
        int line[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
        int rzEnd = line[1];
        if (damage != nullptr) {
            int hop[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, hop), 0);
            relay_ = ::fork();
            ASSERT_GE(relay_, 0);
            if (relay_ == 0) {
                closeOtherFds({line[1], hop[0]});
                relay(line[1], hop[0], *damage);
            }
            ::close(line[1]);
            ::close(hop[0]);
            rzEnd = hop[1];
        }
        const std::string log = (root_ / "rz.log").string();
        const std::string dir = (root_ / "rx").string();
        rz_ = ::fork();
        ASSERT_GE(rz_, 0);
        if (rz_ == 0) {
            ::dup2(rzEnd, 0);
            ::dup2(rzEnd, 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, 2);
            closeOtherFds({});
            if (::chdir(dir.c_str()) != 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(RZ)};
            for (auto& a : rzArgs) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(RZ, argv.data());
            _exit(127);
        }
        ::close(rzEnd);
        boardFd_ = line[0];

        pc::Config cfg;
        cfg.fossil = fossil;
        pc::bootForTest(cfg);
        pc::clockUseReal();  // rz keeps real time; so must we
        runtime::resetModules();
        startPortLayer();
        startFossilDriver();
        startUartDriver();
        startTimers();
        std::string error;
        auto fdLine = pc::FdLine::inherited(boardFd_, false, error);
        ASSERT_NE(fdLine, nullptr) << error;
        pc::attachLine(0, std::move(fdLine));
        if (fossil) selectFossilDriver();
        openPortKeep(port_, 0, DOOR_RING_SIZE, DOOR_RING_SIZE);
        ASSERT_EQ(asyncStatus(), 0);
    }

    uint16_t send(const std::string& name) {
        initZmodem(zmodem_, port_);
        EXPECT_EQ(asyncStatus(), 0);
        setFileMask(zmodem_, runtime::ShortString((root_ / name).string()));
        const auto t0 = Clock::now();
        zmodemTransmit(zmodem_);
        seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
        const uint16_t result = asyncStatus();
        // The goodbye still waits in the ring: let the line take it while rz ends.
        drainUntilSent(port_, 91);
        rzStatus_ = waitForRz(30);
        return result;
    }

    // Passes delivery points while rz finishes, for at most `secs`.
    int waitForRz(int secs) {
        const auto end = Clock::now() + std::chrono::seconds(secs);
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(rz_, &status, WNOHANG) == rz_) {
                rz_ = -1;
                return status;
            }
            pc::idle();
        }
        return -1;
    }
    static void reap(pid_t& pid, bool kill) {
        if (pid <= 0) return;
        if (kill) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    fs::path root_;
    pid_t rz_ = -1, relay_ = -1;
    int boardFd_ = -1;
    int rzStatus_ = -1;
    double seconds_ = 0;
    PortHandle port_ = nullptr;
    ZmodemHandle zmodem_ = nullptr;
};

struct SizeCase {
    size_t size;
    bool fossil;
};

std::string sizeName(const SizeCase& c) { return std::to_string(c.size) + (c.fossil ? "_Fossil" : "_Uart"); }
void PrintTo(const SizeCase& c, std::ostream* os) { *os << sizeName(c); }

class RzSizeTest : public RzTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RzSizeTest, ArrivesByteIdentical) {
    const auto [size, fossil] = GetParam();
    const std::string data = makeFile("SEND.BIN", size, unsigned(size));
    start({"-y"}, fossil);
    EXPECT_EQ(send("SEND.BIN"), 0);
    EXPECT_EQ(rzStatus_, 0);
    EXPECT_TRUE(received("send.bin") == data);
    EXPECT_EQ(zmodem_->protocol.bytesSent, int32_t(size));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RzSizeTest,
    ::testing::Values(SizeCase{0, false}, SizeCase{1, false}, SizeCase{1023, false}, SizeCase{1024, false},
                      SizeCase{1025, false}, SizeCase{1 << 20, false}, SizeCase{64 << 20, false},
                      SizeCase{0, true}, SizeCase{1025, true}, SizeCase{1 << 20, true},
                      SizeCase{64 << 20, true}),
    [](const auto& info) { return sizeName(info.param); });

TEST_F(RzTest, ReceiverAskingForEscapedControlsGetsThem) {
    const std::string data = makeFile("CTRL.BIN", 200000);
    start({"-y", "-e"});
    EXPECT_EQ(send("CTRL.BIN"), 0);
    EXPECT_EQ(rzStatus_, 0);
    EXPECT_TRUE(received("ctrl.bin") == data);
    EXPECT_TRUE(zmodem_->escapeControls);
}

TEST_F(RzTest, ResumesWhereTheReceiverStands) {
    const std::string data = makeFile("PART.BIN", 300000);
    placeAtReceiver("part.bin", data.substr(0, 100000));
    start({"-r"});
    EXPECT_EQ(send("PART.BIN"), 0);
    EXPECT_TRUE(received("part.bin") == data);
    EXPECT_GT(protocolInitialOffset(zmodem_->protocol), 0);
    EXPECT_LE(protocolInitialOffset(zmodem_->protocol), 100000);
}

TEST_F(RzTest, ReceiverThatHasTheFileSkipsIt) {
    const std::string data = makeFile("HAVE.BIN", 5000);
    placeAtReceiver("have.bin", "older copy");
    start({});
    EXPECT_EQ(send("HAVE.BIN"), zmodem_status::NOTHING_SENT);
    EXPECT_EQ(received("have.bin"), "older copy");
    EXPECT_EQ(zmodem_->lastStatus, zmodem_status::SKIPPED);
}

struct DamageCase {
    const char* name;
    Damage damage;
    size_t size;
    bool fossil = false;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name << ", " << c.size << " bytes"; }

class RzDamageTest : public RzTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(RzDamageTest, ArrivesIdenticalOrFailsInBoundedTime) {
    const DamageCase& c = GetParam();
    const std::string data = makeFile("HURT.BIN", c.size);
    start({"-y"}, c.fossil, &c.damage);
    const uint16_t result = send("HURT.BIN");
    // rz retries on its own; a send that gave up says so and the partial
    // file is never taken for the whole. On a loaded machine rz may give up
    // first (its own error limit) and hang up, which the sender must report
    // as the lost line, not as a file sent.
    if (result == 0) {
        EXPECT_TRUE(received("hurt.bin") == data) << c.name;
        EXPECT_GT(zmodem_->protocol.totalErrors, 0) << c.name;
        if (getenv("ZMODEM_SHOW_RZ_LOG")) std::printf("%s\n", rzLog().c_str());
    } else {
        EXPECT_EQ(result, zmodem_status::CARRIER_LOST) << c.name << "\n" << rzLog();
    }
    EXPECT_LT(seconds_, 90.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Links, RzDamageTest,
    ::testing::Values(DamageCase{"corrupt", Damage{.corruptEvery = 65536}, 1 << 20},
                      DamageCase{"corrupt_Fossil", Damage{.corruptEvery = 65536}, 1 << 20, true},
                      DamageCase{"burst", Damage{.dropAt = 300000, .dropLength = 3000}, 1 << 20},
                      DamageCase{"stall", Damage{.stallAt = 200000, .stallMs = 15000}, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
