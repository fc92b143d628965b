#include "term/local_screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/speaker.h"
#include "pc/clock.h"
#include "pc/video.h"
#include "runtime/crt.h"
#include "runtime/module_reset.h"
#include "term/cursor.h"

using runtime::ShortString;
using namespace term;

namespace {

constexpr int COLS = 80, ROWS = 25;

// Positions are 1-based columns and rows, column first. The cell readers count from the corner of
// the screen, while cursor() and gotoXY() count from the corner of the current window, so the two
// differ once a test calls window().
class LocalScreen : public ::testing::Test {
protected:
    // The machine must be booted before anything touches its memory. The attribute is set before
    // clrScr() because the clear fills with the current one, giving blanks of 0x0720. The speaker
    // log is emptied last, so a test counts only its own events. TextAndCharacterFeedsAgree calls
    // this again in mid-test to get back to the same start.
    void SetUp() override {
        pc::bootForTest();
        runtime::resetModules();
        runtime::crtInit();
        runtime::setTextAttr(0x07);
        runtime::clrScr();
        startLocalScreen();
        pc::clearSpeakerEvents();
    }

    // A ShortString holds at most 255 characters, so longer input goes in pieces. A cut may fall
    // inside an escape sequence; that is harmless because the parser carries its state into the
    // next text. An empty string makes no call at all.
    static void feed(const std::string& s) {
        for (size_t at = 0; at < s.size(); at += 255) emulateAnsi(ShortString(s.substr(at, 255)));
    }
    // A cell is two bytes, the character in the low one and the attribute in the high one. Column
    // 80 of row 25 is cell 24 * 80 + 79 = 1999, at offset 3998.
    static uint16_t cell(int col, int row) {
        return pc::peek16(pc::videoSegment(), uint16_t(((row - 1) * COLS + (col - 1)) * 2));
    }
    static uint8_t charAt(int col, int row) { return uint8_t(cell(col, row)); }
    static uint8_t attrAt(int col, int row) { return uint8_t(cell(col, row) >> 8); }
    static std::string rowText(int row, int from = 1, int to = COLS) {
        std::string s;
        for (int c = from; c <= to; ++c) s += char(charAt(c, row));
        return s;
    }
    static std::pair<int, int> cursor() { return {runtime::whereX(), runtime::whereY()}; }
    // Every cell an 'x' in attribute 0x1E, then the cursor at (x, y).
    static void fillScreen(int x, int y) {
        // Poking the cells directly leaves the text attribute alone and cannot scroll, which
        // writing the last cell through the console would do. Callers that want a window set it
        // afterwards, so the cursor position here is a screen position.
        for (int r = 1; r <= ROWS; ++r)
            for (int c = 1; c <= COLS; ++c)
                pc::poke16(pc::videoSegment(), uint16_t(((r - 1) * COLS + (c - 1)) * 2), 0x1E00 | 'x');
        runtime::gotoXY(x, y);
    }
};

// ---------------------------------------------------------------------------
// Cursor movement

TEST_F(LocalScreen, CursorMovesAndClamping) {
    // The sequence names the row first, the table the column: "5;10H" ends at x 10, y 5. A missing
    // or zero parameter counts as 1, and moves stop at the edge: 75C from column 5 reaches 80
    // exactly, 76C is clamped there. The ?7h, =3h and 4l cases must be swallowed without moving or
    // drawing.
    struct Case {
        int x, y;
        const char* seq;
        int toX, toY;
    } cases[] = {
        {1, 1, "\x1b[5;10H", 10, 5},     {20, 10, "\x1b[H", 1, 1},
        {20, 10, "\x1b[0;0H", 1, 1},     {3, 3, "\x1b[12;40f", 40, 12},
        {3, 3, "\x1b[;5H", 5, 1},        {3, 3, "\x1b[5;H", 1, 5},
        {3, 3, "\x1b[25;80H", 80, 25},   {3, 3, "\x1b[26;1H", 1, 25},
        {3, 3, "\x1b[1;81H", 80, 1},     {3, 3, "\x1b[99;99H", 80, 25},
        {5, 5, "\x1b[0A", 5, 4},
        {5, 5, "\x1b[A", 5, 4},          {5, 5, "\x1b[2A", 5, 3},
        {5, 2, "\x1b[3A", 5, 1},         {5, 5, "\x1b[99999A", 5, 1},
        {5, 5, "\x1b[3B", 5, 8},         {5, 20, "\x1b[10B", 5, 25},
        {5, 5, "\x1b[0B", 5, 6},         {5, 5, "\x1b[75C", 80, 5},
        {5, 5, "\x1b[76C", 80, 5},       {5, 5, "\x1b[C", 6, 5},
        {2, 5, "\x1b[3D", 1, 5},         {10, 5, "\x1b[3D", 7, 5},
        {10, 5, "\x1b[0D", 9, 5},        {5, 5, "\x1b[123456C", 80, 5},
        {5, 5, "\x1b[?7h", 5, 5},        {5, 5, "\x1b[=3h", 5, 5},
        {5, 5, "\x1b[4l", 5, 5},
    };
    // The screen is not cleared between cases. A sequence wrongly shown as text would start on the
    // row where the cursor stood, so that row is the one checked. The messages skip the first
    // character, ESC, to stay readable.
    for (const Case& c : cases) {
        runtime::gotoXY(c.x, c.y);
        feed(c.seq);
        EXPECT_EQ(cursor(), std::make_pair(c.toX, c.toY)) << &c.seq[1];
        EXPECT_EQ(rowText(c.y), std::string(COLS, ' ')) << "nothing drawn for " << &c.seq[1];
    }
}

TEST_F(LocalScreen, SaveAndRestoreCursor) {
    // The save holds column 33 of row 7. The two letters on row 20 move the cursor away, and the
    // star shows that the restore came back before drawing, leaving the cursor one column on.
    feed("\x1b[7;33H\x1b[s\x1b[20;2Hzz\x1b[u*");
    EXPECT_EQ(charAt(33, 7), '*');
    EXPECT_EQ(cursor(), std::make_pair(34, 7));
}

// ---------------------------------------------------------------------------
// Erasing

TEST_F(LocalScreen, EraseDisplayAndLineVariants) {
    using Blank = std::function<bool(int c, int r)>;
    // The predicate says which cells must be blank afterwards; the others must be untouched. Both
    // partial erases include the cursor's own cell, hence >= 10 and <= 10. Only 2J moves the
    // cursor. The cases at column 80 of row 25 catch an erase that scrolls: 1K there must leave
    // row 24 full.
    struct Case {
        int x, y;
        const char* seq;
        Blank blank;
        int toX, toY;
    } cases[] = {
        {10, 5, "\x1b[2J", [](int, int) { return true; }, 1, 1},
        {10, 5, "\x1b[J", [](int c, int r) { return r > 5 || (r == 5 && c >= 10); }, 10, 5},
        {10, 5, "\x1b[0J", [](int c, int r) { return r > 5 || (r == 5 && c >= 10); }, 10, 5},
        {10, 5, "\x1b[1J", [](int c, int r) { return r < 5 || (r == 5 && c <= 10); }, 10, 5},
        {80, 25, "\x1b[1J", [](int, int) { return true; }, 80, 25},
        {1, 1, "\x1b[0J", [](int, int) { return true; }, 1, 1},
        {10, 5, "\x1b[3J", [](int, int) { return false; }, 10, 5},
        {10, 5, "\x1b[K", [](int c, int r) { return r == 5 && c >= 10; }, 10, 5},
        {10, 5, "\x1b[2K", [](int, int r) { return r == 5; }, 10, 5},
        {10, 5, "\x1b[0K", [](int c, int r) { return r == 5 && c >= 10; }, 10, 5},
        {10, 5, "\x1b[1K", [](int c, int r) { return r == 5 && c <= 10; }, 10, 5},
        {80, 25, "\x1b[1K", [](int, int r) { return r == 25; }, 80, 25},
        {10, 5, "\x1b[9K", [](int, int) { return false; }, 10, 5},
    };
    for (const Case& c : cases) {
        fillScreen(c.x, c.y);
        // The fill is 0x1E and the erase happens under 0x07, so an erased cell reads 0x0720 and a
        // kept one 0x1E78, 0x78 being 'x'. This also shows that erasing uses the current
        // attribute.
        runtime::setTextAttr(0x07);
        feed(c.seq);
        for (int r = 1; r <= ROWS; ++r)
            for (int col = 1; col <= COLS; ++col) {
                uint16_t expected = c.blank(col, r) ? 0x0720 : 0x1E78;
                ASSERT_EQ(cell(col, r), expected) << &c.seq[1] << " at " << col << "," << r;
            }
        EXPECT_EQ(cursor(), std::make_pair(c.toX, c.toY)) << &c.seq[1];
    }
}

TEST_F(LocalScreen, ClearsStayInsideTheWindow) {
    fillScreen(1, 1);
    runtime::window(1, 3, 80, 25);  // the status bar holds rows 1 and 2
    runtime::setTextAttr(0x07);
    feed("\x1b[2J");
    EXPECT_EQ(rowText(2), std::string(COLS, 'x'));
    EXPECT_EQ(rowText(3), std::string(COLS, ' '));
    EXPECT_EQ(rowText(25), std::string(COLS, ' '));
    // Home is the window's first row, screen row 3. Row 23 of the window is screen row 25, and
    // writing B in column 79 leaves the cursor on the window's last cell.
    feed("\x1b[HA\x1b[23;79HB");
    EXPECT_EQ(charAt(1, 3), 'A');
    EXPECT_EQ(charAt(79, 25), 'B');  // absolute row 25 is the window's row 23
    feed("C");  // the last cell of the window: the window scrolls, the bar stays
    // Writing column 80 wraps at once, without waiting for another character, so the C has already
    // moved up from row 25 to row 24.
    EXPECT_EQ(charAt(80, 24), 'C');
    EXPECT_EQ(rowText(2), std::string(COLS, 'x'));
}

TEST_F(LocalScreen, MovesClampAtTheWindowEdgeAndBareErasesKeepTheBar) {
    fillScreen(1, 1);
    runtime::window(1, 3, 80, 25);
    runtime::setTextAttr(0x07);
    // The window has 25 - 3 + 1 = 23 rows, so row 30 is clamped to 23 and column 90 to 80. The
    // relative moves below must stop at the same corner.
    feed("\x1b[30;90H");
    EXPECT_EQ(cursor(), std::make_pair(80, 23));
    feed("\x1b[5;1H\x1b[40B\x1b[99C");
    EXPECT_EQ(cursor(), std::make_pair(80, 23));
    feed("\x1b[1;41H\x1b[J");  // from the middle of the window's top row down
    EXPECT_EQ(rowText(2), std::string(COLS, 'x'));
    EXPECT_EQ(rowText(3), std::string(40, 'x') + std::string(40, ' '));
    EXPECT_EQ(rowText(25), std::string(COLS, ' '));
    EXPECT_EQ(cursor(), std::make_pair(41, 1));
}

// ---------------------------------------------------------------------------
// Colours

TEST_F(LocalScreen, SelectGraphicRendition) {
    // Attributes are blink 0x80, background in bits 4 to 6, bright 0x08 and foreground in the low
    // three bits. ANSI numbers its colours differently from the PC: 31 is red, PC colour 4, and 44
    // is blue, PC colour 1. So 1;31;42;5 gives 0x80 + 0x20 + 0x08 + 0x04 = 0xAC. Reversal swaps
    // the two colours when the attribute is made: 33;44 is 0x16, and 7 turns it into 0x61. With
    // reversal on, 31 still sets the foreground, which then shows as the background, 0x40.
    struct Case {
        const char* seq;
        uint8_t attr;
    } cases[] = {
        {"\x1b[0m\x1b[1;33;44m", 0x1E},
        {"\x1b[0;1;44m", 0x1F},
        {"\x1b[0;33;44m\x1b[7m", 0x61},
        {"\x1b[0m\x1b[m", 0x07},             // an empty parameter is 0: reset
        {"\x1b[0;1;5;7;32m\x1b[m", 0x07},
        {"\x1b[0;1;32m\x1b[;33m", 0x06},     // also inside a list
        {"\x1b[0;1;32m\x1b[33;m", 0x07},
        {"\x1b[0;5;31m", 0x84},
        {"\x1b[0;31;6m", 0x84},
        {"\x1b[0;4;34m", 0x09},
        {"\x1b[0;8m", 0x00},
        {"\x1b[0;1;8m", 0x08},                // bright is put back on top
        {"\x1b[0;37;40;7;27m", 0x07},
        {"\x1b[0;7m\x1b[31m", 0x40},          // colours set under the reversal
        {"\x1b[0;7m\x1b[44m", 0x71},
        {"\x1b[0;1;31m\x1b[0m\x1b[32m", 0x02},  // SGR 0 clears the flags
        {"\x1b[0;99m", 0x07},
        {"\x1b[0;45m\x1b[36m", 0x53},
        {"\x1b[0;1m\x1b[30m", 0x08},
        {"\x1b[0;5;44m\x1b[47m", 0xF7},
        {"\x1b[0;5;7m", 0xF0},
        {"\x1b[0;1;31;42;5m", 0xAC},
    };
    for (const Case& c : cases) {
        // Bright, blink and reverse are kept in the parser apart from the attribute byte, so both
        // have to be reset or one case would colour the next.
        startLocalScreen();
        runtime::setTextAttr(0x07);
        feed(c.seq);
        EXPECT_EQ(int(runtime::textAttr()), int(c.attr)) << &c.seq[1];
    }
}

TEST_F(LocalScreen, TextIsDrawnInTheCurrentAttribute) {
    feed("\x1b[0;1;33;44mHi\x1b[0mx");
    EXPECT_EQ(cell(1, 1), 0x1E00 | 'H');
    EXPECT_EQ(cell(2, 1), 0x1E00 | 'i');
    EXPECT_EQ(cell(3, 1), 0x0700 | 'x');
}

// ---------------------------------------------------------------------------
// Controls and invalid sequences

TEST_F(LocalScreen, InvalidSequencesAreShownLiterally) {
    // The pending characters are shown when a sequence fails, but only the first ten are held. In
    // the six-parameter case those are ESC [ 1 ; 2 ; 3 ; 4 ; so the 5 and the semicolon after it
    // are lost, and 6m follows as plain text. In the last case the ten end at 56 and the rest is
    // dropped.
    struct Case {
        const char* seq;
        std::string shown;
    } cases[] = {
        {"\x1bX", "\x1bX"},
        {"\x1b\x1b", "\x1b\x1b"},
        {"\x1b[1;;2m", "\x1b[1;;2m"},
        {"\x1b[5z", "\x1b[5z"},               // unknown command
        {"\x1b[1;2;3;4;5;6m", "\x1b[1;2;3;4;6m"},  // a sixth parameter; only 10 kept
        {"a\x1b[1;2;3;4;5mb", "ab"},          // five parameters are fine
        {"\x1b[12;34;56;78z", "\x1b[12;34;56"},  // more than 10 pending: cut
    };
    for (const Case& c : cases) {
        runtime::clrScr();
        startLocalScreen();
        feed(c.seq);
        std::string expected = c.shown + std::string(COLS - c.shown.size(), ' ');
        EXPECT_EQ(rowText(1), expected) << &c.seq[1];
        // A failed sequence must leave the parser ready for plain text: the "ok" fed next has to
        // land directly after what was shown.
        EXPECT_EQ(ansiParser().parseState, ParseState::NORMAL) << &c.seq[1];
        feed("ok");
        EXPECT_EQ(rowText(1, int(c.shown.size()) + 1, int(c.shown.size()) + 2), "ok") << &c.seq[1];
    }
}

// A control character in the command's place still does its work. The form feed clears the screen,
// including the ESC and bracket just shown; the bell sounds and leaves those two on screen with
// nothing drawn in column 3.
TEST_F(LocalScreen, UnknownCommandKeepsFormFeedAndBell) {
    feed("abc\x1b[\f");
    EXPECT_EQ(rowText(1), std::string(COLS, ' '));
    EXPECT_EQ(cursor(), std::make_pair(1, 1));
    pc::clearSpeakerEvents();
    feed("\x1b[\a");
    EXPECT_EQ(rowText(1, 1, 3), "\x1b[ ");
    EXPECT_FALSE(pc::speakerEvents().empty());
}

TEST_F(LocalScreen, FormFeedClearsAndBellBeeps) {
    feed("abc\fz");
    EXPECT_EQ(rowText(1, 1, 3), "z  ");
    pc::clearSpeakerEvents();
    feed("\a");
    EXPECT_EQ(cursor(), std::make_pair(2, 1));  // nothing drawn
    const auto& events = pc::speakerEvents();
    // The bell is two tones, 400 Hz and then 300 Hz; the closing 0 is the speaker being switched
    // off.
    std::vector<uint32_t> tones;
    for (const pc::SpeakerEvent& e : events) tones.push_back(e.frequencyHz);
    ASSERT_EQ(tones, (std::vector<uint32_t>{400, 300, 0}));
    // Nobody hears the stand-in PC's speaker: the bell takes no time.
    EXPECT_EQ(events[2].startMicros, events[0].startMicros);
}

TEST_F(LocalScreen, BellWaitsOutItsTonesOnlyWhereTheSpeakerIsHeard) {
    for (bool heard : {false, true}) {
        pc::speakerState().heard = heard;
        pc::clearSpeakerEvents();
        const uint64_t before = pc::microsSinceMidnight();
        feed("\a\a\a\a");
        const uint64_t took = pc::microsSinceMidnight() - before;
        // Four bells make three events each in both rounds; only the time taken differs. A heard
        // bell lasts 150 ms for the first tone and 100 ms for the second, so four take at least a
        // second.
        EXPECT_EQ(pc::speakerEvents().size(), 12u) << heard;
        if (heard) {
            EXPECT_GE(took, 4 * 250000u);
            const auto& events = pc::speakerEvents();
            EXPECT_EQ(events[1].startMicros - events[0].startMicros, 150000u);
            EXPECT_EQ(events[2].startMicros - events[1].startMicros, 100000u);
        } else {
            EXPECT_LT(took, 1000u);
        }
    }
}

TEST_F(LocalScreen, LineFeedAtTheBottomScrollsInABlackLine) {
    runtime::setTextAttr(0x17);  // grey on blue
    feed("\x1b[25;1Hbottom\n");
    EXPECT_EQ(rowText(24, 1, 6), "bottom");
    // The new row comes in as 0x0720 even though the current attribute is 0x17, and that attribute
    // must be in force again afterwards, as the blue x below confirms.
    for (int c = 1; c <= COLS; ++c) ASSERT_EQ(cell(c, 25), 0x0720) << c;
    EXPECT_EQ(runtime::textAttr(), 0x17);
    feed("x");
    EXPECT_EQ(cell(7, 25), 0x1700 | 'x');  // LF keeps the column; CR is its own
}

TEST_F(LocalScreen, WritingInTheLastColumnWraps) {
    feed(std::string(80, '-') + "+");
    EXPECT_EQ(charAt(1, 2), '+');
    EXPECT_EQ(cursor(), std::make_pair(2, 2));
}

TEST_F(LocalScreen, CarriageReturnAndBackspaceAreTheConsoles) {
    // CR returns to column 1, where X replaces the a. Backspace only steps left and erases
    // nothing, so Y then replaces the X and "bc" stays.
    feed("abc\rX\bY");
    EXPECT_EQ(rowText(1, 1, 3), "Ybc");
}

TEST_F(LocalScreen, SequenceSplitAcrossTexts) {
    // The second cut falls between the digits of one parameter: 3 and 1 must join into 31, red,
    // and not count as two values.
    emulateAnsi(ShortString("A\x1b["));
    emulateAnsi(ShortString("3"));
    emulateAnsi(ShortString("1mB"));
    EXPECT_EQ(cell(2, 1), 0x0400 | 'B');
}

// What the emulation leaves: the screen, the cursor, the attribute and the
// parser's lasting state.
struct Emulated {
    std::vector<uint16_t> cells;
    std::pair<int, int> cursor;
    uint8_t attr;
    // The order must match the list built in the test's snapshot lambda. Several members share a
    // type, so a swap in one place would compile unnoticed. Parser state outside this list is not
    // compared and shows only in what later texts draw.
    std::tuple<ParseState, uint8_t, bool, bool, bool, uint8_t, uint8_t> parser;
    bool operator==(const Emulated&) const = default;
};

// The fast paths for runs of plain characters and for whole sequences must
// draw exactly what the character-by-character state machine draws: random
// characters, and random pieces that are whole sequences (valid, invalid,
// unknown, cut off by a text's end) far more often than chance makes them,
// in texts of random lengths, compared after every text.
TEST_F(LocalScreen, TextAndCharacterFeedsAgree) {
    // Kept as one-character strings so that the loop below can draw from either list in the same
    // way.
    const std::vector<std::string> characters = [] {
        std::vector<std::string> v;
        for (char c : std::string("ab \x1b[;0123456789ABCDHJKfmsuhl?=\r\n\b\x0c")) v.emplace_back(1, c);
        return v;
    }();
    const std::vector<std::string> pieces = {
        "a", "xyz ", "\r\n", "\b", "\x1b", "[", ";", "7", "\x1b[", "\x1b[1;34m", "\x1b[0m",
        "\x1b[44m", "\x1b[5;7m", "\x1b[27m", "\x1b[m", "\x1b[;5H", "\x1b[12;40f", "\x1b[?25h",
        "\x1b[=1l", "\x1b[3A", "\x1b[B", "\x1b[99C", "\x1b[0D", "\x1b[s", "\x1b[u", "\x1b[J",
        "\x1b[1J", "\x1b[K", "\x1b[2K", "\x1b[1;2;3;4;5m", "\x1b[1;2;3;4;5;6m", "\x1b[1;;2m",
        "\x1b[;m", "\x1b[1234567C", "\x1b[0000099C", "\x1b[5X", "\x1b[2\x1b[m", "\x1b[3\r", "\x1bX",
    };
    const auto emulated = [] {
        Emulated e;
        for (int i = 0; i < COLS * ROWS; ++i) e.cells.push_back(cell(i % COLS + 1, i / COLS + 1));
        e.cursor = cursor();
        e.attr = runtime::textAttr();
        const AnsiParser& p = ansiParser();
        e.parser = {p.parseState, p.paramCount, p.bright, p.blink, p.reverse, p.savedColumn, p.savedRow};
        return e;
    };
    // The generator is seeded afresh with a fixed number, so a failure comes back with the same
    // texts on the next run, and a text's index in the message is enough to find it.
    for (const auto* alphabet : {&characters, &pieces}) {
        std::mt19937 rng(1234);
        std::vector<std::string> texts;
        for (size_t total = 0; total < 6000;) {
            std::string text;
            const size_t length = 1 + rng() % ShortString::CAPACITY;
            while (text.size() < length) text += (*alphabet)[rng() % alphabet->size()];
            // The last piece may overshoot the chosen length, and cutting it is what leaves
            // sequences unfinished at the end of a text. The cut part is not carried over; the
            // next text begins with a new piece.
            text.resize(length);
            total += length;
            texts.push_back(text);
        }
        std::vector<Emulated> viaTexts;
        SetUp();
        for (const std::string& text : texts) {
            emulateAnsi(ShortString(text));
            viaTexts.push_back(emulated());
        }
        // Both runs use the same global machine and parser, so the second must start from a fresh
        // boot. The first run's snapshots are therefore taken before it and stored.
        SetUp();
        for (size_t k = 0; k < texts.size(); ++k) {
            for (char ch : texts[k]) emulateChar(uint8_t(ch));
            ASSERT_TRUE(emulated() == viaTexts[k]) << "after text " << k;
        }
    }
}

TEST_F(LocalScreen, ResetKeepsRenditionAndSavedCursor) {
    feed("\x1b[0;1;7m\x1b[4;9H\x1b[s");
    // This reset drops only the sequence in progress. The parameter count goes back to 1, not 0,
    // in keeping with an empty parameter list being read as a single 0. startLocalScreen() below
    // goes further and clears the rendition too.
    resetAnsiParser();
    EXPECT_TRUE(ansiParser().bright);
    EXPECT_TRUE(ansiParser().reverse);
    EXPECT_EQ(ansiParser().savedColumn, 9);
    EXPECT_EQ(ansiParser().savedRow, 4);
    EXPECT_EQ(ansiParser().paramCount, 1);
    startLocalScreen();
    EXPECT_FALSE(ansiParser().bright);
}

// ---------------------------------------------------------------------------
// Cursor shapes and the rest of the console

TEST_F(LocalScreen, CursorShapesAndTheRememberedOne) {
    struct Case {
        char shape;
        uint16_t lines;
    } cases[] = {{'B', 0x0007}, {'h', 0x0407}, {'U', 0x0607}, {'n', 0x2000}};
    for (const Case& c : cases) {
        setCursorShape(c.shape);
        EXPECT_EQ(pc::videoCursorShape(), c.lines) << c.shape;
    }
    setCursorShape('H');
    // Hiding must not replace the remembered shape, or the restore would have nothing to bring
    // back: it has to return the half block set by 'H'. resetCursorState() then forgets that
    // shape.
    hideCursor();
    EXPECT_TRUE(pc::videoCursorHidden());
    setCursorShape('Q');  // not a shape: nothing changes
    EXPECT_TRUE(pc::videoCursorHidden());
    restoreCursorShape();
    EXPECT_EQ(pc::videoCursorShape(), 0x0407);
    resetCursorState();
    restoreCursorShape();
    EXPECT_EQ(pc::videoCursorShape(), 0x0607);  // underline at start
}

TEST_F(LocalScreen, BiosCursorIsAbsolute) {
    runtime::window(1, 3, 80, 25);
    // The arguments are 1-based and the BIOS position is 0-based, so 5, 2 becomes 4, 1. Counted
    // from the window's top at row 3, the row would have been 3 instead.
    setBiosCursor(5, 2);
    EXPECT_EQ(pc::videoCursorColumn(0), 4);
    EXPECT_EQ(pc::videoCursorRow(0), 1);
}

TEST_F(LocalScreen, ShiftHeldReadsBothShiftBits) {
    // Only the two lowest bits are shift keys. 0xFC sets the other six, which must not count as
    // shift.
    const std::pair<uint8_t, bool> cases[] = {
        {0x00, false}, {0x01, true}, {0x02, true}, {0x03, true}, {0x04, false}, {0xFC, false}};
    for (auto [flags, held] : cases) {
        pc::poke8(pc::bda::SEG, pc::bda::SHIFT_FLAGS, flags);
        EXPECT_EQ(shiftHeld(), held) << int(flags);
    }
}

}  // namespace
