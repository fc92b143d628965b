#include "runtime/crt.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pc/ascii.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/memory.h"
#include "pc/speaker.h"
#include "runtime/byte_scan.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"

namespace runtime {

namespace {

// The speaker: PIT channel 2 gated through port 61h.
constexpr uint16_t PIT_CHANNEL2 = 0x42;
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint8_t PIT_CH2_SQUARE_WAVE = 0xB6;  // channel 2, lo/hi byte, mode 3
constexpr uint16_t SPEAKER_PORT = 0x61;
constexpr uint8_t SPEAKER_GATE_AND_DATA = 0x03;

using pc::ascii::CR, pc::ascii::LF, pc::ascii::BS, pc::ascii::BEL;
constexpr uint8_t BLANK = ' ';
constexpr uint64_t MICROS_PER_DAY = 86400ull * 1000000ull;

CrtState g_crt;
const ModuleReset registeredReset{Layer::RUNTIME, resetCrtState};

// The BIOS data area's video fields, read and written in place: every
// character written looks at the cursor and the geometry, and these fields
// have no side effects to go through the memory calls for.
uint8_t bdaByte(uint16_t off) { return *pc::ptr(pc::bda::SEG, off); }
uint16_t bdaWord(uint16_t off) {
    const uint8_t* p = pc::ptr(pc::bda::SEG, off);
    return uint16_t(p[0] | (p[1] << 8));
}
void setBdaWord(uint16_t off, uint16_t v) {
    uint8_t* p = pc::ptr(pc::bda::SEG, off);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

struct Cursor {
    int x, y;  // 0-based absolute
};

Cursor readCursor() {
    uint16_t pos = bdaWord(pc::bda::CURSOR_POS);
    return Cursor{pos & 0xFF, pos >> 8};
}

void setCursor(Cursor c) {
    if (g_crt.directVideo) {
        // Direct video keeps the BIOS's own record of the cursor, page 0 of
        // the BIOS data area, which is where the video BIOS and the display
        // take it from; a per-character INT 10h would halve the speed of
        // local output.
        setBdaWord(pc::bda::CURSOR_POS, uint16_t((c.y << 8) | c.x));
        return;
    }
    biosSetCursor(uint8_t(c.x), uint8_t(c.y));
}

// The geometry of the text screen, looked up once per operation rather than
// once per character.
struct Screen {
    uint16_t seg = pc::COLOUR_TEXT_SEG;
    int cols = 80, rows = 25;
};
Screen g_screen;

void lookAtScreen() { g_screen = Screen{textSegment(), screenCols(), screenRows()}; }

uint16_t cellOffset(int x, int y) { return uint16_t((y * g_screen.cols + x) * 2); }

// The text memory of a row, from column x on, as a host pointer: direct
// video writes a run of cells in one go instead of one memory call a cell.
// Within the screen's rows and columns the row lies whole inside the video
// segment.
uint8_t* cellsAt(int x, int y) { return pc::ptr(g_screen.seg, cellOffset(x, y)); }

bool onScreen(int x, int y, int n) {
    return x >= 0 && y >= 0 && x + n <= g_screen.cols && y < g_screen.rows;
}

// Text memory is written four cells (eight bytes) a store: a row is 80
// cells, and its characters and blanks would otherwise cost a store a byte.
constexpr int CELLS_PER_STORE = 4;
constexpr uint64_t EACH_CELL = 0x0001000100010001ull;  // a 16-bit cell in each lane

void fillCells(int x, int y, int n, uint8_t ch, uint8_t attr) {
    uint8_t* cell = cellsAt(x, y);
    const uint8_t one[2] = {ch, attr};
    uint16_t pair = 0;
    std::memcpy(&pair, one, sizeof pair);  // the cell as memory holds it
    const uint64_t cells = pair * EACH_CELL;
    int i = 0;
    for (; i + CELLS_PER_STORE <= n; i += CELLS_PER_STORE, cell += 2 * CELLS_PER_STORE)
        std::memcpy(cell, &cells, sizeof cells);
    for (; i < n; ++i, cell += 2) {
        cell[0] = ch;
        cell[1] = attr;
    }
}

// The cells of n plain characters in one attribute.
void putCells(uint8_t* cell, const uint8_t* text, int n, uint8_t attr) {
    int i = 0;
#if defined(__SSE2__)
    // Sixteen characters interleaved with sixteen copies of the attribute
    // are sixteen cells.
    constexpr int CELLS_PER_VECTOR = 16;
    const __m128i attrs = _mm_set1_epi8(char(attr));
    for (; i + CELLS_PER_VECTOR <= n; i += CELLS_PER_VECTOR, cell += 2 * CELLS_PER_VECTOR) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cell), _mm_unpacklo_epi8(chars, attrs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + CELLS_PER_VECTOR), _mm_unpackhi_epi8(chars, attrs));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t attrs = (uint64_t(attr) << 8) * EACH_CELL;
        for (; i + CELLS_PER_STORE <= n; i += CELLS_PER_STORE, cell += 2 * CELLS_PER_STORE) {
            const uint64_t cells = attrs | uint64_t(text[i]) | uint64_t(text[i + 1]) << 16 |
                                   uint64_t(text[i + 2]) << 32 | uint64_t(text[i + 3]) << 48;
            std::memcpy(cell, &cells, sizeof cells);
        }
    }
    for (; i < n; ++i, cell += 2) {
        cell[0] = text[i];
        cell[1] = attr;
    }
}

