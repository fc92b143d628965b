/*
 * Shows the sysop a list of nodes or one node's console on the board's terminal, and prints plain
 * lines when there is no terminal. spyStart takes the terminal and spyStop gives it back. In
 * between, `attached` decides what is written: spyDraw paints only while it is 0, spyShow passes a
 * door's bytes on only while it is not. spyKeys changes no state; it returns what the keys ask
 * for, to be carried out through spyAttach, spyDetach and the rest.
 */
#include "tools/node_spy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace board {

namespace {

constexpr size_t EVENTS_SHOWN = 6;
constexpr size_t CALLER_WIDTH = 30, DOING_WIDTH = 34;
constexpr char ENTER_SCREEN[] = "\x1b[?1049h\x1b[H\x1b[2J";
// Colours and the cursor are restored too, since a watched door may have changed them.
constexpr char LEAVE_SCREEN[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

void writeOut(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Cut to `width` columns, counting UTF-8 sequences as one column each.
std::string fit(const std::string& text, size_t width) {
    std::string out;
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and take no column of their own.
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The count goes one past the width on a cut: "abcd" at width 3 stops at "d" with columns
        // at 4. The test in the return keeps the unsigned subtraction from wrapping then.
        if (lead && columns++ == width) break;
        out += text[i];
    }
    return out + std::string(width > columns ? width - columns : 0, ' ');
}

std::string listFrame(const NodeSpy& spy, const std::vector<SpyRow>& rows) {
    std::string f = "\x1b[H\x1b[2J" + spy.header + "\r\n\r\n";
    f += "Node  " + fit("Caller", CALLER_WIDTH) + "  Left  Doing\r\n";
    for (const SpyRow& r : rows) {
        char node[8], left[8];
        std::snprintf(node, sizeof node, "%4d  ", r.node);
        std::snprintf(left, sizeof left, "%4d  ", r.minutesLeft);
        if (r.busy) f += node + fit(r.caller, CALLER_WIDTH) + "  " + left + fit(r.doing, DOING_WIDTH);
        else f += node + std::string("(waiting for a caller)");
        f += "\r\n";
    }
    f += "\r\nKeys: 1-9 watch a node and type on it (Ctrl-] comes back here), q quit\r\n\r\n";
    for (const std::string& e : spy.events) f += e + "\r\n";
    return f;
}

}  // namespace

void spyStart(NodeSpy& spy, const std::string& header) {
    spy.header = header;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || tcgetattr(STDIN_FILENO, &spy.saved) != 0) {
        std::printf("%s\n", header.c_str());
        std::fflush(stdout);
        return;
    }
    termios raw = spy.saved;
    cfmakeraw(&raw);
    // cfmakeraw turns output processing off, so it is put back after that call.
    raw.c_oflag |= OPOST | ONLCR;  // stray "\n" from elsewhere still returns the carriage
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    spy.active = true;
    writeOut(ENTER_SCREEN);
}

void spyStop(NodeSpy& spy) {
    if (!spy.active) return;
    writeOut(LEAVE_SCREEN);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &spy.saved);
    spy.active = false;
    // Printed after leaving the alternate screen, whose contents vanish, so the latest events stay
    // readable.
    for (const std::string& e : spy.events) std::printf("%s\n", e.c_str());
    std::fflush(stdout);
}

void spyEvent(NodeSpy& spy, const std::string& line) {
    if (!spy.active) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    spy.events.push_back(line);
    while (spy.events.size() > EVENTS_SHOWN) spy.events.pop_front();
}

void spyDraw(NodeSpy& spy, const std::vector<SpyRow>& rows) {
    if (!spy.active || spy.attached) return;
    std::string frame = listFrame(spy, rows);
    // An unchanged frame is not written again, which spares the terminal a clear and repaint.
    if (frame == spy.lastFrame) return;
    spy.lastFrame = frame;
    writeOut(frame);
}

SpyKeys spyKeys(const NodeSpy& spy, const std::string& keys, const std::vector<SpyRow>& rows) {
    SpyKeys k;
    for (char c : keys) {
        if (spy.attached || k.attach) {
            if (c == DETACH_KEY) {
                k.detach = true;
                return k;  // what follows was typed for the list
            }
            k.toDoor += c;
        } else if (c == QUIT_KEY) {
            k.quit = true;
        } else if (c >= '1' && c <= '9') {
            for (const SpyRow& r : rows)
                if (r.node == c - '0' && r.busy) k.attach = r.node;
        }
    }
    return k;
}

void spyAttach(NodeSpy& spy, int node) {
    spy.attached = node;
    writeOut("\x1b[0m\x1b[H\x1b[2J");
}

void spyDetach(NodeSpy& spy) {
    spy.attached = 0;
    // Forces the next spyDraw to paint even if the list is the same as before, because the screen
    // has been wiped.
    spy.lastFrame.clear();
    // The door may have left the alternate screen on its way out.
    writeOut(std::string("\x1b[0m\x1b[?25h") + ENTER_SCREEN);
}

void spyShow(const NodeSpy& spy, const std::string& drawn) {
    if (spy.active && spy.attached) writeOut(drawn);
}

}  // namespace board
