#include "term/local_screen.h"

#include <algorithm>
#include <string_view>

#include "pc/ascii.h"
#include "runtime/byte_scan.h"
#include "runtime/crt.h"
#include "runtime/module_reset.h"
#include "term/cursor.h"
#include "term/text_routines.h"

namespace term {

namespace {

using pc::ascii::LF, pc::ascii::FF;
constexpr uint8_t FOREGROUND_BITS = 0x07, BACKGROUND_BITS = 0x70;
constexpr uint8_t BRIGHT_BIT = 0x08, BLINK_BIT = 0x80;
constexpr uint8_t DEFAULT_ATTR = runtime::LIGHT_GRAY;

AnsiParser parser;
const runtime::ModuleReset registeredReset{runtime::Layer::TERM, resetAnsiParser};

// Characters that Normal state does not simply draw. Everything else goes to
// the console as it is (CR and BS are the console's own business). A line
// feed needs care only when the attribute has a background or blink to keep
// out of the scrolled-in line; otherwise the console's own is the same.
constexpr bool actsInNormal(uint8_t c, bool lineFeedIsPlain) {
    return c <= ESC && (c == ESC || c == FF || c == BEL || (c == LF && !lineFeedIsPlain));
}

// ---------------------------------------------------------------------------
// Console helpers

int windowWidth() { return runtime::windowRight() - runtime::windowLeft() + 1; }
int windowHeight() { return runtime::windowBottom() - runtime::windowTop() + 1; }

// Moves to a target worked out in full precision, held at the window's
// edges: a move past the last column or row stops there, as on the caller's
// terminal (ANSI.SYS, ANSI-BBS and VT100 all clamp).
void moveClamped(long column, long row) {
    column = std::clamp(column, 1L, long(windowWidth()));
    row = std::clamp(row, 1L, long(windowHeight()));
    runtime::gotoXY(int(column), int(row));
}

// Blanks columns 1..`upTo` of the cursor's row; the cursor goes to column 1.
// A blank in the last column would wrap (and scroll at the bottom), so a
// full row is cleared with clrEol instead.
void blankRowStart(int upTo) {
    runtime::gotoXY(1, runtime::whereY());
    if (upTo >= windowWidth()) {
        runtime::clrEol();
        return;
    }
    static constexpr char BLANKS[ANSI_COLUMNS + 1] =
        "                                                                                ";
    runtime::writeString(std::string_view(BLANKS, size_t(std::clamp(upTo, 0, ANSI_COLUMNS))));
}

void drawLineFeed() {
    // The line scrolled in at the bottom takes the attribute's background:
    // black, whatever colour the text has, as the caller's terminal shows it.
    uint8_t attr = runtime::textAttr();
    runtime::setTextAttr(uint8_t(attr & (FOREGROUND_BITS | BRIGHT_BIT)));
    runtime::writeChar(LF);
    runtime::setTextAttr(attr);
}

// ---------------------------------------------------------------------------
// Commands

// ED. 0: cursor to the end of the screen; 1: start of the screen to the
// cursor; 2: everything, cursor home.
void eraseDisplay(uint16_t mode) {
    const int x = runtime::whereX(), y = runtime::whereY();
    const int lastRow = std::min(ANSI_ROWS, windowHeight());
    if (mode == 2) {
        runtime::clrScr();
        return;
    }
    if (mode == 0) {
        runtime::clrEol();
        for (int row = y + 1; row <= lastRow; ++row) {
            runtime::gotoXY(1, row);
            runtime::clrEol();
        }
    } else if (mode == 1) {
        for (int row = 1; row < y; ++row) {
            runtime::gotoXY(1, row);
            runtime::clrEol();
        }
        runtime::gotoXY(1, y);
        blankRowStart(x);
    } else {
        return;
    }
    runtime::gotoXY(x, y);
}

// EL. 0: cursor to the end of the line; 1: start of the line to the cursor;
// 2: the whole line. The cursor stays.
void eraseLine(uint16_t mode) {
    const int x = runtime::whereX(), y = runtime::whereY();
    switch (mode) {
    case 0: runtime::clrEol(); return;
    case 1: blankRowStart(x); break;
    case 2:
        runtime::gotoXY(1, y);
        runtime::clrEol();
        break;
    default: return;
    }
    runtime::gotoXY(x, y);
}

// Exchanges the foreground and background colours; bright and blink keep
// their bits, so reverse video of a blinking colour still blinks.
uint8_t swapColours(uint8_t attr) {
    return uint8_t((attr & (BRIGHT_BIT | BLINK_BIT)) | ((attr & FOREGROUND_BITS) << 4) |
                   ((attr & BACKGROUND_BITS) >> 4));
}

uint8_t applyRendition(uint8_t attr, uint16_t n) {
    switch (n) {
    case 0:
        parser.bright = parser.blink = parser.reverse = false;
        return DEFAULT_ATTR;
    case 1: case 4: parser.bright = true; return attr;
    case 5: case 6: parser.blink = true; return attr;
    case 7: parser.reverse = true; return attr;
    case 8: return 0;
    case 27: parser.reverse = false; return attr;
    default: break;
    }
    if (n >= 30 && n <= 37)
        return uint8_t((attr & (BACKGROUND_BITS | BLINK_BIT)) | PC_COLOUR_OF_ANSI[n - 30]);
    if (n >= 40 && n <= 47)
        return uint8_t((attr & (FOREGROUND_BITS | BRIGHT_BIT)) | (PC_COLOUR_OF_ANSI[n - 40] << 4));
    return attr;
}

// SGR: each parameter is applied to the colours as they are without the
// reversal, then the reversal and the flags are put back on top.
void selectGraphicRendition() {
    uint8_t attr = runtime::textAttr();
    for (uint8_t i = 0; i < parser.paramCount; ++i) {
        if (parser.reverse) attr = swapColours(attr);
        attr = applyRendition(attr, parser.param[i]);
        if (parser.reverse) attr = swapColours(attr);
        if (parser.bright) attr |= BRIGHT_BIT;
        if (parser.blink) attr |= BLINK_BIT;
    }
    runtime::setTextAttr(attr);
}

void saveCursorPosition() {
    parser.savedColumn = uint8_t(runtime::whereX());
    parser.savedRow = uint8_t(runtime::whereY());
}

void restoreCursorPosition() { runtime::gotoXY(parser.savedColumn, parser.savedRow); }

// Draws the sequence read so far as plain characters (ESC as its glyph).
// For an unknown command, form feed and bell keep their meaning.
void replayPending(bool controlsAct) {
    for (uint8_t i = 0; i < parser.pendingLength; ++i) {
        uint8_t c = parser.pending[i];
        if (controlsAct && c == FF) runtime::clrScr();
        else if (controlsAct && c == BEL) beep();
        else runtime::writeChar(c);
    }
}

// Parameter values: the digits as a number (at most five, so no overflow of
// the arithmetic; above 65535 is held at 65535). An empty parameter of ED,
// EL and SGR is 0 (ECMA-48, and so ANSI-BBS and the caller's terminal): bare
// ESC [J and ESC [K erase from the cursor to the end of the screen or line,
// bare ESC [m resets the colours. Elsewhere it is 1, and a move of 0 moves
// one.
void settleParameters(uint8_t final) {
    const uint16_t empty = final == 'J' || final == 'K' || final == 'm' ? 0 : 1;
    for (uint8_t i = 0; i < PARAM_LIMIT; ++i) {
        const uint8_t digits = parser.paramLength[i];
        uint32_t v = 0;
        for (uint8_t d = 0; d < digits; ++d) v = v * 10 + uint32_t(parser.paramText[i][d] - '0');
        parser.paramDefaulted[i] = digits == 0;
        parser.param[i] = digits == 0 ? empty : uint16_t(std::min<uint32_t>(v, 0xFFFF));
    }
    if (parser.param[0] == 0 && final >= 'A' && final <= 'D') parser.param[0] = 1;
}

void executeCommand(uint8_t final) {
    settleParameters(final);
    const long p1 = parser.param[0], p2 = parser.param[1];
    // The cursor is read only by the commands that move from it.
    const auto x = [] { return long(runtime::whereX()); };
    const auto y = [] { return long(runtime::whereY()); };
    switch (final) {
    case 'A': moveClamped(x(), y() - p1); break;
    case 'B': moveClamped(x(), y() + p1); break;
    case 'C': moveClamped(x() + p1, y()); break;
    case 'D': moveClamped(x() - p1, y()); break;
    case 'H': case 'f': moveClamped(p2, p1); break;
    case 'J': eraseDisplay(parser.param[0]); break;
    case 'K': eraseLine(parser.param[0]); break;
    case 'm': selectGraphicRendition(); break;
    case 's': saveCursorPosition(); break;
    case 'u': restoreCursorPosition(); break;
    case 'h': case 'l': break;  // modes: the local window has none to set
    default: replayPending(true); break;
    }
}

// The commands executeCommand knows; any other final is drawn as it came.
bool isKnownCommand(uint8_t final) {
    switch (final) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'f': case 'J': case 'K': case 'm':
    case 's': case 'u': case 'h': case 'l': return true;
    default: return false;
    }
}

// A whole sequence of a known command at text[at] (ESC, "[", parameters,
// final), in Normal state, taken in one step with the effect emulateChar
// gives it a character at a time; returns its length. 0 when there is no
// such sequence there (cut off by the text's end, invalid, or an unknown
// command): those go a character at a time, which keeps what they need.
size_t takeWholeSequence(const ShortString& text, size_t at) {
    const size_t n = text.size();
    if (at + 2 >= n || text[at + 1] != '[') return 0;
    bool afterSeparator = false;
    for (size_t k = at + 2; k < n; ++k) {
        const uint8_t c = text[k];
        uint8_t& digits = parser.paramLength[parser.paramCount - 1];
        if (c >= '0' && c <= '9') {
            if (digits < PARAM_DIGITS) parser.paramText[parser.paramCount - 1][digits++] = char(c);
            afterSeparator = false;
        } else if (c == ';' && !afterSeparator && parser.paramCount < PARAM_LIMIT) {
            ++parser.paramCount;
            afterSeparator = true;
        } else if (c != '=' && c != '?') {
            if (c == ';' || !isKnownCommand(c)) break;
            executeCommand(c);
            resetAnsiParser();
            return k - at + 1;
        }
    }
    resetAnsiParser();  // Normal state had nothing pending: as it was
    return 0;
}

void invalidSequence() {
    replayPending(false);
    resetAnsiParser();
}

// ---------------------------------------------------------------------------
// States

void onNormal(uint8_t c) {
    switch (c) {
    case ESC: parser.parseState = ParseState::ESCAPE; return;  // keeps ESC pending
    case LF: drawLineFeed(); break;
    case FF: runtime::clrScr(); break;
    case BEL: beep(); break;
    default: runtime::writeChar(c); break;
    }
    parser.pendingLength = 0;
}

void onEscape(uint8_t c) {
    if (c == '[') parser.parseState = ParseState::BRACKET;
    else invalidSequence();
}

void onParameters(uint8_t c) {
    if (c >= '0' && c <= '9') {
        uint8_t i = uint8_t(parser.paramCount - 1);
        if (parser.paramLength[i] < PARAM_DIGITS)
            parser.paramText[i][parser.paramLength[i]++] = char(c);
        parser.parseState = ParseState::DIGITS;
    } else if (c == '=' || c == '?') {
        // private-mode markers: nothing to keep
    } else if (c == ';') {
        if (parser.parseState == ParseState::SEPARATOR || parser.paramCount == PARAM_LIMIT) {
            invalidSequence();
            return;
        }
        ++parser.paramCount;
        parser.parseState = ParseState::SEPARATOR;
    } else {
        executeCommand(c);
        resetAnsiParser();
    }
}

}  // namespace

