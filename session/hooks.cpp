/*
 * Holds the one Hooks table, whose pointers start out null.
 */
#include "session/hooks.h"

namespace session {

namespace {
Hooks state;
}

Hooks& hooks() { return state; }

}  // namespace session
