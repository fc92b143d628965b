// A door's own console: a pseudo-terminal the board holds for each node, so
// that doors on several nodes never draw on one terminal or read each
// other's keys. The board reads everything the door draws (a door blocks
// when its console is not read), keeps it as text for the node list, and
// passes it on to the sysop's terminal while the sysop watches the node.
#pragma once
#include <sys/types.h>

#include <ctime>
#include <string>

#include "tools/text_screen.h"

namespace board {

struct NodeConsole {
    int master = -1;
    TextScreen screen;
    std::time_t lastOutput = 0;
    bool seenOutput = false;
};

// Opens the pty pair, 80 by 25 as the door's local screen is; `slave` is for
// the door. False with `error` set.
bool openConsole(NodeConsole& c, int& slave, std::string& error);

// In the forked door, before exec: a session of its own with the pty as
// its controlling terminal and as stdin, stdout and stderr.
void useConsole(int slave);

// Reads what the door drew since the last call into the console's text and
// appends the bytes to `drawn`. False once the door's side has closed.
bool drainConsole(NodeConsole& c, std::string& drawn);

// Tells the door to draw its whole screen again (the sysop has just come to
// watch): the size is set anew and SIGWINCH sent.
void redrawConsole(const NodeConsole& c, pid_t door);

// Bytes typed by the sysop, as the door's keyboard.
void typeToConsole(const NodeConsole& c, const std::string& keys);

void closeConsole(NodeConsole& c);

// What the door is doing, in a few words from its console: "starting"
// before it drew anything, else the text on the cursor's row (where the
// door waits for an answer), with how long the console has been still.
std::string consoleActivity(const NodeConsole& c, std::time_t now);

}  // namespace board
