// The memory managers as programs reach them: EMS through INT 67h after
// finding EMMXXXX0 in the vector's segment, XMS through the entry point
// INT 2Fh 4310h hands out, with sizes from the machine's configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/config.h"
#include "pc/cpu.h"
#include "pc/ems_xms.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

constexpr uint16_t BUFFER_SEG = 0x2000;  // conventional memory the tests copy through

// Issues one EMS call and returns all registers afterwards. The status is in AH, 0 for success;
// results such as the handle in DX or page counts in BX and DX mean something only then.
pc::Regs ems(uint8_t ah, uint16_t bx = 0, uint16_t dx = 0, uint8_t al = 0) {
    pc::Regs r;
    r.setAh(ah);
    r.setAl(al);
    r.bx = bx;
    r.dx = dx;
    pc::intr(pc::ems::INT_EMS, r);
    return r;
}

// Uses just the segment of the INT 67h vector and reads at a fixed offset in it, which is how
// programs detect an EMS driver without calling it.
std::string deviceNameAtVector() {
    pc::FarPtr v = pc::getVector(pc::ems::INT_EMS);
    std::string name;
    for (uint16_t i = 0; i < 8; ++i) name += char(pc::peek8(v.seg, uint16_t(pc::ems::NAME_OFF + i)));
    return name;
}

// Asked for on each call instead of being kept, since a test may boot again and the entry belongs
// to the machine now running.
pc::FarPtr xmsEntry() {
    pc::Regs r;
    r.ax = 0x4310;
    pc::intr(0x2F, r);
    return pc::FarPtr{r.bx, r.es};
}

// Reaches XMS by a far call, not an interrupt. AX returns 1 for success or 0 for failure with the
// reason in BL, except for queries, which return their values in AX and DX.
pc::Regs xms(uint8_t ah, uint16_t dx = 0, uint16_t bl = 0) {
    pc::Regs r;
    r.setAh(ah);
    r.dx = dx;
    r.setBl(uint8_t(bl));
    pc::farCall(xmsEntry(), r);
    return r;
}

// A move structure at BUFFER_SEG:0F00 and the call.
pc::Regs xmsMove(uint32_t length, uint16_t srcHandle, uint32_t srcOffset, uint16_t dstHandle,
                 uint32_t dstOffset) {
    // Above the 800h bytes of test data at the start of the segment and below the copy target at
    // 1010h, so building the structure disturbs neither.
    constexpr uint16_t at = 0x0F00;
    pc::poke32(BUFFER_SEG, uint16_t(at + pc::xms::move::LENGTH), length);
    pc::poke16(BUFFER_SEG, uint16_t(at + pc::xms::move::SOURCE_HANDLE), srcHandle);
    pc::poke32(BUFFER_SEG, uint16_t(at + pc::xms::move::SOURCE_OFFSET), srcOffset);
    pc::poke16(BUFFER_SEG, uint16_t(at + pc::xms::move::DEST_HANDLE), dstHandle);
    pc::poke32(BUFFER_SEG, uint16_t(at + pc::xms::move::DEST_OFFSET), dstOffset);
    pc::Regs r;
    r.setAh(pc::xms::fn::MOVE);
    r.ds = BUFFER_SEG;
    r.si = at;
    pc::farCall(xmsEntry(), r);
    return r;
}

// Packs a conventional address for a move with handle 0, where the offset field holds
// segment:offset and not a linear address: 2000h:0010h becomes 20000010h, while its linear address
// is 20010h.
uint32_t farOffset(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 16) | off; }

// Byte i is seed + 7 * i modulo 256. Blocks filled with different seeds differ in every byte, so a
// check with the wrong page's seed fails at once.
void fillPattern(uint32_t linear, size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    pc::writeBlock(linear, b.data(), n);
}

bool hasPattern(uint32_t linear, size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    pc::readBlock(linear, b.data(), n);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != uint8_t(seed + i * 7)) return false;
    return true;
}

// Boots a machine with 1024 KB of EMS and 4096 KB of XMS for each test. A test may call boot()
// again with other sizes; the last machine is shut down at the end.
class MemoryManagers : public ::testing::Test {
protected:
    void boot(uint32_t emsKb, uint32_t xmsKb) {
        pc::Config cfg;
        cfg.emsKb = emsKb;
        cfg.xmsKb = xmsKb;
        pc::bootForTest(cfg);
    }
    void SetUp() override { boot(1024, 4096); }
    void TearDown() override { pc::shutdown(); }
};

