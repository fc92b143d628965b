#include "pc/pic.h"

#include <array>

#include "pc/cpu.h"

namespace pc {
namespace {

struct Chip8259 {
    uint8_t irr = 0;  // requests latched by a rising edge
    uint8_t isr = 0;  // in service until EOI
    uint8_t imr = 0;
    uint8_t lines = 0;  // input levels, to detect edges
    uint8_t vectorBase = 0;
    bool readIsr = false;  // OCW3 selection for reads of the command port
    int icwStep = 0;       // 0 = initialised; 2..4 = next ICW expected on data port
    bool needIcw4 = false;
    bool single = false;

    void reset(uint8_t base, uint8_t mask) { *this = Chip8259{0, 0, mask, 0, base}; }

    // Highest-priority level (0 = highest) whose request is unmasked and above
    // everything in service, or -1. `extraRequest` is the slave's output on
    // the cascade input. Fully nested mode: a level in service blocks itself
    // and every lower one.
    int resolve(uint8_t extraRequest = 0) const {
        uint8_t req = uint8_t((irr | extraRequest) & ~imr);
        if (req == 0) return -1;  // the common case, asked at every delivery point
        for (int level = 0; level < 8; ++level) {
            if (isr & (1u << level)) return -1;
            if (req & (1u << level)) return level;
        }
        return -1;
    }

    void eoiHighest() {
        for (int level = 0; level < 8; ++level) {
            if (isr & (1u << level)) {
                isr = uint8_t(isr & ~(1u << level));
                return;
            }
        }
    }

    void writeCommand(uint8_t v) {
        if (v & pic::cmd::ICW1) {
            irr = isr = 0;
            imr = 0;
            readIsr = false;
            needIcw4 = v & pic::cmd::ICW1_NEED_ICW4;
            single = v & pic::cmd::ICW1_SINGLE;
            icwStep = 2;
            return;
        }
        if (v & pic::cmd::OCW3) {
            if (v & pic::cmd::OCW3_READ_REG) readIsr = v & pic::cmd::OCW3_READ_ISR;
            return;
        }
        uint8_t kind = v & pic::cmd::OCW2_KIND;
        if (kind == pic::cmd::EOI) eoiHighest();
        if (kind == pic::cmd::SPECIFIC_EOI) isr = uint8_t(isr & ~(1u << (v & pic::cmd::OCW2_LEVEL)));
    }

    void writeData(uint8_t v) {
        switch (icwStep) {
        case 2:
            vectorBase = uint8_t(v & 0xF8);
            icwStep = single ? (needIcw4 ? 4 : 0) : 3;
            return;
        case 3:
            icwStep = needIcw4 ? 4 : 0;
            return;
        case 4:
            icwStep = 0;
            return;
        default:
            imr = v;
        }
    }

    uint8_t readCommand() const { return readIsr ? isr : irr; }

    void setLine(int level, bool high) {
        uint8_t bit = uint8_t(1u << level);
        bool wasHigh = lines & bit;
        if (high && !wasHigh) irr |= bit;
        // A request withdrawn before the acknowledge: the real chip answers
        // with a spurious IRQ 7, which no PC driver wants; it is dropped.
        if (!high) irr = uint8_t(irr & ~bit);
        lines = high ? uint8_t(lines | bit) : uint8_t(lines & ~bit);
    }
};

struct PicState : IoDevice {
    Chip8259 master, slave;

    uint8_t read(uint16_t port) override {
        switch (port) {
        case pic::MASTER_CMD: return master.readCommand();
        case pic::MASTER_DATA: return master.imr;
        case pic::SLAVE_CMD: return slave.readCommand();
        default: return slave.imr;
        }
    }
    void write(uint16_t port, uint8_t v) override {
        switch (port) {
        case pic::MASTER_CMD: master.writeCommand(v); break;
        case pic::MASTER_DATA: master.writeData(v); break;
        case pic::SLAVE_CMD: slave.writeCommand(v); break;
        default: slave.writeData(v); break;
        }
    }

    uint8_t slaveOutput() const {
        return slave.resolve() >= 0 ? uint8_t(1u << pic::CASCADE_IRQ) : 0;
    }
};
PicState g;

}  // namespace

void resetPic() {
    g.master.reset(pic::MASTER_VECTOR_BASE, pic::BOOT_MASTER_MASK);
    g.slave.reset(pic::SLAVE_VECTOR_BASE, pic::BOOT_SLAVE_MASK);
    mapIo(pic::MASTER_CMD, 2, &g);
    mapIo(pic::SLAVE_CMD, 2, &g);
}

void setIrqLine(uint8_t irq, bool level) {
    if (irq == pic::CASCADE_IRQ) irq = 9;
    if (irq < 8) g.master.setLine(irq, level);
    else if (irq < 16) g.slave.setLine(irq - 8, level);
}

int pendingIrq() {
    if (g.master.irr == 0 && g.slave.irr == 0) return -1;  // nothing requested at all
    int level = g.master.resolve(g.slaveOutput());
    if (level < 0) return -1;
    if (level != pic::CASCADE_IRQ) return level;
    return 8 + g.slave.resolve();
}

uint8_t acknowledgeIrq(int irq) {
    if (irq < 8) {
        uint8_t bit = uint8_t(1u << irq);
        g.master.irr = uint8_t(g.master.irr & ~bit);
        g.master.isr |= bit;
        return uint8_t(g.master.vectorBase + irq);
    }
    uint8_t bit = uint8_t(1u << (irq - 8));
    g.slave.irr = uint8_t(g.slave.irr & ~bit);
    g.slave.isr |= bit;
    g.master.isr |= uint8_t(1u << pic::CASCADE_IRQ);
    return uint8_t(g.slave.vectorBase + irq - 8);
}

uint16_t picRequests() { return uint16_t(g.master.irr | (g.slave.irr << 8)); }
uint16_t picInService() { return uint16_t(g.master.isr | (g.slave.isr << 8)); }

}  // namespace pc
