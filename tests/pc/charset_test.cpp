/*
 * Drives the filter between a program that writes CP437 bytes and a caller who may speak UTF-8.
 * Two helpers cover the two directions: program bytes go through encode one at a time, and caller
 * bytes go through fromLine a block at a time. The filter keeps state between calls (an unfinished
 * sequence, the binary switch, a probe waiting for its answer), so a test about that state stays
 * with one filter. Tables whose rows must not affect each other build a new filter for each row.
 */
#include "pc/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pc;

// One program byte can grow into several caller bytes, MAX_EXPANSION at most. The buffer is
// overwritten for each byte, so just the k bytes reported by encode are appended.
std::string toCaller(CharsetFilter& f, const std::string& program) {
    std::string out;
    uint8_t buf[CharsetFilter::MAX_EXPANSION];
    for (char c : program) {
        size_t k = f.encode(uint8_t(c), buf);
        out.append(reinterpret_cast<const char*>(buf), k);
    }
    return out;
}

// One call stands for one read from the line. Splitting a string over several calls therefore
// shows what the filter carries over, and an empty result means the bytes were held back or
// dropped.
std::string fromCaller(CharsetFilter& f, const std::string& line) {
    std::vector<uint8_t> data;
    f.fromLine(reinterpret_cast<const uint8_t*>(line.data()), line.size(), data);
    return std::string(data.begin(), data.end());
}

