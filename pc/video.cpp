/*
 * Plays the PC's video BIOS for text modes: the INT 10h services plus direct calls for the rest of
 * the program. int10 picks a handler by AH, and the handler unpacks registers and works through
 * the same video functions that C++ callers use. Mode, columns, rows, page and cursors live in the
 * BIOS data area and are read back on each use, so a program that pokes them there is followed;
 * the scan line count and blink flag live in the state object. bootVideoBios must come first, as
 * its mode set fills in the fields the others read.
 */
#include "pc/video.h"

#include <algorithm>
#include <cstring>

#include "pc/console.h"
#include "pc/devices.h"
#include "pc/memory.h"
#include "pc/renderer.h"
#include "pc/speaker.h"

namespace pc {

namespace {

using namespace video;

// BIOS data area fields only the video BIOS uses.
namespace bda_video {
constexpr uint16_t EQUIPMENT = 0x0010;      // bits 4-5: initial video mode
constexpr uint16_t PAGE_SIZE = 0x004C;
constexpr uint16_t PAGE_START = 0x004E;
constexpr uint16_t MODE_CONTROL = 0x0065;   // last value written to 3D8h/3B8h
constexpr uint16_t PALETTE = 0x0066;
constexpr uint16_t EGA_MISC = 0x0087;       // bit 0 cursor emulation off, bits 5-6 memory
constexpr uint16_t EGA_SWITCH_BYTE = 0x0088;
constexpr uint16_t VGA_FLAGS = 0x0089;      // bit 4: 400 scan lines
constexpr uint16_t EQUIPMENT_VIDEO_MASK = 0x0030;
constexpr uint16_t EQUIPMENT_COLOUR_80 = 0x0020;
constexpr uint16_t EQUIPMENT_MONO_80 = 0x0030;
constexpr uint8_t VGA_FLAG_400_LINES = 0x10;
constexpr uint8_t VGA_FLAG_200_LINES = 0x80;
}  // namespace bda_video

// Mode-control register values a BIOS stores for the text modes.
constexpr uint8_t MODE_CONTROL_COLOUR_80 = 0x29;
constexpr uint8_t MODE_CONTROL_COLOUR_40 = 0x28;
constexpr uint8_t MODE_CONTROL_MONO = 0x29;
constexpr uint8_t PALETTE_DEFAULT = 0x30;
constexpr uint8_t EGA_MISC_256K = 0x60;

VideoState state;

uint8_t bdaByte(uint16_t off) { return peek8(bda::SEG, off); }
uint16_t bdaWord(uint16_t off) { return peek16(bda::SEG, off); }
void setBdaByte(uint16_t off, uint8_t v) { poke8(bda::SEG, off, v); }
void setBdaWord(uint16_t off, uint16_t v) { poke16(bda::SEG, off, v); }

bool isTextMode(uint8_t mode) { return mode <= MODE_80X25_COLOUR || mode == MODE_80X25_MONO; }

// A count other than 200 or 350, 400 included, gets the 16-line font.
uint8_t defaultFontFor(uint16_t scanLines) {
    if (scanLines == SCAN_LINES_200) return FONT_8X8;
    if (scanLines == SCAN_LINES_350) return FONT_8X14;
    return FONT_8X16;
}

// Rounds up to a multiple of 256 bytes and stops at 32 KiB. 80 x 25 needs 4000 bytes and becomes
// 0x1000; 40 x 25 needs 2000 and becomes 0x800.
uint16_t pageSizeFor(uint16_t columns, uint8_t rows) {
    uint32_t bytes = uint32_t(columns) * rows * 2;
    return uint16_t(std::min<uint32_t>((bytes + 0xFF) & ~0xFFu, 0x8000));
}

// No bounds check here: callers must have row and column inside the page already. In 80 columns
// with 0x1000-byte pages, page 1, row 2, column 3 is 0x1000 + (160 + 3) * 2 = 0x1146.
uint8_t* cellPtr(uint8_t page, uint8_t row, uint8_t column) {
    uint32_t off = videoPageOffset(page) + (uint32_t(row) * videoColumns() + column) * 2;
    return ptr(videoSegment(), uint16_t(off));
}

// Relies on the mode and PAGE_SIZE already stored in the BDA, so a mode set calls it last.
void clearPages() {
    // Every page of the mode: blanks in light grey on black.
    uint32_t bytes = uint32_t(bdaWord(bda_video::PAGE_SIZE)) * PAGES;
    bytes = std::min<uint32_t>(bytes, 0x8000);
    // writeBlock is given a linear address, hence the segment times 16.
    uint32_t base = uint32_t(videoSegment()) << 4;
    for (uint32_t i = 0; i < bytes; i += 2) {
        uint8_t cell[2] = {' ', DEFAULT_ATTR};
        writeBlock(base + i, cell, 2);
    }
}

// Geometry after a font change: rows from the scan lines, the BDA fields
// that describe them, and the cursor kept on the screen.
void applyRows(uint8_t height) {
    // The column count must be in the BDA before this runs, because the page size is worked out
    // from it. The height divides, so it must not be 0.
    uint16_t lines = state.scanLines;
    // 400 lines with a 16-line font give 25 rows, and so do 350 lines with a 14-line font. A
    // partial row at the bottom is dropped.
    uint8_t rows = uint8_t(std::clamp<int>(lines / height, 1, MAX_ROWS));
    // The BDA holds the number of the last row, one less than the count; videoRows adds it back.
    setBdaByte(bda::VIDEO_ROWS, uint8_t(rows - 1));
    setBdaWord(bda::CHAR_HEIGHT, height);
    setBdaWord(bda_video::PAGE_SIZE, pageSizeFor(videoColumns(), rows));
    // videoPageOffset reads the PAGE_SIZE stored just above, so these two stay in this order.
    setBdaWord(bda_video::PAGE_START, videoPageOffset(videoActivePage()));
    // Going from 50 rows to 25, a cursor on row 40 moves to row 24 and keeps its column.
    for (uint8_t p = 0; p < PAGES; ++p)
        if (videoCursorRow(p) >= rows) videoSetCursor(p, uint8_t(rows - 1), videoCursorColumn(p));
}

void setCursorShapeForFont(uint8_t height) {
    // The underline cursor on the last two scan lines above the bottom one.
    uint8_t end = uint8_t(height - 1), start = uint8_t(height - 2);
    if (height >= FONT_8X14) end = uint8_t(height - 2), start = uint8_t(height - 3);
    setBdaWord(bda::CURSOR_SHAPE, uint16_t((start << 8) | end));
}

void scrollPage(uint8_t page, bool up, uint8_t lines, uint8_t attr, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) {
    uint8_t rows = videoRows();
    uint8_t cols = uint8_t(videoColumns());
    // Programs pass corners such as 255 to mean the whole screen, so the far corner is clipped; a
    // window that starts beyond it is then empty and nothing happens.
    bottom = std::min<uint8_t>(bottom, uint8_t(rows - 1));
    right = std::min<uint8_t>(right, uint8_t(cols - 1));
    if (top > bottom || left > right) return;
    uint8_t height = uint8_t(bottom - top + 1);
    if (lines == 0 || lines > height) lines = height;  // 0 clears the window
    size_t width = size_t(right - left + 1) * 2;
    // Rows are copied starting at the edge the text moves towards, so each source row is read
    // before it is overwritten. Scrolling rows 0-24 up by one copies 1 to 0, 2 to 1 and so on to
    // 24 to 23.
    for (uint8_t i = 0; i < height - lines; ++i) {
        uint8_t dst = up ? uint8_t(top + i) : uint8_t(bottom - i);
        uint8_t src = up ? uint8_t(dst + lines) : uint8_t(dst - lines);
        std::memmove(cellPtr(page, dst, left), cellPtr(page, src, left), width);
    }
    // Blanks the rows the copy left free: at the bottom when scrolling up, at the top when
    // scrolling down. With lines equal to height nothing was copied and this clears the whole
    // window.
    for (uint8_t i = 0; i < lines; ++i) {
        uint8_t row = up ? uint8_t(bottom - i) : uint8_t(top + i);
        // The byte counter can pass `right` and end the loop because `right` was clipped to the
        // last column, 79 at most.
        for (uint8_t c = left; c <= right; ++c) videoWriteCell(page, row, c, ' ', attr);
    }
}

// Teletype on one page. `draw` false: the caller has drawn the cell already
// and only the cursor moves on (the string writer, with its own attribute).
void teletypeOn(uint8_t page, uint8_t ch, bool draw) {
    // A stored cursor may lie off the screen, since videoSetCursor takes any position; it is
    // pulled back in before a cell is touched.
    uint8_t row = std::min<uint8_t>(videoCursorRow(page), uint8_t(videoRows() - 1));
    uint8_t col = uint8_t(std::min<uint16_t>(videoCursorColumn(page), uint16_t(videoColumns() - 1)));
    switch (ch) {
        // The bell returns early, leaving the cursor as it was.
        case 0x07: if (draw) speakerBeep(); return;
        // Backspace moves left without erasing and stops at column 0 instead of going up a row.
        case 0x08: if (col > 0) --col; break;
        case 0x0D: col = 0; break;
        case 0x0A: ++row; break;
        default:
            // Just the character byte changes; the cell keeps its attribute.
            if (draw) cellPtr(page, row, col)[0] = ch;
            if (++col >= videoColumns()) col = 0, ++row;
            break;
    }
    if (row >= videoRows()) {
        // The new line takes the attribute of the cell the cursor is on, as
        // the IBM BIOS does.
        row = uint8_t(videoRows() - 1);
        // Must be read before the scroll, which overwrites this row. The column is the new one, so
        // after a wrap it is the cell in column 0.
        uint8_t attr = uint8_t(videoReadCell(page, row, col) >> 8);
        scrollPage(page, true, 1, attr, 0, 0, row, uint8_t(videoColumns() - 1));
    }
    videoSetCursor(page, row, col);
}

// --- INT 10h functions -----------------------------------------------------

void fnSetMode(Regs& r) { videoSetMode(r.al()); }

void fnCursorShape(Regs& r) { setBdaWord(bda::CURSOR_SHAPE, r.cx); }

void fnSetCursor(Regs& r) { videoSetCursor(r.bh() & (PAGES - 1), r.dh(), r.dl()); }

void fnGetCursor(Regs& r) {
    uint8_t page = r.bh() & (PAGES - 1);
    r.cx = videoCursorShape();
    r.setDh(videoCursorRow(page));
    r.setDl(videoCursorColumn(page));
}

// Nothing is copied: each page keeps its own cells and its own cursor, and a switch records the
// number and start offset.
void fnSetPage(Regs& r) {
    uint8_t page = r.al() & (PAGES - 1);
    setBdaByte(bda::ACTIVE_PAGE, page);
    setBdaWord(bda_video::PAGE_START, videoPageOffset(page));
}

// BH is the attribute of the blank rows, CH,CL the top left corner and DH,DL the bottom right. The
// window is on the active page.
void fnScrollUp(Regs& r) { videoScroll(true, r.al(), r.bh(), r.ch(), r.cl(), r.dh(), r.dl()); }
void fnScrollDown(Regs& r) { videoScroll(false, r.al(), r.bh(), r.ch(), r.cl(), r.dh(), r.dl()); }

void fnReadCell(Regs& r) {
    uint8_t page = r.bh() & (PAGES - 1);
    r.ax = videoReadCell(page, videoCursorRow(page), videoCursorColumn(page));
}

// 09h/0Ah: CX copies from the cursor on, wrapping to the next rows, never
// past the end of the page; the cursor stays where it was.
void writeRepeated(Regs& r, bool withAttr) {
    uint8_t page = r.bh() & (PAGES - 1);
    uint32_t pos = uint32_t(videoCursorRow(page)) * videoColumns() + videoCursorColumn(page);
    uint32_t cells = uint32_t(videoRows()) * videoColumns();
    // At 80 x 25 a page has 2000 cells: from row 24, column 70 (cell 1990), a CX of 20 writes 10.
    // Control codes are stored as plain characters here, and a cursor beyond the page writes
    // nothing.
    for (uint32_t i = 0; i < r.cx && pos < cells; ++i, ++pos) {
        uint8_t* cell = ptr(videoSegment(), uint16_t(videoPageOffset(page) + pos * 2));
        cell[0] = r.al();
        if (withAttr) cell[1] = r.bl();
    }
}
void fnWriteCharAttr(Regs& r) { writeRepeated(r, true); }
void fnWriteChar(Regs& r) { writeRepeated(r, false); }

void fnTeletype(Regs& r) { videoTeletype(r.al()); }

void fnGetMode(Regs& r) {
    r.setAl(videoMode());
    r.setAh(uint8_t(videoColumns()));
    r.setBh(videoActivePage());
}

// Other palette subfunctions are accepted without effect.
void fnPalette(Regs& r) {
    if (r.al() == 0x03) state.blinkEnabled = r.bl() != 0;  // blink or bright backgrounds
}

void fnFont(Regs& r) {
    switch (r.al()) {
        case 0x01: case 0x11: videoLoadFont(FONT_8X14); break;
        case 0x02: case 0x12: videoLoadFont(FONT_8X8); break;
        case 0x04: case 0x14: videoLoadFont(FONT_8X16); break;
        case 0x30: {  // font information
            static constexpr uint16_t FONT_OFFSETS[8] = {0x0000, 0x0000, 0x1000, 0x0800,
                                                         0x0C00, 0x1E00, 0x2000, 0x3000};
            // The mask keeps the index inside the eight-entry table. CX and DL below describe the
            // font in use now, whichever pointer was asked for.
            uint8_t which = r.bh() & 7;
            r.es = FONT_ROM_SEG;
            r.bp = FONT_OFFSETS[which];
            r.cx = videoCharHeight();
            r.setDl(uint8_t(videoRows() - 1));
            break;
        }
        default: break;
    }
}

void fnAlternate(Regs& r) {
    switch (r.bl()) {
        case 0x10:  // EGA information: present, colour unless mode 7, 256 KiB
            r.setBh(videoIsMono() ? 1 : 0);
            r.setBl(EGA_MEMORY_256K);
            r.setCh(0);
            r.setCl(EGA_SWITCHES);
            break;
        // Nothing changes on screen yet: videoSetMode reads the count later. AL 1 and then a mode
        // set give 350 lines, the 14-line font and 25 rows. An AL above 2 leaves AL as it was, so
        // the caller sees no success code.
        case 0x30: {  // scan lines of the next text mode set
            static constexpr uint16_t LINES[3] = {SCAN_LINES_200, SCAN_LINES_350, SCAN_LINES_400};
            if (r.al() < 3) {
                state.scanLines = LINES[r.al()];
                r.setAl(ALT_FUNCTION_OK);
            }
            break;
        }
        case 0x34:  // cursor emulation on/off: accepted, shapes are stored as given
            r.setAl(ALT_FUNCTION_OK);
            break;
        default: break;
    }
}

// 13h: write string from ES:BP at DH,DL; AL bit 0 moves the cursor, bit 1
// means the string alternates character and attribute.
void fnWriteString(Regs& r) {
    uint8_t page = r.bh() & (PAGES - 1);
    uint8_t savedRow = videoCursorRow(page), savedCol = videoCursorColumn(page);
    bool withAttrs = r.al() & 0x02;
    videoSetCursor(page, r.dh(), r.dl());
    uint16_t off = r.bp;
    // CX counts characters, not bytes: an alternating string takes two bytes per step, control
    // codes included.
    for (uint16_t i = 0; i < r.cx; ++i) {
        uint8_t ch = peek8(r.es, off++);
        uint8_t attr = withAttrs ? peek8(r.es, off++) : r.bl();
        bool control = ch == 0x07 || ch == 0x08 || ch == 0x0A || ch == 0x0D;
        if (!control) videoWriteCell(page, videoCursorRow(page), videoCursorColumn(page), ch, attr);
        // Printable characters are already drawn, so the teletype just advances, wraps and
        // scrolls. Control codes pass true so that the bell sounds.
        teletypeOn(page, ch, control);
    }
    if (!(r.al() & 0x01)) videoSetCursor(page, savedRow, savedCol);
}

void fnDisplayCombination(Regs& r) {
    if (r.al() == 0x00) {
        r.setBl(videoIsMono() ? DCC_VGA_MONO : DCC_VGA_COLOUR);
        r.setBh(0);
    }
    r.setAl(DCC_SUPPORTED);
}

using Fn = void (*)(Regs&);
// Indexed by AH, 00h to 1Ah. For a null entry or a higher AH, int10 returns with the registers
// untouched.
constexpr Fn FUNCTIONS[0x1B] = {
    fnSetMode, fnCursorShape, fnSetCursor, fnGetCursor, nullptr, fnSetPage,
    fnScrollUp, fnScrollDown, fnReadCell, fnWriteCharAttr, fnWriteChar, nullptr,
    nullptr, nullptr, fnTeletype, fnGetMode, fnPalette, fnFont,
    fnAlternate, fnWriteString, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, fnDisplayCombination,
};

}  // namespace

VideoState& videoState() { return state; }

// The state is reset before the mode set because videoSetMode takes font and rows from its scan
// line count. The display stays mono or colour as it was.
void resetVideo() {
    bool mono = videoIsMono();
    state = VideoState{};
    videoSetMode(mono ? MODE_80X25_MONO : MODE_80X25_COLOUR);
}

void bootVideoBios(bool mono) {
    state = VideoState{};
    // Replaces just the two video bits; the rest of the equipment word belongs to other devices.
    uint16_t equip = bdaWord(bda_video::EQUIPMENT) & ~bda_video::EQUIPMENT_VIDEO_MASK;
    equip |= mono ? bda_video::EQUIPMENT_MONO_80 : bda_video::EQUIPMENT_COLOUR_80;
    setBdaWord(bda_video::EQUIPMENT, equip);
    setBdaByte(bda_video::EGA_MISC, EGA_MISC_256K);
    setBdaByte(bda_video::EGA_SWITCH_BYTE, EGA_SWITCHES);
    setVector(0x10, installStub(int10));
    videoSetMode(mono ? MODE_80X25_MONO : MODE_80X25_COLOUR);
}

void int10(Regs& r) {
    uint8_t ah = r.ah();
    if (ah < std::size(FUNCTIONS) && FUNCTIONS[ah]) FUNCTIONS[ah](r);
}

uint8_t videoMode() { return bdaByte(bda::VIDEO_MODE) & 0x7F; }
bool videoIsMono() { return videoMode() == MODE_80X25_MONO; }
uint16_t videoSegment() { return videoIsMono() ? MONO_TEXT_SEG : COLOUR_TEXT_SEG; }

// Any width but 40 or 80 found in the BDA counts as 80, so cell arithmetic keeps a usable row
// length.
uint16_t videoColumns() {
    uint16_t c = bdaWord(bda::VIDEO_COLUMNS);
    return (c == 40 || c == 80) ? c : 80;
}

uint8_t videoRows() {
    // The byte sum wraps: a stored 255 becomes 0, fails the range check and yields 25.
    uint8_t r = uint8_t(bdaByte(bda::VIDEO_ROWS) + 1);
    return (r >= 1 && r <= MAX_ROWS) ? r : 25;
}

uint8_t videoCharHeight() {
    uint16_t h = bdaWord(bda::CHAR_HEIGHT);
    return (h >= 1 && h <= 32) ? uint8_t(h) : FONT_8X16;
}

uint8_t videoActivePage() { return bdaByte(bda::ACTIVE_PAGE) & (PAGES - 1); }

uint16_t videoPageOffset(uint8_t page) {
    uint16_t size = bdaWord(bda_video::PAGE_SIZE);
    // A page size of 0 or one too large falls back to 0x1000, the size of an 80 x 25 page.
    if (size == 0 || size > 0x8000 / PAGES * 2) size = 0x1000;
    return uint16_t(std::min<uint32_t>(uint32_t(size) * (page & (PAGES - 1)), 0x7000));
}

uint8_t videoCursorColumn(uint8_t page) { return peek8(bda::SEG, uint16_t(bda::CURSOR_POS + 2 * (page & 7))); }
uint8_t videoCursorRow(uint8_t page) { return peek8(bda::SEG, uint16_t(bda::CURSOR_POS + 2 * (page & 7) + 1)); }

// One word per page, column in the low byte and row in the high byte. The position is stored
// unchecked.
void videoSetCursor(uint8_t page, uint8_t row, uint8_t column) {
    setBdaWord(uint16_t(bda::CURSOR_POS + 2 * (page & 7)), uint16_t((row << 8) | column));
}

uint16_t videoCursorShape() { return bdaWord(bda::CURSOR_SHAPE); }

bool videoCursorHidden() {
    uint8_t start = uint8_t(videoCursorShape() >> 8);
    return (start & CURSOR_HIDDEN_BITS) == CURSOR_HIDE;
}

// The order matters: mode and columns go in first because segment, page size and row count derive
// from them, and page and cursors are reset before applyRows uses them. The font returns to the
// default for the scan lines, undoing an earlier videoLoadFont.
void videoSetMode(uint8_t al) {
    uint8_t mode = al & 0x7F;
    if (!isTextMode(mode)) return;  // no graphics on this machine: the mode stays
    bool mono = mode == MODE_80X25_MONO;
    uint16_t columns = mode <= MODE_40X25_COLOUR ? 40 : 80;
    // The no-clear flag lives on in 0049h's top bit only on some BIOSes; we
    // keep the plain mode number there so every reader gets 3 or 7.
    setBdaByte(bda::VIDEO_MODE, mode);
    setBdaWord(bda::VIDEO_COLUMNS, columns);
    setBdaWord(bda::CRTC_BASE, mono ? CRTC_MONO : CRTC_COLOUR);
    setBdaByte(bda_video::MODE_CONTROL, columns == 40 ? MODE_CONTROL_COLOUR_40
                                        : mono        ? MODE_CONTROL_MONO
                                                      : MODE_CONTROL_COLOUR_80);
    setBdaByte(bda_video::PALETTE, PALETTE_DEFAULT);
    setBdaByte(bda_video::VGA_FLAGS, state.scanLines == SCAN_LINES_400 ? bda_video::VGA_FLAG_400_LINES
                                     : state.scanLines == SCAN_LINES_200 ? bda_video::VGA_FLAG_200_LINES
                                                                         : 0);
    setBdaByte(bda::ACTIVE_PAGE, 0);
    for (uint8_t p = 0; p < PAGES; ++p) videoSetCursor(p, 0, 0);
    uint8_t height = defaultFontFor(state.scanLines);
    applyRows(height);
    setBdaWord(bda::CURSOR_SHAPE, mono ? CURSOR_MONO_DEFAULT : CURSOR_COLOUR_DEFAULT);
    state.blinkEnabled = true;
    if (!(al & MODE_NO_CLEAR)) clearPages();
}

// Changes geometry and cursor shape alone; the cells on the page stay as they are.
void videoLoadFont(uint8_t height) {
    applyRows(height);
    setCursorShapeForFont(height);
}

void videoScroll(bool up, uint8_t lines, uint8_t attr, uint8_t top, uint8_t left, uint8_t bottom,
                 uint8_t right) {
    scrollPage(videoActivePage(), up, lines, attr, top, left, bottom, right);
}

// A position off the page is dropped without a sign to the caller; videoReadCell answers one with
// a default blank.
void videoWriteCell(uint8_t page, uint8_t row, uint8_t column, uint8_t ch, uint8_t attr) {
    if (row >= videoRows() || column >= videoColumns()) return;
    uint8_t* cell = cellPtr(page, row, column);
    cell[0] = ch;
    cell[1] = attr;
}

uint16_t videoReadCell(uint8_t page, uint8_t row, uint8_t column) {
    if (row >= videoRows() || column >= videoColumns()) return uint16_t(DEFAULT_ATTR << 8 | ' ');
    const uint8_t* cell = cellPtr(page, row, column);
    return uint16_t(cell[1] << 8 | cell[0]);
}

void videoTeletype(uint8_t ch) { teletypeOn(videoActivePage(), ch, true); }

// --- boot and shutdown ------------------------------------------------------

void bootVideo(const Config& cfg) {
    resetSpeaker();
    bootSpeaker();
    bootVideoBios(cfg.video == VideoStart::MONO);
    bootConsole(cfg);
}

// Takes down in the reverse of the boot order, console before speaker.
void shutdownVideo() {
    shutdownConsole();
    shutdownSpeaker();
}

}  // namespace pc