// --- EMS --------------------------------------------------------------------------

TEST_F(MemoryManagers, EmsIsFoundByTheDeviceNameInTheVectorsSegment) {
    EXPECT_EQ(deviceNameAtVector(), "EMMXXXX0");
    EXPECT_EQ(ems(pc::ems::fn::STATUS).ah(), 0);
    pc::Regs v = ems(pc::ems::fn::VERSION);
    EXPECT_EQ(v.ah(), 0);
    EXPECT_EQ(v.al(), 0x32);
    pc::Regs f = ems(pc::ems::fn::PAGE_FRAME);
    EXPECT_EQ(f.bx, 0xE000);
    pc::Regs c = ems(pc::ems::fn::PAGE_COUNTS);
    EXPECT_EQ(c.dx, 64);  // 1024 KB in 16 KB pages
    EXPECT_EQ(c.bx, 64);
}

TEST_F(MemoryManagers, EmsDeviceOpensByNameAsACharacterDevice) {
    const char name[] = "EMMXXXX0";
    // sizeof takes in the terminating zero, which the DOS open call needs.
    pc::writeBlock(uint32_t(BUFFER_SEG) << 4, name, sizeof name);
    pc::Regs r;
    r.ax = 0x3D00;
    r.ds = BUFFER_SEG;
    r.dx = 0;
    pc::intr(0x21, r);
    ASSERT_FALSE(r.carry());
    uint16_t handle = r.ax;
    pc::Regs q;
    q.ax = 0x4400;
    q.bx = handle;
    pc::intr(0x21, q);
    ASSERT_FALSE(q.carry());
    // Bit 7 of the device information tells a character device from a file. Programs check it so
    // that an ordinary file named EMMXXXX0 does not pass for the driver.
    EXPECT_TRUE(q.dx & 0x0080);
    pc::Regs c;
    c.setAh(0x3E);
    c.bx = handle;
    pc::intr(0x21, c);
}

TEST_F(MemoryManagers, EmsPagesKeepTheirBytesAcrossMappings) {
    pc::Regs a = ems(pc::ems::fn::ALLOCATE, 3);
    ASSERT_EQ(a.ah(), 0);
    uint16_t handle = a.dx;
    EXPECT_EQ(ems(pc::ems::fn::PAGE_COUNTS).bx, 61);
    const uint32_t frame0 = 0xE0000, frame1 = 0xE0000 + pc::ems::PAGE_BYTES;
    // All three pages are written through the same physical page, so each new mapping must
    // preserve what the previous page received. The seeds are 1, 41 and 81.
    for (uint16_t page = 0; page < 3; ++page) {
        ASSERT_EQ(ems(pc::ems::fn::MAP, page, handle, 0).ah(), 0);
        fillPattern(frame0, pc::ems::PAGE_BYTES, uint8_t(page * 40 + 1));
    }
    // Two pages seen at once, through two physical pages.
    ASSERT_EQ(ems(pc::ems::fn::MAP, 0, handle, 0).ah(), 0);
    ASSERT_EQ(ems(pc::ems::fn::MAP, 2, handle, 1).ah(), 0);
    EXPECT_TRUE(hasPattern(frame0, pc::ems::PAGE_BYTES, 1));
    EXPECT_TRUE(hasPattern(frame1, pc::ems::PAGE_BYTES, 81));
    ASSERT_EQ(ems(pc::ems::fn::MAP, 1, handle, 0).ah(), 0);
    // Replacing page 0 by page 1 in the first window must bring up the bytes written there two
    // mappings earlier.
    EXPECT_TRUE(hasPattern(frame0, pc::ems::PAGE_BYTES, 41));
    // Unmapping writes back as well.
    fillPattern(frame1, 100, 200);
    ASSERT_EQ(ems(pc::ems::fn::MAP, pc::ems::UNMAP_PAGE, handle, 1).ah(), 0);
    // Mapped at another physical page than before, so the bytes must come from the logical page
    // and not from leftovers in the old window.
    ASSERT_EQ(ems(pc::ems::fn::MAP, 2, handle, 3).ah(), 0);
    // Physical page 3 begins two pages above frame1.
    EXPECT_TRUE(hasPattern(frame1 + 2 * pc::ems::PAGE_BYTES, 100, 200));
    EXPECT_EQ(ems(pc::ems::fn::HANDLE_PAGES, 0, handle).bx, 3);
    EXPECT_EQ(ems(pc::ems::fn::RELEASE, 0, handle).ah(), 0);
    EXPECT_EQ(ems(pc::ems::fn::PAGE_COUNTS).bx, 64);
}

