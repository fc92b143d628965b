// What both ways of running a door (for a board directory and for a drop
// file) do alike in the forked child and after it: keep the caller's line
// open across exec, start the door's command, and read its exit code.
#pragma once
#include <string>
#include <vector>

namespace board {

// Clears close-on-exec on `fd`, so the door inherits the caller's line.
void keepAcrossExec(int fd);

// Runs the door's command in place of the child; when that fails, one line
// on stderr and exit code 127, as a shell gives for a command it cannot run.
[[noreturn]] void execDoor(const std::vector<std::string>& command);

// The door's exit code from a wait status: its own, 128 + the signal that
// ended it, else 1.
int exitCodeOf(int status);

}  // namespace board
