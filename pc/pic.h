// The AT's pair of 8259A interrupt controllers: master at 20h/21h (IRQ 0-7),
// slave at A0h/A1h (IRQ 8-15) cascaded on the master's input 2. Modelled
// are what PC software touches: the mask registers, non-specific and specific
// EOI, fixed priority with the cascade, reading IRR/ISR through OCW3 and the
// ICW1-4 initialisation sequence (which sets the vector base). Rotation,
// special mask mode, poll mode and level-triggered inputs are not modelled.
#pragma once
#include <cstdint>

namespace pc {

namespace pic {
constexpr uint16_t MASTER_CMD = 0x20;
constexpr uint16_t MASTER_DATA = 0x21;
constexpr uint16_t SLAVE_CMD = 0xA0;
constexpr uint16_t SLAVE_DATA = 0xA1;
constexpr uint8_t CASCADE_IRQ = 2;
constexpr uint8_t MASTER_VECTOR_BASE = 0x08;
constexpr uint8_t SLAVE_VECTOR_BASE = 0x70;

// Command-port bytes. ICW1 has bit 4 set; OCW3 has bit 3 set (bit 4 clear);
// everything else written to the command port is OCW2.
namespace cmd {
constexpr uint8_t ICW1 = 0x10;
constexpr uint8_t ICW1_NEED_ICW4 = 0x01;
constexpr uint8_t ICW1_SINGLE = 0x02;
constexpr uint8_t OCW3 = 0x08;
constexpr uint8_t OCW3_READ_REG = 0x02;  // with bit 0: 1 = ISR, 0 = IRR
constexpr uint8_t OCW3_READ_ISR = 0x01;
constexpr uint8_t EOI = 0x20;           // non-specific
constexpr uint8_t SPECIFIC_EOI = 0x60;  // + level 0-7
constexpr uint8_t OCW2_LEVEL = 0x07;
constexpr uint8_t OCW2_KIND = 0xE0;
}  // namespace cmd

// The masks the BIOS leaves at boot: timer, keyboard and the cascade open on
// the master, all of the slave closed until a driver opens its IRQ.
constexpr uint8_t BOOT_MASTER_MASK = 0xF8;
constexpr uint8_t BOOT_SLAVE_MASK = 0xFF;
}  // namespace pic

// Back to the boot state (masks as above, nothing requested or in service,
// vector bases 08h and 70h) and maps the four ports.
void resetPic();

// The IRQ (0-15) the CPU would be interrupted by now, or -1: the highest-
// priority request that is unmasked and not blocked by one in service.
int pendingIrq();
// The CPU's interrupt acknowledge for `irq` (as returned by pendingIrq):
// request becomes in-service (on both chips for a slave IRQ). Returns the
// vector to call.
uint8_t acknowledgeIrq(int irq);

// For tests and diagnostics.
uint16_t picRequests();   // IRR, slave in the high byte
uint16_t picInService();  // ISR, slave in the high byte

}  // namespace pc
