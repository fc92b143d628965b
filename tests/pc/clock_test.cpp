/*
 * Checks the emulated clock, and the BIOS tick count and midnight flag derived from it, without
 * depending on real time. The manual clock moves by request, by a fixed step per read or by idle.
 * The scaled and real clocks follow a host time source, which the fixture replaces with a variable
 * that tests move by hand. Each test picks a clock kind first, then advances time and reads the
 * result through now(), the BIOS data area or INT 1Ah.
 */
#include "pc/clock.h"

#include <gtest/gtest.h>

#include "pc/bios.h"
#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

using namespace pc;

// The weekday is not filled in, so tests that expect one are checking that the clock works it out
// from the date.
DateTime at(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    DateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// Host time in microseconds for both sources the clock takes. It moves when a test changes it.
int64_t fakeHostMicros = 0;
int64_t fakeHost() { return fakeHostMicros; }

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        bootCoreForTest();
        // Set again for each test, because the variable outlives the fixture and other tests
        // advance it.
        fakeHostMicros = 1'000'000'000;
        clockSetHostSource(fakeHost, fakeHost);
    }
    void TearDown() override { clockSetHostSource(nullptr, nullptr); }
};

TEST_F(ClockTest, TicksAreThePitRateFloored) {
    struct Case {
        uint64_t micros;
        uint32_t ticks;
    };
    const Case cases[] = {
        {0, 0},
        {54'925, 0},
        {54'926, 1},               // first tick at 65536/1193182 s = 54925.4 us
        {1'000'000, 18},
        {10'000'000, 182},
        {43'200'000'000, 786'521},  // noon
        {86'399'000'000, 1'573'024},
        {86'399'990'000, TICKS_PER_DAY - 1},  // held: the counter wraps at 1800B0h
    };
    // Ten seconds at 1193182/65536 = 18.2065 ticks a second is 182.07, floored to 182. In the last
    // row the same sum gives 1573042, beyond the day's last tick 1573039, so the result is held
    // there.
    for (const Case& c : cases) EXPECT_EQ(ticksForMicros(c.micros), c.ticks) << c.micros;
}

TEST_F(ClockTest, ManualClockStandsStillAndAdvancesOnRequest) {
    clockUseManual(at(1994, 6, 15, 10, 20, 30));
    DateTime t = now();
    EXPECT_EQ(t, now());
    EXPECT_EQ(t.year, 1994);
    EXPECT_EQ(t.dayOfWeek, 3);  // a Wednesday
    EXPECT_EQ(t.hour, 10);
    // 1.23 seconds after 10:20:30 is 10:20:31.23, hence second 31 and 23 hundredths.
    clockAdvanceMicros(1'230'000);
    t = now();
    EXPECT_EQ(t.second, 31);
    EXPECT_EQ(t.hundredths, 23);
}

TEST_F(ClockTest, AManualStepPerReadEndsABusyWait) {
    // The second argument is the step in microseconds that a read adds to the clock.
    clockUseManual(at(1994, 6, 15, 10, 0, 0), 1000);
    uint64_t a = microsSinceMidnight();
    uint64_t b = microsSinceMidnight();
    EXPECT_EQ(b - a, 1000u);
    uint32_t start = peek32(bda::SEG, bda::TICKS);
    // Polling the count in the BIOS data area must step the clock too. A tick is about 54.9 ms, so
    // some 55 reads of 1 ms are enough. The limit of 1000 makes a stuck clock fail the test
    // instead of hanging it.
    int reads = 0;
    while (peek32(bda::SEG, bda::TICKS) == start && reads < 1000) ++reads;
    EXPECT_LT(reads, 1000);
}

TEST_F(ClockTest, TheTickCounterWrapsAtMidnightAndSetsTheFlag) {
    clockUseManual(at(1999, 12, 31, 23, 59, 59));
    EXPECT_EQ(biosTicks(), ticksForMicros(86'399'000'000));
    EXPECT_EQ(peek8(bda::SEG, bda::MIDNIGHT), 0);
    clockAdvanceMicros(2'000'000);
    uint32_t after = peek32(bda::SEG, bda::TICKS);
    // Two seconds on from 23:59:59 is 00:00:01, so the count starts over at 18 instead of running
    // on.
    EXPECT_EQ(after, ticksForMicros(1'000'000));
    EXPECT_EQ(peek8(bda::SEG, bda::MIDNIGHT), 1);
    DateTime t = now();
    EXPECT_EQ(t.year, 2000);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.dayOfWeek, 6);  // a Saturday

    // INT 1Ah AH=00h hands the flag over and clears it.
    Regs r;
    intr(bios::INT_TIME, r);
    EXPECT_EQ(r.al(), 1);
    // The count comes back split, high word in CX and low word in DX.
    EXPECT_EQ((uint32_t(r.cx) << 16) | r.dx, after);
    // The first call cleared the flag, so a second one must not report the same midnight again.
    intr(bios::INT_TIME, r);
    EXPECT_EQ(r.al(), 0);
}

TEST_F(ClockTest, IdleOnAManualClockAdvancesExactlyOneTick) {
    clockUseManual(at(1994, 6, 15, 10, 0, 0));
    uint32_t before = biosTicks();
    idle();
    EXPECT_EQ(biosTicks(), before + 1);
    idle();
    EXPECT_EQ(peek32(bda::SEG, bda::TICKS), before + 2);
    uint64_t gap = microsToNextTick();
    // The gap is never zero, even right after a tick, because it is measured to the next one. The
    // extra microsecond above allows for rounding.
    EXPECT_GE(gap, 1u);
    EXPECT_LE(gap, MICROS_PER_TICK_APPROX + 1);
}

// The last tick of the day is longer than the others, about 0.2 s, because the count is held at
// 1573039 until midnight. One idle must cross that whole stretch.
TEST_F(ClockTest, IdleThroughMidnightGoesFromTheLastTickToZero) {
    clockUseManual(at(1999, 12, 31, 23, 59, 59));
    int idles = 0;
    // At 23:59:59 the count is 1573024, so 15 idles reach the last tick. The cap ends the loop if
    // idle fails to move the clock.
    while (biosTicks() != TICKS_PER_DAY - 1 && idles < 100) {
        idle();
        ++idles;
    }
    ASSERT_EQ(biosTicks(), TICKS_PER_DAY - 1);
    idle();
    EXPECT_EQ(biosTicks(), 0u);
    EXPECT_EQ(now().hour, 0);
    EXPECT_EQ(now().day, 1);
    EXPECT_EQ(peek8(bda::SEG, bda::MIDNIGHT), 1);
}

TEST_F(ClockTest, AScaledClockRunsRateTimesAsFast) {
    struct Case {
        double rate;
        int64_t hostMicros;
        uint8_t minute, second;
    };
    const Case cases[] = {{60, 1'000'000, 1, 0}, {0.5, 4'000'000, 0, 2}, {1, 30'000'000, 0, 30}};
    for (const Case& c : cases) {
        clockUseScaled(at(1996, 2, 28, 12, 0, 0), c.rate);
        // Host time keeps adding up over the rows, so the clock has to count from the moment
        // clockUseScaled was called. At rate 60, one host second gives one emulated minute.
        fakeHostMicros += c.hostMicros;
        DateTime t = now();
        EXPECT_EQ(t.hour, 12) << c.rate;
        EXPECT_EQ(t.minute, c.minute) << c.rate;
        EXPECT_EQ(t.second, c.second) << c.rate;
    }
    EXPECT_EQ(hostMillisFor(60'000'000), 60'000 / 1);  // rate 1 from the last case
    clockUseScaled(at(1996, 2, 28, 12, 0, 0), 60);
    // The argument is emulated time: a minute at rate 60 takes 1000 ms on the host.
    EXPECT_EQ(hostMillisFor(60'000'000), 1000);
    EXPECT_EQ(hostMillisFor(1), 1);  // rounded up, never a busy zero
}

TEST_F(ClockTest, AFastScaledClockCrossesMidnightIntoALeapDay) {
    clockUseScaled(at(1996, 2, 28, 23, 59, 50), 60);
    biosTicks();
    // 23:59:50 plus 60 seconds is 00:00:50 the next day, which is February 29 in 1996.
    fakeHostMicros += 1'000'000;  // 60 emulated seconds
    DateTime t = now();
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 50);
    biosTicks();
    EXPECT_EQ(peek8(bda::SEG, bda::MIDNIGHT), 1);
}

TEST_F(ClockTest, TheRealClockFollowsHostLocalTime) {
    clockUseReal();
    // Fake local wall time: 2001-09-09 01:46:40.5 (civil micros since 1970).
    fakeHostMicros = 1'000'000'000'500'000;
    DateTime t = now();
    EXPECT_EQ(t.year, 2001);
    EXPECT_EQ(t.month, 9);
    EXPECT_EQ(t.day, 9);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 46);
    EXPECT_EQ(t.second, 40);
    EXPECT_EQ(t.hundredths, 50);
    // 1.5 ms is rounded up to 2.
    EXPECT_EQ(hostMillisFor(1500), 2);
}

TEST_F(ClockTest, SettingDateAndTimeMovesTheOriginForEveryKind) {
    for (int kind = 0; kind < 3; ++kind) {
        if (kind == 0) clockUseReal();
        if (kind == 1) clockUseScaled(at(1990, 1, 1, 0, 0, 0), 2);
        if (kind == 2) clockUseManual(at(1990, 1, 1, 0, 0, 0));
        ASSERT_TRUE(setTime(13, 14, 15, 16));
        // Setting the date must keep the time of day set just before, down to the hundredths
        // checked below.
        ASSERT_TRUE(setDate(2024, 2, 29));
        DateTime t = now();
        EXPECT_EQ(t.year, 2024) << kind;
        EXPECT_EQ(t.month, 2) << kind;
        EXPECT_EQ(t.day, 29) << kind;
        EXPECT_EQ(t.dayOfWeek, 4) << kind;  // a Thursday
        EXPECT_EQ(t.hour, 13) << kind;
        EXPECT_EQ(t.minute, 14) << kind;
        EXPECT_EQ(t.second, 15) << kind;
        EXPECT_EQ(t.hundredths, 16) << kind;
        EXPECT_EQ(peek8(bda::SEG, bda::MIDNIGHT), 0) << kind;  // setting is no midnight
        fakeHostMicros += 1'000'000;
        if (kind == 1) {
            // At rate 2 one host second adds two: 15.16 becomes 17.16.
            EXPECT_EQ(now().second, 17);  // still runs at its rate
        }
    }
}

TEST_F(ClockTest, ImpossibleDatesAndTimesAreRefused) {
    clockUseManual(at(1994, 6, 15, 10, 0, 0));
    EXPECT_FALSE(setDate(2023, 2, 29));
    EXPECT_FALSE(setDate(1979, 12, 31));
    // With the 1979 refusal above, this pins the range of years to 1980 through 2099.
    EXPECT_FALSE(setDate(2100, 1, 1));
    EXPECT_FALSE(setDate(1994, 13, 1));
    EXPECT_FALSE(setTime(24, 0, 0, 0));
    EXPECT_FALSE(setTime(12, 60, 0, 0));
    EXPECT_FALSE(setTime(12, 0, 0, 100));
    // A refused call leaves the clock as it was, with no field half set.
    EXPECT_EQ(now().day, 15);
    EXPECT_EQ(now().hour, 10);
    // 2000 is a leap year, being divisible by 400.
    EXPECT_TRUE(setDate(2000, 2, 29));
}

}  // namespace
