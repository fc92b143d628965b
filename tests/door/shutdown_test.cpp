// The door's end: the run-time error texts, the exit code table, and the
// exit procedure on a normal end, after a run-time error, and when its own
// write-back fails.
#include "door/shutdown.h"

#include "door/node_files.h"
#include "door/screen_state.h"
#include "door_fixture.h"
#include "pc/dos.h"
#include "runtime/crt.h"
#include "runtime/exit_chain.h"
#include "runtime/io_check.h"

namespace {

using namespace door;
using door_test::DoorTest;
using door_test::timeOfDay;

TEST(RuntimeErrorTexts, KindByNumber) {
    // The numbers sit on both edges of each range: 1 to 99, 100 to 149, 150 to 199 and 200 to 249,
    // with 0 and everything from 250 up as unknown.
    const std::pair<int, const char*> cases[] = {
        {0, "UNKNOWN ERROR"},   {1, "DOS ERROR"},      {18, "DOS ERROR"},   {99, "DOS ERROR"},
        {100, "I/O ERROR"},     {149, "I/O ERROR"},    {150, "CRITICAL ERROR"},
        {199, "CRITICAL ERROR"}, {200, "FATAL ERROR"}, {249, "FATAL ERROR"},
        {250, "UNKNOWN ERROR"}, {255, "UNKNOWN ERROR"},
    };
    for (auto [n, kind] : cases) EXPECT_STREQ(runtimeErrorKind(uint8_t(n)), kind) << n;
}

TEST(RuntimeErrorTexts, MessageByNumber) {
    // Gaps inside a range count too: 18 and 107 have a kind of their own but no message, so they
    // get the same fallback text as 0 and 255.
    const std::pair<int, const char*> cases[] = {
        {2, "File not found"},
        {17, "Can't rename across drives"},
        {18, "Unkown."},
        {100, "Disk read error, read past eof on Typed File"},
        {106, "Bad numeric format"},
        {107, "Unkown."},
        {162, "Hardware failure"},
        {203, "Heap overflow (Not enough memory to run)"},
        {207, "Bad floating point operation"},
        {0, "Unkown."},
        {255, "Unkown."},
    };
    for (auto [n, text] : cases) EXPECT_STREQ(runtimeErrorMessage(uint8_t(n)), text) << n;
    // Pins the size of the message table, so adding or dropping an entry means changing this
    // number as well.
    EXPECT_EQ(RUNTIME_ERROR_MESSAGE_COUNT, 37u);
}

TEST(RuntimeErrorTexts, LineCarriesKindMessageAndAddress) {
    // Segment and offset are each printed as four upper-case hex digits with leading zeros, so the
    // address always takes nine characters.
    EXPECT_EQ(runtimeErrorLine(2, {0x0012, 0xAB3F}).str(), "  DOS ERROR: File not found at 0012:AB3F");
    EXPECT_EQ(runtimeErrorLine(18, {0, 0x1}).str(), "  DOS ERROR: Unkown. at 0000:0001");
    EXPECT_EQ(runtimeErrorLine(201, {0xFFFF, 0xFFFF}).str(), "  FATAL ERROR: Range check at FFFF:FFFF");
}

TEST(ExitCodes, TheBoardsTable) {
    EXPECT_EQ(session::EXIT_NORMAL, 0);
    EXPECT_EQ(session::EXIT_HELP, 0);
    EXPECT_EQ(session::EXIT_BAD_ARGUMENT, 1);
    EXPECT_EQ(session::EXIT_BAD_NODE_SWITCH, 2);
    EXPECT_EQ(session::EXIT_NO_CARRIER, 99);
    // Shares the value 1 with a bad argument, so the exit code alone cannot tell the two apart.
    EXPECT_EQ(session::EXIT_QUIT_KEY, 1);
    EXPECT_EQ(session::EXIT_HANG_UP, 0);
    EXPECT_EQ(session::EXIT_RUNTIME_ERROR_REPORTED, 0);
    EXPECT_EQ(session::EXIT_NOT_RESTORED, 255);
    EXPECT_EQ(session::EXIT_XMS_READ_BACK_FAILED, 255);  // the board must not think all went well
    EXPECT_EQ(session::EXIT_CTRL_BREAK, 255);
    // An exit code carries one byte, so only the low byte of the status survives: 12950 is 0x3296
    // and gives 0x96, and 8906 is 0x22CA and gives 0xCA.
    EXPECT_EQ(session::portFailureExitCode(12950), 12950 & 0xFF);
    EXPECT_EQ(session::portFailureExitCode(8906), 0xCA);
}

// Programs run through runProgram take plain functions, so what they do is
// set up in these.
int g_errorNumber = 0;
bool g_readNodeFiles = false;

// The order matters: the screen state is remembered and the exit procedure installed before the
// program ends, because that procedure works from what was remembered.
void bodyEndingWith() {
    if (g_readNodeFiles) readNodeFiles();
    rememberScreenState();
    installDoorExitProcedure();
    if (g_errorNumber != 0) runtime::runError(g_errorNumber);
    runtime::halt(0);
}

class ExitProcedure : public DoorTest {
protected:
    void SetUp() override {
        DoorTest::SetUp();
        // The globals outlive a test, so each one starts from a plain normal end with no files
        // read.
        g_errorNumber = 0;
        g_readNodeFiles = false;
        // A local session without carrier tests lets the exit procedure write its screen with no
        // port or caller set up.
        session::doorState().localOnly = true;
        session::doorState().checkCarrier = false;
    }
    int runEndingWith(int errorNumber, bool readFiles = false) {
        g_errorNumber = errorNumber;
        g_readNodeFiles = readFiles;
        return runtime::runProgram(bodyEndingWith);
    }
};

TEST_F(ExitProcedure, RuntimeErrorShowsTheErrorScreenAndEndsWithZero) {
    EXPECT_EQ(runEndingWith(2), 0);
    // With the error address cleared, the runtime has nothing left to report, which is why its own
    // line is missing from the console below.
    EXPECT_FALSE(runtime::exitState().errorAddr.has_value());
    std::string screen = screenText();
    // 0xC4 is the horizontal line of the PC character set. The upper rule is 7 + 21 for the title
    // + 37 = 65 characters, as wide as the lower one.
    const std::string rule7(7, '\xC4'), rule37(37, '\xC4'), rule65(65, '\xC4');
    EXPECT_EQ(screenRow(4), "  * GANTRY has trapped a runtime error.");
    EXPECT_EQ(screenRow(6), "  This is NOT a GANTRY error, GANTRY is just reporting the error so");
    EXPECT_EQ(screenRow(7), "  you may inform the author of the error or take precautions not to");
    EXPECT_EQ(screenRow(8), "  let an error in a door ruine your bbs.");
    EXPECT_EQ(screenRow(10), "  " + rule7 + "[ ERROR INFORMATION ]" + rule37);
    // Where the error is raised is not fixed, so only the start of the row is compared, and the
    // next check covers the address by its length.
    EXPECT_EQ(screenRow(11).rfind("  DOS ERROR: File not found at ", 0), 0u) << screenRow(11);
    EXPECT_EQ(screenRow(11).size(), std::string("  DOS ERROR: File not found at 0000:0000").size());
    EXPECT_EQ(screenRow(12), "  " + rule65);
    // The runtime adds no line of its own once the door has reported.
    EXPECT_EQ(consoleText().find("Runtime error"), std::string::npos);
}

TEST_F(ExitProcedure, ErrorWithoutMessageShowsUnkown) {
    EXPECT_EQ(runEndingWith(18), 0);
    EXPECT_EQ(screenRow(11).rfind("  DOS ERROR: Unkown. at ", 0), 0u) << screenRow(11);
}

TEST_F(ExitProcedure, NormalEndWritesTheRecordBackWithTheMinutesLeft) {
    putRecord("PCEDOOR.DA0", callerRecord(40));
    putRecord("EXPRESS.CF0", door_test::randomRecord<session::NodeConfigRecord>(6));
    const std::string config = fileBytes("EXPRESS.CF0");
    // The quarter hour runs across midnight, from 23:50 to 0:05, so the elapsed time must not come
    // out negative: 40 - 15 leaves 25 minutes.
    pc::clockUseManual(timeOfDay(23, 50), 0);
    // The body reads the files at 23:50; the clock moves on a quarter hour
    // before the exit procedure writes them back.
    g_readNodeFiles = true;
    g_errorNumber = 0;
    int code = runtime::runProgram([] {
        readNodeFiles();
        installDoorExitProcedure();
        pc::clockUseManual(timeOfDay(0, 5), 0);
        runtime::halt(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(recordIn<session::UserRecord>("PCEDOOR.DA0").timeLeft(), 25);
    // The configuration holds random bytes, so comparing the whole file shows that the write-back
    // altered none of them.
    EXPECT_EQ(fileBytes("EXPRESS.CF0"), config);
    EXPECT_EQ(screenText().find("GANTRY has trapped"), std::string::npos);
}

// A write that fails inside the exit procedure is a new run-time error: the
// rest of the procedure is skipped and the board gets the error number.
TEST_F(ExitProcedure, WriteErrorInsideTheExitProcedureEndsWithItsNumber) {
    putRecord("PCEDOOR.DA0", callerRecord(40));
    const std::string before = fileBytes("PCEDOOR.DA0");
    // Zero bytes may pass, so the very first write fails. The fault is set only after putRecord,
    // which has to write the file undisturbed.
    pc::dosFaults().failWritesAfterBytes = 0;
    int code = runEndingWith(0, true);
    // Lifted before the checks, since the fault setting is shared and would also hit later writes.
    pc::dosFaults().failWritesAfterBytes.reset();
    EXPECT_EQ(code, runtime::IO_DISK_WRITE);
    EXPECT_EQ(fileBytes("PCEDOOR.DA0"), before);
    // This error was not reported by the door, so here the runtime does print its own line.
    EXPECT_NE(consoleText().find("Runtime error 101 at "), std::string::npos) << consoleText();
}

TEST_F(ExitProcedure, ScreenModeAndColourComeBack) {
    int code = runtime::runProgram([] {
        // Set before the state is remembered, so 0x1E is the colour to come back to; the mode and
        // 0x4F set later must both be undone.
        runtime::setTextAttr(0x1E);
        rememberScreenState();
        installDoorExitProcedure();
        runtime::textMode(runtime::CO80 | runtime::FONT8X8);
        runtime::setTextAttr(0x4F);
        runtime::halt(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(runtime::lastMode(), runtime::CO80);
    EXPECT_EQ(runtime::textAttr(), 0x1E);
    EXPECT_EQ(runtime::fileMode(), runtime::FILE_MODE_DEFAULT);
}

TEST_F(ExitProcedure, RunsOnceAndPutsBackThePreviousProcedure) {
    // The lambda below captures nothing and can reach only static variables. They keep their
    // values between runs of the test, hence the separate reset.
    static int previousRan = 0;
    previousRan = 0;
    static runtime::ExitProc saved = nullptr;
    saved = runtime::installExitProc([] {
        // Each procedure puts back the one it replaced; without this the chain would not move on
        // past it.
        runtime::exitState().exitProc = saved;
        ++previousRan;
    });
    installDoorExitProcedure();
    EXPECT_TRUE(shutdownState().installed);
    // The chain is run directly, not through runProgram, so control returns here for the checks.
    runtime::runExitChain();
    EXPECT_EQ(previousRan, 1);
    EXPECT_FALSE(shutdownState().installed);
    EXPECT_EQ(runtime::exitState().exitProc, nullptr);
}

}  // namespace
