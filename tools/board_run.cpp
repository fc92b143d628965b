#include "tools/board_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "tools/session_log.h"

namespace board {

namespace {

// How long one look for a new caller may block before ended doors are reaped.
constexpr int ACCEPT_POLL_MS = 200;
constexpr int LISTEN_BACKLOG = 16;

std::map<std::string, std::string> fieldsOf(const std::string& path) {
    std::string error;
    std::map<std::string, std::string> m;
    if (auto f = dumpFile(path, error))
        for (auto& [k, v] : *f) m[k] = v;
    return m;
}

void printChanges(const std::string& path, const std::map<std::string, std::string>& before) {
    auto after = fieldsOf(path);
    int changed = 0;
    for (auto& [k, v] : after) {
        auto it = before.find(k);
        std::string old = it == before.end() ? "(none)" : it->second;
        if (old == v) continue;
        std::printf("  %s: %s -> %s\n", k.c_str(), old.c_str(), v.c_str());
        ++changed;
    }
    if (changed == 0) std::printf("  (unchanged)\n");
}

// Starts the door; `lineFd` (or -1) is handed over as COM1 with telnet on.
pid_t startDoor(const std::string& dir, const std::vector<std::string>& command, int lineFd,
                pc::Charset charset) {
    pid_t board = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    dieWithBoard(board);
    setenv("PCEXPRESS", dosPathOf(dir).c_str(), 1);
    if (lineFd >= 0) {
        keepAcrossExec(lineFd);
        setenv("PC_COM1", ("fd:" + std::to_string(lineFd) + lineFlags(true, charset)).c_str(), 1);
    }
    execDoor(command);
}

int listenSocket(const ListenOptions& opt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(opt.port));
    if (inet_pton(AF_INET, opt.bind.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Call {
    int node;
    int fd;
    std::map<std::string, std::string> before;
    std::string caller;
    std::time_t started;
};

// The caller's record in the node file, as the door left it.
std::optional<session::UserRecord> userRecordIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    session::UserRecord u;
    if (!in.read(reinterpret_cast<char*>(u.bytes.data()), std::streamsize(u.SIZE))) return std::nullopt;
    return u;
}
using Calls = std::map<pid_t, Call>;

// The lowest node in 1..nodes that no call holds; 0 when all are busy.
int freeNode(const Calls& calls, int nodes) {
    for (int n = 1; n <= nodes; ++n) {
        bool busy = false;
        for (const auto& [pid, c] : calls) busy |= c.node == n;
        if (!busy) return n;
    }
    return 0;
}

// Writes the caller's node files and starts a door on the caller's line.
void answerCaller(const std::string& dir, const ListenOptions& opt,
                  const std::vector<std::string>& command, int cfd, Calls& calls) {
    int node = freeNode(calls, opt.nodes);
    if (node == 0) {
        const char busyText[] = "All nodes are busy, please call back later.\r\n";
        (void)!write(cfd, busyText, sizeof busyText - 1);
        close(cfd);
        return;
    }
    NodeSettings s = opt.caller;
    s.node = node;
    s.local = false;
    s.com = 1;
    if (std::string err = createBoard(dir, s); !err.empty()) {
        std::fprintf(stderr, "gantry-board: %s\n", err.c_str());
        close(cfd);
        return;
    }
    std::vector<std::string> cmd;
    withNodeSwitch(command, node, cmd);  // checked before the first caller
    auto before = fieldsOf(userFileName(dir, node));
    pid_t pid = startDoor(dir, cmd, cfd, opt.charset);
    std::printf("node %d: caller connected, door pid %d\n", node, int(pid));
    std::fflush(stdout);
    calls[pid] = Call{node, cfd, before, s.name, std::time(nullptr)};
}

// Reports every door that has ended and hangs its caller up; the number of
// calls that ended.
int reapEndedDoors(const std::string& dir, const std::string& logPath, Calls& calls) {
    int ended = 0;
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        auto it = calls.find(pid);
        if (it == calls.end()) continue;
        Call& c = it->second;
        int code = exitCodeOf(status);
        std::printf("node %d: door ended with exit code %d\n", c.node, code);
        printChanges(userFileName(dir, c.node), c.before);
        logCall(logPath, CallRecord{c.node, c.caller, c.started, std::time(nullptr), code,
                                    userRecordIn(userFileName(dir, c.node))});
        std::fflush(stdout);
        close(c.fd);  // the board hangs the caller up
        calls.erase(it);
        ++ended;
    }
    return ended;
}

}  // namespace

int runDoor(const std::string& dir, int node, const std::vector<std::string>& command,
            const std::string& logPath) {
    std::string userFile = userFileName(dir, node), configFile = configFileName(dir, node);
    auto userBefore = fieldsOf(userFile), configBefore = fieldsOf(configFile);
    auto recordBefore = userRecordIn(userFile);
    std::time_t started = std::time(nullptr);
    pid_t pid = startDoor(dir, command, -1, pc::Charset::CP437);
    if (pid < 0) {
        std::fprintf(stderr, "gantry-board: fork failed: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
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
    std::printf("gantry-board: answering telnet callers on %s:%d, nodes 1-%d\n", opt.bind.c_str(),
                opt.port, opt.nodes);
    std::fflush(stdout);
    Calls calls;
    int ended = 0;
    while (opt.maxCalls < 0 || ended < opt.maxCalls) {
        pollfd p{lfd, POLLIN, 0};
        poll(&p, 1, ACCEPT_POLL_MS);
        if (p.revents & POLLIN) {
            int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd >= 0) answerCaller(dir, opt, command, cfd, calls);
        }
        ended += reapEndedDoors(dir, opt.logPath, calls);
    }
    close(lfd);
    return 0;
}

}  // namespace board
