// The local console's cursor shape and hardware cursor, the short beep, and
// the Shift keys.
#pragma once
#include <cstdint>

namespace term {

// Scan lines of the shapes (start, end) on the 8-line character cell.
struct CursorLines {
    uint8_t start, end;
};
constexpr CursorLines CURSOR_BLOCK{0, 7};
constexpr CursorLines CURSOR_HALF{4, 7};
constexpr CursorLines CURSOR_UNDERLINE{6, 7};
// Bit 5 of the start line turns the cursor off on every adapter.
constexpr CursorLines CURSOR_HIDDEN{0x20, 0};

struct CursorState {
    char lastShape = 'U';  // the last shape other than N, in upper case
};
CursorState& cursorState();
void resetCursorState();

// B, H, U or N in either case; any other letter does nothing.
void setCursorShape(char shape);
void hideCursor();
void restoreCursorShape();

// Moves the hardware cursor of display page 0 to a column and row counted
// from 1, outside any text window.
void setBiosCursor(uint8_t column, uint8_t row);

constexpr uint16_t BEEP_HIGH_HZ = 400, BEEP_HIGH_MS = 150;
constexpr uint16_t BEEP_LOW_HZ = 300, BEEP_LOW_MS = 100;
void beep();

// Bits 0 and 1 of the BIOS keyboard flags are the right and left Shift keys.
constexpr uint8_t SHIFT_FLAG_RIGHT = 0x01;
constexpr uint8_t SHIFT_FLAG_LEFT = 0x02;
bool shiftHeld();

}  // namespace term
