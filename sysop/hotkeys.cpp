#include "sysop/hotkeys.h"

#include <algorithm>

#include "comm/timers.h"
#include "runtime/crt.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "session/exit_codes.h"
#include "session/hooks.h"
#include "session/time_left.h"
#include "sysop/chat.h"
#include "sysop/file_send.h"
#include "sysop/shell.h"
#include "sysop/status_bar.h"
#include "sysop/watchdog.h"
#include "term/cursor.h"
#include "term/key_input.h"
#include "term/output.h"
#include "term/text_routines.h"

namespace sysop {

namespace {

using runtime::ShortString;

HotkeyState state;
const runtime::ModuleReset registeredReset{runtime::Layer::SYSOP, resetHotkeyState};

constexpr uint32_t RAND_MULTIPLIER = 134775813;

session::DoorState& ds() { return session::doorState(); }
session::UserRecord& user() { return ds().userRecord; }
const term::OutputState& out() { return term::outputState(); }

bool barShows(uint8_t page) { return ds().statusLinesShown && ds().barPage == page; }

// A mark of the bar set or cleared in place, when its page is on the screen.
void redrawMark(uint8_t page, uint8_t column, uint8_t row, bool set, uint8_t colour) {
    if (!barShows(page)) return;
    if (set)
        drawBarMark(column, row, colour);
    else
        term::writeLocalAt(out().statusTextColour, out().statusBackground, column, row, " ");
}

// A value rewritten in place on the counters page. A number wider than its
// three columns (a board's "unlimited" minutes, a level above 999) pushed the
// rest of its row right when the page was drawn; when the width changes the
// page is drawn again, so no stale digit stays and the brackets line up.
void redrawValue(uint8_t row, int32_t before, int32_t after) {
    if (!barShows(COUNTERS_PAGE)) return;
    const ShortString text = term::numberToText(after, BAR_VALUE_WIDTH);
    if (text.size() != term::numberToText(before, BAR_VALUE_WIDTH).size()) {
        showBarPage(COUNTERS_PAGE);
        return;
    }
    term::writeLocalAt(out().statusHighlightColour, out().statusBackground, VALUE_COLUMN, row, text);
}

void toggleVip() {
    user().setVipFlag(!user().vipFlag());
    redrawMark(CALLER_PAGE, VIP_MARK_COLUMN, 1, user().vipFlag(), VIP_MARK_COLOUR);
    clickSound();
}

// The speaker runs up the scale to unmark and down to mark, so the sysop
// hears which way the flag went.
void sweep(bool upwards) {
    for (uint32_t i = 0; i <= uint32_t(SWEEP_HIGH_HZ - SWEEP_LOW_HZ); ++i) {
        runtime::sound(uint16_t(upwards ? SWEEP_LOW_HZ + i : SWEEP_HIGH_HZ - i));
        comm::delayMs(SWEEP_STEP_MS);
    }
    runtime::noSound();
}

void toggleDelete() {
    bool wasSet = user().deleteUser();
    sweep(wasSet);
    user().setDeleteUser(!wasSet);
    redrawMark(COUNTERS_PAGE, KILL_MARK_COLUMN, 2, !wasSet, RED_MARK_COLOUR);
}

void changeLevel(int step) {
    const uint16_t before = user().securityLevel();
    uint16_t level = before;
    if (step > 0) {
        level = uint16_t(std::min<uint32_t>(uint32_t(level) + uint32_t(step), MAX_SECURITY_LEVEL));
    } else {
        // As a 16-bit word: a step below 0 wraps far above 255 and so ends at 0.
        level = uint16_t(level + step);
        if (level > MAX_SECURITY_LEVEL) level = 0;
    }
    user().setSecurityLevel(level);
    redrawValue(1, before, level);
    clickSound();
}

// An increase stops at 999 minutes but never lowers a grant that is above
// it already (a board's "unlimited" 32767), and a decrease stops at 0.
void changeMinutes(int step) {
    const int32_t before = ds().minutesGranted;
    const int32_t shownBefore = session::minutesLeft();
    const int32_t granted =
        step > 0 ? std::min<int32_t>(before + step, std::max<int32_t>(before, MAX_MINUTES_GRANTED))
                 : std::max<int32_t>(before + step, 0);
    ds().minutesGranted = int16_t(granted);
    redrawValue(2, shownBefore, session::minutesLeft());
    clickSound();
}

void sendGarbage() {
    uint32_t count = GARBAGE_MIN_COUNT + randomBelow(GARBAGE_COUNT_SPAN);
    for (uint32_t i = 0; i < count; ++i)
        term::sendString(ShortString() + char(GARBAGE_LOWEST_CODE + randomBelow(GARBAGE_CODE_SPAN)));
}

// The caller goes back to the board with the line up.
[[noreturn]] void quitDoor() {
    term::setColour(runtime::WHITE, runtime::BLACK);
    term::clearScreen();
    term::sendLine(ShortString() + term::BEL);
    term::sendLine("The Sysop is throwing you out of the door!");
    term::sendLine(ShortString("Standby as control returns to ") +
                   ds().nodeConfig.boardName().view());
    for (int n = QUIT_COUNTDOWN_FROM; n >= 1; --n) {
        term::sendString(term::numberToText(n) + " ");
        comm::delayMs(QUIT_COUNTDOWN_STEP_MS);
    }
    term::sendString("Poff!");
    runtime::halt(session::EXIT_QUIT_KEY);
}

// Keys that count only with Shift held; false when the key is none of them.
bool handleShiftedKey(uint8_t key) {
    switch (key) {
        case term::key::INS: toggleVip(); return true;
        case term::key::DEL: toggleDelete(); return true;
        case term::key::HOME: term::sendString(ShortString() + term::BEL); return true;
        case term::key::END: toggleScreenLines(); return true;
        case term::key::PGUP: changeLevel(+5); return true;
        case term::key::PGDN: changeLevel(-5); return true;
        case term::key::UP: changeMinutes(+1); return true;
        case term::key::DOWN: changeMinutes(-1); return true;
        case term::key::RIGHT: changeMinutes(+5); return true;
        case term::key::LEFT: changeMinutes(-5); return true;
        default: return false;
    }
}

// The application draws its screen again after an action that wrote over
// the caller's screen; `callerToo` false keeps the caller's line out of it,
// for a change the caller's screen never saw (the local window moving).
void redrawApplicationScreen(bool callerToo) {
    void (*redraw)() = session::hooks().screen.redraw;
    if (redraw == nullptr) return;
    session::DoorState& d = ds();
    const bool wasLocalOnly = d.localOnly;
    if (!callerToo) d.localOnly = true;
    struct Restore {
        session::DoorState& d;
        bool localOnly;
        ~Restore() { d.localOnly = localOnly; }
    } restore{d, wasLocalOnly};
    redraw();
}

// An Alt key's action; true when it wrote over the caller's screen. Garbage
// is meant to stay where it lands.
bool runAltKey(uint8_t key) {
    switch (key) {
        case alt_key::C: sysopChat(); return true;
        case alt_key::Q: quitDoor();
        case alt_key::H: hangUpAndExit();
        case alt_key::G: sendGarbage(); return false;
        case alt_key::T: return typeFilePrompt();
        case alt_key::S: term::clearScreen(); return true;
        case alt_key::J: jumpToDos(); return true;
        case alt_key::Z: return sendFilePrompt();
        case alt_key::L: lockOut();
        default: return false;
    }
}

bool isAltHotKey(uint8_t key) {
    switch (key) {
        case alt_key::C: case alt_key::Q: case alt_key::H: case alt_key::G: case alt_key::T:
        case alt_key::S: case alt_key::J: case alt_key::Z: case alt_key::L: return true;
        default: return false;
    }
}

// The hot key's action; false when the key is none. `callerScreenWritten`
// tells whether the action wrote over the caller's screen.
bool runHotKey(uint8_t key, bool& callerScreenWritten) {
    if (key >= term::key::F1 && key <= term::key::F10) {
        showBarPage(uint8_t(key - term::key::F1 + 1));
        return true;
    }
    if (term::shiftHeld() && handleShiftedKey(key)) return true;
    if (!isAltHotKey(key)) return false;
    callerScreenWritten = runAltKey(key);
    return true;
}

// Whether an action moved or cleared the local screen under the
// application: the bar came or went, or the screen changed its lines.
struct LocalLayout {
    bool barShown, tall;
    static LocalLayout now() { return {ds().statusLinesShown, ds().tallScreen}; }
    bool operator!=(const LocalLayout& o) const { return barShown != o.barShown || tall != o.tall; }
};

}  // namespace

HotkeyState& hotkeyState() { return state; }
void resetHotkeyState() { state = HotkeyState{}; }

uint32_t randomBelow(uint32_t range) {
    if (!state.seeded) {
        state.randSeed = uint32_t(comm::ticksNow());
        state.seeded = true;
    }
    state.randSeed = state.randSeed * RAND_MULTIPLIER + 1;
    // The high half of the product spreads the seed's best bits over the range.
    return uint32_t((uint64_t(state.randSeed) * range) >> 32);
}

void clickSound() {
    runtime::sound(CLICK_HZ);
    comm::delayMs(CLICK_MS);
    runtime::noSound();
}

void serveEndingKeys() {
    const uint8_t key = uint8_t(term::peekLocalKey());
    if (key != alt_key::H && key != alt_key::L && key != alt_key::Q) return;
    term::readLocalKey();
    term::outputState().dropWhenFull = true;
    runAltKey(key);
}

bool handleSysopKey(uint8_t& key) {
    const LocalLayout before = LocalLayout::now();
    bool callerScreenWritten = false;
    if (!runHotKey(key, callerScreenWritten)) return false;
    if (callerScreenWritten)
        redrawApplicationScreen(true);
    else if (LocalLayout::now() != before)
        redrawApplicationScreen(false);
    return true;
}

}  // namespace sysop
