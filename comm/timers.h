// Event timers on the BIOS tick counter (about 18.2 ticks a second), which
// survive the counter's reset at midnight, and the two delays.
//
// Every wait here polls; each pass goes through `waitPass`, a delivery point
// of the PC that gives the time slice away until something happens or the
// next tick, so a wait never sleeps past its end and never burns the
// processor. delayMs is timed on the PC's clock to the microsecond.
#pragma once
#include <cstdint>

namespace comm {

constexpr int32_t TICKS_PER_DAY = 0x1800B0;

struct EventTimer {
    int32_t start = 0;
    int32_t expiry = 0;
};

void startTimers();  // module start-up (nothing to calibrate: see delayMs)

void newTimer(EventTimer& timer, int32_t ticks);
void newTimerSecs(EventTimer& timer, int32_t secs);
bool timerExpired(const EventTimer& timer);
int32_t elapsedTicks(const EventTimer& timer);
int32_t elapsedSecs(const EventTimer& timer);
int32_t ticksToSecs(int32_t ticks);
int32_t secsToTicks(int32_t secs);
void delayTicks(int32_t ticks);
void delayMs(uint16_t ms);

// The tick counter now (0 .. TICKS_PER_DAY - 1).
int32_t ticksNow();

// One pass of a polling wait: a delivery point that gives the time slice
// away until something happens on a line or the tick counter moves on.
void waitPass(const EventTimer& timer);
void waitPass();

}  // namespace comm
