// What both ways of running a door (for a board directory and for a drop
// file) do alike in the forked child and after it: keep the caller's line
// open across exec, start the door's command, and read its exit code.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pc/charset.h"

namespace board {

// A door that cannot be run ends as a shell's command it cannot run does;
// one killed by signal N as 128 + N.
constexpr int CANNOT_RUN_EXIT_CODE = 127;
constexpr int SIGNAL_EXIT_BASE = 128;

// The flags after a PC_COM1 line: ",telnet" and the caller's character set
// (nothing for CP437, the PC's own).
std::string lineFlags(bool telnet, pc::Charset charset);

// Clears close-on-exec on `fd`, so the door inherits the caller's line.
void keepAcrossExec(int fd);

// In the forked child: the door gets SIGHUP (a hang-up: it ends at once)
// when the board dies, however it dies, so it never goes on serving a
// caller whose results nobody will take. `board` is the parent's pid from
// before the fork, in case it is already gone.
void dieWithBoard(pid_t board);

// The longest command tail DOS passes a program; the rest is cut.
constexpr size_t DOS_COMMAND_TAIL_MAX = 126;

// The door's command with the board's node switch first and every -N the
// user gave dropped: the door takes the last -N it reads, and DOS cuts the
// tail at 126 characters, so the board's switch must come first and stand
// alone. Empty text, or the one line saying why the command cannot be
// passed whole.
std::string withNodeSwitch(const std::vector<std::string>& command, int node,
                           std::vector<std::string>& out);

// Runs the door's command in place of the child; when that fails, one line
// on stderr and exit code 127, as a shell gives for a command it cannot run.
[[noreturn]] void execDoor(const std::vector<std::string>& command);

// The door's exit code from a wait status: its own, 128 + the signal that
// ended it, else 1.
int exitCodeOf(int status);

}  // namespace board
