/*
 * Checks the wrappers around DOS calls for the clock, vectors, directories, files, searches,
 * memory and program start. DOS takes names and buffers by far pointer, so every test gets a block
 * of DOS memory, and the helpers write zero-terminated names into it and read results back. Most
 * calls return 0 or a DOS error code and deliver their values through reference arguments or into
 * that block. Some results are also compared with the host's files or the emulated machine's
 * state.
 */
#include "runtime/dos_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pc/clock.h"
#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime;

// A block of DOS memory for names and buffers, with ASCIZ helpers.
class DosServicesTest : public runtime_test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // An ASSERT, since without a segment the helpers would write to segment 0.
        ASSERT_EQ(dosAllocate(paragraphsFor(1024), seg_), 0);
    }
    pc::FarPtr at(uint16_t off) const { return pc::FarPtr{off, seg_}; }
    // Returns the address it wrote to, so it can stand directly in a call's argument list. A later
    // name at the same offset overwrites the earlier one; results therefore go to other offsets,
    // such as 0x100.
    pc::FarPtr name(uint16_t off, const std::string& s) const {
        for (size_t i = 0; i < s.size(); ++i) pc::poke8(seg_, uint16_t(off + i), uint8_t(s[i]));
        pc::poke8(seg_, uint16_t(off + s.size()), 0);
        return at(off);
    }
    std::string text(uint16_t off) const {
        std::string s;
        // Stops at the first zero byte. The offset is 16 bits and wraps within the segment, so the
        // text must have its terminator.
        for (uint16_t i = off; pc::peek8(seg_, i) != 0; ++i) s += char(pc::peek8(seg_, i));
        return s;
    }
    uint16_t seg_ = 0;
};

TEST_F(DosServicesTest, DateAndTimeAreTheMachinesClock) {
    struct Case {
        uint16_t year;
        uint8_t month, day, dayOfWeek, hour, minute, second, hundredths;
    } cases[] = {
        {1980, 1, 1, 2, 0, 0, 0, 0},
        {1999, 12, 31, 5, 23, 59, 59, 99},
        {2026, 12, 22, 2, 11, 5, 7, 50},
    };
    // The table takes the first and last values of the time fields and one date between. Days of
    // the week count from Sunday as 0, so 2 is Tuesday.
    for (const Case& c : cases) {
        pc::DateTime t;
        t.year = c.year, t.month = c.month, t.day = c.day, t.dayOfWeek = c.dayOfWeek;
        t.hour = c.hour, t.minute = c.minute, t.second = c.second, t.hundredths = c.hundredths;
        pc::clockUseManual(t);
        const DosDate d = dosDate();
        const DosTime h = dosTime();
        EXPECT_EQ(d.year, c.year);
        EXPECT_EQ(d.month, c.month);
        EXPECT_EQ(d.day, c.day);
        EXPECT_EQ(d.dayOfWeek, c.dayOfWeek) << c.year;
        EXPECT_EQ(h.hour, c.hour);
        EXPECT_EQ(h.minute, c.minute);
        EXPECT_EQ(h.second, c.second);
        EXPECT_EQ(h.hundredths, c.hundredths);
    }
}

TEST_F(DosServicesTest, VectorsAreSetAndReadThroughDos) {
    const pc::FarPtr handler{0x1234, 0x5678};
    const pc::FarPtr before = dosGetVector(0x60);
    dosSetVector(0x60, handler);
    EXPECT_EQ(dosGetVector(0x60), handler);
    // Read once through DOS and once from the machine's own table, so both must mean the same
    // vector.
    EXPECT_EQ(pc::getVector(0x60), handler);
    dosSetVector(0x60, before);
    EXPECT_EQ(pc::getVector(0x60), before);
}

TEST_F(DosServicesTest, DirectoriesDrivesAndFullNames) {
    std::filesystem::create_directory(host("SUB"));
    // Drives count from 0 for A, so 2 is C. In the directory call below, 0 means the current drive
    // instead.
    dosSelectDrive(2);
    ASSERT_EQ(dosCurrentDrive(), 2);
    EXPECT_EQ(dosChangeDirectory(name(0, "\\SUB")), 0);
    ASSERT_EQ(dosCurrentDirectory(0, at(0x100)), 0);
    EXPECT_EQ(text(0x100), "SUB");
    ASSERT_EQ(dosTrueName(name(0, "X.TXT"), at(0x100)), 0);
    // No X.TXT is created here: the full name is built from the drive and current directory alone.
    EXPECT_EQ(text(0x100), "C:\\SUB\\X.TXT");
    EXPECT_EQ(dosChangeDirectory(name(0, "\\NONE")), DOS_ERROR_PATH_NOT_FOUND);
    EXPECT_GE(dosVersion(), 0x0300);
}

