/*
 * Keeps a record in conventional memory that points at a port, and hangs up by letting queued
 * output drain and then pulsing DTR low.
 */
#include "comm/modem.h"

#include <new>

#include "comm/timers.h"

namespace comm {

void initModem(ModemHandle& modem, PortHandle port) {
    asyncStatus() = 0;
    modem = nullptr;
    const pc::FarPtr block = allocFar(sizeof(ModemRecord));
    if (block.isNil()) {
        reportError(port, status::OUT_OF_MEMORY);
        return;
    }
    modem = new (pc::ptr(block)) ModemRecord{};
    modem->port = port != nullptr ? farOf(port) : pc::FarPtr{};
}

void freeModem(ModemHandle& modem) {
    if (modem != nullptr) freeFar(farOf(modem));
    modem = nullptr;
}

PortHandle modemPort(ModemHandle modem) { return modem != nullptr ? portAt(modem->port) : nullptr; }

void hangUpPort(PortHandle port) {
    asyncStatus() = 0;
    // Returning here leaves the status at 0.
    if (port == nullptr) return;
    drainUntilSent(port);
    // What could not be sent in time stays unsent; the hang-up goes on.
    asyncStatus() = 0;
    setDtr(port, false);
    delayTicks(HANG_UP_TICKS);
    setDtr(port, true);
}

void modemHangUp(ModemHandle modem, PortHandle port) {
    // A null modem, or one holding a nil port, gives null here, and the caller's port is used.
    PortHandle target = modemPort(modem);
    hangUpPort(target != nullptr ? target : port);
}

}  // namespace comm
