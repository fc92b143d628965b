#include "pc/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/cp437.h"
#include "pc/host.h"
#include "pc/host_terminal.h"
#include "pc/memory.h"
#include "pc/signals.h"
#include "pc/video.h"

namespace pc {

namespace {

ConsoleState state;
int pumpId = -1;

constexpr uint8_t CURSOR_LINE_MASK = 0x1F;
constexpr uint8_t CGA_CELL_LINES = 8;

// A cursor covering at least half the cell shows as a block. Shapes within
// the 8-line CGA cell are read as such, as the VGA BIOS's cursor emulation
// scales them.
bool cursorIsBlock(uint16_t shape, uint8_t charHeight) {
    uint8_t start = (shape >> 8) & CURSOR_LINE_MASK, end = shape & CURSOR_LINE_MASK;
    uint8_t cell = (start < CGA_CELL_LINES && end < CGA_CELL_LINES) ? CGA_CELL_LINES : charHeight;
    return end >= start && (end - start + 1) * 2 >= cell;
}

bool cursorShown(uint16_t shape) {
    uint8_t start = (shape >> 8) & CURSOR_LINE_MASK, end = shape & CURSOR_LINE_MASK;
    return !videoCursorHidden() && start <= end;
}

TermSize terminalSize() {
    if (state.fixedSize.rows > 0) return state.fixedSize;
    winsize ws{};
    if (ioctl(state.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        return {ws.ws_row, ws.ws_col};
    return {25, 80};
}

void draw() {
    std::string out = renderFrame(state.renderer, consoleScreenView(), terminalSize());
    if (!out.empty()) writeAll(state.outFd, out.data(), out.size());
    if (state.renderer.cursorShape >= 0) hostTerminalState().cursorShapeSet = true;
    state.nextFrameMs = hostMonotonicMs() + FRAME_INTERVAL_MS;
}

bool drawing() { return state.rendering && !state.suspended; }

void pump() {
    if (drawing() && hostMonotonicMs() >= state.nextFrameMs) draw();
}

// No fds of its own: only a deadline, so that a change made just before the
// program goes idle is still drawn once the frame interval is over.
struct RendererSource : PollSource {
    void addFds(std::vector<pollfd>&) override {}
    void onEvents(const pollfd*, size_t) override { pump(); }
    int64_t nextDeadlineMs() override {
        if (!drawing()) return -1;
        if (resizePending()) state.renderer.valid = false;  // SIGWINCH: draw it all again
        if (state.renderer.valid && !frameDiffers(state.renderer, consoleScreenView())) return -1;
        int64_t left = state.nextFrameMs - hostMonotonicMs();
        return left > 0 ? left : 0;
    }
};
RendererSource source;

void attach(int fd) {
    state.outFd = fd;
    state.rendering = true;
    state.suspended = false;
    resetRenderer(state.renderer);
    pumpId = addPump(pump, PumpMode::ON_NEWS);  // frames are timed in host milliseconds
    addPollSource(&source);
    draw();
}

void keepTranscript(const std::string& text) {
    state.transcript += text;
    if (state.transcript.size() > TRANSCRIPT_LIMIT)
        state.transcript.erase(0, state.transcript.size() - TRANSCRIPT_LIMIT);
}

// The mirrored form of one console byte: controls that only move the cursor
// vanish, LF ends the line, everything else is its glyph.
void mirrorByte(std::string& out, uint8_t b) {
    switch (b) {
        case 0x00: case 0x07: case 0x08: case 0x0D: return;
        case 0x0A: out += '\n'; return;
        case 0x09: out += '\t'; return;
        default: appendUtf8(out, cp437ToUnicode(b)); return;
    }
}

// A COM port on stdout (a stdio door) is the caller's line: no screen for
// the sysop may be drawn there, and the console's text goes to stderr.
bool stdoutIsLine(const Config& cfg) {
    for (const LineSetting& l : cfg.com)
        if (l.kind == "stdio" || (l.kind == "fd" && l.arg == "1")) return true;
    return false;
}

}  // namespace

ConsoleState& consoleState() { return state; }

void resetConsole() {
    consoleDetachRenderer();
    state = ConsoleState{};
}

ScreenView consoleScreenView() {
    ScreenView v;
    uint8_t page = videoActivePage();
    v.cells = ptr(videoSegment(), videoPageOffset(page));
    v.rows = videoRows();
    v.columns = videoColumns();
    v.cursorRow = videoCursorRow(page);
    v.cursorColumn = videoCursorColumn(page);
    uint16_t shape = videoCursorShape();
    v.cursorVisible = cursorShown(shape);
    v.cursorBlock = cursorIsBlock(shape, videoCharHeight());
    v.mono = videoIsMono();
    v.blinkMode = videoState().blinkEnabled;
    return v;
}

void consoleWrite(const uint8_t* p, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        if (b == 0x09) {
            // DOS expands tabs on the console; the BIOS would draw a glyph.
            uint8_t col = videoCursorColumn(videoActivePage());
            for (int k = TAB_STOP - col % TAB_STOP; k > 0; --k) videoTeletype(' ');
        } else {
            videoTeletype(b);
        }
        mirrorByte(text, b);
    }
    if (text.empty()) return;
    if (state.headless) writeAll(state.outFd, text.data(), text.size());
    else keepTranscript(text);
}

bool consoleHeadless() { return state.headless; }

void consoleBell() {
    if (!drawing()) return;
    const int64_t now = hostMonotonicMs();
    if (state.lastBellMs != INT64_MIN && now - state.lastBellMs < BELL_INTERVAL_MS) return;
    state.lastBellMs = now;
    static constexpr char BEL = '\a';
    writeAll(state.outFd, &BEL, 1);
}

void bootConsole(const Config& cfg) {
    resetConsole();
    bool lineOnStdout = stdoutIsLine(cfg);
    if (lineOnStdout) state.outFd = STDERR_FILENO;
    state.headless = cfg.console == ConsoleMode::HEADLESS || lineOnStdout || !isatty(STDOUT_FILENO);
    if (state.headless) return;
    const char* term = std::getenv("TERM");
    state.renderer.useCursorShape = !(term && std::strncmp(term, "linux", 5) == 0);
    // Most terminals blink on SGR 5; one that cannot is told so, and shows
    // blinking cells with a bright background instead.
    auto blink = cfg.other.find(CONSOLE_BLINK_SETTING);
    state.renderer.useBlink = blink == cfg.other.end() || blink->second != "off";
    hostTerminalEnterScreen(STDOUT_FILENO);
    attach(STDOUT_FILENO);
}

void shutdownConsole() {
    bool terminal = state.rendering && state.fixedSize.rows == 0;
    consoleDetachRenderer();
    if (terminal) {
        hostTerminalLeaveScreen();
        if (!state.transcript.empty() && state.transcript.back() != '\n') state.transcript += '\n';
        std::string mainScreen = state.transcript + state.keptScreen;
        writeAll(state.outFd, mainScreen.data(), mainScreen.size());
    }
    state.transcript.clear();
    state.keptScreen.clear();
    writeAll(STDERR_FILENO, state.reports.data(), state.reports.size());
    state.reports.clear();
}

void consoleKeepScreen() {
    if (state.headless) return;
    ScreenView v = consoleScreenView();
    std::vector<std::string> rows;
    for (uint8_t r = 0; r < v.rows; ++r) {
        std::string glyphs;
        for (uint16_t c = 0; c < v.columns; ++c) glyphs += char(v.cells[(r * v.columns + c) * 2]);
        size_t end = glyphs.find_last_not_of(" \0");
        rows.push_back(end == std::string::npos ? "" : glyphs.substr(0, end + 1));
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    size_t first = 0;
    while (first < rows.size() && rows[first].empty()) ++first;
    state.keptScreen.clear();
    for (size_t r = first; r < rows.size(); ++r)
        state.keptScreen += cp437GlyphsToUtf8(reinterpret_cast<const uint8_t*>(rows[r].data()),
                                              rows[r].size()) + "\n";
}

void consoleReportToSysop(const std::string& line) {
    std::string text = line + "\n";
    if (state.rendering && state.fixedSize.rows == 0) state.reports += text;
    else writeAll(STDERR_FILENO, text.data(), text.size());
}

void consoleSuspend() {
    if (state.suspended) return;
    if (state.rendering) draw();
    state.suspended = true;
    hostTerminalSuspend();
}

void consoleResume() {
    if (!state.suspended) return;
    hostTerminalResume();
    state.suspended = false;
    if (state.rendering) {
        resetRenderer(state.renderer);
        draw();
    }
}

void consoleAttachRenderer(int fd, TermSize size) {
    consoleDetachRenderer();
    state.fixedSize = size;
    attach(fd);
}

void consoleDetachRenderer() {
    if (!state.rendering) return;
    if (!state.suspended) draw();  // the last frame always reaches the terminal
    removePollSource(&source);
    if (pumpId >= 0) removePump(pumpId);
    pumpId = -1;
    state.rendering = false;
}

int64_t consoleNextDeadlineMs() { return source.nextDeadlineMs(); }

void consoleRenderNow() {
    if (drawing()) draw();
}

}  // namespace pc
