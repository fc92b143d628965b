/*
 * Drives the emulated video BIOS through interrupt 10h and checks the outcome in the returned
 * registers, the BIOS data area and the text cells in video memory. A typical test sets a mode or
 * cursor position, issues a call and reads cells or the cursor back through small helpers. Mode,
 * cursor and screen are shared emulated state that a test changes step by step, so the order of
 * calls inside a test matters. The larger tests walk a table of cases and label a failure with the
 * case's name.
 */
#include "pc/video.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/cpu.h"
#include "pc/memory.h"
#include "pc/pc_console_fixture.h"
#include "pc/speaker.h"

namespace {

using namespace pc;

class VideoTest : public pc_test::ConsoleFixture {};

// AH picks the function and AL holds its argument, so 0x0E41 is teletype output of 'A'. The
// handler works on the local registers, and returning them lets a test read the results.
Regs call10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    Regs r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    intr(0x10, r);
    return r;
}

// A cell is two bytes, character low and attribute high, hence the doubling: row 1, column 5 on 80
// columns is at (80 + 5) * 2 = 170. Segment and column count are asked for at each call, so the
// helper follows a mode change.
uint16_t cell(uint8_t row, uint8_t col) {
    return peek16(videoSegment(), uint16_t((row * videoColumns() + col) * 2));
}
void setCell(uint8_t row, uint8_t col, uint16_t v) {
    poke16(videoSegment(), uint16_t((row * videoColumns() + col) * 2), v);
}
// Every cell gets a character naming its row and column, attribute 07.
void fillPattern() {
    for (uint8_t r = 0; r < videoRows(); ++r)
        for (uint8_t c = 0; c < videoColumns(); ++c) setCell(r, c, uint16_t(0x0700 | uint8_t('A' + (r + c) % 26)));
}
// Must stay the same formula as fillPattern. Cell (0,0) is 0x0741 and cell (24,79) is 103 % 26 =
// 25, a 'Z'. Moving by n rows shifts the letter by n, so a scroll of 1 to 24 rows shows.
uint16_t patternAt(uint8_t r, uint8_t c) { return uint16_t(0x0700 | uint8_t('A' + (r + c) % 26)); }

void typeText(const std::string& s) {
    // The cast to uint8_t keeps a character above 7Fh from sign-extending into AH and changing the
    // function number.
    for (char ch : s) call10(uint16_t(0x0E00 | uint8_t(ch)));
}

TEST_F(VideoTest, BootsInColourTextModeWithTheBiosDataAreaFilledIn) {
    EXPECT_EQ(peek8(bda::SEG, bda::VIDEO_MODE), 3);
    EXPECT_EQ(peek16(bda::SEG, bda::VIDEO_COLUMNS), 80);
    // This byte holds the number of the last row, not the count, so 25 rows read as 24.
    EXPECT_EQ(peek8(bda::SEG, bda::VIDEO_ROWS), 24);
    EXPECT_EQ(peek16(bda::SEG, bda::CHAR_HEIGHT), 16);
    EXPECT_EQ(peek16(bda::SEG, bda::CURSOR_SHAPE), 0x0607);
    EXPECT_EQ(peek16(bda::SEG, bda::CRTC_BASE), 0x3D4);
    EXPECT_EQ(videoSegment(), COLOUR_TEXT_SEG);
    EXPECT_EQ(cell(0, 0), 0x0720);
    EXPECT_EQ(cell(24, 79), 0x0720);
}

struct ModeCase {
    const char* name;
    uint8_t scanLinesAl;  // AX=1201h..: 0 200, 1 350, 2 400 lines; 0xFF = leave
    uint16_t modeAx;
    uint16_t fontAx;      // 0 = no font call
    uint8_t rows;
    uint8_t charHeight;
    uint16_t segment;
};

