// The text-mode console: a window on the PC text screen with its cursor and
// current attribute, the keyboard, the speaker and the millisecond delay.
// Coordinates given to window() are 1-based and absolute; gotoXY/whereX/
// whereY are 1-based and relative to the window. The hardware cursor (the
// BIOS cursor of page 0) is the cursor: other code may move it, and every
// operation starts from where it is.
//
// Output goes straight into the text memory at B800h (B000h in mode 7) with
// directVideo on, and through INT 10h (write character and attribute,
// scroll, set cursor) with it off; both give the same screen.
#pragma once
#include <cstdint>
#include <string_view>

namespace runtime {

// Modes for textMode(); FONT8X8 added selects the 8x8 font (43 or 50 rows).
constexpr uint16_t BW40 = 0;
constexpr uint16_t CO40 = 1;
constexpr uint16_t BW80 = 2;
constexpr uint16_t CO80 = 3;
constexpr uint16_t MONO = 7;
constexpr uint16_t FONT8X8 = 0x100;

// Colours of the PC text attribute.
constexpr uint8_t BLACK = 0, BLUE = 1, GREEN = 2, CYAN = 3, RED = 4, MAGENTA = 5, BROWN = 6,
                  LIGHT_GRAY = 7, DARK_GRAY = 8, LIGHT_BLUE = 9, LIGHT_GREEN = 10,
                  LIGHT_CYAN = 11, LIGHT_RED = 12, LIGHT_MAGENTA = 13, YELLOW = 14, WHITE = 15;
constexpr uint8_t BLINK = 0x80;

// The bell written as a character: a short tone on the speaker.
constexpr uint16_t BELL_HZ = 800;
constexpr uint16_t BELL_MS = 100;

struct CrtState {
    // The window, 0-based absolute screen cells, inclusive.
    uint8_t windMinX = 0, windMinY = 0, windMaxX = 79, windMaxY = 24;
    uint8_t textAttr = LIGHT_GRAY;
    uint16_t lastMode = CO80;
    bool directVideo = true;
    bool checkBreak = true;
    bool breakPending = false;  // a Ctrl-Break seen, not yet acted on
    int pendingScan = -1;       // second half of an extended key from readKey
};
CrtState& crtState();
void resetCrtState();
// Takes the screen as it is: its mode, the whole screen as the window, the
// attribute at the cursor as the current one, direct video on.
void crtInit();

// Screen geometry of the current mode (BIOS data area).
int screenCols();
int screenRows();
uint16_t textSegment();

void window(int x1, int y1, int x2, int y2);
// The window's edges, 1-based absolute.
int windowLeft();
int windowTop();
int windowRight();
int windowBottom();
void gotoXY(int x, int y);
int whereX();
int whereY();

uint8_t textAttr();
void setTextAttr(uint8_t attr);
// Foreground 0..15 (above 15 adds blink); background 0..7.
void textColor(uint8_t colour);
void textBackground(uint8_t colour);

void clrScr();
void clrEol();
// CR to the window's first column, LF down (scrolling the window at its
// bottom), BS one column left, BEL a tone; any other character is drawn in
// the current attribute and the cursor advances, wrapping at the right edge.
void writeChar(uint8_t c);
void writeString(std::string_view text);

bool directVideo();
void setDirectVideo(bool on);

// INT 10h mode set (and the 8x8 font with FONT8X8); the window becomes the
// whole screen with the new number of rows.
void textMode(uint16_t mode);
uint16_t lastMode();

bool keyPressed();
// Waits for a key (passing the time slice on); an extended key gives 0, then
// its scan code on the next call.
uint8_t readKey();

// Whether the PC's speaker is heard; where it is not, a tone only rings the
// sysop's terminal and the CRT's bell does not wait out its length.
bool soundHeard();
void sound(uint16_t hz);
void noSound();
// Waits `ms` milliseconds of the PC clock without sleeping on the host: in
// idle() on a running clock, by moving a manual clock on by exactly that.
void delay(uint32_t ms);

// Ctrl-Break handling: with checkBreak on (the default) a Ctrl-Break ends the
// program with halt(255) at the next point that can unwind.
bool checkBreak();
void setCheckBreak(bool on);
// What INT 1Bh and the PC's break handler call.
void breakSignal();
// Acts on a pending Ctrl-Break (called by the CRT's keyboard, output and
// delay routines; wait loops elsewhere may call it too).
void pollBreak();

}  // namespace runtime
