// The DOS services the runtime and the kit ask for beyond files, through
// INT 21h as any DOS program would: the one call gateway with its carry
// check, memory blocks, the running program's PSP and the time of day.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pc/cpu.h"

namespace runtime {

constexpr uint8_t DOS_INT = 0x21;

// INT 21h with the function already in the registers: 0, or the DOS error
// code that the carry flag reports (1 when AX holds none). Carry is preset
// so that a missing handler (an IRET) reads as a failure, not a success.
int dosCall(pc::Regs& r);

// The paragraphs (16 bytes each) that hold `bytes`.
constexpr uint16_t paragraphsFor(uint32_t bytes) { return uint16_t((bytes + 15) / 16); }

// A block of conventional memory (48h) of `paragraphs`; on a failure
// `largest` (when given) gets the biggest block DOS has.
int dosAllocate(uint16_t paragraphs, uint16_t& seg, uint16_t* largest = nullptr);
// Gives a block back (49h).
int dosFree(uint16_t seg);

// The PSP of the running program (62h).
uint16_t currentPsp();

// The NAME=value strings of the running program's environment block, in
// order: each ended by a NUL, the block by an empty one, at most 32 KiB.
std::vector<std::string> environmentStrings();

// The time of day as DOS keeps it (2Ch), the clock every program on the
// machine sees.
struct DosTime {
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
DosTime dosTime();

}  // namespace runtime
