/*
 * Holds one DoorState; a reset assigns in place, so references stay valid.
 */
#include "door/door_state.h"

namespace door {

namespace {
DoorState state;
}

DoorState& doorState() { return state; }

void resetDoorState() { state = DoorState{}; }

}  // namespace door
