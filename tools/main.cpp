// gantry-board: a small stand-in for the board software, so people and tests
// can make node files, read them, and run doors for callers.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/board_files.h"
#include "tools/board_run.h"
#include "tools/drop_run.h"
#include "tools/web_gateway.h"

namespace {

// Turns the command line of gantry-board into option structs and hands them to the board
// functions. The first argument picks the command in main, and split divides the remaining
// arguments at "--" into the command's own words and the door's command line. parseSettings reads
// the options that create, run and listen share, while dropRun has its own loop, because there the
// caller's details come from the drop file. What the handlers return becomes the exit status. A
// bad argument goes to fail, which ends the process, so code below a check may rely on it having
// passed.
const char* const USAGE =
    "usage:\n"
    "  gantry-board create DIR [settings]       write PCEDOOR.DAn and EXPRESS.CFn\n"
    "  gantry-board dump FILE                   print every field of a board file\n"
    "  gantry-board run DIR [--node N] [log] -- DOOR [ARGS]   run a door for a local session\n"
    "  gantry-board listen PORT DIR [--nodes N] [--bind ADDR] [--web HTTPPORT] [settings] [log]\n"
    "                     -- DOOR [ARGS]      answer telnet callers (and browsers with --web)\n"
    "  gantry-board door32 DOOR32.SYS [line] [board] [log] -- DOOR [ARGS]   run a door for a board\n"
    "  gantry-board doorsys DOOR.SYS [line] [board] [log] -- DOOR [ARGS]    that writes a drop file\n"
    "  gantry-board clean                       remove private node directories of dead boards\n"
    "line:  --handle N (the caller's fd; DOOR32.SYS names it itself)  --stdio (the caller on\n"
    "       stdin/stdout)  --telnet | --no-telnet (NVT handling; default: DOOR32.SYS comm\n"
    "       type 2, or a socket handle)  --charset cp437|utf8|auto (the caller's terminal;\n"
    "       auto asks it; default cp437; also for listen)\n"
    "board: --board-name TEXT --sysop TEXT --bbs-location TEXT --display-path DOSPATH\n"
    "log:   --log FILE | --no-log (one line per call; default SESSIONS.LOG in the board\n"
    "       directory for run and listen, in the door's directory for door32 and doorsys)\n"
    "settings: --node N --name TEXT --location TEXT --phone TEXT --level N --minutes N\n"
    "          --ansi | --no-ansi  --com N  --driver uart|fossil  --local | --remote\n"
    "          --screen-length N --baud N --first-call MM-DD-YY --board-name TEXT\n"
    "          --sysop TEXT --bbs-location TEXT --display-path DOSPATH --irq N --port-base N\n";

// Does not return, so callers need no return or else after it. std::exit does not unwind the
// stack: destructors of objects local to the callers do not run, which matters when something
// already started has to be shut down.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "gantry-board: %s\n", message.c_str());
    std::exit(1);
}

// Base 0 lets strtol take C notation: "0x3F8" gives 1016 and "010" gives 8, not 10. Both limits
// are allowed values.
int number(const std::string& option, const std::string& value, int lo, int hi) {
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 0);
    // The test for an empty value is needed because strtol gives 0 for "" and leaves end on the
    // terminating zero, so the text would pass as 0 wherever 0 is in range. Trailing characters,
    // as in "12x", leave end on the "x" and are refused.
    if (value.empty() || *end != '\0' || v < lo || v > hi)
        fail(option + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
             ", not \"" + value + "\"");
    // Loses nothing, since v lies between two ints by now.
    return int(v);
}

pc::Charset charset(const std::string& value) {
    pc::Charset c{};
    if (!pc::charsetNamed(value, c)) fail("--charset is cp437, utf8 or auto, not \"" + value + "\"");
    return c;
}

struct Args {
    std::vector<std::string> words;    // before "--"
    std::vector<std::string> command;  // after "--"
};

// For "run DIR -- ./door -- x" and from = 2, words is {DIR} and command is {./door, --, x}: the
// first "--" divides and is dropped, later ones belong to the door.
Args split(int argc, char** argv, int from) {
    Args a;
    int i = from;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) a.words.push_back(argv[i]);
    // The ++i steps over the "--". Without one, i is already argc and moves past it, so command
    // stays empty, which run, listen and dropRun refuse.
    for (++i; i < argc; ++i) a.command.push_back(argv[i]);
    return a;
}

