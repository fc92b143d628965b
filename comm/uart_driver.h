// The direct UART driver: programs an 8250/16450/16550-family chip through
// its registers and serves its interrupt, filling and emptying the rings of
// the PortRecord, with RTS/CTS and XON/XOFF flow control.
//
// The interrupt handler has eight entry points; entry k serves the port in
// portTable slot k. Each entry is a stub address in ROM with the common body
// behind it; activatePort puts it into the port's vector through DOS (25h)
// and closing puts back the vector DOS (35h) reported at open.
#pragma once
#include <array>
#include <cstdint>

#include "comm/port.h"
#include "pc/memory.h"
#include "runtime/exit_chain.h"

namespace comm {

// Registers at base + offset, and their bits, after the 8250/16550 datasheets.
namespace uart_reg {
constexpr uint16_t RBR = 0, THR = 0, DLL = 0;
constexpr uint16_t IER = 1, DLM = 1;
constexpr uint16_t IIR = 2, FCR = 2;
constexpr uint16_t LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
}  // namespace uart_reg
namespace ier {
constexpr uint8_t RECEIVED_DATA = 0x01, THR_EMPTY = 0x02, LINE_STATUS = 0x04, MODEM_STATUS = 0x08;
constexpr uint8_t ACTIVE = RECEIVED_DATA | LINE_STATUS | MODEM_STATUS;  // 0x0D
constexpr uint8_t SENDING = ACTIVE | THR_EMPTY;                         // 0x0F
}  // namespace ier
namespace iir {
constexpr uint8_t NO_INTERRUPT = 0x01;
constexpr uint8_t ID_MASK = 0x06;
constexpr uint8_t MODEM_STATUS = 0x00, THR_EMPTY = 0x02, RECEIVED_DATA = 0x04, LINE_STATUS = 0x06;
constexpr uint8_t FIFO_BITS = 0xC0;
}  // namespace iir
namespace fcr {
constexpr uint8_t ENABLE = 0x01, OFF = 0x00, CLASSIFY = 0xC1;
}
namespace lcr {
constexpr uint8_t BREAK = 0x40, DLAB = 0x80;
constexpr uint8_t STOP_2 = 0x04;
}  // namespace lcr
namespace mcr {
constexpr uint8_t DTR = 0x01, RTS = 0x02, OUT2 = 0x08;
}
// The two 8259 interrupt controllers.
namespace pic {
constexpr uint16_t MASTER_COMMAND = 0x20, MASTER_MASK = 0x21;
constexpr uint16_t SLAVE_COMMAND = 0xA0, SLAVE_MASK = 0xA1;
constexpr uint8_t EOI = 0x20;
constexpr uint8_t CASCADE_BIT = 0x04;  // IRQ 2 on the master
}  // namespace pic

// Classes returned by classifyUart.
namespace uart_class {
constexpr uint8_t NONE = 0, U8250B = 1, U16450 = 2, U16550 = 3, U16550A = 4;
}
const char* uartClassName(uint8_t cls);  // "No UART", "8250B", "8250A/16450", "16550", "16550A"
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

void selectUartDriver();

uint8_t classifyUart(uint16_t base, bool probeFirst);
void setFifo(uint16_t base, bool enable, uint8_t level);
bool fifoOn(uint16_t base);
bool isPs2Machine();
// The vector the interrupt controllers deliver an IRQ at (0x08.., 0x70..).
uint8_t vectorForIrq(uint8_t irq);

// The driver's operations, as selectUartDriver puts them into DeviceOps.
namespace uart {
void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options);
void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
void closePort(PortHandle& port);
void setLine(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void getLine(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
             bool fromHardware);
void setModemControl(PortHandle port, bool dtr, bool rts);
void getModemControl(PortHandle port, bool& dtr, bool& rts);
void getChar(PortHandle port, uint8_t& ch);
void peekChar(PortHandle port, uint8_t& ch, uint16_t n);
void putChar(PortHandle port, uint8_t ch);
void startTransmitter(PortHandle port);
bool charReady(PortHandle port);
bool transmitReady(PortHandle port);
void sendBreak(PortHandle port);
void activatePort(PortHandle port, bool installVector);
void deactivatePort(PortHandle port, bool restoreVector);
void saveUartState(PortHandle port, SavedUartState& state);
void restoreUartState(PortHandle port, const SavedUartState& state);
void reportError(PortHandle port, uint16_t code);
uint8_t readLineStatus(PortHandle port);
uint8_t readModemStatus(PortHandle port);
void setHardwareFlow(PortHandle port, bool enable, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions);
uint8_t hardwareFlowState(PortHandle port);
void setSoftwareFlow(PortHandle port, bool enable, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions);
uint8_t softwareFlowState(PortHandle port);
void setFlowChars(PortHandle port, uint8_t xonChar, uint8_t xoffChar, bool resume);
void bufferStatus(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                  uint16_t& outUsed);
void flushBuffers(PortHandle port, bool flushIn, bool flushOut);
// Replaces the default base, IRQ and vector of a port number before it is
// opened. IRQ 2 is taken as IRQ 9 (where the AT routes the old IRQ 2 line);
// an IRQ outside 2..15, or a vector that is not the one the controllers use
// for the IRQ, is refused with 18904 and the port cannot be opened until it
// gets valid resources, so a bad node configuration never hooks a system
// vector or touches a mask bit outside the controllers.
void setComResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);

// The common body of the eight interrupt entry points.
void interruptBody(uint8_t entry);
}  // namespace uart

}  // namespace comm
