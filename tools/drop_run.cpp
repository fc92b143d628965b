#include "tools/drop_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/door_process.h"
#include "tools/session_log.h"

namespace board {

namespace {

// The door's node switch picks file names only; the private directory holds
// one node, so every caller is node 0 there whatever the board's node is.
constexpr int PRIVATE_NODE = 0;
// PCEXPRESS plus its backslash must fit the door's 79-character directory.
constexpr size_t BBS_DIRECTORY_MAX = 78;
// gantry-board's own faults end with 1, as a malformed drop file does.
constexpr int WRITE_BACK_FAILED_EXIT_CODE = 1;

volatile sig_atomic_t doorPid = 0;
// What a board sends to end a session, meant for the door.
constexpr int FORWARDED[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// A signal sent to us by a process (the board ending the session) is meant
// for the door. One from the terminal (Ctrl-C, a hang-up) already reached the
// door through its process group, and must not arrive twice.
void forwardSignal(int sig, siginfo_t* info, void*) {
    if (doorPid > 0 && info && info->si_code <= 0) kill(pid_t(doorPid), sig);
}

void installForwarding() {
    struct sigaction sa {};
    sa.sa_sigaction = forwardSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : FORWARDED) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void restoreDefaults() {
    for (int sig : FORWARDED) signal(sig, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
}

// A DOOR.SYS of 52 lines is about 1 KiB; anything near this size is not a
// drop file, and reading it whole would be a board's mistake made costly.
constexpr off_t DROP_FILE_MAX = 64 * 1024;

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Reads a drop file: a regular file of at most DROP_FILE_MAX bytes. The open
// does not block, so a FIFO in its place is refused instead of waited on.
bool readFile(const std::string& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > DROP_FILE_MAX) {
        error = path + ": " +
                (!S_ISREG(st.st_mode) ? std::string("is ") + fileKind(st.st_mode) + ", not a drop file"
                                      : "is " + std::to_string(st.st_size) +
                                            " bytes; a drop file has at most " +
                                            std::to_string(DROP_FILE_MAX));
        ::close(fd);
        return false;
    }
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = "cannot read " + path + ": " + std::strerror(errno);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        if (out.size() > size_t(DROP_FILE_MAX)) break;  // grew while we read
    }
    ::close(fd);
    return error.empty();
}

bool writeWhole(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// Writes the new drop file beside the old one and renames it over, so the
// board finds either the file it wrote or the whole new one, never a file
// cut short by a full disk. The new file keeps the old one's mode (and its
// owner, where we may set it); a symlinked drop file is replaced at the
// link's target.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& error) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    struct stat st {};
    if (ec || stat(target.c_str(), &st) != 0) {
        error = "cannot write back " + path + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write back " + path + ": " + std::strerror(errno);
        return false;
    }
    (void)!fchown(fd, st.st_uid, st.st_gid);
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && writeWhole(fd, bytes) && fsync(fd) == 0;
    int why = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(name.data(), target.c_str()) == 0) return true;
    if (ok) why = errno;
    ::unlink(name.data());
    error = "cannot write back " + path + " (" + std::strerror(why) + "); it is left as the board wrote it";
    return false;
}

bool isSocketFd(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

constexpr char PRIVATE_DIR_PREFIX[] = "gantry-node-";

// Where private node directories are made, in the order tried: $TMPDIR
// (else /tmp), then beside the door.
std::vector<std::string> privateDirBases() {
    const char* tmp = std::getenv("TMPDIR");
    return {tmp && *tmp ? tmp : "/tmp", "."};
}

// The board's pid in a private directory's name "gantry-node-PID-XXXXXX",
// or 0 when the name is not one of ours.
pid_t ownerOfPrivateDir(const std::string& name) {
    const size_t prefix = sizeof PRIVATE_DIR_PREFIX - 1;
    if (name.compare(0, prefix, PRIVATE_DIR_PREFIX) != 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix, &end, 10);
    return pid > 0 && pid <= INT_MAX && *end == '-' ? pid_t(pid) : 0;
}

// The private node directory: in $TMPDIR, or beside the door when the
// temporary directory is not on the PC's drive C: or its DOS path is too long.
// Its name carries our pid, so a later run can tell it from a live board's.
std::string makePrivateDir(std::string& error) {
    for (const std::string& base : privateDirBases()) {
        std::error_code ec;
        std::string abs = std::filesystem::absolute(base, ec).lexically_normal().string();
        if (ec || !onDriveC(abs)) continue;
        std::string pattern = (abs.back() == '/' ? abs : abs + "/") + PRIVATE_DIR_PREFIX +
                              std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) continue;
        std::string dir = buf.data();
        if (dosPathOf(dir).size() <= BBS_DIRECTORY_MAX) return dir;
        std::filesystem::remove_all(dir, ec);
    }
    error = "cannot make a private node directory on drive C: with a DOS path of at most " +
            std::to_string(BBS_DIRECTORY_MAX) + " characters (in $TMPDIR or here)";
    return {};
}

// Signals are held while the door is forked, so one that comes before we
// know the door's pid still reaches it.
sigset_t forwardedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : FORWARDED) sigaddset(&set, sig);
    return set;
}