TEST_F(VideoTest, ModeAndFontCallsGiveTheirRows) {
    const ModeCase cases[] = {
        {"mode 3", 0xFF, 0x0003, 0, 25, 16, 0xB800},
        {"mode 7", 0xFF, 0x0007, 0, 25, 16, 0xB000},
        {"8x8 font on VGA", 0xFF, 0x0003, 0x1112, 50, 8, 0xB800},
        {"8x8 then 8x16", 0xFF, 0x0003, 0x1114, 25, 16, 0xB800},
        {"350 lines, 8x8: the EGA's 43", 1, 0x0003, 0x1112, 43, 8, 0xB800},
        {"8x14 on 400 lines", 0xFF, 0x0003, 0x1111, 28, 14, 0xB800},
        {"mode 2 is 80 columns too", 0xFF, 0x0002, 0, 25, 16, 0xB800},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetVideo();
        // Set by hand so that the 350-line choice of one case does not reach the next, where 400 /
        // 14 must give 28 rows.
        videoState().scanLines = video::SCAN_LINES_400;
        if (c.scanLinesAl != 0xFF) {
            // The scan line choice takes effect at the next mode set, so it has to come first.
            // With 350 lines and an 8-line font, 350 / 8 gives 43 rows. AL = 12h is the BIOS's
            // sign that it knows the function.
            EXPECT_EQ(call10(uint16_t(0x1200 | c.scanLinesAl), 0x0030).al(), 0x12);
        }
        call10(c.modeAx);
        // Loads the 8x8 font first, so that the 25 rows expected later come from the 8x16 call and
        // are not just what the mode set left.
        if (c.fontAx == 0x1114) call10(0x1112);
        if (c.fontAx) call10(c.fontAx);
        EXPECT_EQ(videoRows(), c.rows);
        EXPECT_EQ(peek8(bda::SEG, bda::VIDEO_ROWS), c.rows - 1);
        EXPECT_EQ(peek16(bda::SEG, bda::CHAR_HEIGHT), c.charHeight);
        EXPECT_EQ(videoSegment(), c.segment);
        // Function 1130h reports the last row in DL and the character height in CX, which must
        // agree with the data area above.
        Regs info = call10(0x1130, 0x0000);
        EXPECT_EQ(info.dl(), c.rows - 1);
        EXPECT_EQ(info.cx, c.charHeight);
        Regs mode = call10(0x0F00);
        EXPECT_EQ(mode.al(), c.modeAx & 0x7F);
        EXPECT_EQ(mode.ah(), 80);
    }
}

TEST_F(VideoTest, ModeSetClearsTheScreenUnlessBitSevenAsksNotTo) {
    setCell(3, 4, 0x1E41);
    // 0x83 is mode 3 with bit 7 set. The same mode is set both times, so that bit alone accounts
    // for the different outcome.
    call10(0x0083);
    EXPECT_EQ(cell(3, 4), 0x1E41);
    call10(0x0003);
    EXPECT_EQ(cell(3, 4), 0x0720);
}

TEST_F(VideoTest, FiftyLineModeScrollsAtRowFiftyAndBackToTwentyFive) {
    call10(0x0003);
    call10(0x1112);
    call10(0x0200, 0, 0, 0x3100);  // row 49
    typeText("bottom\r\n");
    EXPECT_EQ(videoCursorRow(), 49);
    // The text was written on row 49; the line feed there scrolled it up to row 48 and left the
    // cursor on the bottom row.
    EXPECT_EQ(cell(48, 0) & 0xFF, 'b');
    call10(0x0003);
    EXPECT_EQ(videoRows(), 25);
    call10(0x0200, 0, 0, 0x1800);
    typeText("x\n");
    EXPECT_EQ(videoCursorRow(), 24);
    EXPECT_EQ(cell(23, 0) & 0xFF, 'x');
}

TEST_F(VideoTest, GraphicsModesAreRefusedAndTheTextModeStays) {
    call10(0x0013);
    EXPECT_EQ(videoMode(), 3);
    EXPECT_EQ(videoRows(), 25);
}

struct ScrollCase {
    const char* name;
    bool up;
    uint8_t lines;
    uint8_t top, left, bottom, right;
};

