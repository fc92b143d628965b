// The local console as a whole: where the text screen goes (drawn on the
// host terminal, or headless) and DOS's console device.
//
// With a terminal on stdout (and PC_CONSOLE not "headless") a renderer draws
// video memory on it at delivery points, at most every FRAME_INTERVAL_MS of
// host time and always at shutdown. Without one the console is headless:
// nothing is drawn, and the text of the console device is mirrored to
// stdout as UTF-8 lines instead, so help, banners and start-up errors read
// well in a log. On a terminal the same text is kept and printed on the
// main screen after the alternate screen is left, so it is not lost either.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/config.h"
#include "pc/renderer.h"

namespace pc {

constexpr int64_t FRAME_INTERVAL_MS = 15;
constexpr size_t TRANSCRIPT_LIMIT = 16384;  // console-device text kept for the main screen
constexpr uint8_t TAB_STOP = 8;
// The sysop's terminal rings at most once in this many milliseconds of host
// time: a screen full of bells is one ring, not a din.
constexpr int64_t BELL_INTERVAL_MS = 500;
// PC_CONSOLE_BLINK=off: the terminal cannot blink, so attribute bit 7 is
// drawn as a bright background even while the video is in blink mode.
constexpr const char* CONSOLE_BLINK_SETTING = "PC_CONSOLE_BLINK";

struct ConsoleState {
    bool headless = true;
    int outFd = 1;                 // where headless text (or the renderer) writes
    bool rendering = false;        // a renderer is attached
    bool suspended = false;        // a child process has the terminal
    TermSize fixedSize{0, 0};      // tests: a terminal of this size instead of asking the fd
    int64_t nextFrameMs = 0;
    RendererState renderer;
    std::string transcript;        // console-device text, for the main screen at the end
    std::string keptScreen;        // a screen kept for the main screen at the end
    std::string reports;           // lines for the sysop's stderr, after the screen is left
    uint8_t column = 0;            // of the console device's output, for tabs
    int64_t lastBellMs = INT64_MIN;  // host time of the last ring
};
ConsoleState& consoleState();
void resetConsole();  // headless, writing to fd 1, nothing attached (tests)

// The DOS console device's output (handles 1 and 2 on CON): teletype through
// the video BIOS onto the screen (tabs to the next multiple of 8), and when
// headless the same text as UTF-8 on stdout, CR LF as "\n", written per call.
void consoleWrite(const uint8_t* p, size_t n);
bool consoleHeadless();

// The speaker started a tone: the terminal the screen is drawn on gets a
// BEL (rate-limited to one per BELL_INTERVAL_MS). Headless there is no
// terminal to ring.
void consoleBell();

// Boot and shutdown (bootVideo/shutdownVideo call these).
void bootConsole(const Config& cfg);
void shutdownConsole();

// A child process (EXEC) gets the terminal as the user knows it: main screen,
// cooked mode. Resuming takes it back and redraws everything.
void consoleSuspend();
void consoleResume();

// Tests: draw on `fd` as if it were a terminal of `size`.
void consoleAttachRenderer(int fd, TermSize size);
void consoleDetachRenderer();
// Draws now if anything changed, throttle or not.
void consoleRenderNow();
// What the renderer tells idle: -1 nothing to draw, else milliseconds until
// the next frame may be drawn.
int64_t consoleNextDeadlineMs();
// The current screen as the renderer sees it.
ScreenView consoleScreenView();

// Keeps the text of the screen as it is now, printed on the main screen
// after the alternate screen is left: an error screen the sysop must still
// read once the program has gone. Nothing when the console is headless.
void consoleKeepScreen();
// One line for the sysop on stderr: at once when the console draws nothing
// on the terminal, else after the main screen is back, where it stays.
void consoleReportToSysop(const std::string& line);

}  // namespace pc
