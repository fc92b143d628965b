/*
 * Starts the serial library's modules in sequence.
 */
#include "comm/startup.h"

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/timers.h"
#include "comm/uart_driver.h"

namespace comm {

void startComm() {
    // Must run first: its reset would discard a selected driver.
    startPortLayer();
    startFossilDriver();
    startUartDriver();
    startTimers();
}

}  // namespace comm