void drawCell(Cursor at, uint8_t c) {
    if (g_crt.directVideo) {
        pc::poke16(g_screen.seg, cellOffset(at.x, at.y), uint16_t(c | (g_crt.textAttr << 8)));
        return;
    }
    setCursor(at);
    biosWriteCharAttr(c, g_crt.textAttr);
}

// The BIOS scroll of a rectangle (0-based, inclusive) by `lines`, the new
// lines in the current attribute; 0 lines clears the rectangle.
void biosScrollUp(uint8_t lines, int x1, int y1, int x2, int y2) {
    pc::Regs r;
    r.setAh(video_fn::SCROLL_UP);
    r.setAl(lines);
    r.setBh(g_crt.textAttr);
    r.setCh(uint8_t(y1));
    r.setCl(uint8_t(x1));
    r.setDh(uint8_t(y2));
    r.setDl(uint8_t(x2));
    pc::intr(VIDEO_INT, r);
}

// Blanks a rectangle (0-based, inclusive) in the current attribute.
void blankArea(int x1, int y1, int x2, int y2) {
    if (x1 > x2 || y1 > y2) return;
    if (g_crt.directVideo) {
        for (int y = y1; y <= y2; ++y) {
            if (onScreen(x1, y, x2 - x1 + 1)) {
                fillCells(x1, y, x2 - x1 + 1, BLANK, g_crt.textAttr);
                continue;
            }
            uint16_t cell = uint16_t(BLANK | (g_crt.textAttr << 8));
            for (int x = x1; x <= x2; ++x) pc::poke16(g_screen.seg, cellOffset(x, y), cell);
        }
        return;
    }
    biosScrollUp(0, x1, y1, x2, y2);
}

void scrollWindowUp() {
    const CrtState& w = g_crt;
    if (!w.directVideo) {
        biosScrollUp(1, w.windMinX, w.windMinY, w.windMaxX, w.windMaxY);
        return;
    }
    const int width = w.windMaxX - w.windMinX + 1;
    const size_t rowBytes = size_t(width) * 2;
    if (onScreen(w.windMinX, w.windMaxY, width) && width == g_screen.cols) {
        // Rows as wide as the screen follow each other in memory.
        std::memmove(cellsAt(0, w.windMinY), cellsAt(0, w.windMinY + 1),
                     rowBytes * size_t(w.windMaxY - w.windMinY));
    } else if (onScreen(w.windMinX, w.windMaxY, width)) {
        for (int y = w.windMinY; y < w.windMaxY; ++y)
            std::memcpy(cellsAt(w.windMinX, y), cellsAt(w.windMinX, y + 1), rowBytes);
    } else {
        uint32_t base = uint32_t(g_screen.seg) << 4;
        uint8_t row[512];
        for (int y = w.windMinY; y < w.windMaxY; ++y) {
            pc::readBlock(base + cellOffset(w.windMinX, y + 1), row, rowBytes);
            pc::writeBlock(base + cellOffset(w.windMinX, y), row, rowBytes);
        }
    }
    blankArea(w.windMinX, w.windMaxY, w.windMaxX, w.windMaxY);
}

void lineDown(Cursor& c) {
    if (++c.y > g_crt.windMaxY) {
        scrollWindowUp();
        c.y = g_crt.windMaxY;
    }
}

void putChar(Cursor& c, uint8_t ch) {
    switch (ch) {
    case CR:
        c.x = g_crt.windMinX;
        break;
    case LF:
        lineDown(c);
        break;
    case BS:
        if (c.x > g_crt.windMinX) --c.x;
        break;
    case BEL:
        sound(BELL_HZ);
        if (soundHeard()) delay(BELL_MS);
        noSound();
        break;
    default:
        drawCell(c, ch);
        if (++c.x > g_crt.windMaxX) {
            c.x = g_crt.windMinX;
            lineDown(c);
        }
    }
}

