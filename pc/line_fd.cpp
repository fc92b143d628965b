#include "pc/line_fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/uart.h"

namespace pc {

namespace {

constexpr int64_t FLUSH_RETRY_US = 500;  // after EAGAIN, before the next try outside idle
constexpr int PTY_RECHECK_MS = 50;
constexpr int DRAIN_POLL_MS = 10;
// What FIONREAD on a pty slave can show at most: the line discipline's
// buffer less one (N_TTY_BUF_SIZE); the rest of the master's writes wait in
// the tty's own buffers, which nothing reports.
constexpr size_t PTY_VISIBLE_INPUT = 4095;
constexpr int TTY_RECHECK_MS = 20;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on AF_UNIX
}

bool isSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A line needs bytes as they come: no echo, no line editing, no signals, no
// CR/LF translation. VMIN 1 keeps a non-blocking read answering EAGAIN when
// nothing is there (with VMIN 0 it would return 0, which reads as EOF).
void makeRaw(termios& t) {
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~HUPCL;  // closing the line must not drop DTR: a normal end keeps the caller
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

std::string errText(int err) { return std::strerror(err); }

}  // namespace

// ---- termios helpers ----------------------------------------------------------

speed_t speedForDivisor(uint16_t divisor) {
    struct Rate {
        uint32_t baud;
        speed_t speed;
    };
    static constexpr Rate RATES[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
        {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
        {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200},
    };
    uint32_t baud = divisor ? 115200u / divisor : 115200u;
    const Rate* best = &RATES[0];
    for (const Rate& r : RATES) {
        uint32_t d = r.baud > baud ? r.baud - baud : baud - r.baud;
        uint32_t bd = best->baud > baud ? best->baud - baud : baud - best->baud;
        if (d < bd) best = &r;
    }
    return best->speed;
}

void applyLcr(termios& t, uint8_t lcr) {
    static constexpr tcflag_t SIZES[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= SIZES[lcr & Lcr::WORD_MASK];
    if (lcr & Lcr::STOP2) t.c_cflag |= CSTOPB;
    if (lcr & Lcr::PARITY) {
        t.c_cflag |= PARENB;
        if (!(lcr & Lcr::EVEN)) t.c_cflag |= PARODD;  // with stick parity: mark
        if (lcr & Lcr::STICK) t.c_cflag |= CMSPAR;
    }
}

// ---- FdChannel ----------------------------------------------------------------

void FdChannel::open(int rfd, int wfd, Io io, bool telnet, size_t txLimit) {
    rfd_ = rfd;
    wfd_ = wfd;
    io_ = io;
    telnet_ = telnet;
    txLimit_ = std::min(txLimit, TX_HOLD);
    rx_.clear();
    tx_.clear();
    refused_ = false;
    link_ = Link::UP;
    firstPendingUs_ = lastReadUs_ = hostMicros();
    if (telnet_) {
        filter_.reset();
        reply_.clear();
        filter_.greeting(reply_);
        tx_.pushSome(reply_.data(), reply_.size());
    }
    startCharset();
}

void FdChannel::setCharset(Charset c) {
    charsetMode_ = c;
    if (isOpen()) startCharset();
}

void FdChannel::startCharset() {
    codec_.reset(charsetMode_);
    queueCharsetText(codec_.probe(hostMicros()));
}

// Text of the line device's own (the probe and its erasure), ASCII and
// UTF-8 bytes that go out as they are, through the telnet layer.
void FdChannel::queueCharsetText(const std::string& text) {
    if (text.empty()) return;
    if (tx_.empty()) firstPendingUs_ = hostMicros() - FLUSH_AFTER_US;  // at once
    queueLine(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void FdChannel::queueLine(const uint8_t* p, size_t n) {
    if (!telnet_) {
        tx_.pushSome(p, n);
        return;
    }
    uint8_t buf[TelnetFilter::MAX_EXPANSION];
    for (size_t i = 0; i < n; ++i) tx_.pushSome(buf, filter_.encode(p[i], buf));
}

void FdChannel::charsetTick(int64_t nowUs) {
    if (!codec_.deciding()) return;
    keys_.clear();
    codec_.tick(nowUs, keys_);
    rx_.pushSome(keys_.data(), keys_.size());
    queueCharsetText(codec_.takeErase());
}

int64_t FdChannel::nextDeadlineMs() const {
    int64_t deadline = codec_.probeDeadline();
    if (deadline == 0 || link_ != Link::UP) return -1;
    return std::max<int64_t>(0, (deadline - hostMicros() + 999) / 1000);
}

void FdChannel::close() {
    rfd_ = wfd_ = -1;
    link_ = Link::CLOSED;
    rx_.clear();
    tx_.clear();
}

size_t FdChannel::send(const uint8_t* src, size_t n) {
    if (link_ != Link::UP) return n;  // no carrier: the bytes go nowhere
    // Until an `auto` line knows the caller's set, the program's text waits
    // (the probe's deadline wakes the line; no POLLOUT is asked for).
    if (codec_.deciding()) return 0;
    bool wasEmpty = tx_.empty();
    size_t done = 0;
    if (!telnet_ && !codec_.translating()) {
        size_t room = txLimit_ > tx_.size() ? txLimit_ - tx_.size() : 0;
        done = tx_.pushSome(src, std::min(n, room));
    } else {
        size_t most = CharsetFilter::MAX_EXPANSION * (telnet_ ? TelnetFilter::MAX_EXPANSION : 1);
        uint8_t glyph[CharsetFilter::MAX_EXPANSION];
        while (done < n && tx_.size() + most <= txLimit_) {
            queueLine(glyph, codec_.encode(src[done], glyph));
            ++done;
        }
    }
    if (wasEmpty && !tx_.empty()) firstPendingUs_ = hostMicros();
    if (done < n) refused_ = true;
    return done;
}

void FdChannel::pump(int64_t nowUs) {
    if (link_ == Link::CLOSED) return;
    charsetTick(nowUs);
    bool due = tx_.size() >= FLUSH_AT || nowUs - firstPendingUs_ >= FLUSH_AFTER_US;
    if (!tx_.empty() && due) {
        if (!flush()) firstPendingUs_ = nowUs - FLUSH_AFTER_US + FLUSH_RETRY_US;
    }
    if (nowUs - lastReadUs_ >= READ_EVERY_US) {
        lastReadUs_ = nowUs;
        readSome();
    }
}

size_t FdChannel::readRoom() const {
    size_t room = rx_.free();
    // Telnet answers go out on the transmit side; never read more commands
    // than there is room to answer, so a negotiation storm stays bounded.
    if (telnet_) {
        size_t txRoom = TX_HOLD - tx_.size();
        room = std::min(room, txRoom > 2 ? txRoom - 2 : 0);
    }
    return room;
}

void FdChannel::readSome() {
    if (link_ != Link::UP || rfd_ < 0) return;
    size_t room = readRoom();
    if (room == 0) return;
    uint8_t buf[RX_HOLD];
    ssize_t r;
    do {
        r = io_ == Io::SOCKET ? ::recv(rfd_, buf, room, MSG_DONTWAIT) : ::read(rfd_, buf, room);
    } while (r < 0 && errno == EINTR);
    if (r > 0) takeInput(buf, size_t(r));
    else if (r == 0) link_ = Link::EOF_SEEN;
    else if (!wouldBlock(errno)) failed(errno);
}

void FdChannel::takeInput(const uint8_t* buf, size_t n) {
    if (!telnet_ && charsetMode_ == Charset::CP437) {
        rx_.pushSome(buf, n);
        return;
    }
    const uint8_t* data = buf;
    if (telnet_) {
        data_.clear();
        reply_.clear();
        filter_.fromLine(buf, n, data_, reply_);
        data = data_.data();
        n = data_.size();
        if (!reply_.empty()) {
            if (tx_.empty()) firstPendingUs_ = hostMicros() - FLUSH_AFTER_US;  // answer at once
            tx_.pushSome(reply_.data(), reply_.size());
        }
    }
    keys_.clear();
    codec_.fromLine(data, n, keys_);
    rx_.pushSome(keys_.data(), keys_.size());
    queueCharsetText(codec_.takeErase());
}

void FdChannel::failed(int err) {
    (void)err;  // EPIPE, ECONNRESET, EIO ...: the caller is gone either way
    link_ = Link::DOWN;
    tx_.clear();
}

bool FdChannel::flush() {
    if (link_ == Link::CLOSED) return true;
    if (link_ == Link::DOWN || wfd_ < 0) {
        tx_.clear();
        return true;
    }
    while (!tx_.empty()) {
        auto [p, len] = tx_.readable();
        ssize_t w = io_ == Io::SOCKET ? ::send(wfd_, p, len, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(wfd_, p, len);
        if (w > 0) {
            tx_.consume(size_t(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && wouldBlock(errno)) return false;
        failed(w < 0 ? errno : EPIPE);
        return true;
    }
    return true;
}

void FdChannel::flushFor(int timeoutMs) {
    int64_t deadline = hostMicros() + int64_t(timeoutMs) * 1000;
    while (!flush()) {
        int64_t left = (deadline - hostMicros()) / 1000;
        if (left <= 0) return;
        pollfd p{wfd_, POLLOUT, 0};
        if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) return;
    }
}

void FdChannel::addFds(std::vector<pollfd>& fds) {
    if (link_ != Link::UP) return;
    flush();  // nothing waits in our buffer while the program sleeps
    short in = (rfd_ >= 0 && readRoom() > 0) ? POLLIN : 0;
    // After a refusal, ask to be woken as soon as the kernel takes more even
    // if our buffer just emptied: the sender (a UART's shift register, the
    // FOSSIL's buffer) is waiting for room and has no fd of its own.
    short out = (wfd_ >= 0 && (!tx_.empty() || refused_)) ? POLLOUT : 0;
    if (rfd_ == wfd_) {
        if (in | out) fds.push_back({rfd_, short(in | out), 0});
        return;
    }
    if (in) fds.push_back({rfd_, in, 0});
    if (out) fds.push_back({wfd_, out, 0});
}

void FdChannel::onEvents(const pollfd* fds, size_t n) {
    for (size_t i = 0; i < n && link_ == Link::UP; ++i) {
        const pollfd& p = fds[i];
        if (!p.revents) continue;
        if (p.fd == wfd_ && (p.revents & POLLOUT)) {
            flush();
            refused_ = false;  // woken once; a new refusal sets it again
        }
        if (p.fd == rfd_ && (p.revents & (POLLIN | POLLHUP | POLLERR))) readSome();
        else if (p.fd == wfd_ && (p.revents & (POLLHUP | POLLERR))) failed(EPIPE);
    }
}

// ---- FdLine: construction ------------------------------------------------------

std::unique_ptr<FdLine> FdLine::inherited(int fd, bool telnet, std::string& error) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        error = "fd " + std::to_string(fd) + " is not open";
        return nullptr;
    }
    auto line = std::unique_ptr<FdLine>(new FdLine(Kind::INHERITED, "fd:" + std::to_string(fd)));
    line->fd_ = fd;
    line->telnet_ = telnet;
    if (isSocket(fd)) {
        // MSG_DONTWAIT per call: the board shares this open file, so its
        // flags are left alone.
        line->isSocket_ = true;
        noDelay(fd);
        line->ch_.open(fd, fd, FdChannel::Io::SOCKET, telnet);
        return line;
    }
    line->savedFlags_[0] = setNonBlocking(fd);
    if (isatty(fd)) {
        if (tcgetattr(fd, &line->savedTios_) == 0) {
            termios t = line->savedTios_;
            makeRaw(t);
            tcsetattr(fd, TCSANOW, &t);
            line->tiosFd_ = fd;
        }
        line->isTty_ = ioctl(fd, TIOCMGET, &line->tiocm_) == 0;  // a serial port, not a terminal
    }
    int mode = flags & O_ACCMODE;
    int rfd = mode == O_WRONLY ? -1 : fd;
    int wfd = mode == O_RDONLY ? -1 : fd;
    line->ch_.open(rfd, wfd, FdChannel::Io::STREAM, telnet,
                   line->isTty_ ? TTY_TX_HOLD : FdChannel::TX_HOLD);
    return line;
}

std::unique_ptr<FdLine> FdLine::stdio(bool telnet, std::string& error) {
    if (fcntl(0, F_GETFL) < 0 || fcntl(1, F_GETFL) < 0) {
        error = "stdin or stdout is not open";
        return nullptr;
    }
    auto line = std::unique_ptr<FdLine>(new FdLine(Kind::STDIO, "stdio"));
    line->fd_ = 0;
    line->telnet_ = telnet;
    if (isSocket(0) && isSocket(1)) {  // started by an inetd-style listener
        line->isSocket_ = true;
        noDelay(1);
        line->ch_.open(0, 1, FdChannel::Io::SOCKET, telnet);
        return line;
    }
    line->savedFlags_[0] = setNonBlocking(0);
    line->savedFlags_[1] = setNonBlocking(1);
    if (isatty(0) && tcgetattr(0, &line->savedTios_) == 0) {
        termios t = line->savedTios_;
        makeRaw(t);
        tcsetattr(0, TCSANOW, &t);
        line->tiosFd_ = 0;
    }
    line->ch_.open(0, 1, FdChannel::Io::STREAM, telnet);
    return line;
}

std::unique_ptr<FdLine> FdLine::pty(std::string& error) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        error = "cannot open a pty: " + errText(errno);
        if (m >= 0) ::close(m);
        return nullptr;
    }
    const char* name = ptsname(m);
    auto line = std::unique_ptr<FdLine>(new FdLine(Kind::PTY, "pty"));
    line->fd_ = m;
    line->ownsFd_ = true;
    line->ptyName_ = name ? name : "";
    // Open the slave once to make it raw, then close it: the master then
    // reports a hang-up until someone really opens the slave, which is how
    // we tell "connected" from "nobody there".
    int s = ::open(line->ptyName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) {
        termios t{};
        if (tcgetattr(s, &t) == 0) {
            makeRaw(t);
            tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
    }
    return line;
}

std::unique_ptr<FdLine> FdLine::tty(const std::string& device, std::string& error) {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + errText(errno);
        return nullptr;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = device + " is not a terminal device";
        ::close(fd);
        return nullptr;
    }
    makeRaw(t);
    t.c_cflag &= ~CRTSCTS;  // flow control is the program's, through RTS and CTS
    tcsetattr(fd, TCSANOW, &t);
    auto line = std::unique_ptr<FdLine>(new FdLine(Kind::TTY, "tty:" + device));
    line->fd_ = fd;
    line->ownsFd_ = true;
    line->isTty_ = ioctl(fd, TIOCMGET, &line->tiocm_) == 0;
    line->ch_.open(fd, fd, FdChannel::Io::STREAM, false, TTY_TX_HOLD);
    return line;
}

std::unique_ptr<FdLine> FdLine::tcp(const std::string& hostPort, bool telnet, std::string& error) {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
        error = "tcp needs HOST:PORT, got \"" + hostPort + "\"";
        return nullptr;
    }
    std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        error = "cannot resolve " + hostPort + ": " + gai_strerror(rc);
        return nullptr;
    }
    int fd = -1, lastErr = 0;
    bool inProgress = false;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            inProgress = true;
            break;
        }
        lastErr = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        error = "cannot connect to " + hostPort + ": " + errText(lastErr);
        return nullptr;
    }
    auto line = std::unique_ptr<FdLine>(new FdLine(Kind::TCP, "tcp:" + hostPort));
    line->fd_ = fd;
    line->ownsFd_ = true;
    line->isSocket_ = true;
    line->telnet_ = telnet;
    line->connecting_ = inProgress;
    if (!inProgress) {
        noDelay(fd);
        line->ch_.open(fd, fd, FdChannel::Io::SOCKET, telnet);
    }
    return line;
}

