// The port layer: the record of an open serial port, the table of driver
// operations every caller goes through, the status word of the last serial
// operation, the table of open ports, and the buffered operations built on
// the table (strings, blocks, draining, carrier test).
//
// Where the record lives. A `PortRecord` is a byte-exact, packed record in
// the PC's conventional memory, and so are its two rings: the driver's open
// allocates them there and a `PortHandle` is a host pointer onto those bytes.
// The swap engine saves and restores the door's memory around a DOS shell; a
// record or a ring that came back wrong would break the port exactly as it
// would on the real machine. The procedure fields of the record hold far
// pointers to code (stub addresses in ROM), never host pointers, so the record
// round-trips through a swap file byte for byte.
//
// Start-up. The library keeps code addresses (stubs) in the PC's ROM; a PC
// booted again has none of them, so start the library again after every boot
// (startComm, or startPortLayer / startUartDriver / startTimers as the door
// does).
//
// Waiting. Every wait of this layer polls: each pass asks `waitInterrupted`
// (timer, abort hook) and passes a delivery point of the PC through
// `pc::idle()`, because the UART's interrupt handler only runs at delivery
// points. Callers that release time slices in their own loops do so through
// the same call.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/timers.h"
#include "pc/ascii.h"
#include "pc/memory.h"
#include "pc/uart_regs.h"
#include "runtime/exit_chain.h"
#include "runtime/short_string.h"

