/*
 * Runs door programs, either once in the foreground or for telnet callers on a fixed set of nodes.
 * The foreground path reads the node files, forks the door, waits, then logs the call and prints
 * the differing fields. The listening path is a single-threaded poll loop that accepts a caller,
 * writes that node's files, forks a door holding the socket and a console, and files a Call under
 * the door's pid. Free nodes, the sysop's rows and the consoles to poll are all worked out from
 * that map, and an entry leaves it when its door is reaped. Signals only raise a flag; the loop
 * then ends and the remaining doors are hung up.
 */
#include "tools/board_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>

#include "tools/door_process.h"
#include "tools/node_console.h"
#include "tools/node_spy.h"
#include "tools/session_log.h"

namespace board {

namespace {

// How long one look for a new caller may block before ended doors are reaped.
constexpr int ACCEPT_POLL_MS = 200;
constexpr int LISTEN_BACKLOG = 16;

// A file that cannot be read gives an empty map and its error text is dropped. With an empty
// earlier snapshot, each field found later is shown as coming from "(none)".
std::map<std::string, std::string> fieldsOf(const std::string& path) {
    std::string error;
    std::map<std::string, std::string> m;
    if (auto f = dumpFile(path, error))
        for (auto& [k, v] : *f) m[k] = v;
    return m;
}

// "  field: old -> new" for each field the door changed.
std::vector<std::string> changes(const std::string& path,
                                 const std::map<std::string, std::string>& before) {
    std::vector<std::string> lines;
    // Walks the file as it is now and looks each field up in the earlier snapshot, so a field that
    // went from 60 to 45 ends in ": 60 -> 45".
    for (auto& [k, v] : fieldsOf(path)) {
        auto it = before.find(k);
        std::string old = it == before.end() ? "(none)" : it->second;
        if (old != v) lines.push_back("  " + k + ": " + old + " -> " + v);
    }
    if (lines.empty()) lines.push_back("  (unchanged)");
    return lines;
}

void printChanges(const std::string& path, const std::map<std::string, std::string>& before) {
    for (const std::string& line : changes(path, before)) std::printf("%s\n", line.c_str());
}

// Starts the door; `lineFd` (or -1) is handed over as COM1 with telnet on,
// `consoleFd` (or -1) becomes its console.
pid_t startDoor(const std::string& dir, const std::vector<std::string>& command, int lineFd,
                pc::Charset charset, int consoleFd = -1) {
    pid_t board = getpid();
    pid_t pid = fork();
    // The parent leaves here, with -1 if the fork failed. The rest runs only in the child and ends
    // in execDoor, which does not return.
    if (pid != 0) return pid;
    dieWithBoard(board);
    if (consoleFd >= 0) useConsole(consoleFd);
    // The environment is changed after the fork, so each door gets its own values and the board's
    // stay as they were.
    setenv("PCEXPRESS", dosPathOf(dir).c_str(), 1);
    if (lineFd >= 0) {
        keepAcrossExec(lineFd);
        // Descriptor numbers survive exec, so the door can be told its line by number: descriptor
        // 7 with CP437 gives "fd:7,telnet".
        setenv("PC_COM1", ("fd:" + std::to_string(lineFd) + lineFlags(true, charset)).c_str(), 1);
    }
    execDoor(command);
}

// The listening socket on the --bind address, IPv4 or IPv6 ("::1", "::").
int listenSocket(const ListenOptions& opt) {
    // One zeroed buffer large enough for either family. Both views put the family where ss_family
    // reads it, so the socket call below needs no second case.
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, opt.bind.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(opt.port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, opt.bind.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(opt.port));
        len = sizeof *v6;
    } else {
        // inet_pton takes numeric addresses only, so a host name ends up here and is reported as
        // an invalid argument.
        errno = EINVAL;
        return -1;
    }
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets a restarted board bind its port again while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        // close may overwrite errno, and the caller prints the reason bind or listen failed.
        int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// One call in progress, stored under its door's pid. `fd` is the board's own copy of the caller's
// socket, kept open until the door is reaped; `before` holds the user file's fields as they were
// just before the door started.
struct Call {
    int node;
    int fd;
    std::map<std::string, std::string> before;
    std::string caller;
    std::time_t started;
    int minutes;  // granted in the node file
    NodeConsole console;
};

// The caller's record in the node file, as the door left it.
std::optional<session::UserRecord> userRecordIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    session::UserRecord u;
    // A file shorter than one record gives nullopt, never a half-filled record.
    if (!in.read(reinterpret_cast<char*>(u.bytes.data()), std::streamsize(u.SIZE))) return std::nullopt;
    return u;
}
using Calls = std::map<pid_t, Call>;

// The lowest node in 1..nodes that no call holds; 0 when all are busy.
int freeNode(const Calls& calls, int nodes) {
    for (int n = 1; n <= nodes; ++n) {
        bool busy = false;
        // With nodes 1 and 3 held out of 4, the second round finds no holder and 2 is returned.
        for (const auto& [pid, c] : calls) busy |= c.node == n;
        if (!busy) return n;
    }
    return 0;
}

// The board's terminal and everything it shows, for one listen.
struct Board {
    // These three refer to listenForCallers' own parameters, so a Board must not outlive that
    // call.
    const std::string& dir;
    const ListenOptions& opt;
    const std::vector<std::string>& command;
    Calls calls;
    NodeSpy spy;
};

void event(Board& b, const std::string& line) { spyEvent(b.spy, line); }

// Writes the caller's node files and starts a door on the caller's line,
// with a console of its own.
void answerCaller(Board& b, int cfd) {
    int node = freeNode(b.calls, b.opt.nodes);
    // A busy caller is turned away before any node file is touched.
    if (node == 0) {
        const char busyText[] = "All nodes are busy, please call back later.\r\n";
        (void)!write(cfd, busyText, sizeof busyText - 1);
        close(cfd);
        return;
    }
    NodeSettings s = b.opt.caller;
    s.node = node;
    // The caller is remote and on COM1, which is where startDoor puts the line.
    s.local = false;
    s.com = 1;
    std::string err = createBoard(b.dir, s);
    NodeConsole console;
    int slave = -1;
    // The console is opened only once the files are written; both steps report through `err`, so
    // one test covers them.
    if (err.empty()) openConsole(console, slave, err);
    if (!err.empty()) {
        event(b, "gantry-board: " + err);
        close(cfd);
        return;
    }
    std::vector<std::string> cmd;
    withNodeSwitch(b.command, node, cmd);  // checked before the first caller
    // Taken after createBoard, so the later comparison shows what changed during the call and not
    // what the board itself wrote.
    auto before = fieldsOf(userFileName(b.dir, node));
    pid_t pid = startDoor(b.dir, cmd, cfd, b.opt.charset, slave);
    // The child has its own copy. Closing this one keeps the board from holding the door's end of
    // the console open.
    close(slave);
    event(b, "node " + std::to_string(node) + ": caller connected, door pid " + std::to_string(pid));
    b.calls[pid] = Call{node, cfd, before, s.name, std::time(nullptr), s.minutes, console};
}

// Passes on what each door drew: into its console's text, and to the sysop
// watching it.
void serveConsoles(Board& b, const std::vector<pollfd>& fds) {
    for (auto& [pid, c] : b.calls) {
        for (const pollfd& p : fds) {
            // Consoles are matched by descriptor, not by position, since the list may also hold
            // the listener and the keyboard. A call answered after the poll is not in the list and
            // waits for the next round.
            if (p.fd != c.console.master || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::string drawn;
            // A console that has ended is closed while its call stays in the map: only
            // reapEndedDoors frees the node. Text drawn before the end is still shown below.
            if (!drainConsole(c.console, drawn)) closeConsole(c.console);
            if (b.spy.attached == c.node) spyShow(b.spy, drawn);
        }
    }
}

std::vector<SpyRow> spyRows(const Board& b) {
    std::vector<SpyRow> rows;
    std::time_t now = std::time(nullptr);
    for (int n = 1; n <= b.opt.nodes; ++n) {
        SpyRow r;
        r.node = n;
        for (const auto& [pid, c] : b.calls) {
            if (c.node != n) continue;
            r.busy = true;
            r.caller = c.caller;
            // Whole minutes by the board's clock: 60 granted and 150 seconds gone gives 60 - 2 =
            // 58.
            r.minutesLeft = c.minutes - int((now - c.started) / 60);
            r.doing = consoleActivity(c.console, now);
        }
        rows.push_back(r);
    }
    return rows;
}

// `pid` is written only on a hit. The pointer leads into the map and is good until that call is
// erased.
const Call* callOn(const Board& b, int node, pid_t* pid) {
    for (const auto& [p, c] : b.calls)
        if (c.node == node) {
            *pid = p;
            return &c;
        }
    return nullptr;
}

// The sysop's keys on the board's terminal; false when the sysop quits.
bool serveSysop(Board& b) {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return true;
    // The results are acted on in the order attach, keys, detach, so keys read together with a
    // detach still go to the door watched until then.
    SpyKeys k = spyKeys(b.spy, std::string(buf, size_t(n)), spyRows(b));
    pid_t pid = 0;
    if (k.attach) {
        if (const Call* c = callOn(b, k.attach, &pid)) {
            spyAttach(b.spy, k.attach);
            redrawConsole(c->console, pid);
        }
    }
    if (!k.toDoor.empty())
        if (const Call* c = callOn(b, b.spy.attached, &pid)) typeToConsole(c->console, k.toDoor);
    if (k.detach) spyDetach(b.spy);
    return !k.quit;
}

// Reports every door that has ended and hangs its caller up; the number of
// calls that ended.
int reapEndedDoors(Board& b) {
    int ended = 0;
    int status = 0;
    // Several doors may have ended since the last look, so this collects until none is left,
    // without blocking.
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        auto it = b.calls.find(pid);
        if (it == b.calls.end()) continue;
        Call& c = it->second;
        std::string drawn;
        // Fetches the door's last output before the console is closed.
        if (c.console.master >= 0) drainConsole(c.console, drawn);
        if (b.spy.attached == c.node) {
            spyShow(b.spy, drawn);
            spyDetach(b.spy);
        }
        closeConsole(c.console);
        int code = exitCodeOf(status);
        event(b, "node " + std::to_string(c.node) + ": door ended with exit code " +
                     std::to_string(code));
        // The files are read while the call still holds its node, so no new caller's settings can
        // have replaced them.
        for (const std::string& line : changes(userFileName(b.dir, c.node), c.before)) event(b, line);
        logCall(b.opt.logPath, CallRecord{c.node, c.caller, c.started, std::time(nullptr), code,
                                          userRecordIn(userFileName(b.dir, c.node))});
        close(c.fd);  // the board hangs the caller up
        // Frees the node. `c` refers into this entry, so nothing may use it afterwards.
        b.calls.erase(it);
        ++ended;
    }
    return ended;
}

// A flag of this type is what a signal handler may portably write; the loop does the real work.
volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// A board stopped by a signal puts its terminal back and hangs its callers
// up through their doors, which end at once on SIGHUP.
void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = requestStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// How long doors told to hang up may take before the board leaves anyway.
constexpr int STOP_GRACE_SECONDS = 10;

void hangUpAll(Board& b) {
    // Sends every door the signal first, so that they all wind down within the same grace period.
    for (const auto& [pid, c] : b.calls) kill(pid, SIGHUP);
    std::time_t until = std::time(nullptr) + STOP_GRACE_SECONDS;
    while (!b.calls.empty() && std::time(nullptr) < until) {
        std::vector<pollfd> fds;
        for (const auto& [pid, c] : b.calls)
            if (c.console.master >= 0) fds.push_back({c.console.master, POLLIN, 0});
        poll(fds.data(), nfds_t(fds.size()), ACCEPT_POLL_MS);
        // Consoles are still drained while waiting, because a door blocked on writing to a full
        // console could not end.
        serveConsoles(b, fds);
        reapEndedDoors(b);
    }
}

}  // namespace

