// A serial chip as the UART driver sees it: register access at the port's
// base, the presence tests, which member of the 8250/16450/16550 family it is,
// and its FIFOs.
#pragma once
#include <cstdint>

#include "comm/port.h"
#include "pc/cpu.h"
#include "pc/uart_regs.h"

namespace comm {

// Classes returned by classifyUart.
namespace uart_class {
constexpr uint8_t NONE = 0, U8250B = 1, U16450 = 2, U16550 = 3, U16550A = 4;
}
const char* uartClassName(uint8_t cls);  // "No UART", "8250B", "8250A/16450", "16550", "16550A"

// classifyUart: run the presence tests before classifying.
enum class Probe : uint8_t { SKIP, FIRST };
enum class Fifo : uint8_t { OFF, ON };

uint8_t classifyUart(uint16_t base, Probe probe);
// FIFOs on with the receive trigger at the largest of 1, 4, 8, 14 not above
// `level`, or off.
void setFifo(uint16_t base, Fifo fifo, uint8_t level);
bool fifoOn(uint16_t base);
// The reserved bits of IER, IIR and MCR read as 0, and IER keeps a 0.
bool uartPresent(uint16_t base);

namespace uart {

inline uint8_t in(PortHandle port, uint8_t reg) { return pc::inb(uint16_t(port->base + reg)); }
inline void out(PortHandle port, uint8_t reg, uint8_t v) { pc::outb(uint16_t(port->base + reg), v); }
// Polls LSR until `bit` is set, for at most about one character time of a
// working chip; false when it never came (a stuck line must not hang us).
bool waitLsr(PortHandle port, uint8_t bit);

}  // namespace uart

}  // namespace comm
