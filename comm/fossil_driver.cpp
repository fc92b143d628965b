#include "comm/fossil_driver.h"

#include <cstring>
#include <new>

#include "pc/cpu.h"

namespace comm {

namespace {

FossilDriverState gFossil;

constexpr uint16_t NO_RING = 0xFFFF;
constexpr uint8_t COM_PORTS = 8;

pc::Regs call(uint8_t fn, PortHandle port, uint8_t al = 0) {
    pc::Regs r;
    r.ax = uint16_t((fn << 8) | al);
    r.dx = port->comIndex;
    pc::intr(0x14, r);
    return r;
}

// Function 03h: AL is the modem status, AH the line status.
pc::Regs statusCall(PortHandle port) {
    const pc::Regs r = call(fossil_fn::STATUS, port);
    port->modemStatus = r.al();
    port->lineStatus = r.ah();
    return r;
}

struct DriverInfo {
    uint16_t inSize, inFree, outSize, outFree;
    uint8_t lineSettings;
};

// Function 1Bh into a buffer filled with FFh first, so fields a driver does
// not fill read as "unknown" rather than as stale values.
DriverInfo driverInfo(PortHandle port) {
    if (gFossil.infoBuffer.isNil()) gFossil.infoBuffer = allocFar(FOSSIL_INFO_SIZE);
    DriverInfo info{0, 0, 0, 0, 0};
    if (gFossil.infoBuffer.isNil()) return info;
    uint8_t* buf = pc::ptr(gFossil.infoBuffer);
    std::memset(buf, 0xFF, FOSSIL_INFO_SIZE);
    pc::Regs r;
    r.ax = uint16_t(fossil_fn::DRIVER_INFO << 8);
    r.cx = FOSSIL_INFO_SIZE;
    r.dx = port->comIndex;
    r.es = gFossil.infoBuffer.seg;
    r.di = gFossil.infoBuffer.off;
    pc::intr(0x14, r);
    auto word = [buf](uint16_t off) { return uint16_t(buf[off] | (buf[off + 1] << 8)); };
    info.inSize = word(fossil_info::INPUT_SIZE);
    info.inFree = word(fossil_info::INPUT_FREE);
    info.outSize = word(fossil_info::OUTPUT_SIZE);
    info.outFree = word(fossil_info::OUTPUT_FREE);
    info.lineSettings = buf[fossil_info::LINE_SETTINGS];
    return info;
}

int baudCode(int32_t baud) {
    for (int code = 0; code < 8; ++code)
        if (FOSSIL_BAUD_RATES[code] == baud) return code;
    return -1;
}

uint8_t softwareFlowBits(uint8_t swFlowOptions) {
    return uint8_t(((swFlowOptions & 0x02) ? 0x01 : 0) | ((swFlowOptions & 0x01) ? 0x08 : 0));
}

void report(PortHandle port, uint16_t code) { fossil::reportError(port, code); }

void initialiseRecord(PortHandle port, uint8_t comIndex, uint8_t slot) {
    port->comIndex = comIndex;
    port->tableSlot = slot;
    port->inSize = port->outSize = NO_RING;
    port->inCount = port->outCount = 0;
    port->ringsInRecord = false;
    port->outputBuffered = false;
    port->txIdle = true;
    port->xonChar = 0x11;
    port->xoffChar = 0x13;
    port->options = uint16_t(option::DEFAULTS | option::FOSSIL_DEFAULTS);
    port->closeProc = codeOf(&fossil::closePort);
    port->errorHook = defaultErrorHook();
    port->abortHook = defaultAbortHook();
}

uint8_t takeSlot() {
    for (size_t k = FIRST_FOSSIL_SLOT; k <= PORT_TABLE_SIZE; ++k)
        if (portTable()[k] == nullptr) return uint8_t(k);
    return 0;
}

void release(PortHandle& port) {
    if (port == nullptr) return;
    if (port->tableSlot >= 1 && port->tableSlot <= PORT_TABLE_SIZE &&
        portTable()[port->tableSlot] == port)
        portTable()[port->tableSlot] = nullptr;
    freeFar(farOf(port));
    port = nullptr;
}

}  // namespace

FossilDriverState& fossilDriver() { return gFossil; }

void resetFossilDriver() { gFossil = FossilDriverState{}; }

void startFossilDriver() {
    resetFossilDriver();
    selectFossilDriver();
}

void selectFossilDriver() {
    DeviceOps& ops = deviceOps();
    ops.openPort = fossil::openPort;
    ops.openPortKeep = fossil::openPortKeep;
    ops.closePort = fossil::closePort;
    ops.setLine = fossil::setLine;
    ops.getLine = fossil::getLine;
    ops.setModemControl = fossil::setModemControl;
    ops.getModemControl = fossil::getModemControl;
    ops.getChar = fossil::getChar;
    ops.peekChar = fossil::peekChar;
    ops.putChar = fossil::putChar;
    // startTransmitter stays as it is: the FOSSIL sends by itself and the
    // port layer never starts a port without rings.
    ops.charReady = fossil::charReady;
    ops.transmitReady = fossil::transmitReady;
    ops.sendBreak = fossil::sendBreak;
    ops.activatePort = fossil::activatePort;
    ops.deactivatePort = fossil::deactivatePort;
    ops.saveUartState = fossil::saveUartState;
    ops.restoreUartState = fossil::restoreUartState;
    ops.reportError = fossil::reportError;
    ops.readLineStatus = fossil::readLineStatus;
    ops.readModemStatus = fossil::readModemStatus;
    ops.setHardwareFlow = fossil::setHardwareFlow;
    ops.hardwareFlowState = fossil::hardwareFlowState;
    ops.setSoftwareFlow = fossil::setSoftwareFlow;
    ops.softwareFlowState = fossil::softwareFlowState;
    ops.setFlowChars = fossil::setFlowChars;
    ops.bufferStatus = fossil::bufferStatus;
    ops.flushBuffers = fossil::flushBuffers;
    ops.setComResources = fossil::setComResources;
    ops.putCharRaw = fossil::putChar;
}

namespace fossil {

void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t, uint16_t) {
    asyncStatus() = 0;
    port = nullptr;
    if (comIndex >= COM_PORTS) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    pc::Regs r;
    r.ax = uint16_t(fossil_fn::INITIALISE << 8);
    r.bx = 0;
    r.dx = comIndex;
    pc::intr(0x14, r);
    if (r.ax != FOSSIL_SIGNATURE) {
        asyncStatus() = status::NO_FOSSIL;
        return;
    }
    const pc::FarPtr record = allocFar(sizeof(PortRecord));
    if (record.isNil()) {
        asyncStatus() = status::OUT_OF_MEMORY;
        return;
    }
    PortHandle p = new (pc::ptr(record)) PortRecord{};
    const uint8_t slot = takeSlot();
    if (slot == 0) {
        release(p);
        asyncStatus() = status::NO_FREE_SLOT;
        return;
    }
    initialiseRecord(p, comIndex, slot);
    portTable()[slot] = p;
    {
        int32_t baud = 0;  // getLine keeps what it reads in the record
        uint8_t parity = 0, dataBits = 0, stopBits = 0;
        fossil::getLine(p, baud, parity, dataBits, stopBits, true);
    }
    port = p;
}

void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
    fossil::openPortKeep(port, comIndex, inSize, outSize);
    if (port == nullptr) return;
    fossil::setLine(port, baud, parity, dataBits, stopBits);
    if (asyncStatus() != 0) {
        const uint16_t failure = asyncStatus();
        call(fossil_fn::DEINITIALISE, port);
        release(port);
        asyncStatus() = failure;
        return;
    }
    port->options = uint16_t((options & ~option::PROTECTED) | (port->options & option::PROTECTED));
}

