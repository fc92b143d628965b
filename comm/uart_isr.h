// The UART driver's interrupt handler: the common body behind the eight entry
// points, and the pieces of it the driver's operations also use (starting
// the transmitter, flow characters, the ring step).
#pragma once
#include <cstdint>

#include "comm/port.h"
#include "pc/memory.h"
#include "pc/uart_regs.h"

namespace comm::uart {

// The driver's interrupt enables: received data, line and modem status
// always; transmitter empty while there is something to send.
constexpr uint8_t IER_ACTIVE = pc::Ier::RDA | pc::Ier::RLS | pc::Ier::MS;
constexpr uint8_t IER_SENDING = IER_ACTIVE | pc::Ier::THRE;

// The next position in a ring [start, end).
inline pc::FarPtr advance(pc::FarPtr p, const pc::FarPtr& start, const pc::FarPtr& end) {
    p.off = uint16_t(p.off + 1);
    if (p.off == end.off) p.off = start.off;
    return p;
}

// Sends the next queued character unless flow control holds sending; turns
// the transmit interrupt on, which sends the rest.
void sendNext(PortHandle port);
// Flow characters go out at once, ahead of the ring.
void sendFlowChar(PortHandle port, uint8_t ch);

// The common body of the eight interrupt entry points: entry k serves the
// port in portTable slot k.
void interruptBody(uint8_t entry);

}  // namespace comm::uart