pid_t startDoor(const DoorLaunch& launch, int keepFd) {
    sigset_t held = forwardedSet(), before;
    sigprocmask(SIG_BLOCK, &held, &before);
    pid_t board = getpid();
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) doorPid = pid;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return pid;
    }
    dieWithBoard(board);
    restoreDefaults();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    for (const std::string& name : launch.unset) unsetenv(name.c_str());
    for (const auto& [name, value] : launch.set) setenv(name.c_str(), value.c_str(), 1);
    if (keepFd >= 0) keepAcrossExec(keepFd);
    execDoor(launch.command);
}

int waitForDoor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return exitCodeOf(status);
}

session::NodeConfigRecord configFor(const DropRunOptions& opt, const DropFile& d,
                                 const std::string& dir) {
    NodeSettings s = opt.board;
    if (s.displayPath.empty()) s.displayPath = installedDisplayPath();
    if (!opt.boardNameGiven && !d.bbsId.empty()) s.boardName = d.bbsId;
    if (!opt.sysopGiven && !d.sysopName.empty()) s.sysopName = d.sysopName;
    return makeNodeConfig(s, dir);
}

// The caller's record as the door wrote it back; nothing when it did not.
std::optional<session::UserRecord> returnedRecord(const std::string& dir) {
    std::string bytes, error;
    session::UserRecord returned;
    if (!readFile(userFileName(dir, PRIVATE_NODE), bytes, error) || bytes.size() < returned.SIZE)
        return std::nullopt;
    std::copy_n(bytes.begin(), returned.SIZE, returned.bytes.begin());
    return returned;
}

// Puts the session's changes into the drop file's lines; false (with the
// line on stderr) when the file could not be replaced.
bool writeBack(const DropRunOptions& opt, const DropFile& d, const std::string& original,
               const session::UserRecord& sent, const std::optional<session::UserRecord>& returned) {
    // The door wrote nothing back: the drop file stays as the board wrote it.
    if (!returned) return true;
    auto lines = writeBackLines(d, sent, *returned);
    if (lines.empty()) return true;
    std::string error;
    if (replaceFile(opt.dropPath, rewriteLines(original, lines), error)) return true;
    std::fprintf(stderr, "gantry-board: %s\n", error.c_str());
    return false;
}

}  // namespace

bool remoteSession(const DropRunOptions& opt, const DropFile& d) {
    return opt.stdio || opt.handle >= 0 || d.comm != CommType::LOCAL;
}

std::string planLaunch(const DropRunOptions& opt, const DropFile& d, const std::string& nodeDosDir,
                       const std::vector<std::string>& command, DoorLaunch& launch) {
    launch = DoorLaunch{};
    launch.set.push_back({"PCEXPRESS", nodeDosDir});
    if (std::string err = withNodeSwitch(command, PRIVATE_NODE, launch.command); !err.empty())
        return err;
    if (opt.stdio) {
        // The caller owns stdin and stdout: the sysop's console must neither
        // draw on stdout nor read keys from stdin.
        launch.set.push_back({"PC_COM1", "stdio" + lineFlags(opt.telnet.value_or(false), opt.charset)});
        launch.set.push_back({"PC_CONSOLE", "headless"});
        return {};
    }
    if (!remoteSession(opt, d)) {
        launch.unset.push_back("PC_COM1");
        return {};
    }
    int fd = opt.handle >= 0 ? opt.handle : d.handle;
    if (fd < 0)
        return opt.dropPath + " line 1: names COM" + std::to_string(d.comPort) +
               ": (a remote caller), but a DOOR.SYS holds no connection handle: give --handle N "
               "(the caller's socket or tty) or --stdio";
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        std::string why = std::strerror(errno);
        if (opt.handle >= 0) return "--handle " + std::to_string(fd) + " is not open: " + why;
        return opt.dropPath + " line 2: the caller's handle " + std::to_string(fd) +
               " is not open (" + why + "): the board must leave it open for the door";
    }
    bool telnet = opt.telnet.value_or(d.kind == DropKind::DOOR32 ? d.comm == CommType::TELNET
                                                                 : isSocketFd(fd));
    launch.set.push_back({"PC_COM1", "fd:" + std::to_string(fd) + lineFlags(telnet, opt.charset)});
    return {};
}

