// The stand-in board's log of calls: one line of six tab-separated columns.
#include "tools/session_log.h"

#include <gtest/gtest.h>

using namespace board;

TEST(SessionLog, OneLineOfSixColumnsPerCall) {
    // Two returned records that differ in security level: level 0 turns a normal end into "locked
    // out", level 20 does not.
    session::UserRecord lockedOut;
    lockedOut.setSecurityLevel(0);
    session::UserRecord kept;
    kept.setSecurityLevel(20);
    const std::time_t end = 1798370403;  // 2026-12-27T11:20:03Z
    struct Case {
        // 137 is 128 + 9, the usual way to report a process killed by signal 9, SIGKILL.
        int exitCode;
        // Without a returned record there is no level to look at, so exit code 0 reads as a normal
        // end.
        std::optional<session::UserRecord> returned;
        // Length of the call in seconds. The fourth column gives minutes rounded up: 61 gives 2,
        // 60 and 5 give 1, and 0 stays 0.
        std::time_t length;
        const char* line;
    } cases[] = {
        {0, kept, 61, "2026-12-27T11:20:03Z\t3\tJane Doe\t2\t0\tnormal end\n"},
        {0, lockedOut, 60, "2026-12-27T11:20:03Z\t3\tJane Doe\t1\t0\tlocked out\n"},
        {0, std::nullopt, 0, "2026-12-27T11:20:03Z\t3\tJane Doe\t0\t0\tnormal end\n"},
        {1, kept, 5, "2026-12-27T11:20:03Z\t3\tJane Doe\t1\t1\tthe sysop's quit key, or a bad switch\n"},
        {99, kept, 5, "2026-12-27T11:20:03Z\t3\tJane Doe\t1\t99\tcaller lost (no carrier)\n"},
        {127, std::nullopt, 0, "2026-12-27T11:20:03Z\t3\tJane Doe\t0\t127\tthe door could not be started\n"},
        {137, std::nullopt, 0, "2026-12-27T11:20:03Z\t3\tJane Doe\t0\t137\tkilled by signal SIGKILL\n"},
        {3, std::nullopt, 0, "2026-12-27T11:20:03Z\t3\tJane Doe\t0\t3\tthe port could not be opened (status 3)\n"},
    };
    for (const Case& c : cases) {
        CallRecord call{3, "Jane Doe", end - c.length, end, c.exitCode, c.returned};
        EXPECT_EQ(callLine(call), c.line);
    }
    // The tab and the newline in the name each become one space, which keeps the six columns and
    // the single line intact.
    CallRecord odd{1, "Eve\tTab\nLine", end, end, 0, std::nullopt};
    EXPECT_EQ(callLine(odd), "2026-12-27T11:20:03Z\t1\tEve Tab Line\t0\t0\tnormal end\n")
        << "a name never adds a column or a line";
}
