/*
 * Checks the tick-based timers against an emulated PC clock that moves only when the test or a
 * delay advances it. The fixture boots the machine at a chosen time of day and starts the timers,
 * so tests can sit at noon or just before midnight, where the tick count falls back to zero. They
 * cover the conversions between ticks and seconds, expiry, elapsed time and the two delays.
 */
#include "comm/timers.h"

#include <gtest/gtest.h>

#include "pc/clock.h"
#include "pc/config.h"
#include "pc/machine.h"

namespace {

using namespace comm;

class TimersTest : public ::testing::Test {
protected:
    // startTimers comes after the boot because it needs the new machine's clock. The midnight
    // tests call this again, replacing the noon machine from SetUp.
    void boot(uint8_t hour, uint8_t minute, uint8_t second) {
        pc::Config cfg;
        cfg.clockStart.year = 1994;
        cfg.clockStart.month = 6;
        cfg.clockStart.day = 1;
        cfg.clockStart.hour = hour;
        cfg.clockStart.minute = minute;
        cfg.clockStart.second = second;
        pc::bootForTest(cfg);
        startTimers();
    }
    void SetUp() override { boot(12, 0, 0); }
    void TearDown() override { pc::shutdown(); }

    static void advanceTicks(int n) {
        for (int i = 0; i < n; ++i) pc::clockAdvanceToNextTick();
    }
};

TEST_F(TimersTest, ConversionsRoundAsTheBiosCounts) {
    struct Case {
        int32_t ticks, secs;
    };
    // ticks -> seconds rounds (+9 of the 18.2 a second); seconds -> ticks truncates.
    for (Case c : {Case{18, 1}, Case{0, 0}, Case{10, 1}, Case{9, 0}, Case{182, 10}, Case{1092, 60}})
        EXPECT_EQ(ticksToSecs(c.ticks), c.secs) << c.ticks;
    for (Case c : {Case{182, 10}, Case{18, 1}, Case{0, 0}, Case{1092, 60}, Case{65543, 3600}})
        EXPECT_EQ(secsToTicks(c.secs), c.ticks) << c.secs;
    // A whole day converts without overflowing.
    EXPECT_EQ(secsToTicks(86400), 1573043);
}

// A timer may start late within a tick, so expiring on the expiry tick itself could cut almost a
// whole tick off the wait. With 3 ticks asked, it is still running at 3 and expired at 4.
TEST_F(TimersTest, ExpiresOneTickAfterTheExpiryTick) {
    EventTimer t;
    newTimer(t, 3);
    EXPECT_EQ(t.expiry - t.start, 3);
    advanceTicks(3);
    EXPECT_EQ(ticksNow(), t.expiry);
    EXPECT_FALSE(timerExpired(t));
    advanceTicks(1);
    EXPECT_TRUE(timerExpired(t));
    EXPECT_EQ(elapsedTicks(t), 4);
}

// The tick count starts over each day, so a longer span could not be told from a shorter one; the
// request is cut to one day.
TEST_F(TimersTest, MoreThanADayIsADay) {
    EventTimer t;
    newTimer(t, TICKS_PER_DAY + 5000);
    EXPECT_EQ(t.expiry - t.start, TICKS_PER_DAY);
}

TEST_F(TimersTest, SurvivesMidnight) {
    boot(23, 59, 59);
    EventTimer t;
    newTimerSecs(t, 5);
    const int32_t startTick = ticksNow();
    int passes = 0;
    bool wrapped = false;
    // The pass limit ends the test if the timer never expires after the wrap.
    while (!timerExpired(t) && passes < 1000) {
        pc::clockAdvanceToNextTick();
        wrapped |= ticksNow() < startTick;
        ++passes;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_TRUE(timerExpired(t));
    // About five seconds later (91 ticks), not a day or nothing.
    EXPECT_GE(elapsedTicks(t), secsToTicks(5));
    // Expiry is seen one tick past the 91, and one more tick is allowed as slack.
    EXPECT_LE(elapsedTicks(t), secsToTicks(5) + 2);
    EXPECT_EQ(elapsedSecs(t), 5);
}

TEST_F(TimersTest, DelayTicksWaitsPastTheCount) {
    const int32_t before = ticksNow();
    delayTicks(5);
    EXPECT_EQ(ticksNow() - before, 6);  // expired means past the expiry tick
    const int32_t again = ticksNow();
    delayTicks(0);
    delayTicks(-3);
    EXPECT_EQ(ticksNow(), again);
}

// 1 and 10 ms are well below one tick of about 55 ms, so the time is measured in microseconds.
TEST_F(TimersTest, DelayMsIsNeverShort) {
    for (uint16_t ms : {1, 10, 55, 100, 1000}) {
        const uint64_t before = pc::microsSinceMidnight();
        delayMs(ms);
        EXPECT_GE(pc::microsSinceMidnight() - before, uint64_t(ms) * 1000) << ms;
    }
}

TEST_F(TimersTest, DelayMsAcrossMidnight) {
    boot(23, 59, 59);
    // This leaves 100 ms of the day, so a delay of 500 ms must end about 400 ms after midnight.
    pc::clockAdvanceMicros(900'000);
    delayMs(500);
    EXPECT_LT(pc::now().hour, 1);  // it is the next day and the delay ended
}

}  // namespace
