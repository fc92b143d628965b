#include "pc/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "pc/host.h"
#include "pc/machine.h"

namespace pc {
namespace {

constexpr size_t MAX_EMERGENCY_RESTORES = 8;
// Breaks that arrive while one is still waiting for a delivery point: the
// program is not reaching one. At this many the process gives up the
// cooperative way and takes the signal's default action (after the
// emergency restores), so a stuck door can still be stopped.
constexpr int UNANSWERED_BREAK_LIMIT = 3;

struct SignalState {
    volatile sig_atomic_t breakFlag = 0;
    volatile sig_atomic_t unansweredBreaks = 0;
    volatile sig_atomic_t hangupFlag = 0;
    volatile sig_atomic_t hangups = 0;
    volatile sig_atomic_t resized = 0;
    int wakeRead = -1;
    int wakeWrite = -1;
    volatile sig_atomic_t installed = 0;
    std::array<void (*)(), MAX_EMERGENCY_RESTORES> restores{};
    std::atomic<size_t> restoreCount{0};
    std::terminate_handler previousTerminate = nullptr;
};
SignalState g;

void ensureWakePipe() {
    if (g.wakeRead >= 0) return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    g.wakeRead = fds[0];
    g.wakeWrite = fds[1];
}

void wake() {
    if (g.wakeWrite < 0) return;
    char b = 0;
    // A full pipe already wakes idle; the result is of no interest.
    [[maybe_unused]] ssize_t n = write(g.wakeWrite, &b, 1);
}

void runEmergencyRestores();

void onFlagSignal(int sig) {
    int savedErrno = errno;
    switch (sig) {
    case SIGINT:
    case SIGTERM:
        g.unansweredBreaks = g.breakFlag ? g.unansweredBreaks + 1 : 1;
        g.breakFlag = 1;
        if (g.installed && g.unansweredBreaks >= UNANSWERED_BREAK_LIMIT) {
            runEmergencyRestores();
            signal(sig, SIG_DFL);
            raise(sig);
        }
        break;
    case SIGHUP:
        g.hangupFlag = 1;
        g.hangups = g.hangups + 1;
        break;
    case SIGWINCH: g.resized = 1; break;
    default: break;
    }
    wake();
    errno = savedErrno;
}

void runEmergencyRestores() {
    for (size_t i = g.restoreCount.load(); i-- > 0;)
        if (g.restores[i]) g.restores[i]();
}

void onFatalSignal(int sig) {
    runEmergencyRestores();
    signal(sig, SIG_DFL);
    raise(sig);
}

void setHandler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocked poll() returns with EINTR at once. The
    // self-pipe covers the signal that lands just before poll() is entered.
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void shutdownAtExit() { shutdown(); }

[[noreturn]] void onTerminate() {
    try {
        shutdown();
    } catch (...) {
    }
    if (g.previousTerminate) g.previousTerminate();
    std::abort();
}

}  // namespace

void installSignalHandlers() {
    ensureWakePipe();
    if (g.installed) return;
    g.installed = 1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) setHandler(sig, onFlagSignal);
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) setHandler(sig, onFatalSignal);
    std::atexit(shutdownAtExit);
    g.previousTerminate = std::set_terminate(onTerminate);
}

void requestBreak() {
    g.breakFlag = 1;
    wake();
}
bool breakPending() { return g.breakFlag != 0; }
void clearBreak() {
    g.breakFlag = 0;
    g.unansweredBreaks = 0;
}

bool hangupPending() {
    if (!g.hangupFlag) return false;
    g.hangupFlag = 0;
    return true;
}
uint32_t hangupCount() { return uint32_t(g.hangups); }

bool resizePending() {
    if (!g.resized) return false;
    g.resized = 0;
    return true;
}

int signalWakeFd() {
    ensureWakePipe();
    return g.wakeRead;
}

void drainSignalWake() {
    if (g.wakeRead < 0) return;
    char buf[64];
    while (read(g.wakeRead, buf, sizeof buf) > 0) {
    }
}

void addEmergencyRestore(void (*fn)()) {
    size_t i = g.restoreCount.load();
    for (size_t k = 0; k < i; ++k)
        if (g.restores[k] == fn) return;  // each boot registers again
    if (i >= MAX_EMERGENCY_RESTORES) return;
    g.restores[i] = fn;
    g.restoreCount.store(i + 1);
}

PendingSignal takePendingSignal() {
    if (g.breakFlag) {
        clearBreak();
        return PendingSignal::BREAK;
    }
    if (hangupPending()) return PendingSignal::HANGUP;
    return PendingSignal::NONE;
}

void resetSignals() {
    clearBreak();
    g.hangupFlag = 0;
    g.hangups = 0;
    g.resized = 0;
    // The pipe exists before any signal can come, so even the first one
    // wakes an idle (a handler cannot make it: pipe2 is not signal-safe).
    ensureWakePipe();
    drainSignalWake();
}

void simulateSignal(int sig) { onFlagSignal(sig); }

}  // namespace pc