TEST_F(MemoryManagers, EmsErrorsAreTheLimStatusCodes) {
    // Holds 2 of the 64 pages, which leaves 62 free. That separates the two refusals below: 65
    // pages can never be had (87h), whereas 63 merely exceed what is free now (88h).
    uint16_t handle = ems(pc::ems::fn::ALLOCATE, 2).dx;
    struct Case {
        const char* what;
        pc::Regs regs;
        uint8_t status;
    };
    // The calls run in the order listed, while the table is being built; the loop afterwards only
    // compares the saved registers.
    std::vector<Case> cases = {
        {"zero pages", ems(pc::ems::fn::ALLOCATE, 0), 0x89},
        {"more than exist", ems(pc::ems::fn::ALLOCATE, 65), 0x87},
        {"more than are free", ems(pc::ems::fn::ALLOCATE, 63), 0x88},
        {"map with a bad handle", ems(pc::ems::fn::MAP, 0, 0x77, 0), 0x83},
        {"logical page past the handle's", ems(pc::ems::fn::MAP, 2, handle, 0), 0x8A},
        {"physical page past the frame", ems(pc::ems::fn::MAP, 0, handle, 4), 0x8B},
        {"release a bad handle", ems(pc::ems::fn::RELEASE, 0, 0x77), 0x83},
        {"pages of a bad handle", ems(pc::ems::fn::HANDLE_PAGES, 0, 0x77), 0x83},
        {"an undefined function", ems(0x5F), 0x84},
    };
    for (const Case& c : cases) EXPECT_EQ(c.regs.ah(), c.status) << c.what;
    // The refused allocations must not leave a handle behind.
    EXPECT_EQ(ems(pc::ems::fn::HANDLE_COUNT).bx, 1);
}

TEST_F(MemoryManagers, EmsMapFaultFailsWithAnInternalError) {
    uint16_t handle = ems(pc::ems::fn::ALLOCATE, 1).dx;
    // Lets one mapping through. The fault then stays on, so the third call fails as the second
    // did.
    pc::memoryManagerFaults().emsMapsBeforeFailure = 1;
    EXPECT_EQ(ems(pc::ems::fn::MAP, 0, handle, 0).ah(), 0);
    EXPECT_EQ(ems(pc::ems::fn::MAP, 0, handle, 0).ah(), 0x80);
    EXPECT_EQ(ems(pc::ems::fn::MAP, 0, handle, 0).ah(), 0x80);
}

// --- XMS --------------------------------------------------------------------------

TEST_F(MemoryManagers, XmsAnswersTheMultiplexAndItsEntryPoint) {
    pc::Regs r;
    r.ax = 0x4300;
    pc::intr(0x2F, r);
    EXPECT_EQ(r.al(), 0x80);
    EXPECT_FALSE(xmsEntry().isNil());
    pc::Regs v = xms(pc::xms::fn::VERSION);
    // The version is in BCD: 0200h is 2.00.
    EXPECT_EQ(v.ax, 0x0200);
    pc::Regs q = xms(pc::xms::fn::QUERY_FREE);
    // AX is the largest free block and DX the total, both in KB. They agree because nothing is
    // allocated yet.
    EXPECT_EQ(q.ax, 4096);
    EXPECT_EQ(q.dx, 4096);
    EXPECT_EQ(q.bl(), 0);
}

TEST_F(MemoryManagers, XmsMovesRoundTripAtOffsets) {
    pc::Regs a = xms(pc::xms::fn::ALLOCATE, 64);
    ASSERT_EQ(a.ax, 1);
    uint16_t handle = a.dx;
    EXPECT_EQ(xms(pc::xms::fn::QUERY_FREE).ax, 4096 - 64);
    fillPattern(uint32_t(BUFFER_SEG) << 4, 0x800, 9);
    // The offset is 2468h, or 9320; with 2048 bytes moved it ends at 11368, well within the 64 KB
    // block.
    ASSERT_EQ(xmsMove(0x800, 0, farOffset(BUFFER_SEG, 0), handle, 0x1234 * 2).ax, 1);
    // Wipes the source, so the pattern found later can only have come through extended memory.
    pc::fillBlock(uint32_t(BUFFER_SEG) << 4, 0, 0x800);
    // Back to another place, named by a different segment:offset.
    ASSERT_EQ(xmsMove(0x800, handle, 0x1234 * 2, 0, farOffset(BUFFER_SEG + 0x100, 0x10)).ax, 1);
    EXPECT_TRUE(hasPattern((uint32_t(BUFFER_SEG + 0x100) << 4) + 0x10, 0x800, 9));
    pc::Regs info = xms(pc::xms::fn::HANDLE_INFO, handle);
    EXPECT_EQ(info.ax, 1);
    EXPECT_EQ(info.dx, 64);
    EXPECT_EQ(xms(pc::xms::fn::FREE, handle).ax, 1);
    EXPECT_EQ(xms(pc::xms::fn::QUERY_FREE).ax, 4096);
}

