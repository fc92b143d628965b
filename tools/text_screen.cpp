/*
 * Interprets a terminal byte stream and keeps the resulting characters in a grid. feedScreen takes
 * one byte at a time through a state machine: text goes to textByte, while the bytes after ESC [
 * gather in `params` until finalByte moves the cursor or erases. The state, the parameters and a
 * half-read UTF-8 character live in TextScreen, so a sequence may be split between calls.
 * screenRow turns a row of the grid back into UTF-8.
 */
#include "tools/text_screen.h"

#include <algorithm>
#include <cstdlib>

#include "pc/ascii.h"

namespace board {

namespace {

// Kept as an int in TextScreen::state, which starts at 0, so TEXT must stay 0.
enum State { TEXT = 0, ESCAPE, CSI, OSC, OSC_ESCAPE };
using pc::ascii::ESC, pc::ascii::BEL;

int clampRow(int r) { return std::clamp(r, 0, TextScreen::ROWS - 1); }
int clampColumn(int c) { return std::clamp(c, 0, TextScreen::COLUMNS - 1); }

// The numeric parameters of a CSI sequence; missing ones are 0.
std::vector<int> numbers(const std::string& params) {
    // Starts with one entry, so p[0] exists even without parameters; "5;" gives 5 and 0. The cap
    // of 9999 keeps long digit runs from overflowing here or in the cursor sums.
    std::vector<int> out{0};
    for (char c : params) {
        if (c == ';') out.push_back(0);
        else if (c >= '0' && c <= '9') out.back() = std::min(out.back() * 10 + (c - '0'), 9999);
    }
    return out;
}

void lineFeed(TextScreen& s) {
    if (s.row < TextScreen::ROWS - 1) {
        ++s.row;
        return;
    }
    // The top row moves to the end and is blanked there, while the cursor stays on the last row.
    std::rotate(s.cells.begin(), s.cells.begin() + 1, s.cells.end());
    s.cells.back().assign(TextScreen::COLUMNS, U' ');
}

void put(TextScreen& s, char32_t c) {
    // The column may rest at 80 after the last cell is filled, and the wrap waits for the next
    // character. A full bottom row therefore does not scroll until more text comes.
    if (s.column >= TextScreen::COLUMNS) {
        s.column = 0;
        lineFeed(s);
    }
    s.cells[size_t(s.row)][size_t(s.column++)] = c;
}

void eraseInLine(TextScreen& s, int mode) {
    std::u32string& line = s.cells[size_t(s.row)];
    // Clamped because the column may be 80. At column 10, mode 0 blanks 10 to 79 and mode 1 blanks
    // 0 to 10.
    size_t from = mode == 0 ? size_t(clampColumn(s.column)) : 0;
    size_t to = mode == 1 ? size_t(clampColumn(s.column)) + 1 : line.size();
    std::fill(line.begin() + long(from), line.begin() + long(to), U' ');
}

void eraseInDisplay(TextScreen& s, int mode) {
    // Covers whole rows only; the cursor's own row is left to eraseInLine. On row 5, mode 0 clears
    // rows 6 to 24 and mode 1 rows 0 to 4.
    int from = mode == 0 ? s.row + 1 : 0, to = mode == 1 ? s.row : TextScreen::ROWS;
    for (int r = from; r < to; ++r) s.cells[size_t(r)].assign(TextScreen::COLUMNS, U' ');
    if (mode != 2) eraseInLine(s, mode);
}

void finalByte(TextScreen& s, char f) {
    std::vector<int> p = numbers(s.params);
    int n = std::max(p[0], 1);
    bool isPrivate = !s.params.empty() && s.params[0] == '?';
    if (isPrivate) return;
    switch (f) {
    case 'H': case 'f':
        // Positions are 1-based on the line and 0-based here: "12;40H" gives row 11, column 39,
        // and a bare "H" the top left corner.
        s.row = clampRow(std::max(p[0], 1) - 1);
        s.column = clampColumn(std::max(p.size() > 1 ? p[1] : 1, 1) - 1);
        break;
    case 'A': s.row = clampRow(s.row - n); break;
    case 'B': s.row = clampRow(s.row + n); break;
    case 'C': s.column = clampColumn(s.column + n); break;
    case 'D': s.column = clampColumn(s.column - n); break;
    case 'G': s.column = clampColumn(n - 1); break;
    case 'd': s.row = clampRow(n - 1); break;
    case 'J': eraseInDisplay(s, p[0]); break;
    case 'K': eraseInLine(s, p[0]); break;
    default: break;  // colours, modes, scrolling regions: not text
    }
}

void control(TextScreen& s, uint8_t b) {
    switch (b) {
    case '\r': s.column = 0; break;
    case '\n': lineFeed(s); break;
    case '\b': s.column = std::max(s.column - 1, 0); break;
    case ESC: s.state = ESCAPE; break;
    default: break;
    }
}

void textByte(TextScreen& s, uint8_t b) {
    // Each continuation byte adds six bits: C3 leaves 3 with one byte to come, then A9 makes (3 <<
    // 6) | 0x29 = 0xE9.
    if (s.utf8Left > 0 && (b & 0xC0) == 0x80) {
        s.codePoint = (s.codePoint << 6) | (b & 0x3F);
        if (--s.utf8Left == 0) put(s, s.codePoint);
        return;
    }
    // A byte that does not continue the character drops the unfinished one and is then handled for
    // itself.
    s.utf8Left = 0;
    if (b < 0x20 || b == 0x7F) return control(s, b);
    if (b < 0x80) return put(s, b);
    if ((b & 0xE0) == 0xC0) s.codePoint = b & 0x1F, s.utf8Left = 1;
    else if ((b & 0xF0) == 0xE0) s.codePoint = b & 0x0F, s.utf8Left = 2;
    else if ((b & 0xF8) == 0xF0) s.codePoint = b & 0x07, s.utf8Left = 3;
}

}  // namespace

void feedScreen(TextScreen& s, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        switch (s.state) {
        case TEXT: textByte(s, b); break;
        case ESCAPE:
            s.params.clear();
            s.state = b == '[' ? CSI : b == ']' ? OSC : TEXT;
            break;
        case CSI:
            if (b >= 0x40 && b <= 0x7E) {
                s.state = TEXT;
                finalByte(s, char(b));
            } else if (s.params.size() < 32) {
                s.params += char(b);
            }
            break;
        case OSC:  // a window title: up to BEL or ESC backslash
            if (b == BEL) s.state = TEXT;
            else if (b == ESC) s.state = OSC_ESCAPE;
            break;
        case OSC_ESCAPE: s.state = TEXT; break;
        }
    }
}

std::string screenRow(const TextScreen& s, int r) {
    const std::u32string& line = s.cells[size_t(clampRow(r))];
    size_t end = line.find_last_not_of(U' ');
    std::string out;
    // A blank row gives npos and so an empty string.
    for (size_t i = 0; end != std::u32string::npos && i <= end; ++i) {
        char32_t c = line[i];
        if (c < 0x80) out += char(c);
        else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
        else if (c < 0x10000)
            out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
        else
            out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)),
                out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace board
