/*
 * Drives serial ports on a UART: opens and closes them, sets the line and modem lines, moves
 * characters through two rings per port and applies flow control. Opening allocates a record,
 * saves the chip's state, claims a slot with its interrupt entry stub and points the vector at
 * that stub; closing hands these back. The interrupt handler works on the same record, so steps
 * that must change counts, ring pointers or flow fields together run under an InterruptGuard. The
 * functions are reached mainly through the UART_OPS table, which selectUartDriver installs.
 * Failures are left in asyncStatus or go through reportError.
 */
#include "comm/uart_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "comm/uart_isr.h"
#include "pc/cpu.h"
#include "pc/pic.h"
#include "pc/uart_regs.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"

namespace comm {

namespace uart {
namespace {

using pc::Lcr;
using pc::Lsr;
using pc::Mcr;
using pc::UartReg;

UartDriverState gUart;
const runtime::ModuleReset registeredReset{runtime::Layer::COMM, resetUartDriver};

constexpr uint16_t MIN_RING = 10;
constexpr uint16_t MAX_RING = 65521;
// The lower limit keeps the divisor within its 16 bits: 115200 / 10 = 11520. The upper limit gives
// divisor 1, the smallest the setting code can produce.
constexpr int32_t MIN_BAUD = 10;
constexpr int32_t MAX_BAUD = 115200;
constexpr uint32_t UART_CLOCK_DIVIDEND = 115200;  // 1.8432 MHz / 16
constexpr uint16_t MIN_FLOW_LEVEL = 10;
constexpr uint8_t MIN_DATA_BITS = 5;  // LCR's word length field counts from 5
// The trigger a FIFO found on at open gets back (the level is not readable).
constexpr uint8_t FIFO_RESTORE_TRIGGER = 8;

struct ComResources {
    uint16_t base;
    uint8_t irq, vector;
};
// COM3 and COM4 have no single agreed address, so both sets are kept and applyCom34Mode copies one
// into the tables when a port is opened.
constexpr ComResources PS2_COM3{0x3220, 3, 0x0B}, PS2_COM4{0x3228, 3, 0x0B};
constexpr ComResources STD_COM3{0x3E8, 4, 0x0C}, STD_COM4{0x2E8, 3, 0x0B};

// The LCR parity field for each parity code.
constexpr uint8_t PARITY_BITS[] = {Lcr::PARITY_NONE, Lcr::PARITY_ODD, Lcr::PARITY_EVEN,
                                   Lcr::PARITY_MARK, Lcr::PARITY_SPACE};

// Takes the plain status code and adds the error class, so callers here must not add it
// themselves.
void report(PortHandle port, uint16_t plainCode) {
    reportError(port, uint16_t(plainCode + ERROR_CLASS));
}

// Reads the registers whose reading clears pending causes.
void clearPending(PortHandle port) {
    in(port, UartReg::LSR);
    in(port, UartReg::MSR);
    in(port, UartReg::RBR);
    in(port, UartReg::IIR);
}

// Like clearPending, but keeps the line and modem status it reads. The byte waiting in RBR is
// thrown away in both.
void refreshStatus(PortHandle port) {
    port->lineStatus = in(port, UartReg::LSR);
    port->modemStatus = in(port, UartReg::MSR);
    in(port, UartReg::RBR);
    in(port, UartReg::IIR);
}

using runtime::dosGetVector;
using runtime::dosSetVector;

// ---- resources -----------------------------------------------------------

void applyCom34Mode(uint8_t comIndex) {
    // Only table indexes 2 and 3 have two possible sets of resources; the others keep what the
    // table holds.
    if (comIndex != 2 && comIndex != 3) return;
    bool ps2 = false;
    switch (gUart.com34Mode) {
        case 0: ps2 = true; break;
        case 1: ps2 = false; break;
        case 2: ps2 = isPs2Machine(); break;
        // Mode 3, which setComResources sets, ends here, so resources given by the caller are not
        // replaced at the next open.
        default: return;
    }
    const ComResources r = comIndex == 2 ? (ps2 ? PS2_COM3 : STD_COM3) : (ps2 ? PS2_COM4 : STD_COM4);
    gUart.baseTable[comIndex] = r.base;
    gUart.irqTable[comIndex] = r.irq;
    gUart.vectorTable[comIndex] = r.vector;
}

bool resourcesUsable(uint8_t comIndex) {
    const uint8_t irq = gUart.irqTable[comIndex];
    // IRQ 0 and 1 belong to the timer and the keyboard. An IRQ of 0 is also how setComResources
    // marks a refused setting, so such a port fails this test.
    return irq >= 2 && irq <= 15 && gUart.vectorTable[comIndex] == vectorForIrq(irq) &&
           gUart.baseTable[comIndex] != 0;
}

// The vector number of the last table entry with the port's base.
uint8_t vectorForBase(PortHandle port) {
    // The port's own vector is the answer when no entry has its base any more. Where several
    // entries share the base the last one wins, and restoreUartState later writes the saved vector
    // to all of them.
    uint8_t v = port->vector;
    for (uint8_t i = 0; i < COM_PORTS; ++i)
        if (gUart.baseTable[i] == port->base) v = gUart.vectorTable[i];
    return v;
}

// ---- the record and its rings ----------------------------------------------

void freePort(PortHandle& port) {
    if (port == nullptr) return;
    // The ring pointers live in the record, so the rings have to go before it. After a half-failed
    // allocatePort one of them may be nil.
    freeFar(port->inBuffer);
    freeFar(port->outBuffer);
    freeFar(farOf(port));
    port = nullptr;
}

PortHandle allocatePort(uint16_t inSize, uint16_t outSize) {
    const pc::FarPtr record = allocFar(sizeof(PortRecord));
    if (record.isNil()) return nullptr;
    // The record lies in far memory that the handler can reach, so it is constructed in place
    // there instead of on the C++ heap.
    PortHandle port = new (pc::ptr(record)) PortRecord{};
    port->inBuffer = allocFar(inSize);
    port->outBuffer = allocFar(outSize);
    // Both rings are tried before the test, so one exit through freePort covers either of them
    // failing.
    if (port->inBuffer.get().isNil() || port->outBuffer.get().isNil()) {
        freePort(port);
        return nullptr;
    }
    return port;
}

// Lowest k in 1..8 with both the port table slot and the entry point free.
uint8_t takeSlot() {
    // The same k serves as port table index and entry stub number, so it must be free in both.
    // Slot 0 is never handed out, which lets 0 mean that none is left.
    for (uint8_t k = 1; k <= ISR_ENTRY_POINTS; ++k)
        if (portTable()[k] == nullptr && !gUart.entryTaken[k]) return k;
    return 0;
}

void giveBackSlot(PortHandle port) {
    if (port->isrSlot >= 1 && port->isrSlot <= ISR_ENTRY_POINTS) gUart.entryTaken[port->isrSlot] = false;
    // The table entry is cleared only if it still points at this port, so an entry that has passed
    // to another port stays.
    if (port->tableSlot >= 1 && port->tableSlot <= PORT_TABLE_SIZE &&
        portTable()[port->tableSlot] == port)
        portTable()[port->tableSlot] = nullptr;
}

// ---- line settings and modem control --------------------------------------

void setLine(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    // openPort reads asyncStatus after this call to learn whether the settings were accepted, so
    // it has to start at 0.
    asyncStatus() = 0;
    // A baud of 0 means that the present rate stays and only the character format changes.
    if (baud != 0 && (baud < MIN_BAUD || baud > MAX_BAUD)) {
        report(port, status::BAD_BAUD);
        return;
    }
    // Values no line control register can express are refused before
    // anything changes.
    if (parity > parity::SPACE || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        report(port, status::BAD_ARGUMENT);
        return;
    }
    if (baud != 0) {
        // 9600 baud gives 12, so DLL gets 12 and DLM 0; 300 baud gives 384 (180h), so DLL gets 80h
        // and DLM 1. The division truncates: 50000 gives 2, which the chip runs at 57600, while
        // the record keeps 50000 until getLine reads the hardware.
        const uint16_t divisor = uint16_t(UART_CLOCK_DIVIDEND / uint32_t(baud));
        // While DLAB is set the first two registers are the divisor latch, not the data and
        // interrupt enable registers. The handler must not run then, or it would take divisor
        // bytes for received characters.
        pc::InterruptGuard guard;
        out(port, UartReg::LCR, Lcr::DLAB);
        out(port, UartReg::DLL, uint8_t(divisor));
        out(port, UartReg::DLM, uint8_t(divisor >> 8));
        // The old format goes back first just to clear DLAB; the new one is written below, where
        // the path without a baud change also passes.
        out(port, UartReg::LCR, port->lineControl);
        port->baud = baud;
    }
    // Even parity, 7 data bits and 2 stop bits give 18h | 2 | 4 = 1Eh; no parity, 8 data bits and
    // 1 stop bit give 3.
    port->lineControl =
        uint8_t(PARITY_BITS[parity] | (dataBits - MIN_DATA_BITS) | (stopBits == 2 ? Lcr::STOP2 : 0));
    out(port, UartReg::LCR, port->lineControl);
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
    // A character caught in the middle of a rate change is meaningless, so the receive register is
    // emptied and the status taken anew.
    if (baud != 0) refreshStatus(port);
}

void getLine(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
             LineSource source) {
    // Reading the hardware also updates the record, so the common tail below serves both sources.
    if (source == LineSource::HARDWARE) {
        pc::InterruptGuard guard;
        // Lets the last character leave before the registers are switched to the divisor latch.
        // The result is ignored: after a timeout the settings are read all the same.
        waitLsr(port, Lsr::TEMT);
        const uint8_t lcrValue = in(port, UartReg::LCR);
        out(port, UartReg::LCR, Lcr::DLAB);
        const uint16_t divisor = uint16_t(in(port, UartReg::DLL) | (in(port, UartReg::DLM) << 8));
        out(port, UartReg::LCR, lcrValue);
        // A divisor of 0 would divide by zero, so it is reported as 115200. A divisor of 12 gives
        // 9600.
        port->baud = divisor == 0 ? int32_t(UART_CLOCK_DIVIDEND) : int32_t(UART_CLOCK_DIVIDEND / divisor);
        port->dataBits = uint8_t((lcrValue & Lcr::WORD_MASK) + MIN_DATA_BITS);
        port->stopBits = (lcrValue & Lcr::STOP2) ? 2 : 1;
        // Bits 3 to 5 are the parity field: bit 3 enables parity, so every even value means none.
        // An LCR of 1Bh gives 3, even parity.
        switch ((lcrValue >> 3) & 7) {
            case 1: port->parity = parity::ODD; break;
            case 3: port->parity = parity::EVEN; break;
            case 5: port->parity = parity::MARK; break;
            case 7: port->parity = parity::SPACE; break;
            default: port->parity = parity::NONE; break;
        }
    }
    baud = port->baud;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
}

void setModemControl(PortHandle port, bool dtr, bool rts) {
    // On a PC, OUT2 connects the chip's interrupt output to the bus, so it stays set whatever the
    // caller asks for DTR and RTS. The value is built afresh, and the other MCR bits become 0.
    port->modemControl = uint8_t(Mcr::OUT2 | (dtr ? Mcr::DTR : 0) | (rts ? Mcr::RTS : 0));
    out(port, UartReg::MCR, port->modemControl);
}

void getModemControl(PortHandle port, bool& dtr, bool& rts) {
    port->modemControl = in(port, UartReg::MCR);
    dtr = (port->modemControl & Mcr::DTR) != 0;
    rts = (port->modemControl & Mcr::RTS) != 0;
}

// ---- the chip's state ------------------------------------------------------

void activatePort(PortHandle port, Vector vector) {
    // The chip, the interrupt controller and the vector must agree before the first interrupt is
    // taken, so the whole sequence runs with interrupts held off.
    pc::InterruptGuard guard;
    port->ierValue = IER_ACTIVE;
    out(port, UartReg::IER, 0);
    out(port, UartReg::IER, port->ierValue);
    // Reading these four registers clears causes left from before; otherwise a stale one could
    // hold the interrupt line active, and the edge-triggered controller would see no new edge.
    port->lineStatus = in(port, UartReg::LSR);
    port->modemStatus = in(port, UartReg::MSR);
    in(port, UartReg::RBR);
    in(port, UartReg::IIR);
    port->irq = gUart.irqTable[port->comIndex];
    if (onSecondPic(port->irq)) port->options = uint16_t(port->options | option::IRQ_ON_SECOND_PIC);
    else port->options = uint16_t(port->options & ~option::IRQ_ON_SECOND_PIC);
    // The vector must point at the stub before the IRQ is unmasked, or the first interrupt would
    // go to the former owner.
    if (vector == Vector::SWAP) dosSetVector(port->vector, gUart.entryPoint[port->isrSlot]);
    unmaskIrq(port);
    // Starts from the chip's own MCR, so DTR and RTS stay as they were while OUT2 opens the
    // interrupt path.
    port->modemControl = uint8_t(in(port, UartReg::MCR) | Mcr::OUT2);
    out(port, UartReg::MCR, port->modemControl);
    // Marks the transmitter idle, so the next putChar starts it through startTransmitter.
    port->txIdle = true;
    port->txRunning = false;
}

void deactivatePort(PortHandle port, Vector vector) {
    pc::InterruptGuard guard;
    // Takes the port off the interrupt line first, then silences the chip, then restores the
    // controller mask, and only then gives back the vector, so that no interrupt can reach a
    // handler that is not ready for it.
    port->modemControl = uint8_t(port->modemControl & ~Mcr::OUT2);
    out(port, UartReg::MCR, port->modemControl);
    out(port, UartReg::IER, 0);
    clearPending(port);
    restorePicMask(port);
    if (vector == Vector::SWAP) dosSetVector(port->vector, port->savedState.vector);
}

void saveUartState(PortHandle port, SavedUartState& state) {
    state.interruptEnable = in(port, UartReg::IER);
    state.modemControl = in(port, UartReg::MCR);
    state.lineControl = in(port, UartReg::LCR);
    {
        // The divisor can only be read with DLAB set, which hides the data register from the
        // handler; the guard covers that stretch.
        pc::InterruptGuard guard;
        out(port, UartReg::LCR, uint8_t(state.lineControl | Lcr::DLAB));
        state.divisorLow = in(port, UartReg::DLL);
        state.divisorHigh = in(port, UartReg::DLM);
        out(port, UartReg::LCR, state.lineControl);
    }
    // Must come before classifyUart, whose probe writes FCR and may turn the FIFO off again.
    // fifoState is 0 for any chip but a 16550A, which restoreUartState takes as FIFO off.
    const uint8_t iirValue = in(port, UartReg::IIR);
    state.fifoState = classifyUart(port->base, Probe::SKIP) == uart_class::U16550A ? iirValue : 0;
    state.vector = dosGetVector(vectorForBase(port));
}

void restoreUartState(PortHandle port, const SavedUartState& state) {
    // The IER shares its address with the high divisor byte, so it is written here while DLAB is
    // still clear.
    out(port, UartReg::IER, state.interruptEnable);
    out(port, UartReg::MCR, state.modemControl);
    {
        pc::InterruptGuard guard;
        out(port, UartReg::LCR, uint8_t(state.lineControl | Lcr::DLAB));
        out(port, UartReg::DLL, state.divisorLow);
        out(port, UartReg::DLM, state.divisorHigh);
        out(port, UartReg::LCR, state.lineControl);
    }
    if (classifyUart(port->base, Probe::SKIP) == uart_class::U16550A) {
        // The FIFO counts as on only when both enable bits were set in the saved IIR.
        if ((state.fifoState & pc::Iir::FIFO_ENABLED) == pc::Iir::FIFO_ENABLED)
            setFifo(port->base, Fifo::ON, FIFO_RESTORE_TRIGGER);
        else setFifo(port->base, Fifo::OFF, 0);
    }
    for (uint8_t i = 0; i < COM_PORTS; ++i)
        if (gUart.baseTable[i] == port->base) dosSetVector(gUart.vectorTable[i], state.vector);
    refreshStatus(port);
}

// ---- opening and closing --------------------------------------------------

void closePort(PortHandle& port) {
    // A null handle is accepted, and freePort leaves the caller's handle null, so closing twice
    // does nothing the second time.
    if (port == nullptr) return;
    // The vector is left alone here because both branches below write it back themselves.
    uart::deactivatePort(port, Vector::LEAVE);
    if (port->options & option::RESTORE_STATE_ON_CLOSE) {
        uart::restoreUartState(port, port->savedState);
    } else {
        dosSetVector(port->vector, port->savedState.vector);
        port->modemControl = uint8_t(port->modemControl & ~Mcr::OUT2);
        out(port, UartReg::MCR, port->modemControl);
    }
    // Comes after the restore, so this option wins over a DTR that was high in the saved state.
    if (port->options & option::DROP_DTR_ON_CLOSE) out(port, UartReg::MCR, 0);
    clearPending(port);
    // Reads the slot numbers from the record, so it must come before freePort. It also takes the
    // port out of the table before its memory goes.
    giveBackSlot(port);
    freePort(port);
}

void initialiseRecord(PortHandle port, uint16_t inSize, uint16_t outSize) {
    port->swFlowOptions = 0;
    port->txHeldByXoff = false;
    port->xoffSent = false;
    port->xonChar = XON;
    port->xoffChar = XOFF;
    // A zero mask means that this direction has no hardware flow control.
    port->hwTxLevels = port->hwTxMask = port->hwRxLevels = port->hwRxMask = 0;
    port->hwOffLevel = port->hwOnLevel = 0;
    port->rxHeldByHw = false;
    port->txHoldReason = 0;
    port->ringsInRecord = true;
    port->inSize = inSize;
    port->outSize = outSize;
    port->inCount = port->outCount = 0;
    // Head and tail are equal both when a ring is empty and when it is full; only the count tells
    // the two apart, so every change of a pointer must keep the count in step.
    port->inHead = port->inTail = port->inBuffer;
    port->outHead = port->outTail = port->outBuffer;
    // The end pointer is one past the last byte and has the same segment as the buffer, so ring
    // code compares offsets alone. A 10-byte ring at offset 100 ends at 110.
    port->inEnd = pc::FarPtr{uint16_t(port->inBuffer.get().off + inSize), port->inBuffer.get().seg};
    port->outEnd = pc::FarPtr{uint16_t(port->outBuffer.get().off + outSize), port->outBuffer.get().seg};
    port->statusBuffer = port->statusHead = port->statusTail = port->statusEnd = pc::FarPtr{};
    port->statusBufferUsed = false;
    port->options = option::DEFAULTS;
    port->breakReceived = false;
    port->txIdle = true;
    port->outputBuffered = true;
    port->txRunning = false;
    port->lostCount = 0;
    port->closeProc = codeOf(&closePort);
    port->errorHook = defaultErrorHook();
    port->errorHookData = pc::FarPtr{};
    port->abortHook = defaultAbortHook();
    port->reserved2 = 0;
    port->stripErrorClass = false;
}

void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
    asyncStatus() = 0;
    // The caller's handle stays null until the very end, so on any failure it is null and the
    // reason is in asyncStatus.
    port = nullptr;
    if (inSize < MIN_RING || inSize > MAX_RING || outSize < MIN_RING || outSize > MAX_RING) {
        asyncStatus() = status::BAD_SIZE;
        return;
    }
    if (comIndex >= COM_PORTS) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    // Has to run before the tables are checked and copied, since it may replace the base, IRQ and
    // vector of COM3 and COM4.
    applyCom34Mode(comIndex);
    if (!resourcesUsable(comIndex)) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    PortHandle p = allocatePort(inSize, outSize);
    if (p == nullptr) {
        asyncStatus() = status::OUT_OF_MEMORY;
        return;
    }
    p->base = gUart.baseTable[comIndex];
    p->vector = gUart.vectorTable[comIndex];
    p->comIndex = comIndex;
    p->irq = gUart.irqTable[comIndex];
    // Nothing has been claimed or changed for good up to here, so freeing the record is all the
    // clean-up needed. The slot failure below is handled in the same way.
    if (!uartPresent(p->base)) {
        freePort(p);
        asyncStatus() = status::NO_UART;
        return;
    }
    // The chip's state and the interrupt mask are recorded before this driver changes either;
    // closePort and deactivatePort put them back from here.
    uart::saveUartState(p, p->savedState);
    recordPicMask(p, p->irq);
    const uint8_t k = takeSlot();
    if (k == 0) {
        freePort(p);
        asyncStatus() = status::NO_FREE_SLOT;
        return;
    }
    p->tableSlot = k;
    p->isrSlot = k;
    gUart.entryTaken[k] = true;
    // The port has to be in the table with its slot set before activatePort, as the entry stub
    // knows its port only by slot number.
    portTable()[k] = p;
    initialiseRecord(p, inSize, outSize);
    p->plain8250 = classifyUart(p->base, Probe::SKIP) == uart_class::U8250B;
    {
        int32_t baud = 0;  // getLine keeps what it reads in the record
        uint8_t parity = 0, dataBits = 0, stopBits = 0;
        uart::getLine(p, baud, parity, dataBits, stopBits, LineSource::HARDWARE);
    }
    p->lineControl = 0;
    bool dtr = false, rts = false;
    uart::getModemControl(p, dtr, rts);
    p->irq = gUart.irqTable[comIndex];
    // Quiets the chip and drops whatever was pending under the former settings before activatePort
    // takes the vector.
    uart::deactivatePort(p, Vector::LEAVE);
    uart::activatePort(p, Vector::SWAP);
    port = p;
}

void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
    uart::openPortKeep(port, comIndex, inSize, outSize);
    // openPortKeep has already left its reason in asyncStatus.
    if (port == nullptr) return;
    uart::setLine(port, baud, parity, dataBits, stopBits);
    if (asyncStatus() != 0) {
        // Kept aside so that the caller finds the reason for the failure, whatever the clean-up
        // calls leave in asyncStatus.
        const uint16_t failure = asyncStatus();
        // Vector::SWAP gives the saved vector back, because the port was already active at this
        // point.
        uart::deactivatePort(port, Vector::SWAP);
        giveBackSlot(port);
        freePort(port);
        asyncStatus() = failure;
        return;
    }
    // The caller chooses the options except for the PROTECTED bits, which stay as the record has
    // them.
    port->options = uint16_t((options & ~option::PROTECTED) | (port->options & option::PROTECTED));
    const bool raise = (options & option::RAISE_DTR_ON_OPEN) != 0;
    if (raise) port->modemControl = uint8_t(port->modemControl | Mcr::DTR | Mcr::RTS);
    uart::setModemControl(port, raise, raise);
}

// ---- receiving and sending ------------------------------------------------

// The status a delivered character carries: a line error first, else the
// characters lost since the last report.
uint16_t receiveStatus(PortHandle port) {
    uint16_t code = 0;
    // One code is returned per call, but all three error bits are cleared, so an overrun hides a
    // framing error that came with it. Lost characters wait: with OE set and lostCount 4 the first
    // call gives OVERRUN_ERROR, the next BUFFER_FULL and the third 0.
    if (port->lineStatus & Lsr::OE) code = status::OVERRUN_ERROR;
    else if (port->lineStatus & Lsr::PE) code = status::PARITY_ERROR;
    else if (port->lineStatus & Lsr::FE) code = status::FRAMING_ERROR;
    if (code != 0) {
        port->lineStatus = uint8_t(port->lineStatus & ~(Lsr::OE | Lsr::PE |
                                                        Lsr::FE));
    } else if (port->lostCount > 0) {
        code = status::BUFFER_FULL;
        port->lostCount = 0;
    }
    return code;
}

void resumeReceiver(PortHandle port) {
    if (port->hwRxMask != 0 && port->rxHeldByHw && port->inCount < port->hwOnLevel) {
        // Flipping the masked lines turns the hold level into the ready level whichever polarity
        // is in use. This works only while rxHeldByHw matches the real lines, so the two must
        // change together.
        port->modemControl = uint8_t(port->modemControl ^ port->hwRxMask);
        out(port, UartReg::MCR, port->modemControl);
        port->rxHeldByHw = false;
    }
    // The test is strict: with an on level of 20, XON goes out once 19 characters are left. The
    // gap between the off and on levels keeps the line from toggling with each character.
    if (port->swFlowOptions != 0 && port->xoffSent && port->inCount < port->swOnLevel) {
        port->xoffSent = false;
        sendFlowChar(port, port->xonChar);
    }
}

void getChar(PortHandle port, uint8_t& ch) {
    asyncStatus() = 0;
    uint16_t code = 0;
    {
        // The handler changes the same count and flow fields; take the
        // character and settle the flow lines as one step.
        pc::InterruptGuard guard;
        if (port->inCount != 0) {
            ch = *pc::ptr(port->inTail);
            port->inTail = advance(port->inTail, port->inBuffer, port->inEnd);
            port->inCount = uint16_t(port->inCount - 1);
            code = receiveStatus(port);
            resumeReceiver(port);
        } else {
            // An empty ring delivers 255, which is also a valid character, so the caller has to
            // look at the status.
            ch = 255;
            code = status::BUFFER_EMPTY;
        }
    }
    // The report is made after the guarded block, so reportError does not run inside that step.
    if (code == status::BUFFER_EMPTY) {
        report(port, code);
        // Set after the report, so the caller finds the plain code whatever the report left there.
        asyncStatus() = status::BUFFER_EMPTY;
    } else if (code != 0) {
        report(port, code);
    }
}

// Copies n bytes out of the receive ring from inTail, in two pieces when the
// ring's end comes first. Called with interrupts disabled.
void copyFromRing(PortHandle port, uint8_t* data, uint16_t n) {
    const pc::FarPtr tail = port->inTail;
    // With a 10-byte ring at offsets 100 to 109, the tail at 107 and n = 5, the first piece is 3
    // bytes, the second 2 from the start, and the new tail is 102. The caller must make sure that
    // n is not above inCount.
    const uint16_t first = std::min<uint16_t>(n, uint16_t(port->inEnd.get().off - tail.off));
    std::memcpy(data, pc::ptr(tail), first);
    uint16_t next = uint16_t(tail.off + first);
    if (first < n) {
        std::memcpy(data + first, pc::ptr(port->inBuffer), n - first);
        next = uint16_t(port->inBuffer.get().off + (n - first));
    } else if (next == port->inEnd.get().off) {
        next = port->inBuffer.get().off;
    }
    port->inTail = pc::FarPtr{next, tail.seg};
    port->inCount = uint16_t(port->inCount - n);
}

void peekChar(PortHandle port, uint8_t& ch, uint16_t n) {
    asyncStatus() = 0;
    // n counts from 1, the oldest character. More than the ring can hold is a wrong argument,
    // while more than it holds now is reported as BUFFER_EMPTY.
    if (n == 0 || n > port->inSize) {
        ch = 255;
        report(port, status::BAD_ARGUMENT);
        return;
    }
    if (port->inCount < n) {
        ch = 255;
        report(port, status::BUFFER_EMPTY);
        asyncStatus() = status::BUFFER_EMPTY;
        return;
    }
    // The sum is formed in 32 bits, so it cannot wrap before the comparison. With a 10-byte ring
    // at offsets 100 to 109, the tail at 107 and n = 5, it is 111, which becomes 101.
    uint32_t off = uint32_t(port->inTail.get().off) + (n - 1);
    if (off >= port->inEnd.get().off) off -= port->inSize;
    ch = *pc::ptr(pc::FarPtr{uint16_t(off), port->inTail.get().seg});
}

void startTransmitter(PortHandle port) {
    // When the transmitter is busy the handler carries on with the ring by itself, so a second
    // start is not needed.
    if (port->txIdle) sendNext(port);
}

void putChar(PortHandle port, uint8_t ch) {
    asyncStatus() = 0;
    if (port->outputBuffered) {
        pc::InterruptGuard guard;
        if (port->outCount < port->outSize) {
            *pc::ptr(port->outHead) = ch;
            // Count and head are settled before the transmitter starts, so sendNext finds the new
            // character in the ring.
            port->outCount = uint16_t(port->outCount + 1);
            port->outHead = advance(port->outHead, port->outBuffer, port->outEnd);
            uart::startTransmitter(port);
            return;
        }
    } else if (in(port, UartReg::LSR) & Lsr::THRE) {
        // Unbuffered output does not wait: if the holding register is still full, the character is
        // refused with BUFFER_FULL like one that finds the ring full.
        out(port, UartReg::THR, ch);
        return;
    }
    report(port, status::BUFFER_FULL);
}

bool charReady(PortHandle port) { return port->inCount > 0; }

bool transmitReady(PortHandle port) {
    // Makes the same test as putChar, so true means that there is room for the next character.
    if (port->outputBuffered) return port->outCount < port->outSize;
    return (in(port, UartReg::LSR) & Lsr::THRE) != 0;
}

void sendBreak(PortHandle port) {
    const uint8_t saved = in(port, UartReg::LCR);
    pc::InterruptGuard guard;
    // The zero byte serves as the clock for the break. Once it has moved on to the shift register
    // the break bit is set, and the moment the shifter runs empty ends the break, so its length
    // follows the baud rate. Each wait is bounded, so a stuck chip cannot hang this.
    waitLsr(port, Lsr::THRE);
    out(port, UartReg::THR, 0);
    waitLsr(port, Lsr::THRE);
    out(port, UartReg::LCR, uint8_t(saved | Lcr::BREAK));
    waitLsr(port, Lsr::TEMT);
    out(port, UartReg::LCR, saved);
}

uint8_t readLineStatus(PortHandle port) {
    // Reading LSR clears the error bits in the chip, so the copy in the record is what
    // receiveStatus later finds.
    port->lineStatus = in(port, UartReg::LSR);
    return port->lineStatus;
}

uint8_t readModemStatus(PortHandle port) {
    // The delta bits belong to whoever reads them; carrierPresent writes
    // them back because it only looks at DCD.
    pc::InterruptGuard guard;
    // Taken from the record, not from the chip. Reading and clearing happen as one step, so a
    // change the handler notes in between is not lost.
    const uint8_t value = port->modemStatus;
    port->modemStatus = uint8_t(value & ~(modem_status::DELTA_CTS | modem_status::DELTA_DSR |
                                          modem_status::DELTA_DCD));
    return value;
}

void bufferStatus(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                  uint16_t& outUsed) {
    // The guard makes the four figures belong to one moment, so free and used always add up to the
    // ring's size.
    pc::InterruptGuard guard;
    inFree = uint16_t(port->inSize - port->inCount);
    outFree = uint16_t(port->outSize - port->outCount);
    inUsed = port->inCount;
    outUsed = port->outCount;
}

void flushBuffers(PortHandle port, BufferSet which) {
    if (has(which, BufferSet::INPUT)) {
        bool sendXon = false;
        {
            pc::InterruptGuard guard;
            // Moving the tail up to the head empties the ring without touching its bytes or the
            // handler's write position.
            port->inTail = port->inHead;
            port->inCount = 0;
            if (port->rxHeldByHw) {
                port->rxHeldByHw = false;
                bool dtr = (port->modemControl & Mcr::DTR) != 0;
                bool rts = (port->modemControl & Mcr::RTS) != 0;
                // A line used for flow control goes to its ready level, which is low when
                // inverted; a line outside the mask keeps its present state.
                if (port->hwRxMask & Mcr::DTR) dtr = (port->hwRxLevels & Mcr::DTR) != 0;
                if (port->hwRxMask & Mcr::RTS) rts = (port->hwRxLevels & Mcr::RTS) != 0;
                uart::setModemControl(port, dtr, rts);
            }
            if (port->swFlowOptions != 0 && port->xoffSent) {
                port->xoffSent = false;
                sendXon = true;
            }
        }
        // Sent after the guard has ended, because putChar takes its own and may report an error.
        if (sendXon) uart::putChar(port, port->xonChar);
    }
    if (has(which, BufferSet::OUTPUT)) {
        pc::InterruptGuard guard;
        port->outTail = port->outHead;
        port->outCount = 0;
    }
}

// ---- flow control ----------------------------------------------------------

// Both levels inside the receive ring, the "on" level not above the "off".
bool flowLevelsFit(PortHandle port, uint16_t offLevel, uint16_t onLevel) {
    // In a ring of 100, levels 80 and 20 fit. An on level of 90 fails because it is above the off
    // level, and one of 5 because it is below the minimum of 10.
    return offLevel >= MIN_FLOW_LEVEL && offLevel <= port->inSize && onLevel >= MIN_FLOW_LEVEL &&
           onLevel <= offLevel;
}

void setHardwareFlow(PortHandle port, Flow flow, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions) {
    asyncStatus() = 0;
    if (flow == Flow::OFF) {
        port->hwRxMask = 0;
        port->hwTxMask = 0;
        return;
    }
    if (flowOptions == 0) {
        report(port, status::BAD_ARGUMENT);
        return;
    }
    // The levels matter only when a line is to hold the other side back, so they may be anything
    // when just the transmitter is gated.
    if ((flowOptions & hw_flow::RX_MASK) && !flowLevelsFit(port, offLevel, onLevel)) {
        report(port, status::BAD_SIZE);
        return;
    }
    // Each mask says which lines take part and the levels say how they read when data may flow.
    // CTS_GATES_TX alone gives mask and level CTS; with CTS_INVERTED the level is 0.
    uint8_t txMask = 0, txLevels = 0, rxMask = 0, rxLevels = 0;
    if (flowOptions & hw_flow::DSR_GATES_TX) {
        txMask |= pc::Msr::DSR;
        if (!(flowOptions & hw_flow::DSR_INVERTED)) txLevels |= pc::Msr::DSR;
    }
    if (flowOptions & hw_flow::CTS_GATES_TX) {
        txMask |= pc::Msr::CTS;
        if (!(flowOptions & hw_flow::CTS_INVERTED)) txLevels |= pc::Msr::CTS;
    }
    if (flowOptions & hw_flow::DTR_HOLDS_RX) {
        rxMask |= Mcr::DTR;
        if (!(flowOptions & hw_flow::DTR_INVERTED)) rxLevels |= Mcr::DTR;
    }
    if (flowOptions & hw_flow::RTS_HOLDS_RX) {
        rxMask |= Mcr::RTS;
        if (!(flowOptions & hw_flow::RTS_INVERTED)) rxLevels |= Mcr::RTS;
    }
    // The masks and levels were built in locals, so the handler sees either the old set or the
    // complete new one.
    pc::InterruptGuard guard;
    port->hwTxMask = txMask;
    port->hwTxLevels = txLevels;
    port->hwRxMask = rxMask;
    port->hwRxLevels = rxLevels;
    port->hwOffLevel = offLevel;
    port->hwOnLevel = onLevel;
}

uint8_t hardwareFlowState(PortHandle port) {
    // 0 is off, 1 is on with nothing held, 2 sending held, 3 receiving held and 4 both.
    // softwareFlowState uses the same numbers.
    if (port->hwRxMask == 0 && port->hwTxMask == 0) return 0;
    const bool txHeld = port->txHoldReason == tx_hold::HARDWARE_FLOW;
    if (port->rxHeldByHw && txHeld) return 4;
    if (txHeld) return 2;
    if (port->rxHeldByHw) return 3;
    return 1;
}

void setSoftwareFlow(PortHandle port, Flow flow, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions) {
    asyncStatus() = 0;
    if (flow == Flow::OFF) {
        port->swFlowOptions = 0;
        return;
    }
    if ((flowOptions & sw_flow::XOFF_WHEN_FULL) && !flowLevelsFit(port, offLevel, onLevel)) {
        report(port, status::BAD_SIZE);
        return;
    }
    pc::InterruptGuard guard;
    // Options of 0 amount to off, since the code that acts on software flow first tests this field
    // for 0.
    port->swFlowOptions = flowOptions;
    port->swOffLevel = offLevel;
    port->swOnLevel = onLevel;
    // Starts with nothing held, so an XOFF received or sent under the former settings has no
    // further effect.
    port->txHeldByXoff = false;
    port->xoffSent = false;
}

uint8_t softwareFlowState(PortHandle port) {
    if (port->swFlowOptions == 0) return 0;
    if (port->xoffSent && port->txHeldByXoff) return 4;
    if (port->xoffSent) return 3;
    if (port->txHeldByXoff) return 2;
    return 1;
}

void setFlowChars(PortHandle port, uint8_t xonChar, uint8_t xoffChar, XoffHold hold) {
    pc::InterruptGuard guard;
    // Dropping the hold is not enough, because an idle transmitter gets no interrupt to wake it;
    // waiting output has to be started here.
    if (hold == XoffHold::RELEASE && port->txHeldByXoff) {
        port->txHeldByXoff = false;
        if (port->outCount != 0) uart::startTransmitter(port);
    }
    // Equal characters could not be told apart on receipt, so such a pair is ignored and the
    // former one stays.
    if (xonChar != xoffChar) {
        port->xonChar = xonChar;
        port->xoffChar = xoffChar;
    }
}

// The IRQ a vector of either controller serves (the inverse of vectorForIrq).
uint8_t irqForVector(uint8_t vector) {
    // 0Bh gives 3 and 71h gives 9. A vector below 8 wraps to a large number, 5 to 253 for
    // instance, which the range test in setComResources refuses.
    return vector < pc::pic::SLAVE_VECTOR_BASE ? uint8_t(vector - pc::pic::MASTER_VECTOR_BASE)
                                               : uint8_t(vector - pc::pic::SLAVE_VECTOR_BASE + 8);
}

void setComResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
    asyncStatus() = 0;
    if (comIndex >= COM_PORTS) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    // Mode 3 keeps applyCom34Mode from overwriting these settings at the next open.
    if (comIndex == 2 || comIndex == 3) gUart.com34Mode = 3;
    // Zero means that the present value stays, for the base as for the IRQ and vector. The base is
    // stored before the IRQ is checked, so it changes even if that is refused.
    if (base != 0) gUart.baseTable[comIndex] = base;
    if (irq == 0 && vector == 0) return;
    uint8_t newIrq = gUart.irqTable[comIndex];
    uint8_t newVector = gUart.vectorTable[comIndex];
    if (irq != 0) {
        // Given only one of IRQ and vector, the other is derived from it; given both, they have to
        // agree below.
        newIrq = irq;
        if (vector == 0) newVector = vectorForIrq(irq);
    }
    if (vector != 0) {
        newVector = vector;
        if (irq == 0) newIrq = irqForVector(vector);
    }
    // The old IRQ 2 line of the bus arrives at the AT's second controller
    // as IRQ 9.
    if (newIrq == 2) {
        newIrq = 9;
        // Vector 0Ah given alone yields IRQ 2 and ends as IRQ 9 with vector 71h.
        if (newVector == vectorForIrq(2)) newVector = vectorForIrq(9);
    }
    if (newIrq < 2 || newIrq > 15 || newVector != vectorForIrq(newIrq)) {
        gUart.irqTable[comIndex] = 0;  // refused: the port cannot open like this
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    gUart.irqTable[comIndex] = newIrq;
    gUart.vectorTable[comIndex] = newVector;
}

// Designated initialisers must follow the order in which DeviceOps declares its members. putChar
// fills two entries, so raw output takes the same path as ordinary output.
constexpr DeviceOps UART_OPS{
    .openPort = openPort,
    .openPortKeep = openPortKeep,
    .closePort = closePort,
    .setLine = setLine,
    .getLine = getLine,
    .setModemControl = setModemControl,
    .getModemControl = getModemControl,
    .getChar = getChar,
    .peekChar = peekChar,
    .putChar = putChar,
    .startTransmitter = startTransmitter,
    .charReady = charReady,
    .transmitReady = transmitReady,
    .sendBreak = sendBreak,
    .activatePort = activatePort,
    .deactivatePort = deactivatePort,
    .saveUartState = saveUartState,
    .restoreUartState = restoreUartState,
    .reportError = reportErrorCommon,
    .readLineStatus = readLineStatus,
    .readModemStatus = readModemStatus,
    .setHardwareFlow = setHardwareFlow,
    .hardwareFlowState = hardwareFlowState,
    .setSoftwareFlow = setSoftwareFlow,
    .softwareFlowState = softwareFlowState,
    .setFlowChars = setFlowChars,
    .bufferStatus = bufferStatus,
    .flushBuffers = flushBuffers,
    .setComResources = setComResources,
    .putCharRaw = putChar,
};

void makeEntryPoints() {
    // Each stub captures its own k, which is how the shared interruptBody learns which slot's port
    // is meant. Entry 0 stays empty, in step with takeSlot.
    for (uint8_t k = 1; k <= ISR_ENTRY_POINTS; ++k)
        gUart.entryPoint[k] = pc::installStub([k](pc::Regs&) { interruptBody(k); });
}

// Puts the previous exit procedure back in the chain so that it runs next.
void uartExitProcedure() { runtime::exitState().exitProc = gUart.previousExitProc; }

}  // namespace
}  // namespace uart

