// The caller's minutes left in the session: the grant less the minutes gone
// on the clock face since the session began.
#pragma once
#include <cstdint>

namespace session {

int16_t minutesLeft();

}  // namespace session
