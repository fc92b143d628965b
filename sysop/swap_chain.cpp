#include "sysop/swap_chain.h"

#include "pc/memory.h"

namespace sysop::swap_engine {

namespace {

constexpr int MCB_WALK_LIMIT = 0xA000;

bool validSignature(uint16_t mcb) {
    uint8_t s = pc::peek8(mcb, 0);
    return s == MCB_MORE || s == MCB_LAST;
}
uint16_t ownerOf(uint16_t mcb) { return pc::peek16(mcb, MCB_OWNER); }
bool isLast(uint16_t mcb) { return pc::peek8(mcb, 0) == MCB_LAST; }
uint16_t nextOf(uint16_t mcb) { return uint16_t(mcb + sizeOf(mcb) + 1); }

}  // namespace

uint16_t sizeOf(uint16_t mcb) { return pc::peek16(mcb, MCB_SIZE); }

// The blocks of `psp` other than its own and the kept environment, in the
// order of the chain. False when the chain breaks off.
bool furtherBlocks(uint16_t first, uint16_t psp, uint16_t keptEnvironment, std::vector<uint16_t>& out) {
    out.clear();
    uint16_t mcb = first;
    for (int i = 0; i < MCB_WALK_LIMIT; ++i) {
        if (!validSignature(mcb)) return false;
        bool own = mcb == uint16_t(psp - 1) || (keptEnvironment && mcb == uint16_t(keptEnvironment - 1));
        if (ownerOf(mcb) == psp && !own) out.push_back(mcb);
        if (isLast(mcb)) return true;
        mcb = nextOf(mcb);
    }
    return false;
}

// Puts a free block exactly at `target` with `paragraphs`: find the free
// block holding it from `start` on, split in front, join the free blocks
// behind, split off the rest. The saved header read over it gives it its
// owner; until then it belongs to `owner`.
bool recreateBlock(uint16_t start, uint16_t target, uint16_t paragraphs, uint16_t owner) {
    uint16_t mcb = start;
    for (int i = 0; i < MCB_WALK_LIMIT; ++i) {
        if (!validSignature(mcb) || mcb > target) return false;
        if (uint32_t(target) <= uint32_t(mcb) + sizeOf(mcb)) break;
        if (isLast(mcb)) return false;
        mcb = nextOf(mcb);
    }
    if (ownerOf(mcb) != 0) return false;
    if (mcb != target) {
        uint16_t size = sizeOf(mcb);
        pc::poke8(target, 0, pc::peek8(mcb, 0));
        pc::poke16(target, MCB_OWNER, 0);
        pc::poke16(target, MCB_SIZE, uint16_t(size - (target - mcb)));
        pc::poke8(mcb, 0, MCB_MORE);
        pc::poke16(mcb, MCB_SIZE, uint16_t(target - mcb - 1));
    }
    while (sizeOf(target) < paragraphs) {
        if (isLast(target)) return false;
        uint16_t next = nextOf(target);
        if (!validSignature(next) || ownerOf(next) != 0) return false;
        pc::poke16(target, MCB_SIZE, uint16_t(sizeOf(target) + sizeOf(next) + 1));
        pc::poke8(target, 0, pc::peek8(next, 0));
    }
    if (sizeOf(target) > paragraphs) {
        uint16_t rest = uint16_t(target + paragraphs + 1);
        pc::poke8(rest, 0, pc::peek8(target, 0));
        pc::poke16(rest, MCB_OWNER, 0);
        pc::poke16(rest, MCB_SIZE, uint16_t(sizeOf(target) - paragraphs - 1));
        pc::poke8(target, 0, MCB_MORE);
        pc::poke16(target, MCB_SIZE, paragraphs);
    }
    pc::poke16(target, MCB_OWNER, owner);
    return true;
}

}  // namespace sysop::swap_engine
