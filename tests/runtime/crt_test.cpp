/*
 * Checks the windowed text console: cursor, wrapping, scrolling, colours, keys, sound, delays and
 * the break check. Tests act through the console calls but mostly judge the result from outside,
 * by raw cells in video memory, the cursor word in the BIOS data area, speaker events and the
 * emulated clock. Console positions count from 1 inside the current window, while the helpers here
 * take absolute screen positions. Two tests run the same output once straight into video memory
 * and once through the BIOS, and demand the same bytes and cursor.
 */
#include "runtime/crt.h"

#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/keyboard.h"
#include "pc/memory.h"
#include "pc/speaker.h"
#include "runtime/exit_chain.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime;
using runtime_test::RuntimeTest;

class CrtTest : public RuntimeTest {
protected:
    // The base fixture comes first, then a known 80-column mode, then the console's own start.
    // StartsWithTheWholeScreen states what this sequence must leave behind.
    void SetUp() override {
        RuntimeTest::SetUp();
        textMode(CO80);
        crtInit();
    }
    static uint16_t cell(int x, int y) {  // 1-based absolute
        // The BIOS layout counts from 0, so 1 is taken off both: (11,6) on 80 columns is at (5 *
        // 80 + 10) * 2 = 820.
        return pc::peek16(textSegment(), uint16_t(((y - 1) * screenCols() + (x - 1)) * 2));
    }
    // Both ends are included and attributes are dropped, so colours need a separate check through
    // cell.
    static std::string rowText(int y, int x1, int x2) {
        std::string s;
        for (int x = x1; x <= x2; ++x) s.push_back(char(cell(x, y) & 0xFF));
        return s;
    }
    static std::pair<int, int> biosCursor() {  // 1-based absolute
        // The word has the row in its high byte and the column in its low byte, both from 0, while
        // the pair gives x first: 0x050A becomes {11, 6}.
        uint16_t pos = pc::peek16(pc::bda::SEG, pc::bda::CURSOR_POS);
        return {(pos & 0xFF) + 1, (pos >> 8) + 1};
    }
    static void fillScreen(uint16_t value) {
        for (int y = 1; y <= screenRows(); ++y)
            for (int x = 1; x <= screenCols(); ++x)
                pc::poke16(textSegment(), uint16_t(((y - 1) * screenCols() + (x - 1)) * 2), value);
    }
    // Takes characters and attributes together, 4000 bytes on an 80x25 screen, so comparing two
    // snapshots also finds a wrong colour.
    static std::vector<uint8_t> screenBytes() {
        std::vector<uint8_t> v(size_t(screenCols() * screenRows() * 2));
        pc::readBlock(uint32_t(textSegment()) << 4, v.data(), v.size());
        return v;
    }
};

TEST_F(CrtTest, StartsWithTheWholeScreen) {
    EXPECT_EQ(screenCols(), 80);
    EXPECT_EQ(screenRows(), 25);
    EXPECT_EQ(windowLeft(), 1);
    EXPECT_EQ(windowRight(), 80);
    EXPECT_EQ(windowBottom(), 25);
    EXPECT_EQ(lastMode(), CO80);
    EXPECT_TRUE(directVideo());
    EXPECT_TRUE(checkBreak());
    EXPECT_EQ(textSegment(), pc::COLOUR_TEXT_SEG);
}

TEST_F(CrtTest, GotoXYIsRelativeToTheWindowAndIgnoresPlacesOutside) {
    window(11, 6, 20, 8);
    // Setting a window puts the cursor in its top left corner.
    EXPECT_EQ(biosCursor(), std::make_pair(11, 6));
    gotoXY(10, 3);
    // Window position (10,3) is 11 + 10 - 1 = 20 across and 6 + 3 - 1 = 8 down, the last cell of
    // the window.
    EXPECT_EQ(biosCursor(), std::make_pair(20, 8));
    EXPECT_EQ(whereX(), 10);
    EXPECT_EQ(whereY(), 3);
    // Each pair lies one step beyond a different side of the 10 by 3 window, and the cursor must
    // stay where the valid call put it.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{11, 1}, {1, 4}, {0, 1}, {1, 0}}) {
        gotoXY(x, y);
        EXPECT_EQ(biosCursor(), std::make_pair(20, 8)) << x << "," << y;
    }
    window(0, 1, 10, 10);  // invalid windows change nothing
    window(5, 5, 4, 10);
    window(1, 1, 81, 25);
    EXPECT_EQ(windowLeft(), 11);
    EXPECT_EQ(windowBottom(), 8);
}

