/*
 * Reads DOOR32.SYS and DOOR.SYS drop files into a DropFile, builds the door's user record from it,
 * and turns the door's changes back into drop file lines. The bytes are first split into lines
 * that keep their own endings, so the file can be put together again with only the chosen lines
 * replaced. Parsing runs through a Reader and stops at the first fault, which names its line. On
 * the way back, writeBackLines compares the record sent with the one returned and rewriteLines
 * puts the new texts in place.
 */
#include "tools/drop_file.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "tools/board_files.h"

namespace board {

namespace {

constexpr char CTRL_Z = 0x1A;  // DOS end-of-file mark; boards of the DOS era still write it
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Any number of 18 digits fits an int64_t, so parseNumber can build and negate it without
// overflow.
constexpr size_t MAX_DIGITS = 18;  // beyond this no count on a drop file means anything
constexpr int64_t NUMBER_LIMIT = 999'999'999'999'999'999;

constexpr int DOOR32_LINES = 11;
constexpr int DOORSYS_REQUIRED_LINES = 20;
constexpr int64_t INT32_TOP = INT32_MAX;

namespace door32_line {
// Lines are counted from 1, as the fault messages show them; Reader::line subtracts the one.
constexpr int COMM_TYPE = 1, HANDLE = 2, BAUD = 3, BBS_ID = 4, REAL_NAME = 6, ALIAS = 7,
              SECURITY = 8, MINUTES = 9, EMULATION = 10, NODE = 11;
}
namespace doorsys_line {
constexpr int COM_PORT = 1, BAUD = 2, NODE = 4, NAME = 10, LOCATION = 11, PHONE = 12,
              SECURITY = 15, TIMES_ON = 16, SECONDS = 18, MINUTES = 19, GRAPHICS = 20,
              PAGE_LENGTH = 21, UPLOADS = 28, DOWNLOADS = 29, SYSOP = 35, ALIAS = 36,
              UPLOAD_K = 48, DOWNLOAD_K = 49;
}

// Returns a view into the caller's buffer. Only spaces and tabs go, so other control characters
// remain for Reader::text to find.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only; bytes of other character sets pass through whatever the locale.
std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

// The kinds of failure are kept apart so that Reader::number can word each one differently.
enum class Number { OK, EMPTY, NOT_A_NUMBER, TOO_LONG };

// Writes `value` only on OK, so a preset survives a failure. A leading "+" is accepted even where
// negative numbers are not.
Number parseNumber(std::string_view text, bool allowNegative, int64_t& value) {
    std::string_view s = trim(text);
    if (s.empty()) return Number::EMPTY;
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
        negative = s.front() == '-';
        if (negative && !allowNegative) return Number::NOT_A_NUMBER;
        s.remove_prefix(1);
    }
    if (s.empty()) return Number::NOT_A_NUMBER;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    // Leading zeros are gone by now, so a long "000...05" is still 5. An overlong text is scanned
    // only to tell a huge number from one that is no number.
    if (s.size() > MAX_DIGITS) {
        bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        return digits ? Number::TOO_LONG : Number::NOT_A_NUMBER;
    }
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return Number::NOT_A_NUMBER;
        v = v * 10 + (c - '0');
    }
    value = negative ? -v : v;
    return Number::OK;
}

std::string quoted(std::string_view s) {
    std::string r = "\"";
    // Unsigned, so that bytes from 0x80 up do not count as below 0x20. A tab comes out as \x09.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            r += buf;
        } else {
            r += char(c);
        }
    }
    return r + "\"";
}

// One pass over the lines of a drop file, remembering the first fault.
class Reader {
public:
    // Keeps references only: the lines and the error must outlive the Reader.
    Reader(const DropLines& lines, DropError& error) : lines_(lines), error_(error) {}

    bool has(int n) const { return n >= 1 && size_t(n) <= lines_.text.size(); }
    // A missing line reads as empty, so text() accepts it and number() reports it as empty.
    std::string_view line(int n) const { return has(n) ? std::string_view(lines_.text[n - 1]) : ""; }

