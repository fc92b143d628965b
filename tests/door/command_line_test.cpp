// The command line: a table of command lines with what each shows and ends
// with, the -N rules, the second pass over the caller's record, and where
// the arguments and the board directory come from.
#include "door/command_line.h"

#include <cstdlib>

#include "door/node_files.h"
#include "door_fixture.h"
#include "pc/console.h"
#include "pc/dos.h"
#include "pc/memory.h"
#include "runtime/crt.h"
#include "runtime/exit_chain.h"

namespace {

using namespace door;
using door_test::DoorTest;

// Builds the whole console text of a fatal command line, blank lines included, because the tests
// compare for equality. The number printed is also the exit code that the table expects, 1 or 2.
std::string errorReport(int code, const std::string& message) {
    return "\nGANTRY 2.67: Abnormal termination.\nERROR #" + std::to_string(code) + " " + message +
           "\n\nUse /? or -? for help with command line switches...\n\n";
}

const std::string BAD_ARGUMENT_REPORT =
    errorReport(1, "Unknown or incorrect argument on command line.");
const std::string BAD_NODE_REPORT =
    errorReport(2, "Invalid or missing value in -N:x. \"x\" should be 0..9");

// Spelled out here rather than joined from helpScreenLines(), so a changed word or line in the
// door's own text fails the comparison.
std::string helpScreen() {
    std::string rule = " ";
    for (int i = 0; i < 78; ++i) rule += "\u2500";  // CP437 0xC4 as the console mirrors it
    return "\n"
           " Valid command line switches for all doors written with GANTRY Version 2.67\n"
           "\n"
           " -A  Force no ANSI color switch\n"
           " -C  Force no carrier checking switch\n"
           " -D  Force no direct screen writes switch\n"
           " -L  Force local mode switch\n"
           " -I  Force internal ansi emulation switch\n"
           " -N  Node number switch\n"
           " -T  Time limit override switch\n"
           " -Q  Local quiet mode switch\n"
           " -?  This help screen switch\n"
           "\n" +
           rule + "\n";
}

class CommandLine : public DoorTest {
protected:
    struct Outcome {
        bool halted;
        int exitCode;
        std::string text;
    };
    // Parses `words` and reports how that ended. The console is emptied first, so `text` holds
    // this call's output alone. Door state is left as it was, so a test that calls this twice
    // resets the state in between.
    Outcome run(const std::vector<std::string>& words, std::string_view pcexpress = "C:\\PCE") {
        Arguments args(words.begin(), words.end());
        clearConsole();
        // A halt inside the parser is caught here, which lets the test go on and check the exit
        // code.
        auto r = runtime::catchHalt([&] { parseCommandLine(args, pcexpress); });
        return {r.halted, r.exitCode, consoleText()};
    }
};

TEST_F(CommandLine, HelpScreenIsExact) {
    std::vector<ShortString> lines = helpScreenLines();
    ASSERT_EQ(lines.size(), 14u);
    // One space and 78 rule characters make 79 bytes. The lines hold raw CP437 bytes, while the
    // console text compared below holds the same rule in UTF-8.
    EXPECT_EQ(lines[13].size(), 79u);
    EXPECT_EQ(lines[13][0], ' ');
    for (size_t i = 1; i < 79; ++i) EXPECT_EQ(lines[13][i], 0xC4);
    Outcome o = run({"-?"});
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.text, helpScreen());
}

struct LineCase {
    std::vector<std::string> args;
    bool halted;
    int exitCode;
    std::string text;  // exactly what the console shows
    // Node number left in the door state afterwards, checked for halting rows too.
    uint8_t node;
};

// The -N rows pin a rule of exactly one character after the letter: -N and -N12 end with error 2,
// while -NX is accepted and leaves node 0. When -N is repeated the last one counts, so -N3 -N5
// gives 5.
TEST_F(CommandLine, TableOfCommandLines) {
    const std::string help = helpScreen();
    const LineCase cases[] = {
        {{}, false, 0, "", 0},
        {{"/?"}, true, 0, help, 0},
        {{"-Z", "-?"}, true, 0, help, 0},             // unknown letters are ignored
        {{"-?", "bad"}, true, 0, help, 0},            // -? before a bad argument wins
        {{"bad", "-?"}, true, 1, BAD_ARGUMENT_REPORT, 0},  // never reaches -?
        {{"-N12", "-?"}, true, 2, BAD_NODE_REPORT, 0},
        {{"-"}, true, 1, BAD_ARGUMENT_REPORT, 0},     // shorter than two characters
        {{"/"}, true, 1, BAD_ARGUMENT_REPORT, 0},
        {{"N3"}, true, 1, BAD_ARGUMENT_REPORT, 0},
        {{"+N3"}, true, 1, BAD_ARGUMENT_REPORT, 0},
        {{"-N3"}, false, 0, "", 3},
        {{"/N3"}, false, 0, "", 3},
        {{"-n3"}, false, 0, "", 3},
        {{"-N9"}, false, 0, "", 9},
        {{"-NX"}, false, 0, "", 0},
        {{"-N-"}, false, 0, "", 0},
        {{"-N"}, true, 2, BAD_NODE_REPORT, 0},
        {{"-N12"}, true, 2, BAD_NODE_REPORT, 0},
        {{"-N3", "-N5"}, false, 0, "", 5},
        {{"-Z"}, false, 0, "", 0},
        {{"-Quiet", "-D", "-A", "-C", "-L", "-T", "-I"}, false, 0, "", 0},
    };
    for (const LineCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // Without this a node from an earlier row could carry over: /N3 would pass on the 3 left
        // by -N3 even if it were ignored.
        session::resetDoorState();
        Outcome o = run(c.args);
        EXPECT_EQ(o.halted, c.halted);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(session::doorState().nodeNumber, c.node);
    }
}

