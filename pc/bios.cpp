/*
 * Plays the ROM BIOS of an AT: at start it writes the ROM bytes, the interrupt vectors and the
 * BIOS data area, and afterwards it answers the interrupts whose vectors it set. A handler
 * receives the caller's registers by reference and replies by changing them, often with carry as
 * the failure flag. What the handlers share lives partly in guest memory, in the BIOS data area,
 * and partly in the INT 2Fh table, which is indexed by AH. The start routine empties that table,
 * so functions have to be added after it has run.
 */
#include "pc/bios.h"

#include <array>
#include <cstring>

#include "pc/clock.h"
#include "pc/host.h"
#include "pc/memory.h"
#include "pc/pic.h"

namespace pc {
namespace {

constexpr uint8_t EQUIPMENT_VIDEO_COLOUR_80 = 0x20;  // bits 4-5 = 10
constexpr uint8_t EQUIPMENT_VIDEO_MONO = 0x30;       // bits 4-5 = 11
constexpr unsigned EQUIPMENT_SERIAL_SHIFT = 9;
constexpr uint8_t KBD_STATUS_3_ENHANCED = 0x10;
constexpr uint8_t OCW3_READ_ISR = pic::cmd::OCW3 | pic::cmd::OCW3_READ_REG | pic::cmd::OCW3_READ_ISR;
constexpr uint8_t NO_HARDWARE_IRQ = 0xFF;

struct BiosState {
    std::array<HostHandler, 256> multiplex;
    FarPtr unexpectedIrq;
};
BiosState g;

// Packs two decimal digits, so v must be 0 to 99: 59 gives 5 << 4 | 9 = 59h.
uint8_t toBcd(unsigned v) { return uint8_t(((v / 10) << 4) | (v % 10)); }
unsigned fromBcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

void writeRom() {
    poke8(ROM_SEG, MODEL_BYTE_OFF, bios::MODEL_AT);
    // CFh is the IRET opcode, so a vector pointing here returns at once.
    poke8(ROM_SEG, bios::DUMMY_IRET_OFF, 0xCF);
    writeBlock(FarPtr{bios::DATE_OFF, ROM_SEG}.linear(), bios::BIOS_DATE, 8);
    namespace t = bios::configTable;
    uint16_t base = bios::CONFIG_TABLE_OFF;
    // The length word does not count itself: 10 - 2 = 8.
    poke16(ROM_SEG, uint16_t(base + t::LENGTH), t::SIZE - 2);
    poke8(ROM_SEG, uint16_t(base + t::MODEL), bios::MODEL_AT);
    poke8(ROM_SEG, uint16_t(base + t::SUBMODEL), bios::SUBMODEL_AT);
    poke8(ROM_SEG, uint16_t(base + t::REVISION), bios::BIOS_REVISION);
    poke8(ROM_SEG, uint16_t(base + t::FEATURE_1), bios::FEATURE_SLAVE_PIC | bios::FEATURE_RTC);
}

void writeBda(const Config& cfg) {
    unsigned serialPorts = 0;
    for (int i = 0; i < 4; ++i) {
        bool present = cfg.uart[i] != UartChip::NONE;
        poke16(bda::SEG, uint16_t(bda::COM_BASES + 2 * i), present ? bios::COM_BASES[i] : 0);
        serialPorts += present;
    }
    // The port count sits from bit 9 up: two UARTs give 2 << 9 = 0400h, and with colour video the
    // word becomes 0420h.
    uint16_t equipment = uint16_t(serialPorts << EQUIPMENT_SERIAL_SHIFT);
    equipment |= cfg.video == VideoStart::MONO ? EQUIPMENT_VIDEO_MONO : EQUIPMENT_VIDEO_COLOUR_80;
    poke16(bda::SEG, bda::EQUIPMENT, equipment);
    poke16(bda::SEG, bda::MEMORY_KB, bios::CONVENTIONAL_KB);
    // Equal head and tail pointers mean an empty keyboard buffer.
    poke16(bda::SEG, bda::KBD_HEAD, bda::KBD_BUFFER);
    poke16(bda::SEG, bda::KBD_TAIL, bda::KBD_BUFFER);
    poke16(bda::SEG, bda::KBD_START, bda::KBD_BUFFER);
    poke16(bda::SEG, bda::KBD_END, bda::KBD_BUFFER_END);
    poke8(bda::SEG, bda::KBD_STATUS_3, KBD_STATUS_3_ENHANCED);
    refreshBdaTicks();
}

// The user tick hook runs on a fresh register set, so what it leaves there does not reach the
// interrupted program. The EOI follows the hook, which holds back further timer interrupts until
// the hook has returned.
void timerTick(Regs&) {
    Regs r;
    intr(bios::INT_USER_TICK, r);
    outb(pic::MASTER_CMD, pic::cmd::EOI);
}

// Every IRQ vector nobody claimed points here: like the AT BIOS, it reads the
// in-service register to find the IRQ, masks it, sends the EOI and notes the
// IRQ number at 0040:006B (FFh: no hardware IRQ was in service).
void unexpectedIrq(Regs&) {
    outb(pic::MASTER_CMD, OCW3_READ_ISR);
    uint8_t inService = inb(pic::MASTER_CMD);
    if (inService == 0) {
        poke8(bda::SEG, bda::LAST_UNEXPECTED_IRQ, NO_HARDWARE_IRQ);
        return;
    }
    // The lowest set bit is the IRQ number: 08h gives 3.
    int level = __builtin_ctz(inService);
    // A cascade level means the request came through the slave, so the slave's own in-service
    // register names the real IRQ. Slave bit 3 gives 8 + 3 = 11; that line is masked on the slave,
    // and both chips need an EOI. If the slave shows nothing in service, level stays at the
    // cascade number, nothing is masked and only the master is acknowledged.
    if (level == pic::CASCADE_IRQ) {
        outb(pic::SLAVE_CMD, OCW3_READ_ISR);
        uint8_t slaveInService = inb(pic::SLAVE_CMD);
        if (slaveInService) {
            int slaveLevel = __builtin_ctz(slaveInService);
            outb(pic::SLAVE_DATA, uint8_t(inb(pic::SLAVE_DATA) | (1u << slaveLevel)));
            outb(pic::SLAVE_CMD, pic::cmd::EOI);
            level = 8 + slaveLevel;
        }
    } else {
        outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) | (1u << level)));
    }
    outb(pic::MASTER_CMD, pic::cmd::EOI);
    poke8(bda::SEG, bda::LAST_UNEXPECTED_IRQ, uint8_t(level));
}

