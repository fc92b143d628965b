// The board's own terminal while it answers callers: a live list of the
// nodes (node, caller, minutes left, what the door is doing), and the node
// spy: the sysop picks a node by its digit to watch that door's console and
// type on it, the door's hot keys included, and leaves with Ctrl-].
// Without a terminal on stdin and stdout the board only prints its events,
// one line each, as a log.
#pragma once
#include <termios.h>

#include <deque>
#include <string>
#include <vector>

namespace board {

// Ctrl-]: leaves a node's console, as telnet's escape character does.
constexpr char DETACH_KEY = 0x1D;
constexpr char QUIT_KEY = 'q';

struct SpyRow {
    int node = 0;
    bool busy = false;
    std::string caller;
    int minutesLeft = 0;
    std::string doing;
};

struct NodeSpy {
    bool active = false;   // the board's terminal shows the list
    int attached = 0;      // the node being watched, 0 none
    termios saved{};
    std::string header;
    std::deque<std::string> events;  // the latest, shown under the list
    std::string lastFrame;
};

// Takes the terminal when stdin and stdout are one; else stays a log.
void spyStart(NodeSpy& spy, const std::string& header);
void spyStop(NodeSpy& spy);

// One event ("node 2: caller connected ..."): a line on stdout as a log, or
// kept for the list.
void spyEvent(NodeSpy& spy, const std::string& line);

// Draws the list when it changed and no node is watched.
void spyDraw(NodeSpy& spy, const std::vector<SpyRow>& rows);

// What the sysop's keys ask for. While a node is watched every key but the
// detach key goes to its door.
struct SpyKeys {
    int attach = 0;
    bool detach = false;
    bool quit = false;
    std::string toDoor;
};
SpyKeys spyKeys(const NodeSpy& spy, const std::string& keys, const std::vector<SpyRow>& rows);

// Starts or stops watching: the terminal is cleared for the door's screen,
// or the list is drawn anew.
void spyAttach(NodeSpy& spy, int node);
void spyDetach(NodeSpy& spy);

// The door's drawing, for the sysop watching it.
void spyShow(const NodeSpy& spy, const std::string& drawn);

}  // namespace board
