// The stand-in PC's real-mode address space: 1 MiB plus the HMA, reached by
// segment:offset exactly as a real-mode program would.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pc {

constexpr uint32_t MEMORY_SIZE = 0x10FFF0;  // FFFF:FFFF + 1: 1 MiB and the HMA

// A far pointer as it is stored in memory: offset word first, then segment.
struct FarPtr {
    uint16_t off = 0;
    uint16_t seg = 0;
    constexpr uint32_t linear() const { return (uint32_t(seg) << 4) + off; }
    constexpr bool isNil() const { return off == 0 && seg == 0; }
    friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

// Direct access to the emulated bytes. A linear address past MEMORY_SIZE wraps
// around to the start, so no emulated access can read outside the host array.
uint8_t* linearPtr(uint32_t linear);
inline uint8_t* ptr(uint16_t seg, uint16_t off) { return linearPtr((uint32_t(seg) << 4) + off); }
inline uint8_t* ptr(FarPtr p) { return linearPtr(p.linear()); }

uint8_t peek8(uint16_t seg, uint16_t off);
uint16_t peek16(uint16_t seg, uint16_t off);
uint32_t peek32(uint16_t seg, uint16_t off);
FarPtr peekFar(uint16_t seg, uint16_t off);
void poke8(uint16_t seg, uint16_t off, uint8_t v);
void poke16(uint16_t seg, uint16_t off, uint16_t v);
void poke32(uint16_t seg, uint16_t off, uint32_t v);
void pokeFar(uint16_t seg, uint16_t off, FarPtr v);

// Block copies between host buffers and emulated memory (linear addresses).
void readBlock(uint32_t linear, void* dst, size_t n);
void writeBlock(uint32_t linear, const void* src, size_t n);

// Well-known places.
namespace bda {  // BIOS data area, segment 0040h
constexpr uint16_t SEG = 0x0040;
constexpr uint16_t COM_BASES = 0x0000;     // 4 words
constexpr uint16_t SHIFT_FLAGS = 0x0017;
constexpr uint16_t KBD_HEAD = 0x001A;
constexpr uint16_t KBD_TAIL = 0x001C;
constexpr uint16_t KBD_BUFFER = 0x001E;    // 16 words up to 003Dh
constexpr uint16_t VIDEO_MODE = 0x0049;
constexpr uint16_t VIDEO_COLUMNS = 0x004A;
constexpr uint16_t CURSOR_POS = 0x0050;    // 8 pages of (column, row)
constexpr uint16_t CURSOR_SHAPE = 0x0060;  // end line, start line
constexpr uint16_t ACTIVE_PAGE = 0x0062;
constexpr uint16_t CRTC_BASE = 0x0063;
constexpr uint16_t TICKS = 0x006C;         // dword
constexpr uint16_t MIDNIGHT = 0x0070;
constexpr uint16_t KBD_START = 0x0080;
constexpr uint16_t KBD_END = 0x0082;
constexpr uint16_t VIDEO_ROWS = 0x0084;    // rows - 1
constexpr uint16_t CHAR_HEIGHT = 0x0085;
}  // namespace bda

constexpr uint16_t COLOUR_TEXT_SEG = 0xB800;
constexpr uint16_t MONO_TEXT_SEG = 0xB000;
constexpr uint16_t ROM_SEG = 0xF000;
constexpr uint16_t MODEL_BYTE_OFF = 0xFFFE;

void resetMemory();  // all zero again (tests)

}  // namespace pc