// IRQ 9 is where an AT delivers the bus's IRQ 2: acknowledge the slave, then
// run the handler software installed for IRQ 2, which sends the master's EOI.
void irq9(Regs& r) {
    outb(pic::SLAVE_CMD, pic::cmd::EOI);
    intr(bios::INT_IRQ2, r);
}

void systemServices(Regs& r) {
    // This call is matched on all of AX before the switch; any other AL with the same AH ends up
    // as unsupported.
    if (r.ax == bios::SYSTEM_IDLE_AX) {
        idle();
        r.setCarry(false);
        return;
    }
    switch (r.ah()) {
    case bios::SYSTEM_KEYBOARD_INTERCEPT_AH:
        r.setCarry(true);  // "process this key": nobody filters scan codes
        return;
    case bios::SYSTEM_CONFIG_AH:
        r.es = ROM_SEG;
        r.bx = bios::CONFIG_TABLE_OFF;
        r.setAh(0);
        r.setCarry(false);
        return;
    case bios::SYSTEM_EXT_MEMORY_AH:
        // Extended memory belongs to the XMS driver, as after HIMEM loads.
        r.ax = 0;
        r.setCarry(false);
        return;
    default:
        r.setAh(bios::SYSTEM_UNSUPPORTED);
        r.setCarry(true);
    }
}

