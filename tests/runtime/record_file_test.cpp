/*
 * Tests files read and written in records, where positions, sizes and counts are in units of the
 * record length given to reset or rewrite. Data goes through the runtime to drive C:, and the
 * bytes are then compared in the host directory behind it. Expected failures run inside catchHalt,
 * which yields the exit code of the halt, or tryIo, which yields the I/O code. A file must be
 * assigned before it is opened, and opened before it is read, written or closed.
 */
#include "runtime/record_file.h"

#include <array>
#include <cstring>

#include "pc/dos.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"
#include "runtime/io_check.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime;
using runtime_test::RuntimeTest;
using runtime_test::isSharingRefusal;

using RecordFileTest = RuntimeTest;

TEST_F(RecordFileTest, WriteSeekReadBySizeOfRecord) {
    RecordFile f;
    assign(f, dosName("RECS.DAT"));
    rewrite(f, 4);
    blockWrite(f, "AAAABBBBCCCC", 3);
    EXPECT_EQ(fileSize(f), 3u);
    EXPECT_EQ(filePos(f), 3u);
    EXPECT_TRUE(eof(f));
    seek(f, 1);
    char rec[5] = {};
    blockRead(f, rec, 1);
    EXPECT_STREQ(rec, "BBBB");
    EXPECT_EQ(filePos(f), 2u);
    EXPECT_FALSE(eof(f));
    // The read moved the position on to record 2, so go back to overwrite record 1, which is bytes
    // 4 to 7.
    seek(f, 1);
    blockWrite(f, "bbbb", 1);
    close(f);
    EXPECT_EQ(fileBytes("RECS.DAT"), "AAAAbbbbCCCC");
}

TEST_F(RecordFileTest, ReadingPastTheEnd) {
    putFile("SHORT.DAT", "0123456789");  // two whole records of 4 and a half
    RecordFile f;
    assign(f, dosName("SHORT.DAT"));
    reset(f, 4);
    char buf[16] = {};
    uint32_t done = 99;
    blockRead(f, buf, 3, &done);  // with a count: the end is no error
    // 10 bytes hold two records of 4; the 2 bytes left over are not counted.
    EXPECT_EQ(done, 2u);
    seek(f, 0);
    HaltResult r = catchHalt([&] { blockRead(f, buf, 3); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, IO_READ_PAST_END);
    close(f);
}

TEST_F(RecordFileTest, FarTransfersWithHeapMemory) {
    pc::FarPtr block = allocate(300);
    // The cast wraps at 256, so bytes 256 to 299 hold 0 to 43.
    for (int i = 0; i < 300; ++i) hostPtr(block)[i] = uint8_t(i);
    RecordFile f;
    assign(f, dosName("FAR.DAT"));
    rewrite(f, 100);
    blockWriteFar(f, block, 3);
    seek(f, 0);
    pc::FarPtr back = allocateZeroed(300);
    uint32_t done = 0;
    blockReadFar(f, back, 3, &done);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::memcmp(hostPtr(block), hostPtr(back), 300), 0);
    close(f);
}

TEST_F(RecordFileTest, ResetUsesTheFileModeAsItStands) {
    putFile("RO.DAT", "abcd");
    RecordFile f;
    assign(f, dosName("RO.DAT"));
    setFileMode(ACCESS_READ);
    reset(f, 4);
    // The open itself succeeds; the read-only mode shows only at the first write.
    HaltResult r = catchHalt([&] { blockWrite(f, "zzzz", 1); });
    EXPECT_EQ(r.exitCode, 5);  // access denied: opened for reading only
    setFileMode(FILE_MODE_DEFAULT);
    close(f);
    EXPECT_EQ(fileBytes("RO.DAT"), "abcd");
}

TEST_F(RecordFileTest, ExclusiveRewriteKeepsOthersOut) {
    setFileMode(0x12);
    RecordFile a, b;
    assign(a, dosName("LOCK.DAT"));
    rewrite(a, 1);
    assign(b, dosName("LOCK.DAT"));
    setFileMode(0x42);
    // The mode of b denies nothing, so the refusal comes from the open that a still holds.
    EXPECT_PRED1(isSharingRefusal, tryIo([&] { reset(b, 1); }));
    close(a);
    EXPECT_EQ(tryIo([&] { reset(b, 1); }), 0);
    close(b);
}

TEST_F(RecordFileTest, ShortWriteIsAnErrorEvenWithACount) {
    pc::dosFaults().failWritesAfterBytes = 6;
    RecordFile f;
    assign(f, dosName("FULL.DAT"));
    rewrite(f, 4);
    uint32_t done = 0;
    EXPECT_EQ(tryIo([&] { blockWrite(f, "11112222", 2, &done); }), IO_DISK_WRITE);
    // 6 of the 8 bytes are let through: one whole record, and half of the next, which does not
    // count.
    EXPECT_EQ(done, 1u);
    pc::dosFaults().failWritesAfterBytes.reset();
    close(f);
}

TEST_F(RecordFileTest, TruncateAndErase) {
    putFile("CUT.DAT", "aabbcc");
    RecordFile f;
    assign(f, dosName("CUT.DAT"));
    reset(f, 2);
    seek(f, 1);
    // Cuts at the current position: record 1 times 2 bytes leaves 2 bytes.
    truncate(f);
    EXPECT_EQ(fileSize(f), 1u);
    close(f);
    EXPECT_EQ(fileBytes("CUT.DAT"), "aa");
    erase(f);
    EXPECT_FALSE(std::filesystem::exists(host("CUT.DAT")));
    EXPECT_EQ(tryIo([&] { erase(f); }), 2);
}

TEST_F(RecordFileTest, OperationsOnClosedOrUnassignedFiles) {
    RecordFile never;
    EXPECT_EQ(tryIo([&] { reset(never); }), IO_NOT_ASSIGNED);
    RecordFile closed;
    assign(closed, dosName("X.DAT"));
    char buf[4];
    EXPECT_EQ(tryIo([&] { blockRead(closed, buf, 1); }), IO_NOT_OPEN);
    EXPECT_EQ(tryIo([&] { seek(closed, 0); }), IO_NOT_OPEN);
    EXPECT_EQ(tryIo([&] { close(closed); }), IO_NOT_OPEN);
}

}  // namespace
