// The swap space: expanded memory, extended memory or a swap file, reached
// through the EMS driver (INT 67h), the XMS driver (its far entry point) and
// DOS, and a stream that writes the door's memory into it and reads it
// back. Internal to the swap engine.
#pragma once
#include <cstdint>

#include "pc/cpu.h"
#include "sysop/swap.h"

namespace sysop::swap_engine {

constexpr uint8_t EMS_INT = 0x67;
constexpr char EMS_DEVICE_NAME[] = "EMMXXXX0";
constexpr uint16_t EMS_NAME_OFF = 0x000A;  // in the driver's device header
constexpr uint8_t EMS_STATUS = 0x40, EMS_PAGE_FRAME = 0x41, EMS_ALLOCATE = 0x43, EMS_MAP = 0x44,
                  EMS_RELEASE = 0x45, EMS_VERSION = 0x46;
constexpr uint8_t EMS_MIN_VERSION = 0x30;
constexpr uint32_t EMS_PAGE_PARAGRAPHS = 1024;

constexpr uint16_t XMS_INSTALLED_CHECK = 0x4300, XMS_GET_ENTRY = 0x4310;  // INT 2Fh
constexpr uint8_t XMS_INSTALLED = 0x80;
constexpr uint8_t XMS_ALLOCATE = 0x09, XMS_FREE = 0x0A, XMS_MOVE_BLOCK = 0x0B;
constexpr uint32_t XMS_KB_PARAGRAPHS = 64;

// A position in the swap space, in paragraphs, and the calls that move
// memory to and from it.
struct Stream {
    uint16_t psp = 0;  // whose resident part holds the XMS move structure
    uint8_t method = swap_method::NONE;
    uint16_t handle = 0;
    uint16_t frame = 0;
    pc::FarPtr xmsEntry;
    uint32_t pos = 0;
};

Stream streamOf(uint16_t psp, const SwapControl& c);

// Moves `paragraphs` at `linear` out to the stream's position (`out`) or in
// from it, and moves the position on; false when the driver or DOS fails.
bool transfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out);

void deleteSwapFile(uint16_t psp);

// Gives the swap space back; `fileOpen` when the swap file's handle is open.
void releaseSwapSpace(uint16_t psp, const SwapControl& c, bool fileOpen);

}  // namespace sysop::swap_engine
