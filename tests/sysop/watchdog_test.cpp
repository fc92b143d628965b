// The session watchdog: the minutes left across midnight, the time slice
// calls, and every way a key wait can end: a key, inactivity, the time
// limit, the carrier.
#include "sysop/watchdog.h"

#include <gtest/gtest.h>

#include "pc/cpu.h"
#include "session/time_left.h"
#include "sysop_fixture.h"

namespace {

using namespace sysop_test;
namespace k = sysop_test::keys;

session::DoorState& ds() { return session::doorState(); }

constexpr uint64_t SECOND = 1000000;
// The arithmetic is unsigned: a clock before 10:00 wraps to a huge number, which is why the
// midnight test reads pc::now() instead.
uint64_t secondsSinceTen() { return pc::microsSinceMidnight() / SECOND - 10 * 3600; }

class WatchdogTest : public SysopTest {
protected:
    // The emulated time (seconds since 10:00) at which the caller first had
    // `needle`, noted by a pump; -1 until then.
    std::shared_ptr<int64_t> whenSent(const std::string& needle) {
        // The result is shared with the pump, which captures it by value and so can run after this
        // method has returned. Once *at is 0 or more the search is skipped, so a later repeat of
        // the text does not move the time.
        auto at = std::make_shared<int64_t>(-1);
        DtrLine* line = line_;
        pc::addPump([=] {
            if (*at < 0 && line->sent().find(needle) != std::string::npos)
                *at = int64_t(secondsSinceTen());
        });
        return at;
    }
    // awaitKey() returns for an ordinary key, so the loop throws such keys away and waits again.
    // Only the program's exit leaves it, and that exit code is the result.
    static int awaitUntilEnd() {
        return exitCodeOf([] {
            for (;;) sysop::awaitKey();
        });
    }
};

TEST_F(WatchdogTest, MinutesLeftCountWholeClockMinutesAcrossMidnight) {
    struct Case {
        uint8_t startHour, startMinute, startSecond;
        uint8_t nowHour, nowMinute, nowSecond;
        int16_t granted, left;
    };
    // Minutes left are the granted ones minus the difference of the clock's minutes, seconds
    // dropped: 10:00:59 to 10:10:00 is barely nine minutes but counts as 10, so 0 are left. Across
    // midnight, 23:10 to 1:00 is 110 minutes, and 200 granted leave 90. Past the limit the result
    // goes negative instead of stopping at 0: 999 - 1439 = -440.
    const Case cases[] = {
        {10, 0, 0, 10, 0, 0, 10, 10},      {10, 0, 59, 10, 10, 0, 10, 0},
        {10, 0, 0, 10, 8, 0, 10, 2},       {10, 0, 0, 10, 12, 30, 10, -2},
        {23, 55, 0, 0, 0, 0, 10, 5},       {23, 55, 0, 0, 5, 0, 10, 0},
        // Days change from any hour: the elapsed time is what counts.
        {22, 30, 0, 0, 10, 0, 120, 20},    {23, 10, 0, 1, 0, 0, 200, 90},
        {0, 0, 0, 23, 59, 59, 999, -440},
    };
    for (const Case& c : cases) {
        ds().sessionStart = {c.startHour, c.startMinute, c.startSecond, 0};
        ds().minutesGranted = c.granted;
        pc::clockUseManual(door_test::timeOfDay(c.nowHour, c.nowMinute, c.nowSecond), 0);
        EXPECT_EQ(session::minutesLeft(), c.left)
            << int(c.startHour) << ":" << int(c.startMinute) << " -> " << int(c.nowHour) << ":"
            << int(c.nowMinute);
    }
}

TEST_F(WatchdogTest, TheTimeSliceGoesToTheMultitaskerThenTheIdleCall) {
    // Static because the stubs' lambdas capture nothing and could not reach locals. The list also
    // outlives the test, hence the clear() before use.
    static std::vector<uint16_t> calls;
    static pc::FarPtr old15, old2f;
    calls.clear();
    old15 = pc::getVector(0x15);
    old2f = pc::getVector(0x2F);
    pc::setVector(0x15, pc::installStub([](pc::Regs& r) {
        // AX is mixed with the interrupt number, so one list shows which interrupt was called,
        // with what, and in which order: AX 1000h through INT 15h logs 0500h, AX 1680h through INT
        // 2Fh logs 3980h.
        calls.push_back(uint16_t(0x1500 ^ r.ax));
        pc::farCall(old15, r);
    }));
    pc::setVector(0x2F, pc::installStub([](pc::Regs& r) {
        calls.push_back(uint16_t(0x2F00 ^ r.ax));
        pc::farCall(old2f, r);
    }));
    sysop::releaseTimeSlice();
    EXPECT_EQ(calls, (std::vector<uint16_t>{0x1500 ^ 0x1000, 0x2F00 ^ 0x1680}));
    // The old vectors must go back before the test ends, or later interrupts would still land in
    // these stubs. EXPECT_EQ does not return on a failure, so this runs either way.
    pc::setVector(0x15, old15);
    pc::setVector(0x2F, old2f);
}

TEST_F(WatchdogTest, InactivityWarnsAt120AndEndsAt180) {
    startRemote();
    putDisplayScreen("TIMEOUT.ASC", "<timeout>");
    auto warned = whenSent("Warning");
    EXPECT_EQ(awaitUntilEnd(), 0);
    EXPECT_NEAR(double(*warned), 120, 1);
    EXPECT_NEAR(double(secondsSinceTen()), 180, 1);
    // A fatal check, because the next line indexes the entry.
    ASSERT_EQ(line_->sentAtDtrDrop.size(), 1u);
    const std::string& got = line_->sentAtDtrDrop[0];
    // Cursor up one line, two bells, the text, then down again and 38 columns left. 38 is the
    // text's own length, so the cursor returns to its column.
    const std::string warning = "\x1B[1A\x07\x07Warning: Inactivity timeout in 60 sec.\x1B[1B\x1B[38D";
    ASSERT_EQ(got.substr(0, warning.size()), warning);
    // The timer's seconds are whole ticks: 180 of them end a little early.
    const std::string notice = "<timeout>\r\n\r\nGANTRY: Inactivity occured at 10:02:59";
    EXPECT_EQ(got.substr(warning.size(), notice.size()), notice);
    EXPECT_EQ(got.substr(warning.size() + notice.size()), " on Saturday March 14, 2026.");
}

TEST_F(WatchdogTest, EachWaitHasItsOwnClockAndAHotKeyRestartsIt) {
    startRemote();
    auto firstWarning = whenSent("Warning");
    // Late enough for the warning at 120, early enough to beat the end at 180.
    keyAt(150, k::letter('x'));  // ends the first wait
    EXPECT_EQ(sysop::awaitKey(), 'x');
    EXPECT_FALSE(ds().lastKeyRemote);
    EXPECT_NEAR(double(*firstWarning), 120, 1);
    EXPECT_NEAR(double(secondsSinceTen()), 150, 1);

    callerGot();  // forget the first wait's warning
    auto warned = whenSent("Warning");
    // The second wait began at 150 and would end at 330. F1 at 320 comes just in time and moves
    // the end to 320 + 180 = 500.
    keyAt(150 + 170, k::F1);  // a hot key: the same wait, its clock from 0
    EXPECT_EQ(awaitUntilEnd(), 0);
    EXPECT_NEAR(double(*warned), 150 + 120, 1);  // warned again in the new wait
    EXPECT_NEAR(double(secondsSinceTen()), 150 + 170 + 180, 1);
    EXPECT_TRUE(ds().statusLinesShown);
}

TEST_F(WatchdogTest, TwoMinutesLeftWarnsOnceAndNoneLeftEndsTheCall) {
    startRemote();
    ds().minutesGranted = 10;
    ds().inactivityTimeout = 2000;  // out of the way
    ds().inactivityWarning = 1900;
    auto warned = whenSent("Warning: Less then 2 minutes remaining for this call.");
    // Ten granted minutes leave two at 10:08:00. This key adds one at 10:08:30, which moves the
    // end from 10:10 to 10:11, 660 seconds after ten.
    keyAt(8 * 60 + 30, k::UP, LEFT_SHIFT);  // back to 3 minutes ...
    // ... and down to 2 again at 10:09:00: no second warning.
    EXPECT_EQ(awaitUntilEnd(), 0);
    EXPECT_NEAR(double(*warned), 8 * 60, 1);
    EXPECT_NEAR(double(secondsSinceTen()), 11 * 60, 1);
    const std::string got = line_->sentAtDtrDrop.at(0);
    const std::string warning = "\x1B[1A\x07\x07Warning: Less then 2 minutes remaining for this call."
                                "\x1B[1B\x1B[53D";
    // The whole output is compared, so a second warning at 10:09:00 would fail here.
    EXPECT_EQ(got, warning + "\r\nYour time limit has expired, please call back tomorrow.");
}

TEST_F(WatchdogTest, AClockPastMidnightExpiresTheCallOnTime) {
    // Plain subtraction of the clock's minutes would give 10 - (0 - 1435) = 1445 left at midnight,
    // and the call would run on. The inactivity limits are raised because the usual 180 seconds
    // would end the wait at 23:58.
    pc::clockUseManual(door_test::timeOfDay(23, 55), 0);
    ds().sessionStart = {23, 55, 0, 0};
    ds().minutesGranted = 10;
    ds().inactivityTimeout = 2000;
    ds().inactivityWarning = 1900;
    EXPECT_EQ(awaitUntilEnd(), 0);
    pc::DateTime now = pc::now();
    EXPECT_EQ(now.hour, 0);
    EXPECT_EQ(now.minute, 5);
    EXPECT_EQ(session::minutesLeft(), 0);
}

TEST_F(WatchdogTest, ACountAlreadyBelowZeroEndsTheCall) {
    startRemote();
    ds().ansiMode = true;
    ds().minutesGranted = 4;
    // The jump passes both the two-minute mark and zero between two polls, so the end must come at
    // zero or below, not at exactly zero. The exact comparison at the end also shows that no late
    // warning is sent.
    pc::clockAdvanceMicros(6 * 60 * SECOND);  // a long transfer without polling
    EXPECT_EQ(session::minutesLeft(), -2);
    EXPECT_EQ(awaitUntilEnd(), 0);
    EXPECT_EQ(line_->sentAtDtrDrop.at(0),
              "\x1B[0;37m\x1B[40m\r\nYour time limit has expired, please call back tomorrow.");
}

TEST_F(WatchdogTest, WithoutTheTimeLimitOnlyInactivityEndsTheWait) {
    ds().timeLimitOn = false;
    // If the limit counted, one granted minute would end the wait at 60 seconds.
    ds().minutesGranted = 1;
    EXPECT_EQ(awaitUntilEnd(), 0);
    EXPECT_NEAR(double(secondsSinceTen()), 180, 1);
    EXPECT_EQ(screenText().find("expired"), std::string::npos);
}

TEST_F(WatchdogTest, QuietModeRingsNoBellInTheWarning) {
    startRemote();
    ds().stripBell = true;
    EXPECT_EQ(awaitUntilEnd(), 0);
    // Just the two bell characters go; the cursor moves and the text stay.
    const std::string quiet = "\x1B[1AWarning: Inactivity timeout in 60 sec.\x1B[1B\x1B[38D";
    EXPECT_EQ(line_->sentAtDtrDrop.at(0).substr(0, quiet.size()), quiet);
}

TEST_F(WatchdogTest, ALostCarrierEndsWith99WithoutHangingUp) {
    startRemote();
    line_->setCarrier(false);
    // Code 99 sets this end apart from the timeouts, which exit with 0 and drop DTR.
    EXPECT_EQ(awaitUntilEnd(), 99);
    EXPECT_TRUE(line_->sentAtDtrDrop.empty());
    EXPECT_NE(consoleText().find("No carrier..., Exiting with error level 99."), std::string::npos);
}

TEST_F(WatchdogTest, ALocalKeyComesFirstAndCallerBytesArriveAsTyped) {
    startRemote();
    // The caller's byte is fed first, yet the local key wins. 0xE9 is above 127, so it must come
    // back unsigned: a sign-extended char would read as -23.
    line_->feed("\xE9");
    ASSERT_TRUE(pc::keyboardPush(0x1E, 'a'));
    pc::deliveryPoint();
    EXPECT_EQ(sysop::awaitKey(), 'a');
    EXPECT_FALSE(ds().lastKeyRemote);
    EXPECT_EQ(sysop::awaitKey(), 0xE9);
    EXPECT_TRUE(ds().lastKeyRemote);
}

TEST_F(WatchdogTest, ALocalSessionNeverReadsThePort) {
    // The remote side is set up first so that there is something to ignore: with "zz" fed to the
    // line, keyWaiting() still says no, and hangUpAndExit() leaves DTR alone.
    startRemote();
    ds().localOnly = true;
    ds().checkCarrier = false;
    line_->feed("zz");
    keyAt(5, k::letter('q'));
    EXPECT_EQ(sysop::awaitKey(), 'q');
    EXPECT_FALSE(sysop::keyWaiting());
    EXPECT_EQ(exitCodeOf([] { sysop::hangUpAndExit(); }), 0);
    EXPECT_TRUE(line_->sentAtDtrDrop.empty());
}

}  // namespace
