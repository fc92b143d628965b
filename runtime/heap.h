// The heap, in emulated conventional memory: every allocation is its own
// DOS memory block (INT 21h 48h/49h/4Ah), paragraph aligned, owned by the
// program's PSP. Port records, rings and transfer buffers therefore live
// where a dump and restore of conventional memory (the swap engine) really
// carries them. A pointer is a far pointer with offset 0; hostPtr gives the
// bytes behind it.
//
// A failed allocation is run-time error 203 (heap overflow), or returns nil
// when failReturnsNil is on (the support routines switch it on at start-up).
// Freeing or resizing anything that is not a live block is error 204 (bad
// pointer operation).
#pragma once
#include <cstdint>
#include <map>

#include "pc/memory.h"
#include "runtime/source_location.h"

namespace runtime {

constexpr int RUNTIME_ERROR_HEAP_OVERFLOW = 203;
constexpr int RUNTIME_ERROR_BAD_POINTER = 204;

struct HeapState {
    bool failReturnsNil = false;
    std::map<uint16_t, uint32_t> blocks;  // segment -> bytes asked for
};
HeapState& heapState();
void resetHeapState();

void setHeapFailReturnsNil(bool on);

// `bytes` of memory; 0 bytes gives nil without error.
pc::FarPtr allocate(uint32_t bytes, SourceLocation where = SourceLocation::current());
// Zero-filled.
pc::FarPtr allocateZeroed(uint32_t bytes, SourceLocation where = SourceLocation::current());
void release(pc::FarPtr p, SourceLocation where = SourceLocation::current());
// Grows or shrinks the block in place. False when it cannot grow there (only
// with failReturnsNil; otherwise error 203).
bool resize(pc::FarPtr p, uint32_t bytes, SourceLocation where = SourceLocation::current());
// Resizes, moving the contents to a new block when it cannot grow in place;
// nil (and the old block kept) or error 203 when memory is short.
pc::FarPtr reallocate(pc::FarPtr p, uint32_t bytes,
                      SourceLocation where = SourceLocation::current());
// The size asked for of a live block, 0 for anything else.
uint32_t blockSize(pc::FarPtr p);

// Free conventional memory in bytes: all of it, and the largest piece.
uint32_t memAvail();
uint32_t maxAvail();

inline uint8_t* hostPtr(pc::FarPtr p) { return p.isNil() ? nullptr : pc::ptr(p); }

}  // namespace runtime
