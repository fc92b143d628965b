/*
 * Checks that terminal input bytes turn into the scan code and character pairs a PC BIOS reports,
 * with shift state. Most of it is a table: decode() runs each entry's bytes through a new
 * KeyDecoder, and show() renders the actual and expected events as text for comparison. Because an
 * escape sequence can stop anywhere, the decoder holds unfinished input, and its caller must
 * report through timeout() that nothing more came. The remaining tests cover that held state: when
 * pending() is set, and that random input cannot leave it set after a timeout.
 */
#include "pc/key_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace pc;

// The bits are combined with | for chords, as in A | S for Alt-Shift.
constexpr uint8_t S = shift_bits::LEFT_SHIFT, C = shift_bits::CTRL, A = shift_bits::ALT;

struct DecodeCase {
    const char* name;
    // A std::string rather than a char pointer, because the Ctrl-@ entry contains a zero byte.
    std::string bytes;
    bool timeout;  // the short wait passes after the bytes
    // The exact events in order; an empty list means that the input must be swallowed without
    // producing a key.
    std::vector<KeyEvent> keys;
};

// Splits a BIOS key word: 0x1E61 becomes scan code 0x1E and character 0x61, 'a'. It leaves
// ctrlBreak false, so the table writes the Ctrl-Break event out in full.
KeyEvent k(uint16_t word, uint8_t shift = 0) { return {uint8_t(word >> 8), uint8_t(word), shift, false}; }

// Each call starts from a new decoder, so no state carries over between cases. Pending input is
// only checked after a timeout; in the other cases a sequence that was wrongly held shows up as a
// missing key.
std::vector<KeyEvent> decode(const std::string& bytes, bool timeout) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    for (char c : bytes) d.feed(uint8_t(c), out);
    if (timeout) d.timeout(out);
    EXPECT_FALSE(timeout && d.pending());
    return out;
}

// Comparing text makes a failed case print readable key words. A plain 'a' gives "1E61/00 ", and
// the longest form, with "/break", is 14 characters and fits the buffer.
std::string show(const std::vector<KeyEvent>& keys) {
    std::string s;
    char buf[32];
    for (const KeyEvent& e : keys) {
        snprintf(buf, sizeof buf, "%04X/%02X%s ", e.word(), e.shift, e.ctrlBreak ? "/break" : "");
        s += buf;
    }
    return s;
}

