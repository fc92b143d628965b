// Program execution: EXEC (4Bh) and the return code (4Dh). The child is
// built in conventional memory as DOS builds it (environment copy, PSP in
// the largest free block, inherited handles), then run: an in-process
// stand-in, the host shell behind Z:\COMMAND.COM, or a host program.
#include "pc/dos_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>

#include "pc/ascii.h"
#include "pc/console.h"
#include "pc/cpu.h"
#include "pc/dos_files.h"
#include "pc/dos_memory.h"
#include "pc/dos_paths.h"
#include "pc/dos_state.h"
#include "pc/memory.h"
#include "pc/serial.h"

namespace pc {

namespace {

using ascii::CR;
constexpr uint8_t DOS_INT = 0x21;
constexpr uint8_t FN_CLOSE = 0x3E;
constexpr uint8_t FN_ALLOCATE = 0x48;
constexpr uint8_t FN_FREE = 0x49;
constexpr uint16_t ERROR_BAD_ENVIRONMENT = 0x0A;
constexpr uint16_t ERROR_BAD_FORMAT = 0x0B;
// What DOS keeps in a child's PSP and puts back at its end: INT 22h
// (terminate address), 23h (Ctrl-C) and 24h (critical error).
constexpr uint8_t FIRST_PROCESS_VECTOR = 0x22;
constexpr const char* DEFAULT_SHELL = "/bin/sh";
// The prompt made from PROMPT, kept where bash's PROMPT_COMMAND finds it.
constexpr const char* SAVED_PS1 = "GANTRY_PS1";
constexpr const char* FALLBACK_HOST_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr int EXEC_FAILED_STATUS = 127;
constexpr int HIGH_FD = 10;  // where the child parks fds before placing 0-2

struct ExecState {
    std::map<std::string, StandInProgram> standIns;  // upper-case DOS path -> program
    ExecRecord last;
};
ExecState g_exec;

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The first entry with the name wins, whatever its case; strings without '=' are passed over.
std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& e : env)
        if (e.find('=') != std::string::npos && asciiEqualNoCase(nameOf(e), name))
            return e.substr(e.find('=') + 1);
    return {};
}

// --- the child in memory ------------------------------------------------------------

struct Child {
    uint16_t psp = 0;
    uint16_t paragraphs = 0;
    uint16_t envSeg = 0;
    uint16_t parentPsp = 0;
    FarPtr parentDta;
    FarPtr vectors[3];  // INT 22h-24h as the parent had them
    std::string program;
    std::string tail;
    std::vector<std::string> environment;
};

// DOS keeps the segment of the first memory control block in the word just before the list of
// lists.
uint16_t firstMcb() { return peek16(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF - 2)); }

// Walks the MCB chain and returns data segments, each one paragraph above its header. A header at
// 0100h with size 10h is followed by the next at 0111h. A bad signature ends the walk, and the
// loop bound ends one that runs in circles. The caller frees blocks only after the walk is over,
// so the chain does not change under it.
std::vector<uint16_t> blocksOwnedBy(uint16_t owner) {
    std::vector<uint16_t> out;
    uint16_t seg = firstMcb();
    for (int i = 0; i < 0xA000; ++i) {
        uint8_t sig = peek8(seg, mcb::SIGNATURE);
        if (sig != mcb::MORE && sig != mcb::LAST) break;
        if (peek16(seg, mcb::OWNER) == owner) out.push_back(uint16_t(seg + 1));
        if (sig == mcb::LAST) break;
        seg = uint16_t(seg + peek16(seg, mcb::SIZE) + 1);
    }
    return out;
}

// The strings of an environment block; false when it never ends within
// DOS's 32 KiB.
bool readEnvironment(uint16_t seg, std::vector<std::string>& out) {
    out.clear();
    uint32_t linear = uint32_t(seg) << 4;
    std::string s;
    for (uint32_t i = 0; i < ENVIRONMENT_MAX; ++i) {
        uint8_t c = *linearPtr(linear + i);
        if (c) {
            s += char(c);
            continue;
        }
        // An empty string, that is a second NUL in a row, ends the list.
        if (s.empty()) return true;
        out.push_back(s);
        s.clear();
    }
    return false;
}

