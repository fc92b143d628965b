// A resident FOSSIL (FSC-0015, revision 5) at INT 14h, present only when the
// machine is configured with one (PC_FOSSIL=1). It drives the same line
// backends as the UARTs, but with buffers of its own and without going
// through UART registers: while it has a port activated (function 04h) that
// port's UART sees an empty connector.
//
// Like a FOSSIL in an adapter ROM it sits at FOSSIL_SEG: the INT 14h vector
// points there, the signature word 1954h is at vector offset + 6 and the
// highest function number at + 8, and the driver's identification string
// follows. DX is the 0-based port (0 = COM1); DX = 00FFh is "no port".
#pragma once
#include <cstddef>
#include <cstdint>

#include "pc/ascii.h"
#include "pc/config.h"
#include "pc/memory.h"

namespace pc {

namespace fossil {
constexpr uint8_t INT_FOSSIL = 0x14;
constexpr uint16_t SIGNATURE = 0x1954;
constexpr uint8_t MAX_FUNCTION = 0x1B;
constexpr uint8_t SPEC_REVISION = 5;
constexpr uint8_t DRIVER_REVISION = 1;
constexpr uint16_t NO_PORT = 0x00FF;
constexpr size_t BUFFER_SIZE = 4096;  // each of receive and transmit

// The resident image (an adapter-ROM segment nothing else uses).
constexpr uint16_t FOSSIL_SEG = 0xC800;
constexpr uint16_t ENTRY_OFF = 0x0000;
constexpr uint16_t SIGNATURE_OFF = 0x0006;  // from the entry point
constexpr uint16_t MAX_FUNCTION_OFF = 0x0008;
constexpr uint16_t IDENT_OFF = 0x0010;
constexpr char IDENT[] = "Stand-in PC FOSSIL, FSC-0015 rev 5";

// Function numbers (AH).
namespace fn {
constexpr uint8_t SET_LINE = 0x00;
constexpr uint8_t TRANSMIT_WAIT = 0x01;
constexpr uint8_t RECEIVE_WAIT = 0x02;
constexpr uint8_t STATUS = 0x03;
constexpr uint8_t INITIALISE = 0x04;
constexpr uint8_t DEINITIALISE = 0x05;
constexpr uint8_t DTR = 0x06;
constexpr uint8_t TIMER_INFO = 0x07;
constexpr uint8_t FLUSH_OUTPUT = 0x08;
constexpr uint8_t PURGE_OUTPUT = 0x09;
constexpr uint8_t PURGE_INPUT = 0x0A;
constexpr uint8_t TRANSMIT = 0x0B;
constexpr uint8_t PEEK = 0x0C;
constexpr uint8_t KEY_PEEK = 0x0D;
constexpr uint8_t KEY_READ = 0x0E;
constexpr uint8_t FLOW_CONTROL = 0x0F;
constexpr uint8_t CTRL_CK = 0x10;
constexpr uint8_t SET_CURSOR = 0x11;
constexpr uint8_t GET_CURSOR = 0x12;
constexpr uint8_t WRITE_ANSI = 0x13;
constexpr uint8_t WATCHDOG = 0x14;
constexpr uint8_t WRITE_BIOS = 0x15;
constexpr uint8_t TICK_CHAIN = 0x16;
constexpr uint8_t REBOOT = 0x17;
constexpr uint8_t READ_BLOCK = 0x18;
constexpr uint8_t WRITE_BLOCK = 0x19;
constexpr uint8_t BREAK = 0x1A;
constexpr uint8_t DRIVER_INFO = 0x1B;
}  // namespace fn

// Function 03h status word.
namespace status {
constexpr uint16_t RDA = 0x0100;      // AH bit 0: input waiting
constexpr uint16_t OVRN = 0x0200;     // AH bit 1: input was lost
constexpr uint16_t THRE = 0x2000;     // AH bit 5: room in the transmit buffer
constexpr uint16_t TSRE = 0x4000;     // AH bit 6: transmit buffer empty
constexpr uint16_t ALWAYS = 0x0008;   // AL bit 3: always set
constexpr uint16_t CTS = 0x0010;
constexpr uint16_t DSR = 0x0020;
constexpr uint16_t RI = 0x0040;
constexpr uint16_t DCD = 0x0080;
}  // namespace status

// Function 0Fh flow-control mask.
namespace flow {
constexpr uint8_t XON_XOFF_TRANSMIT = 0x01;  // obey XOFF from the far side
constexpr uint8_t CTS_RTS = 0x02;
constexpr uint8_t XON_XOFF_RECEIVE = 0x08;   // send XOFF when our buffer fills
using ascii::XON, ascii::XOFF;  // the flow characters the FOSSIL obeys and sends
}  // namespace flow

// Function 1Bh driver information block: offsets, and the rev-5 size.
namespace info {
constexpr uint16_t STRSIZ = 0x00;  // word
constexpr uint16_t MAJVER = 0x02;
constexpr uint16_t MINVER = 0x03;
constexpr uint16_t IDENT = 0x04;   // far pointer
constexpr uint16_t IBUFR = 0x08;   // word
constexpr uint16_t IFREE = 0x0A;
constexpr uint16_t OBUFR = 0x0C;
constexpr uint16_t OFREE = 0x0E;
constexpr uint16_t SWIDTH = 0x10;  // byte
constexpr uint16_t SHEIGHT = 0x11;
constexpr uint16_t BAUD = 0x12;    // coded as function 00h's AL
constexpr uint16_t SIZE = 0x13;
}  // namespace info

// Function 00h baud codes (bits 7-5 of AL) and the rate each stands for.
constexpr uint32_t BAUD_RATES[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
// 38400 bps, 8N1: what an activated port reports until 00h sets it.
constexpr uint8_t DEFAULT_LINE = 0x23;

}  // namespace fossil

// Tests: is a port activated (function 04h without a later 05h)?
bool fossilPortActive(int comIndex);

}  // namespace pc
