// The door's end: the exit procedure that runs at every end of the program
// and the report of a run-time error on both screens. The exit codes the
// board gets back are the session's (session/exit_codes.h).
#pragma once
#include <cstdint>
#include <optional>

#include "runtime/exit_chain.h"
#include "runtime/short_string.h"
#include "runtime/system.h"
#include "session/exit_codes.h"

namespace door {

using runtime::ShortString;

// The kind of a run-time error, by number: "DOS ERROR", "I/O ERROR", ...
const char* runtimeErrorKind(uint8_t number);

struct RuntimeErrorMessage {
    uint8_t number;
    const char* text;
};
extern const RuntimeErrorMessage RUNTIME_ERROR_MESSAGES[];
extern const size_t RUNTIME_ERROR_MESSAGE_COUNT;
constexpr const char* UNKNOWN_RUNTIME_ERROR_MESSAGE = "Unkown.";
const char* runtimeErrorMessage(uint8_t number);

// "  KIND: message at SSSS:OOOO".
ShortString runtimeErrorLine(uint8_t number, runtime::ErrorAddr where);

// Sends the line of the pending run-time error (the address of the error
// pending in the exit state, 0000:0000 when none is).
void reportRuntimeError(uint8_t number);

// The procedure doorStartup installs at the head of the exit chain.
void doorExitProcedure();
// Installs doorExitProcedure, remembering the procedure it replaces.
void installDoorExitProcedure();

struct ShutdownState {
    runtime::ExitProc previousExitProc = nullptr;
    bool installed = false;
};
ShutdownState& shutdownState();
void resetShutdownState();

}  // namespace door
