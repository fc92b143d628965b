// The command line: switches in two passes around the reading of the node
// files, the board directory from PCEXPRESS, the help screen and the switch
// errors. Every text here goes to the local screen only.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/short_string.h"
#include "session/version.h"

namespace door {

using runtime::ShortString;

using Arguments = std::vector<ShortString>;

constexpr size_t BBS_DIRECTORY_CAPACITY = 79;
constexpr const char* BBS_DIRECTORY_VARIABLE = "PCEXPRESS";

// The switch errors and their codes (also the exit codes).
constexpr uint8_t ERROR_BAD_ARGUMENT = 1;
constexpr uint8_t ERROR_BAD_NODE_SWITCH = 2;
const char* commandLineErrorMessage(uint8_t code);

// The program's arguments as DOS split them (blanks and tabs separate).
Arguments commandLineArguments();
// The value of PCEXPRESS in the DOS environment; empty when it is not set.
ShortString bbsDirectoryVariable();

// A switch has at least two characters and begins with "/" or "-".
bool isSwitch(const ShortString& arg);
// The letter that selects the switch: its second character in upper case.
char switchLetter(const ShortString& arg);

// The value followed by a backslash unless it ends in one, cut to 79.
ShortString bbsDirectoryFrom(std::string_view value);

// Pass 1: -? -D -N -Q. Pass 2: -A -C -L -T -I. Both check every argument.
void commandLinePassOne(const Arguments& args);
void commandLinePassTwo(const Arguments& args);
// -N followed by exactly one character.
void nodeSwitch(const ShortString& arg);

// Both passes with the board directory and readNodeFiles between them.
void parseCommandLine(const Arguments& args, std::string_view bbsDirectoryValue);
void parseCommandLine();

// The help screen's lines, in order, without line ends.
std::vector<ShortString> helpScreenLines();
[[noreturn]] void showHelp();
[[noreturn]] void commandLineError(uint8_t code);

}  // namespace door
