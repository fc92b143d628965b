// Registers, software interrupts, far calls, the interrupt flag and port I/O
// of the stand-in PC. There is no x86 CPU: every interrupt vector points at a
// stub address in ROM behind which a host function sits, so code that reads,
// replaces and restores vectors works literally.
#pragma once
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

// Places a handler behind a fresh stub address (F000:xxxx) and returns it.
// The stub is what goes into the IVT or is called with farCall.
FarPtr installStub(HostHandler handler);
void removeStub(FarPtr stub);

// Direct IVT access (what DOS 25h/35h do underneath).
FarPtr getVector(uint8_t n);
void setVector(uint8_t n, FarPtr p);

// INT n: calls whatever the IVT's vector n points at. A vector that points at
// no stub (nil, or memory nobody installed) behaves as an IRET.
void intr(uint8_t n, Regs& r);
// CALL FAR to an entry point (the XMS driver is reached this way).
void farCall(FarPtr entry, Regs& r);

// The interrupt flag. Turning it back on is a delivery point.
bool interruptsEnabled();
void cli();
void sti();
// Saves the flag, disables interrupts, restores the flag on scope exit. No
// IRQ is ever delivered inside the guard.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
private:
    bool wasEnabled_;
};

// Port I/O. Each access is a delivery point (when interrupts are on).
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);

// A device model that owns a range of I/O ports.
struct IoDevice {
    virtual ~IoDevice() = default;
    virtual uint8_t read(uint16_t port) = 0;
    virtual void write(uint16_t port, uint8_t value) = 0;
};
void mapIo(uint16_t first, uint16_t count, IoDevice* dev);
void unmapIo(uint16_t first, uint16_t count);

// Hardware IRQ lines into the 8259 pair (0..15). Models raise and lower
// their line; the PIC decides what is delivered.
void setIrqLine(uint8_t irq, bool level);

}  // namespace pc
