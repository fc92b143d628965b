// The shell launcher: its own environment, the command processor from
// COMSPEC or along PATH, program resolution, redirections with real host
// processes, the length of the child's tail, and the sysop's jump to DOS
// with what the caller typed meanwhile thrown away.
#include "sysop/shell.h"

#include <filesystem>
#include <fstream>

#include "swap_fixture.h"

namespace {

using namespace swap_test;
using sysop::getShellVariable;
using sysop::setShellVariable;
using sysop::shellState;
namespace kind = sysop::program_kind;
namespace result = sysop::launch_result;

class Shell : public SwapTest {
protected:
    void SetUp() override {
        SwapTest::SetUp();
        std::filesystem::create_directories(root_ / "PCE" / "BIN");
        for (const char* f : {"TOOL.EXE", "TOOL.BAT", "BATONLY.BAT", "MYSHELL.COM"})
            putFile(std::string("BIN/") + f, "");
        remoteCaller();
    }

    // A stand-in that notes what it was run as.
    struct Seen {
        // Stays 0 when a launch is refused, which is how the tests tell "never started" from
        // "started and ended with 0".
        int runs = 0;
        std::string program, tail;
        std::vector<std::string> environment;
    };
    void recordAs(const std::string& dosPath, Seen& seen, std::function<void()> during = nullptr) {
        pc::registerStandIn(dosPath, [&seen, during](const pc::StandInRun& run) {
            ++seen.runs;
            seen.program = run.program;
            seen.tail = run.tail;
            seen.environment = run.environment;
            if (during) during();
            return pc::StandInExit{};
        });
    }
    // Runs `body` in a door that is up (the launcher needs one: memory,
    // the transfer area, the port).
    void inDoor(std::function<void()> body) { EXPECT_EQ(runDoor(std::move(body)), 0); }
    // A file that does not exist reads as an empty string, so a missing output shows up as a
    // failed content check and not as an error here. Binary mode keeps the line ends as the child
    // wrote them.
    std::string hostFile(const std::string& name) const {
        std::ifstream in(root_ / "PCE" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// --- the shell environment ---------------------------------------------------------

TEST_F(Shell, VariablesAreSetReplacedAndRemovedInTheirPlace) {
    // Follows one variable through its whole life. Reading alone does not create the shell
    // environment, the first assignment does; after that names are matched without regard to case,
    // and only the first equals sign divides name from value.
    inDoor([&] {
        EXPECT_EQ(getShellVariable("COMSPEC"), "Z:\\COMMAND.COM");  // still the DOS environment
        EXPECT_FALSE(shellState().environmentCreated);
        setShellVariable("gantry=one");
        ASSERT_TRUE(shellState().environmentCreated);
        // A reference, so the checks below see each later change. It is taken only once the
        // environment is known to exist.
        const auto& env = shellState().shellEnvironment;
        EXPECT_EQ(env.back(), "GANTRY=one");
        size_t count = env.size();
        setShellVariable("Gantry=two words=and more");
        EXPECT_EQ(env.back(), "GANTRY=two words=and more");
        EXPECT_EQ(env.size(), count);
        // Neither a string without an equals sign nor the removal of a name that is not there may
        // add an entry, hence the unchanged count.
        setShellVariable("NO EQUALS SIGN");
        setShellVariable("ABSENT=");
        EXPECT_EQ(env.size(), count);
        setShellVariable("AFTER=x");
        // AFTER was added first so that the entry being removed is no longer the last one. GANTRY
        // was the last of `count` entries, so its emptied slot is at index count - 1 and AFTER
        // keeps its place behind it.
        setShellVariable("gantry=");
        EXPECT_EQ(env[count - 1], "");  // removed, its place kept
        EXPECT_EQ(getShellVariable("GANTRY"), "");
        EXPECT_EQ(getShellVariable("after"), "x");
        // A removed entry adds nothing to the block, so AFTER still reaches
        // the child.
        std::vector<uint8_t> block = sysop::shellEnvironmentBlock();
        // Built from iterators because the block is a run of strings each ended by a zero byte; a
        // conversion from a C string would stop at the first of them.
        std::string text(block.begin(), block.end());
        // (The host's own environment may hold GANTRY_BUILD and the like.)
        EXPECT_NE(text.rfind("GANTRY=", 0), 0u);
        // The preceding zero byte ties the match to the start of an entry, and the explicit length
        // is needed because the literal begins with that zero: one byte plus the seven of
        // "GANTRY=" make 8. The first entry has no zero before it, which is why the start of the
        // block is checked separately.
        EXPECT_EQ(text.find(std::string("\0GANTRY=", 8)), std::string::npos);
        EXPECT_NE(text.find(std::string("\0AFTER=x\0\0", 10)), std::string::npos);
        // Two zeros in a row end a DOS environment block. If a removed entry left an empty string
        // behind, the first such pair would come early and hide all entries after it from the
        // child.
        EXPECT_EQ(text.find(std::string("\0\0", 2)), text.size() - 2);
    });
}

// Checks the environment from the child's side: what was set arrives once, and a variable set and
// then removed does not arrive even as an empty assignment.
TEST_F(Shell, TheChildGetsTheShellEnvironmentWithoutRemovedEntries) {
    Seen seen;
    recordAs("C:\\PCE\\BIN\\MYSHELL.COM", seen);
    inDoor([&] {
        setShellVariable("COMSPEC=C:\\PCE\\BIN\\MYSHELL.COM");
        setShellVariable("FIRST=1");
        setShellVariable("FIRST=");
        setShellVariable(sysop::SHELL_PROMPT_SETTING);
        sysop::runShell("");
    });
    // Fatal on purpose: with no run the recorded environment would be empty, and the check for
    // FIRST below would pass without having looked at anything.
    ASSERT_EQ(seen.runs, 1);
    EXPECT_EQ(
        std::count(seen.environment.begin(), seen.environment.end(), std::string(sysop::SHELL_PROMPT_SETTING)),
        1);
    for (const std::string& e : seen.environment) EXPECT_NE(e.substr(0, 6), "FIRST=");
    EXPECT_NE(std::find(seen.environment.begin(), seen.environment.end(), "COMSPEC=C:\\PCE\\BIN\\MYSHELL.COM"),
              seen.environment.end());
}

// --- COMSPEC and the command processor --------------------------------------------

TEST_F(Shell, ComspecIsTakenApartAtTheFirstSeparator) {
    struct Case {
        const char* comspec;
        const char* processor;
        const char* options;
    };
    // Leading blanks and tabs are skipped, and the name ends at the first blank, tab or slash. A
    // slash belongs to the options, so "C:\4DOS.COM/P /E:256" gives "/P /E:256 ". Options that are
    // not empty end in one blank, so that "/C dir" can be put straight after them.
    const Case cases[] = {
        {"C:\\DOS\\COMMAND.COM /E:1024", "C:\\DOS\\COMMAND.COM", "/E:1024 "},
        {" \tC:\\DOS\\COMMAND.COM", "C:\\DOS\\COMMAND.COM", ""},
        {"C:\\4DOS.COM/P /E:256", "C:\\4DOS.COM", "/P /E:256 "},
        {"C:\\X.COM \t ;junk", "C:\\X.COM", ";junk "},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string processor, options;
        sysop::splitComspec(c.comspec, processor, options);
        EXPECT_EQ(processor, c.processor) << c.comspec;
        EXPECT_EQ(options, c.options) << c.comspec;
    }
}

TEST_F(Shell, TheCommandProcessorComesFromComspecOrAlongPath) {
    struct Case {
        const char* name;
        const char* comspec;  // nullptr: removed
        const char* path;     // nullptr: as booted
        const char* command;
        uint16_t result;
        const char* program;
        const char* tail;
    };
    // Options count only for the processor COMSPEC names. When that file is missing and
    // COMMAND.COM is found along PATH instead, "/E:1024" is dropped and the tail is just "/C ver".
    // An empty command gives no /C, which means an interactive shell.
    const Case cases[] = {
        {"COMSPEC with options", "C:\\PCE\\BIN\\MYSHELL.COM /E:1024", nullptr, "", 0,
         "C:\\PCE\\BIN\\MYSHELL.COM", "/E:1024 "},
        {"options before /C", "C:\\PCE\\BIN\\MYSHELL.COM /E:1024", nullptr, "dir", 0,
         "C:\\PCE\\BIN\\MYSHELL.COM", "/E:1024 /C dir"},
        {"no COMSPEC: COMMAND.COM on Z: along PATH", nullptr, nullptr, "", 0, "Z:\\COMMAND.COM", ""},
        {"COMSPEC naming nothing", "C:\\NOWHERE\\CMD.COM /E:1024", nullptr, "ver", 0, "Z:\\COMMAND.COM",
         "/C ver"},
        {"COMMAND.COM found in a PATH directory", nullptr, "C:\\NOWHERE;C:\\PCE\\BIN", "", 0,
         "C:\\PCE\\BIN\\COMMAND.COM", ""},
        {"no command processor anywhere", "C:\\NOWHERE\\CMD.COM", "C:\\NOWHERE", "",
         result::NO_COMMAND_PROCESSOR, "", ""},
    };
    // This file is on disk for every row, yet only the row whose PATH names its directory runs it;
    // the rows that keep the booted PATH end up with the one on Z:.
    putFile("BIN/COMMAND.COM", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bootWith(1024, 4096);
        remoteCaller();
        Seen seen;
        recordAs("C:\\PCE\\BIN\\MYSHELL.COM", seen);
        recordAs("Z:\\COMMAND.COM", seen);
        recordAs("C:\\PCE\\BIN\\COMMAND.COM", seen);
        inDoor([&] {
            // A null pointer becomes "COMSPEC=" with nothing after it, which removes the variable.
            setShellVariable(c.comspec ? std::string("COMSPEC=") + c.comspec : std::string("COMSPEC="));
            if (c.path) setShellVariable(std::string("PATH=") + c.path);
            sysop::runShell(c.command);
        });
        EXPECT_EQ(shellState().lastResult, c.result);
        EXPECT_EQ(seen.runs, c.result ? 0 : 1);
        EXPECT_EQ(seen.program, c.program);
        EXPECT_EQ(seen.tail, c.tail);
    }
}

// --- program resolution ---------------------------------------------------------------

TEST_F(Shell, ProgramsResolveByExtensionOrderAndAlongPath) {
    std::string deep = "C:\\PCE";
    std::filesystem::path host = root_ / "PCE";
    // Each round adds 11 characters to the DOS path and the same directory to the host path, until
    // the DOS path is longer than the limit. The directories and X.EXE really are created, so the
    // refusal can only come from the length and not from a missing file.
    while (deep.size() <= sysop::MAX_DIRECTORY_LENGTH) {
        deep += "\\ABCDEFGHIJ";
        host /= "ABCDEFGHIJ";
    }
    std::filesystem::create_directories(host);
    std::ofstream(host / "X.EXE") << "";
    struct Case {
        std::string name;
        int kind;
        std::string path;
    };
    // Without an extension the program is preferred to the batch file: TOOL exists as both and
    // gives TOOL.EXE, while "tool.bat" is taken as asked. PATH is used only for a bare name; one
    // with a directory is looked for there alone. Lower case and forward slashes are accepted and
    // come back in DOS form.
    const std::vector<Case> cases = {
        {"C:\\PCE\\BIN\\TOOL", kind::PROGRAM, "C:\\PCE\\BIN\\TOOL.EXE"},
        {"c:/pce/bin/tool.bat", kind::BATCH_FILE, "C:\\PCE\\BIN\\TOOL.BAT"},
        {"C:\\PCE\\BIN\\BATONLY", kind::BATCH_FILE, "C:\\PCE\\BIN\\BATONLY.BAT"},
        {"TOOL", kind::PROGRAM, "C:\\PCE\\BIN\\TOOL.EXE"},  // along PATH
        {"BATONLY.BAT", kind::BATCH_FILE, "C:\\PCE\\BIN\\BATONLY.BAT"},
        {"C:\\PCE\\TOOL", kind::NOT_FOUND, ""},  // a directory given: no PATH search
        {"NOSUCH", kind::NOT_FOUND, ""},
        {"C:\\NOWHERE\\TOOL.EXE", kind::PATH_NOT_FOUND, ""},
        {"Q:\\TOOL.EXE", kind::INVALID_DRIVE, ""},
        {"C:\\PCE\\BIN\\T*.EXE", kind::INVALID_NAME, ""},
        {"C:\\PCE\\BIN\\", kind::INVALID_NAME, ""},
        {deep + "\\X.EXE", kind::PATH_TOO_LONG, ""},
    };
    inDoor([&] {
        // The first directory does not exist and must be passed over; the second ends in a
        // backslash, which must not be doubled in the resolved path.
        setShellVariable("PATH=C:\\NOWHERE;C:\\PCE\\BIN\\");
        const uint8_t drive = runtime::dosCurrentDrive();
        for (const Case& c : cases) {
            std::string path;
            EXPECT_EQ(sysop::resolveProgram(c.name, path), c.kind) << c.name;
            // The path is compared only for kinds above zero; what a failed search leaves in it is
            // not checked.
            if (c.kind > 0) {
                EXPECT_EQ(path, c.path) << c.name;
            }
        }
        // The drive is where it was.
        EXPECT_EQ(runtime::dosCurrentDrive(), drive);
    });
}

TEST_F(Shell, ABatchFileRunsThroughTheCommandProcessorWithSlashC) {
    Seen seen;
    recordAs("C:\\PCE\\BIN\\MYSHELL.COM", seen);
    // Starts at a value other than the expected 0, so that a launch that never happened cannot
    // pass.
    uint16_t r = 0xFFFF;
    inDoor([&] {
        setShellVariable("COMSPEC=C:\\PCE\\BIN\\MYSHELL.COM /E:512");
        setShellVariable("PATH=C:\\PCE\\BIN");
        r = sysop::launchProgram("BATONLY", "one two", sysop::SHELL_SWAP_OPTIONS, 0xFFFF, true);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen.program, "C:\\PCE\\BIN\\MYSHELL.COM");
    // The tail is put together in this order: the options from COMSPEC, "/c", the batch file's
    // full path as found along PATH, then the arguments. The bare name would not do, since the
    // child is handed the file that was resolved here.
    EXPECT_EQ(seen.tail, "/E:512 /c C:\\PCE\\BIN\\BATONLY.BAT one two");
}

// --- redirections ------------------------------------------------------------------

TEST_F(Shell, RedirectionsAreCutFromTheTail) {
    struct Case {
        const char* tail;
        uint16_t result;
        const char* cut;
        const char* input;
        const char* output;
        bool append;
        const char* error;
    };
    // The tail is cut at the first redirection sign and keeps the blank before it. A name may
    // follow its sign directly or after blanks, and ends at a blank or at the next sign, as in
    // "<in>out". A sign without a name, the same direction twice, further words and a pipe are
    // refused.
    const Case cases[] = {
        {"prog <in.txt >>out.txt", 0, "prog ", "in.txt", "out.txt", true, ""},
        {"a b >o.txt", 0, "a b ", "", "o.txt", false, ""},
        {"a >&err.txt <  in", 0, "a ", "in", "", false, "err.txt"},
        {"a <in>out", 0, "a ", "in", "out", false, ""},
        {"no redirection at all", 0, "no redirection at all", "", "", false, ""},
        {"a <", result::BAD_REDIRECTION, "a ", "", "", false, ""},
        {"a > >x", result::BAD_REDIRECTION, "a ", "", "", false, ""},
        {"a >x >y", result::BAD_REDIRECTION, "a ", "", "", false, ""},
        {"a >x >>y", result::BAD_REDIRECTION, "a ", "", "", false, ""},
        {"a <x junk", result::BAD_REDIRECTION, "a ", "", "", false, ""},
        {"a >x|more", result::BAD_REDIRECTION, "a ", "", "", false, ""},
    };
    for (const Case& c : cases) {
        // The parser shortens this string in place, also when it refuses the redirection, so the
        // cut is checked for every row and the names only for the rows that succeed.
        sysop::ShortString tail(c.tail);
        sysop::Redirections r;
        EXPECT_EQ(sysop::parseRedirections(tail, r), c.result) << c.tail;
        EXPECT_EQ(tail, c.cut) << c.tail;
        if (c.result) continue;
        EXPECT_EQ(r.input, c.input) << c.tail;
        EXPECT_EQ(r.output, c.output) << c.tail;
        EXPECT_EQ(r.appendOutput, c.append) << c.tail;
        EXPECT_EQ(r.error, c.error) << c.tail;
    }
}

TEST_F(Shell, RedirectionsReachTheHostShell) {
    putFile("IN.TXT", "shout this\n");
    putFile("LOG.TXT", "one\n");
    struct Case {
        const char* command;
        uint16_t result;
        const char* file;
        const char* content;
    };
    // A child that ran gives its exit code, so "exit 7" is 0x0007. A redirection that cannot be
    // opened has 0x06 in the high byte and the DOS error in the low one: 2 for the missing file, 3
    // for the missing directory.
    const Case cases[] = {
        {"echo hello >C:\\PCE\\OUT.TXT", 0, "OUT.TXT", "hello\n"},
        {"echo two >>C:\\PCE\\LOG.TXT", 0, "LOG.TXT", "one\ntwo\n"},
        {"echo new >>C:\\PCE\\FRESH.TXT", 0, "FRESH.TXT", "new\n"},
        {"tr a-z A-Z <C:\\PCE\\IN.TXT >C:\\PCE\\UP.TXT", 0, "UP.TXT", "SHOUT THIS\n"},
        {"ls /no-such-directory-here >&C:\\PCE\\ERR.TXT", 0x0002, "ERR.TXT", "no-such-directory-here"},
        {"exit 7", 0x0007, nullptr, nullptr},
        {"cat <C:\\PCE\\MISSING.TXT >C:\\PCE\\NEVER.TXT", 0x0602, nullptr, nullptr},
        {"echo x >C:\\NOWHERE\\X.TXT", 0x0603, nullptr, nullptr},
        {"echo x >", result::BAD_REDIRECTION, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        inDoor([&] {
            setShellVariable("PATH=C:\\BIN;C:\\USR\\BIN;Z:\\");
            sysop::runShell(c.command);
        });
        EXPECT_EQ(shellState().lastResult, c.result);
        if (c.file) {
            // Looks for a part of the text, because the wording around the name in the message
            // from ls differs from host to host.
            EXPECT_NE(hostFile(c.file).find(c.content), std::string::npos) << hostFile(c.file);
        }
    }
    // The input that failed to open stopped everything: no output file.
    EXPECT_FALSE(std::filesystem::exists(root_ / "PCE" / "NEVER.TXT"));
}

TEST_F(Shell, TheChildSeesThePromptAndAHostPath) {
    inDoor([&] {
        setShellVariable(sysop::SHELL_PROMPT_SETTING);
        // The bar after each value marks where it ends, as neither can contain one here. It stands
        // in front of the redirection sign, so it is not taken for the pipe that the parser
        // refuses after one.
        sysop::runShell("printf '%s|' \"$PROMPT\" \"$PATH\" >C:\\PCE\\ENV.TXT");
    });
    std::string env = hostFile("ENV.TXT");
    EXPECT_EQ(env.substr(0, env.find('|')), "Type \"EXIT\" to return to GANTRY Version 2.67$_$p$g");
    std::string path = env.substr(env.find('|') + 1);
    // The child is a host process, so the DOS list with its backslashes and semicolons has to
    // reach it in the host's own form.
    EXPECT_EQ(path.find('\\'), std::string::npos) << path;
    EXPECT_EQ(path.find(';'), std::string::npos) << path;
}

TEST_F(Shell, AChildTailPast126CharactersIsRefusedBeforeAnythingMoves) {
    struct Case {
        size_t commandLength;
        const char* redirection;
        uint16_t result;
    };
    // "/C " + the command: 126 characters fit the child's PSP, 127 do not;
    // what the redirection takes away does not count (the blank before it
    // stays in the tail).
    const Case cases[] = {
        {123, "", 0},
        {124, "", result::TAIL_TOO_LONG},
        {200, "", result::TAIL_TOO_LONG},
        {122, " >C:\\PCE\\CUT.TXT", 0},
        {123, " >C:\\PCE\\CUT.TXT", result::TAIL_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLength);
        Seen seen;
        recordAs("C:\\PCE\\BIN\\MYSHELL.COM", seen);
        uint8_t method = 0;
        inDoor([&] {
            setShellVariable("COMSPEC=C:\\PCE\\BIN\\MYSHELL.COM");
            // A marker that stays in place only if the launch is refused before a swap method is
            // chosen; it is read back inside the door, straight after the shell returns.
            sysop::swapState().lastMethod = 0xEE;
            // "echo " takes five characters, the x's fill the rest. With length 123 the tail is 3
            // + 123 = 126 and fits; with 122 and a redirection the blank before the sign stays, so
            // 3 + 122 + 1 is again 126.
            std::string command = "echo " + std::string(c.commandLength - 5, 'x') + c.redirection;
            sysop::runShell(sysop::ShortString(command));
            method = sysop::swapState().lastMethod;
        });
        EXPECT_EQ(shellState().lastResult, c.result);
        EXPECT_EQ(seen.runs, c.result ? 0 : 1);
        if (c.result) {
            EXPECT_EQ(method, 0xEE);  // nothing was prepared or swapped
        } else {
            EXPECT_EQ(seen.tail.size(), 126u);
        }
    }
}

// --- the sysop's jump to DOS ----------------------------------------------------------

TEST_F(Shell, JumpToDosThrowsAwayWhatTheCallerTypedMeanwhile) {
    Seen seen;
    pc::MemoryLine* line = line_;
    // The text arrives while the child is running, which is the only moment at which typed input
    // has to be lost.
    recordAs("Z:\\COMMAND.COM", seen, [line] { line->feed("typed while away"); });
    std::string afterJump, late;
    bool readyAfter = true;
    inDoor([&] {
        sysop::jumpToDos();
        // Asked before anything new is fed, so a true here could only come from text typed during
        // the shell.
        readyAfter = comm::charReady(term::outputState().port);
        afterJump = line_->sent();
        // A key sent after the return must come through: the input is thrown away once, and the
        // port goes on receiving.
        line_->feed("z");
        runUntil([] { return comm::charReady(term::outputState().port); });
        uint8_t ch = 0;
        if (comm::charReady(term::outputState().port)) comm::getChar(term::outputState().port, ch);
        late = std::string(1, char(ch));
    });
    ASSERT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.program, "Z:\\COMMAND.COM");
    EXPECT_EQ(seen.tail, "");  // an interactive shell
    // The test never sets the prompt, so it can only have come from the jump itself.
    EXPECT_NE(
        std::find(seen.environment.begin(), seen.environment.end(), std::string(sysop::SHELL_PROMPT_SETTING)),
        seen.environment.end());
    EXPECT_EQ(afterJump, "SysOp has left the building...Thnx for waiting.");
    EXPECT_FALSE(readyAfter);
    EXPECT_EQ(late, "z");
    EXPECT_EQ(shellState().lastResult, 0);
}

TEST_F(Shell, JumpToDosWithoutComspecOnTheHostStillFindsTheShell) {
    ::unsetenv("COMSPEC");
    // The fixture had already booted while the host's variable could still be there, so the
    // machine is booted again after its removal. The caller has to be set up again too.
    bootWith(1024, 4096);
    remoteCaller();
    Seen seen;
    recordAs("Z:\\COMMAND.COM", seen);
    inDoor([&] {
        EXPECT_EQ(getShellVariable("COMSPEC"), "Z:\\COMMAND.COM");
        std::string path = getShellVariable("PATH");
        EXPECT_EQ(path.substr(path.size() - 3), "Z:\\");
        sysop::jumpToDos();
    });
    EXPECT_EQ(seen.runs, 1);
}

// The notice goes out before the launch is tried, so the caller sees it even when no command
// processor is found. The failure is only recorded in lastResult; the door keeps running and its
// output still reaches the line.
TEST_F(Shell, AShellThatCannotStartLeavesTheDoorGoingOn) {
    std::string sent;
    inDoor([&] {
        setShellVariable("COMSPEC=C:\\NOWHERE\\CMD.COM");
        setShellVariable("PATH=C:\\NOWHERE");
        sysop::jumpToDos();
        sent = line_->sent();
        term::sendString(" still here");
    });
    EXPECT_EQ(shellState().lastResult, result::NO_COMMAND_PROCESSOR);
    EXPECT_EQ(sent, "SysOp has left the building...Thnx for waiting.");
    EXPECT_EQ(line_->sent(), sent + " still here");
}

}  // namespace