// For the one string A=1 and the program C:\X.EXE the block is "A=1", 00, 00, 01 00, "C:\X.EXE",
// 00. With no strings it still starts with two NULs, so a reader looking for the double NUL finds
// it.
std::vector<uint8_t> environmentCopy(const std::vector<std::string>& strings, const std::string& program) {
    std::vector<uint8_t> block;
    for (const std::string& s : strings) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    }
    if (block.empty()) block.push_back(0);
    block.push_back(0);
    block.push_back(1);  // one string follows: the program's name (DOS 3+)
    block.push_back(0);
    block.insert(block.end(), program.begin(), program.end());
    block.push_back(0);
    return block;
}

// C:\DOORS\LONGNAME1.EXE gives LONGNAME: an MCB has room for eight characters. Without a separator
// find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole string.
std::string mcbName(const std::string& program) {
    std::string base = program.substr(program.find_last_of("\\/:") + 1);
    return upper(base.substr(0, base.find('.')).substr(0, 8));
}

// The child shares the parent's system file table entries instead of opening anything again. Each
// shared entry gains a reference, which the closes in endChild give back; without it the child's
// end would close the parent's files. The parent's table is reached through its pointer, since it
// may lie outside the PSP.
void inheritHandles(uint16_t parent, uint16_t child) {
    FarPtr table = peekFar(parent, psp_field::JFT_POINTER);
    uint16_t size = std::min<uint16_t>(peek16(parent, psp_field::JFT_SIZE), DEFAULT_JFT_SIZE);
    for (uint16_t h = 0; h < DEFAULT_JFT_SIZE; ++h) {
        uint8_t index = h < size ? peek8(table.seg, uint16_t(table.off + h)) : JFT_CLOSED;
        // The index comes from program memory, so its range is checked before it selects an entry.
        bool open = index < SFT_SIZE && dos().sft[index].kind != OpenFile::Kind::CLOSED;
        if (open && dos().sft[index].inherit)
            ++dos().sft[index].refs;
        else
            index = JFT_CLOSED;
        poke8(child, uint16_t(psp_field::JFT + h), index);
    }
    poke16(child, psp_field::JFT_SIZE, DEFAULT_JFT_SIZE);
    pokeFar(child, psp_field::JFT_POINTER, FarPtr{psp_field::JFT, child});
}

// A nil pointer gives 16 zero bytes. Sixteen is also the distance from FCB1 (5Ch) to FCB2 (6Ch),
// so the first copy stops where the second starts.
void copyFcb(FarPtr from, uint16_t psp, uint16_t off) {
    for (uint16_t i = 0; i < 16; ++i)
        poke8(psp, uint16_t(off + i), from.isNil() ? 0 : peek8(from.seg, uint16_t(from.off + i)));
}

// The whole PSP is zeroed first, so fields not set below read as 0. The parent's PSP must still be
// intact, because the CP/M call bytes and the handle table are taken from it.
void writeChildPsp(const Child& c, FarPtr fcb1, FarPtr fcb2) {
    uint16_t psp = c.psp;
    for (uint16_t i = 0; i < psp_field::SIZE; ++i) poke8(psp, i, 0);
    poke8(psp, psp_field::INT20, 0xCD);
    poke8(psp, psp_field::INT20 + 1, 0x20);
    poke16(psp, psp_field::MEMORY_TOP, uint16_t(psp + c.paragraphs));
    for (uint16_t i = 0; i < 5; ++i)
        poke8(psp, uint16_t(psp_field::CPM_CALL + i), peek8(c.parentPsp, uint16_t(psp_field::CPM_CALL + i)));
    pokeFar(psp, psp_field::SAVED_INT22, c.vectors[0]);
    pokeFar(psp, psp_field::SAVED_INT23, c.vectors[1]);
    pokeFar(psp, psp_field::SAVED_INT24, c.vectors[2]);
    poke16(psp, psp_field::PARENT, c.parentPsp);
    inheritHandles(c.parentPsp, psp);
    poke16(psp, psp_field::ENVIRONMENT, c.envSeg);
    pokeFar(psp, psp_field::PREVIOUS_PSP, FarPtr{0xFFFF, 0xFFFF});
    // The major version goes in the low byte, as 30h returns it in AL: 5.0 is stored as 0005h.
    poke16(psp, psp_field::DOS_VERSION, uint16_t(DOS_VERSION_MAJOR | (DOS_VERSION_MINOR << 8)));
    poke8(psp, psp_field::DOS_CALL, 0xCD);
    poke8(psp, psp_field::DOS_CALL + 1, 0x21);
    poke8(psp, psp_field::DOS_CALL + 2, 0xCB);
    copyFcb(fcb1, psp, psp_field::FCB1);
    copyFcb(fcb2, psp, psp_field::FCB2);
    std::string tail = c.tail.substr(0, COMMAND_TAIL_LIMIT);
    // The length byte leaves out the CR: a tail of " /X" is stored as 03 20 2F 58 0D.
    poke8(psp, psp_field::TAIL, uint8_t(tail.size()));
    for (size_t i = 0; i < tail.size(); ++i) poke8(psp, uint16_t(psp_field::TAIL + 1 + i), uint8_t(tail[i]));
    poke8(psp, uint16_t(psp_field::TAIL + 1 + tail.size()), CR);
}