TEST_F(CommandLine, PassOneSwitches) {
    // Direct video has to be on beforehand, or the final check would prove nothing about /d.
    ASSERT_TRUE(runtime::directVideo());
    Outcome o = run({"-Quiet", "/d"});
    EXPECT_FALSE(o.halted);
    EXPECT_TRUE(session::doorState().stripBell);
    EXPECT_FALSE(runtime::directVideo());
}

// Pass 2 runs after the caller's record is read, so the switches win over it.
TEST_F(CommandLine, PassTwoOverridesTheCallersRecord) {
    session::UserRecord u = callerRecord(30);
    // ANSI on and not local are the opposites of what -A and -L set, so the checks below can tell
    // the switch from the record. The file ends in DA4 to match -N4.
    u.setAnsiEnabled(true);
    u.setLocalSession(false);
    putRecord("PCEDOOR.DA4", u);
    Outcome o = run({"-N4", "-A", "-L", "-T", "-C"});
    ASSERT_FALSE(o.halted);
    const session::DoorState& ds = session::doorState();
    EXPECT_TRUE(ds.doorFileFound);
    EXPECT_FALSE(ds.ansiMode);
    EXPECT_TRUE(ds.localOnly);
    EXPECT_FALSE(ds.timeLimitOn);
    EXPECT_FALSE(ds.checkCarrier);
    EXPECT_TRUE(ds.carrierCheckSwitchedOff);

    // The counterpart: the same record is still on disk, and with no overriding switches its own
    // values come through.
    session::resetDoorState();
    run({"-N4"});
    EXPECT_TRUE(session::doorState().ansiMode);
    EXPECT_FALSE(session::doorState().localOnly);
    EXPECT_TRUE(session::doorState().timeLimitOn);
    EXPECT_FALSE(session::doorState().carrierCheckSwitchedOff);
}

// A bad argument is found in pass 1, before the node files are read.
TEST_F(CommandLine, BadArgumentEndsBeforeTheNodeFilesAreRead) {
    // Node 0 is the default, so this file would be found if the parser got as far as reading it.
    putRecord("PCEDOOR.DA0", callerRecord(30));
    Outcome o = run({"-L", "oops"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_FALSE(session::doorState().doorFileFound);
}

// A backslash is added unless one already ends the path, and the result holds at most 79
// characters.
TEST_F(CommandLine, BbsDirectoryFromPcexpress) {
    EXPECT_EQ(bbsDirectoryFrom("C:\\PCE").str(), "C:\\PCE\\");
    EXPECT_EQ(bbsDirectoryFrom("C:\\PCE\\").str(), "C:\\PCE\\");
    EXPECT_EQ(bbsDirectoryFrom("").str(), "\\");
    // 93 characters are cut to 79, which leaves no room for a closing backslash. The 78 characters
    // in the next case just leave room for it.
    std::string longName = "C:\\" + std::string(90, 'X');
    EXPECT_EQ(bbsDirectoryFrom(longName).str(), longName.substr(0, 79));
    EXPECT_EQ(bbsDirectoryFrom(std::string(78, 'Y')).str(), std::string(78, 'Y') + "\\");
}

TEST_F(CommandLine, NodeFilesComeFromTheBbsDirectory) {
    putRecord("PCEDOOR.DA0", callerRecord(30));
    for (const char* value : {"C:\\PCE", "C:\\PCE\\"}) {
        SCOPED_TRACE(value);
        // Clears doorFileFound, so the second spelling of the path has to find the file by itself.
        session::resetDoorState();
        run({}, value);
        EXPECT_EQ(session::doorState().bbsDirectory.str(), "C:\\PCE\\");
        EXPECT_TRUE(session::doorState().doorFileFound);
    }
    // Unset: the root of the current drive.
    session::resetDoorState();
    run({}, "");
    EXPECT_EQ(session::doorState().bbsDirectory.str(), "\\");
    EXPECT_FALSE(session::doorState().doorFileFound);
}

TEST_F(CommandLine, PcexpressIsReadFromTheDosEnvironment) {
    EXPECT_EQ(bbsDirectoryVariable().str(), "C:\\PCE");
    ::unsetenv("PCEXPRESS");
    // The variable is removed before booting, the same order in which SetUp sets it, so the new
    // machine starts without it.
    boot(pc::Config{});
    EXPECT_EQ(bbsDirectoryVariable().str(), "");
}

TEST_F(CommandLine, ArgumentsAreTheWordsOfTheCommandTail) {
    // Leading, trailing and repeated blanks and a tab must yield no empty words, and each word
    // keeps its switch character and letter case.
    setCommandTail("  -N3\t/q   -Quiet ");
    Arguments args = commandLineArguments();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].str(), "-N3");
    EXPECT_EQ(args[1].str(), "/q");
    EXPECT_EQ(args[2].str(), "-Quiet");
}

}  // namespace
