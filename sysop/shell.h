// The shell to DOS: the sysop's jump to DOS (Alt-J), the door's shell call
// with its own environment, and the launcher under it, which finds the
// command processor (COMSPEC, else COMMAND.COM along PATH) and the program,
// cuts and applies redirections, builds the child's environment and hands
// the run to the swap engine.
//
// Everything here talks to DOS by its interrupt interface; names, paths and
// environments pass through the runtime's transfer area in conventional
// memory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/short_string.h"
#include "session/version.h"
#include "sysop/swap.h"

namespace sysop {

using runtime::ShortString;

// EMS, XMS, file, network check.
constexpr uint16_t SHELL_SWAP_OPTIONS = 0x0207;
constexpr uint16_t SHELL_MEMORY_NEEDED = 0xFFFF;  // paragraphs: always swap
inline const std::string SHELL_PROMPT_SETTING =
    std::string("PROMPT=Type \"EXIT\" to return to GANTRY Version ") + session::KIT_VERSION + "$_$p$g";
constexpr const char* LEFT_THE_BUILDING_TEXT = "SysOp has left the building...";
constexpr const char* THANKS_FOR_WAITING_TEXT = "Thnx for waiting.";
constexpr const char* COMMAND_COM = "COMMAND.COM";
constexpr size_t MAX_DIRECTORY_LENGTH = 66;  // "C:\..." made absolute
// The characters that end the processor's name in COMSPEC and a file name in
// a redirection.
constexpr std::string_view NAME_TERMINATORS = ";,=+/\"[]|<> \t";

// What program resolution gives.
namespace program_kind {
constexpr int NOT_FOUND = 0;
constexpr int PROGRAM = 1;
constexpr int BATCH_FILE = 2;
constexpr int COMMAND_PROCESSOR = 3;
// Negative: the name cannot be resolved (0201h..0206h without the 02h).
constexpr int DIRECTORY_UNREADABLE = -1;
constexpr int PATH_NOT_FOUND = -2;
constexpr int INVALID_NAME = -3;
constexpr int INVALID_DRIVE = -4;
constexpr int PATH_TOO_LONG = -5;
constexpr int CRITICAL_ERROR = -6;
}  // namespace program_kind

struct ShellState {
    // NAME=value entries in order; an empty entry is a removed variable.
    // Host variables can be longer than 255 characters, so entries are
    // whole strings.
    bool environmentCreated = false;
    std::vector<std::string> shellEnvironment;
    bool processorLookedUp = false;
    std::string commandProcessor;         // full path, empty when none was found
    std::string commandProcessorOptions;  // with one trailing blank, or empty
    uint16_t lastResult = 0;              // of the last runShell (diagnostics)
};
ShellState& shellState();
// Module start-up: empty environment table and launcher settings, the swap
// engine at its start, and the door's own read-back failure hook.
void startShell();

// Alt-J: leave the building, the interactive shell with the door swapped
// out, then everything the caller typed meanwhile thrown away and thanks.
void jumpToDos();

// The command processor with "/C " + command (an interactive shell when
// the command is empty), the port suspended around it. The result is kept
// in shellState().lastResult only.
void runShell(const ShortString& command);
void setShellVariable(std::string_view setting);
std::string getShellVariable(std::string_view name);
uint16_t launchProgram(const ShortString& program, const ShortString& tail, uint16_t options, uint16_t needed,
                       bool newEnvironment);

// --- the launcher's parts (tests) ------------------------------------------------

// COMSPEC taken apart: the processor's name and what follows it (leading
// blanks removed, one blank added), or empty options.
void splitComspec(std::string_view comspec, std::string& processor, std::string& options);
// program_kind of `name`; `path` the full DOS path found.
int resolveProgram(const std::string& name, std::string& path);
// Cuts the tail at its first "<" or ">" and reads the redirections after
// it. 0, or BAD_REDIRECTION (the tail is cut either way).
uint16_t parseRedirections(ShortString& tail, Redirections& out);
// The environment block of the shell environment: every entry that is not
// empty, zero-terminated, then one more zero.
std::vector<uint8_t> shellEnvironmentBlock();

}  // namespace sysop
