/*
 * Keeps one emulated clock and derives the date, the time of day and the BIOS tick counter from
 * it. The shared state g holds a mode and an origin for that mode; readCivil combines them with
 * the host time into civil microseconds, which now, microsSinceMidnight and biosTicks split into
 * day and time of day. Setting the date or time reads the clock once, then shifts the origin by
 * the difference. Access to g takes no lock.
 */
#include "pc/clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "pc/host.h"
#include "pc/memory.h"

namespace pc {
namespace {

constexpr int64_t MICROS_PER_SECOND = 1'000'000;
constexpr int64_t DAY = int64_t(MICROS_PER_DAY);
constexpr int64_t UNKNOWN_DAY = INT64_MIN;
constexpr uint64_t TICK_SCALE = uint64_t(PIT_DIVISOR) * MICROS_PER_SECOND;

// Emulated time is kept as "civil" microseconds: local wall-clock time
// counted from 1970-01-01 00:00 as if every day had 86400 s. Scaled and
// manual clocks then need no time zone at all.
struct ClockState {
    ClockKind kind = ClockKind::MANUAL;
    int64_t realOffset = 0;  // REAL: emulated = host local time + offset
    int64_t scaledOriginCivil = 0;
    int64_t scaledOriginHost = 0;
    double rate = 1.0;
    int64_t manualCivil = 3652 * DAY;  // 1980-01-01
    uint32_t stepMicros = 0;
    int64_t lastDay = UNKNOWN_DAY;  // day of the last BDA refresh
    HostMicrosFn monotonicSource = nullptr;
    HostMicrosFn wallSource = nullptr;
    // localtime_r is not free; the UTC offset only changes on the hour, so it
    // is looked up again once a minute.
    int64_t gmtOffsetMicros = 0;
    int64_t gmtOffsetValidUntil = INT64_MIN;
};
ClockState g;

// Rounds toward minus infinity, where plain division rounds toward zero. One microsecond before
// 1970 is then the last one of day -1: floorDiv(-1, DAY) is -1 and floorMod(-1, DAY) is DAY - 1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// days_from_civil) and back.
int64_t daysFromCivil(int y, int m, int d) {
    // Years run from March here, so the leap day comes last and one formula covers all month
    // lengths. For 1980-01-01 y becomes 1979, era 4, yoe 379, doy 306 and doe 138732, giving
    // 584388 + 138732 - 719468 = 3652.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that 365 divides evenly into years: doe 138732
    // gives (138732 - 95 + 3 - 0) / 365 = 379.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

int64_t hostMonotonic() {
    if (g.monotonicSource) return g.monotonicSource();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * MICROS_PER_SECOND + ts.tv_nsec / 1000;
}

int64_t hostLocalWall() {
    if (g.wallSource) return g.wallSource();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t utc = int64_t(ts.tv_sec) * MICROS_PER_SECOND + ts.tv_nsec / 1000;
    if (utc >= g.gmtOffsetValidUntil) {
        tm local{};
        time_t secs = ts.tv_sec;
        localtime_r(&secs, &local);
        g.gmtOffsetMicros = int64_t(local.tm_gmtoff) * MICROS_PER_SECOND;
        // Ends at a whole minute, not 60 s after the lookup, so an offset that changes on the hour
        // is picked up by the first read after it.
        g.gmtOffsetValidUntil = (floorDiv(utc, 60 * MICROS_PER_SECOND) + 1) * 60 * MICROS_PER_SECOND;
    }
    return utc + g.gmtOffsetMicros;
}

int64_t civilOf(const DateTime& t) {
    int64_t secs = int64_t(t.hour) * 3600 + t.minute * 60 + t.second;
    return daysFromCivil(t.year, t.month, t.day) * DAY + secs * MICROS_PER_SECOND +
           int64_t(t.hundredths) * 10'000;
}

// The one place that reads emulated time. A manual clock moves on by its
// step at every read, so that a loop waiting on the clock ends.
int64_t readCivil() {
    switch (g.kind) {
    case ClockKind::REAL: return hostLocalWall() + g.realOffset;
    case ClockKind::SCALED:
        return g.scaledOriginCivil +
               int64_t(std::llround(double(hostMonotonic() - g.scaledOriginHost) * g.rate));
    case ClockKind::MANUAL: break;
    }
    // The step applies after the read, so the first read after clockUseManual returns exactly the
    // start time.
    int64_t v = g.manualCivil;
    g.manualCivil += g.stepMicros;
    return v;
}

// Moves the origin, so the clock runs on from its new time. The rate does not apply to delta,
// which is already emulated time.
void shift(int64_t delta) {
    switch (g.kind) {
    case ClockKind::REAL: g.realOffset += delta; break;
    case ClockKind::SCALED: g.scaledOriginCivil += delta; break;
    case ClockKind::MANUAL: g.manualCivil += delta; break;
    }
}

// Smallest time of day at which the counter shows `ticks`.
uint64_t microsForTick(uint64_t ticks) { return (ticks * TICK_SCALE + PIT_HZ - 1) / PIT_HZ; }

uint64_t untilNextTick(uint64_t microsOfDay) {
    uint32_t t = ticksForMicros(microsOfDay);
    // The last counter value is followed by 0 at midnight, not by another tick.
    if (t + 1 >= TICKS_PER_DAY) return MICROS_PER_DAY - microsOfDay;
    return microsForTick(t + 1) - microsOfDay;
}

void startFresh(ClockKind kind) {
    g.kind = kind;
    g.lastDay = UNKNOWN_DAY;
    hostClockChanged();
}

}  // namespace

void clockUseReal() {
    startFresh(ClockKind::REAL);
    g.realOffset = 0;
}

void clockUseScaled(const DateTime& start, double rate) {
    startFresh(ClockKind::SCALED);
    g.scaledOriginCivil = civilOf(start);
    g.scaledOriginHost = hostMonotonic();
    // A rate of zero, below zero or NaN becomes 1.0, which also keeps hostMillisFor from dividing
    // by zero.
    g.rate = rate > 0 ? rate : 1.0;
}

void clockUseManual(const DateTime& start, uint32_t stepMicros) {
    startFresh(ClockKind::MANUAL);
    g.manualCivil = civilOf(start);
    g.stepMicros = stepMicros;
}

ClockKind clockKind() { return g.kind; }

void clockAdvanceMicros(uint64_t micros) {
    if (g.kind == ClockKind::MANUAL) g.manualCivil += int64_t(micros);
}

void clockAdvanceToNextTick(uint64_t atMostMicros) {
    if (g.kind != ClockKind::MANUAL) return;
    // Looks at manualCivil directly, since readCivil would add the step on top of the move.
    g.manualCivil += int64_t(std::min(untilNextTick(uint64_t(floorMod(g.manualCivil, DAY))), atMostMicros));
}

DateTime now() {
    int64_t c = readCivil();
    int64_t days = floorDiv(c, DAY);
    int64_t micros = c - days * DAY;
    int y, m, d;
    civilFromDays(days, y, m, d);
    DateTime t;
    t.year = uint16_t(y);
    t.month = uint8_t(m);
    t.day = uint8_t(d);
    t.dayOfWeek = uint8_t(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
    int64_t secs = micros / MICROS_PER_SECOND;
    t.hour = uint8_t(secs / 3600);
    t.minute = uint8_t(secs / 60 % 60);
    t.second = uint8_t(secs % 60);
    t.hundredths = uint8_t(micros % MICROS_PER_SECOND / 10'000);
    return t;
}

uint64_t microsSinceMidnight() { return uint64_t(floorMod(readCivil(), DAY)); }

uint32_t ticksForMicros(uint64_t microsOfDay) {
    uint64_t t = microsOfDay * PIT_HZ / TICK_SCALE;
    // A full day holds about 1573042.7 ticks but the counter has only 1573040 values, so the
    // result stops at 1573039.
    return t >= TICKS_PER_DAY ? TICKS_PER_DAY - 1 : uint32_t(t);
}

uint32_t biosTicks() {
    int64_t c = readCivil();
    int64_t day = floorDiv(c, DAY);
    uint32_t ticks = ticksForMicros(uint64_t(c - day * DAY));
    // The first read after a switch has no earlier day to compare with. The flag is set, not
    // counted: several midnights between two refreshes still leave 1.
    if (g.lastDay != UNKNOWN_DAY && day > g.lastDay) poke8(bda::SEG, bda::MIDNIGHT, 1);
    g.lastDay = day;
    poke32(bda::SEG, bda::TICKS, ticks);
    return ticks;
}

void refreshBdaTicks() { biosTicks(); }

uint64_t microsToNextTick() { return untilNextTick(microsSinceMidnight()); }

int64_t hostMillisFor(uint64_t emulatedMicros) {
    switch (g.kind) {
    case ClockKind::REAL: return int64_t((emulatedMicros + 999) / 1000);
    // Rounding down would end the wait before the wanted moment. At rate 2, 54926 us take 27.463
    // host ms, so the result is 28.
    case ClockKind::SCALED: return int64_t(std::ceil(double(emulatedMicros) / g.rate / 1000.0));
    case ClockKind::MANUAL: break;
    }
    return 0;
}

bool validDate(int year, int month, int day) {
    static constexpr int DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = DAYS_IN_MONTH[month - 1] + (month == 2 && leap);
    return day <= last;
}

uint8_t dayOfWeek(int year, int month, int day) {
    // Day 0 was a Thursday, hence the 4: 1980-01-01 is day 3652, and 3656 mod 7 is 2, a Tuesday.
    return uint8_t(floorMod(daysFromCivil(year, month, day) + 4, 7));
}

bool setDate(uint16_t year, uint8_t month, uint8_t day) {
    if (year < 1980 || year > 2099 || !validDate(year, month, day)) return false;
    int64_t c = readCivil();
    int64_t target = daysFromCivil(year, month, day) * DAY + floorMod(c, DAY);
    shift(target - c);
    // Recorded before the refresh, which would otherwise take a jump to a later date for a
    // midnight passed.
    g.lastDay = floorDiv(target, DAY);
    refreshBdaTicks();
    return true;
}

bool setTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
    if (hour > 23 || minute > 59 || second > 59 || hundredths > 99) return false;
    int64_t c = readCivil();
    // Keeps the current date, so setting 00:10 at 23:50 goes back within the same day.
    int64_t target = floorDiv(c, DAY) * DAY +
                     (int64_t(hour) * 3600 + minute * 60 + second) * MICROS_PER_SECOND +
                     int64_t(hundredths) * 10'000;
    shift(target - c);
    g.lastDay = floorDiv(target, DAY);
    refreshBdaTicks();
    return true;
}

void clockSetHostSource(HostMicrosFn monotonic, HostMicrosFn localWall) {
    g.monotonicSource = monotonic;
    g.wallSource = localWall;
    // Drops the cached UTC offset, so the host clock looks it up anew once restored. A scaled
    // clock's host origin is not retaken, so set the sources before clockUseScaled.
    g.gmtOffsetValidUntil = INT64_MIN;
}

void resetClock() {
    HostMicrosFn mono = g.monotonicSource, wall = g.wallSource;
    g = ClockState{};
    g.monotonicSource = mono;
    g.wallSource = wall;
}

}  // namespace pc
