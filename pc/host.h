// The host side of the stand-in PC: delivery points, idling and waiting on
// Linux file descriptors. This is the only place where the process may block.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace pc {

// Something with host file descriptors (a line backend, the keyboard reader).
struct PollSource {
    virtual ~PollSource() = default;
    // Add the fds to wait on, with the events wanted now.
    virtual void addFds(std::vector<pollfd>& fds) = 0;
    // Called after every poll pass with the same entries and their revents
    // (n may be 0, and revents may all be 0: a pass for a deadline or for a
    // delivery point's non-blocking look). A source may remove itself here.
    virtual void onEvents(const pollfd* fds, size_t n) = 0;
    // Milliseconds of host time until this source needs a pass anyway; -1 none.
    virtual int64_t nextDeadlineMs() { return -1; }
};
void addPollSource(PollSource* s);
void removePollSource(PollSource* s);

// Hardware models pumped at delivery points (UART shift register, keyboard
// reader, console renderer). A pump may remove itself or others.
using Pump = std::function<void()>;
// EVERY_DELIVERY_POINT: run at every delivery point. ON_NEWS: run only where
// something may have changed that the model did not do itself: at delivery
// points that read host time (see below; on a manual clock that is every
// one) and after a poll pass, or at the next delivery point after
// requestPump(). A model with work in hand (bytes to move, a timeout
// running) asks for it from its pump or from the register access that left
// the work; a delivery point with no such pump to run costs next to nothing.
enum class PumpMode { EVERY_DELIVERY_POINT, ON_NEWS };
int addPump(Pump p, PumpMode mode = PumpMode::EVERY_DELIVERY_POINT);
void removePump(int id);
void requestPump();

// A delivery point, in this order:
//  1. poll the sources without blocking (on a manual clock at every delivery
//     point, otherwise at most once a host millisecond),
//  2. run the pumps (whatever the interrupt flag: hardware runs on; see
//     PumpMode for which),
//  3. refresh the BIOS tick counter and raise IRQ 0 when it moved,
//  4. if the interrupt flag is on: deliver pending IRQs through the PIC to
//     the vectors in the IVT, each handler running with the flag off,
//  5. if the flag is on and no IRQ handler is running: act on a pending
//     Ctrl-Break (the break handler may unwind).
// Steps 1-2 are not re-entered from inside a pump or poll source.
// deliveryPoint(), sti() and idle() do all five. Port I/O and the interrupt
// guard's restore do 1-4 only: they sit in code that may not expect to
// unwind (destructors, drivers mid-sequence), and every wait passes idle()
// soon enough for the break.
void deliveryPoint();
void ioDeliveryPoint();
// The interrupt guard's restore: ioDeliveryPoint, left out while an
// exception unwinds.
void guardRestoreDeliveryPoint();

// Steps 1 and 3 need host time, and reading the host clock is what would
// make a delivery point with nothing to do expensive. So while delivery
// points follow each other within a few microseconds (a driver talking to
// its chip) host time is read at every 64th only, and at every one once they
// come further apart; idle() and a manual clock read it every time. The
// poll, the tick and the ON_NEWS pumps wait for the next reading (the BIOS
// counter itself is exact whenever 0040:006C is read: memory.h); pending
// IRQs are delivered at every delivery point as ever. Pumps with timed work
// of their own use the same reading: the host's monotonic time in
// microseconds as last read, and a count of readings, so a pump can tell
// whether time was looked at since it last ran.
int64_t hostSampleMicros();
uint64_t hostSamples();
// The emulated clock changed kind (clock.h): the next delivery point reads
// host time, so a manual clock is read from the very next one on.
void hostClockChanged();

// Give the time slice away: blocks in poll() on every source until one has
// input or output room, a source's deadline is due, the emulated clock
// reaches its next BIOS tick, or a signal arrives; then a delivery point.
// Right after an idle that brought activity (fd events or an IRQ), the next
// one only looks (timeout 0), so a program that idles twice per loop (INT 15h
// then INT 2Fh) does not sleep on data it has not read yet. With a manual
// clock, idle advances the clock to the next tick instead of blocking; after
// two emulated days of that (counted from boot) the process aborts with a
// message, so a test waiting for something that never comes fails instead
// of hanging.
void idle();
// idle() for a wait that knows when it ends: the sleep ends `aheadMicros` of
// emulated time from now at the latest, and a manual clock moves on to that
// moment when it comes before the next tick, so a short wait takes its own
// time on every kind of clock, not a whole tick.
void idleFor(uint64_t aheadMicros);

// A wait that knows when it next needs the clock may say so: while an
// IdleHorizon lives, idle() on a real or scaled clock sleeps through the
// timer ticks up to that moment (input, output room, a source's deadline, a
// pending IRQ, a model with work in hand or a signal still end the sleep at
// once). The BIOS counter follows the clock, so no tick is lost; a wait whose
// program needs every timer interrupt must not use it. A manual clock still
// steps one tick per idle. `aheadMicros` is emulated time from now.
class IdleHorizon {
public:
    explicit IdleHorizon(uint64_t aheadMicros);
    ~IdleHorizon();
    IdleHorizon(const IdleHorizon&) = delete;
    IdleHorizon& operator=(const IdleHorizon&) = delete;

private:
    int64_t saved_;
};

// Signals never unwind from the handler; they set a flag acted on here.
// takePendingSignal() consumes one flag (BREAK first). Line backends use
// hangupPending() (signals.h) instead.
enum class PendingSignal { NONE, BREAK, HANGUP };
PendingSignal takePendingSignal();
// What the delivery point does with a Ctrl-Break (SIGINT/SIGTERM): set by the
// runtime, which turns it into its break handling. Without a handler the
// break stays pending for takePendingSignal().
void setBreakHandler(std::function<void()> handler);

// Counters for tests and diagnostics.
struct HostStats {
    uint64_t deliveryPoints = 0;
    uint64_t irqsDelivered = 0;
    uint64_t idles = 0;
    uint64_t pollPasses = 0;
    uint64_t hostTimeReads = 0;  // of the host clock by the delivery machinery
};
const HostStats& hostStats();

// Forgets pumps, sources, break handler and counters (tests; boot).
void resetHost();

}  // namespace pc
