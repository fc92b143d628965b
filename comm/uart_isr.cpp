#include "comm/uart_isr.h"

#include <algorithm>

#include "comm/uart_chip.h"
#include "comm/uart_driver.h"
#include "comm/uart_pic.h"

namespace comm::uart {

namespace {

using pc::Iir;
using pc::Lsr;
using pc::Msr;
using pc::UartReg;

// True when flow control holds sending (and says why in the record).
bool sendingHeld(PortHandle port) {
    if ((port->modemStatus ^ port->hwTxLevels) & port->hwTxMask) {
        port->txHoldReason = tx_hold::HARDWARE_FLOW;
        return true;
    }
    if (port->swFlowOptions & sw_flow::OBEY_XOFF) {
        port->txHoldReason = tx_hold::XOFF;
        if (port->txHeldByXoff) return true;
    }
    return false;
}

// Turns the transmit interrupt on. Every port access is a delivery point of
// the PC; the register is only written when the interrupt is not on already.
void markSending(PortHandle port) {
    if (!port->txRunning) out(port, UartReg::IER, IER_SENDING);
    port->txRunning = true;
    port->txIdle = false;
}

// Moves up to `count` queued characters into the holding register, or into
// the transmit FIFO as string writes (REP OUTSB), one per contiguous piece
// of the ring.
void writeQueued(PortHandle port, int count) {
    uint16_t left = uint16_t(std::min<int>(count, port->outCount));
    if (left == 0) return;
    port->txHoldReason = tx_hold::NONE;
    if (left == 1) {
        out(port, UartReg::THR, *pc::ptr(port->outTail));
        port->outCount = uint16_t(port->outCount - 1);
        port->outTail = advance(port->outTail, port->outBuffer, port->outEnd);
        return;
    }
    const uint16_t thr = uint16_t(port->base + UartReg::THR);
    while (left > 0) {
        const pc::FarPtr tail = port->outTail;
        const uint16_t run = std::min<uint16_t>(left, uint16_t(port->outEnd.get().off - tail.off));
        pc::outsb(thr, pc::ptr(tail), run);
        port->outCount = uint16_t(port->outCount - run);
        left = uint16_t(left - run);
        uint16_t next = uint16_t(tail.off + run);
        if (next == port->outEnd.get().off) next = port->outBuffer.get().off;
        port->outTail = pc::FarPtr{next, tail.seg};
    }
}

// From the transmitter-empty interrupt: the register is known to be empty,
// and with a 16550A's FIFO (`burst` > 1) the whole FIFO is free, so filling
// it costs one interrupt per sixteen characters instead of one per
// character. Flow control is decided before the burst; nothing can change
// it before the handler returns.
void refill(PortHandle port, int burst) {
    if (sendingHeld(port) || port->outCount == 0) return;
    markSending(port);
    writeQueued(port, burst);
}

// The delta bits stay set until readModemStatus takes them.
void mergeModemStatus(PortHandle port) {
    port->modemStatus = uint8_t(in(port, UartReg::MSR) | (port->modemStatus & Msr::LINE_CHANGES));
}

void onModemStatus(PortHandle port) {
    mergeModemStatus(port);
    if (port->outCount != 0) sendNext(port);
}

void onTransmitterEmpty(PortHandle port, uint8_t dispatchIir) {
    port->txIdle = true;
    port->lineStatus = uint8_t(port->lineStatus | in(port, UartReg::LSR));
    if (port->outCount != 0 && port->txHoldReason == tx_hold::NONE) {
        // The transmitter-empty cause outranks the modem-status one; on a
        // line that takes each character at once it would come back before
        // a CTS drop is ever served. Look at the modem lines first.
        mergeModemStatus(port);
        const bool fifo = (dispatchIir & Iir::FIFO_ENABLED) == Iir::FIFO_ENABLED;
        refill(port, fifo ? int(pc::UART_FIFO_DEPTH) : 1);
    } else {
        out(port, UartReg::IER, IER_ACTIVE);
        port->txRunning = false;
    }
}

void onLineStatus(PortHandle port) {
    const uint8_t lsr = in(port, UartReg::LSR);
    port->lineStatus = uint8_t(port->lineStatus | lsr);
    if (lsr & Lsr::BI) port->breakReceived = true;
}

// Software flow on receipt: XOFF holds sending, XON resumes it; neither is
// stored. Returns true when the character was a flow character.
bool obeyFlowChar(PortHandle port, uint8_t ch) {
    if (!(port->swFlowOptions & sw_flow::OBEY_XOFF)) return false;
    if (ch == port->xoffChar) {
        port->txHeldByXoff = true;
        return true;
    }
    if (ch == port->xonChar) {
        port->txHeldByXoff = false;
        if (port->outCount != 0) sendNext(port);
        return true;
    }
    return false;
}

void throttleReceiver(PortHandle port) {
    if ((port->swFlowOptions & sw_flow::XOFF_WHEN_FULL) && port->inCount >= port->swOffLevel &&
        !port->xoffSent) {
        port->xoffSent = true;
        sendFlowChar(port, port->xoffChar);
    }
    if (port->hwRxMask != 0 && port->inCount >= port->hwOffLevel && !port->rxHeldByHw) {
        port->modemControl = uint8_t(port->modemControl ^ port->hwRxMask);
        out(port, UartReg::MCR, port->modemControl);
        port->rxHeldByHw = true;
    }
}

// Returns false when the ring was full and the receive step must end.
bool storeReceived(PortHandle port, uint8_t ch) {
    if (port->inCount >= port->inSize) {
        port->lostCount = uint16_t(port->lostCount + 1);
        return false;
    }
    *pc::ptr(port->inHead) = ch;
    port->inCount = uint16_t(port->inCount + 1);
    port->inHead = advance(port->inHead, port->inBuffer, port->inEnd);
    return true;
}

void onReceivedData(PortHandle port, uint8_t dispatchIir) {
    for (;;) {
        port->lastRx = in(port, UartReg::RBR);
        if (!obeyFlowChar(port, port->lastRx)) {
            throttleReceiver(port);
            if (!storeReceived(port, port->lastRx)) return;
        }
        // With the FIFOs on, drain everything that is waiting.
        if (!(dispatchIir & Iir::FIFO_ENABLED)) return;
        const uint8_t lsr = in(port, UartReg::LSR);
        port->lineStatus = uint8_t(port->lineStatus | lsr);
        if (!(lsr & Lsr::DR)) return;
    }
}

void dispatch(PortHandle port, uint8_t iirValue) {
    switch (iirValue & Iir::CAUSE_MASK) {
        case Iir::MODEM_STATUS: onModemStatus(port); break;
        case Iir::THRE: onTransmitterEmpty(port, iirValue); break;
        case Iir::RDA: onReceivedData(port, iirValue); break;
        default: onLineStatus(port); break;
    }
}

}  // namespace

void sendNext(PortHandle port) {
    if (sendingHeld(port) || port->outCount == 0) return;
    markSending(port);
    // When the holding register never empties, the transmit interrupt that
    // is now enabled sends the byte once it does.
    if (!waitLsr(port, Lsr::THRE)) return;
    writeQueued(port, 1);
}

void sendFlowChar(PortHandle port, uint8_t ch) {
    waitLsr(port, Lsr::THRE);
    out(port, UartReg::THR, ch);
}

void interruptBody(uint8_t entry) {
    const PortHandle port = entry <= ISR_ENTRY_POINTS ? portTable()[entry] : nullptr;
    if (port != nullptr) {
        uint8_t iirValue = in(port, UartReg::IIR);
        while (!(iirValue & Iir::NO_INTERRUPT)) {
            dispatch(port, iirValue);
            iirValue = in(port, UartReg::IIR);
        }
    }
    endOfInterrupt(port);
    if (port != nullptr && !port->plain8250) {
        // Re-arms an edge-triggered line that another cause raised meanwhile.
        const uint8_t v = in(port, UartReg::IER);
        out(port, UartReg::IER, 0);
        out(port, UartReg::IER, v);
    }
}

}  // namespace comm::uart
