// The exit codes the board gets back from the door, by cause.
#pragma once
#include "runtime/system.h"

namespace session {

// What the board sees, by cause. Several causes share a code; each has its
// own name so that every caller says why it ends.
constexpr int EXIT_NORMAL = 0;                 // check completed, or no door file
constexpr int EXIT_HELP = 0;                   // -?
constexpr int EXIT_BAD_ARGUMENT = 1;           // an argument that is not a switch
constexpr int EXIT_BAD_NODE_SWITCH = 2;        // -N with a missing or too long value
constexpr int EXIT_NO_CARRIER = 99;            // no carrier at start, or carrier lost
constexpr int EXIT_QUIT_KEY = 1;               // the sysop's quit key
constexpr int EXIT_HANG_UP = 0;                // hang-up key, lockout, inactivity, time limit
constexpr int EXIT_RUNTIME_ERROR_REPORTED = 0; // the error screen was shown
constexpr int EXIT_NOT_RESTORED = 255;         // the door could not be brought back after a shell
constexpr int EXIT_XMS_READ_BACK_FAILED = 255; // as EMS and the swap file: the board must know
constexpr int EXIT_CTRL_BREAK = runtime::EXIT_CODE_BREAK;  // Ctrl-Break on the local keyboard
// A port that cannot be opened ends with the port layer's status, low 8 bits.
constexpr int portFailureExitCode(int status) { return status & 0xFF; }
// A run-time error inside the exit procedure itself ends with its number.

}  // namespace session