// Reads the settings options; returns the words that are not settings.
std::vector<std::string> parseSettings(const std::vector<std::string>& words,
                                       board::NodeSettings& s, board::ListenOptions* listen,
                                       std::optional<std::string>* log = nullptr) {
    // A null listen or log switches its options off: they fall through to the check for a leading
    // "--" and are refused as unknown. So create takes neither --nodes nor --log, and run takes
    // --log but not --nodes.
    std::vector<std::string> rest;
    for (size_t i = 0; i < words.size(); ++i) {
        // A reference to the option's own word. It stays on that word when value() moves i on, so
        // error messages name the option and not its value.
        const std::string& w = words[i];
        // Takes the next word whatever it looks like, which lets "--minutes -5" work; it also
        // means "--name --ansi" makes "--ansi" the name. Moving i keeps the loop from reading the
        // value again as an option. Call it once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= words.size()) fail(w + " wants a value");
            return words[++i];
        };
        // An option given twice keeps its last value, as each match simply assigns again.
        if (w == "--node") s.node = number(w, value(), 0, 9);
        else if (w == "--name") s.name = value();
        else if (w == "--location") s.location = value();
        else if (w == "--phone") s.phone = value();
        else if (w == "--level") s.level = number(w, value(), 0, 65535);
        else if (w == "--minutes") s.minutes = number(w, value(), -32768, 32767);
        else if (w == "--ansi") s.ansi = true;
        else if (w == "--no-ansi") s.ansi = false;
        else if (w == "--com") s.com = number(w, value(), 0, 255);
        else if (w == "--driver") {
            std::string d = value();
            if (d != "uart" && d != "fossil") fail("--driver is uart or fossil, not \"" + d + "\"");
            // Only the two accepted names get this far, so anything but "fossil" is "uart".
            s.fossil = d == "fossil";
        } else if (w == "--local") s.local = true;
        else if (w == "--remote") s.local = false;
        else if (w == "--screen-length") s.screenLength = number(w, value(), 0, 65535);
        else if (w == "--baud") s.baud = number(w, value(), 0, 2147483647);
        else if (w == "--first-call") s.firstCallDate = value();
        else if (w == "--board-name") s.boardName = value();
        else if (w == "--sysop") s.sysopName = value();
        else if (w == "--bbs-location") s.bbsLocation = value();
        else if (w == "--display-path") s.displayPath = value();
        else if (w == "--irq") s.irq = number(w, value(), 0, 255);
        else if (w == "--port-base") s.portBase = number(w, value(), 0, 65535);
        else if (listen && w == "--nodes") listen->nodes = number(w, value(), 1, 9);
        else if (listen && w == "--bind") listen->bind = value();
        else if (listen && w == "--calls") listen->maxCalls = number(w, value(), 1, 1000000);
        else if (log && w == "--log") *log = value();
        else if (log && w == "--no-log") *log = "";
        else if (listen && w == "--charset") listen->charset = charset(value());
        else if (listen && w == "--web") listen->webPort = number(w, value(), 1, 65535);
        else if (w.rfind("--", 0) == 0) fail("unknown option " + w + "\n" + USAGE);
        else rest.push_back(w);
    }
    return rest;
}

// The board's log of calls sits in the board directory unless placed.
std::string boardLog(const std::optional<std::string>& chosen, const std::string& dir) {
    // Tests whether a choice was made, not whether it has text: --no-log stores an empty string,
    // which must be returned as it is and not replaced by the default. A path from --log is not
    // put under dir.
    if (chosen) return *chosen;
    // "/bbs" and "/bbs/" both give "/bbs/SESSIONS.LOG". The empty test comes first because back()
    // must not be called on an empty string.
    return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + board::DEFAULT_LOG_NAME;
}

int create(const Args& a) {
    board::NodeSettings s;
    auto rest = parseSettings(a.words, s, nullptr);
    if (rest.size() != 1) fail(std::string("create wants one directory\n") + USAGE);
    if (std::string err = board::createBoard(rest[0], s); !err.empty()) fail(err);
    return 0;
}

int dump(const Args& a) {
    // The word is not run through parseSettings, so one that starts with "--" is taken as a file
    // name.
    if (a.words.size() != 1) fail(std::string("dump wants one file\n") + USAGE);
    std::string error;
    auto fields = board::dumpFile(a.words[0], error);
    if (!fields) fail(error);
    for (auto& [name, value] : *fields) std::printf("%s: %s\n", name.c_str(), value.c_str());
    return 0;
}

// A board directory that is not there is a typing error: running the door
// on it would only show the door's "not found" banner and end with 0.
void requireBoardDirectory(const std::string& dir) {
    // stat follows symbolic links, so a link to a board directory is accepted. Its mode may be
    // looked at only after the call has succeeded.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) fail("board directory " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) fail("board directory " + dir + " is not a directory");
}

int run(const Args& a) {
    board::NodeSettings s;
    std::optional<std::string> log;
    auto rest = parseSettings(a.words, s, nullptr, &log);
    if (rest.size() != 1 || a.command.empty()) fail(std::string("run wants DIR -- DOOR\n") + USAGE);
    requireBoardDirectory(rest[0]);
    return board::runDoor(rest[0], s.node, a.command, boardLog(log, rest[0]));
}

