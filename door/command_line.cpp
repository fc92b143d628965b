/*
 * Turns the DOS command tail into words and the words into door state. Pass one runs before the
 * node files are read because the node number picks which files those are; pass two runs after, so
 * its switches override what the caller's record put into the state. A bad switch or a help
 * request ends the program from inside a pass, so the later steps are not reached.
 */
#include "door/command_line.h"

#include <string>

#include "door/node_files.h"
#include "door/shutdown.h"
#include "pc/memory.h"
#include "runtime/console.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "session/door_state.h"
#include "term/text_routines.h"

namespace door {

namespace {

// The byte here is the tail's length; its text starts one byte later, at 0x81.
constexpr uint16_t PSP_COMMAND_TAIL = 0x80;

constexpr size_t RULE_END_COLUMN = 79;
constexpr size_t NODE_SWITCH_LENGTH = 3;

bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---------------------------------------------------------------------------
// Where the switches and the board directory come from.

Arguments commandLineArguments() {
    uint16_t psp = runtime::currentPsp();
    uint8_t length = pc::peek8(psp, PSP_COMMAND_TAIL);
    Arguments args;
    ShortString word;
    bool inWord = false;
    // The tail ends at its length or at the CR that DOS puts after it.
    for (uint16_t i = 0; i < length; ++i) {
        uint8_t c = pc::peek8(psp, uint16_t(PSP_COMMAND_TAIL + 1 + i));
        if (c == '\r') break;
        if (isBlank(c)) {
            // Only a blank that ends a word stores it, so runs of blanks add no empty arguments.
            if (inWord) args.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(char(c));
            inWord = true;
        }
    }
    if (inWord) args.push_back(word);
    return args;
}

ShortString bbsDirectoryVariable() {
    // The equals sign is part of the match, so a longer variable name that starts the same does
    // not count; the first matching entry wins.
    const std::string wanted = std::string(BBS_DIRECTORY_VARIABLE) + "=";
    for (const std::string& entry : runtime::environmentStrings())
        if (entry.compare(0, wanted.size(), wanted) == 0) return ShortString(entry.substr(wanted.size()));
    return {};
}

// C:\PCE becomes C:\PCE\, while an empty value becomes a lone backslash, the root of the current
// drive.
ShortString bbsDirectoryFrom(std::string_view value) {
    ShortString dir(value);
    if (dir.empty() || dir[dir.size() - 1] != '\\') dir += '\\';
    return dir.substr(0, BBS_DIRECTORY_CAPACITY);
}

// ---------------------------------------------------------------------------
// Switches.

bool isSwitch(const ShortString& arg) {
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
}

// Reads the second character unchecked, so isSwitch must have accepted the argument first.
char switchLetter(const ShortString& arg) { return char(term::upperChar(arg[1])); }

void nodeSwitch(const ShortString& arg) {
    // commandLineError does not return, so index 2 exists below: -N5 gives node 5, while -N and
    // -N12 end here.
    if (arg.size() != NODE_SWITCH_LENGTH) commandLineError(ERROR_BAD_NODE_SWITCH);
    // textToInt reads "0".."9" as the node; any other character is not a
    // number and gives node 0.
    session::doorState().nodeNumber = uint8_t(term::textToInt(arg.substr(2, 1)));
}

void commandLinePassOne(const Arguments& args) {
    for (const ShortString& arg : args) {
        if (!isSwitch(arg)) commandLineError(ERROR_BAD_ARGUMENT);
        switch (switchLetter(arg)) {
        // showHelp never returns, so this case cannot fall through into D.
        case '?': showHelp();
        case 'D': runtime::setDirectVideo(false); break;
        case 'N': nodeSwitch(arg); break;
        case 'Q': session::doorState().stripBell = true; break;
        // Pass two's letters land here, as does any unknown letter; neither stops the program.
        default: break;
        }
    }
}

// readNodeFiles sets ansiMode, localOnly and timeLimitOn from the caller's record, so these
// switches hold only when applied after it.
void commandLinePassTwo(const Arguments& args) {
    session::DoorState& ds = session::doorState();
    for (const ShortString& arg : args) {
        if (!isSwitch(arg)) commandLineError(ERROR_BAD_ARGUMENT);
        switch (switchLetter(arg)) {
        case 'A': ds.ansiMode = false; break;
        case 'C':
            ds.checkCarrier = false;
            ds.carrierCheckSwitchedOff = true;
            break;
        case 'L': ds.localOnly = true; break;
        // With the limit off, writeNodeFiles leaves the minutes in the caller's record as they
        // were read.
        case 'T': ds.timeLimitOn = false; break;
        case 'I': break;  // local output always goes through the built-in emulation
        default: break;
        }
    }
}

void parseCommandLine(const Arguments& args, std::string_view bbsDirectoryValue) {
    commandLinePassOne(args);
    // The directory and the node number must both be set before readNodeFiles, which builds its
    // names from them: C:\PCE with -N2 gives C:\PCE\PCEDOOR.DA2.
    session::doorState().bbsDirectory = bbsDirectoryFrom(bbsDirectoryValue);
    readNodeFiles();
    commandLinePassTwo(args);
}

void parseCommandLine() { parseCommandLine(commandLineArguments(), bbsDirectoryVariable().view()); }

// ---------------------------------------------------------------------------
// Texts.

std::vector<ShortString> helpScreenLines() {
    // The leading blank takes one column, so 79 - 1 = 78 is left for the rule.
    ShortString rule = ShortString(" ") + term::ruleText(uint8_t(RULE_END_COLUMN - 1)).view();
    return {
        "",
        ShortString(" Valid command line switches for all doors written with GANTRY Version ") +
            session::KIT_VERSION,
        "",
        " -A  Force no ANSI color switch",
        " -C  Force no carrier checking switch",
        " -D  Force no direct screen writes switch",
        " -L  Force local mode switch",
        " -I  Force internal ansi emulation switch",
        " -N  Node number switch",
        " -T  Time limit override switch",
        " -Q  Local quiet mode switch",
        " -?  This help screen switch",
        "",
        rule,
    };
}

void showHelp() {
    for (const ShortString& line : helpScreenLines()) runtime::consoleWriteLine(line.view());
    runtime::halt(session::EXIT_HELP);
}

const char* commandLineErrorMessage(uint8_t code) {
    switch (code) {
    case ERROR_BAD_ARGUMENT: return "Unknown or incorrect argument on command line.";
    case ERROR_BAD_NODE_SWITCH: return "Invalid or missing value in -N:x. \"x\" should be 0..9";
    default: return "";
    }
}

void commandLineError(uint8_t code) {
    runtime::consoleWriteLine();
    runtime::consoleWriteLine(std::string("GANTRY ") + session::KIT_VERSION + ": Abnormal termination.");
    runtime::consoleWriteLine(std::string("ERROR #") + std::to_string(code) + " " +
                              commandLineErrorMessage(code));
    runtime::consoleWriteLine();
    runtime::consoleWriteLine("Use /? or -? for help with command line switches...");
    runtime::consoleWriteLine();
    runtime::halt(code);
}

}  // namespace door
