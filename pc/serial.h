// The serial ports of the stand-in PC: a UART on each configured COM port,
// mapped at its I/O base and wired to its IRQ, with a line backend on its far
// side. Ports are numbered by comIndex, 0 = COM1 .. 7 = COM8, as the BIOS
// data area and the FOSSIL's DX number them.
//
// COM1-COM4 sit at the IBM bases (3F8h/IRQ4, 2F8h/IRQ3, 3E8h/IRQ4,
// 2E8h/IRQ3). COM5-COM8 follow the PS/2 multiport convention (4220h, 4228h,
// 5220h, 5228h), all on IRQ3, which is also where the kit's UART driver
// looks for them.
//
// Timing, as a program sees it: transmitted bytes reach the line as fast as
// it takes them (a refusing line keeps THRE/TEMT low). Received bytes enter
// a UART only at delivery points with interrupts on, as much as its FIFO (or
// RBR) holds, so a handler's "while data ready" loop drains one FIFO's worth
// and returns. Nothing a line delivers is lost to overrun: while the FIFO is
// full the bytes wait on the line, and while the program holds RTS low
// (after having raised it) the far modem holds them too.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "pc/config.h"
#include "pc/line.h"
#include "pc/uart.h"

namespace pc {

struct ComResources {
    uint16_t base;
    uint8_t irq;
};
constexpr std::array<ComResources, COM_PORTS> COM_RESOURCES{{
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3},
    {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3},
}};

// The UART of a port, or nullptr when that port has no chip (PC_COMn_UART
// "none", or not booted).
Uart* uartOf(int comIndex);
// The line backend of a port (a NullLine when nothing is configured), or
// nullptr when the port is out of range or serial hardware is not booted.
LineBackend* lineOf(int comIndex);

// Replaces the far side of a port (tests: a MemoryLine, or an fd line on one
// end of a socketpair). The UART and, while it holds the port, the FOSSIL
// move over to the new line. Returns the line in use from now on.
LineBackend* attachLine(int comIndex, std::unique_ptr<LineBackend> line);

// Moves a port's chip to another base and IRQ, as its jumpers would (the
// UART driver's setComResources only changes where the program looks).
void wireCom(int comIndex, uint16_t base, uint8_t irq);

// While the resident FOSSIL has a port activated it talks to the line itself;
// the UART then sees an empty connector. Used by fossil.cpp.
void setFossilOwnsLine(int comIndex, bool owns);

// Does every backend's host I/O now (tests; pumps do it throttled).
void serviceLines();

// SIGHUP reached the process: lines fed by the controlling terminal or an
// inherited fd lose carrier. The serial pump calls it when pc::hangupCount()
// moves; tests may call it directly.
void onHangupSignal();

// Create the backend for a setting and, for a tcp-listen line, wait until the
// first caller is connected (as a modem answers before the board starts a
// door), for a tcp line until the connection is made or fails (10 s). The
// wait ends early on Ctrl-Break, which stays pending for the program. A
// line that cannot be made is reported on stderr and becomes a null line.
// Used by bootSerial; exposed for tools.
std::unique_ptr<LineBackend> openConfiguredLine(const LineSetting& setting, int comIndex);

}  // namespace pc