// The environment copy first, then the largest free block for the PSP, as
// DOS loads a .COM program. 0 or 08h.
uint16_t createChild(Child& c, FarPtr fcb1, FarPtr fcb2) {
    std::vector<uint8_t> env = environmentCopy(c.environment, c.program);
    // Rounds up to whole paragraphs: 33 bytes need 3.
    uint16_t envParas = uint16_t((env.size() + 15) / 16), largest = 0;
    if (uint16_t e = memAllocate(envParas, mcb::OWNER_DOS, c.envSeg, largest)) return e;
    writeBlock(uint32_t(c.envSeg) << 4, env.data(), env.size());
    uint16_t probe = 0;
    // No free block can hold FFFFh paragraphs, so this call is made to fail and only reports the
    // largest block.
    memAllocate(0xFFFF, mcb::OWNER_DOS, probe, largest);
    if (largest < CHILD_MIN_PARAGRAPHS || memAllocate(largest, mcb::OWNER_DOS, c.psp, probe)) {
        // The environment block is already taken at this point and would be lost if it were not
        // given back.
        memFree(c.envSeg);
        return dos_error::INSUFFICIENT_MEMORY;
    }
    c.paragraphs = largest;
    // Both blocks were allocated in DOS's name because the child's PSP segment was not known yet.
    // Making the child their owner is what lets endChild find and free them. The signature is kept
    // as it was, since it says whether the block is the last in the chain.
    poke16(uint16_t(c.envSeg - 1), mcb::OWNER, c.psp);
    writeMcb(uint16_t(c.psp - 1), peek8(uint16_t(c.psp - 1), mcb::SIGNATURE), c.psp, largest,
             mcbName(c.program).c_str());
    writeChildPsp(c, fcb1, fcb2);
    return 0;
}

void enterChild(const Child& c) {
    dos().psp = c.psp;
    // A program starts with its DTA at offset 80h of its PSP, over the command tail. FarPtr takes
    // the offset first.
    dos().dta = FarPtr{psp_field::TAIL, c.psp};
}

// Closes what the child still has open and, unless it stays resident, frees
// everything it owns; the parent is current again.
void endChild(const Child& c, const StandInExit& end, uint8_t type) {
    // The close calls below act on the current PSP, and the program may have changed it while it
    // ran.
    dos().psp = c.psp;
    for (uint16_t h = 0; h < DEFAULT_JFT_SIZE; ++h) {
        if (peek8(c.psp, uint16_t(psp_field::JFT + h)) == JFT_CLOSED) continue;
        Regs r;
        r.setAh(FN_CLOSE);
        r.bx = h;
        intr(DOS_INT, r);
    }
    if (end.stayResident) {
        uint16_t largest = 0;
        // Resident memory is never cut below the PSP itself: a request for 0 paragraphs keeps 16.
        // No block is freed on this path, so the environment stays as well.
        memResize(c.psp, std::max<uint16_t>(end.residentParagraphs, psp_field::SIZE / 16), largest);
        type = termination::RESIDENT;
    } else {
        // This takes in blocks the child got with 48h and left behind, not just the two from
        // createChild.
        for (uint16_t seg : blocksOwnedBy(c.psp)) memFree(seg);
    }
    // The vectors come from the copy made before the child started, so what the child wrote into
    // its PSP has no effect on them.
    for (int i = 0; i < 3; ++i) setVector(uint8_t(FIRST_PROCESS_VECTOR + i), c.vectors[i]);
    dos().psp = c.parentPsp;
    dos().dta = c.parentDta;
    // A resident end (type 3) with code 2 is stored as 0302h.
    dos().lastTermination = uint16_t((type << 8) | end.code);
}

