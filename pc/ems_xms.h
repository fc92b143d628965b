// Expanded and extended memory of the stand-in PC: a LIM EMS 3.2 driver at
// INT 67h and an XMS 2.0 driver reached through INT 2Fh 4310h, both over
// host-side pools whose sizes come from PC_EMS_KB and PC_XMS_KB (0: no
// driver at all, so "none installed" is testable).
//
// EMS is found the way programs of the time find it: the INT 67h vector's
// segment holds a character-device header whose name at offset 10 is
// "EMMXXXX0" (the header is also linked into DOS's device chain, so opening
// EMMXXXX0 works). Logical pages are shown through a page frame of four
// 16 KB physical pages at E000h; a page's bytes live in the frame while it is
// mapped and go back to the pool when another page takes its place.
//
// XMS moves are the only way into extended memory: the driver copies between
// its blocks and conventional memory (handle 0, a real-mode far pointer).
#pragma once
#include <cstdint>

#include "pc/config.h"
#include "pc/memory.h"

namespace pc {

namespace ems {
constexpr uint8_t INT_EMS = 0x67;
// The driver's resident image: device header, then the INT 67h entry.
constexpr uint16_t DRIVER_SEG = 0xD000;
constexpr uint16_t HEADER_OFF = 0x0000;
constexpr uint16_t NAME_OFF = 0x000A;
constexpr uint16_t ENTRY_OFF = 0x0012;
constexpr char DEVICE_NAME[] = "EMMXXXX0";
constexpr uint16_t DEVICE_ATTRIBUTES = 0xC000;  // character device, IOCTL supported

constexpr uint16_t PAGE_FRAME_SEG = 0xE000;
constexpr uint8_t PHYSICAL_PAGES = 4;
constexpr uint32_t PAGE_BYTES = 16384;
constexpr uint16_t PAGE_PARAGRAPHS = uint16_t(PAGE_BYTES / 16);
constexpr uint8_t VERSION_BCD = 0x32;
constexpr uint16_t UNMAP_PAGE = 0xFFFF;
constexpr uint16_t MAX_HANDLES = 255;

namespace fn {
constexpr uint8_t STATUS = 0x40;
constexpr uint8_t PAGE_FRAME = 0x41;
constexpr uint8_t PAGE_COUNTS = 0x42;
constexpr uint8_t ALLOCATE = 0x43;
constexpr uint8_t MAP = 0x44;
constexpr uint8_t RELEASE = 0x45;
constexpr uint8_t VERSION = 0x46;
constexpr uint8_t HANDLE_COUNT = 0x4B;
constexpr uint8_t HANDLE_PAGES = 0x4C;
}  // namespace fn

// AH on return.
namespace status {
constexpr uint8_t OK = 0x00;
constexpr uint8_t INTERNAL_ERROR = 0x80;
constexpr uint8_t INVALID_HANDLE = 0x83;
constexpr uint8_t UNDEFINED_FUNCTION = 0x84;
constexpr uint8_t NO_FREE_HANDLES = 0x85;
constexpr uint8_t MORE_THAN_TOTAL = 0x87;
constexpr uint8_t NOT_ENOUGH_FREE = 0x88;
constexpr uint8_t ZERO_PAGES = 0x89;
constexpr uint8_t LOGICAL_PAGE_OUT_OF_RANGE = 0x8A;
constexpr uint8_t PHYSICAL_PAGE_OUT_OF_RANGE = 0x8B;
}  // namespace status
}  // namespace ems

namespace xms {
constexpr uint8_t MULTIPLEX_ID = 0x43;       // INT 2Fh AH
constexpr uint8_t INSTALLED_CHECK = 0x00;    // AL: answers 80h in AL
constexpr uint8_t ENTRY_POINT = 0x10;        // AL: ES:BX = driver entry
constexpr uint8_t INSTALLED = 0x80;
constexpr uint16_t VERSION_BCD = 0x0200;     // XMS 2.00
constexpr uint16_t DRIVER_REVISION = 0x0100;
constexpr uint16_t MAX_HANDLES = 32;

namespace fn {
constexpr uint8_t VERSION = 0x00;
constexpr uint8_t QUERY_FREE = 0x08;
constexpr uint8_t ALLOCATE = 0x09;
constexpr uint8_t FREE = 0x0A;
constexpr uint8_t MOVE = 0x0B;
constexpr uint8_t HANDLE_INFO = 0x0E;
}  // namespace fn

// BL when AX = 0.
namespace error {
constexpr uint8_t NOT_IMPLEMENTED = 0x80;
constexpr uint8_t UNRECOVERABLE = 0x8F;
constexpr uint8_t OUT_OF_MEMORY = 0xA0;
constexpr uint8_t NO_FREE_HANDLES = 0xA1;
constexpr uint8_t INVALID_HANDLE = 0xA2;
constexpr uint8_t BAD_SOURCE_HANDLE = 0xA3;
constexpr uint8_t BAD_SOURCE_OFFSET = 0xA4;
constexpr uint8_t BAD_DEST_HANDLE = 0xA5;
constexpr uint8_t BAD_DEST_OFFSET = 0xA6;
constexpr uint8_t BAD_LENGTH = 0xA7;
}  // namespace error

// The move structure of function 0Bh (16 bytes at DS:SI).
namespace move {
constexpr uint16_t LENGTH = 0x00;       // dword, even
constexpr uint16_t SOURCE_HANDLE = 0x04;
constexpr uint16_t SOURCE_OFFSET = 0x06;  // dword; a far pointer for handle 0
constexpr uint16_t DEST_HANDLE = 0x0A;
constexpr uint16_t DEST_OFFSET = 0x0C;
constexpr uint16_t SIZE = 0x10;
}  // namespace move
}  // namespace xms

// Test switches: memory managers that fail on request, for the paths of a
// program that must survive a failing swap. -1: never; n >= 0: that many
// more calls succeed, then every one fails (EMS with 80h, XMS with 8Fh).
// Cleared by every boot.
struct MemoryManagerFaults {
    int emsMapsBeforeFailure = -1;
    int xmsMovesBeforeFailure = -1;
};
MemoryManagerFaults& memoryManagerFaults();

// What the pools hold now (tests and diagnostics).
struct ExpandedMemoryCounts {
    uint16_t emsTotalPages = 0, emsFreePages = 0, emsHandles = 0;
    uint32_t xmsTotalKb = 0, xmsFreeKb = 0;
    uint16_t xmsHandles = 0;
};
ExpandedMemoryCounts expandedMemoryCounts();

// bootExpandedMemory (devices.h) builds both drivers from the config,
// forgetting every handle of the machine before.

}  // namespace pc
