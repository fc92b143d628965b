// One clock for everything that tells time: DOS time with hundredths, the
// date, and the BIOS tick counter at 0040:006C.
#pragma once
#include <cstdint>

namespace pc {

struct DateTime {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1;
    uint8_t dayOfWeek = 2;  // 0 = Sunday (1980-01-01 was a Tuesday)
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

constexpr uint32_t PIT_HZ = 1193182;
constexpr uint32_t PIT_DIVISOR = 65536;  // counter 0 loaded with 0
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr uint64_t MICROS_PER_DAY = 86'400'000'000ull;
// One tick is 54925.4 us; idle on a manual clock moves to the next tick.
constexpr uint64_t MICROS_PER_TICK_APPROX = 54925;

enum class ClockKind { REAL, SCALED, MANUAL };

// REAL follows the host clock. SCALED starts at a given moment and runs
// `rate` times as fast as the host clock (rate > 0, may be fractional).
// MANUAL stands still until advanced, except that every read moves it on by
// `stepMicros` so that a busy wait on it still ends. Switching resets the
// midnight bookkeeping (no midnight flag for the switch itself).
void clockUseReal();
void clockUseScaled(const DateTime& start, double rate);
void clockUseManual(const DateTime& start, uint32_t stepMicros = 0);
ClockKind clockKind();

// Manual clock only: move time forward.
void clockAdvanceMicros(uint64_t micros);
// Manual clock only: move time forward to the next BIOS tick (to midnight
// when the counter is at its last value of the day), or by `atMostMicros`
// when that comes first. This is what idle does.
void clockAdvanceToNextTick(uint64_t atMostMicros = UINT64_MAX);

DateTime now();
// Microseconds of emulated time since midnight of now()'s day.
uint64_t microsSinceMidnight();
// BIOS ticks since midnight (0 .. TICKS_PER_DAY-1). Also refreshes the BDA
// counter and sets the midnight flag when the day has rolled over.
uint32_t biosTicks();
void refreshBdaTicks();
// Ticks for a time of day: floor(micros * 1193182 / 65536 / 1e6), held at
// TICKS_PER_DAY-1 in the last 0.15 s of the day (the counter wraps at
// 1800B0h, a little before true midnight).
uint32_t ticksForMicros(uint64_t microsOfDay);
// Emulated microseconds from now to the next change of the tick counter.
uint64_t microsToNextTick();

// Host milliseconds until emulated time reaches `emulatedMicros` ahead of
// now (for idle's poll timeout), rounded up; 0 for a manual clock.
int64_t hostMillisFor(uint64_t emulatedMicros);

// Setting the date or time (DOS 2Bh/2Dh) moves the clock's origin. False
// (and nothing changed) for a date outside 1980-2099 or an impossible time.
bool setDate(uint16_t year, uint8_t month, uint8_t day);
bool setTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);

// Calendar helpers shared with the config parser.
bool validDate(int year, int month, int day);
uint8_t dayOfWeek(int year, int month, int day);  // 0 = Sunday

// Tests: replace the host's clocks (monotonic for SCALED, wall-clock local
// time for REAL) by a function returning microseconds; nullptr restores them.
using HostMicrosFn = int64_t (*)();
void clockSetHostSource(HostMicrosFn monotonic, HostMicrosFn localWall);

void resetClock();  // manual at 1980-01-01 00:00, step 0 (tests; boot sets its own)

}  // namespace pc
