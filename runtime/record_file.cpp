/*
 * Carries out record file operations on DOS handles, turning record counts into bytes on the way
 * in and bytes into whole records on the way out. Each public operation except assign runs its
 * body inside checkedIo: it is skipped while an earlier result waits, and a failure noted with
 * ioFail is raised at the caller's `where`. A file must be assigned and then opened by reset or
 * rewrite before the operations that ask needOpen; erase needs only the name. The block transfers
 * share their endings, finishRead and finishWrite.
 */
#include "runtime/record_file.h"

#include <algorithm>

#include "runtime/dos_file.h"
#include "runtime/io_check.h"

namespace runtime {

namespace {

// ioFail returns nothing, so the comma operator lets one return statement record the error and
// still yield false.
bool needOpen(RecordFile& f) {
    if (!f.assigned) return ioFail(IO_NOT_ASSIGNED), false;
    if (!f.open) return ioFail(IO_NOT_OPEN), false;
    return true;
}

uint8_t modeOf(const RecordFile& f) { return f.openMode ? *f.openMode : fileMode(); }

// A file that is still open is closed first, so a repeated reset or rewrite does not lose the old
// handle. `open` then stays false until the new open has succeeded.
bool prepareOpen(RecordFile& f, uint16_t recordSize) {
    if (!f.assigned) return ioFail(IO_NOT_ASSIGNED), false;
    if (f.open) {
        dosClose(f.handle);
        f.open = false;
    }
    // A record size of 0 becomes 1, because byte counts are later divided by it.
    f.recordSize = std::max<uint16_t>(recordSize, 1);
    return true;
}

// The file's size in bytes and the current position, which is left where it
// was; 0 or the DOS error.
int sizeAndPosition(const RecordFile& f, uint32_t& size, uint32_t& here) {
    uint32_t back = 0;
    int err = dosSeek(f.handle, SEEK_FROM_CURRENT, 0, here);
    if (err == 0) err = dosSeek(f.handle, SEEK_FROM_END, 0, size);
    if (err == 0) err = dosSeek(f.handle, SEEK_FROM_START, int32_t(here), back);
    return err;
}

uint32_t bytesFor(const RecordFile& f, uint32_t count) {
    // Multiplied in 64 bits and capped rather than wrapped: 70000 records of 65535 bytes make
    // 4587450000, which becomes 4294967295.
    return uint32_t(std::min<uint64_t>(uint64_t(count) * f.recordSize, UINT32_MAX));
}

// The common end of a block transfer: `moved` bytes of `want` went through.
void finishRead(RecordFile& f, int err, uint32_t moved, uint32_t want, uint32_t* done) {
    // Set before the error test, so the caller gets the count after a failure too. A partial
    // record is dropped: 300 bytes in 128-byte records count as 2.
    if (done) *done = moved / f.recordSize;
    if (err) return ioFail(err);
    if (moved < want && !done) ioFail(IO_READ_PAST_END);
}

void finishWrite(RecordFile& f, int err, uint32_t moved, uint32_t want, uint32_t* done) {
    if (done) *done = moved / f.recordSize;
    if (err) return ioFail(err);
    if (moved < want) ioFail(IO_DISK_WRITE);
}

}  // namespace

// Runs outside checkedIo, so a new name can be given while a result waits. recordSize and openMode
// keep their values.
void assign(RecordFile& f, std::string_view name) {
    if (f.open) dosClose(f.handle);
    f.name.assign(name.substr(0, DOS_PATH_MAX));
    f.assigned = true;
    f.open = false;
}

void reset(RecordFile& f, uint16_t recordSize, Where where) {
    checkedIo(where, [&] {
        if (!prepareOpen(f, recordSize)) return;
        uint16_t h = 0;
        if (int err = dosOpen(f.name.view(), modeOf(f), h)) return ioFail(err);
        f.handle = h;
        f.open = true;
    });
}

void rewrite(RecordFile& f, uint16_t recordSize, Where where) {
    checkedIo(where, [&] {
        if (!prepareOpen(f, recordSize)) return;
        uint16_t h = 0;
        if (int err = dosCreate(f.name.view(), h)) return ioFail(err);
        // Only the sharing bits survive from the mode byte: 0x41 gives 0x40 here, and the second
        // open uses 0x42, read-write.
        uint8_t sharing = modeOf(f) & SHARING_MASK;
        if (sharing != 0) {
            dosClose(h);
            if (int err = dosOpen(f.name.view(), uint8_t(sharing | ACCESS_READ_WRITE), h)) return ioFail(err);
        }
        f.handle = h;
        f.open = true;
    });
}

void close(RecordFile& f, Where where) {
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        // Marked closed before the DOS call, so the handle is not used again even if closing it
        // fails.
        f.open = false;
        if (int err = dosClose(f.handle)) ioFail(err);
    });
}