namespace comm {

// ---------------------------------------------------------------------------
// Status codes. Failures usually reach `asyncStatus` with ERROR_CLASS added;
// compare codes modulo ERROR_CLASS.
constexpr uint16_t ERROR_CLASS = 10000;

namespace status {
constexpr uint16_t OK = 0;
constexpr uint16_t OUT_OF_MEMORY = 8;
constexpr uint16_t NO_FREE_SLOT = 2900;       // no portTable slot or interrupt entry point
constexpr uint16_t OVERRUN_ERROR = 2901;
constexpr uint16_t PARITY_ERROR = 2902;
constexpr uint16_t FRAMING_ERROR = 2903;
constexpr uint16_t BUFFER_FULL = 2921;        // no room to send, or received characters lost
constexpr uint16_t BUFFER_EMPTY = 2922;
constexpr uint16_t TIMED_OUT = 2923;
constexpr uint16_t ABORTED = 2926;            // the port's abort hook returned true
constexpr uint16_t NO_FOSSIL = 2950;
constexpr uint16_t FOSSIL_REFUSED_LINE = 8900;
constexpr uint16_t BAD_SIZE = 8901;           // buffer size or flow level out of range
constexpr uint16_t BAD_BAUD = 8903;
constexpr uint16_t BAD_ARGUMENT = 8904;       // also: port number outside COM1..COM8, or an
                                              // IRQ line / vector that no COM port can use
constexpr uint16_t PORT_NOT_OPEN = 8905;      // a DeviceOps slot still holds its default
constexpr uint16_t NO_UART = 8906;
constexpr uint16_t BAD_PARITY = 8907;
constexpr uint16_t NOT_AVAILABLE = 8911;      // not available with the FOSSIL driver
}  // namespace status

// ---------------------------------------------------------------------------
// Option bits of PortRecord::options.
namespace option {
constexpr uint16_t SEND_WHAT_FITS = 0x0004;          // putString/putBlock send what fits
constexpr uint16_t RESTORE_STATE_ON_CLOSE = 0x0010;  // closePort puts back the whole savedState
constexpr uint16_t DROP_DTR_ON_CLOSE = 0x0020;       // closePort writes MCR 0
constexpr uint16_t RAISE_DTR_ON_OPEN = 0x0040;       // openPort raises DTR and RTS
constexpr uint16_t IRQ_ON_SECOND_PIC = 0x1000;       // internal, kept by activatePort
constexpr uint16_t FOSSIL_MARK = 0x2000;             // set on every FOSSIL port
constexpr uint16_t FOSSIL_EXACT_FREE = 0x4000;       // bufferStatus: exact transmit free space
constexpr uint16_t FOSSIL_COUNT_ONE_SHORT = 0x8000;  // the FOSSIL counts its buffer one short
constexpr uint16_t DEFAULTS = 0x0077;                // at open
constexpr uint16_t FOSSIL_DEFAULTS = 0xA000;         // added by the FOSSIL driver and the door
constexpr uint16_t PROTECTED = IRQ_ON_SECOND_PIC;    // never changed by set/clearPortOptions
}  // namespace option

// Line settings codes kept in the record.
namespace parity {
constexpr uint8_t NONE = 0, ODD = 1, EVEN = 2, MARK = 3, SPACE = 4;
}

// Modem status bits (readModemStatus) and line status bits (readLineStatus):
// the chip's own MSR and LSR bits, which the FOSSIL driver reports alike.
namespace modem_status {
constexpr uint8_t DELTA_CTS = pc::Msr::DCTS, DELTA_DSR = pc::Msr::DDSR, DELTA_DCD = pc::Msr::DDCD;
constexpr uint8_t CTS = pc::Msr::CTS, DSR = pc::Msr::DSR, RI = pc::Msr::RI, DCD = pc::Msr::DCD;
}  // namespace modem_status
namespace line_status {
constexpr uint8_t DATA_READY = pc::Lsr::DR, OVERRUN = pc::Lsr::OE, PARITY = pc::Lsr::PE,
                  FRAMING = pc::Lsr::FE, BREAK = pc::Lsr::BI, THR_EMPTY = pc::Lsr::THRE,
                  TRANSMITTER_EMPTY = pc::Lsr::TEMT;
}  // namespace line_status

// Flow option bits of setHardwareFlow: which line holds what, and which
// levels are inverted (the held level is the high one).
namespace hw_flow {
constexpr uint8_t DTR_HOLDS_RX = 0x01, RTS_HOLDS_RX = 0x02;  // dropped when the ring fills
constexpr uint8_t DSR_GATES_TX = 0x04, CTS_GATES_TX = 0x08;  // sending waits while low
constexpr uint8_t DTR_INVERTED = 0x10, RTS_INVERTED = 0x20, DSR_INVERTED = 0x40,
                  CTS_INVERTED = 0x80;
constexpr uint8_t RX_MASK = DTR_HOLDS_RX | RTS_HOLDS_RX;
}  // namespace hw_flow
// Flow option bits of setSoftwareFlow.
namespace sw_flow {
constexpr uint8_t XOFF_WHEN_FULL = 0x01;  // send XOFF when the receive ring fills, XON when it empties
constexpr uint8_t OBEY_XOFF = 0x02;       // XOFF from the caller holds sending until XON
}  // namespace sw_flow
using pc::ascii::XON, pc::ascii::XOFF;  // the flow characters a port opens with (setFlowChars changes them)
// Why sending is held (PortRecord::txHoldReason).
namespace tx_hold {
constexpr uint8_t NONE = 0, HARDWARE_FLOW = 1, XOFF = 2;
}

// The door's port: both rings hold 5000 characters; RTS drops when 4000
// characters wait and rises again below 500; sending is held while CTS is low.
constexpr uint16_t DOOR_RING_SIZE = 5000;
constexpr uint16_t DOOR_FLOW_OFF_LEVEL = 4000;
constexpr uint16_t DOOR_FLOW_ON_LEVEL = 500;
constexpr uint8_t DOOR_FLOW_OPTIONS = hw_flow::RTS_HOLDS_RX | hw_flow::CTS_GATES_TX;

// ---------------------------------------------------------------------------
// Records in emulated memory.

// A one-byte truth value as records store it (0 false, anything else true).
struct Flag8 {
    uint8_t raw = 0;
    constexpr operator bool() const { return raw != 0; }
    constexpr Flag8& operator=(bool on) {
        raw = on ? 1 : 0;
        return *this;
    }
};
static_assert(sizeof(Flag8) == 1);

// A field of a byte-exact record: stored as bytes (alignment 1, so a record
// may sit at any address), read and written as its value.
template <class T>
struct Unaligned {
    uint8_t raw[sizeof(T)] = {};
    T get() const {
        T v;
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    operator T() const { return get(); }
    Unaligned& operator=(const T& v) {
        std::memcpy(raw, &v, sizeof v);
        return *this;
    }
};
using Word = Unaligned<uint16_t>;
using Long = Unaligned<int32_t>;
using Far = Unaligned<pc::FarPtr>;
static_assert(sizeof(Word) == 2 && alignof(Word) == 1);
static_assert(sizeof(Far) == 4 && alignof(Far) == 1);

// The UART state found at open (or saved around a DOS shell).
struct SavedUartState {
    uint8_t reserved0 = 0;
    uint8_t interruptEnable = 0;
    uint8_t modemControl = 0;
    uint8_t lineControl = 0;
    uint8_t divisorLow = 0;
    uint8_t divisorHigh = 0;
    uint8_t fifoState = 0;  // IIR as read, 16550A only: bits 6-7 tell the FIFOs were on
    uint8_t reserved7 = 0;
    Far vector;             // the interrupt vector found for the port's vector number
};

struct PortRecord {
    Word base;
    Word options;
    Word inSize;
    Word inCount;
    Word outSize;
    Word outCount;
    Word lostCount;
    Word swOffLevel;
    Word swOnLevel;
    Word hwOffLevel;
    Word hwOnLevel;
    Long baud;
    Far inBuffer, inHead, inTail, inEnd;
    Far outBuffer, outHead, outTail, outEnd;
    Far statusBuffer, statusHead, statusTail, statusEnd;  // never allocated (nil)
    uint8_t comIndex;
    uint8_t vector;
    uint8_t irq;
    uint8_t ierValue;
    uint8_t tableSlot;
    uint8_t isrSlot;
    uint8_t modemStatus;
    uint8_t modemControl;
    uint8_t lineStatus;
    uint8_t lineControl;
    uint8_t swFlowOptions;
    Flag8 txHeldByXoff;
    Flag8 xoffSent;
    uint8_t xonChar;
    uint8_t xoffChar;
    Flag8 breakReceived;
    Flag8 txIdle;
    Flag8 outputBuffered;
    Flag8 txRunning;
    Flag8 ringsInRecord;
    Flag8 statusBufferUsed;
    Flag8 plain8250;
    uint8_t parity;
    uint8_t dataBits;
    uint8_t stopBits;
    uint8_t lastRx;
    uint8_t txHoldReason;  // tx_hold::
    uint8_t hwTxLevels;
    uint8_t hwTxMask;
    uint8_t hwRxLevels;
    uint8_t hwRxMask;
    Flag8 rxHeldByHw;
    // The interrupt controller's mask bits found at open (bit 0: the IRQ's
    // own bit was set, bit 1: the cascade bit was set, bit 7: recorded), put
    // back when the port is deactivated, so an IRQ shared with the board or
    // another port keeps working.
    uint8_t picMaskFound;
    Flag8 stripErrorClass;
    uint8_t reserved2;
    Far closeProc;      // code: the driver's close
    Far errorHook;      // code: called by reportError
    Far errorHookData;  // passed to errorHook
    Far abortHook;      // code: polled by every wait
    SavedUartState savedState;
};


static_assert(sizeof(SavedUartState) == 12);
static_assert(offsetof(SavedUartState, vector) == 8);
static_assert(offsetof(PortRecord, baud) == 22);
static_assert(offsetof(PortRecord, inBuffer) == 26);
static_assert(offsetof(PortRecord, comIndex) == 74);
static_assert(offsetof(PortRecord, rxHeldByHw) == 105);
static_assert(offsetof(PortRecord, closeProc) == 109);
static_assert(offsetof(PortRecord, savedState) == 125);
static_assert(sizeof(PortRecord) == 137 && alignof(PortRecord) == 1);

using PortHandle = PortRecord*;

// Hooks as the caller writes them; the record keeps their code addresses.
using AbortHook = bool (*)();
using ErrorHook = void (*)(pc::FarPtr userData, uint16_t& code);
using CloseProc = void (*)(PortHandle& port);

// ---------------------------------------------------------------------------
// What a bare truth value would say at the call sites of the operations.

// activatePort: put the driver's handler into the port's vector;
// deactivatePort: put back the vector found at open.
enum class Vector : uint8_t { LEAVE, SWAP };
// getLine: the settings kept in the record, or read back from the chip.
enum class LineSource : uint8_t { RECORD, HARDWARE };
enum class Flow : uint8_t { OFF, ON };
// setFlowChars: whether sending held by an XOFF goes on.
enum class XoffHold : uint8_t { KEEP, RELEASE };
// flushBuffers: which rings (bits).
enum class BufferSet : uint8_t { INPUT = 1, OUTPUT = 2, BOTH = 3 };
constexpr bool has(BufferSet set, BufferSet one) { return (uint8_t(set) & uint8_t(one)) != 0; }

// ---------------------------------------------------------------------------
// The table of driver operations, in slot order. Each driver has one as
// constant data; the port layer points at the selected one.
struct DeviceOps {
    void (*openPort)(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity,
                     uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                     uint16_t options);                                                   // 0
    void (*openPortKeep)(PortHandle& port, uint8_t comIndex, uint16_t inSize,
                         uint16_t outSize);                                               // 1
    void (*closePort)(PortHandle& port);                                                  // 2
    void (*setLine)(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits,
                    uint8_t stopBits);                                                    // 3
    void (*getLine)(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                    uint8_t& stopBits, LineSource source);                                // 4
    void (*setModemControl)(PortHandle port, bool dtr, bool rts);                         // 5
    void (*getModemControl)(PortHandle port, bool& dtr, bool& rts);                       // 6
    void (*getChar)(PortHandle port, uint8_t& ch);                                        // 7
    void (*peekChar)(PortHandle port, uint8_t& ch, uint16_t n);                           // 8
    void (*putChar)(PortHandle port, uint8_t ch);                                         // 9
    void (*startTransmitter)(PortHandle port);                                            // 10
    bool (*charReady)(PortHandle port);                                                   // 11
    bool (*transmitReady)(PortHandle port);                                               // 12
    void (*sendBreak)(PortHandle port);                                                   // 13
    void (*activatePort)(PortHandle port, Vector vector);                                 // 14
    void (*deactivatePort)(PortHandle port, Vector vector);                               // 15
    void (*saveUartState)(PortHandle port, SavedUartState& state);                        // 16
    void (*restoreUartState)(PortHandle port, const SavedUartState& state);               // 17
    void (*reportError)(PortHandle port, uint16_t code);                                  // 18
    uint8_t (*readLineStatus)(PortHandle port);                                           // 19
    uint8_t (*readModemStatus)(PortHandle port);                                          // 20
    void (*setHardwareFlow)(PortHandle port, Flow flow, uint16_t offLevel, uint16_t onLevel,
                            uint8_t flowOptions);                                         // 21
    uint8_t (*hardwareFlowState)(PortHandle port);                                        // 22
    void (*setSoftwareFlow)(PortHandle port, Flow flow, uint16_t offLevel, uint16_t onLevel,
                            uint8_t flowOptions);                                         // 23
    uint8_t (*softwareFlowState)(PortHandle port);                                        // 24
    void (*setFlowChars)(PortHandle port, uint8_t xonChar, uint8_t xoffChar,
                         XoffHold hold);                                                  // 25
    void (*bufferStatus)(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                         uint16_t& outUsed);                                              // 26
    void (*flushBuffers)(PortHandle port, BufferSet which);                                 // 27
    void (*setComResources)(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector); // 28
    void (*putCharRaw)(PortHandle port, uint8_t ch);                                      // 29
};
constexpr size_t DEVICE_OPS_SLOTS = 30;
static_assert(sizeof(DeviceOps) == DEVICE_OPS_SLOTS * sizeof(void (*)()));

// Which table is selected.
enum class Driver : uint8_t { NONE, UART, FOSSIL };

constexpr size_t PORT_TABLE_SIZE = 36;      // slots 1..36
constexpr uint8_t FIRST_FOSSIL_SLOT = 9;    // UART ports take 1.., FOSSIL ports 9..

// The port layer's state: one record for the whole run.
struct PortLayerState {
    uint16_t asyncStatus = 0;
    Driver driver = Driver::NONE;
    const DeviceOps* deviceOps = nullptr;  // the selected driver's table
    std::array<PortHandle, PORT_TABLE_SIZE + 1> portTable{};  // [0] unused
    runtime::ExitProc previousExitProc = nullptr;
    bool exitProcInstalled = false;
};
PortLayerState& portLayer();
// Every slot back to "not open", the port table empty, the hook code
// addresses forgotten. Does not touch the exit chain (tests).
void resetPortLayer();
// Module start-up: resetPortLayer, then portExitProcedure at the head of the
// program's exit chain.
void startPortLayer();

inline uint16_t& asyncStatus() { return portLayer().asyncStatus; }
inline const DeviceOps& deviceOps() { return *portLayer().deviceOps; }
inline Driver activeDriver() { return portLayer().driver; }
// Makes `ops` the table every slot call goes through (the drivers' select).
void selectDriver(Driver driver, const DeviceOps& ops);
inline std::array<PortHandle, PORT_TABLE_SIZE + 1>& portTable() { return portLayer().portTable; }

// Closes every port still in the table through its closeProc, after putting
// back the exit procedure it replaced.
void portExitProcedure();

// ---------------------------------------------------------------------------
// The slots, as callers call them (each goes through deviceOps()).
inline void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity,
                     uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                     uint16_t options) {
    deviceOps().openPort(port, comIndex, baud, parity, dataBits, stopBits, inSize, outSize, options);
}
inline void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
    deviceOps().openPortKeep(port, comIndex, inSize, outSize);
}
inline void closePort(PortHandle& port) { deviceOps().closePort(port); }
inline void setLine(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    deviceOps().setLine(port, baud, parity, dataBits, stopBits);
}
inline void getLine(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                    uint8_t& stopBits, LineSource source) {
    deviceOps().getLine(port, baud, parity, dataBits, stopBits, source);
}
inline void setModemControl(PortHandle port, bool dtr, bool rts) { deviceOps().setModemControl(port, dtr, rts); }
inline void getModemControl(PortHandle port, bool& dtr, bool& rts) { deviceOps().getModemControl(port, dtr, rts); }
inline void getChar(PortHandle port, uint8_t& ch) { deviceOps().getChar(port, ch); }
inline void peekChar(PortHandle port, uint8_t& ch, uint16_t n) { deviceOps().peekChar(port, ch, n); }
inline void putChar(PortHandle port, uint8_t ch) { deviceOps().putChar(port, ch); }
inline void startTransmitter(PortHandle port) { deviceOps().startTransmitter(port); }
inline bool charReady(PortHandle port) { return deviceOps().charReady(port); }
inline bool transmitReady(PortHandle port) { return deviceOps().transmitReady(port); }
inline void sendBreak(PortHandle port) { deviceOps().sendBreak(port); }
inline void activatePort(PortHandle port, Vector vector) { deviceOps().activatePort(port, vector); }
inline void deactivatePort(PortHandle port, Vector vector) { deviceOps().deactivatePort(port, vector); }
inline void saveUartState(PortHandle port, SavedUartState& state) { deviceOps().saveUartState(port, state); }
inline void restoreUartState(PortHandle port, const SavedUartState& state) { deviceOps().restoreUartState(port, state); }
inline void reportError(PortHandle port, uint16_t code) { deviceOps().reportError(port, code); }
inline uint8_t readLineStatus(PortHandle port) { return deviceOps().readLineStatus(port); }
inline uint8_t readModemStatus(PortHandle port) { return deviceOps().readModemStatus(port); }
inline void setHardwareFlow(PortHandle port, Flow flow, uint16_t offLevel, uint16_t onLevel, uint8_t flowOptions) {
    deviceOps().setHardwareFlow(port, flow, offLevel, onLevel, flowOptions);
}
inline uint8_t hardwareFlowState(PortHandle port) { return deviceOps().hardwareFlowState(port); }
inline void setSoftwareFlow(PortHandle port, Flow flow, uint16_t offLevel, uint16_t onLevel, uint8_t flowOptions) {
    deviceOps().setSoftwareFlow(port, flow, offLevel, onLevel, flowOptions);
}
inline uint8_t softwareFlowState(PortHandle port) { return deviceOps().softwareFlowState(port); }
inline void setFlowChars(PortHandle port, uint8_t xonChar, uint8_t xoffChar, XoffHold hold) {
    deviceOps().setFlowChars(port, xonChar, xoffChar, hold);
}
inline void bufferStatus(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed) {
    deviceOps().bufferStatus(port, inFree, outFree, inUsed, outUsed);
}
inline void flushBuffers(PortHandle port, BufferSet which) { deviceOps().flushBuffers(port, which); }
inline void setComResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
    deviceOps().setComResources(comIndex, base, irq, vector);
}
inline void putCharRaw(PortHandle port, uint8_t ch) { deviceOps().putCharRaw(port, ch); }

