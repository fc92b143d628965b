/*
 * Checks the runtime heap against the DOS memory control blocks in the machine's memory, not just
 * against its own answers. A block's header lies one paragraph below its segment, so owner and
 * size are read there and compared with what the heap reports. Failures are provoked inside
 * catchHalt, which returns the exit code so the test can go on. The fixture boots a machine for
 * each test, so blocks and settings do not carry over.
 */
#include "runtime/heap.h"

#include <cstring>

#include "pc/dos.h"
#include "runtime/exit_chain.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime;
using runtime_test::RuntimeTest;

using HeapTest = RuntimeTest;

constexpr uint8_t MCB_MORE = 'M', MCB_LAST = 'Z';

// Only the segment of p counts here: the header holds the owner at offset 1 and the size in
// paragraphs at offset 3.
uint16_t mcbOwner(pc::FarPtr p) { return pc::peek16(uint16_t(p.seg - 1), 1); }
uint16_t mcbParagraphs(pc::FarPtr p) { return pc::peek16(uint16_t(p.seg - 1), 3); }

TEST_F(HeapTest, AllocationsAreDosBlocksOfTheProgram) {
    pc::FarPtr p = allocate(100);
    ASSERT_FALSE(p.isNil());
    EXPECT_EQ(p.off, 0);
    EXPECT_LT(p.seg, pc::CONVENTIONAL_END_SEG);
    uint8_t sig = pc::peek8(uint16_t(p.seg - 1), 0);
    EXPECT_TRUE(sig == MCB_MORE || sig == MCB_LAST);
    EXPECT_EQ(mcbOwner(p), pc::dosCurrentPsp());
    EXPECT_EQ(mcbParagraphs(p), 7);  // 100 bytes in whole paragraphs
    EXPECT_EQ(blockSize(p), 100u);

    std::memcpy(hostPtr(p), "conventional", 12);
    EXPECT_EQ(pc::peek8(p.seg, 0), 'c');
    EXPECT_EQ(pc::peek8(p.seg, 11), 'l');

    release(p);
    EXPECT_EQ(mcbOwner(p), 0);  // free again
    EXPECT_EQ(blockSize(p), 0u);
}

TEST_F(HeapTest, MemAvailFollowsAllocationsAndMaxAvailIsTheLargestPiece) {
    uint32_t before = memAvail();
    EXPECT_GE(before, maxAvail());
    pc::FarPtr a = allocate(32000);
    pc::FarPtr b = allocate(16);
    EXPECT_LE(memAvail(), before - 32000 - 16);
    release(a);  // a hole below b
    // Free memory is now split by b, so the sum exceeds the largest piece.
    EXPECT_GT(memAvail(), maxAvail());
    release(b);
    EXPECT_EQ(memAvail(), before);
}

TEST_F(HeapTest, FailedAllocationIsHeapOverflowOrNil) {
    uint32_t tooMuch = maxAvail() + 16;
    HaltResult r = catchHalt([&] { allocate(tooMuch); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, RUNTIME_ERROR_HEAP_OVERFLOW);
    EXPECT_TRUE(r.errorAddr.has_value());

    setHeapFailReturnsNil(true);
    EXPECT_TRUE(allocate(tooMuch).isNil());
    EXPECT_TRUE(allocate(0).isNil());
    pc::FarPtr p = allocate(64);
    EXPECT_FALSE(resize(p, tooMuch + 64));
    // A refused resize leaves the block at its old size.
    EXPECT_EQ(blockSize(p), 64u);
    release(p);
}

TEST_F(HeapTest, BadPointersAreRunTimeError204) {
    pc::FarPtr p = allocate(10);
    release(p);
    EXPECT_EQ(catchHalt([&] { release(p); }).exitCode, RUNTIME_ERROR_BAD_POINTER);
    EXPECT_EQ(catchHalt([] { release(pc::FarPtr{0, 0x2345}); }).exitCode, RUNTIME_ERROR_BAD_POINTER);
    pc::FarPtr q = allocate(10);
    // Only the exact start of a block is accepted; the refused call leaves q allocated for the
    // last release.
    EXPECT_EQ(catchHalt([&] { release(pc::FarPtr{4, q.seg}); }).exitCode, RUNTIME_ERROR_BAD_POINTER);
    release(pc::FarPtr{});  // nil: nothing to do
    release(q);
}

TEST_F(HeapTest, ResizeInPlaceAndReallocateMovesTheContents) {
    pc::FarPtr a = allocate(100);
    EXPECT_TRUE(resize(a, 1000));  // free memory right after it
    // 1000 / 16 is 62.5, rounded up to 63.
    EXPECT_EQ(mcbParagraphs(a), 63);
    pc::FarPtr fence = allocate(16);  // now a cannot grow in place
    std::memset(hostPtr(a), 0x5A, 1000);
    pc::FarPtr moved = reallocate(a, 5000);
    ASSERT_FALSE(moved.isNil());
    EXPECT_NE(moved.seg, a.seg);
    EXPECT_EQ(hostPtr(moved)[0], 0x5A);
    EXPECT_EQ(hostPtr(moved)[999], 0x5A);
    EXPECT_EQ(blockSize(a), 0u);
    release(moved);
    release(fence);
}

TEST_F(HeapTest, ZeroedAllocation) {
    pc::FarPtr a = allocate(64);
    // Dirty the memory first, so that zeros in b are not just what an unused block happened to
    // hold.
    std::memset(hostPtr(a), 0xFF, 64);
    release(a);
    pc::FarPtr b = allocateZeroed(64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(hostPtr(b)[i], 0) << i;
    release(b);
}

}  // namespace
