#include "sysop/watchdog.h"

#include <algorithm>

#include "comm/modem.h"
#include "comm/port.h"
#include "pc/host.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "session/door_state.h"
#include "session/time_left.h"
#include "sysop/hotkeys.h"
#include "term/key_input.h"
#include "term/output.h"
#include "term/screen_file.h"
#include "term/text_routines.h"

namespace sysop {

namespace {

// The caller is told once when this many minutes are left.
constexpr int16_t WARNING_MINUTES_LEFT = 2;
constexpr int32_t SECONDS_PER_MINUTE = 60;
// However quiet the key wait, it looks at the clock at least this often.
constexpr int32_t MAX_QUIET_SECONDS = 30;
constexpr uint64_t MICROS_PER_SECOND = 1'000'000;

bool localKeyWaiting() { return runtime::biosKeyWaiting(); }

comm::PortHandle port() { return term::outputState().port; }

void startWait() {
    auto& ds = session::doorState();
    ds.lastKeyRemote = true;
    comm::newTimerSecs(ds.inactivityTimer, ds.inactivityTimeout);
    ds.inactivityWarned = false;
}

void warnInactivity() {
    auto& ds = session::doorState();
    if (ds.inactivityWarned || comm::elapsedSecs(ds.inactivityTimer) < ds.inactivityWarning) return;
    ds.inactivityWarned = true;
    sendWarningLine(runtime::ShortString("Warning: Inactivity timeout in ") +
                    term::numberToText(ds.inactivityTimeout - ds.inactivityWarning, 0).view() +
                    " sec.");
}

void watchTimeLimit() {
    auto& ds = session::doorState();
    // Without the caller's record there is no time limit to watch.
    if (!ds.timeLimitOn || !ds.doorFileFound) return;
    if (session::minutesLeft() == WARNING_MINUTES_LEFT && !ds.twoMinutesWarned) {
        ds.twoMinutesWarned = true;
        sendWarningLine("Warning: Less then 2 minutes remaining for this call.");
        return;
    }
    // A count already below zero (the sysop took time away, or a shell or a
    // transfer kept the door from polling across the last minute) ends the
    // call the same way as reaching zero.
    if (session::minutesLeft() <= 0) {
        term::setColour(runtime::LIGHT_GRAY, runtime::BLACK);
        term::sendNewLine();
        term::sendString("Your time limit has expired, please call back tomorrow.");
        hangUpAndExit();
    }
}

void endOnInactivity() {
    auto& ds = session::doorState();
    if (comm::elapsedSecs(ds.inactivityTimer) < ds.inactivityTimeout) return;
    term::showScreenFile(ds.nodeConfig.displayPath() + "TIMEOUT", false);
    term::sendNewLine();
    ds.expandPipeCodes = true;
    term::sendString(runtime::ShortString("|07GANTRY: Inactivity occured at ") +
                     term::timeText('X').view());
    term::sendString(runtime::ShortString(" on ") + term::dateText('L').view() + ".");
    hangUpAndExit();
}

// How long the key wait can go without looking at the clock: up to a second
// before the next inactivity step and, while the time limit is watched, up
// to a second before the clock's next minute, when minutesLeft may change.
// The last second before either is watched tick by tick, as ever, and so is
// the first second of every wait: a caller's bytes still on their way
// through the line reach the ring at the ticks, and a wait that has seen no
// key for a second has none on the way.
int32_t quietSeconds() {
    const auto& ds = session::doorState();
    int32_t elapsed = comm::elapsedSecs(ds.inactivityTimer);
    if (elapsed < 1) return 0;
    int32_t next = ds.inactivityWarned ? ds.inactivityTimeout : ds.inactivityWarning;
    int32_t quiet = std::min(next - elapsed - 1, MAX_QUIET_SECONDS);
    if (ds.timeLimitOn && ds.doorFileFound)
        quiet = std::min(quiet, SECONDS_PER_MINUTE - 1 - int32_t(runtime::dosTime().second));
    return quiet;
}

// An idle door costs next to nothing: with nothing due for a while, the time
// slice is given away through the timer ticks until then. A key, the caller
// or the line still end the wait at once.
void idleUntilDue() {
    int32_t quiet = quietSeconds();
    if (quiet <= 0) {
        releaseTimeSlice();
        return;
    }
    pc::IdleHorizon horizon(uint64_t(quiet) * MICROS_PER_SECOND);
    releaseTimeSlice();
}

}  // namespace

uint8_t awaitKey() {
    auto& ds = session::doorState();
    startWait();
    for (;;) {
        term::checkCarrierOrExit();
        uint8_t key = 0;
        if (localKeyWaiting()) {
            key = term::readLocalKey();
            ds.lastKeyRemote = false;
            if (handleSysopKey(key)) {
                startWait();
                continue;
            }
        } else if (!ds.localOnly && comm::charReady(port())) {
            readCallerChar(key);
        }
        // Only an empty pass gives the time slice away: the stand-in PC's
        // idle call blocks until the next input or timer tick, and a key in
        // hand should reach the caller's screen at once.
        if (key == 0) idleUntilDue();
        warnInactivity();
        watchTimeLimit();
        endOnInactivity();
        if (key != 0) return key;
    }
}

void releaseTimeSlice() {
    runtime::systemIdle();
    runtime::multiplexIdle();
}

void readCallerChar(uint8_t& ch) { term::readCallerChar(ch); }

bool keyWaiting() {
    if (localKeyWaiting()) return true;
    return !session::doorState().localOnly && comm::charReady(port());
}

void hangUpAndExit() {
    if (!session::doorState().localOnly)
        comm::modemHangUp(session::doorState().modem, term::outputState().port);
    runtime::halt(0);
}

void sendWarningLine(const runtime::ShortString& text) {
    term::sendString("\x1B[1A");
    term::sendString("\x07\x07");
    term::sendString(text + "\x1B[1B\x1B[" + term::numberToText(int32_t(text.size()), 0).view() +
                     "D");
}

}  // namespace sysop