void setTimeFromTicks(uint32_t ticks) {
    // Widened to 64 bits before multiplying, because the product outgrows 32 bits; adding PIT_HZ -
    // 1 rounds the division up.
    uint64_t micros = (uint64_t(ticks) * PIT_DIVISOR * 1'000'000 + PIT_HZ - 1) / PIT_HZ;
    uint64_t secs = micros / 1'000'000;
    // For 3,661,500,000 microseconds, secs is 3661 and the time set is 01:01:01 and 50 hundredths.
    setTime(uint8_t(secs / 3600), uint8_t(secs / 60 % 60), uint8_t(secs % 60),
            uint8_t(micros % 1'000'000 / 10'000));
}

void timeOfDay(Regs& r) {
    switch (r.ah()) {
    case 0x00: {
        uint32_t ticks = biosTicks();
        r.cx = uint16_t(ticks >> 16);
        r.dx = uint16_t(ticks);
        r.setAl(peek8(bda::SEG, bda::MIDNIGHT));
        // Reading the tick count consumes the midnight flag: the caller gets it in AL, and a later
        // call sees 0 until it is set again.
        poke8(bda::SEG, bda::MIDNIGHT, 0);
        return;
    }
    case 0x01: setTimeFromTicks((uint32_t(r.cx) << 16) | r.dx); return;
    case 0x02: {
        DateTime t = now();
        r.setCh(toBcd(t.hour));
        r.setCl(toBcd(t.minute));
        r.setDh(toBcd(t.second));
        r.setDl(0);
        r.setCarry(false);
        return;
    }
    case 0x03:
        // Carry is the inverse of setTime's result, so a refused time comes back with carry set.
        r.setCarry(!setTime(uint8_t(fromBcd(r.ch())), uint8_t(fromBcd(r.cl())),
                            uint8_t(fromBcd(r.dh())), 0));
        return;
    case 0x04: {
        DateTime t = now();
        // Century and year travel as separate BCD bytes: 2024 becomes CH = 20h and CL = 24h, and
        // function 05h joins them again as 20 * 100 + 24.
        r.setCh(toBcd(t.year / 100));
        r.setCl(toBcd(t.year % 100));
        r.setDh(toBcd(t.month));
        r.setDl(toBcd(t.day));
        r.setCarry(false);
        return;
    }
    case 0x05:
        r.setCarry(!setDate(uint16_t(fromBcd(r.ch()) * 100 + fromBcd(r.cl())),
                            uint8_t(fromBcd(r.dh())), uint8_t(fromBcd(r.dl()))));
        return;
    default: r.setCarry(true);
    }
}

void multiplex(Regs& r) {
    if (auto& h = g.multiplex[r.ah()]) {
        HostHandler copy = h;  // it may remove itself
        copy(r);
        return;
    }
    if (r.ax == bios::MULTIPLEX_IDLE_AX) {
        idle();
        r.setAl(0);  // "the time slice was released"
    }
    // Anything else: nobody answers, registers come back unchanged.
}

// Order matters, since later writes replace earlier ones. All 256 vectors first get the dummy
// IRET, then the hardware IRQs share one catch-all stub, then the real handlers go in. The master
// loop starts at 1 because the timer has its own handler; the slave loop covers IRQ 9 too, whose
// vector is replaced further down.
void installVectors() {
    FarPtr dummy{bios::DUMMY_IRET_OFF, ROM_SEG};
    for (int n = 0; n < 256; ++n) setVector(uint8_t(n), dummy);
    g.unexpectedIrq = installStub(unexpectedIrq);
    for (int irq = 1; irq < 8; ++irq) setVector(uint8_t(pic::MASTER_VECTOR_BASE + irq), g.unexpectedIrq);
    for (int irq = 0; irq < 8; ++irq) setVector(uint8_t(pic::SLAVE_VECTOR_BASE + irq), g.unexpectedIrq);
    setVector(bios::INT_TIMER, installStub(timerTick));
    setVector(bios::INT_IRQ9, installStub(irq9));
    // The word is read from the BIOS data area on each call, so a program that changes it there
    // changes the answer too.
    setVector(bios::INT_EQUIPMENT, installStub([](Regs& r) { r.ax = peek16(bda::SEG, bda::EQUIPMENT); }));
    setVector(bios::INT_MEMORY_SIZE, installStub([](Regs& r) { r.ax = peek16(bda::SEG, bda::MEMORY_KB); }));
    setVector(bios::INT_SYSTEM, installStub(systemServices));
    setVector(bios::INT_TIME, installStub(timeOfDay));
    setVector(bios::INT_MULTIPLEX, installStub(multiplex));
}

}  // namespace

void initBios(const Config& cfg) {
    g.multiplex.fill(nullptr);
    writeRom();
    installVectors();
    writeBda(cfg);
}

void addMultiplexHandler(uint8_t ah, HostHandler handler) { g.multiplex[ah] = std::move(handler); }

}  // namespace pc
