// Drop files of today's boards: DOOR32.SYS and DOOR.SYS, read into what the
// stand-in board needs to write the door's own node files, and the few lines
// that are written back after the door.
//
// DOOR32.SYS, 11 lines (more are ignored):
//    1 comm type: 0 local, 1 serial, 2 telnet      7 alias
//    2 the caller's handle (an fd on Linux)         8 security level
//    3 baud rate                                    9 minutes left
//    4 board software name and version             10 emulation: 0 ASCII, 1 ANSI,
//    5 user record number (not used)                  2 Avatar, 3 RIP, 4 MaxGfx
//    6 real name                                   11 node
// DOOR.SYS, the 52-line layout; lines 1-20 must be there, later lines are used
// when present and well-formed and ignored otherwise (older boards write
// shorter files):
//    1 COM port: "COM0:" local, "COMn:" remote     18 seconds left
//    2 baud rate                                   19 minutes left
//    4 node                                        20 graphics: GR, RIP, NG, 7E
//   10 full name                                   21 page length
//   11 location                                    28 total uploads
//   12 home phone                                  29 total downloads
//   15 security level                              35 sysop's name
//   16 total times on                              36 alias
//   48 total K bytes uploaded                      49 total K bytes downloaded
// Lines end in CR LF, LF or CR; a DOS end-of-file mark (Ctrl-Z) ends the data
// and is kept. Texts keep their bytes (boards write CP437).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "session/records.h"

namespace board {

enum class DropKind { DOOR32, DOORSYS };

enum class CommType { LOCAL = 0, SERIAL = 1, TELNET = 2 };

struct DropFile {
    DropKind kind = DropKind::DOOR32;
    CommType comm = CommType::LOCAL;
    int handle = -1;     // DOOR32.SYS line 2 for a remote caller; -1 none
    int comPort = 0;     // DOOR.SYS line 1: 0 local
    int64_t baud = 0;
    std::string bbsId;   // DOOR32.SYS line 4
    std::string realName, alias, location, phone, sysopName;
    int64_t securityLevel = 0;
    int64_t minutesLeft = 0;   // as the board wrote it; may exceed the record's range
    int64_t secondsLeft = -1;  // DOOR.SYS line 18, -1 when not a number
    bool ansi = false;
    int64_t node = 0;
    int64_t screenLength = 24;
    int64_t totalCalls = 1;
    // DOOR.SYS optional counters; -1 when the line is absent or not a number.
    int64_t uploads = -1, downloads = -1, uploadKBytes = -1, downloadKBytes = -1;

    // The name the door shows and logs: the real name, else the alias.
    const std::string& callerName() const { return realName.empty() ? alias : realName; }
};

// What was wrong, and on which line (counted from 1; 0 for the whole file).
struct DropError {
    int line = 0;
    std::string what;
};

// The file's lines without their ends, the ends themselves ("\r\n", "\n",
// "\r" or "" for a last line without one), and what follows a Ctrl-Z. A
// UTF-8 byte order mark some editors put in front is kept apart in `head`.
struct DropLines {
    std::string head;
    std::vector<std::string> text;
    std::vector<std::string> ends;
    std::string tail;

    std::string join() const;
};
DropLines splitLines(std::string_view bytes);

// Reads a drop file's bytes. False with `error` set when it is malformed.
bool parseDropFile(DropKind kind, std::string_view bytes, DropFile& out, DropError& error);

// "DOOR32.SYS" or "DOOR.SYS".
const char* dropKindName(DropKind kind);

// The highest values the caller's record can carry.
constexpr int64_t RECORD_MINUTES_MAX = 32767, RECORD_MINUTES_MIN = -32768;
constexpr int64_t RECORD_LEVEL_MAX = 65535;
constexpr int64_t RECORD_NAME_CAPACITY = 30;

// The caller's record the door is given for this drop file, on node 0 of a
// private board directory.
session::UserRecord userRecordFor(const DropFile& d);

// New text for the lines of the drop file that the door's session changed:
// `sent` is the record the door was given, `returned` the one it wrote back.
// Counts move by the door's change, so a board's value beyond the record's
// range (say 99999 minutes) keeps its size. Line numbers count from 1.
std::map<int, std::string> writeBackLines(const DropFile& d, const session::UserRecord& sent,
                                          const session::UserRecord& returned);

// The drop file's bytes with those lines replaced; every other byte, and
// every line end, as it was.
std::string rewriteLines(std::string_view bytes, const std::map<int, std::string>& lines);

}  // namespace board
