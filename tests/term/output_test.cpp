// The output channel: what reaches the caller's line and the local screen
// for each operation, the carrier test, and the wait for transmit room on a
// line that takes nothing.
#include "term/output.h"

#include <gtest/gtest.h>

#include "comm/timers.h"
#include "pc/clock.h"
#include "runtime/crt.h"
#include "session/exit_codes.h"
#include "sysop/sysop_fixture.h"

namespace {

using sysop_test::SysopTest;

session::DoorState& ds() { return session::doorState(); }

// Its number is the same 99 that the tests below expect as exit code when the caller is lost.
const char NO_CARRIER_LINE[] = "No carrier..., Exiting with error level 99.";

// A remote session with ANSI on, so each operation can be checked on the caller's line and on the
// local screen. The base SetUp has to run before startRemote, and a test that needs another mode
// changes the door state itself.
class OutputTest : public SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        startRemote();
        ds().ansiMode = true;
    }
    // Searches row by row, so a text that wraps from one row to the next is not found.
    static bool onScreen(const std::string& text) {
        for (int row = 1; row <= 25; ++row)
            if (cells(row).find(text) != std::string::npos) return true;
        return false;
    }
    // Emulated seconds since 10:00.
    static double secondsSinceTen() {
        // 10 * 3600 seconds are taken off the time of day: at 10:00:05 the result is 5. The clock
        // is the emulated one, so a wait of a minute need not take a real minute.
        return double(pc::microsSinceMidnight()) / 1e6 - 10 * 3600;
    }
};

// The call takes the column first but the sequence carries the row first: gotoXY(5, 11) sends ESC
// [11;5H. The local cursor must follow as well.
TEST_F(OutputTest, GotoXYSendsRowThenColumnInPlainDecimal) {
    struct {
        uint8_t column, row;
        const char* sent;
    } cases[] = {{5, 11, "\x1B[11;5H"}, {80, 1, "\x1B[1;80H"}, {1, 25, "\x1B[25;1H"}};
    for (const auto& c : cases) {
        term::gotoXY(c.column, c.row);
        EXPECT_EQ(callerGot(), c.sent);
        EXPECT_EQ(runtime::whereX(), c.column);
        EXPECT_EQ(runtime::whereY(), c.row);
    }
}

TEST_F(OutputTest, CursorAndClearSequences) {
    term::saveCursor();
    term::restoreCursor();
    term::clearScreen();
    // The home sequence goes out separately because erasing the display does not by the ANSI
    // standard move the cursor.
    EXPECT_EQ(callerGot(), "\x1B[s\x1B[u\x1B[2J\x1B[H");
}

// The line has no carrier and the check is still on, so a carrier test made here would end the
// program before the text reached the screen.
TEST_F(OutputTest, LocalSessionSendsNothingAndTestsNoCarrier) {
    ds().localOnly = true;
    line_->setCarrier(false);
    pc::deliveryPoint();  // checkCarrier stays on: still no test without a caller
    term::sendString("local");
    term::sendLine("line");
    EXPECT_EQ(callerGot(), "");
    EXPECT_EQ(cells(1, 1, 5), "local");
    EXPECT_EQ(cells(1, 6, 4), "line");
    EXPECT_EQ(runtime::whereY(), 2);
}

TEST_F(OutputTest, StripBellRemovesBelFromBothSides) {
    ds().stripBell = true;
    term::sendString("ABCDE\a\a!");
    EXPECT_EQ(callerGot(), "ABCDE!");
    // Compares seven cells for six characters; the blank at the end shows that the bells left
    // nothing on the screen.
    EXPECT_EQ(cells(1, 1, 7), "ABCDE! ");
    EXPECT_TRUE(pc::speakerState().events.empty());
}

