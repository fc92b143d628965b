// The MCB chain in conventional memory: its layout at boot, allocation by
// strategy, freeing, resizing, and the errors of a damaged chain.
#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

// Checks the DOS memory calls (AH=48h, 49h, 4Ah and 58h) against the memory control blocks they
// leave in conventional memory. Small wrappers make the calls, and chain() walks the control
// blocks into Block records. DOS hands out the segment just behind a control block, so a block of
// n paragraphs takes n + 1, and its owner and size are read at the segment before. The fixture's
// scratch block is already allocated when a test starts, and a strategy once set stays in force
// for later allocations.
struct Block {
    uint16_t mcb;
    char sig;
    uint16_t owner, size;
    std::string name;
};

class DosMemory : public DosTest {
protected:
    void SetUp() override {
        DosTest::SetUp();
        psp_ = dos(0x62).regs.bx;
    }
    // AH=52h returns a pointer in ES:BX, and the word just before it holds the segment of the
    // first control block.
    uint16_t firstMcb() {
        Result r = dos(0x52);
        return pc::peek16(r.regs.es, uint16_t(r.regs.bx - 2));
    }
    std::vector<Block> chain() {
        std::vector<Block> out;
        uint16_t seg = firstMcb();
        for (int i = 0; i < 1000; ++i) {
            Block b{seg, char(pc::peek8(seg, 0)), pc::peek16(seg, 1), pc::peek16(seg, 3), {}};
            // The name is up to eight characters and ends early at a zero.
            for (uint16_t k = 8; k < 16 && pc::peek8(seg, k); ++k) b.name += char(pc::peek8(seg, k));
            out.push_back(b);
            // The block is stored before this check, so the list also shows the 'Z' block or a
            // damaged one that ended the walk.
            if (b.sig != 'M') break;
            seg = uint16_t(seg + b.size + 1);
        }
        return out;
    }
    Result alloc(uint16_t paras) {
        pc::Regs r;
        r.setAh(0x48);
        r.bx = paras;
        return dos(r);
    }
    Result freeBlock(uint16_t seg) {
        pc::Regs r;
        r.setAh(0x49);
        r.es = seg;
        return dos(r);
    }
    Result resize(uint16_t seg, uint16_t paras) {
        pc::Regs r;
        r.setAh(0x4A);
        r.es = seg;
        r.bx = paras;
        return dos(r);
    }
    Result strategy(uint16_t s) {
        pc::Regs r;
        r.setAh(0x58);
        r.setAl(1);
        r.bx = s;
        return dos(r);
    }
    uint16_t sizeOf(uint16_t seg) { return pc::peek16(uint16_t(seg - 1), 3); }
    uint16_t ownerOf(uint16_t seg) { return pc::peek16(uint16_t(seg - 1), 1); }
    // FFFFh paragraphs cannot fit below A000h, so the call must fail, and on failure BX tells the
    // size of the largest free block.
    uint16_t largest() {
        Result r = alloc(0xFFFF);
        EXPECT_TRUE(r.carry);
        EXPECT_EQ(r.ax, INSUFFICIENT_MEMORY);
        return r.regs.bx;
    }
    uint16_t psp_ = 0;
};

TEST_F(DosMemory, ChainAtBoot) {
    std::vector<Block> c = chain();
    // At least the system block, environment, program, scratch block and free remainder.
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ(c[0].mcb, pc::FIRST_MCB_SEG);
    EXPECT_EQ(c[0].owner, 8);
    EXPECT_EQ(c[0].name, "SD");
    EXPECT_EQ(c[1].owner, psp_);  // the environment
    // Word 2Ch of the PSP holds the segment of the environment.
    EXPECT_EQ(pc::peek16(psp_, 0x2C), c[1].mcb + 1);
    EXPECT_EQ(c[2].mcb + 1, psp_);  // the program
    EXPECT_EQ(c[2].owner, psp_);
    EXPECT_EQ(c[2].size, pc::PROGRAM_PARAGRAPHS);
    EXPECT_EQ(c[3].owner, psp_);  // the fixture's scratch block
    const Block& last = c.back();
    EXPECT_EQ(last.sig, 'Z');
    EXPECT_EQ(last.owner, 0);
    EXPECT_EQ(last.mcb + 1 + last.size, 0xA000);
    for (size_t i = 0; i + 1 < c.size(); ++i) EXPECT_EQ(c[i].sig, 'M');
}

TEST_F(DosMemory, AllocateFreeAndReuse) {
    uint16_t before = largest();
    Result a = alloc(0x100);
    ASSERT_FALSE(a.carry);
    EXPECT_EQ(ownerOf(a.ax), psp_);
    EXPECT_EQ(sizeOf(a.ax), 0x100);
    // The allocation costs its 100h paragraphs and one for the control block.
    EXPECT_EQ(largest(), before - 0x101);
    Result b = alloc(0x20);
    EXPECT_EQ(b.ax, a.ax + 0x101);  // first fit: right behind
    EXPECT_FALSE(freeBlock(a.ax).carry);
    EXPECT_EQ(ownerOf(a.ax), 0);
    Result again = alloc(0x80);
    EXPECT_EQ(again.ax, a.ax);
    // A request for zero paragraphs succeeds and yields a control block with nothing behind it.
    Result zero = alloc(0);
    EXPECT_FALSE(zero.carry);
    EXPECT_EQ(sizeOf(zero.ax), 0);
}

