/*
 * Hands out DOS memory blocks and records each one's segment and requested size in g_heap.blocks.
 * That map decides which pointers release, resize and reallocate accept, so it must change
 * together with the DOS block. Failures for lack of memory meet in failAllocation, which either
 * unwinds through runError or returns nil, as failReturnsNil says. The free-memory figures come
 * from DOS itself, not from the map.
 */
#include "runtime/heap.h"

#include <algorithm>
#include <cstring>

#include "pc/cpu.h"
#include "pc/dos_memory.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"

namespace runtime {

namespace {

constexpr uint16_t ALL_PARAGRAPHS = 0xFFFF;
// Also the largest size paragraphsFor can express: FFFF0h bytes give FFFFh paragraphs, while one
// byte more gives 10000h, which wraps to 0 in 16 bits.
constexpr uint32_t MAX_BYTES = 0xFFFF0;  // what a real-mode block can reach
constexpr int MCB_WALK_LIMIT = 4096;

HeapState g_heap;
const ModuleReset registeredReset{Layer::RUNTIME, resetHeapState};

bool isLive(pc::FarPtr p) { return p.off == 0 && g_heap.blocks.count(p.seg) != 0; }

pc::FarPtr failAllocation(const SourceLocation& where) {
    if (!g_heap.failReturnsNil) runError(RUNTIME_ERROR_HEAP_OVERFLOW, where);
    return {};
}

}  // namespace

HeapState& heapState() { return g_heap; }
void resetHeapState() { g_heap = HeapState{}; }
void setHeapFailReturnsNil(bool on) { g_heap.failReturnsNil = on; }

pc::FarPtr allocate(uint32_t bytes, SourceLocation where) {
    if (bytes == 0) return {};
    if (bytes > MAX_BYTES) return failAllocation(where);
    uint16_t seg = 0;
    if (dosAllocate(paragraphsFor(bytes), seg) != 0 || seg == 0) return failAllocation(where);
    g_heap.blocks[seg] = bytes;
    return pc::FarPtr{0, seg};
}

pc::FarPtr allocateZeroed(uint32_t bytes, SourceLocation where) {
    pc::FarPtr p = allocate(bytes, where);
    if (!p.isNil()) std::memset(hostPtr(p), 0, bytes);
    return p;
}

void release(pc::FarPtr p, SourceLocation where) {
    if (p.isNil()) return;
    if (!isLive(p)) runError(RUNTIME_ERROR_BAD_POINTER, where);
    // Forgotten before DOS is asked, so a second release of the same pointer stops at the isLive
    // check.
    g_heap.blocks.erase(p.seg);
    if (dosFree(p.seg) != 0) runError(RUNTIME_ERROR_BAD_POINTER, where);
}

bool resize(pc::FarPtr p, uint32_t bytes, SourceLocation where) {
    // Size 0 is an error here, not a way to free the block.
    if (!isLive(p) || bytes == 0) runError(RUNTIME_ERROR_BAD_POINTER, where);
    if (bytes > MAX_BYTES) return !failAllocation(where).isNil();
    if (dosResize(p.seg, paragraphsFor(bytes)) != 0) return !failAllocation(where).isNil();
    g_heap.blocks[p.seg] = bytes;
    return true;
}

pc::FarPtr reallocate(pc::FarPtr p, uint32_t bytes, SourceLocation where) {
    if (p.isNil()) return allocate(bytes, where);
    if (!isLive(p) || bytes == 0) runError(RUNTIME_ERROR_BAD_POINTER, where);
    bool saved = g_heap.failReturnsNil;
    // Growing in place may fail without ending the program, since a move can still succeed. The
    // caller's setting is back before the final failure is reported.
    g_heap.failReturnsNil = true;
    bool inPlace = resize(p, bytes, where);
    pc::FarPtr moved = inPlace ? p : allocate(bytes, where);
    g_heap.failReturnsNil = saved;
    if (inPlace) return p;
    if (moved.isNil()) return failAllocation(where);
    // The failed resize left the recorded size alone, so this copies the old contents: 100 bytes
    // when growing from 100 to 300.
    std::memcpy(hostPtr(moved), hostPtr(p), std::min(bytes, g_heap.blocks[p.seg]));
    release(p, where);
    return moved;
}

uint32_t blockSize(pc::FarPtr p) { return isLive(p) ? g_heap.blocks[p.seg] : 0; }

uint32_t maxAvail() {
    uint16_t seg = 0, largest = ALL_PARAGRAPHS;
    // A request this large is meant to fail, because the failure reports the largest free block.
    if (dosAllocate(ALL_PARAGRAPHS, seg, &largest) == 0) {
        // DOS had all of memory free in one piece; give it straight back.
        dosFree(seg);
        return uint32_t(ALL_PARAGRAPHS) * 16;
    }
    return uint32_t(largest) * 16;
}

uint32_t memAvail() {
    // DOS tells only the largest free block; the sum comes from walking the
    // memory control blocks, whose first one the list of lists names.
    uint16_t mcb = firstMcb();
    if (mcb == 0) return maxAvail();
    uint32_t total = 0;
    bool previousFree = false;
    for (int i = 0; i < MCB_WALK_LIMIT; ++i) {
        uint8_t sig = pc::peek8(mcb, pc::mcb::SIGNATURE);
        if (sig != pc::mcb::MORE && sig != pc::mcb::LAST) return maxAvail();  // chain broken
        uint16_t size = pc::peek16(mcb, pc::mcb::SIZE);
        bool isFree = pc::peek16(mcb, pc::mcb::OWNER) == pc::mcb::OWNER_FREE;
        // DOS joins neighbouring free blocks only on its next walk; the
        // header between them is free memory already.
        if (isFree) total += uint32_t(size) * 16 + (previousFree ? 16 : 0);
        // Two adjacent free blocks of 10 and 20 paragraphs count as 160 + 320 + 16 = 496 bytes.
        previousFree = isFree;
        if (sig == pc::mcb::LAST) break;
        // The size leaves out the header's own paragraph: from 1000h with size 20h the next header
        // is at 1021h.
        mcb = uint16_t(mcb + size + 1);
    }
    return std::max(total, maxAvail());
}

}  // namespace runtime
