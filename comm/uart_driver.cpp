#include "comm/uart_driver.h"

#include <new>

#include "pc/cpu.h"
#include "runtime/dos_services.h"

namespace comm {

namespace {

UartDriverState gUart;

constexpr uint16_t MIN_RING = 10;
constexpr uint16_t MAX_RING = 65521;
constexpr int32_t MIN_BAUD = 10;
constexpr int32_t MAX_BAUD = 115200;
constexpr uint32_t UART_CLOCK_DIVIDEND = 115200;  // 1.8432 MHz / 16
// A busy wait for the transmitter lasts at most one character time on a
// working chip; the bound keeps a stuck line from hanging the door.
constexpr int TX_POLLS = 30000;
constexpr int TX_FIFO_DEPTH = 16;  // 16550A

struct ComResources {
    uint16_t base;
    uint8_t irq, vector;
};
constexpr ComResources PS2_COM3{0x3220, 3, 0x0B}, PS2_COM4{0x3228, 3, 0x0B};
constexpr ComResources STD_COM3{0x3E8, 4, 0x0C}, STD_COM4{0x2E8, 3, 0x0B};

constexpr uint8_t PARITY_BITS[] = {0x00, 0x08, 0x18, 0x28, 0x38};

constexpr uint8_t PIC_MASK_OWN = 0x01, PIC_MASK_CASCADE = 0x02, PIC_MASK_RECORDED = 0x80;

uint8_t in(PortHandle port, uint16_t reg) { return pc::inb(uint16_t(port->base + reg)); }
void out(PortHandle port, uint16_t reg, uint8_t v) { pc::outb(uint16_t(port->base + reg), v); }

bool waitLsr(PortHandle port, uint8_t bit) {
    for (int i = 0; i < TX_POLLS; ++i)
        if (in(port, uart_reg::LSR) & bit) return true;
    return false;
}

void report(PortHandle port, uint16_t plainCode) {
    uart::reportError(port, uint16_t(plainCode + ERROR_CLASS));
}

// Reads the registers whose reading clears pending causes.
void clearPending(PortHandle port) {
    in(port, uart_reg::LSR);
    in(port, uart_reg::MSR);
    in(port, uart_reg::RBR);
    in(port, uart_reg::IIR);
}

void refreshStatus(PortHandle port) {
    port->lineStatus = in(port, uart_reg::LSR);
    port->modemStatus = in(port, uart_reg::MSR);
    in(port, uart_reg::RBR);
    in(port, uart_reg::IIR);
}

using runtime::dosGetVector;
using runtime::dosSetVector;

// ---- the interrupt controllers -------------------------------------------

bool onSecondPic(uint8_t irq) { return irq >= 8; }
uint16_t maskPort(uint8_t irq) { return onSecondPic(irq) ? pic::SLAVE_MASK : pic::MASTER_MASK; }
uint8_t maskBit(uint8_t irq) { return uint8_t(1u << (irq & 7)); }

void recordPicMask(PortHandle port, uint8_t irq) {
    uint8_t found = PIC_MASK_RECORDED;
    if (pc::inb(maskPort(irq)) & maskBit(irq)) found |= PIC_MASK_OWN;
    if (onSecondPic(irq) && (pc::inb(pic::MASTER_MASK) & pic::CASCADE_BIT)) found |= PIC_MASK_CASCADE;
    port->picMaskFound = found;
}

// Another port of ours, active on the same IRQ line (or, for the cascade,
// on the second controller), still needs the line unmasked.
bool lineStillUsed(PortHandle port, bool cascade) {
    for (uint8_t slot = 1; slot <= ISR_ENTRY_POINTS; ++slot) {
        const PortHandle other = portTable()[slot];
        if (other == nullptr || other == port || !other->ringsInRecord) continue;
        if (!(other->modemControl & mcr::OUT2)) continue;
        if (cascade ? onSecondPic(other->irq) : other->irq == port->irq) return true;
    }
    return false;
}

void setMaskBit(uint16_t maskPortAddr, uint8_t bit, bool masked) {
    const uint8_t v = pc::inb(maskPortAddr);
    pc::outb(maskPortAddr, masked ? uint8_t(v | bit) : uint8_t(v & ~bit));
}

// Puts the mask bits back as they were found at open: a line that was
// unmasked then (the board's, a FOSSIL's, another port's) stays unmasked.
void restorePicMask(PortHandle port) {
    const uint8_t irq = port->irq;
    const uint8_t found = port->picMaskFound;
    const bool wasMasked = !(found & PIC_MASK_RECORDED) || (found & PIC_MASK_OWN);
    if (wasMasked && !lineStillUsed(port, false)) setMaskBit(maskPort(irq), maskBit(irq), true);
    if (onSecondPic(irq) && (found & PIC_MASK_CASCADE) && !lineStillUsed(port, true))
        setMaskBit(pic::MASTER_MASK, pic::CASCADE_BIT, true);
}

// ---- resources -----------------------------------------------------------

void applyCom34Mode(uint8_t comIndex) {
    if (comIndex != 2 && comIndex != 3) return;
    bool ps2 = false;
    switch (gUart.com34Mode) {
        case 0: ps2 = true; break;
        case 1: ps2 = false; break;
        case 2: ps2 = isPs2Machine(); break;
        default: return;
    }
    const ComResources r = comIndex == 2 ? (ps2 ? PS2_COM3 : STD_COM3) : (ps2 ? PS2_COM4 : STD_COM4);
    gUart.baseTable[comIndex] = r.base;
    gUart.irqTable[comIndex] = r.irq;
    gUart.vectorTable[comIndex] = r.vector;
}

bool resourcesUsable(uint8_t comIndex) {
    const uint8_t irq = gUart.irqTable[comIndex];
    return irq >= 2 && irq <= 15 && gUart.vectorTable[comIndex] == vectorForIrq(irq) &&
           gUart.baseTable[comIndex] != 0;
}

// The vector number of the last table entry with the port's base.
uint8_t vectorForBase(PortHandle port) {
    uint8_t v = port->vector;
    for (uint8_t i = 0; i < COM_PORTS; ++i)
        if (gUart.baseTable[i] == port->base) v = gUart.vectorTable[i];
    return v;
}

// ---- presence ------------------------------------------------------------

bool presenceA(uint16_t base) {
    return (pc::inb(uint16_t(base + uart_reg::IER)) & 0xF0) == 0 &&
           (pc::inb(uint16_t(base + uart_reg::IIR)) & 0x30) == 0 &&
           (pc::inb(uint16_t(base + uart_reg::MCR)) & 0xE0) == 0;
}

bool presenceB(uint16_t base) {
    const uint16_t ierPort = uint16_t(base + uart_reg::IER);
    const uint8_t saved = pc::inb(ierPort);
    pc::outb(ierPort, 0);
    const bool ok = pc::inb(ierPort) == 0;
    pc::outb(ierPort, saved);
    return ok;
}

// ---- rings ---------------------------------------------------------------

pc::FarPtr advance(pc::FarPtr p, const pc::FarPtr& start, const pc::FarPtr& end) {
    p.off = uint16_t(p.off + 1);
    if (p.off == end.off) p.off = start.off;
    return p;
}

void freePort(PortHandle& port) {
    if (port == nullptr) return;
    freeFar(port->inBuffer);
    freeFar(port->outBuffer);
    freeFar(farOf(port));
    port = nullptr;
}

PortHandle allocatePort(uint16_t inSize, uint16_t outSize) {
    const pc::FarPtr record = allocFar(sizeof(PortRecord));
    if (record.isNil()) return nullptr;
    PortHandle port = new (pc::ptr(record)) PortRecord{};
    port->inBuffer = allocFar(inSize);
    port->outBuffer = allocFar(outSize);
    if (port->inBuffer.get().isNil() || port->outBuffer.get().isNil()) {
        freePort(port);
        return nullptr;
    }
    return port;
}

// Lowest k in 1..8 with both the port table slot and the entry point free.
uint8_t takeSlot() {
    for (uint8_t k = 1; k <= ISR_ENTRY_POINTS; ++k)
        if (portTable()[k] == nullptr && !gUart.entryTaken[k]) return k;
    return 0;
}

void giveBackSlot(PortHandle port) {
    if (port->isrSlot >= 1 && port->isrSlot <= ISR_ENTRY_POINTS) gUart.entryTaken[port->isrSlot] = false;
    if (port->tableSlot >= 1 && port->tableSlot <= PORT_TABLE_SIZE &&
        portTable()[port->tableSlot] == port)
        portTable()[port->tableSlot] = nullptr;
}

void initialiseRecord(PortHandle port, uint16_t inSize, uint16_t outSize) {
    port->swFlowOptions = 0;
    port->txHeldByXoff = false;
    port->xoffSent = false;
    port->xonChar = 0x11;
    port->xoffChar = 0x13;
    port->hwTxLevels = port->hwTxMask = port->hwRxLevels = port->hwRxMask = 0;
    port->hwOffLevel = port->hwOnLevel = 0;
    port->rxHeldByHw = false;
    port->txHoldReason = 0;
    port->ringsInRecord = true;
    port->inSize = inSize;
    port->outSize = outSize;
    port->inCount = port->outCount = 0;
    port->inHead = port->inTail = port->inBuffer;
    port->outHead = port->outTail = port->outBuffer;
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
    port->closeProc = codeOf(&uart::closePort);
    port->errorHook = defaultErrorHook();
    port->errorHookData = pc::FarPtr{};
    port->abortHook = defaultAbortHook();
    port->reserved2 = 0;
    port->stripErrorClass = false;
}

// ---- the interrupt handler's pieces ---------------------------------------

// Sends the next queued character, or with a 16550A's transmit FIFO
// (`burst` > 1) up to a FIFO's worth: the transmitter-empty interrupt says
// the whole FIFO is free, and filling it costs one interrupt per sixteen
// characters instead of one per character. Flow control is decided before
// the burst; nothing can change it before the handler returns.
void sendNext(PortHandle port, int burst = 1, bool thrKnownEmpty = false) {
    if ((port->modemStatus ^ port->hwTxLevels) & port->hwTxMask) {
        port->txHoldReason = 1;
        return;
    }
    if (port->swFlowOptions & 0x02) {
        port->txHoldReason = 2;
        if (port->txHeldByXoff) return;
    }
    if (port->outCount == 0) return;
    // Every port access is a delivery point of the PC; the register is only
    // written when the transmit interrupt is not on already.
    if (!port->txRunning) out(port, uart_reg::IER, ier::SENDING);
    port->txRunning = true;
    port->txIdle = false;
    // When the holding register never empties, the transmit interrupt that
    // is now enabled sends the byte once it does. From that interrupt the
    // register is known to be empty.
    if (!thrKnownEmpty && !waitLsr(port, line_status::THR_EMPTY)) return;
    for (int i = 0; i < burst && port->outCount != 0; ++i) {
        out(port, uart_reg::THR, *pc::ptr(port->outTail));
        port->txHoldReason = 0;
        port->outCount = uint16_t(port->outCount - 1);
        port->outTail = advance(port->outTail, port->outBuffer, port->outEnd);
    }
}

// Flow characters go out at once, ahead of the ring.
void sendFlowChar(PortHandle port, uint8_t ch) {
    waitLsr(port, line_status::THR_EMPTY);
    out(port, uart_reg::THR, ch);
}

// The delta bits stay set until readModemStatus takes them.
void mergeModemStatus(PortHandle port) {
    port->modemStatus = uint8_t(in(port, uart_reg::MSR) | (port->modemStatus & 0x0B));
}

void onModemStatus(PortHandle port) {
    mergeModemStatus(port);
    if (port->outCount != 0) sendNext(port);
}

void onTransmitterEmpty(PortHandle port, uint8_t dispatchIir) {
    port->txIdle = true;
    port->lineStatus = uint8_t(port->lineStatus | in(port, uart_reg::LSR));
    if (port->outCount != 0 && port->txHoldReason == 0) {
        // The transmitter-empty cause outranks the modem-status one; on a
        // line that takes each character at once it would come back before
        // a CTS drop is ever served. Look at the modem lines first.
        mergeModemStatus(port);
        const bool fifo = (dispatchIir & iir::FIFO_BITS) == iir::FIFO_BITS;
        sendNext(port, fifo ? TX_FIFO_DEPTH : 1, true);
    } else {
        out(port, uart_reg::IER, ier::ACTIVE);
        port->txRunning = false;
    }
}

void onLineStatus(PortHandle port) {
    const uint8_t lsr = in(port, uart_reg::LSR);
    port->lineStatus = uint8_t(port->lineStatus | lsr);
    if (lsr & line_status::BREAK) port->breakReceived = true;
}

// Software flow on receipt: XOFF holds sending, XON resumes it; neither is
// stored. Returns true when the character was a flow character.
bool obeyFlowChar(PortHandle port, uint8_t ch) {
    if (!(port->swFlowOptions & 0x02)) return false;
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
    if ((port->swFlowOptions & 0x01) && port->inCount >= port->swOffLevel && !port->xoffSent) {
        port->xoffSent = true;
        sendFlowChar(port, port->xoffChar);
    }
    if (port->hwRxMask != 0 && port->inCount >= port->hwOffLevel && !port->rxHeldByHw) {
        port->modemControl = uint8_t(port->modemControl ^ port->hwRxMask);
        out(port, uart_reg::MCR, port->modemControl);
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
        port->lastRx = in(port, uart_reg::RBR);
        if (!obeyFlowChar(port, port->lastRx)) {
            throttleReceiver(port);
            if (!storeReceived(port, port->lastRx)) return;
        }
        // With the FIFOs on, drain everything that is waiting.
        if (!(dispatchIir & iir::FIFO_BITS)) return;
        const uint8_t lsr = in(port, uart_reg::LSR);
        port->lineStatus = uint8_t(port->lineStatus | lsr);
        if (!(lsr & line_status::DATA_READY)) return;
    }
}

void dispatch(PortHandle port, uint8_t iirValue) {
    switch (iirValue & iir::ID_MASK) {
        case iir::MODEM_STATUS: onModemStatus(port); break;
        case iir::THR_EMPTY: onTransmitterEmpty(port, iirValue); break;
        case iir::RECEIVED_DATA: onReceivedData(port, iirValue); break;
        default: onLineStatus(port); break;
    }
}

// Releases the line on one controller or both.
void endOfInterrupt(PortHandle port) {
    if (port != nullptr && (port->options & option::IRQ_ON_SECOND_PIC))
        pc::outb(pic::SLAVE_COMMAND, pic::EOI);
    pc::outb(pic::MASTER_COMMAND, pic::EOI);
}

void makeEntryPoints() {
    for (uint8_t k = 1; k <= ISR_ENTRY_POINTS; ++k)
        gUart.entryPoint[k] = pc::installStub([k](pc::Regs&) { uart::interruptBody(k); });
}

void uartExitProcedure() { runtime::exitState().exitProc = gUart.previousExitProc; }

}  // namespace

UartDriverState& uartDriver() { return gUart; }

void resetUartDriver() {
    gUart = UartDriverState{};
    makeEntryPoints();
}

void startUartDriver() {
    resetUartDriver();
    selectUartDriver();
    gUart.previousExitProc = runtime::installExitProc(uartExitProcedure);
}

void selectUartDriver() {
    DeviceOps& ops = deviceOps();
    ops.openPort = uart::openPort;
    ops.openPortKeep = uart::openPortKeep;
    ops.closePort = uart::closePort;
    ops.setLine = uart::setLine;
    ops.getLine = uart::getLine;
    ops.setModemControl = uart::setModemControl;
    ops.getModemControl = uart::getModemControl;
    ops.getChar = uart::getChar;
    ops.peekChar = uart::peekChar;
    ops.putChar = uart::putChar;
    ops.startTransmitter = uart::startTransmitter;
    ops.charReady = uart::charReady;
    ops.transmitReady = uart::transmitReady;
    ops.sendBreak = uart::sendBreak;
    ops.activatePort = uart::activatePort;
    ops.deactivatePort = uart::deactivatePort;
    ops.saveUartState = uart::saveUartState;
    ops.restoreUartState = uart::restoreUartState;
    ops.reportError = uart::reportError;
    ops.readLineStatus = uart::readLineStatus;
    ops.readModemStatus = uart::readModemStatus;
    ops.setHardwareFlow = uart::setHardwareFlow;
    ops.hardwareFlowState = uart::hardwareFlowState;
    ops.setSoftwareFlow = uart::setSoftwareFlow;
    ops.softwareFlowState = uart::softwareFlowState;
    ops.setFlowChars = uart::setFlowChars;
    ops.bufferStatus = uart::bufferStatus;
    ops.flushBuffers = uart::flushBuffers;
    ops.setComResources = uart::setComResources;
    ops.putCharRaw = uart::putChar;
    // After the machine was booted again the old entry stubs are gone.
    if (!pc::hasStub(gUart.entryPoint[1])) makeEntryPoints();
}

const char* uartClassName(uint8_t cls) {
    static const char* const NAMES[] = {"No UART", "8250B", "8250A/16450", "16550", "16550A"};
    return cls < 5 ? NAMES[cls] : "";
}

const char* parityName(uint8_t parity) {
    static const char* const NAMES[] = {"None", "Odd", "Even", "Mark", "Space"};
    return parity < 5 ? NAMES[parity] : "";
}

uint8_t vectorForIrq(uint8_t irq) { return irq < 8 ? uint8_t(irq + 0x08) : uint8_t(irq + 0x68); }

bool isPs2Machine() {
    if (pc::peek8(pc::ROM_SEG, pc::MODEL_BYTE_OFF) >= 0xFD) return false;
    pc::Regs r;
    r.ax = 0xC000;
    pc::intr(0x15, r);
    if (r.carry() || (r.es == 0 && r.bx == 0)) return false;
    const uint8_t model = pc::peek8(r.es, uint16_t(r.bx + 2));
    const uint8_t submodel = pc::peek8(r.es, uint16_t(r.bx + 3));
    if (submodel & 0x80) return false;
    return model < 0xFC || (model == 0xFC && submodel > 3);
}

uint8_t classifyUart(uint16_t base, bool probeFirst) {
    if (probeFirst && (!presenceA(base) || !presenceB(base))) return uart_class::NONE;
    const uint16_t scr = uint16_t(base + uart_reg::SCR);
    const uint8_t savedScr = pc::inb(scr);
    pc::outb(scr, 0xF0);
    if (pc::inb(scr) != 0xF0) return uart_class::U8250B;
    pc::outb(scr, savedScr);
    const uint16_t iirPort = uint16_t(base + uart_reg::IIR);
    const uint8_t before = pc::inb(iirPort);
    pc::outb(iirPort, fcr::CLASSIFY);
    const uint8_t after = pc::inb(iirPort);
    if ((before & iir::FIFO_BITS) != iir::FIFO_BITS) {
        pc::outb(iirPort, fcr::ENABLE);
        pc::outb(iirPort, fcr::OFF);
    }
    switch (after & iir::FIFO_BITS) {
        case 0x00: return uart_class::U16450;
        case 0x80: return uart_class::U16550;
        case 0xC0: return uart_class::U16550A;
        // Bits 7-6 reading 01 fit no known chip; a FIFO that is not known to
        // work is not used, so it counts as a chip without one.
        default: return uart_class::U16450;
    }
}

void setFifo(uint16_t base, bool enable, uint8_t level) {
    const uint16_t fcrPort = uint16_t(base + uart_reg::FCR);
    pc::outb(fcrPort, fcr::ENABLE);
    uint8_t value = fcr::OFF;
    if (enable) value = level < 4 ? 0x01 : level < 8 ? 0x41 : level < 14 ? 0x81 : 0xC1;
    pc::outb(fcrPort, value);
}

bool fifoOn(uint16_t base) {
    return (pc::inb(uint16_t(base + uart_reg::IIR)) & iir::FIFO_BITS) == iir::FIFO_BITS;
}

namespace uart {

void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
    asyncStatus() = 0;
    port = nullptr;
    if (inSize < MIN_RING || inSize > MAX_RING || outSize < MIN_RING || outSize > MAX_RING) {
        asyncStatus() = status::BAD_SIZE;
        return;
    }
    if (comIndex >= COM_PORTS) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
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
    if (!presenceA(p->base) || !presenceB(p->base)) {
        freePort(p);
        asyncStatus() = status::NO_UART;
        return;
    }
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
    portTable()[k] = p;
    initialiseRecord(p, inSize, outSize);
    p->plain8250 = classifyUart(p->base, false) == uart_class::U8250B;
    {
        int32_t baud = 0;  // getLine keeps what it reads in the record
        uint8_t parity = 0, dataBits = 0, stopBits = 0;
        uart::getLine(p, baud, parity, dataBits, stopBits, true);
    }
    p->lineControl = 0;
    bool dtr = false, rts = false;
    uart::getModemControl(p, dtr, rts);
    p->irq = gUart.irqTable[comIndex];
    uart::deactivatePort(p, false);
    uart::activatePort(p, true);
    port = p;
}

void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
    uart::openPortKeep(port, comIndex, inSize, outSize);
    if (port == nullptr) return;
    uart::setLine(port, baud, parity, dataBits, stopBits);
    if (asyncStatus() != 0) {
        const uint16_t failure = asyncStatus();
        uart::deactivatePort(port, true);
        giveBackSlot(port);
        freePort(port);
        asyncStatus() = failure;
        return;
    }
    port->options = uint16_t((options & ~option::PROTECTED) | (port->options & option::PROTECTED));
    const bool raise = (options & option::RAISE_DTR_ON_OPEN) != 0;
    if (raise) port->modemControl = uint8_t(port->modemControl | mcr::DTR | mcr::RTS);
    uart::setModemControl(port, raise, raise);
}