TEST_F(CrtTest, WritingWrapsAtTheRightEdgeAndScrollsOnlyTheWindow) {
    fillScreen(0x0700 | '.');
    window(11, 6, 20, 8);
    setTextAttr(0x1F);
    // Twelve characters in a window ten wide: ten fill the first row and "AB" starts the second,
    // leaving the cursor at (3,2).
    writeString("0123456789AB");
    EXPECT_EQ(rowText(6, 11, 20), "0123456789");
    EXPECT_EQ(rowText(7, 11, 13), "AB.");
    EXPECT_EQ(cell(11, 6), 0x1F00 | '0');
    EXPECT_EQ(whereX(), 3);
    EXPECT_EQ(whereY(), 2);
    writeString("\r\nline3\r\nline4");  // the LF at the bottom scrolls
    // The first line feed reaches the bottom row and the second scrolls, so the digits are lost
    // and "AB" moves to the top. The dots are the old fill, which the text did not overwrite.
    EXPECT_EQ(rowText(6, 11, 20), "AB........");
    EXPECT_EQ(rowText(7, 11, 20), "line3.....");
    EXPECT_EQ(rowText(8, 11, 20), "line4     ");
    EXPECT_EQ(cell(20, 8), 0x1F20);  // scrolled-in row in the current attribute
    // Outside the window nothing moved.
    EXPECT_EQ(rowText(5, 1, 80), std::string(80, '.'));
    EXPECT_EQ(rowText(6, 1, 10), std::string(10, '.'));
    EXPECT_EQ(rowText(6, 21, 80), std::string(60, '.'));
    EXPECT_EQ(rowText(9, 1, 80), std::string(80, '.'));
    // A character in the bottom-right corner wraps and scrolls at once.
    gotoXY(10, 3);
    writeChar('Z');
    // 'Z' was written on row 8 beside "line4", and the scroll that came with the wrap carried both
    // to row 7.
    EXPECT_EQ(rowText(7, 11, 20), "line4    Z");
    EXPECT_EQ(whereX(), 1);
    EXPECT_EQ(whereY(), 3);
}

TEST_F(CrtTest, ControlCharacters) {
    window(1, 1, 80, 25);
    clrScr();
    writeString("abc\rX");  // CR: first column of the window
    EXPECT_EQ(rowText(1, 1, 3), "Xbc");
    // After 'X' the cursor is in column 2. The first backspace takes it to column 1 and the second
    // must stop there, so 'Y' replaces 'X'.
    writeString("\b\bY");  // BS moves left without erasing
    EXPECT_EQ(rowText(1, 1, 3), "Ybc");
    gotoXY(1, 1);
    writeChar('\b');  // not past the left edge
    EXPECT_EQ(whereX(), 1);
    gotoXY(5, 1);
    writeChar('\n');  // LF keeps the column
    EXPECT_EQ(whereX(), 5);
    EXPECT_EQ(whereY(), 2);
    pc::clearSpeakerEvents();
    writeChar(7);
    ASSERT_GE(pc::speakerEvents().size(), 2u);
    // Compared with a tolerance because the timer divides its clock by a whole number and cannot
    // hit every frequency exactly.
    EXPECT_NEAR(double(pc::speakerEvents().front().frequencyHz), BELL_HZ, 2.0);
    EXPECT_EQ(pc::speakerEvents().back().frequencyHz, 0u);
    EXPECT_EQ(whereX(), 5);  // the bell draws nothing
    EXPECT_EQ(cell(5, 2) & 0xFF, ' ');
}

TEST_F(CrtTest, ClrEolAndClrScrUseTheCurrentAttributeInsideTheWindow) {
    fillScreen(0x0700 | '#');
    window(5, 3, 14, 6);
    setTextAttr(0x4E);
    // Window position (4,2) is absolute (8,4). Three '#' to its left stay and seven cells up to
    // the window's edge at column 14 are cleared.
    gotoXY(4, 2);
    clrEol();
    EXPECT_EQ(rowText(4, 5, 14), "###       ");
    EXPECT_EQ(cell(8, 4), 0x4E20);
    EXPECT_EQ(cell(15, 4), 0x0700 | '#');
    EXPECT_EQ(whereX(), 4);  // the cursor stays
    clrScr();
    for (int y = 3; y <= 6; ++y) EXPECT_EQ(rowText(y, 5, 14), std::string(10, ' ')) << y;
    EXPECT_EQ(cell(5, 3), 0x4E20);
    EXPECT_EQ(rowText(2, 5, 14), std::string(10, '#'));
    EXPECT_EQ(rowText(7, 5, 14), std::string(10, '#'));
    EXPECT_EQ(cell(4, 3) & 0xFF, '#');
    EXPECT_EQ(biosCursor(), std::make_pair(5, 3));
}

