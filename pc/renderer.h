// Draws the PC text screen on a host terminal: CP437 glyphs as UTF-8, PC
// attributes as SGR, only the cells that changed since the last frame, and
// the hardware cursor with its shape. Pure: a frame and the terminal's size
// go in, the bytes to write come out, so tests see exactly what a terminal
// would get.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// One frame as the video hardware shows it.
struct ScreenView {
    const uint8_t* cells = nullptr;  // rows * columns pairs of (character, attribute)
    uint8_t rows = 25;
    uint16_t columns = 80;
    uint8_t cursorRow = 0, cursorColumn = 0;
    bool cursorVisible = true;
    bool cursorBlock = false;  // a tall cursor (start line near the top) shows as a block
    bool mono = false;         // mode 7: attributes mean underline, bright, reverse
    bool blinkMode = true;     // attribute bit 7 blinks; off (INT 10h AX=1003h): bright background
};

struct TermSize {
    int rows = 25, columns = 80;
};

// What the terminal shows now, as far as the renderer knows.
struct RendererState {
    std::vector<uint8_t> last;  // the cells of the last frame drawn
    bool valid = false;         // false: the next frame is drawn whole
    uint8_t rows = 0;
    uint16_t columns = 0;
    bool mono = false;
    TermSize term{0, 0};
    int viewTop = 0;            // first scrolled row when the terminal is too short
    int attr = -1;              // SGR in force, -1 unknown
    int outRow = -1, outCol = -1;  // terminal cursor after our output, -1 unknown
    int cursorRow = -1, cursorCol = -1;  // terminal position of the cursor shown
    int cursorScreenRow = -1;           // and the screen row it stands for
    int cursorShown = -1;       // -1 unknown, 0 hidden, 1 shown
    int cursorShape = -1;       // DECSCUSR value sent, -1 none
    bool useCursorShape = true; // the terminal knows DECSCUSR
    bool useBlink = true;       // the terminal blinks text on SGR 5
    bool blinkMode = true;      // the video's blink mode of the last frame
    uint8_t inCursorRow = 0, inCursorCol = 0;  // the cursor of the last frame's view
    bool inCursorVisible = false, inCursorBlock = false;
};
void resetRenderer(RendererState& s);

// The bytes that bring the terminal from `s` to `view`, updating `s`.
// Empty when nothing changed.
std::string renderFrame(RendererState& s, const ScreenView& view, TermSize term);
// True when renderFrame would write something for `view` (cells or cursor),
// leaving aside a change of terminal size.
bool frameDiffers(const RendererState& s, const ScreenView& view);

// SGR for a PC attribute: 16 foreground colours (bright as 90-97), eight
// backgrounds, and the blink bit as blinking text (SGR 5) when `blink`, else
// as a bright background (100-107): what the VGA shows with its blink mode
// off, and the nearest a terminal that cannot blink comes to it. Mode 7 maps
// to grey, bright, underline and reverse.
std::string attrToSgr(uint8_t attr, bool mono, bool blink = false);

// Which screen row each terminal row shows (-1: none) for a terminal with
// fewer rows than the mode: the top two rows (the status bar) stay, the rest
// scrolls so the cursor row is visible.
std::vector<int> visibleRows(RendererState& s, const ScreenView& view, TermSize term);

}  // namespace pc