void closePort(PortHandle& port) {
    if (port == nullptr) return;
    uart::deactivatePort(port, false);
    if (port->options & option::RESTORE_STATE_ON_CLOSE) {
        uart::restoreUartState(port, port->savedState);
    } else {
        dosSetVector(port->vector, port->savedState.vector);
        port->modemControl = uint8_t(port->modemControl & ~mcr::OUT2);
        out(port, uart_reg::MCR, port->modemControl);
    }
    if (port->options & option::DROP_DTR_ON_CLOSE) out(port, uart_reg::MCR, 0);
    clearPending(port);
    giveBackSlot(port);
    freePort(port);
}

void setLine(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    asyncStatus() = 0;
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
        const uint16_t divisor = uint16_t(UART_CLOCK_DIVIDEND / uint32_t(baud));
        pc::InterruptGuard guard;
        out(port, uart_reg::LCR, lcr::DLAB);
        out(port, uart_reg::DLL, uint8_t(divisor));
        out(port, uart_reg::DLM, uint8_t(divisor >> 8));
        out(port, uart_reg::LCR, port->lineControl);
        port->baud = baud;
    }
    port->lineControl = uint8_t(PARITY_BITS[parity] | (dataBits - 5) | (stopBits == 2 ? lcr::STOP_2 : 0));
    out(port, uart_reg::LCR, port->lineControl);
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
    if (baud != 0) refreshStatus(port);
}

