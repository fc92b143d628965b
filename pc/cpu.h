// Registers, software interrupts, far calls, the interrupt flag and port I/O
// of the stand-in PC. There is no x86 CPU: every interrupt vector points at a
// stub address in ROM behind which a host function sits, so code that reads,
// replaces and restores vectors works literally.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "pc/memory.h"

namespace pc {

struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0;
    uint16_t ds = 0, es = 0, flags = 0;

    static constexpr uint16_t CARRY = 0x0001;
    static constexpr uint16_t ZERO = 0x0040;
    static constexpr uint16_t INTERRUPT = 0x0200;

    uint8_t al() const { return uint8_t(ax); }
    uint8_t ah() const { return uint8_t(ax >> 8); }
    uint8_t bl() const { return uint8_t(bx); }
    uint8_t bh() const { return uint8_t(bx >> 8); }
    uint8_t cl() const { return uint8_t(cx); }
    uint8_t ch() const { return uint8_t(cx >> 8); }
    uint8_t dl() const { return uint8_t(dx); }
    uint8_t dh() const { return uint8_t(dx >> 8); }
    void setAl(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
    void setAh(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
    void setBl(uint8_t v) { bx = uint16_t((bx & 0xFF00) | v); }
    void setBh(uint8_t v) { bx = uint16_t((bx & 0x00FF) | (v << 8)); }
    void setCl(uint8_t v) { cx = uint16_t((cx & 0xFF00) | v); }
    void setCh(uint8_t v) { cx = uint16_t((cx & 0x00FF) | (v << 8)); }
    void setDl(uint8_t v) { dx = uint16_t((dx & 0xFF00) | v); }
    void setDh(uint8_t v) { dx = uint16_t((dx & 0x00FF) | (v << 8)); }
    bool carry() const { return flags & CARRY; }
    void setCarry(bool on) { flags = on ? (flags | CARRY) : (flags & ~CARRY); }
    bool zero() const { return flags & ZERO; }
    void setZero(bool on) { flags = on ? (flags | ZERO) : (flags & ~ZERO); }
};

// A host function standing behind a ROM stub address.
using HostHandler = std::function<void(Regs&)>;

// ROM area that holds the stub addresses (F000:1000 .. F000:DFFF). The rest of
// segment F000 is the BIOS's: its tables, the dummy IRET, the model byte.
constexpr uint16_t STUB_FIRST_OFF = 0x1000;
constexpr uint16_t STUB_END_OFF = 0xE000;
constexpr uint16_t STUB_SPACING = 4;

// Places a handler behind a fresh stub address (F000:xxxx) and returns it.
// The stub is what goes into the IVT or is called with farCall.
FarPtr installStub(HostHandler handler);
// Places a handler behind a chosen address, for drivers whose entry point must
// sit at a fixed place (an EMS driver's vector must point into the segment of
// its device header). Replaces a handler already there.
void installStubAt(FarPtr at, HostHandler handler);
// The address then behaves as no stub (an IRET, or a RETF for farCall).
void removeStub(FarPtr stub);
bool hasStub(FarPtr p);

// Direct IVT access (what DOS 25h/35h do underneath).
FarPtr getVector(uint8_t n);
void setVector(uint8_t n, FarPtr p);

// INT n: calls whatever the IVT's vector n points at. A vector that points at
// no stub (nil, or memory nobody installed) behaves as an IRET. The interrupt
// flag is left as it is: every host handler behaves as a BIOS routine that
// starts with STI when the caller had interrupts on.
void intr(uint8_t n, Regs& r);
// CALL FAR to an entry point (the XMS driver is reached this way). Also the
// way a handler chains to the vector it replaced: farCall(oldVector, r).
void farCall(FarPtr entry, Regs& r);

// The interrupt flag. sti is a full delivery point (IRQs and Ctrl-Break).
bool interruptsEnabled();
void cli();
void sti();
// Sets the flag without a delivery point: for the machinery that runs IRQ
// handlers, which restores the flag it found.
void setInterruptFlagQuiet(bool on);
// Saves the flag, disables interrupts, restores the flag on scope exit. No
// IRQ is ever delivered inside the guard. When the restore turns interrupts
// back on it is a delivery point for IRQs (not for Ctrl-Break), so an IRQ
// handler may run, and in principle unwind, from the destructor; while the
// stack is already unwinding the flag is only restored.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard() noexcept(false);
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
private:
    bool wasEnabled_;
};

// Port I/O. Each access is a delivery point (ioDeliveryPoint: no Ctrl-Break
// here): the device models are pumped whatever the interrupt flag says
// (hardware runs on while the CPU has interrupts off); IRQs are delivered only
// when the flag is on. A port no device owns reads as FFh and ignores writes,
// as on an open bus.
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
// String output (REP OUTSB with interrupts off): `n` bytes to one port as one
// instruction, with one delivery point after it.
void outsb(uint16_t port, const uint8_t* data, size_t n);

// A device model that owns a range of I/O ports.
struct IoDevice {
    virtual ~IoDevice() = default;
    virtual uint8_t read(uint16_t port) = 0;
    virtual void write(uint16_t port, uint8_t value) = 0;
    // A string write: by default n writes in a row; a device with a faster
    // path gives the same result.
    virtual void writeBlock(uint16_t port, const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n; ++i) write(port, data[i]);
    }
};
void mapIo(uint16_t first, uint16_t count, IoDevice* dev);
void unmapIo(uint16_t first, uint16_t count);

// Hardware IRQ lines into the 8259 pair (0..15). Models raise and lower
// their line; the PIC decides what is delivered (pic.cpp). The inputs are
// edge-triggered as on the PC: a rising edge latches a request, a line that
// stays high raises no second request after the handler's EOI. IRQ 2 is the
// bus pin wired to the slave's input 1 on an AT, so setIrqLine(2) drives IRQ 9
// (whose BIOS handler passes it on to INT 0Ah).
void setIrqLine(uint8_t irq, bool level);

// Clears stubs, port map and interrupt flag state (tests; boot).
void resetCpu();

}  // namespace pc
