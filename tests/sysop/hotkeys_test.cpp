// The sysop's hot keys: what each does to the caller's record, the bar, the
// speaker and the line, and which keys are left to the application.
#include "sysop/hotkeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "session/exit_codes.h"
#include "session/hooks.h"
#include "sysop/status_bar.h"
#include "sysop/watchdog.h"
#include "sysop_fixture.h"
#include "term/key_input.h"

namespace {

using namespace sysop_test;
namespace k = sysop_test::keys;

using HotkeysTest = SysopTest;

session::DoorState& ds() { return session::doorState(); }
session::UserRecord& user() { return ds().userRecord; }

TEST_F(HotkeysTest, LevelStepsStayWithinAByte) {
    struct Case {
        uint16_t before;
        PcKey key;
        uint16_t after;
    };
    const Case cases[] = {
        {10, k::PGUP, 15}, {253, k::PGUP, 255}, {300, k::PGUP, 255}, {255, k::PGUP, 255},
        {10, k::PGDN, 5},  {3, k::PGDN, 0},     {300, k::PGDN, 0},   {5, k::PGDN, 0},
    };
    for (const Case& c : cases) {
        user().setSecurityLevel(c.before);
        EXPECT_TRUE(offerShifted(c.key));
        EXPECT_EQ(user().securityLevel(), c.after) << c.before << " scan " << int(c.key.scan);
    }
}

// An increase stops at 999 but never lowers a grant above it (a board's
// "unlimited" 32767); a decrease stops at 0.
TEST_F(HotkeysTest, MinuteStepsStayWithinZeroAnd999AndNeverLowerOnAnIncrease) {
    struct Case {
        int16_t before;
        PcKey key;
        int presses;
        int16_t after;
    };
    const Case cases[] = {
        {60, k::UP, 1, 61},   {998, k::UP, 3, 999},   {997, k::RIGHT, 5, 999}, {60, k::RIGHT, 1, 65},
        {60, k::DOWN, 1, 59}, {0, k::DOWN, 1, 0},     {3, k::LEFT, 1, 0},      {60, k::LEFT, 2, 50},
        {32767, k::UP, 1, 32767}, {32767, k::RIGHT, 2, 32767}, {5000, k::UP, 1, 5000},
        {999, k::UP, 1, 999},     {1000, k::DOWN, 1, 999},     {32767, k::LEFT, 1, 32762},
    };
    for (const Case& c : cases) {
        ds().minutesGranted = c.before;
        for (int i = 0; i < c.presses; ++i) EXPECT_TRUE(offerShifted(c.key));
        EXPECT_EQ(ds().minutesGranted, c.after) << c.before << " scan " << int(c.key.scan);
    }
}

TEST_F(HotkeysTest, ShiftedKeysWithoutShiftGoToTheApplication) {
    for (PcKey key : {k::PGUP, k::PGDN, k::UP, k::DOWN, k::LEFT, k::RIGHT, k::HOME, k::END, k::INS,
                      k::DEL}) {
        uint8_t code = uint8_t(key.scan + 0x80);
        pc::poke8(pc::bda::SEG, pc::bda::SHIFT_FLAGS, 0);
        EXPECT_FALSE(sysop::handleSysopKey(code)) << int(key.scan);
        EXPECT_EQ(code, uint8_t(key.scan + 0x80));
    }
    // Right Shift counts as much as left.
    user().setSecurityLevel(10);
    EXPECT_TRUE(offer(k::PGUP, 0x01));
    EXPECT_EQ(user().securityLevel(), 15);
    // Ordinary keys are nobody's hot keys, with Shift or without.
    for (uint8_t shift : {0, 2}) {
        EXPECT_FALSE(offer(k::letter('a'), shift));
        EXPECT_FALSE(offer(k::ENTER, shift));
    }
}

TEST_F(HotkeysTest, ValuesOnPageTwoAreRewrittenInPlaceAndOtherPagesLeftAlone) {
    user().setSecurityLevel(100);
    ds().minutesGranted = 30;
    sysop::showBarPage(1);
    const std::string page1 = cells(1) + cells(2);
    offerShifted(k::PGUP);
    offerShifted(k::UP);
    EXPECT_EQ(cells(1) + cells(2), page1);

    sysop::showBarPage(2);
    EXPECT_EQ(cells(1, 7, 3), "105");
    EXPECT_EQ(cells(2, 7, 3), " 31");
    runtime::gotoXY(5, 9);
    offerShifted(k::PGDN);
    pc::clockAdvanceMicros(60ull * 1000000);  // a minute later: minutesLeft, not the grant
    offerShifted(k::RIGHT);
    EXPECT_EQ(cells(1, 7, 3), "100");
    EXPECT_EQ(cells(2, 7, 3), " 35");
    EXPECT_EQ(attrAt(7, 2), 0x74);
    EXPECT_EQ(runtime::whereX(), 5);  // the caller's cursor is untouched
    EXPECT_EQ(runtime::whereY(), 9);
}

// A value wider than three columns pushed the rest of its row right; a
// narrower one after it must leave no stale digit and put the bracket back.
TEST_F(HotkeysTest, AValueChangingItsWidthRedrawsItsRowWithoutStaleDigits) {
    user().setSecurityLevel(1000);
    ds().minutesGranted = 1000;
    sysop::showBarPage(2);
    EXPECT_EQ(cells(1, 1, 11), " LvL [1000]");
    EXPECT_EQ(cells(2, 1, 11), " Min [1000]");
    offerShifted(k::PGDN);
    offerShifted(k::DOWN);
    EXPECT_EQ(cells(1, 1, 21), " LvL [  0] UL(#/Mb) [");
    EXPECT_EQ(cells(2, 1, 21), " Min [999] DL(#/Mb) [");
    EXPECT_EQ(attrAt(7, 2), 0x74);
    EXPECT_EQ(ds().barPage, 2);
}

// Tones the speaker played since the last clear, silence left out.
std::vector<pc::SpeakerEvent> tones() {
    std::vector<pc::SpeakerEvent> t;
    for (const pc::SpeakerEvent& e : pc::speakerEvents())
        if (e.frequencyHz != 0) t.push_back(e);
    return t;
}

TEST_F(HotkeysTest, VipTogglesWithAClickAndItsMarkOnPageOne) {
    user().setVipFlag(false);
    sysop::showBarPage(1);
    offerShifted(k::INS);
    EXPECT_TRUE(user().vipFlag());
    EXPECT_EQ(charAt(78, 1), sysop::BAR_MARK);
    EXPECT_EQ(attrAt(78, 1), 0xFA);
    offerShifted(k::INS);
    EXPECT_FALSE(user().vipFlag());
    EXPECT_EQ(charAt(78, 1), ' ');
    EXPECT_EQ(attrAt(78, 1), 0x70);
    ASSERT_EQ(tones().size(), 2u);  // two clicks
    for (const pc::SpeakerEvent& e : tones()) EXPECT_NEAR(double(e.frequencyHz), 200, 1);
    EXPECT_EQ(pc::speakerEvents().back().frequencyHz, 0u);
}

TEST_F(HotkeysTest, DeleteSweepsDownToMarkAndUpToUnmark) {
    user().setDeleteUser(false);
    sysop::showBarPage(2);
    for (bool marking : {true, false}) {
        pc::clearSpeakerEvents();
        const uint64_t start = pc::microsSinceMidnight();
        offerShifted(k::DEL);
        EXPECT_EQ(user().deleteUser(), marking);
        EXPECT_EQ(charAt(62, 2), marking ? sysop::BAR_MARK : ' ');
        std::vector<pc::SpeakerEvent> t = tones();
        ASSERT_GT(t.size(), 250u);  // the PIT divisor has some 300 steps in that octave
        EXPECT_NEAR(double(t.front().frequencyHz), marking ? 4000 : 2000, 10);
        EXPECT_NEAR(double(t.back().frequencyHz), marking ? 2000 : 4000, 10);
        EXPECT_EQ(pc::speakerEvents().back().frequencyHz, 0u);
        // 2001 steps of at least a millisecond (the test clock idles in ticks).
        EXPECT_GE(pc::microsSinceMidnight() - start, 2001000u);
    }
}

TEST_F(HotkeysTest, HomeRingsTheCallersBellAndAltSClearsBothScreens) {
    startRemote();
    runtime::writeString("caller text");
    EXPECT_TRUE(offerShifted(k::HOME));
    EXPECT_EQ(callerGot(), "\x07");
    EXPECT_TRUE(offer(k::ALT_S));
    EXPECT_EQ(callerGot(), "\x1B[2J\x1B[H");
    EXPECT_EQ(cells(1, 1, 11), std::string(11, ' '));
}

TEST_F(HotkeysTest, GarbageIsEightToTwentyTwoCharactersAbove32AndBelow255) {
    startRemote();
    ds().expandPipeCodes = ds().expandMacros = ds().expandColourCodes = false;
    std::set<size_t> lengths;
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(offer(k::ALT_G));
        std::string got = callerGot();
        lengths.insert(got.size());
        for (char c : got) {
            EXPECT_GE(uint8_t(c), 33);
            EXPECT_LE(uint8_t(c), 254);
        }
    }
    EXPECT_EQ(*lengths.begin(), 8u);
    EXPECT_EQ(*lengths.rbegin(), 22u);
}