void getLine(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
             bool fromHardware) {
    if (fromHardware) {
        pc::InterruptGuard guard;
        waitLsr(port, line_status::TRANSMITTER_EMPTY);
        const uint8_t lcrValue = in(port, uart_reg::LCR);
        out(port, uart_reg::LCR, lcr::DLAB);
        const uint16_t divisor = uint16_t(in(port, uart_reg::DLL) | (in(port, uart_reg::DLM) << 8));
        out(port, uart_reg::LCR, lcrValue);
        port->baud = divisor == 0 ? int32_t(UART_CLOCK_DIVIDEND) : int32_t(UART_CLOCK_DIVIDEND / divisor);
        port->dataBits = uint8_t((lcrValue & 3) + 5);
        port->stopBits = (lcrValue & lcr::STOP_2) ? 2 : 1;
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
    port->modemControl = uint8_t(mcr::OUT2 | (dtr ? mcr::DTR : 0) | (rts ? mcr::RTS : 0));
    out(port, uart_reg::MCR, port->modemControl);
}

void getModemControl(PortHandle port, bool& dtr, bool& rts) {
    port->modemControl = in(port, uart_reg::MCR);
    dtr = (port->modemControl & mcr::DTR) != 0;
    rts = (port->modemControl & mcr::RTS) != 0;
}

namespace {

// The status a delivered character carries: a line error first, else the
// characters lost since the last report.
uint16_t receiveStatus(PortHandle port) {
    uint16_t code = 0;
    if (port->lineStatus & line_status::OVERRUN) code = status::OVERRUN_ERROR;
    else if (port->lineStatus & line_status::PARITY) code = status::PARITY_ERROR;
    else if (port->lineStatus & line_status::FRAMING) code = status::FRAMING_ERROR;
    if (code != 0) {
        port->lineStatus = uint8_t(port->lineStatus & ~(line_status::OVERRUN | line_status::PARITY |
                                                        line_status::FRAMING));
    } else if (port->lostCount > 0) {
        code = status::BUFFER_FULL;
        port->lostCount = 0;
    }
    return code;
}

void resumeReceiver(PortHandle port) {
    if (port->hwRxMask != 0 && port->rxHeldByHw && port->inCount < port->hwOnLevel) {
        port->modemControl = uint8_t(port->modemControl ^ port->hwRxMask);
        out(port, uart_reg::MCR, port->modemControl);
        port->rxHeldByHw = false;
    }
    if (port->swFlowOptions != 0 && port->xoffSent && port->inCount < port->swOnLevel) {
        port->xoffSent = false;
        sendFlowChar(port, port->xonChar);
    }
}

}  // namespace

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
            ch = 255;
            code = status::BUFFER_EMPTY;
        }
    }
    if (code == status::BUFFER_EMPTY) {
        report(port, code);
        asyncStatus() = status::BUFFER_EMPTY;
    } else if (code != 0) {
        report(port, code);
    }
}