    // Always false, so a parser can report and leave in one statement. A second call would replace
    // the first fault, which is why parsers return at once.
    bool fail(int n, std::string what) {
        error_ = {n, std::move(what)};
        return false;
    }

    bool requireLines(int count, const char* kindName) {
        if (has(count)) return true;
        int got = int(lines_.text.size());
        return fail(got + 1, got == 0 ? std::string("missing: the file is empty (a ") + kindName +
                                            " has at least " + std::to_string(count) + " lines)"
                                      : "missing: the file ends after line " + std::to_string(got) +
                                            " (a " + kindName + " has at least " +
                                            std::to_string(count) + " lines)");
    }

    bool number(int n, const char* what, int64_t lo, int64_t hi, int64_t& out) {
        int64_t v = 0;
        // The lower bound also decides about signs: with `lo` at 0, "-5" is reported as not a
        // number rather than out of range.
        switch (parseNumber(line(n), lo < 0, v)) {
            case Number::EMPTY: return fail(n, std::string(what) + " is empty");
            case Number::NOT_A_NUMBER:
                return fail(n, std::string(what) + " should be a number, found " + quoted(line(n)));
            case Number::TOO_LONG:
                return fail(n, std::string(what) + " " + quoted(trim(line(n))) + " is out of range");
            case Number::OK: break;
        }
        if (v < lo || v > hi)
            return fail(n, std::string(what) + " " + std::to_string(v) + " is out of range (" +
                               std::to_string(lo) + " to " + std::to_string(hi) + ")");
        // Reached only by a value within range, so the target keeps its old value on every fault.
        out = v;
        return true;
    }

    // A count on a line that may be missing or odd on older boards: -1 then.
    int64_t optionalCount(int n) const {
        // Minus signs are refused here, so -1 cannot be mistaken for a count that stood in the
        // file.
        int64_t v = -1;
        if (!has(n) || parseNumber(line(n), false, v) != Number::OK || v > NUMBER_LIMIT) return -1;
        return v;
    }

    // A text kept byte for byte (CP437 or whatever the board writes), but
    // never with control characters: they would reach the caller's screen
    // and the sysop's log as commands.
    bool text(int n, const char* what, std::string& out) {
        // Trimmed first, so a tab at either end is harmless while one inside the text is a fault.
        std::string_view s = trim(line(n));
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "0x%02X", c);
                return fail(n, std::string(what) + " holds a control character (" + buf + ")");
            }
        out = std::string(s);
        return true;
    }

    std::string optionalText(int n) {
        std::string s;
        DropError ignored;
        // A second Reader with its own error keeps a bad optional line from being reported as the
        // file's fault; the text is then simply empty.
        Reader quiet(lines_, ignored);
        return has(n) && quiet.text(n, "", s) ? s : std::string();
    }

private:
    const DropLines& lines_;
    DropError& error_;
};

bool parseDoor32(Reader& r, DropFile& d) {
    using namespace door32_line;
    if (!r.requireLines(DOOR32_LINES, dropKindName(DropKind::DOOR32))) return false;
    int64_t comm = -1, v = 0;
    // The range is checked before the cast below, so CommType only ever receives 0, 1 or 2.
    if (parseNumber(r.line(COMM_TYPE), false, comm) != Number::OK || comm > 2)
        return r.fail(COMM_TYPE, "comm type should be 0 (local), 1 (serial) or 2 (telnet), found " +
                                     quoted(trim(r.line(COMM_TYPE))));
    d.comm = CommType(comm);
    // The handle line is read only for a remote caller; a local session may have anything there.
    if (d.comm != CommType::LOCAL) {
        if (!r.number(HANDLE, "the caller's handle", 0, INT_MAX, v)) return false;
        d.handle = int(v);
    }
    if (!r.number(BAUD, "baud rate", 0, INT32_TOP, d.baud)) return false;
    if (!r.text(BBS_ID, "the board software's name", d.bbsId)) return false;
    if (!r.text(REAL_NAME, "the real name", d.realName)) return false;
    if (!r.text(ALIAS, "the alias", d.alias)) return false;
    // Tested once both names are read, since a blank on one of the two lines is allowed.
    if (d.callerName().empty())
        return r.fail(REAL_NAME, "the real name is empty, and so is the alias on line 7");
    if (!r.number(SECURITY, "security level", 0, RECORD_LEVEL_MAX, d.securityLevel)) return false;
    if (!r.number(MINUTES, "minutes left", -NUMBER_LIMIT, NUMBER_LIMIT, d.minutesLeft)) return false;
    if (!r.number(EMULATION, "emulation", 0, 255, v)) return false;
    d.ansi = v >= 1;  // ANSI, and Avatar, RIP and MaxGfx terminals, which all speak ANSI
    return r.number(NODE, "node", 0, INT32_TOP, d.node);
}

