// The host terminal under the local console: raw mode for the keyboard, the
// alternate screen for the renderer, and putting all of it back on every way
// out: the machine's shutdown (which the core also runs from atexit and
// std::terminate), an atexit hook of our own for a terminal taken without a
// booted machine, and the core's fatal-signal handler (an emergency restore,
// signals.h). SIGINT, SIGTERM and SIGHUP only set flags; the exit chain and
// the shutdown follow at the next delivery point. Restoring is
// async-signal-safe (write and tcsetattr only) and idempotent.
#pragma once
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace pc {

// What leaving the screen writes: attributes off, cursor shown, autowrap on,
// main screen back; the cursor shape goes back to the terminal's own only
// if the renderer ever set one (the Linux console does not know DECSCUSR).
constexpr char SCREEN_ENTER_SEQUENCE[] = "\x1b[?1049h\x1b[?7l\x1b[0m\x1b[H\x1b[2J";
constexpr char SCREEN_LEAVE_SEQUENCE[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";
constexpr char CURSOR_SHAPE_RESET[] = "\x1b[0 q";

struct HostTerminalState {
    int rawFd = -1;          // the terminal put into raw mode, or -1
    termios savedTermios{};  // its settings before
    int screenFd = -1;       // the terminal showing the alternate screen, or -1
    bool cursorShapeSet = false;  // the renderer has sent a DECSCUSR
    int suspendedRawFd = -1, suspendedScreenFd = -1;
    bool guardsInstalled = false;
};
HostTerminalState& hostTerminalState();

// Raw mode on a terminal: no echo, no line editing, no signal keys, no
// flow-control keys, no CR/NL translation of input, 8-bit bytes; output
// processing stays (so stray "\n" from elsewhere still returns the carriage).
// False when `fd` is no terminal.
bool hostTerminalEnterRaw(int fd);
void hostTerminalLeaveRaw();

// The alternate screen, cleared, with autowrap off so the bottom-right cell
// can be drawn without scrolling.
void hostTerminalEnterScreen(int fd);
void hostTerminalLeaveScreen();

// Both of the above, in the order leave-screen then termios.
void hostTerminalRestore();

// For a child process: the terminal as it was before us (main screen, the
// saved termios), and afterwards back to raw mode and the alternate screen.
// Raw mode is rebuilt from the settings saved at the start, whatever the
// child left behind.
void hostTerminalSuspend();
void hostTerminalResume();

// Registers the atexit hook and the emergency restore (once).
void hostTerminalInstallGuards();

// Writes all of `n` bytes to `fd`, retrying after EINTR and waiting out
// EAGAIN; false when the terminal went away.
bool writeAll(int fd, const void* p, size_t n);

// Host monotonic milliseconds: the clock of the escape wait and the frame
// throttle, which are about the host's terminal, not emulated time.
int64_t hostMonotonicMs();

}  // namespace pc
