/*
 * Brings a terminal from one text frame to the next with as few bytes as it can. renderFrame
 * compares the new view with what RendererState remembers, asks visibleRows which screen rows fit,
 * sends changed cells through putCell and places the cursor last, because writing cells moves it.
 * RendererState mirrors the terminal, so the returned bytes must all reach it in order, or later
 * frames skip output the terminal needed.
 */
#include "pc/renderer.h"

#include <algorithm>
#include <cstring>

#include "pc/cp437.h"

namespace pc {

namespace {

// The two numberings swap the red and blue bits: PC 1 (blue) is ANSI 4, and PC 4 (red) is ANSI 1.
constexpr char ANSI_DIGIT[] = "04261537";  // PC colour c is ANSI colour ANSI_DIGIT[c]
constexpr int FIXED_ROWS = 2;              // the status bar's rows

namespace decscusr {
constexpr int BLINKING_BLOCK = 1;
constexpr int BLINKING_UNDERLINE = 3;
}

void moveTo(std::string& out, RendererState& s, int row, int col) {
    // A run of neighbouring changed cells needs one move only, since putCell advances outCol with
    // each glyph.
    if (s.outRow == row && s.outCol == col) return;
    out += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(col + 1) + 'H';
    s.outRow = row;
    s.outCol = col;
}

void putCell(std::string& out, RendererState& s, const ScreenView& v, int row, int col, uint8_t ch,
             uint8_t attr) {
    moveTo(out, s, row, col);
    // The unknown value -1 equals no uint8_t, so the first cell after a clear always sends its
    // SGR.
    if (s.attr != attr) {
        out += attrToSgr(attr, v.mono, v.blinkMode && s.useBlink);
        s.attr = attr;
    }
    appendUtf8(out, cp437ToUnicode(ch));
    // With autowrap off the cursor sticks at the last column.
    if (++s.outCol >= s.term.columns) s.outCol = -1, s.outRow = -1;
}

bool geometryChanged(const RendererState& s, const ScreenView& v, TermSize term) {
    return !s.valid || s.rows != v.rows || s.columns != v.columns || s.mono != v.mono ||
           s.blinkMode != v.blinkMode || s.term.rows != term.rows || s.term.columns != term.columns;
}

int terminalRowOf(const std::vector<int>& map, int screenRow) {
    for (size_t t = 0; t < map.size(); ++t)
        if (map[t] == screenRow) return int(t);
    return -1;
}

void drawCursor(std::string& out, RendererState& s, const ScreenView& v, const std::vector<int>& map,
                int cols, bool drew) {
    int trow = terminalRowOf(map, v.cursorRow);
    bool visible = v.cursorVisible && trow >= 0 && v.cursorColumn < cols;
    if (!visible) {
        if (s.cursorShown != 0) out += "\x1b[?25l";
        s.cursorShown = 0;
        s.cursorScreenRow = -1;
        return;
    }
    if (drew || s.cursorRow != trow || s.cursorCol != v.cursorColumn) {
        s.outRow = -1;  // force the move: the cursor is where the eye looks
        moveTo(out, s, trow, v.cursorColumn);
    }
    s.cursorRow = trow;
    s.cursorScreenRow = v.cursorRow;
    s.cursorCol = v.cursorColumn;
    int shape = v.cursorBlock ? decscusr::BLINKING_BLOCK : decscusr::BLINKING_UNDERLINE;
    if (s.useCursorShape && s.cursorShape != shape) {
        out += "\x1b[" + std::to_string(shape) + " q";
        s.cursorShape = shape;
    }
    if (s.cursorShown != 1 || drew) out += "\x1b[?25h";
    s.cursorShown = 1;
}

}  // namespace

void resetRenderer(RendererState& s) {
    // These two describe what the terminal can do, not what it shows, so they outlive the reset;
    // with valid back at false the next frame is drawn whole.
    const bool shape = s.useCursorShape, blink = s.useBlink;
    s = RendererState{};
    s.useCursorShape = shape;
    s.useBlink = blink;
}

std::string attrToSgr(uint8_t attr, bool mono, bool blink) {
    const bool blinking = blink && (attr & 0x80);
    const bool brightBackground = !blink && (attr & 0x80);
    // The leading 0 drops earlier attributes, so each sequence stands alone whatever was in force
    // before.
    std::string sgr = blinking ? "\x1b[0;5" : "\x1b[0";
    if (mono) {
        // Blink and intensity bits are masked out, so 0x08 and 0x80 count as invisible just like
        // 0x00.
        uint8_t kind = attr & 0x77;
        if (kind == 0x00) {
            sgr += ";30;40";  // invisible
        } else if (kind == 0x70) {
            sgr += brightBackground ? ";30;107" : ";30;47";  // reverse video
        } else {
            sgr += (attr & 0x08) ? ";97" : ";37";
            if ((attr & 0x07) == 0x01) sgr += ";4";  // underline
            sgr += brightBackground ? ";100" : ";40";
        }
        return sgr + 'm';
    }
    // Attribute 0x1E gives 90 + 3 and 40 + 4, so ";93;44", yellow on blue; 0x9E without blink
    // gives ";93;104".
    int fg = (attr & 0x08 ? 90 : 30) + (ANSI_DIGIT[attr & 7] - '0');
    int bg = (brightBackground ? 100 : 40) + (ANSI_DIGIT[(attr >> 4) & 7] - '0');
    return sgr + ';' + std::to_string(fg) + ';' + std::to_string(bg) + 'm';
}

std::vector<int> visibleRows(RendererState& s, const ScreenView& v, TermSize term) {
    int rows = v.rows, trows = std::max(term.rows, 1);
    std::vector<int> map(size_t(std::min(rows, trows)), -1);
    if (trows >= rows) {
        for (int i = 0; i < rows; ++i) map[size_t(i)] = i;
        s.viewTop = FIXED_ROWS;
        return map;
    }
    // At least one row is left to scroll: a two-row terminal keeps one fixed row, a one-row
    // terminal none.
    int fixed = std::min(FIXED_ROWS, trows - 1);
    int window = trows - fixed;
    int cur = v.cursorRow;
    int top = std::clamp(s.viewTop, fixed, rows - window);
    // The view moves no further than the cursor needs, and not at all while it is in the fixed
    // rows. With 25 rows on a 10-row terminal the window is 8; from top 2, cursor row 20 gives top
    // 13, showing rows 13 to 20.
    if (cur >= fixed) {
        if (cur < top) top = cur;
        if (cur >= top + window) top = cur - window + 1;
    }
    // A cursor row beyond the screen would otherwise push the map past the last row of cells.
    top = std::clamp(top, fixed, rows - window);
    s.viewTop = top;
    for (int i = 0; i < fixed; ++i) map[size_t(i)] = i;
    for (int j = 0; j < window; ++j) map[size_t(fixed + j)] = top + j;
    return map;
}

bool frameDiffers(const RendererState& s, const ScreenView& v) {
    if (!s.valid || s.rows != v.rows || s.columns != v.columns || s.mono != v.mono ||
        s.blinkMode != v.blinkMode)
        return true;
    size_t n = size_t(v.rows) * v.columns * 2;
    if (s.last.size() != n || std::memcmp(s.last.data(), v.cells, n) != 0) return true;
    // This is the cursor as the view gave it, not its terminal position, which depends on the
    // scrolled rows.
    return s.inCursorVisible != v.cursorVisible || s.inCursorBlock != v.cursorBlock ||
           s.inCursorRow != v.cursorRow || s.inCursorCol != v.cursorColumn;
}

std::string renderFrame(RendererState& s, const ScreenView& v, TermSize term) {
    std::string out;
    term.rows = std::max(term.rows, 1);
    term.columns = std::max(term.columns, 1);
    // Must come before s.term is overwritten, as it compares the old size with the new.
    bool full = geometryChanged(s, v, term);
    int oldTop = s.viewTop;
    s.term = term;
    std::vector<int> map = visibleRows(s, v, term);
    // After a scroll a terminal row stands for another screen row, while last is indexed by screen
    // row, so the comparison below would leave stale cells standing.
    if (s.viewTop != oldTop && int(map.size()) < v.rows) full = true;
    size_t n = size_t(v.rows) * v.columns * 2;
    if (full) {
        out += "\x1b[0m\x1b[2J";
        s.attr = -1;
        s.outRow = s.outCol = -1;
    }
    int cols = std::min<int>(v.columns, term.columns);
    bool drew = false;
    for (size_t t = 0; t < map.size(); ++t) {
        int row = map[t];
        if (row < 0) continue;
        for (int c = 0; c < cols; ++c) {
            size_t i = (size_t(row) * v.columns + size_t(c)) * 2;
            // Reading last is in range here: without full, the geometry matches the frame that
            // filled it.
            if (!full && s.last[i] == v.cells[i] && s.last[i + 1] == v.cells[i + 1]) continue;
            if (!drew && s.cursorShown == 1) {
                out += "\x1b[?25l";  // no cursor racing across the screen while drawing
                s.cursorShown = 0;
            }
            drew = true;
            putCell(out, s, v, int(t), c, v.cells[i], v.cells[i + 1]);
        }
    }
    // Cells outside the visible part are stored too; a scroll or resize that reveals them forces a
    // full draw.
    s.last.assign(v.cells, v.cells + n);
    s.valid = true;
    s.rows = v.rows;
    s.columns = v.columns;
    s.mono = v.mono;
    s.blinkMode = v.blinkMode;
    s.inCursorRow = v.cursorRow;
    s.inCursorCol = v.cursorColumn;
    s.inCursorVisible = v.cursorVisible;
    s.inCursorBlock = v.cursorBlock;
    drawCursor(out, s, v, map, cols, drew || full);
    return out;
}

}  // namespace pc
