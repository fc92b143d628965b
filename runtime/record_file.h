// Record (typed and untyped) files over DOS handles, with the I/O check
// after every operation. Positions and sizes count records of `recordSize`
// bytes. reset opens an existing file with the open-mode byte (the file's
// own `openMode` when set, else fileMode()) as it stands, access included;
// rewrite creates (truncates) the file and, when that byte has sharing bits,
// opens it again read-write with them so the sharing applies to the new file.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "pc/memory.h"
#include "runtime/short_string.h"
#include "runtime/source_location.h"

namespace runtime {

constexpr uint16_t RECORD_SIZE_DEFAULT = 128;

struct RecordFile {
    ShortString name;
    bool assigned = false;
    bool open = false;
    uint16_t handle = 0;
    uint16_t recordSize = RECORD_SIZE_DEFAULT;
    std::optional<uint8_t> openMode;
};

using Where = SourceLocation;

void assign(RecordFile& f, std::string_view name);
void reset(RecordFile& f, uint16_t recordSize = RECORD_SIZE_DEFAULT, Where where = Where::current());
void rewrite(RecordFile& f, uint16_t recordSize = RECORD_SIZE_DEFAULT, Where where = Where::current());
void close(RecordFile& f, Where where = Where::current());
void seek(RecordFile& f, uint32_t record, Where where = Where::current());
uint32_t filePos(RecordFile& f, Where where = Where::current());
uint32_t fileSize(RecordFile& f, Where where = Where::current());
bool eof(RecordFile& f, Where where = Where::current());
// Cuts the file at the current record.
void truncate(RecordFile& f, Where where = Where::current());
// Deletes the (closed) file.
void erase(RecordFile& f, Where where = Where::current());

// Reads `count` records. Without `done`, fewer than `count` is error 100
// (read past end); with it, `done` gets the whole records read and the end of
// the file is no error.
void blockRead(RecordFile& f, void* buffer, uint32_t count, uint32_t* done = nullptr,
               Where where = Where::current());
void blockReadFar(RecordFile& f, pc::FarPtr buffer, uint32_t count, uint32_t* done = nullptr,
                  Where where = Where::current());
// Writes `count` records. A short write (disk full) is error 101 whether or
// not `done` is given; `done` then tells how many whole records got out.
void blockWrite(RecordFile& f, const void* buffer, uint32_t count, uint32_t* done = nullptr,
                Where where = Where::current());
void blockWriteFar(RecordFile& f, pc::FarPtr buffer, uint32_t count, uint32_t* done = nullptr,
                   Where where = Where::current());

}  // namespace runtime
