#include "pc/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pc {

namespace {

// 00h-1Fh as the ROM font draws them (Linux cp437.uni primary mappings, with
// U+25BA/U+25C4 for 10h/11h as IBM documented them).
constexpr std::array<char16_t, 32> LOW_GLYPHS = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char16_t HOUSE = 0x2302;  // 7Fh

// 80h-FFh (the cp437 codec of Python, which agrees with IBM's charts).
constexpr std::array<char16_t, 128> HIGH_GLYPHS = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Other tables' names for the same shapes, accepted on the way back.
constexpr std::array<std::pair<char16_t, uint8_t>, 4> ALTERNATES = {{
    {0x25B6, 0x10}, {0x25C0, 0x11}, {0x03B2, 0xE1}, {0x2302, 0x7F},
}};

// Unicode -> CP437 for the high half and the low glyphs, sorted once.
struct ReverseTable {
    std::array<std::pair<char16_t, uint8_t>, 128 + 31> entries{};
    ReverseTable() {
        size_t n = 0;
        for (size_t i = 0; i < HIGH_GLYPHS.size(); ++i) entries[n++] = {HIGH_GLYPHS[i], uint8_t(0x80 + i)};
        for (size_t i = 1; i < LOW_GLYPHS.size(); ++i) entries[n++] = {LOW_GLYPHS[i], uint8_t(i)};
        std::sort(entries.begin(), entries.end());
    }
};
const ReverseTable& reverseTable() {
    static const ReverseTable table;
    return table;
}

}  // namespace

char32_t cp437ToUnicode(uint8_t b) {
    if (b < 0x20) return LOW_GLYPHS[b];
    if (b < 0x7F) return b;
    if (b == 0x7F) return HOUSE;
    return HIGH_GLYPHS[b - 0x80];
}

int unicodeToCp437(char32_t cp) {
    if (cp < 0x80) return int(cp);
    for (auto [u, b] : ALTERNATES)
        if (u == cp) return b;
    if (cp > 0xFFFF) return -1;
    const auto& e = reverseTable().entries;
    auto it = std::lower_bound(e.begin(), e.end(), std::pair<char16_t, uint8_t>{char16_t(cp), 0});
    if (it != e.end() && it->first == cp) return it->second;
    return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string cp437GlyphsToUtf8(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) appendUtf8(out, cp437ToUnicode(p[i]));
    return out;
}

std::string cp437NameToUtf8(std::string_view dos) {
    std::string out;
    out.reserve(dos.size());
    for (char c : dos) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) out += c;
        else appendUtf8(out, cp437ToUnicode(b));
    }
    return out;
}

namespace {

// One code point of a UTF-8 text starting at `i` (which moves past it), or
// -1 for a byte that starts no sequence or a sequence cut short.
int32_t decodeUtf8(std::string_view s, size_t& i) {
    const auto lead = static_cast<uint8_t>(s[i]);
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (lead >= 0xF8 || (lead >= 0x80 && lead < 0xC0) || i + extra >= s.size()) return -1;
    int32_t cp = extra ? lead & (0x3F >> extra) : lead;
    for (size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    constexpr int32_t SHORTEST[] = {0, 0x80, 0x800, 0x10000};
    if (cp < SHORTEST[extra]) return -1;  // overlong: "/" or "." in disguise
    i += extra + 1;
    return cp;
}

}  // namespace

std::optional<std::string> utf8NameToCp437(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    size_t i = 0;
    while (i < host.size()) {
        const size_t start = i;
        const int32_t cp = decodeUtf8(host, i);
        if (cp < 0) return std::nullopt;
        if (cp < 0x80) {
            out += char(cp);
            continue;
        }
        const int b = unicodeToCp437(char32_t(cp));
        if (b < 0x80) return std::nullopt;
        // Only the glyph's own code point, so that the name maps back to the
        // very bytes it came from (alternates have none).
        std::string back;
        appendUtf8(back, cp437ToUnicode(uint8_t(b)));
        if (back != host.substr(start, i - start)) return std::nullopt;
        out += char(b);
    }
    return out;
}

}  // namespace pc
