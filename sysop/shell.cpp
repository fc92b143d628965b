/*
 * Runs a DOS program or the command processor in place of the door and returns to the session
 * afterwards. A launch turns a name into an absolute path and a kind, builds the child's command
 * tail, takes the redirections out of it, builds an environment block if one is wanted, and hands
 * everything to the swap engine. Names go to and from DOS through fixed slots in the runtime's
 * transfer area. The environment copy and the command processor found are kept in one shared state
 * between launches, so startShell, which clears that state, belongs before the first launch.
 */
#include "sysop/shell.h"

#include <algorithm>
#include <cctype>

#include "comm/port.h"
#include "comm/timers.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "term/output.h"

namespace sysop {

namespace {

constexpr uint8_t CRITICAL_ERROR_FAIL = 3;

// Places in the runtime's transfer area for the names of one resolution.
constexpr uint16_t NAME_OFF = 0x0000;
// The slots are 256 bytes apart and each is copied to a string right after DOS fills it. NAME_OFF
// is overwritten by every path passed to DOS, so nothing may be kept there across a call.
constexpr uint16_t CWD_OFF = 0x0100;
constexpr uint16_t SAVED_CWD_OFF = 0x0200;
constexpr size_t NAME_ROOM = 0x100;

// After the shell: what the caller sent meanwhile is thrown away until the
// line has been quiet for two ticks, for at most about a second.
constexpr int32_t DISCARD_QUIET_TICKS = 2;
constexpr int32_t DISCARD_LIMIT_TICKS = 18;

// Lives from one launch to the next. A reset drops the environment copy together with every
// variable set in it, and makes the next launch look for the command processor again.
ShellState g_shell;
void resetShellState() { g_shell = ShellState{}; }
const runtime::ModuleReset registeredReset{runtime::Layer::SYSOP, resetShellState};

bool isTerminator(char c) { return NAME_TERMINATORS.find(c) != std::string_view::npos; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast keeps codes above 127 from reaching toupper as negative numbers, for which its
    // result is undefined.
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The name part of NAME=value, "=" included, for comparing.
std::string nameKey(std::string_view entry) {
    // "Path=C:\DOS" gives "PATH=". An entry without "=" gives its whole text, so a bare "PATH"
    // does not match the variable PATH.
    size_t eq = entry.find('=');
    return upper(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq + 1));
}

// --- DOS ------------------------------------------------------------------------

pc::FarPtr scratch() { return runtime::transferArea(); }
// The offset replaces the transfer area's own, so the slots count from the start of its segment;
// putName and getName address them the same way.
pc::FarPtr scratchAt(uint16_t off) { return pc::FarPtr{off, scratch().seg}; }

bool putName(uint16_t off, std::string_view s) {
    pc::FarPtr area = scratch();
    // The closing zero needs a place in the slot as well, so 255 characters is the longest name
    // accepted. A longer one is refused, not cut, since a cut path could name another file.
    if (area.isNil() || s.size() >= NAME_ROOM) return false;
    for (size_t i = 0; i < s.size(); ++i) pc::poke8(area.seg, uint16_t(off + i), uint8_t(s[i]));
    pc::poke8(area.seg, uint16_t(off + s.size()), 0);
    return true;
}

std::string getName(uint16_t off) {
    pc::FarPtr area = scratch();
    std::string s;
    for (size_t i = 0; i < NAME_ROOM; ++i) {
        uint8_t c = pc::peek8(area.seg, uint16_t(off + i));
        if (!c) break;
        s += char(c);
    }
    return s;
}

// The current directory of `drive` (0 = A:) as "X:\DIR", or false.
bool currentDirectory(uint8_t drive, uint16_t off, std::string& out) {
    // This DOS call counts drives from 1 for A:, with 0 for the current drive, hence the + 1. DOS
    // returns the directory without drive or leading backslash: drive 2 with "UTIL" becomes
    // "C:\UTIL", and the root, an empty string, becomes "C:\".
    if (runtime::dosCurrentDirectory(uint8_t(drive + 1), scratchAt(off)) != 0) return false;
    out = std::string(1, char('A' + drive)) + ":\\" + getName(off);
    return true;
}

bool changeDirectory(const std::string& dir) {
    return putName(NAME_OFF, dir) && runtime::dosChangeDirectory(scratchAt(NAME_OFF)) == 0;
}

// An existing file (not a directory).
bool fileExists(const std::string& path) {
    uint16_t attributes = 0;
    return putName(NAME_OFF, path) && runtime::dosGetAttributes(scratchAt(NAME_OFF), attributes) == 0 &&
           !(attributes & runtime::ATTR_DIRECTORY);
}

// A critical-error handler that only notes the error and fails the call,
// in force while names are resolved, so a drive without a disk asks no one.
struct CriticalErrorRecorder {
    bool happened = false;
    pc::FarPtr saved, stub;
    CriticalErrorRecorder() {
        saved = runtime::dosGetVector(runtime::CRITICAL_ERROR_INT);
        // The stub holds a pointer to this object, so the recorder must stay where it was built
        // and must not be copied while it is in force.
        stub = pc::installStub([this](pc::Regs& regs) {
            happened = true;
            regs.setAl(CRITICAL_ERROR_FAIL);
        });
        runtime::dosSetVector(runtime::CRITICAL_ERROR_INT, stub);
    }
    ~CriticalErrorRecorder() {
        // The old vector goes back before the stub is removed, so the interrupt never points at a
        // stub that is gone.
        runtime::dosSetVector(runtime::CRITICAL_ERROR_INT, saved);
        pc::removeStub(stub);
    }
};

// --- program resolution -------------------------------------------------------------

struct NameParts {
    int drive = -1;               // 0 = A:, -1 none given
    std::string directory;        // as given, may end in a separator
    std::string name, extension;  // extension with its dot
};

bool splitName(const std::string& text, NameParts& p) {
    std::string s = text;
    if (s.size() >= 2 && s[1] == ':') {
        if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
        p.drive = std::toupper(static_cast<unsigned char>(s[0])) - 'A';
        s = s.substr(2);
    }
    size_t slash = s.find_last_of("\\/");
    if (slash != std::string::npos) {
        p.directory = s.substr(0, slash + 1);
        s = s.substr(slash + 1);
    }
    // DOS names are upper case whatever was typed.
    s = upper(s);
    size_t dot = s.rfind('.');
    // A dot in first place does not start an extension; the text stays a name.
    if (dot != std::string::npos && dot > 0) {
        p.extension = s.substr(dot);
        s = s.substr(0, dot);
    }
    p.name = s;
    return true;
}

bool hasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The directory made absolute by changing into it and reading the current
// directory back; drive and directory are put back afterwards.
int absoluteDirectory(const NameParts& p, std::string& out) {
    uint8_t saved = runtime::dosCurrentDrive();
    uint8_t drive = saved;
    if (p.drive >= 0) {
        runtime::dosSelectDrive(uint8_t(p.drive));
        // DOS reports no error for a drive it does not have and simply keeps the current one, so
        // reading the drive back is the test. Nothing has changed yet at this return, so there is
        // nothing to restore.
        if (runtime::dosCurrentDrive() != p.drive) return program_kind::INVALID_DRIVE;
        drive = uint8_t(p.drive);
    }
    std::string before;
    int result = 0;
    if (!currentDirectory(drive, SAVED_CWD_OFF, before)) {
        result = program_kind::DIRECTORY_UNREADABLE;
    } else {
        // DOS does not accept a closing backslash when changing directory, so "UTIL\" becomes
        // "UTIL". A lone "\" must stay, as it means the root.
        std::string dir = p.directory;
        while (dir.size() > 1 && isSeparator(dir.back())) dir.pop_back();
        // An empty directory, as in "C:LIST", means the drive's current one, so no change is made
        // and it is only read.
        if (!dir.empty() && !changeDirectory(dir))
            result = program_kind::PATH_NOT_FOUND;
        else if (!currentDirectory(drive, CWD_OFF, out))
            result = program_kind::DIRECTORY_UNREADABLE;
        else if (out.size() > MAX_DIRECTORY_LENGTH)
            result = program_kind::PATH_TOO_LONG;
        // Done after failures too. The saved text carries its drive letter, so it restores the
        // right drive's directory, and it must be put back because DOS keeps one current directory
        // per drive for the whole machine.
        changeDirectory(before);
    }
    runtime::dosSelectDrive(saved);
    // Only the root already ends in a backslash; findIn appends the name directly and relies on
    // one being there.
    if (!out.empty() && out.back() != '\\') out += '\\';
    return result;
}

// Anything but .BAT counts as a program, so a name typed with another extension is passed on to be
// run as one.
int kindOfExtension(const std::string& ext) {
    return upper(ext) == ".BAT" ? program_kind::BATCH_FILE : program_kind::PROGRAM;
}

// Name and extension tried in `dir` (absolute, ending in "\").
int findIn(const std::string& dir, const NameParts& p, std::string& path) {
    if (!p.extension.empty()) {
        path = dir + p.name + p.extension;
        return fileExists(path) ? kindOfExtension(p.extension) : program_kind::NOT_FOUND;
    }
    // The order DOS itself uses: with both LIST.COM and LIST.BAT in the directory, LIST means the
    // .COM file.
    for (const char* ext : {".COM", ".EXE", ".BAT"}) {
        path = dir + p.name + ext;
        if (fileExists(path)) return kindOfExtension(ext);
    }
    return program_kind::NOT_FOUND;
}

int resolveIn(const std::string& text, std::string& path) {
    NameParts p;
    if (!splitName(text, p)) return program_kind::INVALID_DRIVE;
    if (p.name.empty() || hasWildcards(p.name) || hasWildcards(p.extension)) return program_kind::INVALID_NAME;
    std::string dir;
    // Built before the first DOS call and in force until this method returns, so the file tests in
    // findIn are covered too.
    CriticalErrorRecorder recorder;
    int e = absoluteDirectory(p, dir);
    // Asked before e is looked at: a failed disk access also makes the directory calls fail, and
    // would otherwise be reported as a missing or unreadable directory.
    if (recorder.happened) return program_kind::CRITICAL_ERROR;
    if (e) return e;
    return findIn(dir, p, path);
}

// --- the command processor ----------------------------------------------------------

void lookUpCommandProcessor() {
    ShellState& s = g_shell;
    if (s.processorLookedUp) return;
    // Set before the search, so a failed search is not repeated at each launch. A COMSPEC changed
    // after the first launch has no effect until the state is reset.
    s.processorLookedUp = true;
    std::string processor, options, path;
    splitComspec(getShellVariable("COMSPEC"), processor, options);
    if (!processor.empty() && resolveProgram(processor, path) == program_kind::PROGRAM) {
        s.commandProcessor = path;
        s.commandProcessorOptions = options;
        return;
    }
    // Reached when COMSPEC is empty, cannot be found or names a batch file. Its options are
    // dropped with it, since they were meant for that processor.
    if (resolveProgram(COMMAND_COM, path) == program_kind::PROGRAM) s.commandProcessor = path;
}

// --- the child's environment --------------------------------------------------------


void createShellEnvironment() {
    if (g_shell.environmentCreated) return;
    g_shell.environmentCreated = true;
    // A one-time copy. From here on variables are set and read in the copy alone, and the door's
    // own environment stays as it was.
    g_shell.shellEnvironment = runtime::environmentStrings();
}

struct EnvironmentBlock {
    uint16_t segment = 0, paragraphs = 0;
};

// 0 or NO_ENVIRONMENT_MEMORY.
uint16_t buildEnvironment(EnvironmentBlock& out) {
    std::vector<uint8_t> bytes = shellEnvironmentBlock();
    if (bytes.size() > pc::ENVIRONMENT_MAX) return launch_result::NO_ENVIRONMENT_MEMORY;
    const uint16_t paragraphs = runtime::paragraphsFor(uint32_t(bytes.size()));
    if (runtime::dosAllocate(paragraphs, out.segment) != 0) return launch_result::NO_ENVIRONMENT_MEMORY;
    out.paragraphs = paragraphs;
    // The block is a whole number of 16-byte paragraphs, so it can be longer than the text.
    // Clearing it first leaves zeros behind the strings: 100 bytes in 7 paragraphs (112 bytes) end
    // in 12 of them.
    pc::fillBlock(uint32_t(out.segment) << 4, 0, size_t(out.paragraphs) * 16);
    pc::writeBlock(uint32_t(out.segment) << 4, bytes.data(), bytes.size());
    return 0;
}

void freeEnvironment(const EnvironmentBlock& env) {
    if (env.segment) runtime::dosFree(env.segment);
}

// --- the door around the shell --------------------------------------------------------

// The read-back failed: the port's record and rings, the modem record and
// whatever else lived in the door's blocks may be gone. The exit chain must
// write the node files without touching any of it.
void forgetDoorMemory() {
    // The pointers are dropped without closing or freeing what they point to, because that memory
    // can no longer be relied on. With localOnly set, runShell and discardCallerInput also keep
    // away from the line.
    term::outputState().port = nullptr;
    for (comm::PortHandle& p : comm::portTable()) p = nullptr;
    session::DoorState& ds = session::doorState();
    ds.modem = nullptr;
    ds.localOnly = true;
    ds.checkCarrier = false;
}

// The port is deaf while the door is away, but the caller's side may still
// hold what was typed then; it arrives now and is thrown away too, until
// the line is quiet.
void discardCallerInput() {
    term::flushAll();
    comm::PortHandle port = term::outputState().port;
    if (session::doorState().localOnly || port == nullptr) return;
    comm::EventTimer limit, quiet;
    comm::newTimer(limit, DISCARD_LIMIT_TICKS);
    comm::newTimer(quiet, DISCARD_QUIET_TICKS);
    // Each arrival restarts the quiet timer but not the limit, so a caller who keeps sending
    // cannot hold the sysop here beyond the limit.
    while (!comm::timerExpired(quiet) && !comm::timerExpired(limit)) {
        comm::waitPass(quiet);
        if (!comm::charReady(port)) continue;
        term::flushInput();
        comm::newTimer(quiet, DISCARD_QUIET_TICKS);
    }
    term::flushAll();
}

}  // namespace

ShellState& shellState() { return g_shell; }

void startShell() {
    g_shell = ShellState{};
    startSwapEngine();
    setReadBackFailureHook(forgetDoorMemory);
}

// Takes NAME=value; the name is put in upper case and the value kept as given. "NAME=" removes the
// variable. Text without "=" changes no variable, but the environment copy has been made by then.
void setShellVariable(std::string_view setting) {
    createShellEnvironment();
    size_t eq = setting.find('=');
    if (eq == std::string_view::npos) return;
    std::string text = upper(setting.substr(0, eq + 1)) + std::string(setting.substr(eq + 1));
    bool removing = eq + 1 == setting.size();
    std::string key = nameKey(text);
    for (std::string& entry : g_shell.shellEnvironment) {
        if (entry.empty() || nameKey(entry) != key) continue;
        // Removing empties the entry and leaves it in the list; the readers of the list skip empty
        // entries.
        entry = removing ? std::string() : text;
        return;
    }
    if (!removing) g_shell.shellEnvironment.push_back(text);
}

// Reads the copy once it exists, so a PATH or COMSPEC set for the shell also steers the door's own
// program search. A variable that is missing and one that is empty both give an empty string.
std::string getShellVariable(std::string_view name) {
    std::string key = upper(name) + "=";
    if (g_shell.environmentCreated) {
        for (const std::string& entry : g_shell.shellEnvironment)
            if (!entry.empty() && nameKey(entry) == key) return entry.substr(key.size());
        return {};
    }
    for (const std::string& entry : runtime::environmentStrings())
        if (nameKey(entry) == key) return entry.substr(key.size());
    return {};
}

std::vector<uint8_t> shellEnvironmentBlock() {
    std::vector<uint8_t> block;
    // A removed variable leaves an empty entry; written out, its lone zero
    // would end the block early.
    for (const std::string& entry : g_shell.shellEnvironment) {
        if (entry.empty()) continue;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(0);
    }
    block.push_back(0);
    return block;
}

void splitComspec(std::string_view comspec, std::string& processor, std::string& options) {
    size_t i = 0;
    while (i < comspec.size() && isBlank(comspec[i])) ++i;
    size_t end = i;
    while (end < comspec.size() && !isTerminator(comspec[end])) ++end;
    processor = std::string(comspec.substr(i, end - i));
    while (end < comspec.size() && isBlank(comspec[end])) ++end;
    // The blank added at the end lets launchProgram put "/c" or the tail straight after the
    // options.
    options = end < comspec.size() ? std::string(comspec.substr(end)) + " " : std::string();
}

// Returns a kind above 0 with the path, or NOT_FOUND, or a negative error. An empty name stands
// for the command processor; it is found only if lookUpCommandProcessor has run, and path is then
// left for the caller to fill.
int resolveProgram(const std::string& name, std::string& path) {
    if (name.empty())
        return g_shell.commandProcessor.empty() ? program_kind::NOT_FOUND : program_kind::COMMAND_PROCESSOR;
    int kind = resolveIn(name, path);
    if (kind != program_kind::NOT_FOUND) return kind;
    // A name with a drive or directory says where to look, so PATH is not searched for it.
    if (name.find_first_of(":\\/") != std::string::npos) return kind;
    std::string list = getShellVariable("PATH");
    for (size_t at = 0; at < list.size();) {
        size_t semi = std::min(list.find(';', at), list.size());
        std::string dir = list.substr(at, semi - at);
        at = semi + 1;
        if (dir.empty()) continue;
        if (!isSeparator(dir.back())) dir += '\\';
        int found = resolveIn(dir + name, path);
        // Errors in a PATH directory, such as a drive without a disk, are passed over like a plain
        // miss, so one bad entry does not hide the program in a later one.
        if (found > 0) return found;
    }
    return program_kind::NOT_FOUND;
}

// Cuts the tail at the first "<" or ">" and reads the rest as redirections: "DIR >>LOG" leaves
// "DIR " with output to LOG, appended. A missing file name, the same stream given twice or other
// text between redirections is an error. The tail is already cut by then, so on an error it must
// not be used.
uint16_t parseRedirections(ShortString& tail, Redirections& out) {
    out = Redirections{};
    size_t at = tail.view().find_first_of("<>");
    if (at == std::string_view::npos) return 0;
    // A copy, because the next line cuts the text that the view looks at.
    std::string rest(tail.view().substr(at));
    tail.resize(at);
    bool seenIn = false, seenOut = false, seenErr = false;
    for (size_t i = 0; i < rest.size();) {
        if (isBlank(rest[i])) {
            ++i;
            continue;
        }
        ShortString* target = nullptr;
        bool* seen = nullptr;
        if (rest[i] == '<') {
            target = &out.input, seen = &seenIn, i += 1;
        } else if (rest[i] == '>' && i + 1 < rest.size() && rest[i + 1] == '>') {
            target = &out.output, seen = &seenOut, out.appendOutput = true, i += 2;
        } else if (rest[i] == '>' && i + 1 < rest.size() && rest[i + 1] == '&') {
            target = &out.error, seen = &seenErr, i += 2;
        } else if (rest[i] == '>') {
            target = &out.output, seen = &seenOut, i += 1;
        } else {
            return launch_result::BAD_REDIRECTION;
        }
        while (i < rest.size() && isBlank(rest[i])) ++i;
        size_t start = i;
        while (i < rest.size() && !isTerminator(rest[i])) ++i;
        if (i == start || *seen) return launch_result::BAD_REDIRECTION;
        *seen = true;
        *target = ShortString(std::string_view(rest).substr(start, i - start));
    }
    return 0;
}

uint16_t launchProgram(const ShortString& program, const ShortString& tail, uint16_t options, uint16_t needed,
                       bool newEnvironment) {
    lookUpCommandProcessor();
    std::string path;
    int kind = resolveProgram(program.str(), path);
    if (kind == program_kind::NOT_FOUND)
        return program.empty() ? launch_result::NO_COMMAND_PROCESSOR : launch_result::PROGRAM_NOT_FOUND;
    // Resolution errors are negative; the positive code is merged into the result so that the
    // reason is not lost.
    if (kind < 0) return uint16_t(launch_result::PROGRAM_NOT_FOUND | uint16_t(-kind));
    ShortString childTail = tail;
    if (kind == program_kind::BATCH_FILE || kind == program_kind::COMMAND_PROCESSOR) {
        if (g_shell.commandProcessor.empty()) return launch_result::NO_COMMAND_PROCESSOR;
        childTail = ShortString(g_shell.commandProcessorOptions);
        // A batch file cannot be run by itself, so the command processor gets it: with no options,
        // C:\GO.BAT and the tail "X" become "/c C:\GO.BAT X".
        if (kind == program_kind::BATCH_FILE) childTail += "/c " + path + " ";
        childTail += tail.view();
        path = g_shell.commandProcessor;
    }
    Redirections redirections;
    // Done on the finished tail, so the command processor never sees the redirections; the swap
    // engine receives them separately.
    if (uint16_t e = parseRedirections(childTail, redirections)) return e;
    // The child's PSP holds 126 characters; a longer tail is refused while
    // nothing has been touched yet.
    if (childTail.length() > CHILD_TAIL_LIMIT) return launch_result::TAIL_TOO_LONG;
    // Allocated after the checks that can refuse the launch, so none of the earlier returns has a
    // block to free.
    EnvironmentBlock env;
    if (newEnvironment && g_shell.environmentCreated) {
        if (uint16_t e = buildEnvironment(env)) return e;
    } else {
        options |= swap_option::INHERIT_ENVIRONMENT;
    }
    if ((runtime::dosVersion() >> 8) >= 3) options |= swap_option::UNIQUE_SWAP_FILE;
    uint16_t result = swapAndRun(ShortString(path), childTail, options, needed,
                                 ChildEnvironment{env.segment, env.paragraphs}, redirections);
    freeEnvironment(env);
    return result;
}

void runShell(const ShortString& command) {
    // What was just said to the caller must be on the wire before the port
    // goes deaf, or the flush afterwards would throw it away unsent.
    comm::PortHandle port = term::outputState().port;
    if (!session::doorState().localOnly && port != nullptr && comm::carrierPresent(port)) comm::drainUntilSent(port);
    term::suspendPort();
    // An empty command gives an interactive shell that lasts until the sysop leaves it; with "/C "
    // the processor runs the one command and ends.
    ShortString tail = command.empty() ? ShortString() : ShortString("/C ") + command.view();
    g_shell.lastResult = launchProgram("", tail, SHELL_SWAP_OPTIONS, SHELL_MEMORY_NEEDED, true);
    term::resumePort();
}

void jumpToDos() {
    term::sendString(LEFT_THE_BUILDING_TEXT);
    // Besides setting the variable, this makes the environment copy, without which launchProgram
    // would let the child inherit the door's environment.
    setShellVariable(SHELL_PROMPT_SETTING);
    runShell("");
    discardCallerInput();
    term::sendString(THANKS_FOR_WAITING_TEXT);
}

}  // namespace sysop
