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
};

constexpr uint32_t PIT_HZ = 1193182;
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

enum class ClockKind { REAL, SCALED, MANUAL };

// REAL follows the host clock. SCALED starts at a given moment and runs
// `rate` times as fast as the host clock. MANUAL stands still until advanced,
// except that every read moves it on by `stepMicros` so that a busy wait on
// it still ends.
void clockUseReal();
void clockUseScaled(const DateTime& start, double rate);
void clockUseManual(const DateTime& start, uint32_t stepMicros = 0);
ClockKind clockKind();

// Manual clock only: move time forward.
void clockAdvanceMicros(uint64_t micros);

DateTime now();
// Microseconds of emulated time since midnight of now()'s day.
uint64_t microsSinceMidnight();
// BIOS ticks since midnight (0 .. TICKS_PER_DAY-1). Also refreshes the BDA
// counter and sets the midnight flag when the day has rolled over.
uint32_t biosTicks();
void refreshBdaTicks();

// Host milliseconds until emulated time reaches `emulatedMicros` ahead of
// now (for idle's poll timeout); 0 for a manual clock.
int64_t hostMillisFor(uint64_t emulatedMicros);

// Setting the date or time (DOS 2Bh/2Dh) moves the clock's origin.
void setDate(uint16_t year, uint8_t month, uint8_t day);
void setTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);

}  // namespace pc