// "COM0:" (local) or "COMn:"; the colon is often left out.
bool comPortOf(std::string_view text, int& port) {
    // `digits` below is a view into this string. Four characters are the least that can hold "COM"
    // and a digit.
    std::string s = upper(trim(text));
    if (s.size() < 4 || s.compare(0, 3, "COM") != 0) return false;
    std::string_view digits(s);
    digits.remove_prefix(3);
    // One colon is dropped, so "COM2:" and "com2" both give 2, while "COM:" leaves no digits and
    // is refused.
    if (digits.back() == ':') digits.remove_suffix(1);
    int64_t v = 0;
    // Signs are refused by hand because parseNumber would accept the one in "COM+1".
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' ||
        parseNumber(digits, false, v) != Number::OK || v > 255)
        return false;
    port = int(v);
    return true;
}

// The time left: the minutes line, else the seconds line when only that one
// is a number.
bool readDoorSysTime(Reader& r, DropFile& d) {
    using namespace doorsys_line;
    // Kept even when the minutes line is used, because writeBackLines then moves both lines
    // together.
    d.secondsLeft = r.optionalCount(SECONDS);
    int64_t minutes = 0;
    if (parseNumber(r.line(MINUTES), true, minutes) == Number::OK && minutes >= -NUMBER_LIMIT &&
        minutes <= NUMBER_LIMIT) {
        d.minutesLeft = minutes;
        return true;
    }
    if (d.secondsLeft >= 0) {
        // Rounded down: 150 seconds count as 2 minutes.
        d.minutesLeft = d.secondsLeft / 60;
        return true;
    }
    // Neither line was usable, so this call fails too; it is made for its message about the
    // minutes line.
    return r.number(MINUTES, "minutes left", -NUMBER_LIMIT, NUMBER_LIMIT, d.minutesLeft);
}

bool readDoorSysGraphics(Reader& r, DropFile& d) {
    using doorsys_line::GRAPHICS;
    std::string graphics = upper(trim(r.line(GRAPHICS)));
    if (graphics == "GR" || graphics == "RIP") d.ansi = true;
    else if (graphics == "NG" || graphics == "7E") d.ansi = false;
    else
        return r.fail(GRAPHICS, "graphics mode should be GR, NG, 7E or RIP, found " +
                                    quoted(trim(r.line(GRAPHICS))));
    return true;
}