bool isControl(uint8_t ch) { return ch == CR || ch == LF || ch == BS || ch == BEL; }

// The length of the run of text[0..n) before its first control character;
// the controls are all below CR + 1.
int plainLength(const uint8_t* text, int n) {
    int i = int(lowFreeGroups(text, size_t(n), CR + 1));
    while (i < n && !isControl(text[i])) ++i;
    return i;
}

// Direct video: the plain characters of the text go into the text memory a
// row's piece at a time, up to the window's edge or the next control, which
// acts as putChar makes it act. The screen is the same as putChar's, cell
// for cell.
void drawText(Cursor& c, std::string_view text) {
    const uint8_t attr = g_crt.textAttr;
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t ch = uint8_t(text[i]);
        // A cursor outside the window's columns takes one cell, then wraps.
        const int room = c.x >= g_crt.windMinX && c.x <= g_crt.windMaxX ? g_crt.windMaxX - c.x + 1 : 1;
        if (isControl(ch) || !onScreen(c.x, c.y, room)) {
            putChar(c, ch);
            ++i;
            continue;
        }
        const uint8_t* from = reinterpret_cast<const uint8_t*>(text.data()) + i;
        const int n = plainLength(from, int(std::min<size_t>(size_t(room), text.size() - i)));
        putCells(cellsAt(c.x, c.y), from, n, attr);
        i += size_t(n);
        c.x += n;
        if (c.x > g_crt.windMaxX) {
            c.x = g_crt.windMinX;
            lineDown(c);
        }
    }
}

void fullScreenWindow() {
    g_crt.windMinX = 0;
    g_crt.windMinY = 0;
    g_crt.windMaxX = uint8_t(screenCols() - 1);
    g_crt.windMaxY = uint8_t(screenRows() - 1);
}

uint16_t modeWithFont() {
    uint16_t mode = bdaByte(pc::bda::VIDEO_MODE);
    return screenRows() > 25 ? uint16_t(mode | FONT8X8) : mode;
}

// Emulated time that has passed since `start` (microseconds since midnight),
// across midnight too.
uint64_t microsSince(uint64_t start) {
    return (pc::microsSinceMidnight() + MICROS_PER_DAY - start) % MICROS_PER_DAY;
}

}  // namespace

CrtState& crtState() { return g_crt; }
void resetCrtState() { g_crt = CrtState{}; }

int screenCols() {
    uint16_t cols = bdaWord(pc::bda::VIDEO_COLUMNS);
    return cols == 0 ? 80 : std::min<int>(cols, 255);
}

int screenRows() {
    uint8_t rowsLess1 = bdaByte(pc::bda::VIDEO_ROWS);
    return rowsLess1 == 0 ? 25 : rowsLess1 + 1;
}

uint16_t textSegment() {
    return bdaByte(pc::bda::VIDEO_MODE) == MONO ? pc::MONO_TEXT_SEG : pc::COLOUR_TEXT_SEG;
}

void crtInit() {
    g_crt.lastMode = modeWithFont();
    fullScreenWindow();
    pc::Regs r;
    r.setAh(video_fn::READ_CHAR_ATTR);
    r.setBh(0);
    pc::intr(VIDEO_INT, r);
    // A screen nobody has written to yet reads as attribute 0, which would
    // make every later character invisible.
    g_crt.textAttr = r.ah() != 0 ? r.ah() : LIGHT_GRAY;
    g_crt.directVideo = true;
    g_crt.checkBreak = true;
    g_crt.breakPending = false;
    g_crt.pendingScan = -1;
}

void window(int x1, int y1, int x2, int y2) {
    if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > screenCols() || y2 > screenRows()) return;
    g_crt.windMinX = uint8_t(x1 - 1);
    g_crt.windMinY = uint8_t(y1 - 1);
    g_crt.windMaxX = uint8_t(x2 - 1);
    g_crt.windMaxY = uint8_t(y2 - 1);
    gotoXY(1, 1);
}

int windowLeft() { return g_crt.windMinX + 1; }
int windowTop() { return g_crt.windMinY + 1; }
int windowRight() { return g_crt.windMaxX + 1; }
int windowBottom() { return g_crt.windMaxY + 1; }

void gotoXY(int x, int y) {
    if (x < 1 || y < 1 || x > g_crt.windMaxX - g_crt.windMinX + 1 || y > g_crt.windMaxY - g_crt.windMinY + 1)
        return;
    setCursor(Cursor{g_crt.windMinX + x - 1, g_crt.windMinY + y - 1});
}

int whereX() { return readCursor().x - g_crt.windMinX + 1; }
int whereY() { return readCursor().y - g_crt.windMinY + 1; }

