#include "term/cursor.h"

#include "pc/cpu.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"

namespace term {

namespace {


CursorState state;
const runtime::ModuleReset registeredReset{runtime::Layer::TERM, resetCursorState};

void biosCursorShape(CursorLines lines) {
    pc::Regs r;
    r.setAh(runtime::video_fn::SET_CURSOR_SHAPE);
    r.setCh(lines.start);
    r.setCl(lines.end);
    pc::intr(runtime::VIDEO_INT, r);
}

}  // namespace

CursorState& cursorState() { return state; }
void resetCursorState() { state = CursorState{}; }

void setCursorShape(char shape) {
    switch (shape) {
    case 'B': case 'b': biosCursorShape(CURSOR_BLOCK); state.lastShape = 'B'; break;
    case 'H': case 'h': biosCursorShape(CURSOR_HALF); state.lastShape = 'H'; break;
    case 'U': case 'u': biosCursorShape(CURSOR_UNDERLINE); state.lastShape = 'U'; break;
    case 'N': case 'n': biosCursorShape(CURSOR_HIDDEN); break;
    default: break;
    }
}

void hideCursor() { setCursorShape('N'); }

void restoreCursorShape() { setCursorShape(state.lastShape); }

void setBiosCursor(uint8_t column, uint8_t row) {
    runtime::biosSetCursor(uint8_t(column - 1), uint8_t(row - 1));
}

void beep() {
    // Where the speaker is not heard, the tones still sound (and ring the
    // sysop's terminal), but waiting them out would only stall the door and
    // the caller behind it: a screen with many bells took seconds.
    const bool heard = runtime::soundHeard();
    runtime::sound(BEEP_HIGH_HZ);
    if (heard) runtime::delay(BEEP_HIGH_MS);
    runtime::sound(BEEP_LOW_HZ);
    if (heard) runtime::delay(BEEP_LOW_MS);
    runtime::noSound();
}

bool shiftHeld() {
    uint8_t flags = runtime::biosShiftFlags();
    return (flags & (SHIFT_FLAG_RIGHT | SHIFT_FLAG_LEFT)) != 0;
}

}  // namespace term