void closePort(PortHandle& port) {
    if (port == nullptr) return;
    call(fossil_fn::DEINITIALISE, port);
    release(port);
}

void setLine(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    asyncStatus() = 0;
    const int code = baudCode(baud != 0 ? baud : port->baud);
    if (code < 0) {
        report(port, status::BAD_BAUD);
        return;
    }
    uint8_t parityCode = 0;
    switch (parity) {
        case parity::NONE: parityCode = 0; break;
        case parity::ODD: parityCode = 1; break;
        case parity::EVEN: parityCode = 3; break;
        default: report(port, status::BAD_PARITY); return;
    }
    if (dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        report(port, ERROR_CLASS + status::BAD_ARGUMENT);
        return;
    }
    const uint8_t al =
        uint8_t(code * 32 + parityCode * 8 + (stopBits - 1) * 4 + (dataBits - 5));
    pc::Regs r;
    r.ax = uint16_t((fossil_fn::SET_LINE << 8) | al);
    r.dx = uint16_t(port->comIndex & 7);
    const uint16_t sent = r.ax;
    pc::intr(0x14, r);
    if (r.ax == sent) {
        report(port, status::FOSSIL_REFUSED_LINE);
        return;
    }
    if (baud != 0) port->baud = baud;
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
}

void getLine(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
             bool fromHardware) {
    if (fromHardware) {
        const DriverInfo info = driverInfo(port);
        port->baud = FOSSIL_BAUD_RATES[(info.lineSettings >> 5) & 7];
        port->parity = parity::NONE;
        port->dataBits = 8;
        port->stopBits = 1;
    }
    baud = port->baud;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
}