// ---------------------------------------------------------------------------
// Port-layer operations.
bool carrierPresent(PortHandle port);
bool transmitterEmpty(PortHandle port);
void setDtr(PortHandle port, bool on);
void setRts(PortHandle port, bool on);
void purgeInput(PortHandle port);
void purgeOutput(PortHandle port);
uint16_t outFree(PortHandle port);
uint16_t outCount(PortHandle port);
void setPortOptions(PortHandle port, uint16_t bits);
void clearPortOptions(PortHandle port, uint16_t bits);
bool portOptionsSet(PortHandle port, uint16_t bits);
void setHardwareFlowOn(PortHandle port, uint16_t offLevel, uint16_t onLevel, uint8_t flowOptions);
void setAbortHook(PortHandle port, AbortHook hook);
void setErrorHook(PortHandle port, ErrorHook hook, pc::FarPtr userData);
// True with 2923 when the timer ran out, true with 2926 when the abort hook
// says so, otherwise false.
bool waitInterrupted(PortHandle port, const EventTimer& timer);
void putString(PortHandle port, const runtime::ShortString& s);
void putBlock(PortHandle port, const uint8_t* data, uint16_t len, uint16_t& sent);
// Takes up to `max` of the received bytes that wait, without waiting for
// more: from the receive ring in one step (a line error or loss reported
// once for the block, the flow lines settled after it), or with the
// FOSSIL's block read. `got` may be 0.
void getBlock(PortHandle port, uint8_t* data, uint16_t max, uint16_t& got);
// Waits until the transmit ring is empty, for at most `ticks`.
void drainOutput(PortHandle port, uint16_t ticks);