TEST_F(OutputTest, BellsReachTheCallerWithoutStallingTheDoor) {
    const double before = secondsSinceTen();
    term::sendString("ring\a\a\a\a\a\a\a\a!");
    // Eight bells of 250 ms would take 2 seconds if the output waited for them. The sound is still
    // queued, as the speaker events below show.
    EXPECT_LT(secondsSinceTen() - before, 0.01);  // 250 ms a bell before
    EXPECT_EQ(callerGot(), "ring\a\a\a\a\a\a\a\a!");
    EXPECT_FALSE(pc::speakerEvents().empty());
}

// A ShortString holds 255 characters, so a full text has no room for CR LF and the line end must
// survive apart from it: 255 + 2 = 257 bytes. In the third case the input is 3 + 252 = 255
// characters, the code grows when translated, and the text is cut to 255 without losing the line
// end.
TEST_F(OutputTest, SendLineKeepsItsLineEndAtFullLength) {
    struct {
        const char* what;
        std::string text;
        size_t translated;  // length of the text part on the line
    } cases[] = {
        {"254 characters", std::string(254, 'a'), 254},
        {"255 characters", std::string(255, 'b'), 255},
        {"a code that grows the text past 255", "|01" + std::string(252, 'c'), 255},
    };
    for (const auto& c : cases) {
        term::sendLine(runtime::ShortString(c.text));
        std::string got = callerGot();
        ASSERT_EQ(got.size(), c.translated + 2) << c.what;
        EXPECT_EQ(got.substr(c.translated), "\r\n") << c.what;
    }
}

TEST_F(OutputTest, TextWithoutBarOrAtPassesUntranslated) {
    const char* plain = "Plain #1: 50% {x} ^ ~ [A] \x1B[1;31m X07 \xB3 ok";
    term::sendString(plain);
    EXPECT_EQ(callerGot(), plain);
}

TEST_F(OutputTest, SetColourSendsPipeCodesOnlyWithAnsi) {
    ds().expandPipeCodes = false;
    term::setColour(14, 1);
    // Colour 14 is 8 + 6, sent as bold with 33, and background 1 as 44, since ANSI numbers its
    // colours in another order. The local attribute is 1 * 16 + 14 = 0x1E.
    EXPECT_EQ(callerGot(), "\x1B[0;1;33m\x1B[44m");
    EXPECT_FALSE(ds().expandPipeCodes);  // put back after its own write
    EXPECT_EQ(runtime::textAttr(), 0x1E);
    ds().ansiMode = false;
    term::setColour(7, 0);
    EXPECT_EQ(callerGot(), "");
}

TEST_F(OutputTest, CarrierIsTestedBeforeEveryText) {
    line_->setCarrier(false);
    pc::deliveryPoint();  // the modem status register follows the line
    // Empties the console first, so that the message found below comes from this halt.
    clearConsole();
    // catchHalt turns the end of the program into a result, so the test can go on and inspect the
    // line and the screen.
    runtime::HaltResult r = runtime::catchHalt([] { term::sendString("gone"); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, session::EXIT_NO_CARRIER);
    EXPECT_EQ(line_->takeSent(), "");
    EXPECT_NE(consoleText().find(NO_CARRIER_LINE), std::string::npos);
    EXPECT_FALSE(onScreen("gone"));

    ds().checkCarrier = false;  // switch -C
    term::sendLine("still");
    EXPECT_TRUE(onScreen("still"));
}

// A modem that holds every byte back, with or without carrier (flow control
// held off after it dropped the line): transmit room never comes back.
class HoldingLine : public pc::MemoryLine {
public:
    // Reports that no byte was taken, so whatever the program sends piles up in the port's
    // transmit buffer until that is full.
    size_t send(const uint8_t*, size_t) override { return 0; }
};

class StuckLineTest : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        auto line = std::make_unique<HoldingLine>();
        stuck_ = line.get();
        // Takes the place of the line that startRemote attached to the same port. Ownership passes
        // to the machine here, so the raw pointer has to be fetched before the move.
        pc::attachLine(0, std::move(line));
        clearConsole();
    }
    HoldingLine* stuck_ = nullptr;
    // Sends until the program ends; the exit code and when it ended.
    int sendForever() {
        // The loop has no exit of its own, so only a halt can end it; -1 stands for a return
        // without one and matches no expected code.
        runtime::HaltResult r = runtime::catchHalt([] {
            for (;;) term::sendChar('x');
        });
        return r.halted ? r.exitCode : -1;
    }
    // Emulated seconds from the first wait for room to the end of the program.
    double waitedFrom(double start) const { return secondsSinceTen() - start; }
    // The first moment sendChar found no room.
    std::shared_ptr<double> whenFull() {
        // Stays at -1 until the buffer is first full. It is shared because the pump keeps its copy
        // after this function has returned.
        auto at = std::make_shared<double>(-1);
        comm::PortHandle port = term::outputState().port;
        pc::addPump([=] {
            // The test for a negative value keeps the first moment only; later calls with a full
            // buffer must not move the start of the wait.
            if (*at < 0 && port->outCount >= port->outSize) *at = secondsSinceTen();
        });
        return at;
    }
};