TEST_F(DosServicesTest, FileCallsOnNamesInDosMemory) {
    uint16_t handle = 0, copy = 0, attributes = 0xFFFF;
    ASSERT_EQ(dosCreate(name(0, "C:\\F.BIN"), handle), 0);
    uint32_t put = 0;
    // Used here to place data. The helper also adds a zero byte, but the count of 5 keeps it out
    // of the file.
    name(0x200, "hello");
    ASSERT_EQ(dosWriteFar(handle, at(0x200), 5, put), 0);
    EXPECT_EQ(put, 5u);
    ASSERT_EQ(dosDup(handle, copy), 0);
    EXPECT_NE(copy, handle);
    uint16_t time = 0, date = 0;
    EXPECT_EQ(dosFileTime(copy, time, date), 0);
    EXPECT_NE(date, 0);
    EXPECT_FALSE(dosHandleIsRemote(handle));
    // The copy is closed first, and the original handle must still be open for its own close to
    // return 0.
    EXPECT_EQ(dosClose(copy), 0);
    EXPECT_EQ(dosClose(handle), 0);
    EXPECT_EQ(fileBytes("F.BIN"), "hello");
    // The variable starts as FFFFh, so a call that did not fill it in would leave the directory
    // bit set and fail.
    ASSERT_EQ(dosGetAttributes(name(0, "C:\\F.BIN"), attributes), 0);
    EXPECT_FALSE(attributes & ATTR_DIRECTORY);
    ASSERT_EQ(dosOpen(name(0, "C:\\F.BIN"), OPEN_READ, handle), 0);
    EXPECT_EQ(dosClose(handle), 0);
    EXPECT_EQ(dosDelete(name(0, "C:\\F.BIN")), 0);
    EXPECT_EQ(dosOpen(name(0, "C:\\F.BIN"), OPEN_READ, handle), DOS_ERROR_FILE_NOT_FOUND);
}

TEST_F(DosServicesTest, TheSearchWritesIntoTheDtaItWasGivenAndPutsNoneBack) {
    putFile("A.TXT", "a");
    putFile("B.TXT", "b");
    const pc::FarPtr previous = dosGetDta();
    dosSetDta(at(0x300));
    ASSERT_EQ(dosFindFirst(name(0, "C:\\*.TXT"), 0), 0);
    // DOS puts the found name at offset 1Eh of the transfer area. FindNext reuses that area, so
    // the first name is copied out before the next call.
    std::string found = text(0x300 + 0x1E);
    ASSERT_EQ(dosFindNext(), 0);
    found += " " + text(0x300 + 0x1E);
    EXPECT_EQ(dosFindNext(), 0x12);  // no more files
    // The order of a directory search is not fixed, so both orders pass.
    EXPECT_TRUE(found == "A.TXT B.TXT" || found == "B.TXT A.TXT") << found;
    EXPECT_EQ(dosGetDta(), at(0x300));
    dosSetDta(previous);
    EXPECT_EQ(dosGetDta(), previous);
}

TEST_F(DosServicesTest, MemoryBlocksResizeAndTheChainStartsAtTheFirstMcb) {
    EXPECT_EQ(dosResize(seg_, paragraphsFor(512)), 0);
    // FFFFh paragraphs are nearly a megabyte, more than DOS memory can give.
    EXPECT_EQ(dosResize(seg_, 0xFFFF), DOS_ERROR_NO_MEMORY);
    const uint16_t first = firstMcb();
    ASSERT_NE(first, 0);
    const uint8_t signature = pc::peek8(first, 0);
    // In the memory chain 'M' marks a block with others after it and 'Z' the last one.
    EXPECT_TRUE(signature == 'M' || signature == 'Z');
    EXPECT_EQ(dosFree(seg_), 0);
    // The block has been given back, so the field must not go on naming it.
    seg_ = 0;
}

TEST_F(DosServicesTest, ExecOfAMissingProgramReportsDosError) {
    pc::FarPtr block = at(0x200);
    // The parameter block is 14 bytes: an environment segment, where 0 means the parent's, and
    // three far pointers.
    for (uint16_t i = 0; i < 14; ++i) pc::poke8(block.seg, uint16_t(block.off + i), 0);
    EXPECT_EQ(dosExec(name(0, "C:\\NONE.COM"), block), DOS_ERROR_FILE_NOT_FOUND);
}

}  // namespace