TEST_F(VideoTest, ScrollMovesTheWindowAndBlanksNewLinesWithTheAttribute) {
    const ScrollCase cases[] = {
        {"up one", true, 1, 2, 10, 5, 20},
        {"down two", false, 2, 2, 10, 5, 20},
        {"up zero clears", true, 0, 1, 0, 3, 79},
        {"more lines than rows clears", false, 9, 10, 5, 12, 6},
        {"whole screen up", true, 1, 0, 0, 24, 79},
        {"window past the edge is cut", true, 1, 20, 70, 30, 90},
    };
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        fillPattern();
        uint8_t ah = c.up ? 0x06 : 0x07;
        // BH is the attribute for blanked lines, CX the top left and DX the bottom right corner,
        // both inclusive.
        call10(uint16_t(ah << 8 | c.lines), 0x1E00, uint16_t(c.top << 8 | c.left),
               uint16_t(c.bottom << 8 | c.right));
        int bottom = std::min<int>(c.bottom, 24), right = std::min<int>(c.right, 79);
        int height = bottom - c.top + 1;
        // Zero lines, or more than the window holds, clears the whole window: 9 lines in rows 10
        // to 12 count as 3.
        int n = (c.lines == 0 || c.lines > height) ? height : c.lines;
        for (int r = 0; r < 25; ++r) {
            for (int col = 0; col < 80; ++col) {
                bool inside = r >= c.top && r <= bottom && col >= c.left && col <= right;
                uint16_t want = patternAt(uint8_t(r), uint8_t(col));
                if (inside) {
                    // For "up one" on rows 2 to 5, row 2 shows old row 3 and row 5 is blank, as 5
                    // > 5 - 1. For "down two", rows 2 and 3 are blank and row 4 shows old row 2.
                    // On a blank row src may lie outside the window, but it is not used there.
                    int src = c.up ? r + n : r - n;
                    bool blank = c.up ? r > bottom - n : r < c.top + n;
                    want = blank ? uint16_t(0x1E20) : patternAt(uint8_t(src), uint8_t(col));
                }
                // An ASSERT stops at the first wrong cell, where an EXPECT could report up to 2000
                // of them.
                ASSERT_EQ(cell(uint8_t(r), uint8_t(col)), want) << "row " << r << " col " << col;
            }
        }
    }
}

TEST_F(VideoTest, TeletypeWrapsAtTheLastColumnAndScrollsAtTheBottom) {
    fillPattern();
    setCell(24, 0, 0x4F20);  // the attribute the new bottom line takes
    call10(0x0200, 0, 0, 0x184F);  // row 24, column 79
    typeText("Z");
    EXPECT_EQ(cell(23, 79) & 0xFF, 'Z');  // written at 24,79, then the screen moved up
    EXPECT_EQ(videoCursorRow(), 24);
    EXPECT_EQ(videoCursorColumn(), 0);
    EXPECT_EQ(cell(24, 0), 0x4F20);
    // The pattern had attribute 07 at column 50, so 4F here shows that one attribute is spread
    // over the whole new line.
    EXPECT_EQ(cell(24, 50), 0x4F20);
    EXPECT_EQ(cell(0, 0), patternAt(1, 0));
}

struct TeletypeCase {
    const char* name;
    uint8_t startRow, startCol;
    const char* text;
    uint8_t row, col;
};

TEST_F(VideoTest, TeletypeControlCharacters) {
    // Eighty characters from column 0 fill row 5 exactly. The wrap comes with the last of them,
    // not with an 81st, so the cursor ends at (6,0).
    static const std::string eighty(80, 'x');
    const TeletypeCase cases[] = {
        {"CR goes to column 0", 3, 40, "\r", 3, 0},
        {"LF keeps the column", 3, 40, "\n", 4, 40},
        {"BS steps back without erasing", 3, 40, "\b", 3, 39},
        {"BS stops at column 0", 3, 0, "\b", 3, 0},
        {"BEL does not move", 3, 40, "\a", 3, 40},
        {"text advances", 0, 0, "abc", 0, 3},
        {"a full line wraps", 5, 0, eighty.c_str(), 6, 0},
    };
    for (const TeletypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        call10(0x0003);
        call10(0x0200, 0, 0, uint16_t(c.startRow << 8 | c.startCol));
        typeText(c.text);
        EXPECT_EQ(videoCursorRow(), c.row);
        EXPECT_EQ(videoCursorColumn(), c.col);
    }
    // The cursor stands just right of a visible 'A'. The backspace moves onto it, and the cell
    // must keep its contents.
    call10(0x0200, 0, 0, 0x0305);
    setCell(3, 4, 0x0741);
    typeText("\b");
    EXPECT_EQ(cell(3, 4), 0x0741);
}

TEST_F(VideoTest, BellRingsTheSpeaker) {
    clearSpeakerEvents();
    typeText("\a");
    ASSERT_EQ(speakerEvents().size(), 2u);
    // The first event starts the tone, and the second, with frequency 0, ends it.
    EXPECT_EQ(speakerEvents()[0].frequencyHz, 896u);
    EXPECT_EQ(speakerEvents()[1].frequencyHz, 0u);
}

