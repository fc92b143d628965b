// The stand-in board's files: making a board directory from readable
// settings, and showing node files field by field.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/records.h"

namespace board {

struct NodeSettings {
    int node = 0;
    std::string name = "DEMO CALLER";
    std::string location = "LINUX, EARTH";
    std::string phone = "555-0100";
    int level = 10;
    int minutes = 60;
    bool ansi = true;
    int com = 1;
    bool fossil = false;
    bool local = true;
    int screenLength = 24;
    int baud = 38400;
    std::string firstCallDate;  // empty: today as MM-DD-YY
    std::string boardName = "Loresieve Demo Board";
    std::string sysopName = "The Sysop";
    std::string bbsLocation = "Localhost, Linux";
    std::string displayPath;     // empty: the board directory itself
    int irq = 0;
    int portBase = 0;
};

// The DOS path (C:\...) under which the stand-in PC sees a host path.
std::string dosPathOf(const std::string& hostPath);

// A host directory the stand-in PC reaches on drive C: (all of the host
// unless PC_DRIVE_C narrows it).
bool onDriveC(const std::string& dir);

// The DOS path, with its backslash, of the display screens installed with
// gantry-board (bin/../share/loresieve/display), for a board that names no
// display path: without them the lockout, chat and time-out screens show
// the caller nothing. Empty when they are not there or not reachable.
std::string installedDisplayPath();

session::UserRecord makeUserRecord(const NodeSettings& s);
session::NodeConfigRecord makeNodeConfig(const NodeSettings& s, const std::string& dir);

// Writes the two node files of `node` in `dir`, nothing else.
std::string writeNodeRecords(const std::string& dir, int node, const session::UserRecord& u,
                             const session::NodeConfigRecord& c);

// Writes PCEDOOR.DAn and EXPRESS.CFn (and CONFER.CFG, BBS.DAT when missing).
// Returns an error text, empty on success.
std::string createBoard(const std::string& dir, const NodeSettings& s);

// Every named field of a board file, in record order. nullopt with `error`
// set when the file cannot be read or has the wrong size.
using FieldList = std::vector<std::pair<std::string, std::string>>;
std::optional<FieldList> dumpFile(const std::string& path, std::string& error);

std::string userFileName(const std::string& dir, int node);
std::string configFileName(const std::string& dir, int node);

}  // namespace board
