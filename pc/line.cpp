/*
 * Passes changes in the board's outputs on to a line backend, moves bytes for the in-memory line,
 * and turns a line setting into a backend. The setters store the new value before calling their
 * hook, so a hook that reads the accessors sees the new state. In the factory a null pointer, not
 * the text of the reason, marks failure.
 */
#include "pc/line.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pc/line_fd.h"
#include "pc/line_tcp.h"

namespace pc {

int64_t hostMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening before the multiplication keeps the product in 64 bits; 2 s and 1999 ns give
    // 2000001.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- LineBackend ----------------------------------------------------------------

void LineBackend::setModemControl(bool dtr, bool rts) {
    // Both outputs start low, so a first call with two lows reaches no hook.
    if (dtr == dtr_ && rts == rts_) return;
    bool oldDtr = dtr_, oldRts = rts_;
    dtr_ = dtr;
    rts_ = rts;
    // Sticky: RTS going low, high, low leaves holdsForRts() true, while a line never raised
    // reports false.
    rtsRaised_ |= rts;
    onModemControl(dtr, rts, oldDtr, oldRts);
}

void LineBackend::setLineSettings(uint16_t divisor, uint8_t lcr) {
    if (divisor == divisor_ && lcr == lcr_) return;
    divisor_ = divisor;
    lcr_ = lcr;
    onLineSettings(divisor, lcr);
}

void LineBackend::setBreak(bool on) {
    if (on == break_) return;
    break_ = on;
    onBreak(on);
}

void LineBackend::setBinary(bool on) {
    if (on == binary_) return;
    binary_ = on;
    onBinary(on);
}

// ---- MemoryLine -------------------------------------------------------------------

size_t MemoryLine::send(const uint8_t* src, size_t n) {
    // Tested before the room, so even with no room left all n count as taken.
    if (!lines_.dcd) return n;  // no carrier: the bytes go nowhere
    size_t k = std::min(n, room_);
    outbound_.append(reinterpret_cast<const char*>(src), k);
    // UNLIMITED must stay exact, or it would become a finite count. With room 5 and n 8, five
    // bytes go and later sends return 0 until setRoom().
    if (room_ != UNLIMITED) room_ -= k;
    return k;
}

size_t MemoryLine::receive(uint8_t* dst, size_t max) {
    size_t k = std::min(max, inbound_.size());
    inbound_.copy(reinterpret_cast<char*>(dst), k);
    inbound_.erase(0, k);
    return k;
}

void MemoryLine::onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) {
    (void)rts, (void)oldRts;
    if (oldDtr && !dtr) ++dtrDrops_;
}

// ---- factory ------------------------------------------------------------------------

namespace {

bool parseFd(const std::string& s, int& fd) {
    // strtol would read an empty string as descriptor 0.
    if (s.empty() || s.size() > 9) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < 0 || v > INT_MAX) return false;
    fd = int(v);
    return true;
}

}  // namespace

std::unique_ptr<LineBackend> makeLine(const LineSetting& setting, int comIndex, std::string& error) {
    std::string why;
    std::unique_ptr<LineBackend> line;
    const std::string& k = setting.kind;
    if (k == "null") {
        line = std::make_unique<NullLine>();
    } else if (k == "loop") {
        line = std::make_unique<LoopLine>();
    } else if (k == "tcp-listen") {
        line = TcpListenLine::listen(setting.arg, setting.telnet, why);
    } else if (k == "tcp") {
        line = FdLine::tcp(setting.arg, setting.telnet, why);
    } else if (k == "fd") {
        int fd = -1;
        if (parseFd(setting.arg, fd)) line = FdLine::inherited(fd, setting.telnet, why);
        else why = "fd needs a descriptor number, got \"" + setting.arg + "\"";
    } else if (k == "stdio") {
        line = FdLine::stdio(setting.telnet, why);
    } else if (k == "pty") {
        line = FdLine::pty(why);
    } else if (k == "tty") {
        if (setting.arg.empty()) why = "tty needs a device, as in tty:/dev/ttyS0";
        else line = FdLine::tty(setting.arg, why);
    } else {
        why = "unknown line \"" + k + "\" (tcp-listen:PORT, tcp:HOST:PORT, fd:N, stdio, pty, tty:DEVICE, loop, null)";
    }
    // comIndex counts from 0, and error is left untouched on success.
    if (!line) error = "COM" + std::to_string(comIndex + 1) + ": " + why;
    else line->setCharset(setting.charset);
    return line;
}

}  // namespace pc