// --- host children --------------------------------------------------------------------

struct HostFds {
    int fd[3] = {-1, -1, -1};
    bool owned[3] = {false, false, false};
};

// DOS handles 0-2 of the (current) child as host fds.
HostFds hostFdsOfChild() {
    HostFds f;
    for (int h = 0; h < 3; ++h) {
        std::string device;
        int fd = dosHostFd(uint16_t(h), &device);
        if (fd < 0 && asciiEqualNoCase(device, "CON")) fd = h;
        if (fd < 0) {
            fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            f.owned[h] = fd >= 0;
        }
        f.fd[h] = fd;
    }
    return f;
}

void closeOwned(const HostFds& f) {
    for (int h = 0; h < 3; ++h)
        if (f.owned[h]) ::close(f.fd[h]);
}

// Takes errors from fork as well as those the child reports from chdir and execve. A missing
// working directory therefore gives 02h, just like a missing program.
uint16_t dosErrorOfErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return dos_error::FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return dos_error::ACCESS_DENIED;
        case ENOMEM:
        case E2BIG: return dos_error::INSUFFICIENT_MEMORY;
        default: return ERROR_BAD_FORMAT;  // the host will not run it
    }
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// final null is the end mark execve expects.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the forked child: fds 0-2 in place, everything else of ours closed,
// default signal handling, then the program. Reports errno on `errFd` when
// it cannot be run.
[[noreturn]] void execInChild(const HostFds& fds, int errFd, const std::string& dir, char* path, char** argv,
                              char** envp) {
    // Exec resets caught signals but keeps ignored ones ignored, so without this the program would
    // inherit the SIGINT and SIGQUIT settings of SignalsIgnored.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    // The signal mask survives exec too; a signal blocked here would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int parked[3];
    // All three are copied out of the way before any is placed, because placing one can overwrite
    // the source of another. With sources 1, 0, 2, putting 1 on 0 directly would destroy the 0
    // that is meant for 1. The copies also lack close-on-exec, so the placed descriptors survive
    // execve.
    for (int h = 0; h < 3; ++h) parked[h] = ::fcntl(fds.fd[h], F_DUPFD, HIGH_FD);
    for (int h = 0; h < 3; ++h)
        if (parked[h] >= 0) ::dup2(parked[h], h);
    // The report descriptor closes itself on a successful execve, which the parent sees as end of
    // file. The two ranges around it close everything else from 3 up, including the parked copies.
    int report = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    ::close_range(3, unsigned(report) - 1, 0);
    ::close_range(unsigned(report) + 1, ~0U, 0);
    // A directory that cannot be entered fails the start, rather than running the program
    // somewhere else.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        int err = errno;
        (void)!::write(report, &err, sizeof err);
        ::_exit(EXEC_FAILED_STATUS);
    }
    ::execve(path, argv, envp);
    // Reached only when execve failed. _exit is used so that the exit handlers and stdio buffers
    // copied from the parent do not run or get written twice.
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(EXEC_FAILED_STATUS);
}