AnsiParser& ansiParser() { return parser; }

void resetAnsiParser() {
    parser.parseState = ParseState::NORMAL;
    parser.pendingLength = 0;
    std::fill(std::begin(parser.paramLength), std::end(parser.paramLength), uint8_t(0));
    std::fill(std::begin(parser.paramDefaulted), std::end(parser.paramDefaulted), false);
    parser.paramCount = 1;
}

void startLocalScreen() { parser = AnsiParser{}; }

void emulateChar(uint8_t c) {
    if (parser.pendingLength < PENDING_LIMIT) parser.pending[parser.pendingLength++] = c;
    switch (parser.parseState) {
    case ParseState::NORMAL: onNormal(c); break;
    case ParseState::ESCAPE: onEscape(c); break;
    case ParseState::BRACKET:
    case ParseState::SEPARATOR:
    case ParseState::DIGITS: onParameters(c); break;
    }
}

void emulateAnsi(const ShortString& text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const bool lineFeedIsPlain = (runtime::textAttr() & (BACKGROUND_BITS | BLINK_BIT)) == 0;
        if (parser.parseState == ParseState::NORMAL && !actsInNormal(text[i], lineFeedIsPlain)) {
            // A run of plain characters: one console write moves the cursor
            // once instead of once per character. Nothing is pending in
            // Normal state, so the parser needs no update, and nothing in
            // the run changes the attribute.
            const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
            size_t end = i + 1;
            end += runtime::lowFreeGroups(data + end, n - end, ESC + 1);  // all that act are below
            while (end < n && !actsInNormal(text[end], lineFeedIsPlain)) ++end;
            runtime::writeString(text.view().substr(i, end - i));
            i = end;
            continue;
        }
        if (parser.parseState == ParseState::NORMAL && text[i] == ESC) {
            if (const size_t taken = takeWholeSequence(text, i)) {
                i += taken;
                continue;
            }
        }
        emulateChar(text[i++]);
    }
}

}  // namespace term