FdLine::~FdLine() {
    if (tiosFd_ >= 0) {
        termios t = savedTios_;
        t.c_cflag &= ~HUPCL;
        tcsetattr(tiosFd_, TCSANOW, &t);
    }
    restoreFlags();
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

void FdLine::restoreFlags() {
    int fds[2] = {fd_, kind_ == Kind::STDIO ? 1 : -1};
    for (int i = 0; i < 2; ++i) {
        if (savedFlags_[i] >= 0 && fds[i] >= 0 && !ownsFd_) fcntl(fds[i], F_SETFL, savedFlags_[i]);
        savedFlags_[i] = -1;
    }
}

// ---- FdLine: far side ------------------------------------------------------------

ModemLines FdLine::modemLines() const {
    if (isTty_) {
        // A real serial port: the modem's own lines.
        return {bool(tiocm_ & TIOCM_CAR), bool(tiocm_ & TIOCM_CTS), bool(tiocm_ & TIOCM_DSR),
                bool(tiocm_ & TIOCM_RNG)};
    }
    // Sockets, pipes, ptys and terminals: the "modem" is always ready (CTS,
    // DSR); carrier is a connected caller.
    return {ch_.carrier(), true, true, false};
}

bool FdLine::sendDrained() {
    if (!isTty_) return true;  // host-speed lines: the bytes are on their way
    if (ch_.pendingTx() && !ch_.flush()) return false;
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0;
}

void FdLine::checkModemLines(int64_t nowUs) {
    if (nowUs - lastModemPollUs_ < MODEM_POLL_US) return;
    lastModemPollUs_ = nowUs;
    if (isTty_) {
        int v = 0;
        if (ioctl(fd_, TIOCMGET, &v) == 0) tiocm_ = v;
    }
    if (kind_ == Kind::PTY) checkPtySlave();
}

void FdLine::checkPtySlave() {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    bool hup = ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP);
    if (ptyHasSlave_ && (hup || ch_.lost())) {
        ptyHasSlave_ = false;  // the terminal program went away: carrier drops
        ch_.close();
    } else if (!ptyHasSlave_ && !hup) {
        ptyHasSlave_ = true;
        ch_.open(fd_, fd_, FdChannel::Io::STREAM, false);
    }
}