// The errno the child reported, or 0 when it ran.
int startError(int readFd) {
    int err = 0;
    ssize_t n;
    do n = ::read(readFd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    // A successful start closes the pipe with nothing written, so read gives 0 and the result is
    // 0. This needs the parent's own write end closed beforehand, or read would wait forever.
    return n == ssize_t(sizeof err) ? err : 0;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// An interactive shell may have taken the terminal's foreground for its
// own jobs; the door's process group gets it back.
void reclaimTerminal() {
    // With standard input redirected there is no foreground group to take back through it.
    if (!::isatty(STDIN_FILENO)) return;
    pid_t fg = ::tcgetpgrp(STDIN_FILENO);
    if (fg < 0 || fg == ::getpgrp()) return;
    struct sigaction ignore {
    }, old{};
    // Calling tcsetpgrp from a background group raises SIGTTOU, which would stop this process;
    // with the signal ignored the call goes through.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::sigaction(SIGTTOU, &old, nullptr);
}

// Ctrl-C at the terminal reaches the whole foreground group. While an instance lives, this process
// ignores it and the child alone decides what it means; the destructor puts the old handling back.
struct SignalsIgnored {
    struct sigaction oldInt {
    }, oldQuit{};
    SignalsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, &oldInt);
        ::sigaction(SIGQUIT, &ignore, &oldQuit);
    }
    ~SignalsIgnored() {
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGQUIT, &oldQuit, nullptr);
    }
};

// DOS has one byte for the code, so a signal is folded in as shells do it: SIGKILL (9) gives 137.
// SIGINT gives 130 and is also reported as a Ctrl-C end.
void endOfStatus(int status, StandInExit& end, uint8_t& type) {
    if (WIFEXITED(status)) {
        end.code = uint8_t(WEXITSTATUS(status));
        type = termination::NORMAL;
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        end.code = uint8_t(128 + sig);
        type = sig == SIGINT ? termination::CTRL_C : termination::NORMAL;
    }
}

// A host program gets the words of the tail directly, with no shell between, so wildcards and $
// reach it unchanged.
HostCommand hostCommandFor(const HostPath& hp, const Child& c) {
    if (hp.commandProcessor) return commandProcessorCommand(c.tail, c.environment);
    HostCommand cmd;
    cmd.path = hp.host;
    cmd.argv.push_back(hp.host);
    for (const std::string& a : splitTail(c.tail)) cmd.argv.push_back(a);
    return cmd;
}

// Runs the host child to its end. 0 with `end` filled, or the DOS error of
// a start that failed.
uint16_t runHost(const HostPath& hp, const Child& c, StandInExit& end, uint8_t& type) {
    HostCommand cmd = hostCommandFor(hp, c);
    std::vector<std::string> env = hostEnvironment(c.environment, cmd.interactive);
    std::string dir = dosHostCurrentDirectory();
    g_exec.last.command = cmd;
    g_exec.last.environment = env;
    g_exec.last.directory = dir;
    // Argument and environment arrays are built before the fork, which leaves the child only
    // system calls to make.
    std::vector<std::string> argv = cmd.argv;
    std::vector<char*> argvp = cStrings(argv), envp = cStrings(env);
    std::string path = cmd.path;

    HostFds fds = hostFdsOfChild();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        closeOwned(fds);
        return dos_error::TOO_MANY_OPEN_FILES;
    }
    // The machine stands still while the child runs; what the lines hold
    // for the far side goes out first, as the modem would have sent it.
    serviceLines();
    // Output still in stdio buffers has to come out before the child writes its own.
    std::fflush(nullptr);
    consoleSuspend();
    pid_t pid;
    int status = 0, err = 0;
    {
        SignalsIgnored quiet;
        pid = ::fork();
        if (pid == 0) execInChild(fds, pipeFds[1], dir, path.data(), argvp.data(), envp.data());
        ::close(pipeFds[1]);
        if (pid > 0) {
            err = startError(pipeFds[0]);
            // The child is waited for even when it failed to start, or it would remain as a
            // zombie.
            status = waitFor(pid);
        } else {
            err = errno;
        }
        ::close(pipeFds[0]);
    }
    reclaimTerminal();
    consoleResume();
    closeOwned(fds);
    // The error goes first: a child that could not start also exits, with status 127, which would
    // otherwise pass for the program's own code.
    if (err) return dosErrorOfErrno(err);
    endOfStatus(status, end, type);
    return 0;
}

// --- EXEC ---------------------------------------------------------------------------

