// The board's log of calls: one line per call, appended, that a sysop can
// tail and a program can split at its tabs:
//   TIME <tab> NODE <tab> CALLER <tab> MINUTES <tab> EXIT <tab> HOW IT ENDED
// TIME is the end of the call in UTC (2026-12-22T11:40:03Z), MINUTES the
// call's length in whole minutes rounded up, EXIT the door's exit code and
// the last column the same in words. Control characters in the caller's
// name become blanks, so a line is always one line of six columns.
#pragma once
#include <ctime>
#include <optional>
#include <string>

#include "session/records.h"

namespace board {

struct CallRecord {
    int node = 0;
    std::string caller;
    std::time_t started = 0, ended = 0;
    int exitCode = 0;
    // The caller's record as the door wrote it back, when it did: a normal
    // end (0) is told apart from a lockout by it.
    std::optional<session::UserRecord> returned;
};

// How the call ended, in words.
std::string endingWords(const CallRecord& call);

// The line for the log, with its "\n".
std::string callLine(const CallRecord& call);

// Appends the call's line in one write, so nodes ending together never mix
// their lines; false with `error` set when the log cannot be written.
bool appendCall(const std::string& logPath, const CallRecord& call, std::string& error);

// appendCall for the board commands: an empty path logs nothing; a failure
// is one line on stderr and never changes how the call ended.
void logCall(const std::string& logPath, const CallRecord& call);

}  // namespace board