bool parseDoorSys(Reader& r, DropFile& d) {
    using namespace doorsys_line;
    // Only the first 20 lines must exist. Whatever lies beyond them is read through the optional
    // calls, so a short file still parses.
    if (!r.requireLines(DOORSYS_REQUIRED_LINES, dropKindName(DropKind::DOORSYS))) return false;
    if (!comPortOf(r.line(COM_PORT), d.comPort))
        return r.fail(COM_PORT, "the COM port should be COM0: (local) or COMn:, found " +
                                    quoted(trim(r.line(COM_PORT))));
    // The type follows from the port alone: 0 is local and any other port is serial.
    d.comm = d.comPort == 0 ? CommType::LOCAL : CommType::SERIAL;
    if (!r.number(BAUD, "baud rate", 0, INT32_TOP, d.baud)) return false;
    if (!r.number(NODE, "node", 0, INT32_TOP, d.node)) return false;
    if (!r.text(NAME, "the caller's name", d.realName)) return false;
    // Read ahead of its place in the file because the name test below needs it.
    d.alias = r.optionalText(ALIAS);
    if (d.callerName().empty()) return r.fail(NAME, "the caller's name is empty");
    if (!r.text(LOCATION, "the location", d.location)) return false;
    if (!r.text(PHONE, "the phone number", d.phone)) return false;
    if (!r.number(SECURITY, "security level", 0, RECORD_LEVEL_MAX, d.securityLevel)) return false;
    // Without a usable count the field keeps its default; the page length below does the same
    // outside 1 to 255.
    if (int64_t calls = r.optionalCount(TIMES_ON); calls >= 0) d.totalCalls = calls;
    if (!readDoorSysTime(r, d) || !readDoorSysGraphics(r, d)) return false;
    if (int64_t len = r.optionalCount(PAGE_LENGTH); len > 0 && len <= 255) d.screenLength = len;
    // A count that is missing stays -1, which later keeps both the record's field and the drop
    // file's line untouched.
    d.uploads = r.optionalCount(UPLOADS);
    d.downloads = r.optionalCount(DOWNLOADS);
    d.sysopName = r.optionalText(SYSOP);
    d.uploadKBytes = r.optionalCount(UPLOAD_K);
    d.downloadKBytes = r.optionalCount(DOWNLOAD_K);
    return true;
}

int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// Kilobytes from the drop file as the record's byte count: saturated before
// the multiplication, since the file may give any count up to NUMBER_LIMIT.
int32_t bytesOfKilobytes(int64_t kbytes) {
    // The limit is 2147483647 / 1024 = 2097151. That many kilobytes still fit as 2147482624 bytes;
    // one more would pass the top of int32_t.
    if (kbytes > INT32_TOP / 1024) return int32_t(INT32_TOP);
    return int32_t(std::max<int64_t>(kbytes, 0) * 1024);
}

// Write-back lines never go below zero: 5 minutes left with 8 taken away is written as "0".
std::string count(int64_t v) { return std::to_string(std::max<int64_t>(v, 0)); }

}  // namespace

std::string DropLines::join() const {
    std::string out = head;
    // `ends` has one entry for each line, which splitLines guarantees. Joining an unchanged split
    // gives back the same bytes.
    for (size_t i = 0; i < text.size(); ++i) out += text[i] + ends[i];
    return out + tail;
}

DropLines splitLines(std::string_view bytes) {
    DropLines lines;
    if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
        lines.head = std::string(UTF8_BOM);
        bytes.remove_prefix(UTF8_BOM.size());
    }
    std::string current;
    size_t i = 0;
    for (; i < bytes.size(); ++i) {
        char c = bytes[i];
        // The mark and everything after it go into `tail` unparsed and are written back as they
        // were.
        if (c == CTRL_Z) break;
        if (c != '\r' && c != '\n') {
            current += c;
            continue;
        }
        std::string end(1, c);
        // CR LF counts as one ending; a lone CR or LF also ends a line, and each line remembers
        // which it had.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') end += bytes[++i];
        lines.text.push_back(std::move(current));
        lines.ends.push_back(std::move(end));
        // A string that was moved from has no specified content, so it is cleared before the next
        // line.
        current.clear();
    }
    if (!current.empty()) {
        lines.text.push_back(std::move(current));
        // A last line without an ending gets an empty one, keeping both lists the same length.
        lines.ends.emplace_back();
    }
    lines.tail = std::string(bytes.substr(i));
    return lines;
}

const char* dropKindName(DropKind kind) { return kind == DropKind::DOOR32 ? "DOOR32.SYS" : "DOOR.SYS"; }

bool parseDropFile(DropKind kind, std::string_view bytes, DropFile& out, DropError& error) {
    DropLines lines = splitLines(bytes);
    Reader r(lines, error);
    // Parsed into a local and handed over only on success, so a faulty file leaves `out` as it
    // was.
    DropFile d;
    d.kind = kind;
    bool ok = kind == DropKind::DOOR32 ? parseDoor32(r, d) : parseDoorSys(r, d);
    if (ok) out = std::move(d);
    return ok;
}