void seek(RecordFile& f, uint32_t record, Where where) {
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t pos = 0;
        if (int err = dosSeek(f.handle, SEEK_FROM_START, int32_t(bytesFor(f, record)), pos)) ioFail(err);
    });
}

uint32_t filePos(RecordFile& f, Where where) {
    uint32_t pos = 0;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        if (int err = dosSeek(f.handle, SEEK_FROM_CURRENT, 0, pos)) ioFail(err);
    });
    // Also reached when the operation was skipped or the file never opened; recordSize then still
    // has a non-zero default to divide by.
    return pos / f.recordSize;
}

uint32_t fileSize(RecordFile& f, Where where) {
    uint32_t size = 0;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t here = 0;
        if (int err = sizeAndPosition(f, size, here)) ioFail(err);
    });
    return size / f.recordSize;
}

bool eof(RecordFile& f, Where where) {
    // Stays true when the file is not open or a result waits, so a loop that reads until eof ends
    // with the check off.
    bool atEnd = true;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t here = 0, size = 0;
        if (int err = sizeAndPosition(f, size, here)) return ioFail(err);
        atEnd = here >= size;
    });
    return atEnd;
}

void truncate(RecordFile& f, Where where) {
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        if (int err = dosTruncate(f.handle)) ioFail(err);
    });
}

void erase(RecordFile& f, Where where) {
    checkedIo(where, [&] {
        if (!f.assigned) return ioFail(IO_NOT_ASSIGNED);
        if (int err = dosDelete(f.name.view())) ioFail(err);
    });
}

void blockRead(RecordFile& f, void* buffer, uint32_t count, uint32_t* done, Where where) {
    // Cleared outside checkedIo, so a skipped call reports 0 records and not a count left from
    // before.
    if (done) *done = 0;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t want = bytesFor(f, count);
        size_t got = 0;
        int err = dosRead(f.handle, buffer, want, got);
        finishRead(f, err, uint32_t(got), want, done);
    });
}

void blockReadFar(RecordFile& f, pc::FarPtr buffer, uint32_t count, uint32_t* done, Where where) {
    if (done) *done = 0;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t want = bytesFor(f, count), got = 0;
        int err = dosReadFar(f.handle, buffer, want, got);
        finishRead(f, err, got, want, done);
    });
}

void blockWrite(RecordFile& f, const void* buffer, uint32_t count, uint32_t* done, Where where) {
    if (done) *done = 0;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t want = bytesFor(f, count);
        size_t put = 0;
        int err = dosWrite(f.handle, buffer, want, put);
        finishWrite(f, err, uint32_t(put), want, done);
    });
}

void blockWriteFar(RecordFile& f, pc::FarPtr buffer, uint32_t count, uint32_t* done, Where where) {
    if (done) *done = 0;
    checkedIo(where, [&] {
        if (!needOpen(f)) return;
        uint32_t want = bytesFor(f, count), put = 0;
        int err = dosWriteFar(f.handle, buffer, want, put);
        finishWrite(f, err, put, want, done);
    });
}

}  // namespace runtime