void FdLine::finishConnect() {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    connecting_ = false;
    if (err == 0) {
        noDelay(fd_);
        ch_.open(fd_, fd_, FdChannel::Io::SOCKET, telnet_);
    } else {
        std::fprintf(stderr, "%s: %s\n", name_.c_str(), errText(err).c_str());
    }
}

void FdLine::pump(int64_t nowUs) {
    if (connecting_) {
        if (nowUs - lastModemPollUs_ >= MODEM_POLL_US) {
            lastModemPollUs_ = nowUs;
            finishConnect();
        }
        return;
    }
    ch_.pump(nowUs);
    checkModemLines(nowUs);
}

void FdLine::service() {
    if (connecting_) finishConnect();
    if (kind_ == Kind::PTY) checkPtySlave();
    ch_.readSome();
    ch_.flush();
    lastModemPollUs_ = 0;
    checkModemLines(hostMicros());
}

void FdLine::addFds(std::vector<pollfd>& fds) {
    if (connecting_) {
        fds.push_back({fd_, POLLOUT, 0});
        return;
    }
    if (kind_ == Kind::PTY && !ptyHasSlave_) return;  // the master reports HUP all the time then
    ch_.addFds(fds);
}

void FdLine::onEvents(const pollfd* fds, size_t n) {
    if (connecting_) {
        finishConnect();
        return;
    }
    ch_.onEvents(fds, n);
    if (kind_ == Kind::PTY && ch_.lost()) checkPtySlave();
}

