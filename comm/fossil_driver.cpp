/*
 * Drives a serial port by loading registers and raising the FOSSIL interrupt, and gathers the
 * operations in one table for selectDriver to install. Opening initialises the port, allocates its
 * record in conventional memory, takes a table slot and reads the line rate; closing deinitialises
 * the port, then clears the slot and frees the record. The data queues are the FOSSIL's, so the
 * record holds settings, flow state and the last status bytes. Failures are left in asyncStatus().
 * Two far buffers, made at first use, serve every port: one for driver information, one for block
 * transfers.
 */
#include "comm/fossil_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pc/cpu.h"
#include "pc/fossil.h"
#include "runtime/module_reset.h"

namespace comm {

namespace fossil {
namespace {

FossilDriverState gFossil;
const runtime::ModuleReset registeredReset{runtime::Layer::COMM, resetFossilDriver};

// Stored as both ring sizes of a record, because the queues are not in the record.
constexpr uint16_t NO_RING = 0xFFFF;
constexpr uint16_t NO_CHAR = 0xFFFF;  // function 0Ch: nothing waiting
constexpr uint8_t COM_PORTS = 8;

// Puts the function in AH, `al` in AL and the port in DX, and returns the registers as the
// interrupt left them. Function 03h with AL 0 goes out as AX 0300h.
pc::Regs call(uint8_t fn, PortHandle port, uint8_t al = 0) {
    pc::Regs r;
    r.ax = uint16_t((fn << 8) | al);
    r.dx = port->comIndex;
    pc::intr(pc::fossil::INT_FOSSIL, r);
    return r;
}

// Function 03h: AL is the modem status, AH the line status.
pc::Regs statusCall(PortHandle port) {
    const pc::Regs r = call(pc::fossil::fn::STATUS, port);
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
    // Allocated once and kept for later calls.
    if (gFossil.infoBuffer.isNil()) gFossil.infoBuffer = allocFar(pc::fossil::info::SIZE);
    DriverInfo info{0, 0, 0, 0, 0};
    // Without the buffer every field is zero, which bufferStatus turns into no room and nothing
    // queued.
    if (gFossil.infoBuffer.isNil()) return info;
    uint8_t* buf = pc::ptr(gFossil.infoBuffer);
    std::memset(buf, 0xFF, pc::fossil::info::SIZE);
    pc::Regs r;
    r.ax = uint16_t(pc::fossil::fn::DRIVER_INFO << 8);
    r.cx = pc::fossil::info::SIZE;
    r.dx = port->comIndex;
    r.es = gFossil.infoBuffer.seg;
    r.di = gFossil.infoBuffer.off;
    pc::intr(pc::fossil::INT_FOSSIL, r);
    // Words are stored low byte first: bytes 34h 12h read as 1234h.
    auto word = [buf](uint16_t off) { return uint16_t(buf[off] | (buf[off + 1] << 8)); };
    info.inSize = word(pc::fossil::info::IBUFR);
    info.inFree = word(pc::fossil::info::IFREE);
    info.outSize = word(pc::fossil::info::OBUFR);
    info.outFree = word(pc::fossil::info::OFREE);
    info.lineSettings = buf[pc::fossil::info::BAUD];
    return info;
}

// The index of an exact match in BAUD_RATES, which setLine places in the top three bits of AL; -1
// when the rate is not in the table.
int baudCode(int32_t baud) {
    for (int code = 0; code < 8; ++code)
        if (int32_t(pc::fossil::BAUD_RATES[code]) == baud) return code;
    return -1;
}

// The kit's software flow options as the FOSSIL's function 0Fh mask.
uint8_t softwareFlowBits(uint8_t swFlowOptions) {
    return uint8_t(((swFlowOptions & sw_flow::OBEY_XOFF) ? pc::fossil::flow::XON_XOFF_TRANSMIT : 0) |
                   ((swFlowOptions & sw_flow::XOFF_WHEN_FULL) ? pc::fossil::flow::XON_XOFF_RECEIVE : 0));
}

void report(PortHandle port, uint16_t code) { reportErrorCommon(port, code); }

// Searches up to and including PORT_TABLE_SIZE; 0 means that the table is full.
uint8_t takeSlot() {
    for (size_t k = FIRST_FOSSIL_SLOT; k <= PORT_TABLE_SIZE; ++k)
        if (portTable()[k] == nullptr) return uint8_t(k);
    return 0;
}

// The slot is cleared only while it still points at this record, so a record that never got a slot
// can be freed without touching another port's entry.
void release(PortHandle& port) {
    if (port == nullptr) return;
    if (port->tableSlot >= 1 && port->tableSlot <= PORT_TABLE_SIZE &&
        portTable()[port->tableSlot] == port)
        portTable()[port->tableSlot] = nullptr;
    freeFar(farOf(port));
    port = nullptr;
}

// Deinitialising comes first because the call reads the port number from the record that release
// frees. Also reached through closeProc when the port layer closes ports at exit.
void closePort(PortHandle& port) {
    if (port == nullptr) return;
    call(pc::fossil::fn::DEINITIALISE, port);
    release(port);
}

// A baud of 0 keeps the rate in the record. The record changes only after the FOSSIL has accepted
// the settings, so a refused call leaves the old values standing.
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
    // Rate in bits 5-7, parity in 3-4, stop bits in 2, data bits in 0-1. Rate code 7 with no
    // parity, 8 data bits and 1 stop bit gives 224 + 0 + 0 + 3 = 227.
    const uint8_t al =
        uint8_t(code * 32 + parityCode * 8 + (stopBits - 1) * 4 + (dataBits - 5));
    pc::Regs r;
    r.ax = uint16_t((pc::fossil::fn::SET_LINE << 8) | al);
    r.dx = uint16_t(port->comIndex & 7);
    // Kept for comparison: an AX that comes back unchanged counts as a refusal, since an accepted
    // call returns its answer there.
    const uint16_t sent = r.ax;
    pc::intr(pc::fossil::INT_FOSSIL, r);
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
             LineSource source) {
    // Only the rate is taken from the driver, from the top three bits of its settings byte: E3h
    // gives table index 7. The frame is recorded as 8 data bits, no parity, 1 stop bit. Any other
    // source returns what the record already holds.
    if (source == LineSource::HARDWARE) {
        const DriverInfo info = driverInfo(port);
        port->baud = int32_t(pc::fossil::BAUD_RATES[(info.lineSettings >> 5) & 7]);
        port->parity = parity::NONE;
        port->dataBits = 8;
        port->stopBits = 1;
    }
    baud = port->baud;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
}

void initialiseRecord(PortHandle port, uint8_t comIndex, uint8_t slot) {
    port->comIndex = comIndex;
    port->tableSlot = slot;
    port->inSize = port->outSize = NO_RING;
    port->inCount = port->outCount = 0;
    // Makes putBlock and getBlock in the port layer use the FOSSIL block calls instead of a ring.
    port->ringsInRecord = false;
    port->outputBuffered = false;
    port->txIdle = true;
    port->xonChar = XON;
    port->xoffChar = XOFF;
    port->options = uint16_t(option::DEFAULTS | option::FOSSIL_DEFAULTS);
    // A far code address, so that the exit procedure can close the port without knowing its
    // driver.
    port->closeProc = codeOf(&closePort);
    port->errorHook = defaultErrorHook();
    port->abortHook = defaultAbortHook();
}

// Opens without changing the line settings. The two buffer sizes are ignored because the FOSSIL
// has its own buffers. `port` stays null on every failure, with the reason in asyncStatus().
void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t, uint16_t) {
    asyncStatus() = 0;
    port = nullptr;
    if (comIndex >= COM_PORTS) {
        asyncStatus() = ERROR_CLASS + status::BAD_ARGUMENT;
        return;
    }
    pc::Regs r;
    r.ax = uint16_t(pc::fossil::fn::INITIALISE << 8);
    r.bx = 0;
    r.dx = comIndex;
    pc::intr(pc::fossil::INT_FOSSIL, r);
    // Only the signature in AX shows that a FOSSIL answered the interrupt.
    if (r.ax != pc::fossil::SIGNATURE) {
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
    // From here the exit procedure finds the port and closes it.
    portTable()[slot] = p;
    {
        int32_t baud = 0;  // getLine keeps what it reads in the record
        uint8_t parity = 0, dataBits = 0, stopBits = 0;
        fossil::getLine(p, baud, parity, dataBits, stopBits, LineSource::HARDWARE);
    }
    port = p;
}

// Opens as openPortKeep does, then applies the line settings; if those are refused the port is
// closed again and `port` is null.
void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
    fossil::openPortKeep(port, comIndex, inSize, outSize);
    if (port == nullptr) return;
    fossil::setLine(port, baud, parity, dataBits, stopBits);
    if (asyncStatus() != 0) {
        // Saved before the clean-up and put back after it, so the caller sees why setLine failed.
        const uint16_t failure = asyncStatus();
        call(pc::fossil::fn::DEINITIALISE, port);
        release(port);
        asyncStatus() = failure;
        return;
    }
    // Protected bits keep the values initialiseRecord gave them; all others come from the caller.
    port->options = uint16_t((options & ~option::PROTECTED) | (port->options & option::PROTECTED));
}

void setModemControl(PortHandle port, bool dtr, bool rts) {
    call(pc::fossil::fn::DTR, port, dtr ? 1 : 0);
    // The interface has no RTS call: RTS is only remembered.
    port->modemControl = uint8_t((dtr ? pc::Mcr::DTR : 0) | (rts ? pc::Mcr::RTS : 0));
}

void getModemControl(PortHandle port, bool& dtr, bool& rts) {
    report(port, ERROR_CLASS + status::NOT_AVAILABLE);
    dtr = true;
    rts = true;
}

// Asks charReady first because the receive call waits for a character; an empty buffer is reported
// at once instead.
void getChar(PortHandle port, uint8_t& ch) {
    asyncStatus() = 0;
    if (!charReady(port)) {
        // 255 as from the UART driver, so callers see one contract.
        ch = 255;
        report(port, ERROR_CLASS + status::BUFFER_EMPTY);
        return;
    }
    const pc::Regs r = call(pc::fossil::fn::RECEIVE_WAIT, port);
    if ((r.ah() & 0x07) == 0x07) {
        ch = 255;
        report(port, ERROR_CLASS + status::TIMED_OUT);
        return;
    }
    ch = r.al();
    port->lineStatus = r.ah();
}

// Only the next character can be looked at, so any `n` but 1 is refused. The character stays in
// the FOSSIL's buffer.
void peekChar(PortHandle port, uint8_t& ch, uint16_t n) {
    asyncStatus() = 0;
    if (n != 1) {
        ch = 255;
        report(port, ERROR_CLASS + status::BAD_ARGUMENT);
        return;
    }
    const pc::Regs r = call(pc::fossil::fn::PEEK, port);
    // The whole of AX is compared, so a waiting character FFh with another value in AH still
    // counts as a character.
    if (r.ax == NO_CHAR) {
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
    const pc::Regs r = call(pc::fossil::fn::TRANSMIT, port, ch);
    // AX 0 means the character was not taken; the caller still has it to send.
    if (r.ax == 0) report(port, ERROR_CLASS + status::BUFFER_FULL);
}

// Each query also refreshes both status bytes in the record through statusCall.
bool charReady(PortHandle port) { return (statusCall(port).ax & pc::fossil::status::RDA) != 0; }

bool transmitReady(PortHandle port) { return (statusCall(port).ax & pc::fossil::status::THRE) != 0; }

void sendBreak(PortHandle port) { report(port, ERROR_CLASS + status::NOT_AVAILABLE); }

// The FOSSIL sends by itself and owns its vectors and the chip: nothing to
// start, hook or keep.
void startTransmitter(PortHandle) {}
void activatePort(PortHandle, Vector) {}
void deactivatePort(PortHandle, Vector) {}
void saveUartState(PortHandle, SavedUartState&) {}
void restoreUartState(PortHandle, const SavedUartState&) {}

uint8_t readLineStatus(PortHandle port) { return statusCall(port).ah(); }

uint8_t readModemStatus(PortHandle port) { return statusCall(port).al(); }

// Function 0Fh replaces the whole flow mask, so the remembered software flow bits are sent along
// in both directions of the switch. The two levels are ignored.
void setHardwareFlow(PortHandle port, Flow flow, uint16_t, uint16_t, uint8_t flowOptions) {
    asyncStatus() = 0;
    if (flow == Flow::OFF) {
        call(pc::fossil::fn::FLOW_CONTROL, port, softwareFlowBits(port->swFlowOptions));
        port->hwRxMask = 0;
        return;
    }
    // The FOSSIL knows one hardware flow: RTS for receive with CTS for send.
    if ((flowOptions & DOOR_FLOW_OPTIONS) != DOOR_FLOW_OPTIONS) {
        report(port, status::BAD_ARGUMENT);
        return;
    }
    call(pc::fossil::fn::FLOW_CONTROL, port,
         uint8_t(pc::fossil::flow::CTS_RTS | softwareFlowBits(port->swFlowOptions)));
    // Serves as the "hardware flow on" mark that hardwareFlowState and setSoftwareFlow test.
    port->hwRxMask = 1;
}

uint8_t hardwareFlowState(PortHandle port) { return port->hwRxMask == 1 ? 1 : 0; }

void setSoftwareFlow(PortHandle port, Flow flow, uint16_t, uint16_t, uint8_t flowOptions) {
    asyncStatus() = 0;
    const bool enable = flow == Flow::ON;
    uint8_t al = enable ? softwareFlowBits(flowOptions) : 0;
    // Without this bit, changing software flow would switch hardware flow off.
    if (port->hwRxMask == 1) al = uint8_t(al | pc::fossil::flow::CTS_RTS);
    call(pc::fossil::fn::FLOW_CONTROL, port, al);
    port->swFlowOptions = enable ? flowOptions : 0;
}

uint8_t softwareFlowState(PortHandle port) { return port->swFlowOptions != 0 ? 1 : 0; }

void setFlowChars(PortHandle port, uint8_t, uint8_t, XoffHold) {
    report(port, ERROR_CLASS + status::NOT_AVAILABLE);
}

// Sizes and free counts come from the FOSSIL; the used counts are the differences. With
// FOSSIL_COUNT_ONE_SHORT, an empty buffer that shows one byte too few free is corrected: size 1024
// with 1023 free gives 0 used, and 1024 free when exact counts are on.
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
        // Without exact counts the answer is all or nothing: above 90 percent free passes any
        // length check, anything less gives 0. Of 1024 bytes, 932 free makes 91 and passes, 931
        // makes 90 and does not. The product needs 32 bits.
        if (info.outSize != 0 && uint32_t(info.outFree) * 100 / info.outSize > 90) outFree = 0xFFFF;
    }
    outUsed = uint16_t(info.outSize - info.outFree);
    if (oneShort && outUsed == 1) outUsed = 0;
}