TEST_F(CrtTest, TextColourAndBackground) {
    setTextAttr(0x07);
    textColor(YELLOW);
    EXPECT_EQ(textAttr(), 0x0E);
    textBackground(BLUE);
    EXPECT_EQ(textAttr(), 0x1E);
    textColor(LIGHT_RED + 16);  // above 15: blinking
    // LIGHT_RED + 16 is 28: the low four bits give 0C, the value above 15 sets the blink bit 80h,
    // and the blue background 10h is kept, 9C in all.
    EXPECT_EQ(textAttr(), 0x9C);
    textBackground(15);  // only 0..7 count
    // 15 is cut to 7, so the background becomes 70h; blink and foreground stay, giving 80h + 70h +
    // 0Ch = FCh.
    EXPECT_EQ(textAttr(), 0xFC);
}

// Run once per output path, so it sets the window, attribute and cursor it depends on and takes
// nothing over from the earlier run. It mixes wrapping, a backspace, window scrolls and a partial
// line clear.
void screenScript() {
    window(5, 3, 30, 10);
    setTextAttr(0x1E);
    clrScr();
    writeString("Hello\r\nWorld\b!");
    for (int i = 0; i < 12; ++i) writeString("wrapping text that is long enough\r\n");
    gotoXY(3, 2);
    clrEol();
    setTextAttr(0x70);
    writeString("end");
    window(1, 1, 80, 25);
    gotoXY(78, 25);
    // Three letters fit in columns 78 to 80 of the last row; the wrap after them scrolls and "ner"
    // lands on the new bottom row.
    writeString("corner");  // scrolls the whole screen
}

TEST_F(CrtTest, DirectAndBiosOutputGiveTheSameScreen) {
    fillScreen(0x0700 | '.');
    setDirectVideo(true);
    screenScript();
    std::vector<uint8_t> direct = screenBytes();
    auto directCursor = biosCursor();

    // The same fill again, so that cells the script does not touch also compare equal.
    fillScreen(0x0700 | '.');
    setDirectVideo(false);
    screenScript();
    EXPECT_EQ(screenBytes(), direct);
    EXPECT_EQ(biosCursor(), directCursor);
}

// Direct video looks at runs eight characters at a time and writes four
// cells a store; the BIOS writes a character at a time. Each control stands
// at every place of a run, beside bytes just above and below the controls,
// in windows narrower than a store and as wide as the screen.
TEST_F(CrtTest, DirectAndBiosGiveTheSameScreenForControlsAnywhereInARun) {
    const std::string controls = "\r\n\b";
    const std::string neighbours = {'\x01', '\x06', '\x09', '\x0B', '\x0E', '\x1B', '\x7F', '\xFF'};
    std::vector<std::string> texts;
    // The control moves through offsets 0 to 17, more than two runs of eight. The neighbour byte
    // stands nine places later, at most at offset 26 of the 36 characters, so it falls in the
    // following run or the one after.
    for (size_t at = 0; at < 18; ++at) {
        std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
        text[at] = controls[at % controls.size()];
        text[at + 9] = neighbours[at % neighbours.size()];
        texts.push_back(text);
    }
    for (const int width : {1, 3, 7, 80}) {
        std::vector<uint8_t> screens[2];
        std::pair<int, int> cursors[2];
        for (const bool direct : {true, false}) {
            fillScreen(0x0700 | '.');
            setDirectVideo(direct);
            // The window leans on the right edge of the screen: width 3 is columns 78 to 80. A
            // store that ran past the window would spill into the next row and show in the
            // snapshot.
            window(81 - width, 3, 80, 9);
            setTextAttr(0x4E);
            for (const std::string& text : texts) writeString(text);
            clrEol();
            // The bool serves as index, so element 1 holds the direct run and element 0 the BIOS
            // run.
            screens[direct] = screenBytes();
            cursors[direct] = biosCursor();
            // Comes after the cursor has been read, because setting a window moves it.
            window(1, 1, 80, 25);
        }
        EXPECT_EQ(screens[true], screens[false]) << "window width " << width;
        EXPECT_EQ(cursors[true], cursors[false]) << "window width " << width;
    }
}

