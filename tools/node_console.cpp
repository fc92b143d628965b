/*
 * Holds the board's end of a pseudo-terminal whose other end serves a door as its terminal.
 * openConsole makes the pair, and the forked child hands the slave to useConsole. Bytes that
 * drainConsole reads from the master go both into the text screen, which consoleActivity sums up
 * in a few words, and to the caller for showing.
 */
#include "tools/node_console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace board {

namespace {

// A console that has drawn nothing for this long is reported as idle.
constexpr std::time_t IDLE_AFTER_SECONDS = 30;

void setSize(int fd) {
    winsize ws{};
    ws.ws_row = TextScreen::ROWS;
    ws.ws_col = TextScreen::COLUMNS;
    ioctl(fd, TIOCSWINSZ, &ws);
}

// Runs of blanks shrink to one, so the row fits a column of the list.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += ch;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

bool openConsole(NodeConsole& c, int& slave, std::string& error) {
    // The reset forgets the old descriptor without closing it, so closeConsole must come first on
    // a console already open.
    c = NodeConsole{};
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        // The message is built before close, which may change errno.
        error = std::string("cannot open a console for the door: ") + std::strerror(errno);
        if (master >= 0) close(master);
        return false;
    }
    const char* name = ptsname(master);
    slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        error = std::string("cannot open a console for the door: ") + std::strerror(errno);
        close(master);
        return false;
    }
    setSize(slave);
    // Without O_NONBLOCK the last read in drainConsole would wait for the door and stall the
    // board.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    c.master = master;
    return true;
}

void useConsole(int slave) {
    // TIOCSCTTY needs a session leader without a controlling terminal, so setsid comes first.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
    if (slave > 2) close(slave);
}

bool drainConsole(NodeConsole& c, std::string& drawn) {
    char buf[16384];
    for (;;) {
        ssize_t n = read(c.master, buf, sizeof buf);
        if (n > 0) {
            feedScreen(c.screen, reinterpret_cast<const uint8_t*>(buf), size_t(n));
            drawn.append(buf, size_t(n));
            c.lastOutput = std::time(nullptr);
            c.seenOutput = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: all read; EIO or 0: the door's side is closed.
        return n < 0 && errno == EAGAIN;
    }
}

void redrawConsole(const NodeConsole& c, pid_t door) {
    setSize(c.master);
    // Setting an unchanged size raises no signal, so it is sent by hand. A pid of 0 or below would
    // reach a whole process group.
    if (door > 0) kill(door, SIGWINCH);
}

void typeToConsole(const NodeConsole& c, const std::string& keys) {
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(c.master, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a door not reading its keys loses the rest
        done += size_t(n);
    }
}

void closeConsole(NodeConsole& c) {
    if (c.master >= 0) close(c.master);
    c.master = -1;
}

std::string consoleActivity(const NodeConsole& c, std::time_t now) {
    if (!c.seenOutput) return "starting";
    std::string row = squeezed(screenRow(c.screen, c.screen.row));
    if (row.empty()) row = "(blank row)";
    std::time_t still = now - c.lastOutput;
    // Last output at 100 and now 130 gives "idle 30s: ..."; at 129 the row stands alone.
    if (still >= IDLE_AFTER_SECONDS) return "idle " + std::to_string(long(still)) + "s: " + row;
    return row;
}

}  // namespace board
