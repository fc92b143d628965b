// The BIOS of the stand-in PC: what a ROM BIOS leaves behind at boot (IVT,
// BIOS data area, model byte, configuration table) and the services no
// other part owns: INT 08h timer tick, INT 11h equipment, INT 12h memory
// size, INT 15h (C0h configuration, 1000h idle), INT 1Ah time of day,
// INT 2Fh (1680h idle, and a table other parts add functions to), INT 71h
// (IRQ 9 passed on to INT 0Ah) and the handlers for IRQs nobody claimed.
#pragma once
#include <cstdint>

#include "pc/config.h"
#include "pc/cpu.h"

namespace pc {

namespace bios {
// An AT-class machine (model FCh, submodel 01h), so software that looks for
// a PS/2 (micro channel, model byte below FCh or FCh with submodel above 3)
// finds none and uses the standard COM3/COM4 resources.
constexpr uint8_t MODEL_AT = 0xFC;
constexpr uint8_t SUBMODEL_AT = 0x01;
constexpr uint8_t BIOS_REVISION = 0x00;
// Feature byte 1: second 8259 present, real-time clock present.
constexpr uint8_t FEATURE_SLAVE_PIC = 0x40;
constexpr uint8_t FEATURE_RTC = 0x20;

// Where the ROM keeps its pieces (IBM AT BIOS addresses where one exists).
constexpr uint16_t CONFIG_TABLE_OFF = 0xE6F5;
constexpr uint16_t DUMMY_IRET_OFF = 0xFF53;
constexpr uint16_t DATE_OFF = 0xFFF5;  // "MM/DD/YY"
constexpr char BIOS_DATE[] = "06/10/85";

// INT 15h/C0h system configuration table: a length word, then these bytes.
namespace configTable {
constexpr uint16_t LENGTH = 0;  // word: bytes that follow (8)
constexpr uint16_t MODEL = 2;
constexpr uint16_t SUBMODEL = 3;
constexpr uint16_t REVISION = 4;
constexpr uint16_t FEATURE_1 = 5;
constexpr uint16_t SIZE = 10;
}  // namespace configTable

// Base ports of COM1-COM4 as the BIOS data area lists them (0040:0000).
constexpr uint16_t COM_BASES[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint16_t CONVENTIONAL_KB = 640;

// Function codes.
constexpr uint8_t INT_TIMER = 0x08;
constexpr uint8_t INT_EQUIPMENT = 0x11;
constexpr uint8_t INT_MEMORY_SIZE = 0x12;
constexpr uint8_t INT_SYSTEM = 0x15;
constexpr uint8_t INT_TIME = 0x1A;
constexpr uint8_t INT_USER_TICK = 0x1C;
constexpr uint8_t INT_MULTIPLEX = 0x2F;
constexpr uint8_t INT_IRQ9 = 0x71;
constexpr uint8_t INT_IRQ2 = 0x0A;
constexpr uint16_t SYSTEM_IDLE_AX = 0x1000;
constexpr uint8_t SYSTEM_CONFIG_AH = 0xC0;
constexpr uint8_t SYSTEM_KEYBOARD_INTERCEPT_AH = 0x4F;
constexpr uint8_t SYSTEM_EXT_MEMORY_AH = 0x88;
constexpr uint8_t SYSTEM_UNSUPPORTED = 0x86;  // AH on return with carry set
constexpr uint16_t MULTIPLEX_IDLE_AX = 0x1680;
}  // namespace bios

// Builds the BIOS state: every vector to the dummy IRET, then the BIOS's own
// handlers; the BIOS data area (COM bases of the configured UARTs, keyboard
// buffer 001Eh-003Eh, equipment word, memory size, tick counter); the ROM's
// model byte, date and configuration table. Clears the INT 2Fh table.
void initBios(const Config& cfg);

// INT 2Fh functions of one multiplex number (AH), e.g. XMS at 43h
// (4300h installation check, 4310h entry point). The handler gets every call
// with that AH. One handler per AH; adding again replaces it. AH=16h AL=80h
// (idle) is the BIOS's own unless someone claims AH=16h.
void addMultiplexHandler(uint8_t ah, HostHandler handler);

}  // namespace pc
