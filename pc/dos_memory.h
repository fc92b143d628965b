// Conventional memory as DOS manages it: a chain of memory control blocks
// from FIRST_MCB_SEG up to A000h, each a 16-byte header ('M' more follow,
// 'Z' last; owner PSP, 0 free, 8 DOS; size in paragraphs) in front of its
// block. Everything here reads and writes the chain in emulated memory, so a
// program that walks or patches it (the swap engine does) sees the truth.
#pragma once
#include <cstdint>

namespace pc {

namespace mcb {
constexpr uint16_t SIGNATURE = 0x00;
constexpr uint16_t OWNER = 0x01;
constexpr uint16_t SIZE = 0x03;
constexpr uint16_t NAME = 0x08;  // 8 bytes: program name of a PSP block, "SD" for DOS data
constexpr uint8_t MORE = 'M';
constexpr uint8_t LAST = 'Z';
constexpr uint16_t OWNER_FREE = 0x0000;
constexpr uint16_t OWNER_DOS = 0x0008;
}  // namespace mcb

// Allocation strategies (58h): low two bits first/best/last fit; 40h and 80h
// ask for upper memory, which this machine does not have.
namespace alloc_strategy {
constexpr uint16_t FIRST_FIT = 0x00;
constexpr uint16_t BEST_FIT = 0x01;
constexpr uint16_t LAST_FIT = 0x02;
constexpr uint16_t HIGH_ONLY = 0x40;
constexpr uint16_t HIGH_FIRST = 0x80;
}  // namespace alloc_strategy

void writeMcb(uint16_t seg, uint8_t signature, uint16_t owner, uint16_t size,
              const char* name = nullptr);

// 48h/49h/4Ah on behalf of `owner`; 0 or 07h/08h/09h. `largest` is set on
// 08h (the largest block there is, or the largest size the block can grow to).
uint16_t memAllocate(uint16_t paragraphs, uint16_t owner, uint16_t& seg, uint16_t& largest);
uint16_t memFree(uint16_t seg);
uint16_t memResize(uint16_t seg, uint16_t paragraphs, uint16_t& largest);

// The list of lists (52h) in the DOS data area; the word before it holds the
// first MCB.
constexpr uint16_t LIST_OF_LISTS_OFF = 0x0050;

}  // namespace pc