// Literals are split, as in "\x1b" "c", because a hex escape would otherwise take the following c
// as another digit. A byte with the top bit set that is not part of valid UTF-8 counts as Alt plus
// its low seven bits: 0xB1 gives 0x31, so Alt-1, at once. 0xE8 gives Alt-h, but could also start a
// UTF-8 character, so it needs the timeout. The invalid pair C0 AF likewise becomes Alt-@ and
// Alt-/. With both Alt and Ctrl held, Alt picks the key word while the shift state keeps both
// bits.
const DecodeCase CASES[] = {
    // Printable characters and the keys a terminal sends as control bytes.
    {"letters", "aZ", false, {k(0x1E61), k(0x2C5A, S)}},
    {"digits and shifted digits", "1!", false, {k(0x0231), k(0x0221, S)}},
    {"punctuation", "[{;:", false, {k(0x1A5B), k(0x1A7B, S), k(0x273B), k(0x273A, S)}},
    {"space", " ", false, {k(0x3920)}},
    {"Enter", "\r", false, {k(0x1C0D)}},
    {"LF is Ctrl-Enter", "\n", false, {k(0x1C0A, C)}},
    {"Backspace as DEL", "\x7f", false, {k(0x0E08)}},
    {"Backspace as BS", "\b", false, {k(0x0E08)}},
    {"Tab", "\t", false, {k(0x0F09)}},
    {"Shift-Tab", "\x1b[Z", false, {k(0x0F00, S)}},
    {"Ctrl-A and Ctrl-Z", "\x01\x1a", false, {k(0x1E01, C), k(0x2C1A, C)}},
    {"Ctrl-C is a key", "\x03", false, {k(0x2E03, C)}},
    {"Ctrl-@", std::string(1, '\0'), false, {k(0x0300, C)}},
    {"Ctrl-] ^ _", "\x1d\x1e\x1f", false, {k(0x1B1D, C), k(0x071E, C), k(0x0C1F, C)}},
    {"quit key is Ctrl-Break", "\x1c", false, {{0, 0, C, true}}},
    // Esc and Alt.
    {"lone Esc after the wait", "\x1b", true, {k(0x011B)}},
    {"Esc Esc", "\x1b\x1b", true, {k(0x011B), k(0x011B)}},
    {"Alt-letter as ESC prefix", "\x1b" "c", false, {k(0x2E00, A)}},
    {"Alt-Shift-letter", "\x1b" "Q", false, {k(0x1000, A | S)}},
    {"Alt-digits", "\x1b" "1" "\x1b" "0" "\x1b" "-" "\x1b" "=", false,
     {k(0x7800, A), k(0x8100, A), k(0x8200, A), k(0x8300, A)}},
    {"Alt-Backspace", "\x1b\x7f", false, {k(0x0E00, A)}},
    {"Alt-Ctrl-A", "\x1b\x01", false, {k(0x1E00, A | C)}},
    {"meta byte that cannot start UTF-8", "\xb1", false, {k(0x7800, A)}},
    {"meta byte that could: after the wait", "\xe8", true, {k(0x2300, A)}},
    {"Alt-[ when nothing follows", "\x1b[", true, {k(0x1AF0, A)}},
    {"Alt-O when nothing follows", "\x1bO", true, {k(0x1800, A | S)}},
    {"ESC before a sequence: Esc, then the key", "\x1b\x1b[A", false, {k(0x011B), k(0x48E0)}},
    // Cursor block: CSI, SS3, VT220 and rxvt forms.
    {"arrows CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", false, {k(0x48E0), k(0x50E0), k(0x4DE0), k(0x4BE0)}},
    {"arrows SS3", "\x1bOA\x1bOD", false, {k(0x48E0), k(0x4BE0)}},
    {"Home/End CSI", "\x1b[H\x1b[F", false, {k(0x47E0), k(0x4FE0)}},
    {"Home/End SS3", "\x1bOH\x1bOF", false, {k(0x47E0), k(0x4FE0)}},
    {"Home/End 1~ 4~", "\x1b[1~\x1b[4~", false, {k(0x47E0), k(0x4FE0)}},
    {"Home/End rxvt 7~ 8~", "\x1b[7~\x1b[8~", false, {k(0x47E0), k(0x4FE0)}},
    {"Ins Del PgUp PgDn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", false, {k(0x52E0), k(0x53E0), k(0x49E0), k(0x51E0)}},
    {"Shift-PgUp", "\x1b[5;2~", false, {k(0x49E0, S)}},
    {"Shift-Up", "\x1b[1;2A", false, {k(0x48E0, S)}},
    {"Ctrl-Left Ctrl-Right", "\x1b[1;5D\x1b[1;5C", false, {k(0x73E0, C), k(0x74E0, C)}},
    {"Ctrl-PgUp Ctrl-Home", "\x1b[5;5~\x1b[1;5H", false, {k(0x84E0, C), k(0x77E0, C)}},
    {"Alt-Up", "\x1b[1;3A", false, {k(0x9800, A)}},
    {"Ctrl-Alt-Up: Alt wins", "\x1b[1;7A", false, {k(0x9800, A | C)}},
    {"Shift-End", "\x1b[1;2F", false, {k(0x4FE0, S)}},
    {"rxvt Shift-Up, Ctrl-Up", "\x1b[a\x1bOa", false, {k(0x48E0, S), k(0x8DE0, C)}},
    {"rxvt Ctrl-PgUp", "\x1b[5^", false, {k(0x84E0, C)}},
    // Function keys.
    {"F1-F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", false, {k(0x3B00), k(0x3C00), k(0x3D00), k(0x3E00)}},
    {"F5-F12", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~", false,
     {k(0x3F00), k(0x4000), k(0x4100), k(0x4200), k(0x4300), k(0x4400), k(0x8500), k(0x8600)}},
    {"Shift-F1", "\x1b[1;2P", false, {k(0x5400, S)}},
    {"Ctrl-F1", "\x1b[1;5P", false, {k(0x5E00, C)}},
    {"Alt-F1", "\x1b[1;3P", false, {k(0x6800, A)}},
    {"Shift-F10 Ctrl-F5 Alt-F12", "\x1b[21;2~\x1b[15;5~\x1b[24;3~", false, {k(0x5D00, S), k(0x6200, C), k(0x8C00, A)}},
    {"Ctrl-Shift-F12", "\x1b[24;6~", false, {k(0x8A00, S | C)}},
    {"old xterm F1-F4", "\x1b[11~\x1b[14~", false, {k(0x3B00), k(0x3E00)}},
    {"Linux console F1-F5", "\x1b[[A\x1b[[E", false, {k(0x3B00), k(0x3F00)}},
    {"SS3 with modifier", "\x1bO2P", false, {k(0x5400, S)}},
    // Other encodings of ordinary keys.
    {"modifyOtherKeys Ctrl-a", "\x1b[27;5;97~", false, {k(0x1E01, C)}},
    {"CSI u Alt-x", "\x1b[120;3u", false, {k(0x2D00, A)}},
    {"CSI u Shift-a", "\x1b[97;2u", false, {k(0x1E41, S)}},
    {"keypad application mode", "\x1bOp\x1bOM\x1bOk", false, {k(0x5230), k(0x1C0D), k(0x4E2B)}},
    // UTF-8 characters the PC has, and those it has not.
    {"UTF-8 e acute", "\xc3\xa9", false, {k(0x0082)}},
    {"UTF-8 box drawing", "\xe2\x95\x94", false, {k(0x00C9)}},
    {"UTF-8 emoji dropped", "\xf0\x9f\x98\x80" "a", false, {k(0x1E61)}},
    {"lead byte then ASCII: meta key", "\xe1" "b", false, {k(0x1E00, A), k(0x3062)}},
    {"lead byte alone after the wait", "\xe1", true, {k(0x1E00, A)}},
    // Junk and partial sequences: dropped whole, the next key still arrives.
    {"unknown CSI final dropped", "\x1b[99zq", false, {k(0x1071)}},
    {"unknown tilde number dropped", "\x1b[99~q", false, {k(0x1071)}},
    {"cursor report dropped", "\x1b[?12;40Rq", false, {k(0x1071)}},
    {"bracketed paste marks dropped", "\x1b[200~x\x1b[201~", false, {k(0x2D78)}},
    {"partial CSI dropped at the wait", "\x1b[1;", true, {}},
    {"CSI cut by a control byte", "\x1b[1\r", false, {k(0x1C0D)}},
    {"CSI cut by ESC starts anew", "\x1b[1\x1b[B", false, {k(0x50E0)}},
    {"overlong parameters dropped", "\x1b[" + std::string(100, '1') + "~a", false, {k(0x1E61)}},
    {"intermediate bytes dropped", "\x1b[1 qa", false, {k(0x1E61)}},
    {"SS3 junk final dropped", "\x1bO!a", false, {k(0x1800, A | S), k(0x0221, S), k(0x1E61)}},
    {"Linux F-key junk", "\x1b[[Za", false, {k(0x1E61)}},
    {"overlong UTF-8 is meta bytes", "\xc0\xaf", false, {k(0x7900, A | S), k(0x35F0, A)}},
};

