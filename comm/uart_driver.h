// The direct UART driver: programs an 8250/16450/16550-family chip through
// its registers and serves its interrupt, filling and emptying the rings of
// the PortRecord, with RTS/CTS and XON/XOFF flow control.
//
// The interrupt handler (uart_isr) has eight entry points; entry k serves the
// port in portTable slot k. Each entry is a stub address in ROM with the
// common body behind it; activatePort puts it into the port's vector through
// DOS (25h) and closing puts back the vector DOS (35h) reported at open.
#pragma once
#include <array>
#include <cstdint>

#include "comm/port.h"
#include "comm/uart_chip.h"
#include "comm/uart_pic.h"
#include "pc/memory.h"
#include "runtime/exit_chain.h"

namespace comm {

const char* parityName(uint8_t parity);  // "None", "Odd", "Even", "Mark", "Space"

constexpr uint8_t COM_PORTS = 8;
constexpr uint8_t ISR_ENTRY_POINTS = 8;

struct UartDriverState {
    std::array<uint16_t, COM_PORTS> baseTable{0x3F8, 0x2F8, 0x3E8, 0x2E8,
                                              0x4220, 0x4228, 0x5220, 0x5228};
    // An entry of 0 marks resources refused by setComResources: the port
    // cannot be opened until valid ones are set.
    std::array<uint8_t, COM_PORTS> irqTable{4, 3, 4, 3, 3, 3, 3, 3};
    std::array<uint8_t, COM_PORTS> vectorTable{0x0C, 0x0B, 0x0C, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};
    uint8_t com34Mode = 2;  // 0 PS/2 set, 1 standard set, 2 by machine, 3 leave the tables
    std::array<bool, ISR_ENTRY_POINTS + 1> entryTaken{};       // [1..8]
    std::array<pc::FarPtr, ISR_ENTRY_POINTS + 1> entryPoint{};  // [1..8] stub addresses
    runtime::ExitProc previousExitProc = nullptr;
};
UartDriverState& uartDriver();
// Tables back to their defaults, entry points free (and made anew).
void resetUartDriver();
// Module start-up: resetUartDriver, selectUartDriver, and the driver's own
// exit procedure, which only passes control on.
void startUartDriver();

// Makes the UART operations the selected driver. setComResources replaces
// the default base, IRQ and vector of a port number before it is opened. IRQ
// 2 is taken as IRQ 9 (where the AT routes the old IRQ 2 line); an IRQ
// outside 2..15, or a vector that is not the one the controllers use for the
// IRQ, is refused with 18904 and the port cannot be opened until it gets
// valid resources, so a bad node configuration never hooks a system vector
// or touches a mask bit outside the controllers.
void selectUartDriver();

bool isPs2Machine();

// getBlock on a UART port: at most `max` bytes of what waits in the receive
// ring, taken in one step with interrupts off, as getChar takes one; a line
// error or loss is reported once for the block, and the flow lines are
// settled after it. Returns the bytes read.
uint16_t uartReadBlock(PortHandle port, uint8_t* data, uint16_t max);

// The UART's spare output OUT1 is wired to the line device's binary switch:
// while it is on, the device passes bytes unchanged (no character set
// translation toward the caller). Kept in `modemControl`, so flow control
// changes to RTS leave it as it is.
void setBinaryLine(PortHandle port, bool on);

}  // namespace comm