void flushBuffers(PortHandle port, BufferSet which) {
    // Separate tests, so a set holding both purges both.
    if (has(which, BufferSet::INPUT)) call(pc::fossil::fn::PURGE_INPUT, port);
    if (has(which, BufferSet::OUTPUT)) call(pc::fossil::fn::PURGE_OUTPUT, port);
}

void setComResources(uint8_t, uint16_t, uint8_t, uint8_t) {
    // There is no port to report through, so the status is set directly.
    asyncStatus() = ERROR_CLASS + status::NOT_AVAILABLE;
}


// putCharRaw shares putChar, as there is no ring here to bypass.
constexpr DeviceOps FOSSIL_OPS{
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

}  // namespace
}  // namespace fossil

using fossil::gFossil;

// With nil pointers, driverInfo and transferBuffer allocate anew at their next use.
void resetFossilDriver() { gFossil = FossilDriverState{}; }

namespace {

// The conventional-memory buffer for bytes the FOSSIL cannot address (the
// host's own buffers), made at first use; nil when DOS has no room.
pc::FarPtr transferBuffer() {
    if (gFossil.transferBuffer.isNil()) gFossil.transferBuffer = allocFar(FOSSIL_TRANSFER_SIZE);
    return gFossil.transferBuffer;
}

// One block call, 18h (read) or 19h (write), on bytes the FOSSIL can address.
uint16_t blockCall(uint8_t function, PortHandle port, pc::FarPtr at, uint16_t n) {
    pc::Regs r;
    r.ax = uint16_t(function << 8);
    r.cx = n;
    r.dx = port->comIndex;
    r.es = at.seg;
    r.di = at.off;
    pc::intr(pc::fossil::INT_FOSSIL, r);
    // Capped at the count asked for, so callers can use the result as a copy length or an advance
    // without passing the end of their data.
    return std::min(r.ax, n);
}

// Bytes in the PC's memory are handed over where they are; the rest go
// through the transfer buffer.
uint16_t writeSome(PortHandle port, const uint8_t* data, uint16_t n) {
    // May take fewer than `n` bytes, either because the FOSSIL does or because of the transfer
    // buffer's size; fossilWriteBlock loops for the rest.
    if (inPcMemory(data, n)) return blockCall(pc::fossil::fn::WRITE_BLOCK, port, farOf(data), n);
    const pc::FarPtr buffer = transferBuffer();
    if (buffer.isNil()) return 0;
    n = std::min(n, FOSSIL_TRANSFER_SIZE);
    std::memcpy(pc::ptr(buffer), data, n);
    return blockCall(pc::fossil::fn::WRITE_BLOCK, port, buffer, n);
}

}  // namespace

