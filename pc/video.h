// The video BIOS (INT 10h) of a VGA in text mode, over the text memory at
// B800h (colour) or B000h (mono) in emulated memory. The BIOS data area holds
// the mode, geometry and cursor, exactly where programs look for them, so a
// program that writes video memory directly, or reads 0040:0084 for the row
// count, sees one consistent machine. The renderer reads the same memory.
#pragma once
#include <cstdint>

#include "pc/cpu.h"

namespace pc {

namespace video {
constexpr uint8_t MODE_40X25_GREY = 0x00;
constexpr uint8_t MODE_40X25_COLOUR = 0x01;
constexpr uint8_t MODE_80X25_GREY = 0x02;
constexpr uint8_t MODE_80X25_COLOUR = 0x03;
constexpr uint8_t MODE_80X25_MONO = 0x07;
constexpr uint8_t MODE_NO_CLEAR = 0x80;  // AL bit 7 of a mode set: keep video memory

constexpr uint16_t CRTC_COLOUR = 0x3D4;
constexpr uint16_t CRTC_MONO = 0x3B4;
constexpr uint16_t CURSOR_COLOUR_DEFAULT = 0x0607;
constexpr uint16_t CURSOR_MONO_DEFAULT = 0x0B0C;
constexpr uint8_t CURSOR_HIDDEN_BITS = 0x60;  // bits 5-6 of CH
constexpr uint8_t CURSOR_HIDE = 0x20;         // 01 in bits 5-6: no cursor
constexpr uint8_t PAGES = 8;
constexpr uint8_t MAX_ROWS = 50;
constexpr uint8_t DEFAULT_ATTR = 0x07;

// Scan lines of the text modes (INT 10h AX=1201h BL=30h chooses them) and the
// fonts that divide them into rows: 400/16 = 25, 400/8 = 50, 350/8 = 43.
constexpr uint16_t SCAN_LINES_200 = 200, SCAN_LINES_350 = 350, SCAN_LINES_400 = 400;
constexpr uint8_t FONT_8X8 = 8, FONT_8X14 = 14, FONT_8X16 = 16;

// Answers of the EGA information call (AH=12h BL=10h) and display combination
// (AH=1Ah): a VGA with 256 KiB on an analog colour (or mono) display.
constexpr uint8_t EGA_MEMORY_256K = 0x03;
constexpr uint8_t EGA_SWITCHES = 0x09;
constexpr uint8_t DCC_VGA_COLOUR = 0x08;
constexpr uint8_t DCC_VGA_MONO = 0x07;
constexpr uint8_t DCC_SUPPORTED = 0x1A;
constexpr uint8_t ALT_FUNCTION_OK = 0x12;

// Where 1130h says the ROM fonts are (the video ROM at C000h).
constexpr uint16_t FONT_ROM_SEG = 0xC000;
}  // namespace video

// Host-side facts that are not in the BIOS data area.
struct VideoState {
    uint16_t scanLines = video::SCAN_LINES_400;  // of the next mode set
    bool blinkEnabled = true;                    // AX=1003h: attribute bit 7 blinks (or bright bg)
};
VideoState& videoState();
void resetVideo();  // back to the boot state: mode 3 (or 7 for mono) cleared

// Installs INT 10h, sets the start mode (colour: 3, mono: 7) and the BIOS data area.
void bootVideoBios(bool mono);

// The INT 10h handler (also callable directly).
void int10(Regs& r);

// Geometry of the current mode, from the BIOS data area.
uint8_t videoMode();
bool videoIsMono();
uint16_t videoSegment();        // B800h or B000h
uint16_t videoColumns();
uint8_t videoRows();            // 25, 28, 43 or 50
uint8_t videoCharHeight();
uint8_t videoActivePage();
uint16_t videoPageOffset(uint8_t page);  // start of a page within the segment
// Cursor of a page: column, row (0-based) and the shape word of 0040:0060.
uint8_t videoCursorColumn(uint8_t page = 0);
uint8_t videoCursorRow(uint8_t page = 0);
void videoSetCursor(uint8_t page, uint8_t row, uint8_t column);
uint16_t videoCursorShape();
bool videoCursorHidden();

// The BIOS services as functions (INT 10h calls these).
void videoSetMode(uint8_t al);
void videoLoadFont(uint8_t height);  // 1111h/1112h/1114h: rows = scan lines / height
void videoScroll(bool up, uint8_t lines, uint8_t attr, uint8_t top, uint8_t left, uint8_t bottom,
                 uint8_t right);
void videoWriteCell(uint8_t page, uint8_t row, uint8_t column, uint8_t ch, uint8_t attr);
uint16_t videoReadCell(uint8_t page, uint8_t row, uint8_t column);  // attr << 8 | char
// Teletype output on the active page: CR, LF, BS and BEL act, the rest is
// drawn with the attribute already in the cell; scrolls at the bottom.
void videoTeletype(uint8_t ch);

}  // namespace pc
