// Running doors the way a board does: for a local session in this terminal,
// or for telnet callers, one door per caller on the next free node.
#pragma once
#include <string>
#include <vector>

#include "pc/charset.h"
#include "tools/board_files.h"

namespace board {

// Runs the door with PCEXPRESS naming `dir`, waits for it, prints what
// changed in the node's files, and returns the door's exit code.
int runDoor(const std::string& dir, int node, const std::vector<std::string>& command,
            const std::string& logPath);

struct ListenOptions {
    std::string bind = "0.0.0.0";
    int port = 2323;
    int nodes = 4;  // nodes 1..nodes
    NodeSettings caller;
    int maxCalls = -1;  // stop after this many calls (tests); -1 never
    std::string logPath;  // the log of calls; empty: none
    pc::Charset charset = pc::Charset::CP437;  // the callers' terminals
    int webPort = 0;  // --web: also serve callers in a browser on this HTTP port
};
// Answers telnet callers and runs the door for each; returns when maxCalls
// calls have ended (or never).
int listenForCallers(const std::string& dir, const ListenOptions& opt,
                     const std::vector<std::string>& command);

}  // namespace board