TEST_F(CrtTest, TextModeSetsRowsAndWindow) {
    // A small window is set first, so the checks below show that a mode set puts back the full
    // window.
    window(2, 2, 10, 10);
    textMode(CO80 + FONT8X8);
    EXPECT_GT(screenRows(), 25);
    EXPECT_EQ(lastMode(), CO80 + FONT8X8);
    EXPECT_EQ(windowBottom(), screenRows());
    EXPECT_EQ(windowLeft(), 1);
    gotoXY(1, screenRows());
    EXPECT_EQ(whereY(), screenRows());

    textMode(MONO);
    EXPECT_EQ(screenRows(), 25);
    EXPECT_EQ(lastMode(), MONO);
    EXPECT_EQ(textSegment(), pc::MONO_TEXT_SEG);
    clrScr();
    writeString("mono");
    // Read from the monochrome segment by name, which shows that output follows the mode to its
    // own memory.
    EXPECT_EQ(pc::peek8(pc::MONO_TEXT_SEG, 0), 'm');
    textMode(CO80);
    EXPECT_EQ(screenRows(), 25);
    EXPECT_EQ(lastMode(), CO80);
}

TEST_F(CrtTest, ReadKeyGivesZeroThenTheScanCodeForExtendedKeys) {
    EXPECT_FALSE(keyPressed());
    // The arguments are scan code, then character. A character of 0 or E0h marks an extended key,
    // which readKey hands out in two calls: 0, then the scan code.
    pc::keyboardPush(0x1E, 'a');
    pc::keyboardPush(0x3B, 0);     // F1
    pc::keyboardPush(0x48, 0xE0);  // grey Up as the enhanced BIOS stores it
    EXPECT_TRUE(keyPressed());
    EXPECT_EQ(readKey(), 'a');
    EXPECT_EQ(readKey(), 0);
    EXPECT_TRUE(keyPressed());  // the scan code is still to come
    EXPECT_EQ(readKey(), 0x3B);
    EXPECT_EQ(readKey(), 0);
    EXPECT_EQ(readKey(), 0x48);
    EXPECT_FALSE(keyPressed());
}

TEST_F(CrtTest, SoundProgramsThePitAndNoSoundStops) {
    pc::clearSpeakerEvents();
    sound(440);
    noSound();
    ASSERT_EQ(pc::speakerEvents().size(), 2u);
    // The nearest whole divisors miss 440 slightly; 1193182 / 2711, for one, is about 440.1 Hz,
    // hence the tolerance.
    EXPECT_NEAR(double(pc::speakerEvents()[0].frequencyHz), 440.0, 1.0);
    EXPECT_EQ(pc::speakerEvents()[1].frequencyHz, 0u);
}

TEST_F(CrtTest, DelayTakesItsEmulatedTimeOnAManualClock) {
    ASSERT_EQ(pc::clockKind(), pc::ClockKind::MANUAL);
    for (uint32_t ms : {0u, 1u, 55u, 250u, 1000u}) {
        uint64_t before = pc::microsSinceMidnight();
        delay(ms);
        uint64_t passed = pc::microsSinceMidnight() - before;
        // A delay may not end early and may overshoot by less than a millisecond: 55 ms must take
        // 55000 to 55999 microseconds.
        EXPECT_GE(passed, uint64_t(ms) * 1000) << ms;
        EXPECT_LT(passed, uint64_t(ms) * 1000 + 1000) << ms;
    }
}

TEST_F(CrtTest, DelayAcrossMidnight) {
    pc::DateTime late;
    late.hour = 23;
    late.minute = 59;
    late.second = 59;
    late.hundredths = 90;
    pc::clockUseManual(late);
    // The clock is 100 ms short of midnight, so 200 ms remain after it. The microsecond count
    // starts again from 0 on the way, and the delay must neither hang nor end early because the
    // later reading is smaller.
    delay(300);
    EXPECT_LT(pc::microsSinceMidnight(), 1'000'000u);
    EXPECT_GE(pc::microsSinceMidnight(), 200'000u);
}

TEST_F(CrtTest, BreakHaltsAtTheNextCrtCallWhenChecked) {
    // The flag is set directly, as if a break had come in earlier. The next console call must halt
    // with 255 and also use the flag up, or the call after it would halt again.
    crtState().breakPending = true;
    setCheckBreak(true);
    HaltResult r = catchHalt([] { keyPressed(); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_FALSE(crtState().breakPending);

    setCheckBreak(false);
    // With the check off, the same signal must not stop the write that follows.
    breakSignal();
    EXPECT_FALSE(catchHalt([] { writeString("x"); }).halted);
}

}  // namespace
