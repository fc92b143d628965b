/*
 * Checks the emulated PC's memory by writing through one route and reading back through another:
 * segment:offset peeks and pokes, raw pointers from linearPtr, and block copies. That pins down
 * the address arithmetic, the wraps at the end of a segment, of the first megabyte and of all
 * memory, and the tick counter that is refreshed by a read. The fixture boots the core before each
 * test.
 */
#include "pc/memory.h"

#include <gtest/gtest.h>

#include <array>

#include "pc/clock.h"
#include "pc/machine.h"

namespace {

using namespace pc;

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override { bootCoreForTest(); }
};

TEST_F(MemoryTest, SegmentOffsetAliasesReachTheSameByte) {
    poke8(0x1234, 0x0005, 0xAB);
    // All three pairs give segment * 16 + offset = 0x12345, for example 0x10000 + 0x2345.
    EXPECT_EQ(peek8(0x1000, 0x2345), 0xAB);
    EXPECT_EQ(peek8(0x1230, 0x0045), 0xAB);
    EXPECT_EQ(*linearPtr(0x12345), 0xAB);
}

TEST_F(MemoryTest, WordsAreLittleEndianAndWrapInsideTheirSegment) {
    poke16(0x2000, 0xFFFF, 0xBEEF);
    EXPECT_EQ(peek8(0x2000, 0xFFFF), 0xEF);
    EXPECT_EQ(peek8(0x2000, 0x0000), 0xBE);  // not 3000:0000
    EXPECT_EQ(peek8(0x3000, 0x0000), 0x00);
    EXPECT_EQ(peek16(0x2000, 0xFFFF), 0xBEEF);

    poke32(0x2000, 0xFFFE, 0x11223344);
    EXPECT_EQ(peek16(0x2000, 0xFFFE), 0x3344);
    EXPECT_EQ(peek16(0x2000, 0x0000), 0x1122);
    EXPECT_EQ(peek32(0x2000, 0xFFFE), 0x11223344u);
}

TEST_F(MemoryTest, FarPointersAreStoredOffsetFirst) {
    pokeFar(0x0000, 0x0084, FarPtr{0x1234, 0xF000});
    EXPECT_EQ(peek16(0, 0x84), 0x1234);
    EXPECT_EQ(peek16(0, 0x86), 0xF000);
    EXPECT_EQ(peekFar(0, 0x84), (FarPtr{0x1234, 0xF000}));
    EXPECT_EQ((FarPtr{0x0010, 0xFFFF}).linear(), 0x100000u);
}

TEST_F(MemoryTest, TheHmaIsAddressableAndTheEndWrapsToZero) {
    uint8_t low = peek8(0x0000, 0x0000);
    // Writing the complement of the byte at 0 guarantees that a wrongly wrapped write would show
    // up in the check of address 0.
    poke8(0xFFFF, 0x0010, uint8_t(low ^ 0xFF));  // first HMA byte: A20 is on
    EXPECT_EQ(*linearPtr(0x100000), uint8_t(low ^ 0xFF));
    EXPECT_EQ(peek8(0x0000, 0x0000), low);
    poke8(0xFFFF, 0xFFFF, 0x77);  // the last addressable byte
    EXPECT_EQ(*linearPtr(MEMORY_SIZE - 1), 0x77);
    EXPECT_EQ(linearPtr(MEMORY_SIZE), linearPtr(0));
    EXPECT_EQ(linearPtr(0xFFFFFFFF), linearPtr(0xFFFFFFFFu % MEMORY_SIZE));
}

TEST_F(MemoryTest, BlockCopiesWrapAtTheEndOfMemory) {
    std::array<uint8_t, 6> in{1, 2, 3, 4, 5, 6};
    // Bytes 1 to 3 fill the last three addresses, and 4 to 6 land at 0 to 2.
    writeBlock(MEMORY_SIZE - 3, in.data(), in.size());
    EXPECT_EQ(*linearPtr(MEMORY_SIZE - 3), 1);
    EXPECT_EQ(*linearPtr(0), 4);
    EXPECT_EQ(*linearPtr(2), 6);
    std::array<uint8_t, 6> out{};
    readBlock(MEMORY_SIZE - 3, out.data(), out.size());
    EXPECT_EQ(out, in);
    fillBlock(MEMORY_SIZE - 1, 0xEE, 2);
    EXPECT_EQ(*linearPtr(MEMORY_SIZE - 1), 0xEE);
    EXPECT_EQ(*linearPtr(0), 0xEE);
}

TEST_F(MemoryTest, ReadingTheTickCounterBringsItUpToDate) {
    uint32_t before = peek32(bda::SEG, bda::TICKS);
    clockAdvanceMicros(10'000'000);  // nothing writes memory yet
    // A raw pointer bypasses the refresh done by peeks, so it still shows the old count.
    EXPECT_EQ(*linearPtr(0x46C), uint8_t(before));
    EXPECT_EQ(peek32(bda::SEG, bda::TICKS), before + 182);  // 10 s = 182.06 ticks
    // Any alias and any byte of the dword sees the fresh value.
    clockAdvanceMicros(10'000'000);
    EXPECT_EQ(peek16(0x0000, 0x046C), uint16_t(before + 364));
}

TEST_F(MemoryTest, WithA20OffAddressesWrapAtOneMegabyte) {
    setA20(false);
    poke8(0xFFFF, 0x0010, 0x3C);
    EXPECT_EQ(*linearPtr(0), 0x3C);
    EXPECT_EQ(peek8(0x0000, 0x0000), 0x3C);
    uint8_t two[2] = {0x11, 0x22};
    // The second byte would go to 0x100000, which becomes 0 with A20 off, so block copies must
    // apply the gate too.
    writeBlock(0xFFFFF, two, 2);
    EXPECT_EQ(peek8(0xF000, 0xFFFF), 0x11);
    EXPECT_EQ(peek8(0x0000, 0x0000), 0x22);
    setA20(true);
    poke8(0xFFFF, 0x0010, 0x4D);
    EXPECT_EQ(peek8(0x0000, 0x0000), 0x22);
    EXPECT_EQ(*linearPtr(0x100000), 0x4D);
}

TEST_F(MemoryTest, ResetClearsEverything) {
    poke8(0x5000, 0, 1);
    setA20(false);
    resetMemory();
    // The reset must undo both changes: the stored byte and the closed gate.
    EXPECT_EQ(peek8(0x5000, 0), 0);
    EXPECT_TRUE(a20Enabled());
}

}  // namespace
