// Event timers on the BIOS tick counter (about 18.2 ticks a second), which
// survive the counter's reset at midnight, and the two delays.
#pragma once
#include <cstdint>

namespace comm {

constexpr int32_t TICKS_PER_DAY = 0x1800B0;

struct EventTimer {
    int32_t start = 0;
    int32_t expiry = 0;
};

void startTimers();  // module start-up: tick source and delay calibration

void newTimer(EventTimer& timer, int32_t ticks);
void newTimerSecs(EventTimer& timer, int32_t secs);
bool timerExpired(const EventTimer& timer);
int32_t elapsedTicks(const EventTimer& timer);
int32_t elapsedSecs(const EventTimer& timer);
int32_t ticksToSecs(int32_t ticks);
int32_t secsToTicks(int32_t secs);
void delayTicks(int32_t ticks);
void delayMs(uint16_t ms);

}  // namespace comm