int64_t FdLine::nextDeadlineMs() {
    if (kind_ == Kind::PTY && !ptyHasSlave_) return PTY_RECHECK_MS;
    int64_t channel = ch_.nextDeadlineMs();
    if (!isTty_) return channel;
    // DCD/CTS changes have no fd event.
    return channel < 0 ? TTY_RECHECK_MS : std::min<int64_t>(channel, TTY_RECHECK_MS);
}

void FdLine::hangupSignal() {
    if (kind_ == Kind::STDIO || kind_ == Kind::INHERITED) ch_.markDown();
}

// ---- FdLine: the board's outputs ---------------------------------------------------

void FdLine::onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) {
    if (isTty_) {
        // Real modem lines follow MCR; the modem itself hangs up on DTR low.
        auto set = [&](int bit, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); };
        if (dtr != oldDtr) set(TIOCM_DTR, dtr);
        if (rts != oldRts) set(TIOCM_RTS, rts);
        return;
    }
    if (oldDtr && !dtr) hangUp();
}

// Bytes handed to the kernel that the far side has not read yet.
size_t FdLine::untakenByFarSide() const {
    const int wfd = ch_.writeFd();
    if (wfd < 0) return 0;
    int queued = 0;
    if (kind_ == Kind::PTY) {
        // What the master wrote waits as the slave's input; only the slave
        // can be asked how much of it is unread.
        if (!ptyHasSlave_) return 0;
        const int s = ::open(ptyName_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s < 0) return 0;
        if (ioctl(s, FIONREAD, &queued) != 0) queued = 0;
        ::close(s);
        return size_t(std::max(queued, 0));
    }
    struct stat st{};
    if (fstat(wfd, &st) != 0) return 0;
    // A socket's send queue (unread by the peer, or not yet acknowledged),
    // a pipe's contents, a terminal's output queue.
    const unsigned long request = S_ISFIFO(st.st_mode) ? FIONREAD : TIOCOUTQ;
    if (!S_ISSOCK(st.st_mode) && !S_ISFIFO(st.st_mode) && !isatty(wfd)) return 0;
    if (ioctl(wfd, request, &queued) != 0) return 0;
    return size_t(std::max(queued, 0));
}

