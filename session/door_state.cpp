/*
 * Holds the single DoorState that callers share by reference; resetDoorState() puts load values
 * back.
 */
#include "session/door_state.h"

#include "runtime/module_reset.h"

namespace session {

namespace {
DoorState state;
const runtime::ModuleReset registeredReset{runtime::Layer::SESSION, resetDoorState};
}

DoorState& doorState() { return state; }

void resetDoorState() { state = DoorState{}; }

}  // namespace session
