// Host signals as the stand-in PC sees them. Handlers only set flags
// (sig_atomic_t) and wake idle through a self-pipe; the next delivery point
// acts on them. SIGINT and SIGTERM are Ctrl-Break; SIGHUP is the loss of a
// stdio or fd line's carrier; SIGPIPE is ignored (a write failing with EPIPE
// tells the line backend the caller is gone); SIGWINCH marks the terminal
// resized. Fatal signals run the registered emergency restores, then the
// default action; so does the third SIGINT/SIGTERM that arrives while the
// first is still unanswered (a program that reaches no delivery point can
// still be stopped).
#pragma once
#include <cstdint>

namespace pc {

// Installs the handlers, the atexit hook and the std::terminate hook that run
// pc::shutdown(), so the terminal is put back however the program ends. Safe
// to call more than once. Not used by unit tests.
void installSignalHandlers();

// A Ctrl-Break from somewhere other than a signal (the local keyboard).
void requestBreak();
bool breakPending();
void clearBreak();

// Test-and-clear: true once after each SIGHUP (or several together).
bool hangupPending();
// Counts every SIGHUP; a backend that needs to tell hang-ups apart from
// others' keeps the value it last saw instead of clearing the flag.
uint32_t hangupCount();

// Test-and-clear: the terminal was resized since the last call.
bool resizePending();

// The read end of the self-pipe: readable after any handled signal. idle()
// polls it; drainSignalWake() empties it.
int signalWakeFd();
void drainSignalWake();

// For a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): functions
// that put the terminal back using only async-signal-safe calls (tcsetattr,
// write). Up to 8; run newest first.
void addEmergencyRestore(void (*fn)());

// Clears the flags (tests; boot). Keeps the handlers installed.
void resetSignals();

// Tests: what a handler would do on receiving `sig`, without a real signal.
void simulateSignal(int sig);

}  // namespace pc