void FdLine::drainToFarSide() {
    if (!ch_.isOpen()) return;
    const int64_t start = hostMicros();
    int64_t lastProgress = start;
    size_t lastLeft = SIZE_MAX;
    int emptyLooks = 0;
    for (;;) {
        ch_.flush();
        const size_t untaken = untakenByFarSide();
        const size_t left = ch_.pendingTx() + untaken;
        if (ch_.lost()) return;
        // A pty's input moves from the kernel's hidden buffer into the
        // visible one just after the terminal reads: empty twice is empty.
        if (left == 0 && (kind_ != Kind::PTY || ++emptyLooks >= 2)) return;
        if (left != 0) emptyLooks = 0;
        const int64_t now = hostMicros();
        // Behind a full pty input buffer more may wait unseen, refilling it
        // as fast as the terminal reads: only the overall limit applies then.
        const bool blind = kind_ == Kind::PTY && untaken >= PTY_VISIBLE_INPUT;
        if (left != lastLeft || blind) lastProgress = now;
        lastLeft = left;
        if (now - lastProgress >= int64_t(FINAL_FLUSH_MS) * 1000 || now - start >= int64_t(DRAIN_LIMIT_MS) * 1000)
            return;
        // Nothing signals that the far side has read: look again shortly.
        ::poll(nullptr, 0, DRAIN_POLL_MS);
    }
}

void FdLine::hangUp() {
    if (!ch_.isOpen() && kind_ != Kind::PTY) return;
    // What the program drained into us still goes out, given the time a
    // slow caller needs to take it; the hang-up is only for what follows.
    drainToFarSide();
    switch (kind_) {
        case Kind::PTY:
            // Closing the master hangs up the terminal program on the slave.
            ch_.close();
            ptyHasSlave_ = false;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        case Kind::TCP:
        case Kind::INHERITED:
        case Kind::STDIO:
            // On a socket, shutdown() reaches the caller even though the board
            // still holds its own copy of the connection.
            if (isSocket_) shutdown(ch_.writeFd(), SHUT_RDWR);
            ch_.markDown();
            return;
        case Kind::TTY: return;  // handled by the real DTR line
    }
}

void FdLine::onLineSettings(uint16_t divisor, uint8_t lcr) {
    if (!isTty_) return;  // host-speed lines ignore speed and framing
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    speed_t sp = speedForDivisor(divisor);
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    applyLcr(t, lcr);
    tcsetattr(fd_, TCSANOW, &t);
}

void FdLine::onBreak(bool on) {
    if (isTty_) ioctl(fd_, on ? TIOCSBRK : TIOCCBRK, 0);
}

}  // namespace pc