using uart::gUart;

UartDriverState& uartDriver() { return gUart; }

void resetUartDriver() {
    // Clears the tables back to their defaults along with the slot flags and the entry points, so
    // the stubs have to be made again.
    gUart = UartDriverState{};
    uart::makeEntryPoints();
}

void startUartDriver() {
    resetUartDriver();
    selectUartDriver();
    // Must follow the reset, which would wipe the saved procedure and break the exit chain.
    gUart.previousExitProc = runtime::installExitProc(uart::uartExitProcedure);
}

void selectUartDriver() {
    selectDriver(Driver::UART, uart::UART_OPS);
    // After the machine was booted again the old entry stubs are gone.
    if (!pc::hasStub(gUart.entryPoint[1])) uart::makeEntryPoints();
}

void setBinaryLine(PortHandle port, bool on) {
    // Changes OUT1 alone and goes through the record's copy, so DTR, RTS and OUT2 keep their
    // state.
    port->modemControl =
        uint8_t(on ? port->modemControl | pc::Mcr::OUT1 : port->modemControl & ~pc::Mcr::OUT1);
    uart::out(port, pc::UartReg::MCR, port->modemControl);
}

uint16_t uartReadBlock(PortHandle port, uint8_t* data, uint16_t max) {
    uint16_t n = 0, code = 0;
    {
        // The handler cannot run in between: the first character finds the
        // error bits and the loss count getChar would find, and the flow
        // lines settle as after the last.
        pc::InterruptGuard guard;
        n = std::min(max, port->inCount.get());
        // An empty ring or a max of 0 is no error here, unlike in getChar: nothing is reported and
        // asyncStatus is left alone.
        if (n == 0) return 0;
        uart::copyFromRing(port, data, n);
        code = uart::receiveStatus(port);
        uart::resumeReceiver(port);
    }
    // One code stands for the whole block, so the caller cannot tell which character it belongs
    // to. The data is delivered all the same.
    if (code != 0) uart::report(port, code);
    return n;
}

