/*
 * Works the mask registers of the two interrupt controllers for a port, and ends its interrupts.
 * recordPicMask has to run before unmaskIrq, because restorePicMask later decides from the
 * recorded bits which lines to mask again. Before masking, it looks through portTable for another
 * active port that needs the line, so closing one port does not silence its neighbour.
 */
#include "comm/uart_pic.h"

#include "comm/uart_driver.h"
#include "pc/cpu.h"
#include "pc/pic.h"
#include "pc/uart_regs.h"

namespace comm {

namespace {

constexpr uint8_t PIC_MASK_OWN = 0x01, PIC_MASK_CASCADE = 0x02, PIC_MASK_RECORDED = 0x80;
constexpr uint8_t CASCADE_BIT = 1u << pc::pic::CASCADE_IRQ;
constexpr uint8_t FIRST_SLAVE_IRQ = 8;

uint16_t maskPort(uint8_t irq) {
    return uart::onSecondPic(irq) ? pc::pic::SLAVE_DATA : pc::pic::MASTER_DATA;
}
// Each controller has eight lines, so IRQ 10 becomes bit 2, mask 0x04, in the second one's
// register.
uint8_t maskBit(uint8_t irq) { return uint8_t(1u << (irq & 7)); }

enum class Line : uint8_t { OWN_IRQ, CASCADE };

// Another port of ours, active on the same IRQ line (or, for the cascade,
// on the second controller), still needs the line unmasked.
bool lineStillUsed(PortHandle port, Line line) {
    for (uint8_t slot = 1; slot <= ISR_ENTRY_POINTS; ++slot) {
        const PortHandle other = portTable()[slot];
        if (other == nullptr || other == port || !other->ringsInRecord) continue;
        // On a PC, OUT2 gates the UART's interrupt onto the bus, so a port with it off does not
        // need the line.
        if (!(other->modemControl & pc::Mcr::OUT2)) continue;
        if (line == Line::CASCADE ? uart::onSecondPic(other->irq) : other->irq == port->irq) return true;
    }
    return false;
}

void maskLine(uint16_t maskPortAddr, uint8_t bit) {
    pc::outb(maskPortAddr, uint8_t(pc::inb(maskPortAddr) | bit));
}

void unmaskLine(uint16_t maskPortAddr, uint8_t bit) {
    pc::outb(maskPortAddr, uint8_t(pc::inb(maskPortAddr) & ~bit));
}

}  // namespace

uint8_t vectorForIrq(uint8_t irq) {
    return irq < FIRST_SLAVE_IRQ ? uint8_t(pc::pic::MASTER_VECTOR_BASE + irq)
                                 : uint8_t(pc::pic::SLAVE_VECTOR_BASE + (irq - FIRST_SLAVE_IRQ));
}

namespace uart {

bool onSecondPic(uint8_t irq) { return irq >= FIRST_SLAVE_IRQ; }

void recordPicMask(PortHandle port, uint8_t irq) {
    uint8_t found = PIC_MASK_RECORDED;
    if (pc::inb(maskPort(irq)) & maskBit(irq)) found |= PIC_MASK_OWN;
    if (onSecondPic(irq) && (pc::inb(pc::pic::MASTER_DATA) & CASCADE_BIT)) found |= PIC_MASK_CASCADE;
    port->picMaskFound = found;
}

void unmaskIrq(PortHandle port) {
    unmaskLine(maskPort(port->irq), maskBit(port->irq));
    if (onSecondPic(port->irq)) unmaskLine(pc::pic::MASTER_DATA, CASCADE_BIT);
}

void restorePicMask(PortHandle port) {
    const uint8_t irq = port->irq;
    const uint8_t found = port->picMaskFound;
    // With nothing recorded, the port's own line counts as masked before; the cascade is masked
    // again only on a recorded bit.
    const bool wasMasked = !(found & PIC_MASK_RECORDED) || (found & PIC_MASK_OWN);
    if (wasMasked && !lineStillUsed(port, Line::OWN_IRQ)) maskLine(maskPort(irq), maskBit(irq));
    if (onSecondPic(irq) && (found & PIC_MASK_CASCADE) && !lineStillUsed(port, Line::CASCADE))
        maskLine(pc::pic::MASTER_DATA, CASCADE_BIT);
}

void endOfInterrupt(PortHandle port) {
    if (port != nullptr && (port->options & option::IRQ_ON_SECOND_PIC))
        pc::outb(pc::pic::SLAVE_CMD, pc::pic::cmd::EOI);
    // The first controller needs its EOI in both cases, since the second one's interrupts arrive
    // through its cascade line.
    pc::outb(pc::pic::MASTER_CMD, pc::pic::cmd::EOI);
}

}  // namespace uart

}  // namespace comm
