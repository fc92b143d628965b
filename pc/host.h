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
    // Called after poll (or at a delivery point) with the same entries.
    virtual void onEvents(const pollfd* fds, size_t n) = 0;
    // Milliseconds of host time until this source needs a pass anyway; -1 none.
    virtual int64_t nextDeadlineMs() { return -1; }
};
void addPollSource(PollSource* s);
void removePollSource(PollSource* s);

// Hardware models pumped at every delivery point (UART shift register,
// keyboard reader, tick counter, console renderer).
using Pump = std::function<void()>;
int addPump(Pump p);
void removePump(int id);

// A delivery point: pump the models, then, if the interrupt flag is on,
// deliver pending IRQs to their installed handlers and act on pending
// signals. Called by sti, flag restore, port I/O and idle.
void deliveryPoint();

// Give the time slice away: blocks in poll() until a source has input,
// room for output, a deadline is due, or a signal arrives, then delivers.
// With a manual clock it advances the clock instead of blocking.
void idle();

// Signals never unwind from the handler; they set a flag acted on here.
enum class PendingSignal { NONE, BREAK, HANGUP };
PendingSignal takePendingSignal();
// What the delivery point does with a Ctrl-Break (SIGINT/SIGTERM): set by the
// runtime, which turns it into its break handling.
void setBreakHandler(std::function<void()> handler);

}  // namespace pc