TEST(KeyDecoder, ByteSequencesGiveBiosKeys) {
    for (const DecodeCase& c : CASES) {
        // Names the failing entry in the output; since the check is an EXPECT, the entries after
        // it still run.
        SCOPED_TRACE(c.name);
        std::vector<KeyEvent> got = decode(c.bytes, c.timeout);
        EXPECT_EQ(show(got), show(c.keys));
    }
}

// Bytes arrive one at a time, so after each one from ESC up to the modifier digit the decoder must
// hold its state. Only the final 'A' completes the key, and modifier 2 makes it Shift-Up.
TEST(KeyDecoder, PartialSequencesWaitAndCompleteAcrossFeeds) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    for (char ch : std::string("\x1b[1;2")) {
        d.feed(uint8_t(ch), out);
        EXPECT_TRUE(d.pending());
    }
    d.feed('A', out);
    EXPECT_FALSE(d.pending());
    // An ASSERT, because reading out[0] from an empty vector would be undefined.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], k(0x48E0, S));
}

TEST(KeyDecoder, NothingPendingAfterPlainBytes) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    // Uses the overload that takes a pointer and a length, where the other tests feed single
    // bytes.
    d.feed(reinterpret_cast<const uint8_t*>("hello"), 5, out);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(out.size(), 5u);
}

// Random bytes never crash the decoder or leave it stuck: after a timeout
// it is back at rest and the next key arrives.
TEST(KeyDecoder, RandomJunkNeverSticks) {
    // The fixed seed makes each run use the same bytes, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255), len(1, 40);
    // Pieces of real sequences: ESC, introducers, digits, final letters and UTF-8 bytes. Uniform
    // random bytes would seldom line up into anything long enough to reach the deeper states.
    const std::string alphabet = "\x1b[O;0123456789~ABCDPu\xc3\xe2\x80\xa9";
    for (int round = 0; round < 5000; ++round) {
        KeyDecoder d;
        std::vector<KeyEvent> out;
        int n = len(rng);
        for (int i = 0; i < n; ++i) {
            // Odd rounds draw from all 256 byte values, even rounds from the alphabet.
            uint8_t b = round % 2 ? uint8_t(byte(rng)) : uint8_t(alphabet[size_t(byte(rng)) % alphabet.size()]);
            d.feed(b, out);
        }
        // Whatever state the junk left behind, a single timeout has to bring the decoder back to
        // rest.
        d.timeout(out);
        ASSERT_FALSE(d.pending());
        // Discards the keys the junk produced, so the count below covers only the 'z'. That key
        // must arrive alone and unshifted, which shows that no leftover prefix or modifier was
        // applied to it.
        out.clear();
        d.feed('z', out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], k(0x2C7A));
        for (const KeyEvent& e : out) EXPECT_TRUE(e.scan || e.ascii || e.ctrlBreak);
    }
}

}  // namespace