const char* parityName(uint8_t parity) {
    static const char* const NAMES[] = {"None", "Odd", "Even", "Mark", "Space"};
    // An unknown code gives an empty string, never a null pointer.
    return parity < 5 ? NAMES[parity] : "";
}

// A PS/2 (Micro Channel) machine, from the ROM model byte and the INT 15h
// C0h configuration table: the PC, XT and PCjr bytes (FDh and up) never
// are, nor are the AT and XT-286 models (FCh with submodel 0-3).
bool isPs2Machine() {
    constexpr uint8_t FIRST_PRE_AT_MODEL = 0xFD, AT_MODEL = 0xFC, LAST_AT_SUBMODEL = 3;
    constexpr uint16_t GET_CONFIGURATION = 0xC000;
    constexpr uint16_t TABLE_MODEL = 2, TABLE_SUBMODEL = 3;
    constexpr uint8_t SUBMODEL_INVALID = 0x80;
    // Decided from the ROM byte alone, so these machines are never asked for a configuration
    // table.
    if (pc::peek8(pc::ROM_SEG, pc::MODEL_BYTE_OFF) >= FIRST_PRE_AT_MODEL) return false;
    pc::Regs r;
    r.ax = GET_CONFIGURATION;
    pc::intr(runtime::SYSTEM_INT, r);
    // Carry means that the BIOS does not know the call; a zero ES:BX is taken as no table either.
    if (r.carry() || (r.es == 0 && r.bx == 0)) return false;
    const uint8_t model = pc::peek8(r.es, uint16_t(r.bx + TABLE_MODEL));
    const uint8_t submodel = pc::peek8(r.es, uint16_t(r.bx + TABLE_SUBMODEL));
    if (submodel & SUBMODEL_INVALID) return false;
    // Model F8h is accepted whatever its submodel, FCh with submodel 1 is refused, and FCh with
    // submodel 4 is accepted.
    return model < AT_MODEL || (model == AT_MODEL && submodel > LAST_AT_SUBMODEL);
}

}  // namespace comm