void peekChar(PortHandle port, uint8_t& ch, uint16_t n) {
    asyncStatus() = 0;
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
    uint32_t off = uint32_t(port->inTail.get().off) + (n - 1);
    if (off >= port->inEnd.get().off) off -= port->inSize;
    ch = *pc::ptr(pc::FarPtr{uint16_t(off), port->inTail.get().seg});
}

void putChar(PortHandle port, uint8_t ch) {
    asyncStatus() = 0;
    if (port->outputBuffered) {
        pc::InterruptGuard guard;
        if (port->outCount < port->outSize) {
            *pc::ptr(port->outHead) = ch;
            port->outCount = uint16_t(port->outCount + 1);
            port->outHead = advance(port->outHead, port->outBuffer, port->outEnd);
            uart::startTransmitter(port);
            return;
        }
    } else if (in(port, uart_reg::LSR) & line_status::THR_EMPTY) {
        out(port, uart_reg::THR, ch);
        return;
    }
    report(port, status::BUFFER_FULL);
}

void startTransmitter(PortHandle port) {
    if (port->txIdle) sendNext(port);
}

bool charReady(PortHandle port) { return port->inCount > 0; }

bool transmitReady(PortHandle port) {
    if (port->outputBuffered) return port->outCount < port->outSize;
    return (in(port, uart_reg::LSR) & line_status::THR_EMPTY) != 0;
}

