/*
 * Talks to a serial chip through its I/O ports to decide whether one is there, which family member
 * it is and whether its FIFOs work, and to switch those FIFOs. The presence test reads reserved
 * bits before it writes anything; classification then writes the scratch and FIFO control
 * registers and judges by what reads back. Nothing is cached, so each call asks the chip again.
 */
#include "comm/uart_chip.h"

namespace comm {

namespace {

using pc::Fcr;
using pc::Ier;
using pc::Iir;
using pc::Mcr;
using pc::UartReg;

constexpr int TX_POLLS = 30000;
constexpr uint8_t SCRATCH_PATTERN = 0xF0;  // any value an undriven bus (FFh) cannot fake

uint8_t inAt(uint16_t base, uint8_t reg) { return pc::inb(uint16_t(base + reg)); }
void outAt(uint16_t base, uint8_t reg, uint8_t v) { pc::outb(uint16_t(base + reg), v); }

bool reservedBitsClear(uint16_t base) {
    // A bus with no chip on it usually reads FFh, which has these bits set and fails here before
    // anything is written.
    return (inAt(base, UartReg::IER) & ~Ier::MASK) == 0 &&
           (inAt(base, UartReg::IIR) & Iir::RESERVED) == 0 &&
           (inAt(base, UartReg::MCR) & ~Mcr::MASK) == 0;
}

bool ierKeepsZero(uint16_t base) {
    const uint8_t saved = inAt(base, UartReg::IER);
    outAt(base, UartReg::IER, 0);
    const bool ok = inAt(base, UartReg::IER) == 0;
    outAt(base, UartReg::IER, saved);
    return ok;
}

}  // namespace

namespace uart {

bool waitLsr(PortHandle port, uint8_t bit) {
    for (int i = 0; i < TX_POLLS; ++i)
        if (in(port, UartReg::LSR) & bit) return true;
    return false;
}

}  // namespace uart

const char* uartClassName(uint8_t cls) {
    static const char* const NAMES[] = {"No UART", "8250B", "8250A/16450", "16550", "16550A"};
    return cls < 5 ? NAMES[cls] : "";
}

bool uartPresent(uint16_t base) { return reservedBitsClear(base) && ierKeepsZero(base); }

uint8_t classifyUart(uint16_t base, Probe probe) {
    if (probe == Probe::FIRST && !uartPresent(base)) return uart_class::NONE;
    const uint8_t savedScr = inAt(base, UartReg::SCR);
    outAt(base, UartReg::SCR, SCRATCH_PATTERN);
    // The 8250B has no scratch register, so a lost pattern settles the class and leaves nothing to
    // restore.
    if (inAt(base, UartReg::SCR) != SCRATCH_PATTERN) return uart_class::U8250B;
    outAt(base, UartReg::SCR, savedScr);
    // Read before the FCR write, so that a FIFO already on is told from one this probe enabled;
    // only the latter is turned off again.
    const uint8_t before = inAt(base, UartReg::IIR);
    outAt(base, UartReg::FCR, Fcr::ENABLE | Fcr::TRIGGER_14);
    const uint8_t after = inAt(base, UartReg::IIR);
    if ((before & Iir::FIFO_ENABLED) != Iir::FIFO_ENABLED) {
        outAt(base, UartReg::FCR, Fcr::ENABLE);
        outAt(base, UartReg::FCR, Fcr::OFF);
    }
    switch (after & Iir::FIFO_ENABLED) {
        case 0: return uart_class::U16450;
        case Iir::FIFO_UNUSABLE: return uart_class::U16550;
        case Iir::FIFO_ENABLED: return uart_class::U16550A;
        // Bits 7-6 reading 01 fit no known chip; a FIFO that is not known to
        // work is not used, so it counts as a chip without one.
        default: return uart_class::U16450;
    }
}

void setFifo(uint16_t base, Fifo fifo, uint8_t level) {
    outAt(base, UartReg::FCR, Fcr::ENABLE);
    uint8_t value = Fcr::OFF;
    if (fifo == Fifo::ON) {
        // Level 10 gives trigger 8; anything below 4, even 0, gives trigger 1.
        const uint8_t trigger = level < 4 ? Fcr::TRIGGER_1 : level < 8 ? Fcr::TRIGGER_4
                                : level < 14 ? Fcr::TRIGGER_8 : Fcr::TRIGGER_14;
        value = uint8_t(Fcr::ENABLE | trigger);
    }
    outAt(base, UartReg::FCR, value);
}

bool fifoOn(uint16_t base) {
    return (inAt(base, UartReg::IIR) & Iir::FIFO_ENABLED) == Iir::FIFO_ENABLED;
}

}  // namespace comm
