/*
 * Puts a terminal into raw mode and onto the alternate screen and undoes both, with one shared
 * record of which descriptors were taken. A descriptor of -1 means there is nothing to undo, so
 * the leave functions can be called repeatedly, from normal code, at exit or from the fatal-signal
 * path. Suspend notes what was taken before restoring, and resume takes it again.
 */
#include "pc/host_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "pc/signals.h"

namespace pc {

namespace {

HostTerminalState state;

// Only async-signal-safe calls from here on (write, poll, tcsetattr).
void leaveScreenSafe() {
    int fd = state.screenFd;
    if (fd < 0) return;
    // Cleared before the writes, so a call that interrupts this one returns at the check above
    // instead of sending the sequence twice.
    state.screenFd = -1;
    if (state.cursorShapeSet) writeAll(fd, CURSOR_SHAPE_RESET, sizeof CURSOR_SHAPE_RESET - 1);
    state.cursorShapeSet = false;
    writeAll(fd, SCREEN_LEAVE_SEQUENCE, sizeof SCREEN_LEAVE_SEQUENCE - 1);
}

void leaveRawSafe() {
    int fd = state.rawFd;
    if (fd < 0) return;
    state.rawFd = -1;
    tcsetattr(fd, TCSANOW, &state.savedTermios);
}

// Run by the core's fatal-signal handler, before the default action.
void emergencyRestore() {
    leaveScreenSafe();
    leaveRawSafe();
}

void restoreAtExit() { hostTerminalRestore(); }

}  // namespace

HostTerminalState& hostTerminalState() { return state; }

bool writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w > 0) {
            c += w;
            n -= size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) <= 0) return false;  // a terminal that takes nothing for a second
        } else {
            return false;
        }
    }
    return true;
}

namespace {
// The settings come by value, so savedTermios stays untouched and can serve again at resume. rawFd
// is set only after tcsetattr succeeds.
bool applyRaw(int fd, termios t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    state.rawFd = fd;
    return true;
}
}  // namespace

bool hostTerminalEnterRaw(int fd) {
    // A second entry must not save again: it would record the raw settings as the ones to go back
    // to.
    if (state.rawFd >= 0) return state.rawFd == fd;
    termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) return false;
    state.savedTermios = t;
    hostTerminalInstallGuards();
    return applyRaw(fd, t);
}

void hostTerminalLeaveRaw() { leaveRawSafe(); }

void hostTerminalEnterScreen(int fd) {
    if (state.screenFd >= 0) return;
    hostTerminalInstallGuards();
    // Recorded before the sequence goes out, so an entry cut short is still undone.
    state.screenFd = fd;
    writeAll(fd, SCREEN_ENTER_SEQUENCE, sizeof SCREEN_ENTER_SEQUENCE - 1);
}

void hostTerminalLeaveScreen() { leaveScreenSafe(); }

void hostTerminalRestore() {
    leaveScreenSafe();
    leaveRawSafe();
}

void hostTerminalSuspend() {
    // Must come before the restore, which resets both descriptors to -1.
    state.suspendedScreenFd = state.screenFd;
    state.suspendedRawFd = state.rawFd;
    hostTerminalRestore();
}

void hostTerminalResume() {
    if (state.suspendedRawFd >= 0) applyRaw(state.suspendedRawFd, state.savedTermios);
    if (state.suspendedScreenFd >= 0) hostTerminalEnterScreen(state.suspendedScreenFd);
    state.suspendedRawFd = state.suspendedScreenFd = -1;
}

void hostTerminalInstallGuards() {
    if (state.guardsInstalled) return;
    state.guardsInstalled = true;
    std::atexit(restoreAtExit);
    addEmergencyRestore(emergencyRestore);
}

int64_t hostMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace pc