TEST_F(HotkeysTest, AltQCountsDownAndLeavesTheLineUp) {
    startRemote();
    ds().ansiMode = true;
    ds().nodeConfig.setBoardName("THE BOARD");
    const uint64_t start = pc::microsSinceMidnight();
    EXPECT_EQ(exitCodeOf([] { offer(k::ALT_Q); }), session::EXIT_QUIT_KEY);
    // Five waits of 200 ms; the test clock moves in timer ticks.
    const uint64_t took = pc::microsSinceMidnight() - start;
    EXPECT_GE(took, 1000000u);
    EXPECT_LT(took, 1400000u);
    EXPECT_EQ(callerGot(),
              "\x1B[0;1;37m\x1B[40m\x1B[2J\x1B[H\x07\r\nThe Sysop is throwing you out of the door!\r\n"
              "Standby as control returns to THE BOARD\r\n5 4 3 2 1 Poff!");
    EXPECT_TRUE(line_->sentAtDtrDrop.empty());
}

TEST_F(HotkeysTest, AltHHangsUpAndEndsWithZero) {
    startRemote();
    EXPECT_EQ(exitCodeOf([] { offer(k::ALT_H); }), 0);
    EXPECT_EQ(line_->sentAtDtrDrop.size(), 1u);
}

TEST_F(HotkeysTest, AltHOnALocalSessionLeavesTheModemAlone) {
    EXPECT_EQ(exitCodeOf([] { offer(k::ALT_H); }), 0);
}

