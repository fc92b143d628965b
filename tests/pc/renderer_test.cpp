#include "pc/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/console.h"
#include "pc/host.h"
#include "pc/host_terminal.h"
#include "pc/memory.h"
#include "pc/pc_console_fixture.h"
#include "pc/speaker.h"
#include "pc/video.h"

namespace {

using namespace pc;

// A screen of blanks in grey on black.
struct Screen {
    uint8_t rows;
    uint16_t cols;
    std::vector<uint8_t> cells;
    ScreenView view;
    Screen(uint8_t r = 25, uint16_t c = 80) : rows(r), cols(c), cells(size_t(r) * c * 2) {
        for (size_t i = 0; i < cells.size(); i += 2) cells[i] = ' ', cells[i + 1] = 0x07;
        view.cells = cells.data();
        view.rows = r;
        view.columns = c;
    }
    void put(int row, int col, uint8_t ch, uint8_t attr) {
        cells[(size_t(row) * cols + size_t(col)) * 2] = ch;
        cells[(size_t(row) * cols + size_t(col)) * 2 + 1] = attr;
    }
};

TEST(Renderer, AttributesBecomeSgr) {
    struct Case {
        uint8_t attr;
        bool mono;
        const char* sgr;
    } cases[] = {
        {0x07, false, "\x1b[0;37;40m"},   {0x0F, false, "\x1b[0;97;40m"},
        {0x1E, false, "\x1b[0;93;44m"},   {0x4F, false, "\x1b[0;97;41m"},
        {0x9F, false, "\x1b[0;97;104m"},  // blink shown as a bright background
        {0x06, false, "\x1b[0;33;40m"},   {0x70, false, "\x1b[0;30;47m"},
        {0x07, true, "\x1b[0;37;40m"},    {0x0F, true, "\x1b[0;97;40m"},
        {0x01, true, "\x1b[0;37;4;40m"},  {0x70, true, "\x1b[0;30;47m"},
        {0x00, true, "\x1b[0;30;40m"},
    };
    for (const Case& c : cases) EXPECT_EQ(attrToSgr(c.attr, c.mono), c.sgr) << int(c.attr) << c.mono;
}

TEST(Renderer, BlinkBitAsSgr5OrABrightBackground) {
    struct Case {
        uint8_t attr;
        bool mono;
        const char* sgr;
    } cases[] = {
        {0x9F, false, "\x1b[0;5;97;44m"}, {0x84, false, "\x1b[0;5;31;40m"},
        {0x1F, false, "\x1b[0;97;44m"},   {0x87, true, "\x1b[0;5;37;40m"},
        {0xF0, true, "\x1b[0;5;30;47m"},  {0x81, true, "\x1b[0;5;37;4;40m"},
    };
    for (const Case& c : cases) EXPECT_EQ(attrToSgr(c.attr, c.mono, true), c.sgr) << int(c.attr) << c.mono;
}

// Bit 7 blinks while the video is in blink mode and the terminal can; with
// the mode off, or on a terminal that cannot, it is a bright background.
TEST(Renderer, BlinkModeAndTheTerminalDecideHowBit7IsDrawn) {
    struct Case {
        bool blinkMode, terminalBlinks;
        const char* sgr;
    } cases[] = {
        {true, true, "\x1b[0;5;97;44m"},
        {true, false, "\x1b[0;97;104m"},
        {false, true, "\x1b[0;97;104m"},
        {false, false, "\x1b[0;97;104m"},
    };
    for (const Case& c : cases) {
        Screen s;
        s.put(3, 4, 'B', 0x9F);
        s.view.blinkMode = c.blinkMode;
        RendererState st;
        st.useBlink = c.terminalBlinks;
        std::string out = renderFrame(st, s.view, {25, 80});
        EXPECT_NE(out.find(std::string(c.sgr) + "B"), std::string::npos) << c.blinkMode << c.terminalBlinks;
    }
    // Turning blink mode off redraws the blinking cell with its bright background.
    Screen s;
    s.put(3, 4, 'B', 0x9F);
    RendererState st;
    renderFrame(st, s.view, {25, 80});
    s.view.blinkMode = false;
    EXPECT_TRUE(frameDiffers(st, s.view));
    EXPECT_NE(renderFrame(st, s.view, {25, 80}).find("\x1b[0;97;104mB"), std::string::npos);
}

TEST(Renderer, FirstFrameIsDrawnWhole) {
    Screen s;
    s.put(0, 0, 0xC9, 0x1F);
    RendererState st;
    std::string out = renderFrame(st, s.view, {25, 80});
    EXPECT_EQ(out.rfind("\x1b[0m\x1b[2J", 0), 0u);
    EXPECT_NE(out.find("\x1b[1;1H\x1b[0;97;44m\xE2\x95\x94"), std::string::npos);
    size_t blanks = 0;
    for (size_t p = out.find(' '); p != std::string::npos; p = out.find(' ', p + 1)) ++blanks;
    EXPECT_EQ(blanks, 25u * 80u - 1u + 1u);  // every other cell, and the one in the cursor shape "\x1b[3 q"
    EXPECT_NE(out.find("\x1b[3 q"), std::string::npos);
}

TEST(Renderer, OnlyTheChangedCellIsSentAfterwards) {
    Screen s;
    RendererState st;
    renderFrame(st, s.view, {25, 80});
    EXPECT_EQ(renderFrame(st, s.view, {25, 80}), "");  // nothing changed, nothing sent
    s.put(10, 40, 'X', 0x4E);
    std::string out = renderFrame(st, s.view, {25, 80});
    EXPECT_EQ(out, "\x1b[?25l\x1b[11;41H\x1b[0;93;41mX\x1b[1;1H\x1b[?25h");
    s.put(10, 41, 'Y', 0x4E);  // next to it, same colour: no move, no SGR
    s.put(10, 42, 'Z', 0x07);
    out = renderFrame(st, s.view, {25, 80});
    EXPECT_EQ(out, "\x1b[?25l\x1b[11;42HY\x1b[0;37;40mZ\x1b[1;1H\x1b[?25h");
}

TEST(Renderer, CursorMovesHidesAndChangesShape) {
    Screen s;
    RendererState st;
    renderFrame(st, s.view, {25, 80});
    s.view.cursorRow = 5;
    s.view.cursorColumn = 7;
    EXPECT_EQ(renderFrame(st, s.view, {25, 80}), "\x1b[6;8H");
    s.view.cursorVisible = false;
    EXPECT_EQ(renderFrame(st, s.view, {25, 80}), "\x1b[?25l");
    s.view.cursorVisible = true;
    s.view.cursorBlock = true;
    EXPECT_EQ(renderFrame(st, s.view, {25, 80}), "\x1b[1 q\x1b[?25h");
}

TEST(Renderer, ShortTerminalKeepsTheBarRowsAndFollowsTheCursor) {
    Screen s(50, 80);
    RendererState st;
    s.view.cursorRow = 40;
    std::vector<int> map = visibleRows(st, s.view, {10, 80});
    ASSERT_EQ(map.size(), 10u);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[1], 1);
    EXPECT_EQ(map[9], 40);  // the cursor row is the last one shown
    EXPECT_EQ(map[2], 33);
    s.view.cursorRow = 36;  // still inside: the view stays put
    EXPECT_EQ(visibleRows(st, s.view, {10, 80})[2], 33);
    s.view.cursorRow = 1;  // on the bar: the view stays put too
    EXPECT_EQ(visibleRows(st, s.view, {10, 80})[2], 33);
    s.view.cursorRow = 5;
    EXPECT_EQ(visibleRows(st, s.view, {10, 80})[2], 5);
}

