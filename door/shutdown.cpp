#include "door/shutdown.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "comm/modem.h"
#include "comm/port.h"
#include "door/node_files.h"
#include "door/screen_state.h"
#include "pc/console.h"
#include "pc/dos.h"
#include "runtime/crt.h"
#include "runtime/io_check.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "term/cursor.h"
#include "term/output.h"
#include "term/text_routines.h"

namespace door {

namespace {

ShutdownState state;
const runtime::ModuleReset registeredReset{runtime::Layer::DOOR, resetShutdownState};

using term::ruleText;

}  // namespace

ShutdownState& shutdownState() { return state; }
void resetShutdownState() { state = ShutdownState{}; }

// ---------------------------------------------------------------------------
// Run-time error texts.

const RuntimeErrorMessage RUNTIME_ERROR_MESSAGES[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Bad file handle"},
    {12, "Bad file access code"},
    {15, "Bad drive number"},
    {16, "Can't remove current dir"},
    {17, "Can't rename across drives"},
    {100, "Disk read error, read past eof on Typed File"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Bad numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown diskette unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown diskette type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check"},
    {202, "Stack overflow"},
    {203, "Heap overflow (Not enough memory to run)"},
    {204, "Bad pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Bad floating point operation"},
};
const size_t RUNTIME_ERROR_MESSAGE_COUNT = std::size(RUNTIME_ERROR_MESSAGES);

const char* runtimeErrorKind(uint8_t number) {
    if (number >= 1 && number <= 99) return "DOS ERROR";
    if (number >= 100 && number <= 149) return "I/O ERROR";
    if (number >= 150 && number <= 199) return "CRITICAL ERROR";
    if (number >= 200 && number <= 249) return "FATAL ERROR";
    return "UNKNOWN ERROR";
}

const char* runtimeErrorMessage(uint8_t number) {
    for (const RuntimeErrorMessage& m : RUNTIME_ERROR_MESSAGES)
        if (m.number == number) return m.text;
    return UNKNOWN_RUNTIME_ERROR_MESSAGE;
}

ShortString runtimeErrorLine(uint8_t number, runtime::ErrorAddr where) {
    char addr[16];
    std::snprintf(addr, sizeof addr, "%04X:%04X", unsigned(where.seg), unsigned(where.off));
    ShortString line("  ");
    line += runtimeErrorKind(number);
    line += ": ";
    line += runtimeErrorMessage(number);
    line += " at ";
    line += addr;
    return line;
}

void reportRuntimeError(uint8_t number) {
    runtime::ErrorAddr where = runtime::exitState().errorAddr.value_or(runtime::ErrorAddr{});
    term::sendLine(runtimeErrorLine(number, where));
}

// ---------------------------------------------------------------------------
// The exit procedure.

namespace {

// The fault in one line on stderr, where a board's log catches it: the
// screen names no file, and the same address stands for every open made
// through one routine. A failed open names the file and the host directory
// it was looked for in.
std::string sysopErrorLine(uint8_t number, runtime::ErrorAddr where,
                           const std::optional<pc::FailedOpen>& open) {
    char head[96];
    std::snprintf(head, sizeof head, "%s: %s %u (%s)", program_invocation_short_name,
                  runtimeErrorKind(number), unsigned(number), runtimeErrorMessage(number));
    char addr[24];
    std::snprintf(addr, sizeof addr, "at %04X:%04X", unsigned(where.seg), unsigned(where.off));
    if (open && open->error == number)
        return std::string(head) + " opening " + open->dosPath + " in " + open->hostDirectory +
               ", " + addr;
    return std::string(head) + " " + addr + ", current directory " + pc::dosHostCurrentDirectory();
}

// Both the caller and the sysop see it, so it goes through the output
// channel; a caller who drops meanwhile ends the program with 99 from in here
// and the rest of the chain still runs, so the sysop's line goes first. The
// screen is kept for the sysop's terminal after the program has gone.
void showErrorScreen(const std::optional<pc::FailedOpen>& failedOpen) {
    uint8_t number = uint8_t(runtime::exitState().exitCode);
    pc::consoleReportToSysop(sysopErrorLine(
        number, runtime::exitState().errorAddr.value_or(runtime::ErrorAddr{}), failedOpen));
    term::setColour(runtime::LIGHT_GRAY, runtime::BLACK);
    term::clearScreen();
    for (int i = 0; i < 3; ++i) term::sendNewLine();
    term::sendLine("  * GANTRY has trapped a runtime error.");
    term::sendNewLine();
    term::sendLine("  This is NOT a GANTRY error, GANTRY is just reporting the error so");
    term::sendLine("  you may inform the author of the error or take precautions not to");
    term::sendLine("  let an error in a door ruine your bbs.");
    term::sendNewLine();
    term::sendLine(ShortString("  ") + ruleText(7).view() + "[ ERROR INFORMATION ]" +
                   ruleText(37).view());
    reportRuntimeError(number);
    term::sendLine(ShortString("  ") + ruleText(65).view());
    term::sendNewLine();
    pc::consoleKeepScreen();
    // The error has been told; the board sees a normal end and the runtime
    // adds no message of its own.
    runtime::exitState().exitCode = session::EXIT_RUNTIME_ERROR_REPORTED;
    runtime::exitState().errorAddr.reset();
    term::sendNewLine();
}

// The last text must reach the caller before the port goes; the wait is
// bounded by what is still queued, so a dead line cannot hold the exit.
void closeDoorPort() {
    comm::PortHandle& port = term::outputState().port;
    if (port != nullptr) {
        if (comm::carrierPresent(port)) comm::drainUntilSent(port);
        comm::purgeInput(port);
        comm::closePort(port);
        port = nullptr;
    }
    session::doorState().checkCarrier = false;
    comm::freeModem(session::doorState().modem);
}

}  // namespace

void installDoorExitProcedure() {
    state.previousExitProc = runtime::installExitProc(doorExitProcedure);
    state.installed = true;
}

void doorExitProcedure() {
    runtime::exitState().exitProc = state.previousExitProc;
    state.installed = false;

    // Writing the node files back opens files too: what failed before them
    // is what the report names.
    std::optional<pc::FailedOpen> failedOpen = pc::dosLastFailedOpen();
    writeNodeFiles();
    if (runtime::exitState().errorAddr.has_value()) showErrorScreen(failedOpen);
    if (!session::doorState().localOnly) closeDoorPort();
    runtime::setFileMode(runtime::FILE_MODE_DEFAULT);
    restoreScreenState();
    term::restoreCursorShape();
}

}  // namespace door
