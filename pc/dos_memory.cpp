#include "pc/dos_memory.h"

#include <algorithm>
#include <cstring>

#include "pc/dos_state.h"
#include "pc/memory.h"

namespace pc {

namespace {

// A chain longer than this cannot fit below A000h; walking further means
// the chain loops.
constexpr int MAX_BLOCKS = 0xA000;

uint8_t sigOf(uint16_t seg) { return peek8(seg, mcb::SIGNATURE); }
uint16_t ownerOf(uint16_t seg) { return peek16(seg, mcb::OWNER); }
uint16_t sizeOf(uint16_t seg) { return peek16(seg, mcb::SIZE); }
bool validSig(uint8_t s) { return s == mcb::MORE || s == mcb::LAST; }
uint16_t firstMcb() { return peek16(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF - 2)); }

// The MCB after `seg`, or 0 when `seg` is the last or the next one would
// lie past the end of the address space.
uint16_t nextOf(uint16_t seg) {
    if (sigOf(seg) == mcb::LAST) return 0;
    uint32_t next = uint32_t(seg) + sizeOf(seg) + 1;
    return next > 0xFFFF ? 0 : uint16_t(next);
}

// Joins the free blocks that follow a free block into it, as DOS does
// lazily while it walks the chain.
void mergeFollowingFree(uint16_t seg) {
    while (ownerOf(seg) == mcb::OWNER_FREE && sigOf(seg) == mcb::MORE) {
        uint16_t next = nextOf(seg);
        if (!next || !validSig(sigOf(next)) || ownerOf(next) != mcb::OWNER_FREE) return;
        uint32_t joined = uint32_t(sizeOf(seg)) + sizeOf(next) + 1;
        if (joined > 0xFFFF) return;
        poke16(seg, mcb::SIZE, uint16_t(joined));
        poke8(seg, mcb::SIGNATURE, sigOf(next));
    }
}

// Visits every MCB (merging free runs on the way); 07h when a signature is
// wrong or the chain never ends.
template <typename Visit>
uint16_t walkChain(Visit visit) {
    uint16_t seg = firstMcb();
    for (int i = 0; i < MAX_BLOCKS; ++i) {
        if (!validSig(sigOf(seg))) return dos_error::MCB_DESTROYED;
        mergeFollowingFree(seg);
        if (visit(seg)) return 0;
        if (sigOf(seg) == mcb::LAST) return 0;
        seg = nextOf(seg);
        if (!seg) return dos_error::MCB_DESTROYED;
    }
    return dos_error::MCB_DESTROYED;
}

// Cuts a block to `size` paragraphs; the rest becomes a free block behind it.
void split(uint16_t seg, uint16_t size) {
    uint16_t old = sizeOf(seg);
    if (size >= old) return;
    uint16_t rest = uint16_t(seg + 1 + size);
    writeMcb(rest, sigOf(seg), mcb::OWNER_FREE, uint16_t(old - size - 1));
    poke8(seg, mcb::SIGNATURE, mcb::MORE);
    poke16(seg, mcb::SIZE, size);
}

uint16_t findBlock(uint16_t blockSeg, uint16_t& mcbSeg) {
    uint16_t want = uint16_t(blockSeg - 1);
    bool found = false;
    uint16_t e = walkChain([&](uint16_t seg) { return found = seg == want; });
    if (e) return e;
    if (!found) return dos_error::INVALID_BLOCK;
    mcbSeg = want;
    return 0;
}

uint16_t fitOf(uint16_t strategy) {
    uint16_t fit = strategy & 0x03;
    return fit > alloc_strategy::LAST_FIT ? alloc_strategy::FIRST_FIT : fit;
}

}  // namespace

void writeMcb(uint16_t seg, uint8_t signature, uint16_t owner, uint16_t size, const char* name) {
    poke8(seg, mcb::SIGNATURE, signature);
    poke16(seg, mcb::OWNER, owner);
    poke16(seg, mcb::SIZE, size);
    for (uint16_t i = 5; i < 16; ++i) poke8(seg, i, 0);
    if (!name) return;
    for (uint16_t i = 0; i < 8 && name[i]; ++i) poke8(seg, uint16_t(mcb::NAME + i), uint8_t(name[i]));
}

