/*
 * Turns a terminal's byte stream into PC key events made of a scan code, an ASCII byte and shift
 * flags. Bytes pass one at a time through a state machine whose state outlives the call, so a
 * sequence may be split between feeds. Typed characters and finished escape sequences are then
 * looked up in the key tables, and an empty event stands for no key and is dropped. A lone Esc
 * looks like the start of a sequence, so it comes out only at the next byte that rules this out or
 * when the caller reports a timeout.
 */
#include "pc/key_decoder.h"

#include <array>

#include "pc/ascii.h"
#include "pc/cp437.h"

namespace pc {

namespace {

using ascii::ESC;
constexpr uint8_t ENHANCED = 0xF0;   // low byte of keys only INT 16h AH=10h returns

// US layout: the make code of the key that types each printable ASCII
// character, and whether Shift is needed for it.
struct AsciiKey {
    uint8_t scan = 0;
    bool shifted = false;
};
// Each row is a run of neighbouring keys with consecutive make codes: the third starts at 1Eh for
// 'a', so '`', eleven keys on, gets 29h. Both strings of a row must have the same length, because
// the loop only looks for the end of the first. Characters in no row keep scan 0.
constexpr std::array<AsciiKey, 128> makeAsciiKeys() {
    std::array<AsciiKey, 128> t{};
    auto row = [&t](const char* plain, const char* shifted, uint8_t first) {
        for (uint8_t i = 0; plain[i]; ++i) {
            t[uint8_t(plain[i])] = {uint8_t(first + i), false};
            t[uint8_t(shifted[i])] = {uint8_t(first + i), true};
        }
    };
    row("1234567890-=", "!@#$%^&*()_+", 0x02);
    row("qwertyuiop[]", "QWERTYUIOP{}", 0x10);
    row("asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E);
    row("\\", "|", 0x2B);
    row("zxcvbnm,./", "ZXCVBNM<>?", 0x2C);
    t[' '] = {0x39, false};
    return t;
}
constexpr std::array<AsciiKey, 128> ASCII_KEYS = makeAsciiKeys();

namespace scan {
constexpr uint8_t ESC_KEY = 0x01, DIGIT_2 = 0x03, DIGIT_6 = 0x07, MINUS = 0x0C, EQUALS = 0x0D;
constexpr uint8_t BACKSPACE = 0x0E, TAB = 0x0F, LEFT_BRACKET = 0x1A, RIGHT_BRACKET = 0x1B;
constexpr uint8_t ENTER = 0x1C, BACKSLASH = 0x2B, SPACE = 0x39;
constexpr uint8_t ALT_DIGIT_OFFSET = 0x76;  // Alt-1 (make 02h) is 78h .. Alt-= (0Dh) is 83h
constexpr uint8_t CTRL_TAB = 0x94, ALT_TAB = 0xA5;
}  // namespace scan

// Terminals do not say which Shift is down, so the left one is reported. Meta counts as Alt.
uint8_t shiftFlagsFor(uint8_t mods) {
    uint8_t f = 0;
    if (mods & key_mod::SHIFT) f |= shift_bits::LEFT_SHIFT;
    if (mods & key_mod::CTRL) f |= shift_bits::CTRL;
    if (mods & (key_mod::ALT | key_mod::META)) f |= shift_bits::ALT;
    return f;
}
bool hasAlt(uint8_t mods) { return mods & (key_mod::ALT | key_mod::META); }

KeyEvent key(uint8_t s, uint8_t a, uint8_t mods) { return {s, a, shiftFlagsFor(mods), false}; }
// Table words hold the scan code in the high byte and the character in the low one: 1C0Dh is scan
// 1Ch with 0Dh.
KeyEvent word(uint16_t w, uint8_t mods) { return key(uint8_t(w >> 8), uint8_t(w), mods); }
// Shift flags alone do not make a key. Ctrl-2 has character 0 but passes through its scan code,
// and Ctrl-Break passes through its own flag.
bool isKey(const KeyEvent& k) { return k.scan || k.ascii || k.ctrlBreak; }

// Setting bit 20h folds upper case onto lower. The neighbours stay out: '@' becomes 60h, just
// below 'a', and '[' becomes 7Bh, just above 'z'.
bool isLetter(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Keys without an ASCII character of their own, by what the terminal names.
enum class Named : uint8_t { HOME, UP, PGUP, LEFT, KP5, RIGHT, END, DOWN, PGDN, INS, DEL,
                             F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12 };

struct NamedCodes {
    uint16_t plain, shift, ctrl, alt;
};
// The grey cursor block (a terminal's arrows are never the number pad, so
// Shift-Up stays a cursor key and AH=00h turns xxE0 into xx00), then the
// function keys. Columns as the BIOS picks them: Alt over Ctrl over Shift.
constexpr NamedCodes NAMED_CODES[] = {
    {0x47E0, 0x47E0, 0x77E0, 0x9700}, {0x48E0, 0x48E0, 0x8DE0, 0x9800},
    {0x49E0, 0x49E0, 0x84E0, 0x9900}, {0x4BE0, 0x4BE0, 0x73E0, 0x9B00},
    {0x4CF0, 0x4C35, 0x8F00, 0x4CF0}, {0x4DE0, 0x4DE0, 0x74E0, 0x9D00},
    {0x4FE0, 0x4FE0, 0x75E0, 0x9F00}, {0x50E0, 0x50E0, 0x91E0, 0xA000},
    {0x51E0, 0x51E0, 0x76E0, 0xA100}, {0x52E0, 0x52E0, 0x92E0, 0xA200},
    {0x53E0, 0x53E0, 0x93E0, 0xA300},
    {0x3B00, 0x5400, 0x5E00, 0x6800}, {0x3C00, 0x5500, 0x5F00, 0x6900},
    {0x3D00, 0x5600, 0x6000, 0x6A00}, {0x3E00, 0x5700, 0x6100, 0x6B00},
    {0x3F00, 0x5800, 0x6200, 0x6C00}, {0x4000, 0x5900, 0x6300, 0x6D00},
    {0x4100, 0x5A00, 0x6400, 0x6E00}, {0x4200, 0x5B00, 0x6500, 0x6F00},
    {0x4300, 0x5C00, 0x6600, 0x7000}, {0x4400, 0x5D00, 0x6700, 0x7100},
    {0x8500, 0x8700, 0x8900, 0x8B00}, {0x8600, 0x8800, 0x8A00, 0x8C00},
};

// Only one column is picked, but the flags keep every modifier: Ctrl-Shift-F1 gives 5E00h with
// both Ctrl and Shift set.
KeyEvent namedKey(Named k, uint8_t mods) {
    const NamedCodes& c = NAMED_CODES[size_t(k)];
    uint16_t w = hasAlt(mods) ? c.alt : (mods & key_mod::CTRL) ? c.ctrl : (mods & key_mod::SHIFT) ? c.shift : c.plain;
    return word(w, mods);
}

// Counts from 0 for F1 and does not check the range; callers pass 0 to 11.
Named functionKey(int i) { return Named(int(Named::F1) + i); }

// VT220-style "CSI n ~" numbers.
bool tildeKey(unsigned n, Named& k) {
    switch (n) {
        case 1: case 7: k = Named::HOME; return true;
        case 2: k = Named::INS; return true;
        case 3: k = Named::DEL; return true;
        case 4: case 8: k = Named::END; return true;
        case 5: k = Named::PGUP; return true;
        case 6: k = Named::PGDN; return true;
        // The numbering skips 16 and 22, so the amount subtracted grows by one after each gap: 15
        // is F5, 17 is F6, 21 is F10 and 23 is F11.
        case 11: case 12: case 13: case 14: case 15: k = functionKey(int(n) - 11); return true;
        case 17: case 18: case 19: case 20: case 21: k = functionKey(int(n) - 12); return true;
        case 23: case 24: k = functionKey(int(n) - 13); return true;
        default: return false;
    }
}

// Final letters shared by CSI and SS3 (with or without "1;m").
bool letterKey(uint8_t final, Named& k) {
    switch (final) {
        case 'A': k = Named::UP; return true;
        case 'B': k = Named::DOWN; return true;
        case 'C': k = Named::RIGHT; return true;
        case 'D': k = Named::LEFT; return true;
        case 'H': k = Named::HOME; return true;
        case 'F': k = Named::END; return true;
        case 'E': k = Named::KP5; return true;
        case 'P': case 'Q': case 'R': case 'S': k = functionKey(final - 'P'); return true;
        default: return false;
    }
}

// rxvt's arrows: CSI a..d with Shift, SS3 a..d with Ctrl.
bool rxvtArrow(uint8_t final, Named& k) {
    if (final < 'a' || final > 'd') return false;
    static constexpr Named ARROWS[4] = {Named::UP, Named::DOWN, Named::RIGHT, Named::LEFT};
    k = ARROWS[final - 'a'];
    return true;
}

// The number pad in application mode (SS3 j..y, M, X), NumLock on.
KeyEvent keypadKey(uint8_t final) {
    static constexpr uint16_t DIGITS[10] = {0x5230, 0x4F31, 0x5032, 0x5133, 0x4B34,
                                            0x4C35, 0x4D36, 0x4737, 0x4838, 0x4939};
    // 'p' stands for the pad's 0 and 'y' for its 9, so 'u' gives 4C35h, the 5 key with its digit.
    if (final >= 'p' && final <= 'y') return word(DIGITS[final - 'p'], 0);
    switch (final) {
        case 'M': return word(0x1C0D, 0);
        case 'j': return word(0x372A, 0);
        case 'k': return word(0x4E2B, 0);
        case 'l': return word(0x332C, 0);
        case 'm': return word(0x4A2D, 0);
        case 'n': return word(0x532E, 0);
        case 'o': return word(0x352F, 0);
        case 'X': return word(0x0D3D, 0);
        default: return {};
    }
}

// Letters get character 0 and Space keeps its blank. The top row moves to codes of its own: Alt-5
// has make code 06h and becomes 7Ch. The remaining keys keep their make code and are marked with
// F0h, so Alt-; is 27F0h.
KeyEvent altPrintable(uint8_t c, uint8_t mods, AsciiKey k) {
    if (isLetter(c) || c == ' ') return key(k.scan, c == ' ' ? ' ' : 0, mods);
    if (k.scan >= 0x02 && k.scan <= scan::EQUALS) return key(uint8_t(k.scan + scan::ALT_DIGIT_OFFSET), 0, mods);
    return key(k.scan, ENHANCED, mods);
}

KeyEvent ctrlPrintable(uint8_t c, uint8_t mods, AsciiKey k) {
    // Keeping the low five bits gives the control code for either case: 'c' and 'C' both become
    // 03h.
    if (isLetter(c)) return key(k.scan, uint8_t(c & 0x1F), mods);
    // Chosen by key rather than character, so '2' and '@' with Ctrl give the same event.
    switch (k.scan) {
        case scan::DIGIT_2: return key(scan::DIGIT_2, 0x00, mods);
        case scan::DIGIT_6: return key(scan::DIGIT_6, 0x1E, mods);
        case scan::MINUS: return key(scan::MINUS, 0x1F, mods);
        case scan::LEFT_BRACKET: return key(scan::LEFT_BRACKET, 0x1B, mods);
        case scan::RIGHT_BRACKET: return key(scan::RIGHT_BRACKET, 0x1D, mods);
        case scan::BACKSLASH: return key(scan::BACKSLASH, 0x1C, mods);
        case scan::SPACE: return key(scan::SPACE, ' ', mods);
        default: return {};  // the BIOS stores nothing for these
    }
}

KeyEvent printableKey(uint8_t c, uint8_t mods) {
    // A terminal may report the unshifted letter together with Shift, as in "ESC [ 97;2 u", which
    // has to come out as 'A'. Only letters are changed; other characters are taken as sent.
    if ((mods & key_mod::SHIFT) && c >= 'a' && c <= 'z') c = uint8_t(c - 0x20);
    AsciiKey k = ASCII_KEYS[c];
    // The character itself can imply Shift: a plain '!' arrives without modifiers, yet the event
    // must show Shift held.
    if (k.shifted) mods |= key_mod::SHIFT;
    if (hasAlt(mods)) return altPrintable(c, mods, k);
    if (mods & key_mod::CTRL) return ctrlPrintable(c, mods, k);
    return key(k.scan, c, mods);
}

// Takes 00h to 1Fh and 7Fh, either as raw bytes or as code points with reported modifiers. Alt is
// tested first where a key has several forms.
KeyEvent controlKey(uint8_t c, uint8_t mods) {
    bool alt = hasAlt(mods), ctrl = mods & key_mod::CTRL, shift = mods & key_mod::SHIFT;
    switch (c) {
        case ESC: return alt ? key(scan::ESC_KEY, ENHANCED, mods) : key(scan::ESC_KEY, ESC, mods);
        case 0x08: case 0x7F:  // both Backspace conventions
            if (alt) return key(scan::BACKSPACE, 0, mods);
            // With Ctrl reported, 7Fh stays 7Fh, while 08h remains an ordinary Backspace
            // character.
            return key(scan::BACKSPACE, (ctrl && c == 0x7F) ? 0x7F : 0x08, mods);
        case 0x09:
            if (alt) return key(scan::ALT_TAB, 0, mods);
            if (ctrl) return key(scan::CTRL_TAB, 0, mods);
            return key(scan::TAB, shift ? 0 : 0x09, mods);
        case 0x0D: return key(scan::ENTER, ctrl ? 0x0A : 0x0D, mods);
        // A line feed is what Ctrl-Enter types on a PC, so Ctrl is added to the flags even though
        // the terminal reported none.
        case 0x0A: return key(scan::ENTER, 0x0A, mods | key_mod::CTRL);
        case 0x00: return key(scan::DIGIT_2, 0x00, mods | key_mod::CTRL);
        case 0x1C: {  // the terminal's quit key is the PC's Ctrl-Break
            // Scan and character are both 0, so without ctrlBreak set push would drop this event.
            KeyEvent k = key(0, 0, mods | key_mod::CTRL);
            k.ctrlBreak = true;
            return k;
        }
        case 0x1D: return key(scan::RIGHT_BRACKET, 0x1D, mods | key_mod::CTRL);
        case 0x1E: return key(scan::DIGIT_6, 0x1E, mods | key_mod::CTRL);
        case 0x1F: return key(scan::MINUS, 0x1F, mods | key_mod::CTRL);
        default: break;
    }
    // Ctrl-A .. Ctrl-Z; with Alt as well the BIOS gives the Alt-letter code.
    uint8_t letter = uint8_t('a' + c - 1);
    // Only 01h to 1Ah reach this point, so the letter lies between 'a' and 'z'. Byte 03h gives 'c'
    // with make code 2Eh, hence 2E03h, or 2E00h with Alt.
    uint8_t s = ASCII_KEYS[letter].scan;
    if (alt) return key(s, 0, mods | key_mod::CTRL);
    return key(s, c, mods | key_mod::CTRL);
}

void push(std::vector<KeyEvent>& out, const KeyEvent& k) {
    if (isKey(k)) out.push_back(k);
}

// A code point typed on the terminal (UTF-8, CSI u, modifyOtherKeys).
KeyEvent codepointKey(uint32_t cp, uint8_t mods) {
    if (cp < 0x80) return pcKeyForAscii(uint8_t(cp), mods);
    int b = unicodeToCp437(char32_t(cp));
    // A character without a CP437 byte yields the empty event, so typing it has no effect.
    if (b < 0) return {};
    return key(0, uint8_t(b), mods);  // no key of its own, as if typed with Alt+number pad
}

// The parameter is one more than a bit mask; 0 or a missing one means no modifiers. 6 gives 5,
// which is Shift (1) plus Ctrl (4) in xterm's numbering. The result is used directly as a key_mod
// mask, so those constants must match that numbering. Bits above the fourth are dropped.
unsigned modsFromParam(unsigned m) { return m >= 1 ? (m - 1) & 0x0F : 0; }

}  // namespace

KeyEvent pcKeyForAscii(uint8_t c, uint8_t mods) {
    // Keeps the index into ASCII_KEYS below 128 whatever the caller passes.
    c &= 0x7F;
    if (c < 0x20 || c == 0x7F) return controlKey(c, mods);
    return printableKey(c, mods);
}

void KeyDecoder::reset() { *this = KeyDecoder{}; }

void KeyDecoder::feed(const uint8_t* p, size_t n, std::vector<KeyEvent>& out) {
    for (size_t i = 0; i < n; ++i) feed(p[i], out);
}

void KeyDecoder::feed(uint8_t b, std::vector<KeyEvent>& out) {
    switch (state_) {
        case State::GROUND: ground(b, out); break;
        case State::ESCAPE: escape(b, out); break;
        case State::CSI: csi(b, out); break;
        case State::SS3: ss3(b, out); break;
        case State::LINUX_FKEY: linuxFkey(b, out); break;
        case State::UTF8: utf8(b, out); break;
    }
}

// Settles a sequence whose next byte did not come in time. What can be read as a key pressed by
// hand becomes that key; the rest is dropped, and the decoder is back in its ground state either
// way.
void KeyDecoder::timeout(std::vector<KeyEvent>& out) {
    State s = state_;
    state_ = State::GROUND;
    switch (s) {
        case State::ESCAPE: push(out, pcKeyForAscii(ESC, 0)); break;
        case State::CSI:
            // Alt-[ sends the same two bytes that open a CSI sequence. Once parameters have
            // followed, it was a broken sequence and not that key.
            if (paramLen_ == 0 && !intermediate_) push(out, pcKeyForAscii('[', key_mod::ALT));
            break;
        case State::SS3:
            if (paramLen_ == 0) push(out, pcKeyForAscii('O', key_mod::ALT));
            break;
        // A lone E9h, for instance, comes out as Alt-i, since E9h without its top bit is 69h.
        case State::UTF8: state_ = State::UTF8; abandonUtf8(out); break;
        case State::GROUND: case State::LINUX_FKEY: break;
    }
}

void KeyDecoder::ground(uint8_t b, std::vector<KeyEvent>& out) {
    if (b == ESC) {
        state_ = State::ESCAPE;
        return;
    }
    if (b < 0x80) {
        push(out, pcKeyForAscii(b, 0));
        return;
    }
    // A UTF-8 lead byte starts a character; any other high byte is a key
    // typed with the meta bit (xterm's eightBitInput): Alt.
    if (b >= 0xC2 && b <= 0xF4) {
        state_ = State::UTF8;
        utf8Bytes_[0] = b;
        utf8Have_ = 1;
        // The lead byte alone tells the length: C3h announces 2 bytes, E2h 3 and F0h 4.
        utf8Need_ = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        return;
    }
    push(out, pcKeyForAscii(uint8_t(b & 0x7F), key_mod::ALT));
}

void KeyDecoder::escape(uint8_t b, std::vector<KeyEvent>& out) {
    // The parameter buffer and both flags are shared by CSI and SS3, so leftovers from the
    // previous sequence must go before either begins.
    paramLen_ = 0;
    overflow_ = intermediate_ = false;
    if (b == '[') {
        state_ = State::CSI;
    } else if (b == 'O') {
        state_ = State::SS3;
    } else if (b == ESC) {
        // The state stays ESCAPE, since the second Esc may open a sequence: "ESC ESC [ A" gives
        // Esc, then Up.
        push(out, pcKeyForAscii(ESC, 0));  // Esc pressed twice (or Alt-Esc): the first is Esc
    } else if (b >= 0x80) {
        push(out, pcKeyForAscii(ESC, 0));
        state_ = State::GROUND;
        ground(b, out);
    } else {
        state_ = State::GROUND;
        push(out, pcKeyForAscii(b, key_mod::ALT));
    }
}

void KeyDecoder::csi(uint8_t b, std::vector<KeyEvent>& out) {
    if (b >= 0x30 && b <= 0x3F) {
        // Parameters beyond the buffer are still swallowed up to the final byte; otherwise the
        // tail of the sequence would appear as typed characters. The overflow flag then discards
        // the whole sequence.
        if (paramLen_ < MAX_PARAMS) params_[paramLen_++] = char(b);
        else overflow_ = true;
        return;
    }
    if (b >= 0x20 && b <= 0x2F) {
        intermediate_ = true;
        return;
    }
    state_ = State::GROUND;
    if (b >= 0x40 && b <= 0x7E) {
        // The Linux console sends F1 to F5 as "ESC [ [ A" to "ESC [ [ E", so this second bracket
        // is not a final byte and one more byte has to follow.
        if (b == '[' && paramLen_ == 0 && !intermediate_) state_ = State::LINUX_FKEY;
        else dispatchCsi(b, out);
        return;
    }
    ground(b, out);  // a control byte cuts the sequence off and counts on its own
}

// Splits the parameters into at most four numbers and picks the key by the final byte. "1;5C"
// gives p[1] = 5, hence Ctrl, and 'C' is Right, so the word is 74E0h. Missing numbers stay 0.
void KeyDecoder::dispatchCsi(uint8_t final, std::vector<KeyEvent>& out) {
    if (overflow_ || intermediate_) return;
    if (paramLen_ > 0 && params_[0] >= '<' && params_[0] <= '?') return;  // private: reports, not keys
    unsigned p[4] = {0, 0, 0, 0};
    size_t count = 0;
    bool sub = false;
    for (size_t i = 0; i <= paramLen_; ++i) {
        // An imagined ';' after the last character closes the last parameter like the others, so
        // even an empty list counts as one parameter of value 0.
        char c = i < paramLen_ ? params_[i] : ';';
        if (c == ';') {
            if (count < 4) ++count;
            sub = false;
            if (count == 4) break;
        } else if (c == ':') {
            sub = true;  // kitty's alternate-key sub-parameters: not needed
        } else if (c >= '0' && c <= '9' && !sub && count < 4) {
            p[count] = p[count] * 10 + unsigned(c - '0');
            // Capped at the highest code point, so the next multiplication by ten cannot overflow
            // however many digits come.
            if (p[count] > 0x10FFFF) p[count] = 0x10FFFF;
        }
    }
    uint8_t mods = uint8_t(modsFromParam(p[1]));
    Named k;
    if (final == '~') {
        // xterm's modifyOtherKeys form carries the character third: "27;5;105~" is Ctrl with 'i',
        // giving 1709h.
        if (p[0] == 27 && count >= 3) push(out, codepointKey(p[2], mods));
        else if (tildeKey(p[0], k)) push(out, namedKey(k, mods));
    } else if (final == '^') {
        // rxvt ends a key held with Ctrl in '^' instead of '~': "ESC [ 5 ^" is Ctrl-PgUp, 84E0h.
        if (tildeKey(p[0], k)) push(out, namedKey(k, key_mod::CTRL));
    } else if (final == 'u') {
        push(out, codepointKey(p[0], mods));
    } else if (final == 'Z') {
        // Back-tab implies Shift, whether or not a modifier was sent, and comes out as 0F00h.
        push(out, pcKeyForAscii(0x09, uint8_t(mods | key_mod::SHIFT)));
    } else if (letterKey(final, k)) {
        push(out, namedKey(k, mods));
    } else if (rxvtArrow(final, k)) {
        push(out, namedKey(k, key_mod::SHIFT));
    }
}

void KeyDecoder::ss3(uint8_t b, std::vector<KeyEvent>& out) {
    if ((b >= '0' && b <= '9') || b == ';') {
        if (paramLen_ < 4) params_[paramLen_++] = char(b);
        return;
    }
    state_ = State::GROUND;
    if (b < 0x40 || b > 0x7E) {
        // No final byte followed, so the "ESC O" was Alt-O typed by hand, and this byte is then
        // read on its own.
        if (paramLen_ == 0) push(out, pcKeyForAscii('O', key_mod::ALT));
        ground(b, out);
        return;
    }
    // Some terminals put the modifier straight after SS3 ("ESC O 5 P").
    unsigned m = 0;
    // A ';' starts the number afresh, so the last one counts: "5" and "1;5" both leave 5, which is
    // Ctrl. With at most four characters stored the sum cannot overflow.
    for (size_t i = 0; i < paramLen_; ++i)
        m = params_[i] == ';' ? 0 : m * 10 + unsigned(params_[i] - '0');
    uint8_t mods = uint8_t(modsFromParam(m));
    Named k;
    if (letterKey(b, k)) push(out, namedKey(k, mods));
    else if (rxvtArrow(b, k)) push(out, namedKey(k, key_mod::CTRL));
    else push(out, keypadKey(b));
}

// Any other printable byte is dropped with its sequence, while control and high bytes are read
// afresh, so an Esc here can open a new sequence.
void KeyDecoder::linuxFkey(uint8_t b, std::vector<KeyEvent>& out) {
    state_ = State::GROUND;
    if (b >= 'A' && b <= 'E') push(out, namedKey(functionKey(b - 'A'), 0));
    else if (b < 0x20 || b >= 0x7F) ground(b, out);
}

void KeyDecoder::utf8(uint8_t b, std::vector<KeyEvent>& out) {
    // Continuation bytes have the form 10xxxxxx. Anything else ends the attempt: C3h followed by
    // 41h becomes Alt-C and then 'A'.
    if ((b & 0xC0) != 0x80) {
        abandonUtf8(out);
        ground(b, out);
        return;
    }
    utf8Bytes_[utf8Have_++] = b;
    if (utf8Have_ < utf8Need_) return;
    // The shift leaves the lead byte's payload bits: 1Fh for 2 bytes, 0Fh for 3, 07h for 4. C3h
    // A9h gives 3, then 3 * 64 + 29h = E9h.
    uint32_t cp = utf8Bytes_[0] & (0x7F >> utf8Need_);
    for (size_t i = 1; i < utf8Need_; ++i) cp = (cp << 6) | (utf8Bytes_[i] & 0x3F);
    static constexpr uint32_t MIN_FOR_LENGTH[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects characters written longer than needed, such as E0h 80h 80h for 0, as well as
    // surrogates and values past the Unicode range.
    bool valid = cp >= MIN_FOR_LENGTH[utf8Need_] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!valid) {
        abandonUtf8(out);
        return;
    }
    state_ = State::GROUND;
    push(out, codepointKey(cp, 0));
}

// Not UTF-8 after all: the lead byte was a meta key, and the bytes after it
// are read again on their own.
void KeyDecoder::abandonUtf8(std::vector<KeyEvent>& out) {
    uint8_t bytes[4] = {};
    size_t n = utf8Have_;
    for (size_t i = 0; i < n; ++i) bytes[i] = utf8Bytes_[i];
    state_ = State::GROUND;
    utf8Have_ = utf8Need_ = 0;
    push(out, pcKeyForAscii(uint8_t(bytes[0] & 0x7F), key_mod::ALT));
    // These are all continuation bytes, 80h to BFh, so ground turns each into an Alt key and none
    // can start another character.
    for (size_t i = 1; i < n; ++i) ground(bytes[i], out);
}

}  // namespace pc