session::UserRecord userRecordFor(const DropFile& d) {
    // Settings not assigned below keep their NodeSettings defaults.
    NodeSettings s;
    s.node = 0;
    s.name = d.callerName();
    s.location = d.location;
    s.phone = d.phone;
    s.level = int(clampTo(d.securityLevel, 0, RECORD_LEVEL_MAX));
    s.minutes = int(clampTo(d.minutesLeft, RECORD_MINUTES_MIN, RECORD_MINUTES_MAX));
    s.ansi = d.ansi;
    // The door's line is COM1 whatever port the drop file names.
    s.com = 1;
    s.fossil = false;
    s.local = d.comm == CommType::LOCAL;
    s.screenLength = int(clampTo(d.screenLength, 0, 65535));
    s.baud = int(clampTo(d.baud, 0, INT32_TOP));
    session::UserRecord u = makeUserRecord(s);
    // The record has one byte for the node, so node 300 is stored as 255.
    u.setNodeNumber(uint8_t(clampTo(d.node, 0, 255)));
    u.setTotalCalls(uint16_t(clampTo(d.totalCalls, 0, 65535)));
    // Minutes left may be negative in the drop file, but this field is unsigned and stops at zero.
    u.setTimePerDay(uint16_t(clampTo(d.minutesLeft, 0, RECORD_MINUTES_MAX)));
    if (d.uploads >= 0) u.setUploads(uint16_t(clampTo(d.uploads, 0, 65535)));
    if (d.downloads >= 0) u.setDownloads(uint16_t(clampTo(d.downloads, 0, 65535)));
    if (d.uploadKBytes >= 0) u.setUploadBytes(bytesOfKilobytes(d.uploadKBytes));
    if (d.downloadKBytes >= 0) u.setDownloadBytes(bytesOfKilobytes(d.downloadKBytes));
    return u;
}

std::map<int, std::string> writeBackLines(const DropFile& d, const session::UserRecord& sent,
                                          const session::UserRecord& returned) {
    std::map<int, std::string> lines;
    // The change is applied to the drop file's own number, because the record may hold a clamped
    // one. Sent 60 and returned 45 is -15: 60 minutes become 45, and 3630 seconds become 3630 -
    // 900 = 2730. The wide type lets the difference go negative.
    int64_t minutesMoved = int64_t(returned.timeLeft()) - sent.timeLeft();
    bool levelChanged = returned.securityLevel() != sent.securityLevel();
    if (d.kind == DropKind::DOOR32) {
        if (minutesMoved != 0) lines[door32_line::MINUTES] = count(d.minutesLeft + minutesMoved);
        if (levelChanged) lines[door32_line::SECURITY] = count(returned.securityLevel());
        return lines;
    }
    using namespace doorsys_line;
    if (minutesMoved != 0) {
        lines[MINUTES] = count(d.minutesLeft + minutesMoved);
        if (d.secondsLeft >= 0) lines[SECONDS] = count(d.secondsLeft + minutesMoved * 60);
    }
    // The level is written as the door left it, not as a difference.
    if (levelChanged) lines[SECURITY] = count(returned.securityLevel());
    int64_t uploadsMoved = int64_t(returned.uploads()) - sent.uploads();
    if (d.uploads >= 0 && uploadsMoved != 0) lines[UPLOADS] = count(d.uploads + uploadsMoved);
    int64_t bytesMoved = int64_t(returned.uploadBytes()) - sent.uploadBytes();
    // Only whole kilobytes count: 1500 more bytes add 1, while 1000 more leave the line alone.
    if (d.uploadKBytes >= 0 && bytesMoved / 1024 != 0)
        lines[UPLOAD_K] = count(d.uploadKBytes + bytesMoved / 1024);
    return lines;
}

std::string rewriteLines(std::string_view bytes, const std::map<int, std::string>& lines) {
    DropLines split = splitLines(bytes);
    // A line the file does not have is skipped, not added. A replaced line keeps its own ending.
    for (const auto& [n, text] : lines)
        if (n >= 1 && size_t(n) <= split.text.size()) split.text[n - 1] = text;
    return split.join();
}

}  // namespace board
