#include "tools/door_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board {

namespace {

constexpr int CANNOT_RUN_EXIT_CODE = 127;
constexpr int SIGNAL_EXIT_BASE = 128;

}  // namespace

void keepAcrossExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

void execDoor(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& s : command) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "gantry-board: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(CANNOT_RUN_EXIT_CODE);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return SIGNAL_EXIT_BASE + WTERMSIG(status);
    return 1;
}

}  // namespace board