// The page for callers in a browser, whose calls come in on the telnet port.
void startWeb(const board::ListenOptions& opt, board::WebGateway& web) {
    board::WebOptions w;
    w.bind = opt.bind;
    w.port = opt.webPort;
    w.telnetHost = opt.bind == "0.0.0.0" ? "127.0.0.1" : opt.bind;
    w.telnetPort = opt.port;
    w.boardCharset = opt.charset;
    if (std::string error; !web.start(w, error)) fail(error);
    std::printf("gantry-board: callers in a browser: http://%s:%u/\n",
                opt.bind == "0.0.0.0" ? "localhost" : opt.bind.c_str(), unsigned(web.port()));
    // stdout is buffered in full when it is a pipe or a file; without the flush the address could
    // stay unseen while listenForCallers runs.
    std::fflush(stdout);
}

int listen(const Args& a) {
    board::ListenOptions opt;
    std::optional<std::string> log;
    // The caller settings go into opt.caller and the listener's own options into opt, both in one
    // pass, so they may be mixed in any order.
    auto rest = parseSettings(a.words, opt.caller, &opt, &log);
    if (rest.size() != 2 || a.command.empty())
        fail(std::string("listen wants PORT DIR -- DOOR\n") + USAGE);
    opt.port = number("PORT", rest[0], 1, 65535);
    requireBoardDirectory(rest[1]);
    opt.logPath = boardLog(log, rest[1]);
    if (opt.caller.displayPath.empty()) opt.caller.displayPath = board::installedDisplayPath();
    // Declared outside the if so that the gateway lives until listenForCallers returns; inside, it
    // would be destroyed before the first call.
    board::WebGateway web;
    // --web accepts 1 to 65535, so 0 can stand for no web page. Starting it first means a gateway
    // that cannot start ends the program before callers are answered.
    if (opt.webPort) startWeb(opt, web);
    return board::listenForCallers(rest[1], opt, a.command);
}

// The options of door32 and doorsys: how the caller is connected, and the
// board-wide settings a drop file does not carry.
int dropRun(board::DropKind kind, const Args& a) {
    // Fields not named on the command line keep defaults that runFromDropFile can tell from a
    // choice: telnet stays unset until --telnet or --no-telnet, and the two Given flags make even
    // an empty --board-name or --sysop win over the drop file. The log default is a bare file
    // name, so it lands in the current directory.
    board::DropRunOptions opt;
    opt.kind = kind;
    std::vector<std::string> rest;
    const auto& words = a.words;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= words.size()) fail(w + " wants a value");
            return words[++i];
        };
        // The lower limit of 0 keeps a given handle apart from -1, which means none was given.
        if (w == "--handle") opt.handle = number(w, value(), 0, 1 << 20);
        else if (w == "--stdio") opt.stdio = true;
        else if (w == "--telnet") opt.telnet = true;
        else if (w == "--no-telnet") opt.telnet = false;
        else if (w == "--charset") opt.charset = charset(value());
        else if (w == "--board-name") opt.board.boardName = value(), opt.boardNameGiven = true;
        else if (w == "--sysop") opt.board.sysopName = value(), opt.sysopGiven = true;
        else if (w == "--bbs-location") opt.board.bbsLocation = value();
        else if (w == "--display-path") opt.board.displayPath = value();
        else if (w == "--log") opt.logPath = value();
        else if (w == "--no-log") opt.logPath.clear();
        else if (w.rfind("--", 0) == 0) fail("unknown option " + w + "\n" + USAGE);
        else rest.push_back(w);
    }
    const char* name = kind == board::DropKind::DOOR32 ? "door32" : "doorsys";
    if (rest.size() != 1 || a.command.empty())
        fail(std::string(name) + " wants the drop file -- DOOR\n" + USAGE);
    // Checked after the loop because the two options may come in either order. Handle 0 is a real
    // choice, hence >= 0.
    if (opt.stdio && opt.handle >= 0) fail("--stdio and --handle name two different lines");
    opt.dropPath = rest[0];
    return board::runFromDropFile(opt, a.command);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail(std::string("no command\n") + USAGE);
    std::string cmd = argv[1];
    // Starts at 2 to leave out the program name and the command.
    Args a = split(argc, argv, 2);
    if (cmd == "create") return create(a);
    if (cmd == "dump") return dump(a);
    if (cmd == "run") return run(a);
    if (cmd == "listen") return listen(a);
    if (cmd == "door32") return dropRun(board::DropKind::DOOR32, a);
    if (cmd == "doorsys") return dropRun(board::DropKind::DOORSYS, a);
    if (cmd == "clean") {
        // Stray words are refused before anything is removed.
        if (!a.words.empty() || !a.command.empty()) fail(std::string("clean takes nothing\n") + USAGE);
        for (const std::string& dir : board::removeStalePrivateDirs())
            std::printf("removed %s\n", dir.c_str());
        return 0;
    }
    // Help that was asked for goes to stdout with status 0; the same text after a mistake goes to
    // stderr with status 1.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    fail("unknown command \"" + cmd + "\"\n" + USAGE);
}