void sendBreak(PortHandle port) {
    const uint8_t saved = in(port, uart_reg::LCR);
    pc::InterruptGuard guard;
    waitLsr(port, line_status::THR_EMPTY);
    out(port, uart_reg::THR, 0);
    waitLsr(port, line_status::THR_EMPTY);
    out(port, uart_reg::LCR, uint8_t(saved | lcr::BREAK));
    waitLsr(port, line_status::TRANSMITTER_EMPTY);
    out(port, uart_reg::LCR, saved);
}

void activatePort(PortHandle port, bool installVector) {
    pc::InterruptGuard guard;
    port->ierValue = ier::ACTIVE;
    out(port, uart_reg::IER, 0);
    out(port, uart_reg::IER, port->ierValue);
    port->lineStatus = in(port, uart_reg::LSR);
    port->modemStatus = in(port, uart_reg::MSR);
    in(port, uart_reg::RBR);
    in(port, uart_reg::IIR);
    port->irq = gUart.irqTable[port->comIndex];
    if (onSecondPic(port->irq)) port->options = uint16_t(port->options | option::IRQ_ON_SECOND_PIC);
    else port->options = uint16_t(port->options & ~option::IRQ_ON_SECOND_PIC);
    if (installVector) dosSetVector(port->vector, gUart.entryPoint[port->isrSlot]);
    setMaskBit(maskPort(port->irq), maskBit(port->irq), false);
    if (onSecondPic(port->irq)) setMaskBit(pic::MASTER_MASK, pic::CASCADE_BIT, false);
    port->modemControl = uint8_t(in(port, uart_reg::MCR) | mcr::OUT2);
    out(port, uart_reg::MCR, port->modemControl);
    port->txIdle = true;
    port->txRunning = false;
}

