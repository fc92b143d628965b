// The tick counter is read through the BIOS's own refresh of 0040:006C, so a
// read always sees the count the timer interrupt would have reached by now.
#include "comm/timers.h"

#include <algorithm>

#include "pc/clock.h"
#include "pc/host.h"
#include "pc/memory.h"
#include "runtime/dos_services.h"

namespace comm {

namespace {

constexpr uint64_t MICROS_PER_DAY = 86'400'000'000ULL;

}  // namespace

void startTimers() {
    // Nothing to measure: delayMs is timed on the PC's clock rather than by
    // a counted loop, so no calibration can make a delay too short. The tick
    // source is the BIOS data area's counter, always there.
}

int32_t ticksNow() { return int32_t(pc::peek32(pc::bda::SEG, pc::bda::TICKS)); }

int32_t secsToTicks(int32_t secs) { return int32_t(int64_t(secs) * 1675 / 92); }

int32_t ticksToSecs(int32_t ticks) { return int32_t((int64_t(ticks) + 9) * 92 / 1675); }

void newTimer(EventTimer& timer, int32_t ticks) {
    ticks = std::min(ticks, TICKS_PER_DAY);
    const int32_t now = ticksNow();
    timer.start = now;
    timer.expiry = now + ticks;
}

void newTimerSecs(EventTimer& timer, int32_t secs) { newTimer(timer, secsToTicks(secs)); }

bool timerExpired(const EventTimer& timer) {
    const int32_t now = ticksNow();
    if (now > timer.expiry) return true;
    // The counter went back to 0 at midnight since the timer started.
    return now < timer.start && now + TICKS_PER_DAY > timer.expiry;
}

int32_t elapsedTicks(const EventTimer& timer) {
    const int32_t now = ticksNow();
    return now >= timer.start ? now - timer.start : now + TICKS_PER_DAY - timer.start;
}

int32_t elapsedSecs(const EventTimer& timer) { return ticksToSecs(elapsedTicks(timer)); }

// The time slice goes back through the BIOS's idle call (INT 15h 1000h),
// which wakes at every tick of the counter at the latest, so a tick wait
// needs no deadline of its own.
void waitPass(const EventTimer&) { runtime::systemIdle(); }

void waitPass() { runtime::systemIdle(); }

void delayTicks(int32_t ticks) {
    if (ticks <= 0) return;
    EventTimer timer;
    newTimer(timer, ticks);
    while (!timerExpired(timer)) waitPass(timer);
}

void delayMs(uint16_t ms) {
    // Timed on the PC's clock to the microsecond: a delay is never shorter
    // than asked, however fast the machine.
    const uint64_t total = uint64_t(ms) * 1000;
    uint64_t waited = 0;
    uint64_t last = pc::microsSinceMidnight();
    while (waited < total) {
        // No DOS or BIOS call waits less than a tick: the PC's own idle ends
        // at the delay's deadline.
        pc::idleFor(total - waited);
        const uint64_t now = pc::microsSinceMidnight();
        waited += now >= last ? now - last : now + MICROS_PER_DAY - last;
        last = now;
    }
}

}  // namespace comm
