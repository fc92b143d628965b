/*
 * Saves the console's colour and video mode in the door state and restores them from there, so the
 * save must run first.
 */
#include "door/screen_state.h"

#include "runtime/crt.h"
#include "session/door_state.h"

namespace door {

void rememberScreenState() {
    session::DoorState& ds = session::doorState();
    ds.savedTextAttr = runtime::textAttr();
    ds.savedVideoMode = runtime::lastMode();
    // Only the low byte is compared, so 0x0107 counts too.
    if ((ds.savedVideoMode & 0xFF) == runtime::MONO) ds.monochrome = true;
}

void restoreScreenState() {
    const session::DoorState& ds = session::doorState();
    if (runtime::lastMode() != ds.savedVideoMode) runtime::textMode(ds.savedVideoMode);
    runtime::setTextAttr(ds.savedTextAttr);
}

}  // namespace door