uint8_t textAttr() { return g_crt.textAttr; }
void setTextAttr(uint8_t attr) { g_crt.textAttr = attr; }

void textColor(uint8_t colour) {
    uint8_t attr = uint8_t((g_crt.textAttr & 0x70) | (colour & 0x0F));
    if (colour > 0x0F) attr |= BLINK;
    g_crt.textAttr = attr;
}

void textBackground(uint8_t colour) {
    g_crt.textAttr = uint8_t((g_crt.textAttr & 0x8F) | ((colour & 0x07) << 4));
}

void clrScr() {
    lookAtScreen();
    blankArea(g_crt.windMinX, g_crt.windMinY, g_crt.windMaxX, g_crt.windMaxY);
    setCursor(Cursor{g_crt.windMinX, g_crt.windMinY});
}

void clrEol() {
    lookAtScreen();
    Cursor c = readCursor();
    blankArea(std::max<int>(c.x, g_crt.windMinX), c.y, g_crt.windMaxX, c.y);
    if (!g_crt.directVideo) setCursor(c);
}

void writeChar(uint8_t c) {
    lookAtScreen();
    pollBreak();
    Cursor cur = readCursor();
    putChar(cur, c);
    setCursor(cur);
}

void writeString(std::string_view text) {
    lookAtScreen();
    pollBreak();
    Cursor cur = readCursor();
    if (g_crt.directVideo) {
        drawText(cur, text);
    } else {
        for (char ch : text) putChar(cur, uint8_t(ch));
    }
    setCursor(cur);
}

bool directVideo() { return g_crt.directVideo; }
void setDirectVideo(bool on) { g_crt.directVideo = on; }

void textMode(uint16_t mode) {
    pc::Regs r;
    r.setAh(video_fn::SET_MODE);
    r.setAl(uint8_t(mode & 0xFF));
    pc::intr(VIDEO_INT, r);
    if (mode & FONT8X8) {
        pc::Regs f;
        f.ax = video_fn::LOAD_8X8_FONT;
        f.setBl(0);
        pc::intr(VIDEO_INT, f);
    }
    g_crt.lastMode = modeWithFont();
    fullScreenWindow();
}

uint16_t lastMode() { return g_crt.lastMode; }

bool keyPressed() {
    pollBreak();
    return g_crt.pendingScan >= 0 || biosKeyWaiting();
}

uint8_t readKey() {
    pollBreak();
    if (g_crt.pendingScan >= 0) {
        uint8_t scan = uint8_t(g_crt.pendingScan);
        g_crt.pendingScan = -1;
        return scan;
    }
    while (!biosKeyWaiting()) {
        pc::idle();
        pollBreak();
    }
    pc::Regs r;
    r.setAh(keyboard_fn::READ);
    pc::intr(KEYBOARD_INT, r);
    if (r.al() == 0) g_crt.pendingScan = r.ah();
    return r.al();
}

bool soundHeard() { return pc::speakerHeard(); }

void sound(uint16_t hz) {
    if (hz == 0) return noSound();
    uint32_t divisor = std::clamp<uint32_t>(pc::PIT_HZ / hz, 1, 0xFFFF);
    pc::outb(PIT_COMMAND, PIT_CH2_SQUARE_WAVE);
    pc::outb(PIT_CHANNEL2, uint8_t(divisor & 0xFF));
    pc::outb(PIT_CHANNEL2, uint8_t(divisor >> 8));
    pc::outb(SPEAKER_PORT, uint8_t(pc::inb(SPEAKER_PORT) | SPEAKER_GATE_AND_DATA));
}

void noSound() { pc::outb(SPEAKER_PORT, uint8_t(pc::inb(SPEAKER_PORT) & ~SPEAKER_GATE_AND_DATA)); }

void delay(uint32_t ms) {
    const uint64_t wanted = uint64_t(ms) * 1000;
    const uint64_t start = pc::microsSinceMidnight();
    for (uint64_t passed = microsSince(start); passed < wanted; passed = microsSince(start)) {
        pc::idleFor(wanted - passed);
        pollBreak();
    }
}

bool checkBreak() { return g_crt.checkBreak; }
void setCheckBreak(bool on) { g_crt.checkBreak = on; }

void breakSignal() {
    if (!g_crt.checkBreak) return;
    g_crt.breakPending = true;
    // While something else is already unwinding, the break waits for the
    // next CRT call or wait loop instead of throwing on top of it.
    if (std::uncaught_exceptions() == 0) pollBreak();
}

void pollBreak() {
    if (!g_crt.breakPending) return;
    g_crt.breakPending = false;
    if (g_crt.checkBreak) halt(EXIT_CODE_BREAK);
}

}  // namespace runtime