// Into `data` where it is when the FOSSIL can address it, otherwise through
// the transfer buffer.
uint16_t fossilReadBlock(PortHandle port, uint8_t* data, uint16_t max) {
    if (inPcMemory(data, max)) return blockCall(pc::fossil::fn::READ_BLOCK, port, farOf(data), max);
    const pc::FarPtr buffer = transferBuffer();
    if (buffer.isNil()) return 0;
    // One call brings at most FOSSIL_TRANSFER_SIZE bytes this way, even when `max` is larger, and
    // only the bytes received are copied out.
    const uint16_t got =
        blockCall(pc::fossil::fn::READ_BLOCK, port, buffer, std::min(max, FOSSIL_TRANSFER_SIZE));
    std::memcpy(data, pc::ptr(buffer), got);
    return got;
}

uint16_t fossilWriteBlock(PortHandle port, const uint8_t* data, uint16_t len) {
    uint16_t sent = 0;
    // With room in the FOSSIL, 2500 bytes from outside PC memory go as 1024, 1024 and 452.
    while (sent < len) {
        const uint16_t n = writeSome(port, data + sent, uint16_t(len - sent));
        // Zero covers a full FOSSIL and a missing transfer buffer alike; going on would loop
        // without progress.
        if (n == 0) break;
        sent = uint16_t(sent + n);
    }
    return sent;
}

void startFossilDriver() {
    resetFossilDriver();
    selectFossilDriver();
}

// Swaps only the operations table; buffers already allocated stay in use.
void selectFossilDriver() { selectDriver(Driver::FOSSIL, fossil::FOSSIL_OPS); }


}  // namespace comm
