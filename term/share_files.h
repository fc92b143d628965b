// Files shared with the board and the other nodes: whether a file is there,
// the sharing mode of the next opens, and text files that open with a
// sharing mode of their own.
#pragma once
#include <cstdint>
#include <string_view>

#include "runtime/dos_file.h"
#include "runtime/io_check.h"
#include "runtime/text_file.h"

namespace term {

// The open-mode bytes of DOS function 3Dh that setShareMode chooses from:
// read-write access (2) and the sharing bits.
constexpr uint8_t SHARE_DENY_NONE = 0x40;   // others may read and write
constexpr uint8_t SHARE_DENY_WRITE = 0x20;  // others may read only
constexpr uint8_t SHARE_DENY_READ = 0x30;   // others may write only
constexpr uint8_t SHARE_DENY_ALL = 0x10;    // exclusive
constexpr uint8_t SHARE_ACCESS_READ_WRITE = runtime::ACCESS_READ_WRITE;

constexpr size_t FILE_NAME_LIMIT = runtime::DOS_PATH_MAX;
constexpr size_t SHARED_TEXT_BUFFER = 128;

// The open-mode byte for the two sharing flags: 0x42, 0x22, 0x32 or 0x12.
uint8_t shareModeFor(bool othersRead, bool othersWrite);

// True when a file (not a directory) of exactly this name, cut to 79
// characters, is there. Only the name is looked at: no search path, and a
// wildcard matches nothing.
bool fileExists(std::string_view name);

// The mode of the next opens stays in force until the next call.
void setShareMode(bool othersRead, bool othersWrite);

// Names the text file with a 128-byte buffer (or one of `bufferSize`) and
// gives it its own sharing:
// reset opens it read-only, rewrite creates it and opens it again write-only
// so the sharing applies to the new file, append opens it read-write at its
// end and creates it first when it is missing.
void assignSharedText(runtime::TextFile& file, std::string_view name, bool othersRead,
                      bool othersWrite, size_t bufferSize = SHARED_TEXT_BUFFER);

// 1 closed, 2 open for reading, 3 open for writing, 4 open for both.
uint8_t textFileState(const runtime::TextFile& file);

}  // namespace term