TEST(Renderer, ShortTerminalDrawsTheCursorLineWhereItIsShown) {
    Screen s(25, 80);
    s.put(20, 0, 'Q', 0x07);
    s.view.cursorRow = 20;
    RendererState st;
    std::string out = renderFrame(st, s.view, {5, 80});
    // Terminal rows: 0, 1 (bar), then screen rows 18, 19, 20.
    EXPECT_NE(out.find("\x1b[5;1H"), std::string::npos);
    EXPECT_NE(out.find("Q"), std::string::npos);
    EXPECT_NE(out.find("\x1b[5;1H\x1b[3 q\x1b[?25h"), std::string::npos);  // the cursor on that row
}

TEST(Renderer, NarrowTerminalGetsNoWrappedCells) {
    Screen s;
    s.put(0, 79, 'E', 0x07);
    RendererState st;
    std::string out = renderFrame(st, s.view, {25, 40});
    EXPECT_EQ(out.find('E'), std::string::npos);
}

TEST(Renderer, ModeChangeRedrawsEverything) {
    Screen s25(25, 80), s50(50, 80);
    RendererState st;
    renderFrame(st, s25.view, {60, 80});
    std::string out = renderFrame(st, s50.view, {60, 80});
    EXPECT_EQ(out.rfind("\x1b[0m\x1b[2J", 0), 0u);
    EXPECT_FALSE(frameDiffers(st, s50.view));
}

