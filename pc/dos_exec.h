// Program execution on the stand-in DOS: EXEC (4Bh, load and run) and the
// child's return code (4Dh).
//
// EXEC builds the child as DOS would: a copy of the environment (with the
// program's name after it) and a PSP in the largest free block, inheriting
// the parent's first 20 handles, so a child really gets the memory a parent
// gave up and really sees the parent's redirections. What runs is then one
// of three things:
//  - a stand-in program registered in-process for its DOS path (tests: one
//    that scribbles over every free byte, one that stays resident ...);
//  - Z:\COMMAND.COM, which runs the host shell: "/C cmd" is `sh -c cmd`, no
//    command at all is an interactive $SHELL (or /bin/sh) on the sysop's
//    terminal, handed over (pc::consoleSuspend) and taken back afterwards;
//  - any other file: the host executable at that path, its command tail
//    split into arguments.
// A host child gets DOS handles 0-2 as its fds 0-2 (CON is our own fd of
// that number, NUL and the other devices /dev/null), the current drive's
// current directory as its working directory, and the DOS environment block
// with PATH (and TMP/TEMP) back in host form as its environment.
//
// DOS does not return from EXEC before the child ends, and neither does
// this one: the machine stands still while a host child runs (the door is
// swapped out meanwhile anyway). Ctrl-C and Ctrl-\ belong to the child then;
// the parent ignores them, as system() does.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pc {

constexpr uint8_t EXEC_LOAD_AND_RUN = 0x00;

// The EXEC parameter block (ES:BX) for load and run.
namespace exec_block {
constexpr uint16_t ENVIRONMENT = 0x00;  // word: 0 = a copy of the parent's
constexpr uint16_t TAIL = 0x02;         // far pointer: length, text, CR
constexpr uint16_t FCB1 = 0x06;         // far pointer, copied to PSP:5Ch
constexpr uint16_t FCB2 = 0x0A;         // far pointer, copied to PSP:6Ch
constexpr uint16_t SIZE = 0x0E;
}  // namespace exec_block

// What a PSP's command tail can hold: length byte, 126 characters, CR.
constexpr size_t COMMAND_TAIL_LIMIT = 126;
// A child needs at least this much memory (its PSP and a small program).
constexpr uint16_t CHILD_MIN_PARAGRAPHS = 0x0100;

// How a child ended, as 4Dh reports it in AH.
namespace termination {
constexpr uint8_t NORMAL = 0;
constexpr uint8_t CTRL_C = 1;
constexpr uint8_t CRITICAL_ERROR = 2;
constexpr uint8_t RESIDENT = 3;
}  // namespace termination

// --- in-process stand-in programs --------------------------------------------------

struct StandInRun {
    uint16_t psp = 0;        // the child's PSP (also DOS's current PSP while it runs)
    std::string program;     // its canonical DOS path
    std::string tail;        // the command tail text (no length byte, no CR)
    std::vector<std::string> environment;
};
struct StandInExit {
    uint8_t code = 0;
    // Terminate and stay resident: the PSP block is cut to
    // `residentParagraphs` and nothing the child owns is freed.
    bool stayResident = false;
    uint16_t residentParagraphs = 0;
};
// A stand-in ends by returning; it may call INT 21h meanwhile (48h, 4Ah,
// files ...) as its own process, but not a terminate function.
using StandInProgram = std::function<StandInExit(const StandInRun&)>;

// Runs `program` whenever EXEC is asked for the file at `dosPath` (matched
// on the canonical path, without regard to case; the file must exist, as
// for any program). Registrations outlive boots; tests clear them.
void registerStandIn(const std::string& dosPath, StandInProgram program);
void clearStandIns();

// A stand-in that takes every free paragraph of conventional memory (its
// own block past its PSP, then every free block DOS will give it) and fills
// it with SCRIBBLE_BYTE, then gives it back and ends with code 0.
constexpr uint8_t SCRIBBLE_BYTE = 0xA5;
StandInExit scribbleFreeMemory(const StandInRun& run);

// --- how a host child is made (pure, for tests) ---------------------------------

struct HostCommand {
    std::string path;                // what execve runs
    std::vector<std::string> argv;
    bool interactive = false;        // an interactive shell on the terminal
};
// What Z:\COMMAND.COM runs for a tail: options (/E:1024 ...) are skipped;
// "/C text" (or /K) runs `/bin/sh -c text`, where a first word naming an
// existing DOS file becomes its host path (a .BAT file is run by sh); no /C
// gives an interactive shell: SHELL from `environment` when executable,
// else /bin/sh.
HostCommand commandProcessorCommand(const std::string& tail, const std::vector<std::string>& environment);
// The tail of a plain program as argv words: blanks and tabs separate,
// double quotes group.
std::vector<std::string> splitTail(const std::string& tail);
// The host environment for a child: the DOS strings in order with PATH's
// DOS directories (and TMP/TEMP) as host paths, the virtual drive dropped.
// An interactive shell also gets PS1 from PROMPT unless PS1 is set.
std::vector<std::string> hostEnvironment(const std::vector<std::string>& dosEnvironment, bool interactive);
// PROMPT's metastrings as a POSIX shell prompt: $_ new line, $p the working
// directory ($PWD), $g >, $l <, $b |, $q =, $$ $, $e ESC, $h backspace;
// $n, $t, $d and $v are dropped.
std::string promptToPs1(const std::string& prompt);

// What the last EXEC started (tests and diagnostics).
struct ExecRecord {
    std::string program;             // canonical DOS path
    std::string tail;
    bool standIn = false;
    HostCommand command;             // host children only
    std::vector<std::string> environment;  // as the child got it
    std::string directory;           // host working directory ("" = unchanged)
    uint16_t childPsp = 0;
    uint16_t childParagraphs = 0;    // the size of its PSP block
};
const ExecRecord& lastExec();

}  // namespace pc
