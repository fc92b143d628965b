#include "pc/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace pc;

TEST(Cp437, EveryByteHasAGlyphThatMapsBack) {
    std::set<char32_t> seen;
    for (int b = 1; b < 256; ++b) {
        char32_t u = cp437ToUnicode(uint8_t(b));
        EXPECT_TRUE(seen.insert(u).second) << "glyph used twice for byte " << b;
        if (b >= 0x20) {
            EXPECT_EQ(unicodeToCp437(u), b) << "byte " << b;
        }
    }
}

TEST(Cp437, LowGlyphsMapBackToTheirBytes) {
    // Below 20h the way back goes to ASCII controls for ASCII code points,
    // but the glyphs themselves find their bytes.
    for (int b = 1; b < 0x20; ++b) EXPECT_EQ(unicodeToCp437(cp437ToUnicode(uint8_t(b))), b);
}

struct GlyphCase {
    uint8_t byte;
    char32_t unicode;
    const char* utf8;
};

TEST(Cp437, KnownGlyphsAndTheirUtf8) {
    const GlyphCase cases[] = {
        {0x00, U' ', " "},          {0x01, U'\u263A', "\xE2\x98\xBA"}, {0x41, U'A', "A"},
        {0x7F, U'\u2302', "\xE2\x8C\x82"}, {0x82, U'\u00E9', "\xC3\xA9"}, {0xB0, U'\u2591', "\xE2\x96\x91"},
        {0xC9, U'\u2554', "\xE2\x95\x94"}, {0xDB, U'\u2588', "\xE2\x96\x88"}, {0xE1, U'\u00DF', "\xC3\x9F"},
        {0xFE, U'\u25A0', "\xE2\x96\xA0"}, {0xFF, U'\u00A0', "\xC2\xA0"},
    };
    for (const GlyphCase& c : cases) {
        EXPECT_EQ(cp437ToUnicode(c.byte), c.unicode) << int(c.byte);
        EXPECT_EQ(cp437GlyphsToUtf8(&c.byte, 1), c.utf8) << int(c.byte);
    }
}

TEST(Cp437, AlternateCodePointsAreAccepted) {
    EXPECT_EQ(unicodeToCp437(U'\u25B6'), 0x10);
    EXPECT_EQ(unicodeToCp437(U'\u25C0'), 0x11);
    EXPECT_EQ(unicodeToCp437(U'\u03B2'), 0xE1);
    EXPECT_EQ(unicodeToCp437(U'\U0001F600'), -1);
    EXPECT_EQ(unicodeToCp437(U'\u00E8' + 0x1000), -1);
}

TEST(Cp437, Utf8EncodingOfAllLengths) {
    std::string s;
    appendUtf8(s, U'a');
    appendUtf8(s, U'\u00E9');
    appendUtf8(s, U'\u2554');
    appendUtf8(s, U'\U0001F600');
    EXPECT_EQ(s, "a\xC3\xA9\xE2\x95\x94\xF0\x9F\x98\x80");
}

// File names: every CP437 byte's UTF-8 form maps back to that byte, and
// the names without a CP437 form (or not UTF-8 at all) have none.
TEST(Cp437, FileNamesMapBothWays) {
    for (int b = 0x20; b < 0x100; ++b) {
        const std::string dos(1, char(b));
        EXPECT_EQ(utf8NameToCp437(cp437NameToUtf8(dos)), dos) << "byte " << b;
    }
    EXPECT_EQ(cp437NameToUtf8("\x81" "ber.bin"), "\xC3\xBC" "ber.bin");
    EXPECT_EQ(utf8NameToCp437("\xC3\xBC" "ber.bin"), "\x81" "ber.bin");
    for (const char* none : {"\xE2\x82\xAC",           // U+20AC, no glyph
                             "\xCE\xB2",               // an alternate of DFh
                             "\xE2\x98\xBA",           // a low glyph: a control byte in a name
                             "\xC1\xBC", "\xE0\x81\xBC",  // overlong forms of U+007C
                             "\xC3", "\xBC", "\xFF"}) {   // cut short, no lead, no UTF-8
        EXPECT_EQ(utf8NameToCp437(none), std::nullopt) << none;
    }
}

}  // namespace
