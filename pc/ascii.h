// The ASCII control characters the machine and the kit act on, named once:
// the DOS console, the keyboard decoder, the telnet line, the FOSSIL's and
// the port layer's flow control and the ZMODEM escaping all use these.
#pragma once
#include <cstdint>

namespace pc::ascii {

constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t TAB = 0x09;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t FF = 0x0C;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t XON = 0x11;   // DC1
constexpr uint8_t XOFF = 0x13;  // DC3
constexpr uint8_t CAN = 0x18;
constexpr uint8_t ESC = 0x1B;

}  // namespace pc::ascii
