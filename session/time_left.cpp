#include "session/time_left.h"

#include "runtime/dos_services.h"
#include "session/door_state.h"

namespace session {

namespace {
constexpr int MINUTES_PER_DAY = 1440;
}

int16_t minutesLeft() {
    const DoorState& ds = doorState();
    const runtime::DosTime now = runtime::dosTime();
    // Minutes since the start on the clock face, across a day change from
    // any hour (a session is shorter than a day): a session never gains or
    // loses time at midnight.
    int startMinute = ds.sessionStart.hour * 60 + ds.sessionStart.minute;
    int nowMinute = now.hour * 60 + now.minute;
    int elapsed = ((nowMinute - startMinute) % MINUTES_PER_DAY + MINUTES_PER_DAY) % MINUTES_PER_DAY;
    return int16_t(int32_t(ds.minutesGranted) - elapsed);
}

}  // namespace session