void readTail(FarPtr p, std::string& out) {
    out.clear();
    if (p.isNil()) return;
    // The length byte is capped, and a CR inside the counted text ends the tail early.
    uint8_t n = std::min<uint8_t>(peek8(p.seg, p.off), uint8_t(COMMAND_TAIL_LIMIT + 1));
    for (uint8_t i = 0; i < n; ++i) {
        uint8_t c = peek8(p.seg, uint16_t(p.off + 1 + i));
        if (c == CR) break;
        out += char(c);
    }
}

const StandInProgram* standInFor(const std::string& dosPath) {
    auto it = g_exec.standIns.find(upper(dosPath));
    return it == g_exec.standIns.end() ? nullptr : &it->second;
}

// Requests that can be refused are refused before memory is touched. Then the child is built, made
// current and run, and endChild makes the parent current again. Where the child runs in this
// process or on the host, the caller sees the same result: CF clear, with the code waiting for
// 4Dh.
void fnExec(Regs& r) {
    if (r.al() != EXEC_LOAD_AND_RUN) return dosFail(r, dos_error::INVALID_FUNCTION);
    std::string path;
    if (!readAsciz(r.ds, r.dx, path)) return dosFail(r, dos_error::PATH_NOT_FOUND);
    HostPath hp;
    if (uint16_t e = dosResolve(path, hp)) return dosFail(r, e);
    if (!hp.exists || hp.directory) return dosFail(r, dos_error::FILE_NOT_FOUND);
    if (!dos().psp) return dosFail(r, dos_error::INVALID_FUNCTION);

    Child c;
    c.parentPsp = dos().psp;
    c.parentDta = dos().dta;
    for (int i = 0; i < 3; ++i) c.vectors[i] = getVector(uint8_t(FIRST_PROCESS_VECTOR + i));
    c.program = hp.dos;
    uint16_t envSeg = peek16(r.es, uint16_t(r.bx + exec_block::ENVIRONMENT));
    // A segment of 0 in the parameter block means the child gets a copy of the parent's
    // environment. If the parent has none either, the copy is empty.
    if (!envSeg) envSeg = peek16(c.parentPsp, psp_field::ENVIRONMENT);
    if (envSeg && !readEnvironment(envSeg, c.environment)) return dosFail(r, ERROR_BAD_ENVIRONMENT);
    readTail(peekFar(r.es, uint16_t(r.bx + exec_block::TAIL)), c.tail);
    FarPtr fcb1 = peekFar(r.es, uint16_t(r.bx + exec_block::FCB1));
    FarPtr fcb2 = peekFar(r.es, uint16_t(r.bx + exec_block::FCB2));
    // From here on the child holds memory and handle references, so each way out below passes
    // through endChild.
    if (uint16_t e = createChild(c, fcb1, fcb2)) return dosFail(r, e);

    const StandInProgram* standIn = standInFor(hp.dos);
    g_exec.last = ExecRecord{};
    g_exec.last.program = hp.dos;
    g_exec.last.tail = c.tail;
    g_exec.last.standIn = standIn != nullptr;
    g_exec.last.environment = c.environment;
    g_exec.last.childPsp = c.psp;
    g_exec.last.childParagraphs = c.paragraphs;

    enterChild(c);
    StandInExit end;
    uint8_t type = termination::NORMAL;
    if (standIn) {
        StandInProgram program = *standIn;  // it may register or clear stand-ins itself
        end = program(StandInRun{c.psp, c.program, c.tail, c.environment});
    } else if (uint16_t e = runHost(hp, c, end, type)) {
        // The program never ran, but its blocks and inherited handles exist and must be released.
        // The stored termination is cleared so that 4Dh has no code to give for it.
        endChild(c, StandInExit{}, termination::NORMAL);
        dos().lastTermination = 0;
        return dosFail(r, e);
    }
    endChild(c, end, type);
    dosOk(r);
}

void fnReturnCode(Regs& r) {
    r.ax = dos().lastTermination;
    dos().lastTermination = 0;  // DOS gives the code only once
    dosOk(r);
}

// One word of a command line: blanks separate, double quotes group.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char ch : s) {
        if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (ch == ' ' || ch == '\t')) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += ch;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