TEST_F(StuckLineTest, GivesUpAfterAMinuteAsALostCaller) {
    auto full = whenFull();
    EXPECT_EQ(sendForever(), 99);
    // Without this the wait would be measured from -1, a moment that never happened.
    ASSERT_GE(*full, 0);
    EXPECT_NEAR(waitedFrom(*full), 60, 1);
    EXPECT_NE(consoleText().find(NO_CARRIER_LINE), std::string::npos);
}

TEST_F(StuckLineTest, CarrierLossDuringTheWaitEndsAtOnce) {
    auto full = whenFull();
    // Copied to a local so that the pump holds the pointer itself and not the test object.
    HoldingLine* line = stuck_;
    pc::addPump([=] {
        // Drops the carrier 5 seconds into the wait. The end must follow within 0.2 seconds of
        // that, not when the minute is over.
        if (*full >= 0 && secondsSinceTen() >= *full + 5) line->setCarrier(false);
    });
    EXPECT_EQ(sendForever(), 99);
    EXPECT_NEAR(waitedFrom(*full), 5, 0.2);
    EXPECT_NE(consoleText().find(NO_CARRIER_LINE), std::string::npos);
}

class StatusLinesTest : public OutputTest {};

// The bar takes rows 1 and 2, so the window starts at row 3 and screen row 10 becomes 10 - 2 = 8.
// A second shrink would show as window top 5 and row 6. Hiding gives row 10 back and blanks both
// bar rows.
TEST_F(StatusLinesTest, ShowTwiceShrinksTheWindowOnce) {
    runtime::gotoXY(7, 10);
    term::showStatusLines("one ^red^ x", "two");
    EXPECT_EQ(runtime::windowTop(), 3);
    EXPECT_EQ(runtime::whereY(), 8);  // the same screen row, counted from row 3
    EXPECT_EQ(runtime::whereX(), 7);
    term::showStatusLines("one", "two");
    EXPECT_EQ(runtime::windowTop(), 3);
    EXPECT_EQ(runtime::whereY(), 8);
    EXPECT_EQ(cells(1, 1, 4), "one ");
    EXPECT_EQ(callerGot(), "");  // the bar is the sysop's alone

    term::hideStatusLines();
    EXPECT_EQ(runtime::windowTop(), 1);
    EXPECT_EQ(runtime::whereY(), 10);
    EXPECT_EQ(cells(1), std::string(80, ' '));
    EXPECT_EQ(cells(2), std::string(80, ' '));
}