void deactivatePort(PortHandle port, bool restoreVector) {
    pc::InterruptGuard guard;
    port->modemControl = uint8_t(port->modemControl & ~mcr::OUT2);
    out(port, uart_reg::MCR, port->modemControl);
    out(port, uart_reg::IER, 0);
    clearPending(port);
    restorePicMask(port);
    if (restoreVector) dosSetVector(port->vector, port->savedState.vector);
}

void saveUartState(PortHandle port, SavedUartState& state) {
    state.interruptEnable = in(port, uart_reg::IER);
    state.modemControl = in(port, uart_reg::MCR);
    state.lineControl = in(port, uart_reg::LCR);
    {
        pc::InterruptGuard guard;
        out(port, uart_reg::LCR, uint8_t(state.lineControl | lcr::DLAB));
        state.divisorLow = in(port, uart_reg::DLL);
        state.divisorHigh = in(port, uart_reg::DLM);
        out(port, uart_reg::LCR, state.lineControl);
    }
    const uint8_t iirValue = in(port, uart_reg::IIR);
    state.fifoState = classifyUart(port->base, false) == uart_class::U16550A ? iirValue : 0;
    state.vector = dosGetVector(vectorForBase(port));
}

void restoreUartState(PortHandle port, const SavedUartState& state) {
    out(port, uart_reg::IER, state.interruptEnable);
    out(port, uart_reg::MCR, state.modemControl);
    {
        pc::InterruptGuard guard;
        out(port, uart_reg::LCR, uint8_t(state.lineControl | lcr::DLAB));
        out(port, uart_reg::DLL, state.divisorLow);
        out(port, uart_reg::DLM, state.divisorHigh);
        out(port, uart_reg::LCR, state.lineControl);
    }
    if (classifyUart(port->base, false) == uart_class::U16550A) {
        if ((state.fifoState & iir::FIFO_BITS) == iir::FIFO_BITS) setFifo(port->base, true, 8);
        else setFifo(port->base, false, 0);
    }
    for (uint8_t i = 0; i < COM_PORTS; ++i)
        if (gUart.baseTable[i] == port->base) dosSetVector(gUart.vectorTable[i], state.vector);
    refreshStatus(port);
}