// Inside single quotes sh expands nothing. A quote in the text has to close, escape and reopen
// them: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The dot must come after the last separator, so C:\A.BAT\RUN has no extension.
bool hasExtension(const std::string& path, const char* ext) {
    size_t dot = path.rfind('.');
    return dot != std::string::npos && path.find_first_of("\\/", dot) == std::string::npos &&
           asciiEqualNoCase(path.substr(dot), ext);
}

// "/C" text: the first word, when it names an existing DOS file, becomes its
// host path (batch files are run by sh).
std::string hostCommandText(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    size_t end = text.find_first_of(" \t", start);
    std::string first = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = end == std::string::npos ? std::string() : text.substr(end);
    // Only a word with a colon or backslash is taken for a DOS path; a plain name such as ls is
    // left for sh to find.
    if (first.find_first_of(":\\") == std::string::npos) return text.substr(start);
    HostPath hp;
    if (dosResolve(first, hp) || !hp.exists || hp.directory || hp.host.empty()) return text.substr(start);
    // C:\GO.BAT x becomes /bin/sh, the quoted host path and " x". The rest is not quoted, so sh
    // still sees redirections and wildcards in it.
    return (hasExtension(first, ".BAT") ? std::string(DEFAULT_SHELL) + " " : std::string()) +
           shellQuote(hp.host) + rest;
}

}  // namespace

void installExecFunctions() {
    auto& f = dos().functions;
    f[0x4B] = fnExec;
    f[0x4D] = fnReturnCode;
}

void registerStandIn(const std::string& dosPath, StandInProgram program) {
    HostPath hp;
    std::string key = dosResolve(dosPath, hp) == 0 ? hp.dos : dosPath;
    g_exec.standIns[upper(key)] = std::move(program);
}

void clearStandIns() { g_exec.standIns.clear(); }

// The reference is to the live record, which the next EXEC overwrites; copy it to compare two
// runs.
const ExecRecord& lastExec() { return g_exec.last; }

// Overwrites the child's block above its PSP and then all free memory, so nothing the parent left
// in freed blocks survives. Its own size is read from the MCB just below the PSP.
StandInExit scribbleFreeMemory(const StandInRun& run) {
    uint16_t own = peek16(uint16_t(run.psp - 1), mcb::SIZE);
    uint32_t past = uint32_t(run.psp + psp_field::SIZE / 16) << 4;
    fillBlock(past, SCRIBBLE_BYTE, (size_t(own) - psp_field::SIZE / 16) * 16);
    std::vector<uint16_t> taken;
    for (;;) {
        Regs r;
        // Asking for FFFFh paragraphs fails and leaves the largest free size in BX, which the
        // second call then takes. Blocks are held until the loop ends, so each round finds the
        // next largest; freeing them at once would yield the same block again and again.
        r.setAh(FN_ALLOCATE);
        r.bx = 0xFFFF;
        intr(DOS_INT, r);
        if (!r.carry()) {
            taken.push_back(r.ax);  // all of it in one piece (cannot happen below 1 MiB)
            continue;
        }
        if (r.bx == 0) break;
        uint16_t size = r.bx;
        r = Regs{};
        r.setAh(FN_ALLOCATE);
        r.bx = size;
        intr(DOS_INT, r);
        if (r.carry()) break;
        fillBlock(uint32_t(r.ax) << 4, SCRIBBLE_BYTE, size_t(size) * 16);
        taken.push_back(r.ax);
    }
    for (uint16_t seg : taken) {
        Regs r;
        r.setAh(FN_FREE);
        r.es = seg;
        intr(DOS_INT, r);
    }
    return StandInExit{};
}

std::vector<std::string> splitTail(const std::string& tail) { return words(tail); }

// Switches other than /C and /K are skipped up to the next blank, so /E:1024 /C DIR still runs
// DIR. /K is treated as /C and does not stay in the shell. Text may follow the letter directly, as
// in /CDIR. Without either switch an interactive shell is started.
HostCommand commandProcessorCommand(const std::string& tail, const std::vector<std::string>& environment) {
    HostCommand cmd;
    size_t i = 0;
    for (;;) {
        i = tail.find_first_not_of(" \t", i);
        if (i == std::string::npos || tail[i] != '/') break;
        char opt = i + 1 < tail.size() ? char(std::toupper(static_cast<unsigned char>(tail[i + 1]))) : 0;
        if (opt == 'C' || opt == 'K') {
            cmd.path = DEFAULT_SHELL;
            cmd.argv = {DEFAULT_SHELL, "-c", hostCommandText(tail.substr(i + 2))};
            return cmd;
        }
        i = tail.find_first_of(" \t", i);
        if (i == std::string::npos) break;
    }
    std::string shell = valueOf(environment, "SHELL");
    cmd.path = executable(shell) ? shell : std::string(DEFAULT_SHELL);
    cmd.argv = {cmd.path};
    cmd.interactive = true;
    return cmd;
}

