/*
 * Prepares a door's command and process and reads how it ended. withNodeSwitch builds and measures
 * the command before any fork; dieWithBoard and keepAcrossExec then set up the forked child, which
 * execDoor replaces with the door. exitCodeOf serves the parent once it has waited.
 */
#include "tools/door_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board {

std::string lineFlags(bool telnet, pc::Charset charset) {
    std::string flags = telnet ? ",telnet" : "";
    if (charset != pc::Charset::CP437) flags += std::string(",") + pc::charsetName(charset);
    return flags;
}

void keepAcrossExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

void dieWithBoard(pid_t board) {
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    // Had the board died before prctl took effect, no signal would ever come; a changed parent pid
    // shows that case.
    if (getppid() != board) _exit(CANNOT_RUN_EXIT_CODE);
}

namespace {

// -N3, /n3 ...: the door's node switch in any of its spellings.
bool isNodeSwitch(const std::string& arg) {
    return arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/') && (arg[1] == 'N' || arg[1] == 'n');
}

}  // namespace

std::string withNodeSwitch(const std::vector<std::string>& command, int node,
                           std::vector<std::string>& out) {
    out.clear();
    if (command.empty()) return "no door to run";
    out.push_back(command[0]);
    out.push_back("-N" + std::to_string(node));
    for (size_t i = 1; i < command.size(); ++i)
        if (!isNodeSwitch(command[i])) out.push_back(command[i]);
    size_t tail = 0;
    // Counts each argument with the space before it and leaves out the program: "-N3" and "/L"
    // make 4 + 3 = 7.
    for (size_t i = 1; i < out.size(); ++i) tail += 1 + out[i].size();
    if (tail <= DOS_COMMAND_TAIL_MAX) return {};
    return "the door's switches make a DOS command tail of " + std::to_string(tail) +
           " characters; DOS passes at most " + std::to_string(DOS_COMMAND_TAIL_MAX);
}

void execDoor(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& s : command) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "gantry-board: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit, unlike exit, does not flush output buffers or run exit handlers copied from the
    // board.
    _exit(CANNOT_RUN_EXIT_CODE);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return SIGNAL_EXIT_BASE + WTERMSIG(status);
    return 1;
}

}  // namespace board