void setModemControl(PortHandle port, bool dtr, bool rts) {
    call(fossil_fn::SET_DTR, port, dtr ? 1 : 0);
    // The interface has no RTS call: RTS is only remembered.
    port->modemControl = uint8_t((dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
}

void getModemControl(PortHandle port, bool& dtr, bool& rts) {
    report(port, ERROR_CLASS + status::NOT_AVAILABLE);
    dtr = true;
    rts = true;
}

void getChar(PortHandle port, uint8_t& ch) {
    asyncStatus() = 0;
    if (!fossil::charReady(port)) {
        // 255 as from the UART driver, so callers see one contract.
        ch = 255;
        report(port, ERROR_CLASS + status::BUFFER_EMPTY);
        return;
    }
    const pc::Regs r = call(fossil_fn::RECEIVE_WAIT, port);
    if ((r.ah() & 0x07) == 0x07) {
        ch = 255;
        report(port, ERROR_CLASS + status::TIMED_OUT);
        return;
    }
    ch = r.al();
    port->lineStatus = r.ah();
}

void peekChar(PortHandle port, uint8_t& ch, uint16_t n) {
    asyncStatus() = 0;
    if (n != 1) {
        ch = 255;
        report(port, ERROR_CLASS + status::BAD_ARGUMENT);
        return;
    }
    const pc::Regs r = call(fossil_fn::PEEK, port);
    if (r.ax == 0xFFFF) {
        ch = 255;
        report(port, ERROR_CLASS + status::BUFFER_EMPTY);
        return;
    }
    ch = r.al();
    port->lineStatus = r.ah();
}

void putChar(PortHandle port, uint8_t ch) {
    // Transmit without waiting: the door asks transmitReady first, and a
    // send that never blocks cannot hang the door on a stuck line.
    asyncStatus() = 0;
    const pc::Regs r = call(fossil_fn::TRANSMIT_NO_WAIT, port, ch);
    if (r.ax == 0) report(port, ERROR_CLASS + status::BUFFER_FULL);
}

bool charReady(PortHandle port) { return (statusCall(port).ah() & 0x01) != 0; }

bool transmitReady(PortHandle port) { return (statusCall(port).ah() & 0x20) != 0; }

void sendBreak(PortHandle port) { report(port, ERROR_CLASS + status::NOT_AVAILABLE); }

void activatePort(PortHandle, bool) {}
void deactivatePort(PortHandle, bool) {}
void saveUartState(PortHandle, SavedUartState&) {}
void restoreUartState(PortHandle, const SavedUartState&) {}

void reportError(PortHandle port, uint16_t code) { reportErrorCommon(port, code); }

uint8_t readLineStatus(PortHandle port) { return statusCall(port).ah(); }

uint8_t readModemStatus(PortHandle port) { return statusCall(port).al(); }

void setHardwareFlow(PortHandle port, bool enable, uint16_t, uint16_t, uint8_t flowOptions) {
    asyncStatus() = 0;
    if (!enable) {
        call(fossil_fn::FLOW_CONTROL, port, softwareFlowBits(port->swFlowOptions));
        port->hwRxMask = 0;
        return;
    }
    if ((flowOptions & 0x0A) != 0x0A) {
        report(port, status::BAD_ARGUMENT);
        return;
    }
    call(fossil_fn::FLOW_CONTROL, port, uint8_t(0x02 | softwareFlowBits(port->swFlowOptions)));
    port->hwRxMask = 1;
}

uint8_t hardwareFlowState(PortHandle port) { return port->hwRxMask == 1 ? 1 : 0; }

void setSoftwareFlow(PortHandle port, bool enable, uint16_t, uint16_t, uint8_t flowOptions) {
    asyncStatus() = 0;
    uint8_t al = enable ? softwareFlowBits(flowOptions) : 0;
    if (port->hwRxMask == 1) al = uint8_t(al | 0x02);
    call(fossil_fn::FLOW_CONTROL, port, al);
    port->swFlowOptions = enable ? flowOptions : 0;
}

uint8_t softwareFlowState(PortHandle port) { return port->swFlowOptions != 0 ? 1 : 0; }

void setFlowChars(PortHandle port, uint8_t, uint8_t, bool) {
    report(port, ERROR_CLASS + status::NOT_AVAILABLE);
}

void bufferStatus(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                  uint16_t& outUsed) {
    const DriverInfo info = driverInfo(port);
    const bool oneShort = (port->options & option::FOSSIL_COUNT_ONE_SHORT) != 0;
    inFree = info.inFree;
    inUsed = uint16_t(info.inSize - info.inFree);
    if (port->options & option::FOSSIL_EXACT_FREE) {
        outFree = info.outFree;
        if (oneShort && info.outFree == uint16_t(info.outSize - 1)) outFree = info.outSize;
    } else {
        outFree = 0;
        if (info.outSize != 0 && uint32_t(info.outFree) * 100 / info.outSize > 90) outFree = 0xFFFF;
    }
    outUsed = uint16_t(info.outSize - info.outFree);
    if (oneShort && outUsed == 1) outUsed = 0;
}

void flushBuffers(PortHandle port, bool flushIn, bool flushOut) {
    if (flushIn) call(fossil_fn::PURGE_INPUT, port);
    if (flushOut) call(fossil_fn::PURGE_OUTPUT, port);
}

void setComResources(uint8_t, uint16_t, uint8_t, uint8_t) {
    asyncStatus() = ERROR_CLASS + status::NOT_AVAILABLE;
}

}  // namespace fossil

}  // namespace comm