void reportError(PortHandle port, uint16_t code) { reportErrorCommon(port, code); }

uint8_t readLineStatus(PortHandle port) {
    port->lineStatus = in(port, uart_reg::LSR);
    return port->lineStatus;
}

uint8_t readModemStatus(PortHandle port) {
    // The delta bits belong to whoever reads them; carrierPresent writes
    // them back because it only looks at DCD.
    pc::InterruptGuard guard;
    const uint8_t value = port->modemStatus;
    port->modemStatus = uint8_t(value & ~(modem_status::DELTA_CTS | modem_status::DELTA_DSR |
                                          modem_status::DELTA_DCD));
    return value;
}

void setHardwareFlow(PortHandle port, bool enable, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions) {
    asyncStatus() = 0;
    if (!enable) {
        port->hwRxMask = 0;
        port->hwTxMask = 0;
        return;
    }
    if (flowOptions == 0) {
        report(port, status::BAD_ARGUMENT);
        return;
    }
    if ((flowOptions & 3) &&
        (offLevel < 10 || offLevel > port->inSize || onLevel < 10 || onLevel > offLevel)) {
        report(port, status::BAD_SIZE);
        return;
    }
    uint8_t txMask = 0, txLevels = 0, rxMask = 0, rxLevels = 0;
    if (flowOptions & 0x04) {
        txMask |= modem_status::DSR;
        if (!(flowOptions & 0x40)) txLevels |= modem_status::DSR;
    }
    if (flowOptions & 0x08) {
        txMask |= modem_status::CTS;
        if (!(flowOptions & 0x80)) txLevels |= modem_status::CTS;
    }
    if (flowOptions & 0x01) {
        rxMask |= mcr::DTR;
        if (!(flowOptions & 0x10)) rxLevels |= mcr::DTR;
    }
    if (flowOptions & 0x02) {
        rxMask |= mcr::RTS;
        if (!(flowOptions & 0x20)) rxLevels |= mcr::RTS;
    }
    pc::InterruptGuard guard;
    port->hwTxMask = txMask;
    port->hwTxLevels = txLevels;
    port->hwRxMask = rxMask;
    port->hwRxLevels = rxLevels;
    port->hwOffLevel = offLevel;
    port->hwOnLevel = onLevel;
}

