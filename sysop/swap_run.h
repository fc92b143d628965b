// The swap engine's pieces share one run's record and a few calls on the
// door's memory and on the drivers. Internal to the swap engine (swap.h is
// its interface).
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pc/cpu.h"
#include "sysop/swap.h"

namespace sysop::swap_engine {

// One child run: the door's memory as it was found, what is swapped out and
// the records that travel into the resident part.
struct Run {
    uint16_t psp = 0;
    uint16_t programParagraphs = 0;
    SwapControl control;
    std::vector<uint16_t> blocks;  // further blocks, MCB segments in chain order
    uint32_t total = 0;
    std::array<uint8_t, resident::SAVED_AREA_BYTES> savedArea{};
    ChildEnvironment environment;
    uint16_t environmentInResident = 0;  // paragraphs the resident part grows by
    pc::FarPtr divideStub;
};

// The method writes the program out (EMS, XMS or a file).
bool swapping(uint8_t method);

// The prefix's bytes the resident part overwrites, kept in the run.
void saveArea(Run& run);
void restoreArea(const Run& run);

// The resident copies of SwapControl and of the current block descriptor.
void putControl(const Run& run);
SwapControl residentControl(uint16_t psp);
SwapBlockDescriptor residentDescriptor(uint16_t psp);
void putDescriptor(uint16_t psp, uint16_t mcb, uint16_t paragraphs, uint16_t dataOffset, uint16_t saved,
                   uint16_t following);

// A driver call through its interrupt (EMS, the XMS installation check).
pc::Regs call(uint8_t interrupt, pc::Regs r);

uint16_t largestFreeBlock();

// The swap file's name, kept in the resident copy of SwapControl.
pc::FarPtr swapFileName(uint16_t psp);

bool seek(uint16_t handle, uint8_t origin, uint32_t position);

void writeAsciz(uint16_t seg, uint16_t off, std::string_view s);
ShortString readAsciz(uint16_t seg, uint16_t off, size_t limit);

// The processor copying memory (REP MOVSB), between linear addresses.
void copyLinear(uint32_t to, uint32_t from, uint32_t bytes);

inline uint32_t linearOf(uint16_t seg) { return uint32_t(seg) << 4; }

}  // namespace sysop::swap_engine
