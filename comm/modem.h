// The modem record on top of the door's open port, and the hang-up: DTR is
// lowered for a moment, which the board's modem set-up turns into dropping
// the connection. No command is sent to the modem.
#pragma once
#include <cstdint>

#include "comm/port.h"
#include "pc/memory.h"

namespace comm {

constexpr int32_t HANG_UP_TICKS = 8;  // DTR held low, about 0.44 s

// Lives in conventional memory with the port it belongs to.
struct ModemRecord {
    Far port;  // the PortRecord
};
static_assert(sizeof(ModemRecord) == 4);

using ModemHandle = ModemRecord*;

// Out of memory: 8 reported through the port's driver, modem nil.
void initModem(ModemHandle& modem, PortHandle port);
// A nil handle is allowed; modem is nil afterwards.
void freeModem(ModemHandle& modem);
PortHandle modemPort(ModemHandle modem);

// Hangs up: first lets what is queued reach the caller (drainUntilSent, so
// the closing text or the time-out screen is seen), then DTR low for
// HANG_UP_TICKS and high again. Without a modem record (it could not be
// allocated) the line is dropped through `port` directly; with neither,
// nothing happens.
void modemHangUp(ModemHandle modem, PortHandle port = nullptr);
// The same on a port: drain, DTR low, pause, DTR high.
void hangUpPort(PortHandle port);

}  // namespace comm
