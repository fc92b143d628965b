#include "session/door_state.h"

namespace session {

namespace {
DoorState state;
}

DoorState& doorState() { return state; }

void resetDoorState() { state = DoorState{}; }

}  // namespace session