TEST_F(VideoTest, WriteCharAttrRepeatsFromTheCursorWithoutMovingIt) {
    call10(0x0200, 0, 0, 0x024E);  // row 2, column 78
    // Five cells from column 78 cover columns 78 and 79 of row 2 and columns 0 to 2 of row 3, so
    // (3,3) is the first one that must stay blank.
    call10(0x0941, 0x001F, 5);
    EXPECT_EQ(cell(2, 78), 0x1F41);
    EXPECT_EQ(cell(2, 79), 0x1F41);
    EXPECT_EQ(cell(3, 2), 0x1F41);
    EXPECT_EQ(cell(3, 3), 0x0720);
    EXPECT_EQ(videoCursorRow(), 2);
    EXPECT_EQ(videoCursorColumn(), 78);
    call10(0x0A42, 0x0000, 2);  // character only: the attribute stays
    EXPECT_EQ(cell(2, 78), 0x1F42);
    // Row 24, column 64 leaves 16 cells on the page, so the count of 1000 below has to be cut.
    call10(0x0200, 0, 0, 0x1840);
    call10(0x0943, 0x0070, 1000);  // never past the end of the page
    EXPECT_EQ(cell(24, 79), 0x7043);
    Regs r = call10(0x0800);
    EXPECT_EQ(r.ax, 0x7043);
}

TEST_F(VideoTest, DirectWritesAreWhatTheBiosReadsBack) {
    // Written to video memory without a BIOS call, at the cell the cursor is then moved to. The
    // BIOS must read that memory and not a copy of its own.
    poke16(COLOUR_TEXT_SEG, (10 * 80 + 7) * 2, 0x2F58);
    call10(0x0200, 0, 0, 0x0A07);
    EXPECT_EQ(call10(0x0800).ax, 0x2F58);
}

TEST_F(VideoTest, CursorPositionAndShapeLiveInTheBiosDataArea) {
    call10(0x0200, 0, 0, 0x0C22);
    EXPECT_EQ(peek16(bda::SEG, bda::CURSOR_POS), 0x0C22);
    // CH = 20h sets bit 5 of the start line, which hides the cursor.
    call10(0x0100, 0, 0x2000);
    EXPECT_EQ(peek16(bda::SEG, bda::CURSOR_SHAPE), 0x2000);
    EXPECT_TRUE(videoCursorHidden());
    Regs r = call10(0x0300);
    EXPECT_EQ(r.cx, 0x2000);
    EXPECT_EQ(r.dx, 0x0C22);
    call10(0x0100, 0, 0x0607);
    EXPECT_FALSE(videoCursorHidden());
}

TEST_F(VideoTest, EgaInformationChangesCxSoTheAdapterIsFound) {
    // BH and CX go in as FFh and FFFFh, so a call that leaves them alone would fail the checks.
    Regs r = call10(0x1200, 0xFF10, 0xFFFF);
    EXPECT_NE(r.cx, 0xFFFF);
    EXPECT_EQ(r.bh(), 0);  // colour
    call10(0x0007);
    EXPECT_EQ(call10(0x1200, 0xFF10, 0xFFFF).bh(), 1);
}

TEST_F(VideoTest, DisplayCombinationReportsAVga) {
    Regs r = call10(0x1A00);
    EXPECT_EQ(r.al(), 0x1A);
    EXPECT_EQ(r.bl(), 0x08);
}

TEST_F(VideoTest, WriteStringWithAttributesAndCursorUpdate) {
    const uint8_t text[] = {'H', 0x1F, 'i', 0x2E};
    // writeBlock takes a linear address: 0x5000 << 4 is the same place as ES:BP = 5000:0000 below.
    writeBlock(0x5000 << 4, text, sizeof text);
    Regs r;
    // AL = 3 means that the string holds character and attribute pairs and that the cursor moves
    // along. CX counts characters, not bytes, so 2 stands for the four bytes, and the cursor goes
    // from column 5 to 7.
    r.ax = 0x1303;
    r.bx = 0x0000;
    r.cx = 2;
    r.dx = 0x0105;
    r.es = 0x5000;
    r.bp = 0;
    intr(0x10, r);
    EXPECT_EQ(cell(1, 5), 0x1F48);
    EXPECT_EQ(cell(1, 6), 0x2E69);
    EXPECT_EQ(videoCursorRow(), 1);
    EXPECT_EQ(videoCursorColumn(), 7);
}

}  // namespace
