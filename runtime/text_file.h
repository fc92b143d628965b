// Text files over DOS handles, with the runtime's I/O check after every
// operation (see io_check.h; `where` is the call site a run-time error is
// reported at).
//
// Reading: a line ends at LF, CR LF, or a CR alone; Ctrl-Z (26) is the end
// of a text file wherever it stands, and a last line without a line end is
// still a line. Reading past the end gives empty lines and Ctrl-Z characters,
// never an error (as the classic runtime does for text).
//
// Opening: the open-mode byte is the file's own `openMode` when set,
// otherwise the global fileMode() at the moment of the open. For text only
// its sharing bits count; the access follows from the operation:
// - reset opens the file read-only;
// - rewrite creates (truncates) it; with sharing bits it then closes it and
//   opens it again write-only, so the sharing applies to the new file;
// - append opens it read-write and moves to its end; a missing file is an
//   error (2) unless `createOnAppend` is set, then it is created as rewrite
//   does. A run of Ctrl-Z at the very end of the file (CP/M-style padding,
//   or the end mark an editor left) is cut off first, since text written
//   after it would be invisible to every reader that stops at Ctrl-Z. Unlike
//   the classic runtime, which cuts at the first Ctrl-Z of the last 128
//   bytes, only a trailing run is removed: bytes after a Ctrl-Z that are
//   not themselves Ctrl-Z are data and are never thrown away.
// An empty name means the standard handles: input 0 for reset, output 1 for
// rewrite and append. Output to the standard handle is flushed after every
// write; disk files are flushed when the buffer fills, on flush and close.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/short_string.h"
#include "runtime/source_location.h"

namespace runtime {

constexpr size_t TEXT_BUFFER_DEFAULT = 128;
constexpr uint8_t CTRL_Z = 26;

enum class TextMode : uint8_t { CLOSED, INPUT, OUTPUT, INOUT };

struct TextFile {
    ShortString name;          // DOS path, at most 79 characters used
    bool assigned = false;
    TextMode mode = TextMode::CLOSED;
    uint16_t handle = 0;
    std::optional<uint8_t> openMode;  // this file's open-mode byte; else fileMode()
    bool createOnAppend = false;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(TEXT_BUFFER_DEFAULT);
    size_t bufPos = 0;  // next byte to read, or bytes waiting to be written
    size_t bufEnd = 0;  // bytes held (reading)
    // Like the classic file record it is plain data: nothing is closed when
    // it goes away, so close files explicitly.
};

using Where = SourceLocation;

// Names the file (closing it first if open) and sets the buffer size.
void assign(TextFile& f, std::string_view name, size_t bufferSize = TEXT_BUFFER_DEFAULT);
void reset(TextFile& f, Where where = Where::current());
void rewrite(TextFile& f, Where where = Where::current());
void append(TextFile& f, Where where = Where::current());
void close(TextFile& f, Where where = Where::current());
void flush(TextFile& f, Where where = Where::current());

// Reads up to maxLength characters of the current line into `s` and skips
// the rest of the line with its line end.
void readLine(TextFile& f, ShortString& s, size_t maxLength = ShortString::CAPACITY,
              Where where = Where::current());
// Skips the rest of the current line.
void readLine(TextFile& f, Where where = Where::current());
// Appends to `s` the characters before the next `stop` (or the end of the
// text), as long as `s` holds fewer than maxLength; `stop` stays unread. A
// screen goes out a line at a time this way, not a character at a time.
void readUntil(TextFile& f, ShortString& s, uint8_t stop, size_t maxLength = ShortString::CAPACITY,
               Where where = Where::current());
// The next character (CR and LF as they stand); Ctrl-Z at the end.
char readChar(TextFile& f, Where where = Where::current());
// A decimal number (or $hex) after blanks and line ends; 106 when the next
// word is not a number; 0 at the end of the file.
int32_t readNumber(TextFile& f, Where where = Where::current());
bool eof(TextFile& f, Where where = Where::current());
// The next character without taking it; -1 at the end of the text (or at
// its Ctrl-Z mark).
int peekChar(TextFile& f, Where where = Where::current());
bool eoln(TextFile& f, Where where = Where::current());

void write(TextFile& f, std::string_view text, Where where = Where::current());
void write(TextFile& f, const ShortString& text, Where where = Where::current());
void write(TextFile& f, const char* text, Where where = Where::current());
void write(TextFile& f, char c, Where where = Where::current());
// Decimal, right-aligned with blanks in `width` (a longer number is not cut).
void writeNumber(TextFile& f, int64_t value, int width = 0, Where where = Where::current());
void writeLine(TextFile& f, std::string_view text = {}, Where where = Where::current());
void writeLine(TextFile& f, const ShortString& text, Where where = Where::current());
void writeLine(TextFile& f, const char* text, Where where = Where::current());

// Cuts a run of Ctrl-Z at the very end of the file open on `handle`, `size`
// bytes long, and leaves the position at the new end, which `end` gets; 0 or
// the DOS error. append does this before anything is written; a program that
// appends to a text file by handle does the same.
int cutTrailingEndMarks(uint16_t handle, uint32_t size, uint32_t& end);

// The runtime's standard text files over handles 0 and 1, opened by the
// runtime at start and closed in its final steps.
TextFile& standardInput();
TextFile& standardOutput();
void openStandardFiles();
void closeStandardFiles();

}  // namespace runtime
