#include "pc/charset.h"

#include <algorithm>
#include <array>

#include "pc/ascii.h"
#include "pc/cp437.h"

namespace pc {

namespace {

using ascii::ESC;
// CR, then U+00E9 (one cell in UTF-8, two CP437 glyphs), then "where is the
// cursor?". The line is blanked again once the answer is in.
constexpr char PROBE[] = "\r\xC3\xA9\x1B[6n";
constexpr char PROBE_ERASE[] = "\r  \r";
constexpr std::string_view UTF8_COLUMN = "2";  // what a UTF-8 terminal reports after one cell

}  // namespace

const char* charsetName(Charset c) {
    switch (c) {
        case Charset::CP437: return "cp437";
        case Charset::UTF8: return "utf8";
        case Charset::AUTO: return "auto";
    }
    return "?";
}

bool charsetNamed(std::string_view name, Charset& c) {
    for (Charset each : {Charset::CP437, Charset::UTF8, Charset::AUTO}) {
        if (name != charsetName(each)) continue;
        c = each;
        return true;
    }
    return false;
}

void CharsetFilter::reset(Charset mode) {
    current_ = mode;  // the binary switch is the device's and stays as it is
    need_ = 0;
    report_.clear();
    held_.clear();
    probeDeadlineUs_ = 0;
    pendingErase_ = false;
}

void CharsetFilter::setBinary(bool on) {
    binary_ = on;
    need_ = 0;  // a sequence cut by the switch is not finished by binary data
}

// ---- auto ----------------------------------------------------------------------

std::string CharsetFilter::probe(int64_t nowUs) {
    if (current_ != Charset::AUTO) return {};
    probeDeadlineUs_ = nowUs + PROBE_WAIT_US;
    return PROBE;
}

void CharsetFilter::tick(int64_t nowUs, std::vector<uint8_t>& data) {
    if (current_ != Charset::AUTO || probeDeadlineUs_ == 0 || nowUs < probeDeadlineUs_) return;
    decide(Charset::CP437, data);
}

void CharsetFilter::decide(Charset c, std::vector<uint8_t>& data) {
    current_ = c;
    pendingErase_ = true;
    for (char ch : report_) hold(uint8_t(ch));
    report_.clear();
    std::vector<uint8_t> keys;
    keys.swap(held_);
    for (uint8_t b : keys) decodeByte(b, data);
}

std::string CharsetFilter::takeErase() {
    if (!pendingErase_) return {};
    pendingErase_ = false;
    return PROBE_ERASE;
}

// ESC [ row ; col R. Anything else the caller typed meanwhile is kept for
// the program, in the order typed.
void CharsetFilter::probeByte(uint8_t b, std::vector<uint8_t>& data) {
    if (report_.empty()) {
        if (b == ESC) report_ += char(b);
        else hold(b);
        return;
    }
    report_ += char(b);
    bool digitOrSemicolon = (b >= '0' && b <= '9') || b == ';';
    if (report_.size() == 2 ? b == '[' : digitOrSemicolon) {
        if (report_.size() <= REPORT_LIMIT) return;
    } else if (b == 'R' && report_.size() > 2) {
        // The column is what follows the one ';' (row;col), digits only.
        std::string_view fields(report_.data() + 2, report_.size() - 3);
        size_t semi = fields.find(';');
        bool utf8 = semi != std::string_view::npos && fields.substr(semi + 1) == UTF8_COLUMN;
        report_.clear();
        decide(utf8 ? Charset::UTF8 : Charset::CP437, data);
        return;
    }
    // Not a report after all: the caller's own keys.
    for (char c : report_) hold(uint8_t(c));
    report_.clear();
}

void CharsetFilter::hold(uint8_t b) {
    if (held_.size() < HOLD_LIMIT) held_.push_back(b);
}

// ---- toward the caller ---------------------------------------------------------

namespace {

// The UTF-8 forms of 80h-FFh, made once: every byte the door sends passes here.
struct GlyphTable {
    std::array<std::array<uint8_t, CharsetFilter::MAX_EXPANSION>, 128> bytes{};
    std::array<uint8_t, 128> length{};
    GlyphTable() {
        for (size_t i = 0; i < 128; ++i) {
            std::string s;
            appendUtf8(s, cp437ToUnicode(uint8_t(0x80 + i)));
            length[i] = uint8_t(s.size());
            std::copy(s.begin(), s.end(), bytes[i].begin());
        }
    }
};
const GlyphTable& glyphTable() {
    static const GlyphTable table;
    return table;
}

}  // namespace

size_t CharsetFilter::encode(uint8_t b, uint8_t* out) {
    if (!translating() || b < 0x80) {
        out[0] = b;
        return 1;
    }
    const GlyphTable& t = glyphTable();
    std::copy_n(t.bytes[b - 0x80].begin(), t.length[b - 0x80], out);
    return t.length[b - 0x80];
}

// ---- from the caller -----------------------------------------------------------

void CharsetFilter::fromLine(const uint8_t* in, size_t n, std::vector<uint8_t>& data) {
    for (size_t i = 0; i < n; ++i) {
        if (binary_ || current_ == Charset::CP437) data.push_back(in[i]);
        else if (current_ == Charset::AUTO) probeByte(in[i], data);
        else decodeByte(in[i], data);
    }
}

void CharsetFilter::decodeByte(uint8_t b, std::vector<uint8_t>& data) {
    if (current_ != Charset::UTF8) {
        data.push_back(b);
        return;
    }
    if (need_ > 0) {
        if (b >= lo_ && b <= hi_) {
            cp_ = (cp_ << 6) | (b & 0x3F);
            lo_ = 0x80, hi_ = 0xBF;
            if (--need_ == 0) {
                int c = unicodeToCp437(cp_);
                data.push_back(c < 0 ? REPLACEMENT : uint8_t(c));
            }
            return;
        }
        // The sequence broke off: it counts as one bad character, and this
        // byte starts afresh.
        need_ = 0;
        data.push_back(REPLACEMENT);
    }
    lo_ = 0x80, hi_ = 0xBF;
    if (b < 0x80) {
        data.push_back(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1, cp_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2, cp_ = b & 0x0F;
        if (b == 0xE0) lo_ = 0xA0;  // below: overlong
        if (b == 0xED) hi_ = 0x9F;  // above: surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3, cp_ = b & 0x07;
        if (b == 0xF0) lo_ = 0x90;  // below: overlong
        if (b == 0xF4) hi_ = 0x8F;  // above: past U+10FFFF
    } else {
        data.push_back(REPLACEMENT);  // a stray continuation, C0, C1, F5-FF
    }
}

}  // namespace pc
