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
// A raw pointer is good for one byte only (the next byte may have wrapped);
// use readBlock/writeBlock or the peek/poke family for anything longer.
uint8_t* linearPtr(uint32_t linear);
inline uint8_t* ptr(uint16_t seg, uint16_t off) { return linearPtr((uint32_t(seg) << 4) + off); }
inline uint8_t* ptr(FarPtr p) { return linearPtr(p.linear()); }

// Multi-byte values are little-endian and wrap inside their segment the way
// the 8086 forms addresses (a word at xxxx:FFFF takes its high byte from
// xxxx:0000). Reading any byte of the BIOS tick counter (0040:006C..0070)
// first brings it up to date with the clock, as the timer interrupt would
// have kept it.
uint8_t peek8(uint16_t seg, uint16_t off);
uint16_t peek16(uint16_t seg, uint16_t off);
uint32_t peek32(uint16_t seg, uint16_t off);
FarPtr peekFar(uint16_t seg, uint16_t off);
void poke8(uint16_t seg, uint16_t off, uint8_t v);
void poke16(uint16_t seg, uint16_t off, uint16_t v);
void poke32(uint16_t seg, uint16_t off, uint32_t v);
void pokeFar(uint16_t seg, uint16_t off, FarPtr v);

// Block copies between host buffers and emulated memory (linear addresses,
// wrapping at MEMORY_SIZE).
void readBlock(uint32_t linear, void* dst, size_t n);
void writeBlock(uint32_t linear, const void* src, size_t n);
void fillBlock(uint32_t linear, uint8_t value, size_t n);

// The host bytes of `n` emulated bytes from `linear` when they lie in one
// piece (no wrap), else nullptr: lets a block move go straight in.
uint8_t* linearSpan(uint32_t linear, size_t n);

// Well-known places.
namespace bda {  // BIOS data area, segment 0040h
constexpr uint16_t SEG = 0x0040;
constexpr uint16_t COM_BASES = 0x0000;     // 4 words
constexpr uint16_t LPT_BASES = 0x0008;     // 3 words
constexpr uint16_t EQUIPMENT = 0x0010;     // word, INT 11h
constexpr uint16_t MEMORY_KB = 0x0013;     // word, INT 12h
constexpr uint16_t SHIFT_FLAGS = 0x0017;
constexpr uint16_t SHIFT_FLAGS_2 = 0x0018;
constexpr uint16_t KBD_HEAD = 0x001A;
constexpr uint16_t KBD_TAIL = 0x001C;
constexpr uint16_t KBD_BUFFER = 0x001E;    // 16 words up to 003Dh
constexpr uint16_t KBD_BUFFER_END = 0x003E;
constexpr uint16_t VIDEO_MODE = 0x0049;
constexpr uint16_t VIDEO_COLUMNS = 0x004A;
constexpr uint16_t VIDEO_PAGE_SIZE = 0x004C;
constexpr uint16_t VIDEO_PAGE_START = 0x004E;
constexpr uint16_t CURSOR_POS = 0x0050;    // 8 pages of (column, row)
constexpr uint16_t CURSOR_SHAPE = 0x0060;  // end line, start line
constexpr uint16_t ACTIVE_PAGE = 0x0062;
constexpr uint16_t CRTC_BASE = 0x0063;
constexpr uint16_t LAST_UNEXPECTED_IRQ = 0x006B;
constexpr uint16_t TICKS = 0x006C;         // dword
constexpr uint16_t MIDNIGHT = 0x0070;
constexpr uint16_t BREAK_FLAG = 0x0071;    // bit 7: Ctrl-Break was pressed
constexpr uint16_t KBD_START = 0x0080;
constexpr uint16_t KBD_END = 0x0082;
constexpr uint16_t VIDEO_ROWS = 0x0084;    // rows - 1
constexpr uint16_t CHAR_HEIGHT = 0x0085;
constexpr uint16_t KBD_STATUS_3 = 0x0096;
}  // namespace bda

constexpr uint16_t COLOUR_TEXT_SEG = 0xB800;
constexpr uint16_t MONO_TEXT_SEG = 0xB000;
constexpr uint16_t ROM_SEG = 0xF000;
constexpr uint16_t MODEL_BYTE_OFF = 0xFFFE;

// The A20 gate. On (the default, as with DOS loaded high), FFFF:0010 and up
// reach the HMA; off, addresses wrap at 1 MiB as on an 8086. The XMS driver
// owns the switch.
void setA20(bool on);
bool a20Enabled();

void resetMemory();  // all zero again, A20 on (tests)

}  // namespace pc
