// Host terminal bytes -> PC keys. A pure state machine: bytes go in one at a
// time, finished keys come out as BIOS (scan, ASCII) pairs with the shift
// flags of the key; nothing here reads a clock or a file, so it can be fed
// from a test table or a fuzzer. The caller owns the "short wait" after a
// lone ESC (or an unfinished sequence) and calls timeout() when it is over.
//
// Understood: xterm/VTE/tmux CSI and SS3 keys with the "1;m" modifier
// parameter, the VT220 "n~" keys (Home 1/7, Ins 2, Del 3, End 4/8, PgUp 5,
// PgDn 6, F1-F12 11-24), the Linux console's F1-F5 (ESC [ [ A..E), xterm's
// modifyOtherKeys (CSI 27;m;c ~) and the "CSI c;m u" form, ESC + key as Alt,
// a raw 8-bit byte as Alt (meta), UTF-8 characters that CP437 has.
// Anything else that parses as a sequence is dropped whole; bytes that break
// a sequence end it and are read afresh, so junk never leaves it stuck.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pc {

namespace shift_bits {  // BIOS keyboard flags at 0040:0017
constexpr uint8_t RIGHT_SHIFT = 0x01;
constexpr uint8_t LEFT_SHIFT = 0x02;
constexpr uint8_t CTRL = 0x04;
constexpr uint8_t ALT = 0x08;
constexpr uint8_t MODIFIERS = 0x0F;
}  // namespace shift_bits

struct KeyEvent {
    uint8_t scan = 0;
    uint8_t ascii = 0;
    uint8_t shift = 0;        // shift_bits of the key
    bool ctrlBreak = false;   // the Break key: no buffer word, the BIOS break path
    uint16_t word() const { return uint16_t(scan << 8 | ascii); }
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class KeyDecoder {
public:
    // Feeds one byte; finished keys are appended to `out`.
    void feed(uint8_t b, std::vector<KeyEvent>& out);
    void feed(const uint8_t* p, size_t n, std::vector<KeyEvent>& out);
    // The wait after a partial input is over: a lone ESC becomes Esc, ESC [
    // and ESC O become Alt-[ and Alt-O, a partial UTF-8 byte run becomes
    // meta keys; any other partial sequence is dropped.
    void timeout(std::vector<KeyEvent>& out);
    // True while bytes are held waiting for more (the caller arms its timer).
    bool pending() const { return state_ != State::GROUND; }
    void reset();

private:
    enum class State { GROUND, ESCAPE, CSI, SS3, LINUX_FKEY, UTF8 };
    static constexpr size_t MAX_PARAMS = 24;

    void ground(uint8_t b, std::vector<KeyEvent>& out);
    void escape(uint8_t b, std::vector<KeyEvent>& out);
    void csi(uint8_t b, std::vector<KeyEvent>& out);
    void ss3(uint8_t b, std::vector<KeyEvent>& out);
    void linuxFkey(uint8_t b, std::vector<KeyEvent>& out);
    void utf8(uint8_t b, std::vector<KeyEvent>& out);
    void dispatchCsi(uint8_t final, std::vector<KeyEvent>& out);
    void abandonUtf8(std::vector<KeyEvent>& out);

    State state_ = State::GROUND;
    char params_[MAX_PARAMS] = {};
    size_t paramLen_ = 0;
    bool overflow_ = false;
    bool intermediate_ = false;
    uint8_t utf8Bytes_[4] = {};
    size_t utf8Have_ = 0, utf8Need_ = 0;
};

// Modifier bits of the xterm parameter m (= 1 + Shift 1 + Alt 2 + Ctrl 4 [+ Meta 8]).
namespace key_mod {
constexpr uint8_t SHIFT = 1, ALT = 2, CTRL = 4, META = 8;
}

// The PC key for an ASCII byte (or control code) typed with the modifiers
// key_mod; nullopt-like: scan 0 and ascii 0 and no break means "no key".
KeyEvent pcKeyForAscii(uint8_t c, uint8_t mods);

}  // namespace pc