// A caret takes no cell and toggles the colour: in "a^b^c" only the b is red. "^d" never switches
// back, so the rest of row 2 is filled with 0x74 up to column 80.
TEST_F(StatusLinesTest, CaretsSwitchToTheHighlightColour) {
    term::showStatusLines("a^b^c", "^d");
    EXPECT_EQ(cells(1, 1, 4), "abc ");
    EXPECT_EQ(attrAt(1, 1), 0x70);  // black on light grey
    EXPECT_EQ(attrAt(2, 1), 0x74);  // red
    EXPECT_EQ(attrAt(3, 1), 0x70);
    EXPECT_EQ(attrAt(1, 2), 0x74);
    EXPECT_EQ(attrAt(80, 2), 0x74);  // the rest of the row in the current colours
}

// Screen row 1 would be 1 - 2 = -1 when counted from row 3, so the cursor is held at the window's
// first row and keeps its column.
TEST_F(StatusLinesTest, CursorOnTheBarRowsIsKeptInsideTheWindow) {
    runtime::gotoXY(4, 1);
    term::showStatusLines("bar", "bar");
    EXPECT_EQ(runtime::whereY(), 1);
    EXPECT_EQ(runtime::whereX(), 4);
}

TEST_F(StatusLinesTest, HideWithoutBarDoesNothing) {
    runtime::gotoXY(3, 2);
    term::sendString("kept");
    // A hide that did not check for a bar would blank rows 1 and 2, and the text on row 2 with
    // them.
    term::hideStatusLines();
    EXPECT_EQ(cells(2, 3, 4), "kept");
    EXPECT_EQ(runtime::windowTop(), 1);
    EXPECT_EQ(runtime::whereX(), 7);
    EXPECT_EQ(runtime::whereY(), 2);
}

TEST_F(StatusLinesTest, WriteLocalAtOnlyOnTheTwoRowsAndColumns1To80) {
    runtime::gotoXY(9, 9);
    const uint8_t attr = runtime::textAttr();
    struct {
        uint8_t column, row;
        bool writes;
    } cases[] = {{0, 1, false}, {81, 1, false}, {1, 3, false}, {5, 0, false},
                 {1, 1, true},  {80, 2, true}};
    for (const auto& c : cases) {
        // Clears the Z of the case before, which onScreen would otherwise find.
        runtime::clrScr();
        runtime::gotoXY(9, 9);
        term::writeLocalAt(14, 1, c.column, c.row, "Z");
        EXPECT_EQ(onScreen("Z"), c.writes) << int(c.column) << "," << int(c.row);
        if (c.writes) {
            EXPECT_EQ(charAt(c.column, c.row), 'Z');
            EXPECT_EQ(attrAt(c.column, c.row), 0x1E);
        }
        // A write to the bar must leave cursor and colour as they were, whether or not the
        // position was accepted, because the door's own output goes on from there.
        EXPECT_EQ(runtime::whereX(), 9);
        EXPECT_EQ(runtime::whereY(), 9);
        EXPECT_EQ(runtime::textAttr(), attr);
    }
    EXPECT_EQ(callerGot(), "");
}

// Background 7 stays grey with black text, and the other backgrounds become black with grey text.
// On black the bright and blink bits are kept: 12 on 1 gives 0x0F and 0x84 on 2 gives 0x87. On
// grey, 15 gives 0x70 and 0x8F gives 0xF0, but 0x80 gives 0x70 without the blink bit.
TEST_F(StatusLinesTest, MonochromeMapsColoursToGreyAndBlack) {
    ds().monochrome = true;
    struct {
        uint8_t foreground, background, attr;
    } cases[] = {
        {4, 1, 0x07},    {6, 2, 0x07},    {7, 3, 0x07},    {12, 1, 0x0F},   {15, 4, 0x0F},
        {0x84, 2, 0x87}, {0x8C, 3, 0x8F}, {0x8F, 5, 0x8F}, {15, 7, 0x70},   {0x8F, 7, 0xF0},
        {0x80, 7, 0x70},
    };
    for (const auto& c : cases) {
        term::writeLocalAt(c.foreground, c.background, 10, 1, "M");
        EXPECT_EQ(attrAt(10, 1), c.attr) << int(c.foreground) << " on " << int(c.background);
    }
}

}  // namespace