namespace {

// The drop file's bytes and what they say; false (with the line on stderr)
// when it cannot be read or is malformed.
bool readDropFile(const DropRunOptions& opt, std::string& original, DropFile& d) {
    std::string error;
    if (!readFile(opt.dropPath, original, error)) {
        std::fprintf(stderr, "gantry-board: %s\n", error.c_str());
        return false;
    }
    DropError fault;
    if (!parseDropFile(opt.kind, original, d, fault)) {
        std::fprintf(stderr, "gantry-board: %s line %d: %s\n", opt.dropPath.c_str(), fault.line,
                     fault.what.c_str());
        return false;
    }
    return true;
}

// Writes the node files into the private directory, runs the door on them
// and writes its changes back to the drop file; the door's exit code, or 1.
int runInPrivateDir(const DropRunOptions& opt, const DropFile& d, const std::string& original,
                    const std::string& dir, const std::vector<std::string>& command) {
    DoorLaunch launch;
    std::string error = planLaunch(opt, d, dosPathOf(dir), command, launch);
    session::UserRecord sent = userRecordFor(d);
    sent.setLocalSession(!remoteSession(opt, d));
    if (error.empty()) error = writeNodeRecords(dir, PRIVATE_NODE, sent, configFor(opt, d, dir));
    if (!error.empty()) {
        std::fprintf(stderr, "gantry-board: %s\n", error.c_str());
        return 1;
    }
    installForwarding();
    int keep = opt.stdio || !remoteSession(opt, d) ? -1 : opt.handle >= 0 ? opt.handle : d.handle;
    pid_t pid = startDoor(launch, keep);
    if (pid < 0) {
        std::fprintf(stderr, "gantry-board: cannot start the door: %s\n", std::strerror(errno));
        return 1;
    }
    CallRecord call{int(d.node), d.callerName(), std::time(nullptr), 0, 0, std::nullopt};
    call.exitCode = waitForDoor(pid);
    call.ended = std::time(nullptr);
    doorPid = 0;
    call.returned = returnedRecord(dir);
    logCall(opt.logPath, call);
    // A board that reads an unchanged drop file after a failed write-back
    // would lose the session's changes unknowingly: the exit status says so.
    if (!writeBack(opt, d, original, sent, call.returned)) return WRITE_BACK_FAILED_EXIT_CODE;
    return call.exitCode;
}

}  // namespace

std::vector<std::string> removeStalePrivateDirs() {
    std::vector<std::string> removed;
    for (const std::string& base : privateDirBases()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
            pid_t owner = ownerOfPrivateDir(entry.path().filename().string());
            struct stat st {};
            if (owner == 0 || lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_uid != geteuid())
                continue;
            if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // that board still runs
            std::error_code rmErr;
            std::filesystem::remove_all(entry.path(), rmErr);
            if (!rmErr) removed.push_back(entry.path().string());
        }
    }
    return removed;
}

int runFromDropFile(const DropRunOptions& opt, const std::vector<std::string>& command) {
    std::string original, error;
    DropFile d;
    if (!readDropFile(opt, original, d)) return 1;
    removeStalePrivateDirs();
    std::string dir = makePrivateDir(error);
    if (dir.empty()) {
        std::fprintf(stderr, "gantry-board: %s\n", error.c_str());
        return 1;
    }
    int code = runInPrivateDir(opt, d, original, dir, command);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
}

}  // namespace board
