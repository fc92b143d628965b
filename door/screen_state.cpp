#include "door/screen_state.h"

#include "door/door_state.h"
#include "runtime/crt.h"

namespace door {

void rememberScreenState() {
    DoorState& ds = doorState();
    ds.savedTextAttr = runtime::textAttr();
    ds.savedVideoMode = runtime::lastMode();
    if ((ds.savedVideoMode & 0xFF) == runtime::MONO) ds.monochrome = true;
}

void restoreScreenState() {
    const DoorState& ds = doorState();
    if (runtime::lastMode() != ds.savedVideoMode) runtime::textMode(ds.savedVideoMode);
    runtime::setTextAttr(ds.savedTextAttr);
}

}  // namespace door