uint16_t memAllocate(uint16_t paragraphs, uint16_t owner, uint16_t& seg, uint16_t& largest) {
    uint16_t fit = fitOf(dos().allocStrategy);
    uint16_t chosen = 0;
    largest = 0;
    uint16_t e = walkChain([&](uint16_t s) {
        if (ownerOf(s) != mcb::OWNER_FREE) return false;
        uint16_t size = sizeOf(s);
        largest = std::max(largest, size);
        if (size < paragraphs) return false;
        if (!chosen || fit == alloc_strategy::LAST_FIT ||
            (fit == alloc_strategy::BEST_FIT && size < sizeOf(chosen)))
            chosen = s;
        return fit == alloc_strategy::FIRST_FIT;
    });
    if (e) return e;
    if (!chosen) return dos_error::INSUFFICIENT_MEMORY;
    uint16_t size = sizeOf(chosen);
    if (fit == alloc_strategy::LAST_FIT && size > paragraphs) {
        // The top of the block: the free part stays below.
        uint16_t low = uint16_t(size - paragraphs - 1);
        uint16_t top = uint16_t(chosen + 1 + low);
        writeMcb(top, sigOf(chosen), owner, paragraphs);
        poke8(chosen, mcb::SIGNATURE, mcb::MORE);
        poke16(chosen, mcb::SIZE, low);
        chosen = top;
    } else {
        split(chosen, paragraphs);
        writeMcb(chosen, sigOf(chosen), owner, paragraphs);
    }
    seg = uint16_t(chosen + 1);
    return 0;
}

uint16_t memFree(uint16_t seg) {
    uint16_t m = 0;
    if (uint16_t e = findBlock(seg, m)) return e;
    poke16(m, mcb::OWNER, mcb::OWNER_FREE);
    return 0;
}

uint16_t memResize(uint16_t seg, uint16_t paragraphs, uint16_t& largest) {
    uint16_t m = 0;
    if (uint16_t e = findBlock(seg, m)) return e;
    uint16_t size = sizeOf(m);
    if (paragraphs <= size) {
        split(m, paragraphs);
        if (uint16_t rest = nextOf(m); rest && paragraphs < size) mergeFollowingFree(rest);
        return 0;
    }
    // Growing: what the block and the free blocks right behind it hold.
    uint32_t available = size;
    for (uint16_t n = nextOf(m); n && validSig(sigOf(n)) && ownerOf(n) == mcb::OWNER_FREE; n = nextOf(n))
        available += uint32_t(sizeOf(n)) + 1;
    largest = uint16_t(std::min<uint32_t>(available, 0xFFFF));
    if (available < paragraphs) return dos_error::INSUFFICIENT_MEMORY;
    while (sizeOf(m) < paragraphs) {
        uint16_t n = nextOf(m);
        poke16(m, mcb::SIZE, uint16_t(sizeOf(m) + sizeOf(n) + 1));
        poke8(m, mcb::SIGNATURE, sigOf(n));
    }
    split(m, paragraphs);
    return 0;
}

namespace {

void fnAllocate(Regs& r) {
    uint16_t seg = 0, largest = 0;
    uint16_t e = memAllocate(r.bx, dos().psp ? dos().psp : mcb::OWNER_DOS, seg, largest);
    if (e == dos_error::INSUFFICIENT_MEMORY) r.bx = largest;
    if (e) return dosFail(r, e);
    r.ax = seg;
    dosOk(r);
}

void fnFree(Regs& r) { dosResult(r, memFree(r.es)); }

void fnResize(Regs& r) {
    uint16_t largest = 0;
    uint16_t e = memResize(r.es, r.bx, largest);
    if (e == dos_error::INSUFFICIENT_MEMORY) r.bx = largest;
    dosResult(r, e);
}

bool validStrategy(uint16_t s) {
    uint16_t fit = s & 0x03, high = s & 0xC0;
    return (s & ~0xC3) == 0 && fit <= alloc_strategy::LAST_FIT && high != 0xC0;
}

// 58h: strategies are kept as set; without upper memory the high-memory
// ones take low memory (what DOS does while no UMBs are linked).
void fnStrategy(Regs& r) {
    switch (r.al()) {
        case 0x00: r.ax = dos().allocStrategy; return dosOk(r);
        case 0x01:
            if (!validStrategy(r.bx)) return dosFail(r, dos_error::INVALID_FUNCTION);
            dos().allocStrategy = r.bx;
            return dosOk(r);
        case 0x02: r.setAl(0); return dosOk(r);  // upper memory not linked
        case 0x03:
            if (r.bx == 0) return dosOk(r);
            return dosFail(r, dos_error::INVALID_FUNCTION);  // there is none to link
        default: return dosFail(r, dos_error::INVALID_FUNCTION);
    }
}

void fnListOfLists(Regs& r) {
    r.es = DOS_DATA_SEG;
    r.bx = LIST_OF_LISTS_OFF;
}

}  // namespace

void installMemoryFunctions() {
    auto& f = dos().functions;
    f[0x48] = fnAllocate;
    f[0x49] = fnFree;
    f[0x4A] = fnResize;
    f[0x52] = fnListOfLists;
    f[0x58] = fnStrategy;
}

}  // namespace pc