std::string promptToPs1(const std::string& prompt) {
    std::string out;
    for (size_t i = 0; i < prompt.size(); ++i) {
        // A lone $ at the end has no code letter after it and is kept.
        if (prompt[i] != '$' || i + 1 == prompt.size()) {
            out += prompt[i];
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(prompt[++i]))) {
            case '_': out += '\n'; break;
            // The variable is left for the host shell to expand at each prompt, so the path
            // follows cd. $P$G becomes $PWD>.
            case 'p': out += "$PWD"; break;
            case 'g': out += '>'; break;
            case 'l': out += '<'; break;
            case 'b': out += '|'; break;
            case 'q': out += '='; break;
            case '$': out += '$'; break;
            case 'e': out += '\x1b'; break;
            case 'h': out += '\b'; break;
            default: break;  // drive, time, date, version: nothing the host prompt shows
        }
    }
    return out;
}

std::vector<std::string> hostEnvironment(const std::vector<std::string>& dosEnvironment, bool interactive) {
    std::vector<std::string> out;
    bool havePs1 = false, havePromptCommand = false;
    std::string prompt;
    for (const std::string& entry : dosEnvironment) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (asciiEqualNoCase(name, "PATH")) {
            std::string list;
            // Each directory between semicolons is translated on its own; those that do not
            // resolve to a host directory are dropped. at moves past the semicolon before any
            // continue, so the loop always advances.
            for (size_t at = 0; at <= value.size();) {
                size_t semi = std::min(value.find(';', at), value.size());
                HostPath hp;
                std::string dir = value.substr(at, semi - at);
                at = semi + 1;
                if (dir.empty() || dosResolve(dir, hp) || !hp.directory || hp.host.empty()) continue;
                // The added colons make whole entries match: /usr is not taken for present because
                // /usr/bin is.
                if ((":" + list + ":").find(":" + hp.host + ":") != std::string::npos) continue;
                list += (list.empty() ? "" : ":") + hp.host;
            }
            // With nothing left to translate, a standard host path is used so that commands can
            // still be found.
            out.push_back(name + "=" + (list.empty() ? std::string(FALLBACK_HOST_PATH) : list));
            continue;
        }
        if (asciiEqualNoCase(name, "TMP") || asciiEqualNoCase(name, "TEMP")) {
            HostPath hp;
            // A value that does not resolve is passed on unchanged, as it may already be a host
            // path.
            if (!dosResolve(value, hp) && hp.directory && !hp.host.empty()) value = hp.host;
        }
        if (name == "PS1") havePs1 = true;
        if (name == "PROMPT_COMMAND") havePromptCommand = true;
        if (asciiEqualNoCase(name, "PROMPT")) prompt = value;
        out.push_back(name + "=" + value);
    }
    // A PS1 set in the DOS environment wins over one made from PROMPT.
    if (!interactive || havePs1 || prompt.empty()) return out;
    const std::string ps1 = promptToPs1(prompt);
    out.push_back("PS1=" + ps1);
    // bash sets PS1 again in its start-up files (Debian's /etc/bash.bashrc
    // and every ~/.bashrc do), after it took ours from the environment; it
    // runs PROMPT_COMMAND before each prompt, after those files. Other
    // shells ignore it and keep PS1.
    if (!havePromptCommand) {
        out.push_back(std::string(SAVED_PS1) + "=" + ps1);
        // bash expands the saved variable once in this assignment, so the $PWD inside it stays as
        // text and is expanded only when the prompt is shown.
        out.push_back(std::string("PROMPT_COMMAND=PS1=$") + SAVED_PS1);
    }
    return out;
}

}  // namespace pc
