// Program termination: the exit-procedure chain, halt and run-time errors.
// halt() and runError() unwind (through a private exception type, so RAII
// guards such as the interrupt guard are restored) to runProgram(), which runs
// the chain newest first. Each exit procedure takes itself out by putting
// back the procedure it replaced; a halt inside one goes on with the next.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/source_location.h"

namespace runtime {

using ExitProc = void (*)();

struct ErrorAddr {
    uint16_t seg = 0;
    uint16_t off = 0;
    friend bool operator==(const ErrorAddr&, const ErrorAddr&) = default;
};

struct ExitState {
    ExitProc exitProc = nullptr;       // head of the chain
    int exitCode = 0;                  // 0..255 as handed to the board
    std::optional<ErrorAddr> errorAddr;  // set while a run-time error is pending
};
ExitState& exitState();
void resetExitState();

// Installs `p` at the head of the chain and returns the one it replaced; the
// caller keeps it and puts it back first thing when `p` runs.
ExitProc installExitProc(ExitProc p);

[[noreturn]] void halt(int code);
// A run-time error: exit code n, with the error address of the call site.
[[noreturn]] void runError(int n, SourceLocation where = SourceLocation::current());

// A stable segment:offset for a call site (the same source line always gives
// the same address). The segment lies in 0000..0FFF, counted from the start
// of the program; only the folder and name of the source file and the line
// enter it, so the address does not depend on where the tree was built.
ErrorAddr errorAddrFor(const SourceLocation& where);
ErrorAddr errorAddrFor(std::string_view file, uint32_t line);

// Runs `body`, then the exit chain, then the runtime's final steps; returns
// the exit code (low 8 bits).
int runProgram(void (*body)());

// The exit chain alone (newest first), as runProgram runs it after the body.
void runExitChain();

// Runs `body` and reports whether it ended the program by halt or runError,
// without running the chain. For tests and for callers that must survive a
// nested program end (the state keeps exitCode and errorAddr as set).
struct HaltResult {
    bool halted = false;
    int exitCode = 0;
    std::optional<ErrorAddr> errorAddr;
};
HaltResult catchHalt(const std::function<void()>& body);

// "Runtime error N at SSSS:OOOO." as the runtime's final steps print it.
std::string runtimeErrorLine(int n, ErrorAddr at);

}  // namespace runtime