uint8_t hardwareFlowState(PortHandle port) {
    if (port->hwRxMask == 0 && port->hwTxMask == 0) return 0;
    const bool txHeld = port->txHoldReason == 1;
    if (port->rxHeldByHw && txHeld) return 4;
    if (txHeld) return 2;
    if (port->rxHeldByHw) return 3;
    return 1;
}

void setSoftwareFlow(PortHandle port, bool enable, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions) {
    asyncStatus() = 0;
    if (!enable) {
        port->swFlowOptions = 0;
        return;
    }
    if ((flowOptions & 0x01) &&
        (offLevel < 10 || offLevel > port->inSize || onLevel < 10 || onLevel > offLevel)) {
        report(port, status::BAD_SIZE);
        return;
    }
    pc::InterruptGuard guard;
    port->swFlowOptions = flowOptions;
    port->swOffLevel = offLevel;
    port->swOnLevel = onLevel;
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

void setFlowChars(PortHandle port, uint8_t xonChar, uint8_t xoffChar, bool resume) {
    pc::InterruptGuard guard;
    if (resume && port->txHeldByXoff) {
        port->txHeldByXoff = false;
        if (port->outCount != 0) uart::startTransmitter(port);
    }
    if (xonChar != xoffChar) {
        port->xonChar = xonChar;
        port->xoffChar = xoffChar;
    }
}

void bufferStatus(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                  uint16_t& outUsed) {
    pc::InterruptGuard guard;
    inFree = uint16_t(port->inSize - port->inCount);
    outFree = uint16_t(port->outSize - port->outCount);
    inUsed = port->inCount;
    outUsed = port->outCount;
}

void flushBuffers(PortHandle port, bool flushIn, bool flushOut) {
    if (flushIn) {
        bool sendXon = false;
        {
            pc::InterruptGuard guard;
            port->inTail = port->inHead;
            port->inCount = 0;
            if (port->rxHeldByHw) {
                port->rxHeldByHw = false;
                bool dtr = (port->modemControl & mcr::DTR) != 0;
                bool rts = (port->modemControl & mcr::RTS) != 0;
                if (port->hwRxMask & mcr::DTR) dtr = (port->hwRxLevels & mcr::DTR) != 0;
                if (port->hwRxMask & mcr::RTS) rts = (port->hwRxLevels & mcr::RTS) != 0;
                uart::setModemControl(port, dtr, rts);
            }
            if (port->swFlowOptions != 0 && port->xoffSent) {
                port->xoffSent = false;
                sendXon = true;
            }
        }
        if (sendXon) uart::putChar(port, port->xonChar);
    }
    if (flushOut) {
        pc::InterruptGuard guard;
        port->outTail = port->outHead;
        port->outCount = 0;
    }
}

void setComResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
    asyncStatus() = 0;
    if (comIndex >= COM_PORTS) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    if (comIndex == 2 || comIndex == 3) gUart.com34Mode = 3;
    if (base != 0) gUart.baseTable[comIndex] = base;
    if (irq == 0 && vector == 0) return;
    uint8_t newIrq = gUart.irqTable[comIndex];
    uint8_t newVector = gUart.vectorTable[comIndex];
    if (irq != 0) {
        newIrq = irq;
        if (vector == 0) newVector = vectorForIrq(irq);
    }
    if (vector != 0) {
        newVector = vector;
        if (irq == 0) newIrq = uint8_t(vector <= 15 ? vector - 8 : vector - 0x68);
    }
    // The old IRQ 2 line of the bus arrives at the AT's second controller
    // as IRQ 9.
    if (newIrq == 2) {
        newIrq = 9;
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

void interruptBody(uint8_t entry) {
    const PortHandle port = entry <= ISR_ENTRY_POINTS ? portTable()[entry] : nullptr;
    if (port != nullptr) {
        uint8_t iirValue = in(port, uart_reg::IIR);
        while (!(iirValue & iir::NO_INTERRUPT)) {
            dispatch(port, iirValue);
            iirValue = in(port, uart_reg::IIR);
        }
    }
    endOfInterrupt(port);
    if (port != nullptr && !port->plain8250) {
        // Re-arms an edge-triggered line that another cause raised meanwhile.
        const uint8_t v = in(port, uart_reg::IER);
        out(port, uart_reg::IER, 0);
        out(port, uart_reg::IER, v);
    }
}

}  // namespace uart

}  // namespace comm