TEST_F(DosMemory, TooLargeGivesTheLargestBlock) {
    uint16_t big = largest();
    EXPECT_GT(big, 0x7000);
    EXPECT_FALSE(alloc(big).carry);
    // The exact fit used up the one free block, so nothing is left to report.
    EXPECT_EQ(largest(), 0);
}

TEST_F(DosMemory, Strategies) {
    // Holes of 100h and 50h paragraphs, then the rest of memory.
    uint16_t a = alloc(0x100).ax;
    // These small blocks stay allocated so that the holes cannot join each other or the free
    // memory behind.
    alloc(0x10);
    uint16_t c = alloc(0x50).ax;
    alloc(0x10);
    freeBlock(a);
    freeBlock(c);
    ASSERT_FALSE(strategy(0x01).carry);
    EXPECT_EQ(alloc(0x40).ax, c);  // best fit: the smallest hole that fits
    ASSERT_FALSE(strategy(0x00).carry);
    EXPECT_EQ(alloc(0x40).ax, a);  // first fit
    ASSERT_FALSE(strategy(0x02).carry);
    Result top = alloc(0x40);  // last fit: the top of the last block
    EXPECT_EQ(top.ax + 0x40, 0xA000);
    pc::Regs get;
    get.setAh(0x58);
    EXPECT_EQ(dos(get).ax, 0x02);
    EXPECT_TRUE(strategy(0x03).carry);
    EXPECT_FALSE(strategy(0x81).carry);  // high first: low memory, there is no other
    EXPECT_EQ(alloc(0x10).ax > 0, true);
    pc::Regs link;
    link.setAh(0x58);
    link.setAl(3);
    link.bx = 1;
    EXPECT_TRUE(dos(link).carry);  // no upper memory to link
}

TEST_F(DosMemory, ResizeShrinksGrowsAndRefuses) {
    uint16_t a = alloc(0x100).ax;
    uint16_t b = alloc(0x100).ax;
    freeBlock(b);
    EXPECT_FALSE(resize(a, 0x180).carry);  // into the free block behind it
    EXPECT_EQ(sizeOf(a), 0x180);
    EXPECT_FALSE(resize(a, 0x40).carry);
    EXPECT_EQ(sizeOf(a), 0x40);
    // The cut-off part gets its own control block at a + 40h, so its memory starts at a + 41h.
    EXPECT_EQ(ownerOf(uint16_t(a + 0x41)), 0);
    uint16_t room = largest();
    strategy(0x02);
    uint16_t wall = alloc(room - 0x200).ax;  // at the top: 1FFh paragraphs behind `a` stay free
    strategy(0x00);
    Result tooBig = resize(a, 0x1000);
    EXPECT_TRUE(tooBig.carry);
    EXPECT_EQ(tooBig.ax, INSUFFICIENT_MEMORY);
    // Growing also swallows the free block's control block: the 1FFh free paragraphs give 200h, so
    // `a` can reach 240h and end right at the wall's control block.
    EXPECT_EQ(tooBig.regs.bx, 0x40 + (wall - 1 - (a + 0x40)));
    EXPECT_EQ(sizeOf(a), 0x40);  // unchanged
    EXPECT_FALSE(resize(a, tooBig.regs.bx).carry);
    EXPECT_EQ(uint16_t(a + sizeOf(a)), wall - 1);
}

TEST_F(DosMemory, ThePspBlockShrinksLikeAnyOther) {
    EXPECT_FALSE(resize(psp_, 0x100).carry);
    EXPECT_EQ(sizeOf(psp_), 0x100);
    EXPECT_EQ(ownerOf(uint16_t(psp_ + 0x101)), 0);
}

TEST_F(DosMemory, BadBlocks) {
    // The last of these lies inside a real block but is not its start, which must not be enough.
    for (uint16_t bad : {uint16_t(0x1234), uint16_t(0x0000), uint16_t(seg_ + 1)}) {
        EXPECT_EQ(freeBlock(bad).ax, INVALID_BLOCK) << bad;
        EXPECT_EQ(resize(bad, 1).ax, INVALID_BLOCK) << bad;
    }
}

TEST_F(DosMemory, ADamagedChainIsReported) {
    uint16_t a = alloc(0x10).ax;
    uint16_t b = alloc(0x10).ax;
    // Spoils the signature of the block before `b`. `b` itself is intact, yet each call must
    // report the damage it meets on the way through the chain.
    pc::poke8(uint16_t(a - 1), 0, 'X');
    EXPECT_EQ(alloc(0x10).ax, MCB_DESTROYED);
    EXPECT_EQ(freeBlock(b).ax, MCB_DESTROYED);
    EXPECT_EQ(resize(b, 4).ax, MCB_DESTROYED);
    pc::poke8(uint16_t(a - 1), 0, 'M');
    // With the signature restored this works, so the refused calls left `b` allocated.
    EXPECT_FALSE(freeBlock(b).carry);
}

TEST_F(DosMemory, FillingMemoryAndFreeingItAllGivesItBackWhole) {
    std::vector<uint16_t> blocks;
    // Ends at the first failure, when no free block of 400h paragraphs is left.
    for (Result r = alloc(0x400); !r.carry; r = alloc(0x400)) blocks.push_back(r.ax);
    EXPECT_GT(blocks.size(), 20u);
    for (uint16_t b : blocks) EXPECT_FALSE(freeBlock(b).carry);
    // Free neighbours join again as the next allocation walks over them.
    EXPECT_GE(largest(), blocks.size() * 0x401 - 1);
}

}  // namespace
}  // namespace dos_test