class ConsoleRendererTest : public pc_test::ConsoleFixture {
protected:
    void TearDown() override {
        consoleDetachRenderer();
        ConsoleFixture::TearDown();
    }
};

// The whole path: a direct write into video memory reaches a terminal fd as
// the one changed cell.
TEST_F(ConsoleRendererTest, DirectVideoWriteReachesTheTerminalAsOneCell) {
    pc_test::Pipe term;
    consoleAttachRenderer(term.wr, {25, 80});
    EXPECT_NE(term.drain().find("\x1b[2J"), std::string::npos);  // first frame, whole
    poke16(COLOUR_TEXT_SEG, (3 * 80 + 4) * 2, 0x1FB0);
    consoleRenderNow();
    EXPECT_EQ(term.drain(), "\x1b[?25l\x1b[4;5H\x1b[0;97;44m\xE2\x96\x91\x1b[1;1H\x1b[?25h");
    consoleRenderNow();
    EXPECT_EQ(term.drain(), "");
}

TEST_F(ConsoleRendererTest, TheVideosBlinkModeReachesTheTerminal) {
    pc_test::Pipe term;
    consoleAttachRenderer(term.wr, {25, 80});
    term.drain();
    poke16(COLOUR_TEXT_SEG, 0, 0x9F41);
    consoleRenderNow();
    EXPECT_NE(term.drain().find("\x1b[0;5;97;44mA"), std::string::npos);
    Regs r;
    r.ax = 0x1003;  // attribute bit 7: bright background
    r.setBl(0);
    int10(r);
    consoleRenderNow();
    EXPECT_NE(term.drain().find("\x1b[0;97;104mA"), std::string::npos);
}

// Every tone the speaker starts rings the terminal the screen is drawn on,
// at most once per BELL_INTERVAL_MS; headless there is nothing to ring.
TEST_F(ConsoleRendererTest, TheSpeakerRingsTheTerminalRateLimited) {
    auto tone = [] {
        outb(speaker_io::PIT_CONTROL, 0xB6);
        outb(speaker_io::PIT_CHANNEL2, 0x33);
        outb(speaker_io::PIT_CHANNEL2, 0x05);
        outb(speaker_io::SYSTEM_CONTROL, speaker_io::port_b::TIMER2_GATE | speaker_io::port_b::SPEAKER_DATA);
        outb(speaker_io::SYSTEM_CONTROL, 0);
    };
    pc_test::Pipe headless;
    consoleState().outFd = headless.wr;
    tone();
    EXPECT_EQ(headless.drain(), "");

    pc_test::Pipe term;
    consoleAttachRenderer(term.wr, {25, 80});
    term.drain();
    tone();
    tone();
    speakerBeep();
    EXPECT_EQ(term.drain(), "\a");
    consoleState().lastBellMs -= BELL_INTERVAL_MS;
    speakerBeep();
    tone();
    EXPECT_EQ(term.drain(), "\a");
    EXPECT_EQ(speakerEvents().size(), 12u);  // every tone is still recorded
}

TEST_F(ConsoleRendererTest, ChangesAreThrottledButNeverLost) {
    pc_test::Pipe term;
    consoleAttachRenderer(term.wr, {25, 80});
    term.drain();
    EXPECT_EQ(consoleNextDeadlineMs(), -1);  // nothing to draw: no reason to wake
    consoleState().nextFrameMs = hostMonotonicMs() + 60000;
    poke16(COLOUR_TEXT_SEG, 0, 0x0741);
    deliveryPoint();
    EXPECT_EQ(term.drain(), "");  // inside the frame interval
    int64_t wait = consoleNextDeadlineMs();
    EXPECT_GT(wait, 0);  // but idle is told when to come back
    EXPECT_LE(wait, 60000);
    consoleState().nextFrameMs = hostMonotonicMs() - 1;
    EXPECT_EQ(consoleNextDeadlineMs(), 0);
    deliveryPoint();
    EXPECT_NE(term.drain().find('A'), std::string::npos);
    EXPECT_EQ(consoleNextDeadlineMs(), -1);
}

TEST_F(ConsoleRendererTest, ShutdownDrawsTheLastFrame) {
    pc_test::Pipe term;
    consoleAttachRenderer(term.wr, {25, 80});
    term.drain();
    poke16(COLOUR_TEXT_SEG, 2, 0x0742);
    consoleDetachRenderer();
    EXPECT_NE(term.drain().find("B"), std::string::npos);
}

}  // namespace