TEST_F(MemoryManagers, XmsErrorsAreTheDriverCodes) {
    // One KB is 1024 bytes, the limit the table works against: 1024 bytes at offset 2 end at 1026
    // and give the length error A7h, while a source offset of 2000 is itself outside and gives
    // A4h. It also leaves 4095 KB, so asking for 4096 fails.
    uint16_t handle = xms(pc::xms::fn::ALLOCATE, 1).dx;
    struct Case {
        const char* what;
        pc::Regs regs;
        uint8_t error;
    };
    std::vector<Case> cases = {
        {"odd length", xmsMove(3, 0, farOffset(BUFFER_SEG, 0), handle, 0), 0xA7},
        {"bad source handle", xmsMove(2, 0x55, 0, handle, 0), 0xA3},
        {"bad destination handle", xmsMove(2, 0, farOffset(BUFFER_SEG, 0), 0x55, 0), 0xA5},
        {"past the block's end", xmsMove(1024, 0, farOffset(BUFFER_SEG, 0), handle, 2), 0xA7},
        {"source offset past the block", xmsMove(2, handle, 2000, 0, farOffset(BUFFER_SEG, 0)), 0xA4},
        {"more than is free", xms(pc::xms::fn::ALLOCATE, 4096), 0xA0},
        {"free a bad handle", xms(pc::xms::fn::FREE, 0x55), 0xA2},
        {"a function it lacks", xms(0x0C, handle), 0x80},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.regs.ax, 0) << c.what;
        EXPECT_EQ(c.regs.bl(), c.error) << c.what;
    }
}

TEST_F(MemoryManagers, XmsMoveFaultFailsUnrecoverably) {
    uint16_t handle = xms(pc::xms::fn::ALLOCATE, 1).dx;
    // With 0 the very first move fails, although its arguments are valid.
    pc::memoryManagerFaults().xmsMovesBeforeFailure = 0;
    pc::Regs r = xmsMove(16, 0, farOffset(BUFFER_SEG, 0), handle, 0);
    EXPECT_EQ(r.ax, 0);
    EXPECT_EQ(r.bl(), 0x8F);
}

// --- sizes ------------------------------------------------------------------------

TEST_F(MemoryManagers, SizesComeFromTheConfigurationAndZeroMeansNoDriver) {
    // 48 KB make three 16 KB pages.
    boot(48, 64);
    EXPECT_EQ(pc::expandedMemoryCounts().emsTotalPages, 3);
    EXPECT_EQ(ems(pc::ems::fn::PAGE_COUNTS).dx, 3);
    EXPECT_EQ(xms(pc::xms::fn::QUERY_FREE).dx, 64);

    boot(0, 0);
    // Without EMS the name must be absent as well, or programs would detect a driver that is not
    // there.
    EXPECT_NE(deviceNameAtVector(), "EMMXXXX0");
    pc::Regs r;
    r.ax = 0x4300;
    pc::intr(0x2F, r);
    EXPECT_NE(r.al(), 0x80);
    EXPECT_EQ(pc::expandedMemoryCounts().xmsTotalKb, 0u);

    // A machine booted afresh forgets the handles of the last one.
    boot(1024, 4096);
    // Left allocated on purpose; the next boot has to reclaim both blocks.
    ems(pc::ems::fn::ALLOCATE, 4);
    xms(pc::xms::fn::ALLOCATE, 100);
    boot(1024, 4096);
    EXPECT_EQ(pc::expandedMemoryCounts().emsFreePages, 64);
    EXPECT_EQ(pc::expandedMemoryCounts().xmsFreeKb, 4096u);
}

}  // namespace