TEST(CharsetFilterTest, GlyphsGoOutAsUtf8AndControlsAsTheyAre) {
    struct Case {
        const char* program;
        const char* caller;
    };
    const Case cases[] = {
        {"ABC\r\n", "ABC\r\n"},
        {"\x1B[1;33m", "\x1B[1;33m"},               // ANSI stays ANSI
        {"\x07\x08\x7F", "\x07\x08\x7F"},           // controls and DEL are not glyphs here
        {"\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},  // double box corners and line
        {"\xB0\xB1\xB2\xDB", "\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\xE2\x96\x88"},  // shades, block
        {"\x81\xE1", "\xC3\xBC\xC3\x9F"},           // u-umlaut, sharp s
        {"\xFF", "\xC2\xA0"},                       // the no-break space
    };
    CharsetFilter f(Charset::UTF8);
    for (const Case& c : cases) EXPECT_EQ(toCaller(f, c.program), c.caller) << c.program;
    CharsetFilter plain(Charset::CP437);
    // With CP437 on both sides the same box bytes pass as they are, one byte for one.
    EXPECT_EQ(toCaller(plain, "\xC9\xCD"), "\xC9\xCD");
}

// E2 96 88 is U+2588, the full block, which CP437 has at DB. In malformed input, a valid but
// unfinished prefix costs one question mark however long it is (E2 96 before ESC), and the byte
// that broke it is read afresh. E0 80 AF gives three, because 80 may not follow E0: the lead fails
// alone, then 80 and AF are strays.
TEST(CharsetFilterTest, Utf8FromTheCallerBecomesCp437) {
    struct Case {
        const char* line;
        const char* program;
    };
    const Case cases[] = {
        {"hello\r", "hello\r"},
        {"\x1B[A\x7F", "\x1B[A\x7F"},
        {"\xC3\xBC", "\x81"},                      // two bytes
        {"\xE2\x96\x88", "\xDB"},                  // three bytes
        {"\xE2\x82\xAC", "?"},                     // euro sign: the PC has none
        {"\xF0\x9F\x98\x80x", "?x"},               // four bytes, no such character
        {"\x80" "a", "?a"},                        // stray continuation byte
        {"\xC0\xAF", "??"},                        // overlong '/', lead byte never valid
        {"\xE0\x80\xAF", "???"},                   // overlong three-byte form
        {"\xED\xA0\x80", "???"},                   // a surrogate
        {"\xF4\x90\x80\x80", "????"},              // past U+10FFFF
        {"\xF8\x88", "??"},                        // five-byte lead
        {"\xC3" "A", "?A"},                        // cut short by ASCII: the ASCII survives
        {"\xE2\x96\x1B[B", "?\x1B[B"},             // cut short by an arrow key
        {"\xC3\xC3\xBC", "?\x81"},                 // a new lead byte starts afresh
    };
    for (const Case& c : cases) {
        // A new filter per row, so that a sequence left unfinished by one row cannot swallow the
        // start of the next.
        CharsetFilter f(Charset::UTF8);
        EXPECT_EQ(fromCaller(f, c.line), c.program) << testing::PrintToString(std::string(c.line));
    }
}

TEST(CharsetFilterTest, ASequenceSplitAcrossReadsIsJoined) {
    CharsetFilter f(Charset::UTF8);
    // E2 opens a three-byte sequence, so it is held and the finished 'a' comes out at once.
    EXPECT_EQ(fromCaller(f, "a\xE2"), "a");
    EXPECT_EQ(fromCaller(f, "\x96"), "");
    // The literals are split because a hex escape takes as many hex digits as follow, and "\x88b"
    // would read the 'b' as one.
    EXPECT_EQ(fromCaller(f, "\x88" "b"), "\xDB" "b");
}

TEST(CharsetFilterTest, BinarySwitchPassesBothWaysUnchanged) {
    CharsetFilter f(Charset::UTF8);
    // Leaves half a sequence pending, so that the switch to binary has something to forget.
    EXPECT_EQ(fromCaller(f, "\xC3"), "");
    f.setBinary(true);
    std::string all;
    // Includes byte 0, which survives because std::string carries its length.
    for (int b = 0; b < 256; ++b) all += char(b);
    EXPECT_EQ(toCaller(f, all), all);
    EXPECT_EQ(fromCaller(f, all), all) << "the cut sequence is forgotten, nothing is replaced";
    f.setBinary(false);
    EXPECT_EQ(toCaller(f, "\xDB"), "\xE2\x96\x88");
    f.reset(Charset::UTF8);
    f.setBinary(true);
    f.reset(Charset::UTF8);
    // reset takes a new character set but must leave the binary switch where it was.
    EXPECT_TRUE(f.binary()) << "a new caller does not move the device's switch";
}

// The probe prints C3 A9 at the start of a line and asks for the cursor position. A UTF-8 terminal
// draws one character and reports column 2, while a CP437 one draws two glyphs and reports column
// 3. The row does not matter. Bytes around the report are keys and reach the program in order,
// decoded in the set just found.
TEST(CharsetFilterTest, AutoAsksWhereTheCursorIsAndDecidesByTheColumn) {
    struct Case {
        const char* answer;
        Charset decided;
        const char* keys;  // what the program receives
    };
    const Case cases[] = {
        {"\x1B[1;2R", Charset::UTF8, ""},
        {"\x1B[24;3R", Charset::CP437, ""},
        {"ab\x1B[1;2Rc", Charset::UTF8, "abc"},            // keys typed around the answer
        {"\x1B[A\x1B[5;2R", Charset::UTF8, "\x1B[A"},      // an arrow key first is a key
        {"\xC3\xBC\x1B[1;2R", Charset::UTF8, "\x81"},      // held keys decoded in the set found
        {"\x1B[1;12R", Charset::CP437, ""},                // some other column: not UTF-8
    };
    for (const Case& c : cases) {
        CharsetFilter f(Charset::AUTO);
        EXPECT_TRUE(f.deciding());
        std::string probe = f.probe(1000);
        EXPECT_EQ(probe, "\r\xC3\xA9\x1B[6n");
        EXPECT_EQ(f.probeDeadline(), 1000 + CharsetFilter::PROBE_WAIT_US);
        // Nothing may be erased before the answer is in, since blanking the cells returns the
        // cursor to column 1.
        EXPECT_EQ(f.takeErase(), "");
        EXPECT_EQ(fromCaller(f, c.answer), c.keys) << c.answer;
        EXPECT_EQ(f.current(), c.decided) << c.answer;
        // Two spaces cover the wider case, where the probe took two cells. The sequence is handed
        // out once, so the next call gives an empty string.
        EXPECT_EQ(f.takeErase(), "\r  \r") << "the probe's cells are blanked";
        EXPECT_EQ(f.takeErase(), "");
    }
}

TEST(CharsetFilterTest, AutoWithoutAnAnswerIsCp437AfterTheWait) {
    CharsetFilter f(Charset::AUTO);
    f.probe(0);
    std::vector<uint8_t> keys;
    // ESC [ could be the start of a report, so it is held along with the 'x' before it.
    EXPECT_EQ(fromCaller(f, "x\x1B["), "");
    // One microsecond short of the deadline changes nothing. At the deadline itself the held bytes
    // are released into keys.
    f.tick(CharsetFilter::PROBE_WAIT_US - 1, keys);
    EXPECT_TRUE(f.deciding());
    f.tick(CharsetFilter::PROBE_WAIT_US, keys);
    EXPECT_EQ(f.current(), Charset::CP437);
    EXPECT_EQ(std::string(keys.begin(), keys.end()), "x\x1B[");
    EXPECT_EQ(f.probeDeadline(), 0);
}

TEST(CharsetFilterTest, AFloodDuringTheProbeIsCut) {
    CharsetFilter f(Charset::AUTO);
    f.probe(0);
    // Keys beyond HOLD_LIMIT are dropped, yet the report after them is still recognised and ends
    // the probe.
    EXPECT_EQ(fromCaller(f, std::string(10000, 'k') + "\x1B[1;3R"),
              std::string(CharsetFilter::HOLD_LIMIT, 'k'));
    CharsetFilter g(Charset::AUTO);
    g.probe(0);
    // Begins like a report but never ends, so the filter must give up on it as an answer while
    // still waiting for the real one. Its 102 bytes come out unchanged once that arrives.
    std::string longOne = "\x1B[" + std::string(100, '1');
    EXPECT_EQ(fromCaller(g, longOne), "");
    EXPECT_TRUE(g.deciding()) << "too long for a report: the bytes are keys";
    EXPECT_EQ(fromCaller(g, "\x1B[1;2R"), longOne);
    EXPECT_EQ(g.current(), Charset::UTF8);
}

TEST(CharsetFilterTest, FixedSetsSendNoProbe) {
    for (Charset c : {Charset::CP437, Charset::UTF8}) {
        CharsetFilter f(c);
        // An empty probe string with a deadline of 0 means there is nothing to send and nothing to
        // wait for.
        EXPECT_EQ(f.probe(0), "");
        EXPECT_EQ(f.probeDeadline(), 0);
        EXPECT_FALSE(f.deciding());
    }
}

}  // namespace
