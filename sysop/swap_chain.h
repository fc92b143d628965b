// The DOS memory chain as the swap engine walks and rebuilds it: the blocks
// a program owns, and a block re-created at its old address before its
// bytes are read back. Internal to the swap engine.
#pragma once
#include <cstdint>
#include <vector>

namespace sysop::swap_engine {

// A memory control block: signature, owner (the PSP; 0 free), size in
// paragraphs.
constexpr uint8_t MCB_MORE = 'M', MCB_LAST = 'Z';
constexpr uint16_t MCB_OWNER = 1, MCB_SIZE = 3;

uint16_t sizeOf(uint16_t mcb);

// The blocks of `psp` other than its own and the kept environment, in the
// order of the chain. False when the chain breaks off.
bool furtherBlocks(uint16_t first, uint16_t psp, uint16_t keptEnvironment, std::vector<uint16_t>& out);

// Puts a free block exactly at `target` with `paragraphs`, owned by `owner`
// until the saved header read over it gives it its own; false when the
// chain from `start` has no free room there.
bool recreateBlock(uint16_t start, uint16_t target, uint16_t paragraphs, uint16_t owner);

}  // namespace sysop::swap_engine
