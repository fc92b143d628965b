// The character set a line device speaks toward the caller. The PC writes
// and reads code page 437; a caller on a UTF-8 terminal gets the same glyphs
// as UTF-8 and types UTF-8 that arrives as CP437. Bytes in, bytes out, no I/O
// of its own, so it can be replayed and fuzzed like the telnet filter.
//
// Control codes and ASCII pass as they are in both directions (ESC
// sequences, CR, BS and BEL must keep working); only 80h-FFh become glyphs.
// From the caller, a code point the PC has no character for, a malformed or
// overlong sequence, a surrogate or a byte that cannot start a sequence
// becomes one '?' per broken piece: the program never sees half a sequence.
//
// Binary transfers: while the line device's binary switch is on (the UART's
// OUT1, raised by the ZMODEM sender for the length of a send), both
// directions pass unchanged.
//
// `auto` finds out which the caller has: on connect the device sends CR, one
// two-byte UTF-8 character and a cursor position request. A UTF-8 terminal
// draws one cell and reports column 2, a CP437 terminal draws two and
// reports column 3. The report is taken off the input; a caller who does not
// answer within PROBE_WAIT_US is taken to be on a CP437 terminal. Until the
// answer the program's output waits (the line takes no bytes), so nothing
// reaches the caller in the wrong set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

enum class Charset : uint8_t { CP437, UTF8, AUTO };

const char* charsetName(Charset c);  // "cp437", "utf8", "auto"
// The set of that name; false when there is none.
bool charsetNamed(std::string_view name, Charset& c);

class CharsetFilter {
public:
    // Longest UTF-8 form of a CP437 glyph (every one is in the BMP).
    static constexpr size_t MAX_EXPANSION = 3;
    static constexpr uint8_t REPLACEMENT = '?';
    static constexpr int64_t PROBE_WAIT_US = 1500000;
    // A cursor report is short; anything longer is not one.
    static constexpr size_t REPORT_LIMIT = 16;
    // Keys typed while the probe waits are kept up to this many; a flood is
    // cut there instead of growing memory.
    static constexpr size_t HOLD_LIMIT = 256;

    explicit CharsetFilter(Charset mode = Charset::CP437) { reset(mode); }
    // A new caller: the mode the line was set up with, nothing pending.
    void reset(Charset mode);

    // The set in use toward the caller; AUTO while the probe waits.
    Charset current() const { return current_; }
    bool deciding() const { return current_ == Charset::AUTO; }
    bool translating() const { return current_ == Charset::UTF8 && !binary_; }

    void setBinary(bool on);
    bool binary() const { return binary_; }

    // AUTO only: the probe to send at connect (empty otherwise); `nowUs`
    // starts the wait.
    std::string probe(int64_t nowUs);
    // When the wait ends (host microseconds), or 0 when nothing waits.
    int64_t probeDeadline() const { return deciding() ? probeDeadlineUs_ : 0; }
    // AUTO only: decides CP437 once the wait is over; keys typed during the
    // wait are appended to `data` then.
    void tick(int64_t nowUs, std::vector<uint8_t>& data);
    // Once decided, what blanks the probe on the caller's screen (once).
    std::string takeErase();

    // Program byte -> line bytes (1..MAX_EXPANSION written, count returned).
    size_t encode(uint8_t byte, uint8_t* out);
    // Line bytes -> program bytes, appended to `data`.
    void fromLine(const uint8_t* in, size_t n, std::vector<uint8_t>& data);

private:
    void decodeByte(uint8_t b, std::vector<uint8_t>& data);
    void probeByte(uint8_t b, std::vector<uint8_t>& data);
    void decide(Charset c, std::vector<uint8_t>& data);
    void hold(uint8_t b);

    Charset current_ = Charset::CP437;
    bool binary_ = false;
    // UTF-8 decoding: bytes still wanted, code point so far, and the range
    // the next continuation byte must fall in (this rules out overlong
    // forms, surrogates and values past U+10FFFF at the byte they show).
    uint8_t need_ = 0;
    char32_t cp_ = 0;
    uint8_t lo_ = 0x80, hi_ = 0xBF;
    // AUTO: when the wait ends, and the report read so far (ESC [ ... R).
    int64_t probeDeadlineUs_ = 0;
    bool pendingErase_ = false;
    std::string report_;
    std::vector<uint8_t> held_;  // the caller's keys typed before the answer
};

}  // namespace pc