TEST_F(HotkeysTest, TheShellAndFileKeysAreTakenAndFunctionKeysPageTheBar) {
    EXPECT_TRUE(offer(k::ALT_J));
    for (PcKey key : {k::ALT_T, k::ALT_Z}) {
        push(k::ESC);  // the file prompts wait for a name; Esc leaves them
        EXPECT_TRUE(offer(key)) << int(key.scan);
    }
    EXPECT_TRUE(offer(k::F3));
    EXPECT_EQ(ds().barPage, 3);
    EXPECT_TRUE(offer(k::F10));
    EXPECT_FALSE(ds().statusLinesShown);
    EXPECT_TRUE(offer(k::F2, LEFT_SHIFT));  // F keys count with or without Shift
    EXPECT_EQ(ds().barPage, 2);
}

// What a sysop's terminal sends, through the PC's key reader, reaches the hot
// keys: xterm and tmux with modifier parameters, the Linux console's and
// rxvt's function keys, Alt as ESC-prefix or as a meta byte.
TEST_F(HotkeysTest, TerminalKeySequencesReachTheHotKeys) {
    struct Case {
        const char* terminal;
        std::string bytes;
        bool hot;
        std::function<bool()> happened;
    };
    const Case cases[] = {
        {"xterm F2", "\x1bOQ", true, [] { return ds().barPage == 2; }},
        {"linux F3", "\x1b[[C", true, [] { return ds().barPage == 3; }},
        {"rxvt F4", "\x1b[14~", true, [] { return ds().barPage == 4; }},
        {"vt220 F10", "\x1b[21~", true, [] { return !ds().statusLinesShown; }},
        {"xterm Shift-Up", "\x1b[1;2A", true, [] { return ds().minutesGranted == 61; }},
        {"xterm Shift-Right", "\x1b[1;2C", true, [] { return ds().minutesGranted == 66; }},
        {"tmux Shift-PgUp", "\x1b[5;2~", true, [] { return user().securityLevel() == 15; }},
        {"xterm Shift-Insert", "\x1b[2;2~", true, [] { return user().vipFlag(); }},
        {"xterm Shift-End", "\x1b[1;2F", true, [] { return ds().tallScreen; }},
        {"tmux Alt-S", "\x1bs", true, [] { return true; }},
        {"Alt-Shift-S", "\x1bS", true, [] { return true; }},
        {"8-bit meta Alt-S", "\xf3", true, [] { return true; }},
        {"plain PgUp", "\x1b[5~", false, [] { return user().securityLevel() == 15; }},
        {"Ctrl-PgUp", "\x1b[5;5~", false, [] { return user().securityLevel() == 15; }},
        {"a letter", "s", false, [] { return true; }},
    };
    ds().minutesGranted = 60;
    user().setSecurityLevel(10);
    user().setVipFlag(false);
    for (const Case& c : cases) {
        pc::keyboardFeedHostBytes(c.bytes.data(), c.bytes.size());
        pc::keyboardEscapeTimeout();
        uint8_t key = term::readLocalKey();
        EXPECT_EQ(sysop::handleSysopKey(key), c.hot) << c.terminal;
        EXPECT_TRUE(c.happened()) << c.terminal;
    }
}

}  // namespace

