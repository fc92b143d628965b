#include "pc/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/signals.h"

namespace pc {
namespace {

constexpr int64_t POLL_INTERVAL_MICROS = 1000;
// Reading the host clock costs more than everything else a delivery point
// with nothing to do. What a delivery point times (the poll above, the BIOS
// tick, the lines' flush timers) is timed in host milliseconds, so while
// delivery points come close together (a driver talking to its chip) the
// clock is read at every HOST_SAMPLE_EVERY-th only. Once a window of them
// took longer than HOST_SAMPLE_GAP_US each on average, at every one again
// until they come close together once more; so a sample is at most one slow
// window late, and a window that runs at the dense rate spans well under a
// millisecond.
constexpr unsigned HOST_SAMPLE_EVERY = 64;
constexpr int64_t HOST_SAMPLE_GAP_US = 4;
// A poll timeout never exceeds this, so even a very slow scaled clock or an
// overflowing deadline cannot park the process for long.
constexpr int64_t MAX_POLL_TIMEOUT_MS = 60'000;
constexpr uint8_t BREAK_BIT = 0x80;
// On a manual clock idle never blocks, so a test waiting for something that
// never comes would spin for ever. Two emulated days of idling is far beyond
// any wait a test means; past it the machine stops with a message.
constexpr uint64_t MANUAL_IDLE_LIMIT = 2ull * TICKS_PER_DAY;

struct PumpEntry {
    int id;
    Pump fn;  // empty once removed; compacted when nobody iterates
    PumpMode mode;
};

struct SourceSpan {
    PollSource* source;
    size_t first, count;
};

struct HostState {
    std::vector<PumpEntry> pumps;
    int nextPumpId = 1;
    std::vector<PollSource*> sources;  // nullptr once removed
    std::function<void()> breakHandler;
    int iterating = 0;   // > 0 while pumps or sources are walked
    int irqDepth = 0;    // > 0 while an IRQ handler runs
    bool lastIdleBusy = false;
    // A signal's wake-up byte was taken by a non-blocking pass (a delivery
    // point) since the last idle: the next idle must not sleep past it.
    bool signalSeen = false;
    uint64_t manualIdles = 0;
    bool activity = false;
    uint32_t lastTimerTick = UINT32_MAX;
    int64_t lastPollHost = 0;
    // Host time as last read at a delivery point, how many reads there were,
    // the delivery points left before the next read, and how many the
    // current window holds.
    int64_t sampleUs = 0;
    uint64_t samples = 0;
    unsigned untilSample = 0;
    unsigned sampleWindow = 1;
    // A pump or source was removed while the lists were walked: compact them
    // once nobody walks them any more.
    bool removed = false;
    // Pumps that run at every delivery point, and whether an ON_NEWS pump
    // asked to run at the next one.
    size_t everyPointPumps = 0;
    bool pumpRequested = false;
    // Host time (monotonic microseconds) up to which idle may sleep through
    // the ticks; 0 while no wait said when it next needs the clock.
    int64_t horizonUs = 0;
    std::vector<pollfd> fds;
    std::vector<SourceSpan> spans;
    HostStats stats;
};
HostState g;

int64_t hostNowMicros() {
    ++g.stats.hostTimeReads;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

struct Iterating {
    Iterating() { ++g.iterating; }
    ~Iterating() {
        if (--g.iterating == 0 && g.removed) compact();
    }
    static void compact() {
        std::erase_if(g.pumps, [](const PumpEntry& e) { return !e.fn; });
        std::erase(g.sources, nullptr);
        g.removed = false;
    }
};

// A manual clock is read at every delivery point, as ever: it counts its
// steps in reads, and tests drive it one delivery point at a time.
void takeHostSample() {
    int64_t now = hostNowMicros();
    bool dense = now - g.sampleUs < int64_t(g.sampleWindow) * HOST_SAMPLE_GAP_US;
    g.sampleWindow = dense && clockKind() != ClockKind::MANUAL ? HOST_SAMPLE_EVERY : 1;
    g.untilSample = g.sampleWindow - 1;
    g.sampleUs = now;
    ++g.samples;
}

// True when this delivery point reads host time.
bool hostSampleDue() {
    if (g.untilSample == 0) {
        takeHostSample();
        return true;
    }
    --g.untilSample;
    return false;
}

// All pumps, or with `news` false only those that run at every delivery
// point. A request made while the pumps run is for the next pass.
void runPumps(bool news = true) {
    if (!news && g.everyPointPumps == 0) return;
    if (news) g.pumpRequested = false;
    Iterating walk;
    for (size_t i = 0; i < g.pumps.size(); ++i) {
        const PumpEntry& e = g.pumps[i];
        if (e.fn && (news || e.mode == PumpMode::EVERY_DELIVERY_POINT)) e.fn();
    }
}

int64_t sourceDeadlineMs() {
    int64_t best = -1;
    for (PollSource* s : g.sources) {
        if (!s) continue;
        int64_t d = s->nextDeadlineMs();
        if (d >= 0 && (best < 0 || d < best)) best = d;
    }
    return best;
}

// One poll over the signal pipe and every source, then every source sees its
// entries. Returns true when any source fd reported an event.
bool pollPass(int timeoutMs) {
    Iterating walk;
    ++g.stats.pollPasses;
    g.fds.clear();
    g.spans.clear();
    g.fds.push_back(pollfd{signalWakeFd(), POLLIN, 0});
    for (PollSource* s : g.sources) {
        if (!s) continue;
        size_t first = g.fds.size();
        s->addFds(g.fds);
        g.spans.push_back(SourceSpan{s, first, g.fds.size() - first});
    }
    if (poll(g.fds.data(), g.fds.size(), timeoutMs) < 0) {
        // EINTR: a signal; its flag is acted on at the delivery point. Any
        // other failure: treat as "nothing happened" rather than spin on it.
        for (pollfd& p : g.fds) p.revents = 0;
    }
    g.lastPollHost = hostNowMicros();
    if (g.fds[0].revents) {
        drainSignalWake();
        g.signalSeen = true;
    }
    bool events = false;
    for (const SourceSpan& span : g.spans) {
        for (size_t i = 0; i < span.count; ++i) events |= g.fds[span.first + i].revents != 0;
        // The source may have been removed by an earlier one's onEvents.
        if (std::find(g.sources.begin(), g.sources.end(), span.source) == g.sources.end()) continue;
        span.source->onEvents(g.fds.data() + span.first, span.count);
    }
    return events;
}

// Judged by the last host sample: between samples no time is known to pass.
bool pollDue() {
    if (g.sources.empty()) return false;
    if (clockKind() == ClockKind::MANUAL) return true;
    return g.sampleUs - g.lastPollHost >= POLL_INTERVAL_MICROS;
}

void pulseTimerIrq() {
    uint32_t tick = biosTicks();
    if (tick == g.lastTimerTick) return;
    g.lastTimerTick = tick;
    // A fresh edge per tick; the line stays high until the next one, as the
    // PIT's square wave does for half a tick.
    setIrqLine(0, false);
    setIrqLine(0, true);
}

void deliverIrqs() {
    while (interruptsEnabled()) {
        int irq = pendingIrq();
        if (irq < 0) return;
        uint8_t vector = acknowledgeIrq(irq);
        ++g.stats.irqsDelivered;
        if (irq != 0) g.activity = true;  // the timer's tick is no news for the program
        // The CPU clears IF on the way into a handler; IRET restores it.
        struct HandlerFrame {
            HandlerFrame() {
                ++g.irqDepth;
                setInterruptFlagQuiet(false);
            }
            ~HandlerFrame() {
                --g.irqDepth;
                setInterruptFlagQuiet(true);
            }
        } frame;
        Regs r;
        intr(vector, r);
    }
}

void actOnBreak() {
    if (!g.breakHandler || !breakPending()) return;
    clearBreak();
    poke8(bda::SEG, bda::BREAK_FLAG, uint8_t(peek8(bda::SEG, bda::BREAK_FLAG) | BREAK_BIT));
    auto handler = g.breakHandler;  // it may replace itself
    handler();
}

// Steps 1-4 of a delivery point; false when IRQs could not be delivered
// (interrupts off, or called from inside a pump or source). The poll, the
// tick and the ON_NEWS pumps wait for a reading of host time: none of them
// can be due while no time is known to have passed.
// Kept out of line so the short path of ioDeliveryPoint saves no registers.
[[gnu::noinline]] bool deliverHardware() {
    ++g.stats.deliveryPoints;
    bool sampled = hostSampleDue();
    if (g.iterating == 0) {
        if (sampled && pollDue()) g.activity |= pollPass(0);
        runPumps(sampled || g.pumpRequested);
    }
    if (sampled) pulseTimerIrq();
    if (!interruptsEnabled() || g.iterating > 0) return false;
    deliverIrqs();
    return true;
}

}  // namespace

void addPollSource(PollSource* s) {
    if (s && std::find(g.sources.begin(), g.sources.end(), s) == g.sources.end())
        g.sources.push_back(s);
}

void removePollSource(PollSource* s) {
    for (PollSource*& p : g.sources) {
        if (p == s) {
            p = nullptr;
            g.removed = true;
        }
    }
    if (g.iterating == 0 && g.removed) Iterating::compact();
}

int addPump(Pump p, PumpMode mode) {
    int id = g.nextPumpId++;
    g.pumps.push_back(PumpEntry{id, std::move(p), mode});
    if (mode == PumpMode::EVERY_DELIVERY_POINT) ++g.everyPointPumps;
    g.pumpRequested = true;  // a new model gets its first look at once
    return id;
}

void requestPump() { g.pumpRequested = true; }

void removePump(int id) {
    for (PumpEntry& e : g.pumps) {
        if (e.id == id && e.fn) {
            e.fn = nullptr;
            g.removed = true;
            if (e.mode == PumpMode::EVERY_DELIVERY_POINT) --g.everyPointPumps;
        }
    }
    if (g.iterating == 0 && g.removed) Iterating::compact();
}

void deliveryPoint() {
    if (deliverHardware() && g.irqDepth == 0 && std::uncaught_exceptions() == 0) actOnBreak();
}

namespace {

// The common case of a port access, kept short: between two readings of
// host time, with no pump to run.
bool takeShortPath() {
    if (g.untilSample == 0 || g.pumpRequested || g.everyPointPumps != 0 || g.iterating != 0)
        return false;
    ++g.stats.deliveryPoints;
    --g.untilSample;
    return true;
}

}  // namespace

void ioDeliveryPoint() {
    if (!takeShortPath()) {
        deliverHardware();
    } else if (interruptsEnabled()) {
        deliverIrqs();
    }
}

void guardRestoreDeliveryPoint() {
    // Asking whether an exception unwinds costs more than the short path
    // itself, and a short path with no IRQ to deliver runs no handler that
    // could throw.
    if (pendingIrq() < 0 && takeShortPath()) return;
    if (std::uncaught_exceptions() == 0) ioDeliveryPoint();
}

void hostClockChanged() { g.untilSample = 0; }

namespace {

constexpr uint64_t NO_DEADLINE = UINT64_MAX;

void idleWithin(uint64_t aheadMicros) {
    ++g.stats.idles;
    if (g.iterating > 0) return;  // a pump or source must not wait
    runPumps();
    bool busy;
    bool lookOnly = false;
    if (clockKind() == ClockKind::MANUAL) {
        if (++g.manualIdles > MANUAL_IDLE_LIMIT) {
            std::fprintf(stderr, "pc::idle: two emulated days of idling on the manual clock; "
                                 "the program waits for something that never comes\n");
            std::abort();
        }
        clockAdvanceToNextTick(aheadMicros);
        busy = pollPass(0);
    } else {
        int64_t timeout = hostMillisFor(microsToNextTick());
        // Past the tick only while no model has work in hand (a UART with
        // bytes still to hand over asks for its next pump).
        if (g.horizonUs > 0 && !g.pumpRequested)
            timeout = std::max<int64_t>(0, (g.horizonUs - hostNowMicros()) / 1000);
        int64_t deadline = sourceDeadlineMs();
        if (deadline >= 0 && deadline < timeout) timeout = deadline;
        if (aheadMicros != NO_DEADLINE) timeout = std::min(timeout, hostMillisFor(aheadMicros));
        if (breakPending() || g.signalSeen || (interruptsEnabled() && pendingIrq() >= 0))
            timeout = 0;
        g.signalSeen = false;
        if (g.lastIdleBusy) {
            timeout = 0;
            lookOnly = true;
        }
        if (timeout > MAX_POLL_TIMEOUT_MS) timeout = MAX_POLL_TIMEOUT_MS;
        busy = pollPass(int(timeout));
    }
    g.activity = busy;
    g.untilSample = 0;  // the poll may have slept: the delivery point reads the time
    deliveryPoint();
    // One look per busy idle, not a chain of them: a source that reports the
    // same condition for ever must not turn idling into spinning.
    g.lastIdleBusy = g.activity && !lookOnly;
}

}  // namespace

void idle() { idleWithin(NO_DEADLINE); }

void idleFor(uint64_t aheadMicros) { idleWithin(aheadMicros); }

IdleHorizon::IdleHorizon(uint64_t aheadMicros) : saved_(g.horizonUs) {
    g.horizonUs = hostNowMicros() + hostMillisFor(aheadMicros) * 1000;
}

IdleHorizon::~IdleHorizon() { g.horizonUs = saved_; }

void setBreakHandler(std::function<void()> handler) { g.breakHandler = std::move(handler); }

const HostStats& hostStats() { return g.stats; }

int64_t hostSampleMicros() { return g.sampleUs; }
uint64_t hostSamples() { return g.samples; }

void resetHost() {
    g.pumps.clear();
    g.sources.clear();
    g.breakHandler = nullptr;
    g.iterating = 0;
    g.irqDepth = 0;
    g.lastIdleBusy = false;
    g.manualIdles = 0;
    g.activity = false;
    g.lastTimerTick = UINT32_MAX;
    g.lastPollHost = 0;
    g.sampleUs = 0;
    g.samples = 0;
    g.untilSample = 0;
    g.sampleWindow = 1;
    g.removed = false;
    g.everyPointPumps = 0;
    g.pumpRequested = false;
    g.stats = HostStats{};
    g.horizonUs = 0;
}

}  // namespace pc
