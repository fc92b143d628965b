// Running the door under a board that hands it a drop file (DOOR32.SYS or
// DOOR.SYS) and a connected caller, or the caller on stdin/stdout.
//
// The door reads only its own board's node files, so this bridge writes them
// into a private directory (node 0) from the drop file, runs the door in the
// current directory with PCEXPRESS naming that directory and the caller's
// connection as COM1, writes back to the drop file what its lines can hold,
// and removes the directory again.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "pc/charset.h"
#include "tools/board_files.h"
#include "tools/drop_file.h"

namespace board {

// The log of calls, in the door's directory (drop files) or the board's.
constexpr const char* DEFAULT_LOG_NAME = "SESSIONS.LOG";

struct DropRunOptions {
    DropKind kind = DropKind::DOOR32;
    std::string dropPath;
    // Board-wide settings for EXPRESS.CF0: board and sysop name, display
    // path, colours of the board. The caller's fields come from the drop file.
    NodeSettings board;
    bool boardNameGiven = false;    // else the drop file's board software name
    bool sysopGiven = false;        // else DOOR.SYS's sysop name
    int handle = -1;                // --handle: the caller's fd (DOOR.SYS has none)
    bool stdio = false;             // --stdio: the caller is on stdin/stdout
    std::optional<bool> telnet;     // --telnet / --no-telnet; else chosen by the line
    // --log FILE / --no-log: the log of calls; by default beside ANSWERS.TXT.
    std::string logPath = DEFAULT_LOG_NAME;
    pc::Charset charset = pc::Charset::CP437;  // --charset: the caller's terminal
};

// Exit code: the door's, or 1 when the drop file or the handle is unusable
// (one line on stderr; nothing is sent to the caller), 127 when the door
// cannot be started.
int runFromDropFile(const DropRunOptions& opt, const std::vector<std::string>& command);

// Removes the private node directories (in $TMPDIR and here) of boards
// that are no longer running: a board killed outright (SIGKILL) cannot
// remove its own. Every run does this; `gantry-board clean` does only this.
// The directories removed.
std::vector<std::string> removeStalePrivateDirs();

// A caller on a line: the drop file says so, or --handle or --stdio does
// (some boards write a local COM0: for every socket door).
bool remoteSession(const DropRunOptions& opt, const DropFile& d);

// The environment and argument changes for one door run, apart from the
// process plumbing (tests).
struct DoorLaunch {
    std::vector<std::pair<std::string, std::string>> set;  // variables to set
    std::vector<std::string> unset;                        // variables to remove
    std::vector<std::string> command;                      // the door and its arguments
};

// Checks the caller's line and says how the door is started on it. Empty
// result text on success, else the one-line error.
std::string planLaunch(const DropRunOptions& opt, const DropFile& d, const std::string& nodeDosDir,
                       const std::vector<std::string>& command, DoorLaunch& launch);

}  // namespace board