// The application's screen is drawn again after an action that wrote over
// the caller's screen (on both sides), and after the bar came or went (on
// the sysop's side only); other keys leave it alone.
struct Redraws {
    static inline std::vector<bool> callerToo;
    static void record() { callerToo.push_back(!ds().localOnly); }
};

TEST_F(HotkeysTest, ActionsOverTheCallersScreenOrTheWindowRedrawTheApplication) {
    startRemote();
    Redraws::callerToo.clear();
    session::hooks().screen.redraw = Redraws::record;
    struct Step {
        PcKey key;
        uint8_t shift;
        std::vector<bool> redraws;
    } steps[] = {
        {k::F1, 0, {false}},      // the bar appears: the window moves down
        {k::F2, 0, {}},           // another page: nothing moves
        {k::ALT_S, 0, {true}},    // clear screen
        {k::ALT_G, 0, {}},        // garbage stays where it lands
        {k::UP, LEFT_SHIFT, {}},  // a value on the bar
        {k::F10, 0, {false}},     // the bar goes
        {k::F10, 0, {}},          // and is gone already
    };
    for (const Step& s : steps) {
        Redraws::callerToo.clear();
        EXPECT_TRUE(offer(s.key, s.shift)) << int(s.key.scan);
        EXPECT_EQ(Redraws::callerToo, s.redraws) << int(s.key.scan);
        EXPECT_FALSE(ds().localOnly);
    }
    session::hooks().screen.redraw = nullptr;
}
