/*
 * Reads and writes text files through one buffer per file over DOS handles. For input, bufPos and
 * bufEnd bound the unread bytes: fill loads them, peek looks at the next one and take steps past
 * it. For output, bufPos counts the bytes waiting for flushOut. Reads and writes run inside
 * checkedIo, after needInput or needOutput has accepted the mode, except that a byte already
 * buffered may be answered directly. A file must first be assigned, which also sizes its buffer,
 * and then opened by reset, rewrite or append.
 */
#include "runtime/text_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pc/ascii.h"
#include "runtime/dos_file.h"
#include "runtime/io_check.h"
#include "runtime/module_reset.h"

namespace runtime {

namespace {

using pc::ascii::CR, pc::ascii::LF;
constexpr uint16_t STDIN_HANDLE = 0;
constexpr uint16_t STDOUT_HANDLE = 1;
constexpr size_t APPEND_PROBE = 128;  // bytes looked at for the end mark
constexpr size_t NUMBER_WORD_MAX = 32;

TextFile g_stdin;
TextFile g_stdout;
void resetStandardFiles() {
    g_stdin = TextFile{};
    g_stdout = TextFile{};
}
const ModuleReset registeredReset{Layer::RUNTIME, resetStandardFiles};

// An empty name marks a standard file: reset gives it handle 0, rewrite and append handle 1, and
// closeOpen leaves that DOS handle open.
bool isStandard(const TextFile& f) { return f.name.empty(); }

// Only the sharing bits are taken, so 0x42 gives 0x40; the access bits come from the operation
// that opens the file.
uint8_t sharingOf(const TextFile& f) {
    return uint8_t((f.openMode ? *f.openMode : fileMode()) & SHARING_MASK);
}

bool needOpen(TextFile& f) {
    if (!f.assigned) return ioFail(IO_NOT_ASSIGNED), false;
    if (f.mode == TextMode::CLOSED) return ioFail(IO_NOT_OPEN), false;
    return true;
}

bool needInput(TextFile& f) {
    if (!needOpen(f)) return false;
    if (f.mode == TextMode::INPUT || f.mode == TextMode::INOUT) return true;
    return ioFail(IO_NOT_INPUT), false;
}

bool needOutput(TextFile& f) {
    if (!needOpen(f)) return false;
    if (f.mode == TextMode::OUTPUT || f.mode == TextMode::INOUT) return true;
    return ioFail(IO_NOT_OUTPUT), false;
}

void fill(TextFile& f) {
    // Emptied before the read, so a failed read leaves no old bytes behind and peek answers -1.
    f.bufPos = f.bufEnd = 0;
    size_t got = 0;
    if (int err = dosRead(f.handle, f.buffer.data(), f.buffer.size(), got)) {
        ioFail(err);
        return;
    }
    f.bufEnd = got;
}

// The next byte without taking it; -1 at the end of the text.
int peek(TextFile& f) {
    if (f.bufPos >= f.bufEnd) {
        // No new DOS read is made after a failure; the -1 also ends the callers' loops.
        if (ioPending()) return -1;
        fill(f);
        if (f.bufEnd == 0) return -1;
    }
    uint8_t b = f.buffer[f.bufPos];
    // The end mark is reported but not taken, so the next peek meets it again and the text stays
    // at its end.
    return b == CTRL_Z ? -1 : b;
}

// Has no bounds test of its own: call it only after peek or buffered has returned a byte.
void take(TextFile& f) { ++f.bufPos; }

// The bytes of data[0..n) before the first `c`; n when there is none.
size_t lengthBefore(uint8_t c, const uint8_t* data, size_t n) {
    const void* at = std::memchr(data, c, n);
    return at != nullptr ? size_t(static_cast<const uint8_t*>(at) - data) : n;
}

// The next byte when it already waits in the buffer of a file open for
// input and no result is pending, else -1: the common case of reading a
// screen or question file, answered without the frame of a checked call.
// The end mark and an empty buffer take the full path.
int buffered(const TextFile& f) {
    if (f.mode != TextMode::INPUT || f.bufPos >= f.bufEnd || ioPending()) return -1;
    uint8_t b = f.buffer[f.bufPos];
    return b == CTRL_Z ? -1 : b;
}

void flushOut(TextFile& f) {
    if (f.bufPos == 0) return;
    size_t want = f.bufPos, put = 0;
    // Emptied before the write, so after a failure the same bytes are not sent a second time by a
    // later flush.
    f.bufPos = 0;
    if (int err = dosWrite(f.handle, f.buffer.data(), want, put)) {
        ioFail(err);
    } else if (put < want) {
        ioFail(IO_DISK_WRITE);  // a full disk must never pass as a success
    }
}

void put(TextFile& f, const uint8_t* data, size_t n) {
    // A long text is split at the buffer's end. With 100 bytes waiting in a 128-byte buffer, 200
    // more go in as 28, 128 and 44; the first two parts each cause a flush and the last 44 wait. A
    // failed flush ends the loop.
    while (n > 0 && !ioPending()) {
        size_t room = f.buffer.size() - f.bufPos;
        size_t part = std::min(room, n);
        std::memcpy(f.buffer.data() + f.bufPos, data, part);
        f.bufPos += part;
        data += part;
        n -= part;
        if (f.bufPos == f.buffer.size()) flushOut(f);
    }
    // Standard output is not held back between calls, so a prompt without a line end appears at
    // once.
    if (isStandard(f)) flushOut(f);
}

void writeBytes(TextFile& f, std::string_view text) {
    if (needOutput(f)) put(f, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Closing as part of another operation; failures are recorded.
void closeOpen(TextFile& f) {
    if (f.mode == TextMode::CLOSED) return;
    if (f.mode != TextMode::INPUT) flushOut(f);
    if (!isStandard(f)) {
        if (int err = dosClose(f.handle)) ioFail(err);
    }
    // Closed even when the flush or the DOS close failed, so the old handle is not used again.
    f.mode = TextMode::CLOSED;
    f.bufPos = f.bufEnd = 0;
}

bool prepareOpen(TextFile& f) {
    if (!f.assigned) return ioFail(IO_NOT_ASSIGNED), false;
    closeOpen(f);
    f.bufPos = f.bufEnd = 0;
    // A failure while closing the previous file is pending by now and stops the new open.
    return !ioPending();
}

// Creates (truncates) the file; with sharing bits it is opened afresh so that
// the new open carries them.
int createShared(TextFile& f, uint8_t access, uint16_t& handle) {
    if (int err = dosCreate(f.name.view(), handle)) return err;
    uint8_t sharing = sharingOf(f);
    if (sharing == 0) return 0;
    dosClose(handle);
    return dosOpen(f.name.view(), uint8_t(sharing | access), handle);
}

void openAppend(TextFile& f) {
    uint16_t h = 0;
    // Read access is needed besides write access, because cutTrailingEndMarks reads the end of the
    // file.
    int err = dosOpen(f.name.view(), uint8_t(sharingOf(f) | ACCESS_READ_WRITE), h);
    // Only a missing file leads to creation; another error, such as access denied, is reported
    // unchanged.
    if (err == DOS_ERROR_FILE_NOT_FOUND && f.createOnAppend)
        err = createShared(f, ACCESS_READ_WRITE, h);
    if (err) return ioFail(err);
    uint32_t size = 0, end = 0;
    err = dosSeek(h, SEEK_FROM_END, 0, size);
    if (err == 0) err = cutTrailingEndMarks(h, size, end);
    if (err) {
        // The handle is not yet stored in `f`, so it has to be closed here or nothing could close
        // it later.
        dosClose(h);
        return ioFail(err);
    }
    f.handle = h;
    f.mode = TextMode::OUTPUT;
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == CR || c == LF; }

// Takes an optional sign, then an optional `$` for hexadecimal, then at least one digit: `-$10`
// gives -16, a lone `+` fails. `out` is written only on success.
bool parseNumber(std::string_view w, int32_t& out) {
    bool negative = false;
    if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
        negative = w[0] == '-';
        w.remove_prefix(1);
    }
    int base = 10;
    if (!w.empty() && w[0] == '$') {
        base = 16;
        w.remove_prefix(1);
    }
    if (w.empty()) return false;
    int64_t v = 0;
    for (char c : w) {
        int d = (c >= '0' && c <= '9')                ? c - '0'
                : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
        if (d < 0) return false;
        v = v * base + d;
        // Tested after each digit, so `v` cannot overflow 64 bits however long the word is.
        if (v > int64_t(UINT32_MAX)) return false;
    }
    if (negative) v = -v;
    // The sign is applied before this test, so -2147483648 passes. Decimal 4294967295 is refused,
    // while `$FFFFFFFF` skips the test and comes out as -1.
    if (base == 10 && (v > INT32_MAX || v < INT32_MIN)) return false;
    out = int32_t(uint32_t(v));  // hexadecimal may name all 32 bits
    return true;
}

}  // namespace

void assign(TextFile& f, std::string_view name, size_t bufferSize) {
    {
        IoChecks off(false);
        // An earlier result is set aside while the old file is closed, the outcome of that close
        // is discarded, and the earlier result is put back. Without this order a failed close
        // would be lost behind the old result or be taken for a later operation's.
        int pending = ioResult();
        closeOpen(f);
        ioResult();
        if (pending) ioFail(pending);
    }
    f.name.assign(name.substr(0, DOS_PATH_MAX));
    f.assigned = true;
    f.mode = TextMode::CLOSED;
    // At least one byte: with an empty buffer put would never find room and would loop forever,
    // and fill could load nothing.
    f.buffer.assign(std::max<size_t>(bufferSize, 1), 0);
    f.bufPos = f.bufEnd = 0;
}

void reset(TextFile& f, Where where) {
    checkedIo(where, [&] {
        if (!prepareOpen(f)) return;
        uint16_t h = STDIN_HANDLE;
        if (!isStandard(f)) {
            if (int err = dosOpen(f.name.view(), uint8_t(sharingOf(f) | ACCESS_READ), h)) return ioFail(err);
        }
        f.handle = h;
        f.mode = TextMode::INPUT;
    });
}

void rewrite(TextFile& f, Where where) {
    checkedIo(where, [&] {
        if (!prepareOpen(f)) return;
        uint16_t h = STDOUT_HANDLE;
        if (!isStandard(f)) {
            if (int err = createShared(f, ACCESS_WRITE, h)) return ioFail(err);
        }
        f.handle = h;
        f.mode = TextMode::OUTPUT;
    });
}

void append(TextFile& f, Where where) {
    checkedIo(where, [&] {
        if (!prepareOpen(f)) return;
        if (isStandard(f)) {
            f.handle = STDOUT_HANDLE;
            f.mode = TextMode::OUTPUT;
            return;
        }
        openAppend(f);
    });
}

void close(TextFile& f, Where where) {
    checkedIo(where, [&] {
        if (needOpen(f)) closeOpen(f);
    });
}

void flush(TextFile& f, Where where) {
    checkedIo(where, [&] {
        if (needOpen(f) && f.mode != TextMode::INPUT) flushOut(f);
    });
}

void readLine(TextFile& f, ShortString& s, size_t maxLength, Where where) {
    // Cleared outside checkedIo, so a skipped read gives an empty text and not the previous line.
    s.clear();
    checkedIo(where, [&] {
        if (!needInput(f)) return;
        maxLength = std::min(maxLength, ShortString::CAPACITY);
        for (int c = peek(f); c >= 0 && c != CR && c != LF; c = peek(f)) {
            // Characters past maxLength are taken but not stored, so the next read starts on the
            // next line: with a limit of 5, `ABCDEFG` gives `ABCDE`.
            if (s.size() < maxLength) s.push_back(char(c));
            take(f);
        }
        // The rest of the line, then its end: LF, CR LF or CR.
        for (int c = peek(f); c >= 0; c = peek(f)) {
            take(f);
            if (c == LF) break;
            if (c == CR) {
                // This peek may refill the buffer, so a CR and LF split between two reads still
                // count as one line end.
                if (peek(f) == LF) take(f);
                break;
            }
        }
    });
}

void readLine(TextFile& f, Where where) {
    ShortString skipped;
    // A limit of 0 stores nothing but still takes the whole line and its end.
    readLine(f, skipped, 0, where);
}

// Appends to `s` without clearing it, and maxLength limits the total length, including what was
// there before. The stop byte is left unread for the caller.
void readUntil(TextFile& f, ShortString& s, uint8_t stop, size_t maxLength, Where where) {
    checkedIo(where, [&] {
        if (!needInput(f)) return;
        maxLength = std::min(maxLength, ShortString::CAPACITY);
        while (s.size() < maxLength && peek(f) >= 0) {
            // What the buffer holds up to the stop, the end mark or the room
            // left, in one piece.
            const uint8_t* from = f.buffer.data() + f.bufPos;
            const size_t most = std::min(f.bufEnd - f.bufPos, maxLength - s.size());
            // The inner search bounds the outer one, so `n` ends at whichever comes first, the
            // stop or the end mark.
            const size_t n = lengthBefore(CTRL_Z, from, lengthBefore(stop, from, most));
            s.append(std::string_view(reinterpret_cast<const char*>(from), n));
            f.bufPos += n;
            // Fewer bytes than `most` means a stop or an end mark was met. Otherwise the buffer or
            // the room ran out, and the loop condition tells which.
            if (n < most) break;
        }
    });
}

char readChar(TextFile& f, Where where) {
    if (int b = buffered(f); b >= 0) {
        take(f);
        return char(b);
    }
    int c = -1;
    checkedIo(where, [&] {
        if (!needInput(f)) return;
        c = peek(f);
        if (c >= 0) take(f);
    });
    // The end of the text, a failure and a skipped read all come back as the end mark character.
    return c < 0 ? char(CTRL_Z) : char(c);
}

int32_t readNumber(TextFile& f, Where where) {
    int32_t value = 0;
    checkedIo(where, [&] {
        if (!needInput(f)) return;
        int c = peek(f);
        for (; c >= 0 && isBlank(c); c = peek(f)) take(f);
        std::string word;
        for (; c >= 0 && !isBlank(c); c = peek(f)) {
            // Characters beyond the limit are still taken, so the next read does not start inside
            // this word.
            if (word.size() < NUMBER_WORD_MAX) word.push_back(char(c));
            take(f);
        }
        // An empty word, as at the end of the text, gives 0 without IO_BAD_NUMBER.
        if (!word.empty() && !parseNumber(word, value)) {
            value = 0;
            ioFail(IO_BAD_NUMBER);
        }
    });
    return value;
}

bool eof(TextFile& f, Where where) {
    if (buffered(f) >= 0) return false;
    // Stays true when the file is not open for input or a result waits, so loops that read until
    // eof finish.
    bool atEnd = true;
    checkedIo(where, [&] {
        if (needInput(f)) atEnd = peek(f) < 0;
    });
    return atEnd;
}

int peekChar(TextFile& f, Where where) {
    if (int b = buffered(f); b >= 0) return b;
    int c = -1;
    checkedIo(where, [&] {
        if (needInput(f)) c = peek(f);
    });
    return c;
}

bool eoln(TextFile& f, Where where) {
    bool atEnd = true;
    checkedIo(where, [&] {
        if (!needInput(f)) return;
        int c = peek(f);
        atEnd = c < 0 || c == CR || c == LF;
    });
    return atEnd;
}

void write(TextFile& f, std::string_view text, Where where) {
    checkedIo(where, [&] { writeBytes(f, text); });
}

void write(TextFile& f, const ShortString& text, Where where) { write(f, text.view(), where); }
void write(TextFile& f, const char* text, Where where) { write(f, std::string_view(text), where); }

void write(TextFile& f, char c, Where where) {
    checkedIo(where, [&] { writeBytes(f, std::string_view(&c, 1)); });
}

void writeNumber(TextFile& f, int64_t value, int width, Where where) {
    char text[48];
    // The width is held to 0 to 40 and a 64-bit number needs at most 20 characters, so the text
    // fits the 48 bytes. The value 42 with width 5 gets three leading spaces.
    int n = std::snprintf(text, sizeof text, "%*lld", std::clamp(width, 0, 40), static_cast<long long>(value));
    write(f, std::string_view(text, size_t(n)), where);
}

void writeLine(TextFile& f, std::string_view text, Where where) {
    // One piece, so the standard handle gets the line in one write.
    std::string line(text);
    line += "\r\n";
    write(f, std::string_view(line), where);
}

void writeLine(TextFile& f, const ShortString& text, Where where) { writeLine(f, text.view(), where); }
void writeLine(TextFile& f, const char* text, Where where) { writeLine(f, std::string_view(text), where); }

// Walks back from the end in blocks of up to 128 bytes while they hold nothing but end marks. With
// size 300 and 130 trailing marks, the block at 172 is all marks, the block at 44 ends in 2 more,
// and `end` becomes 170. On success the handle is left positioned there, ready for appending.
int cutTrailingEndMarks(uint16_t handle, uint32_t size, uint32_t& end) {
    end = size;
    uint8_t probe[APPEND_PROBE];
    while (end > 0) {
        uint32_t start = end > APPEND_PROBE ? end - uint32_t(APPEND_PROBE) : 0;
        uint32_t pos = 0;
        size_t got = 0;
        if (int err = dosSeek(handle, SEEK_FROM_START, int32_t(start), pos)) return err;
        if (int err = dosRead(handle, probe, end - start, got)) return err;
        size_t run = 0;
        while (run < got && probe[got - 1 - run] == CTRL_Z) ++run;
        end -= uint32_t(run);
        // The test for 0 also covers a read that returned nothing, which would otherwise repeat
        // forever.
        if (run < got || run == 0) break;
    }
    uint32_t pos = 0;
    if (int err = dosSeek(handle, SEEK_FROM_START, int32_t(end), pos)) return err;
    // DOS cuts at the current position, so the seek to `end` must come first.
    return end < size ? dosTruncate(handle) : 0;
}

TextFile& standardInput() { return g_stdin; }
TextFile& standardOutput() { return g_stdout; }

void openStandardFiles() {
    // With the check off, a failure here does not become a run-time error during startup, and the
    // last ioResult keeps it from reaching the program's first file operation.
    IoChecks off(false);
    assign(g_stdin, "");
    reset(g_stdin);
    assign(g_stdout, "");
    rewrite(g_stdout);
    ioResult();
}

void closeStandardFiles() {
    IoChecks off(false);
    // A file the program has already closed is passed over, since close would record IO_NOT_OPEN
    // for it.
    if (g_stdin.mode != TextMode::CLOSED) close(g_stdin);
    if (g_stdout.mode != TextMode::CLOSED) close(g_stdout);
    ioResult();
}

}  // namespace runtime