// Waits, while carrier holds, until the ring (or the FOSSIL's transmit
// buffer) and the transmitter are both empty, so the last text reaches the
// caller before the port is closed or the line dropped. Bounded by the time
// the queued bytes need at the port's rate (10 bits each) plus 2 seconds.
// Ends with asyncStatus 0, or 12923 when the bound ran out, 12926 on abort.
void drainUntilSent(PortHandle port);
// The same with a bound of its own (the ZMODEM cancel waits about a second
// for its CAN sequence to leave, on either driver).
void drainUntilSent(PortHandle port, int32_t maxTicks);
// The bound drainUntilSent uses for `queued` bytes at `baud`, in ticks.
int32_t drainTicksFor(uint32_t queued, int32_t baud);

// ---------------------------------------------------------------------------
// Shared by the drivers and the modem record.

// The code addresses kept in a record, and calls through them.
pc::FarPtr codeOf(AbortHook hook);
pc::FarPtr codeOf(ErrorHook hook);
pc::FarPtr codeOf(CloseProc proc);
pc::FarPtr defaultAbortHook();  // returns false
pc::FarPtr defaultErrorHook();  // does nothing
bool callAbortHook(PortHandle port);
void callErrorHook(PortHandle port, uint16_t& code);
void callCloseProc(PortHandle& port);

// The common reportError of both drivers: store, hook, strip the class.
void reportErrorCommon(PortHandle port, uint16_t code);

// Conventional memory for records and rings (paragraph-aligned, offset 0).
// A nil pointer when there is not enough.
pc::FarPtr allocFar(uint32_t bytes);
void freeFar(pc::FarPtr block);
// The record at a far address, and the far address of a record.
PortHandle portAt(pc::FarPtr p);
pc::FarPtr farOf(const void* hostPtrIntoMemory);
// True when all `n` bytes at `p` lie in the PC's memory (farOf may be used).
bool inPcMemory(const void* p, size_t n);

}  // namespace comm
