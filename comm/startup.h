// Start-up of the serial library, in the order its modules depend on: the
// port layer ("not open" slots, empty table, its exit procedure), the FOSSIL
// driver, then the UART driver, which therefore holds the table by default,
// and the tick timers.
#pragma once

namespace comm {

void startComm();

}  // namespace comm
