#include "comm/port.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "comm/fossil_driver.h"
#include "comm/uart_driver.h"
#include "pc/cpu.h"
#include "runtime/heap.h"
#include "runtime/module_reset.h"

namespace comm {

namespace {

PortLayerState gState;

// Code addresses handed out for host procedures, so a record can keep a far
// pointer to a hook. One stub per procedure, made on first use.
struct CodeAddresses {
    std::vector<std::pair<void*, pc::FarPtr>> known;
};
CodeAddresses gCode;
const runtime::ModuleReset registeredReset{runtime::Layer::COMM, resetPortLayer};

// A machine booted again since has no stubs of ours left; the address is
// made anew then.
template <class Fn>
pc::FarPtr remember(void* key, Fn makeHandler) {
    for (auto& [k, stub] : gCode.known) {
        if (k != key) continue;
        if (!pc::hasStub(stub)) stub = pc::installStub(makeHandler());
        return stub;
    }
    const pc::FarPtr stub = pc::installStub(makeHandler());
    gCode.known.emplace_back(key, stub);
    return stub;
}

bool neverAbort() { return false; }
void ignoreError(pc::FarPtr, uint16_t&) {}

// ---- the "not open" defaults of every slot --------------------------------
void notOpen() { asyncStatus() = status::PORT_NOT_OPEN; }
void notOpenPutChar(PortHandle, uint8_t) { notOpen(); }

constexpr DeviceOps NOT_OPEN_OPS{
    .openPort = [](PortHandle&, uint8_t, int32_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t,
                   uint16_t) { notOpen(); },
    .openPortKeep = [](PortHandle&, uint8_t, uint16_t, uint16_t) { notOpen(); },
    .closePort = [](PortHandle&) { notOpen(); },
    .setLine = [](PortHandle, int32_t, uint8_t, uint8_t, uint8_t) { notOpen(); },
    .getLine = [](PortHandle, int32_t&, uint8_t&, uint8_t&, uint8_t&, LineSource) { notOpen(); },
    .setModemControl = [](PortHandle, bool, bool) { notOpen(); },
    .getModemControl = [](PortHandle, bool&, bool&) { notOpen(); },
    .getChar = [](PortHandle, uint8_t&) { notOpen(); },
    .peekChar = [](PortHandle, uint8_t&, uint16_t) { notOpen(); },
    .putChar = notOpenPutChar,
    .startTransmitter = [](PortHandle) { notOpen(); },
    .charReady = [](PortHandle) { notOpen(); return false; },
    .transmitReady = [](PortHandle) { notOpen(); return false; },
    .sendBreak = [](PortHandle) { notOpen(); },
    .activatePort = [](PortHandle, Vector) { notOpen(); },
    .deactivatePort = [](PortHandle, Vector) { notOpen(); },
    .saveUartState = [](PortHandle, SavedUartState&) { notOpen(); },
    .restoreUartState = [](PortHandle, const SavedUartState&) { notOpen(); },
    // No driver has a say yet, but storing the code is always safe.
    .reportError = reportErrorCommon,
    .readLineStatus = [](PortHandle) { notOpen(); return uint8_t(0); },
    .readModemStatus = [](PortHandle) { notOpen(); return uint8_t(0); },
    .setHardwareFlow = [](PortHandle, Flow, uint16_t, uint16_t, uint8_t) { notOpen(); },
    .hardwareFlowState = [](PortHandle) { notOpen(); return uint8_t(0); },
    .setSoftwareFlow = [](PortHandle, Flow, uint16_t, uint16_t, uint8_t) { notOpen(); },
    .softwareFlowState = [](PortHandle) { notOpen(); return uint8_t(0); },
    .setFlowChars = [](PortHandle, uint8_t, uint8_t, XoffHold) { notOpen(); },
    .bufferStatus = [](PortHandle, uint16_t&, uint16_t&, uint16_t&, uint16_t&) { notOpen(); },
    .flushBuffers = [](PortHandle, BufferSet) { notOpen(); },
    .setComResources = [](uint8_t, uint16_t, uint8_t, uint8_t) { notOpen(); },
    .putCharRaw = notOpenPutChar,  // the same stub as putChar
};

bool isWaitEnd(uint16_t code) { return code == status::TIMED_OUT || code == status::ABORTED; }

// After a timed wait: a time-out or an abort is reported with its class.
void reportWaitEnd(PortHandle port) {
    if (isWaitEnd(asyncStatus())) reportError(port, uint16_t(asyncStatus() + ERROR_CLASS));
}

pc::FarPtr linearToFar(uint32_t linear) {
    return pc::FarPtr{uint16_t(linear & 0xF), uint16_t(linear >> 4)};
}

}  // namespace

PortLayerState& portLayer() { return gState; }

void resetPortLayer() {
    gState = PortLayerState{};
    gState.deviceOps = &NOT_OPEN_OPS;
    gCode = CodeAddresses{};
}

void selectDriver(Driver driver, const DeviceOps& ops) {
    gState.driver = driver;
    gState.deviceOps = &ops;
}

void startPortLayer() {
    resetPortLayer();
    gState.previousExitProc = runtime::installExitProc(portExitProcedure);
    gState.exitProcInstalled = true;
}

void portExitProcedure() {
    runtime::exitState().exitProc = gState.previousExitProc;
    gState.exitProcInstalled = false;
    for (size_t slot = 1; slot <= PORT_TABLE_SIZE; ++slot)
        if (gState.portTable[slot] != nullptr) callCloseProc(gState.portTable[slot]);
}

// ---- code addresses and calls through them --------------------------------

pc::FarPtr codeOf(AbortHook hook) {
    return remember(reinterpret_cast<void*>(hook), [hook] {
        return [hook](pc::Regs& r) { r.setAl(hook() ? 1 : 0); };
    });
}

pc::FarPtr codeOf(ErrorHook hook) {
    // userData in DX:AX, the code in CX (in and out).
    return remember(reinterpret_cast<void*>(hook), [hook] {
        return [hook](pc::Regs& r) {
            uint16_t code = r.cx;
            hook(pc::FarPtr{r.ax, r.dx}, code);
            r.cx = code;
        };
    });
}

pc::FarPtr codeOf(CloseProc proc) {
    // The record at DS:SI.
    return remember(reinterpret_cast<void*>(proc), [proc] {
        return [proc](pc::Regs& r) {
            PortHandle port = portAt(pc::FarPtr{r.si, r.ds});
            proc(port);
        };
    });
}

pc::FarPtr defaultAbortHook() { return codeOf(&neverAbort); }

pc::FarPtr defaultErrorHook() { return codeOf(&ignoreError); }

bool callAbortHook(PortHandle port) {
    if (port == nullptr || port->abortHook.get().isNil()) return false;
    pc::Regs r;
    pc::farCall(port->abortHook, r);
    return r.al() != 0;
}

void callErrorHook(PortHandle port, uint16_t& code) {
    if (port == nullptr || port->errorHook.get().isNil()) return;
    pc::Regs r;
    r.ax = port->errorHookData.get().off;
    r.dx = port->errorHookData.get().seg;
    r.cx = code;
    pc::farCall(port->errorHook, r);
    code = r.cx;
}

void callCloseProc(PortHandle& port) {
    if (port == nullptr) return;
    const pc::FarPtr code = port->closeProc;
    const pc::FarPtr record = farOf(port);
    port = nullptr;  // the driver clears the table slot itself
    if (code.isNil()) return;
    pc::Regs r;
    r.si = record.off;
    r.ds = record.seg;
    pc::farCall(code, r);
}

void reportErrorCommon(PortHandle port, uint16_t code) {
    asyncStatus() = code;
    if (port == nullptr) return;
    if (!port->errorHook.get().isNil() && !(port->errorHook == defaultErrorHook()))
        callErrorHook(port, asyncStatus());
    if (port->stripErrorClass) asyncStatus() = asyncStatus() % ERROR_CLASS;
}

// ---- conventional memory ---------------------------------------------------

pc::FarPtr allocFar(uint32_t bytes) {
    // A port that cannot get its memory is a status for the caller (8), never
    // the end of the program, whatever the heap's own setting.
    runtime::HeapState& heap = runtime::heapState();
    const bool failReturnsNil = heap.failReturnsNil;
    runtime::setHeapFailReturnsNil(true);
    const pc::FarPtr block = runtime::allocateZeroed(bytes);
    runtime::setHeapFailReturnsNil(failReturnsNil);
    return block;
}

void freeFar(pc::FarPtr block) {
    if (!block.isNil()) runtime::release(block);
}

PortHandle portAt(pc::FarPtr p) {
    if (p.isNil()) return nullptr;
    return std::launder(reinterpret_cast<PortRecord*>(pc::ptr(p)));
}

pc::FarPtr farOf(const void* hostPtrIntoMemory) {
    const auto* base = pc::linearPtr(0);
    const auto* at = static_cast<const uint8_t*>(hostPtrIntoMemory);
    assert(at >= base && at < base + pc::MEMORY_SIZE);
    return linearToFar(uint32_t(at - base));
}

bool inPcMemory(const void* p, size_t n) {
    const auto* base = pc::linearPtr(0);
    const auto* at = static_cast<const uint8_t*>(p);
    return at >= base && at <= base + pc::MEMORY_SIZE && n <= size_t(base + pc::MEMORY_SIZE - at);
}

// ---- port-layer operations -------------------------------------------------

bool carrierPresent(PortHandle port) {
    // Asked before every write. The UART driver keeps the modem status its
    // interrupt handler merged in the port record; looking at DCD there
    // takes nothing away from the delta bits and no IRQ can come between
    // two plain reads, so no guard (and no delivery point) is needed.
    if (activeDriver() == Driver::UART)
        return (port->modemStatus & modem_status::DCD) != 0;
    pc::InterruptGuard guard;
    const uint8_t status = readModemStatus(port);
    port->modemStatus = status & 0xFF;  // nothing cleared: the delta bits stay for their reader
    return (status & modem_status::DCD) != 0;
}

bool transmitterEmpty(PortHandle port) {
    return (readLineStatus(port) & line_status::TRANSMITTER_EMPTY) != 0;
}

void setDtr(PortHandle port, bool on) {
    setModemControl(port, on, (port->modemControl & pc::Mcr::RTS) != 0);
}

void setRts(PortHandle port, bool on) {
    setModemControl(port, (port->modemControl & pc::Mcr::DTR) != 0, on);
}

void purgeInput(PortHandle port) { flushBuffers(port, BufferSet::INPUT); }

void purgeOutput(PortHandle port) { flushBuffers(port, BufferSet::OUTPUT); }

uint16_t outFree(PortHandle port) {
    uint16_t inFree = 0, free = 0, inUsed = 0, outUsed = 0;
    bufferStatus(port, inFree, free, inUsed, outUsed);
    return free;
}

uint16_t outCount(PortHandle port) {
    uint16_t inFree = 0, outFreeCount = 0, inUsed = 0, used = 0;
    bufferStatus(port, inFree, outFreeCount, inUsed, used);
    return used;
}

void setPortOptions(PortHandle port, uint16_t bits) {
    port->options = uint16_t(port->options | (bits & ~option::PROTECTED));
}

void clearPortOptions(PortHandle port, uint16_t bits) {
    port->options = uint16_t(port->options & ~(bits & ~option::PROTECTED));
}

bool portOptionsSet(PortHandle port, uint16_t bits) { return (port->options & bits) == bits; }

void setHardwareFlowOn(PortHandle port, uint16_t offLevel, uint16_t onLevel, uint8_t flowOptions) {
    setHardwareFlow(port, Flow::ON, offLevel, onLevel, flowOptions);
}

void setAbortHook(PortHandle port, AbortHook hook) {
    port->abortHook = hook != nullptr ? codeOf(hook) : defaultAbortHook();
}

void setErrorHook(PortHandle port, ErrorHook hook, pc::FarPtr userData) {
    port->errorHook = hook != nullptr ? codeOf(hook) : defaultErrorHook();
    port->errorHookData = userData;
}

bool waitInterrupted(PortHandle port, const EventTimer& timer) {
    if (timerExpired(timer)) {
        asyncStatus() = status::TIMED_OUT;
        return true;
    }
    if (callAbortHook(port)) {
        asyncStatus() = status::ABORTED;
        return true;
    }
    return false;
}

void putString(PortHandle port, const runtime::ShortString& s) {
    asyncStatus() = 0;
    if (!portOptionsSet(port, option::SEND_WHAT_FITS) && outFree(port) < s.size()) {
        reportError(port, ERROR_CLASS + status::BUFFER_FULL);
        return;
    }
    for (size_t i = 0; i < s.size() && asyncStatus() == 0; ++i) putChar(port, s[i]);
}

namespace {

// Copies n bytes into the transmit ring at outHead, in two pieces when the
// copy passes the end. Called with interrupts disabled.
void copyIntoRing(PortHandle port, const uint8_t* data, uint16_t n) {
    const uint16_t head = port->outHead.get().off;
    const uint16_t room = uint16_t(port->outEnd.get().off - head);
    const uint16_t first = std::min(n, room);
    std::memcpy(pc::ptr(port->outHead), data, first);
    uint16_t next = uint16_t(head + first);
    if (first < n) {
        std::memcpy(pc::ptr(port->outBuffer), data + first, n - first);
        next = uint16_t(port->outBuffer.get().off + (n - first));
    } else if (next == port->outEnd.get().off) {
        next = port->outBuffer.get().off;
    }
    port->outHead = pc::FarPtr{next, port->outHead.get().seg};
    port->outCount = uint16_t(port->outCount + n);
}

}  // namespace

void putBlock(PortHandle port, const uint8_t* data, uint16_t len, uint16_t& sent) {
    asyncStatus() = 0;
    sent = 0;
    if (len == 0) {
        reportError(port, ERROR_CLASS + status::BAD_ARGUMENT);
        return;
    }
    const bool whatFits = portOptionsSet(port, option::SEND_WHAT_FITS);
    if (port->ringsInRecord) {
        const uint16_t free = outFree(port);
        if (!whatFits && free < len) {
            reportError(port, ERROR_CLASS + status::BUFFER_FULL);
            return;
        }
        const uint16_t n = std::min(len, free);
        pc::InterruptGuard guard;
        if (n > 0) {
            copyIntoRing(port, data, n);
            startTransmitter(port);
        }
        sent = n;
        return;
    }
    if (!whatFits && outFree(port) < len) {
        reportError(port, ERROR_CLASS + status::BUFFER_FULL);
        return;
    }
    // Without rings the port is the FOSSIL's: its block write, and a block
    // cut short is reported as the refused byte would have been.
    sent = fossilWriteBlock(port, data, len);
    if (sent < len) reportError(port, ERROR_CLASS + status::BUFFER_FULL);
}

void getBlock(PortHandle port, uint8_t* data, uint16_t max, uint16_t& got) {
    asyncStatus() = 0;
    got = 0;
    if (!port->ringsInRecord) {
        got = fossilReadBlock(port, data, max);
        return;
    }
    // With rings the port is the UART driver's, which settles receive flow
    // and reports line errors for the block as getChar does per character.
    got = uartReadBlock(port, data, max);
}

void drainOutput(PortHandle port, uint16_t ticks) {
    asyncStatus() = 0;
    EventTimer timer;
    newTimer(timer, ticks);
    while (asyncStatus() == 0 && port->outCount != 0 && !waitInterrupted(port, timer))
        waitPass(timer);
    reportWaitEnd(port);
}

int32_t drainTicksFor(uint32_t queued, int32_t baud) {
    if (baud <= 0) baud = 115200;
    // 10 bits a character (start, 8 data, stop), plus 2 seconds of grace.
    const int64_t ms = int64_t(queued) * 10 * 1000 / baud + 2000;
    // 1675/92 ticks a second, rounded up.
    return int32_t((ms * 1675 + 92 * 1000 - 1) / (92 * 1000));
}

void drainUntilSent(PortHandle port, int32_t maxTicks) {
    asyncStatus() = 0;
    if (port == nullptr) return;
    EventTimer timer;
    newTimer(timer, maxTicks);
    // outCount and transmitterEmpty go through the driver, so on a FOSSIL
    // port this watches the FOSSIL's own transmit buffer.
    while (carrierPresent(port) && (outCount(port) != 0 || !transmitterEmpty(port))) {
        if (waitInterrupted(port, timer)) break;
        waitPass(timer);
    }
    reportWaitEnd(port);
}

void drainUntilSent(PortHandle port) {
    if (port == nullptr) {
        asyncStatus() = 0;
        return;
    }
    drainUntilSent(port, drainTicksFor(outCount(port), port->baud));
}

}  // namespace comm