int runDoor(const std::string& dir, int node, const std::vector<std::string>& command,
            const std::string& logPath) {
    std::string userFile = userFileName(dir, node), configFile = configFileName(dir, node);
    auto userBefore = fieldsOf(userFile), configBefore = fieldsOf(configFile);
    auto recordBefore = userRecordIn(userFile);
    std::time_t started = std::time(nullptr);
    // No line is handed over, so the character set has no effect and the door uses this terminal
    // as it is.
    pid_t pid = startDoor(dir, command, -1, pc::Charset::CP437);
    if (pid < 0) {
        std::fprintf(stderr, "gantry-board: fork failed: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
    // A signal may interrupt the wait, in which case the door is still running and the wait is
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = exitCodeOf(status);
    logCall(logPath, CallRecord{node, recordBefore ? recordBefore->userName().str() : "", started,
                                std::time(nullptr), code, userRecordIn(userFile)});
    std::printf("door ended with exit code %d\n%s:\n", code, userFile.c_str());
    printChanges(userFile, userBefore);
    std::printf("%s:\n", configFile.c_str());
    printChanges(configFile, configBefore);
    return code;
}

int listenForCallers(const std::string& dir, const ListenOptions& opt,
                     const std::vector<std::string>& command) {
    std::vector<std::string> cmd;
    // Tried with the highest node because its number has the most digits: if that command fits the
    // DOS tail, it fits for every lower node.
    if (std::string err = withNodeSwitch(command, opt.nodes, cmd); !err.empty()) {
        std::fprintf(stderr, "gantry-board: %s\n", err.c_str());
        return 1;
    }
    int lfd = listenSocket(opt);
    if (lfd < 0) {
        std::fprintf(stderr, "gantry-board: cannot listen on %s:%d: %s\n", opt.bind.c_str(),
                     opt.port, std::strerror(errno));
        return 1;
    }
    Board b{dir, opt, command, {}, {}};
    installStopHandlers();
    spyStart(b.spy, "gantry-board: answering telnet callers on " + opt.bind + ":" +
                        std::to_string(opt.port) + ", nodes 1-" + std::to_string(opt.nodes));
    int ended = 0;
    bool running = true;
    // maxCalls counts calls that have ended, not callers accepted, so others may still be
    // connected when the loop stops.
    while (running && !stopRequested && (opt.maxCalls < 0 || ended < opt.maxCalls)) {
        // Slot 0 must stay the listener and slot 1 the keyboard when the spy is active, since both
        // are read by index below.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        if (b.spy.active) fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (const auto& [pid, c] : b.calls)
            if (c.console.master >= 0) fds.push_back({c.console.master, POLLIN, 0});
        spyDraw(b.spy, spyRows(b));
        // Returns at the latest after the timeout, so ended doors are reaped even when nothing
        // else happens. The revents start at zero, so a poll cut short finds nothing to do.
        poll(fds.data(), nfds_t(fds.size()), ACCEPT_POLL_MS);
        if (fds[0].revents & POLLIN) {
            // Close-on-exec keeps this socket out of the other callers' doors; startDoor clears it
            // only in the child that owns the call.
            int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd >= 0) answerCaller(b, cfd);
        }
        if (b.spy.active && (fds[1].revents & POLLIN)) running = serveSysop(b);
        serveConsoles(b, fds);
        ended += reapEndedDoors(b);
    }
    // Stops taking callers before the present ones are hung up. The spy stops last because
    // hangUpAll still reports through it.
    close(lfd);
    hangUpAll(b);
    spyStop(b.spy);
    return 0;
}

}  // namespace board
