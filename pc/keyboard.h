// The keyboard BIOS: the type-ahead ring in the BIOS data area (head 001Ah,
// tail 001Ch, sixteen words of scan << 8 | ASCII at 001Eh..003Dh), INT 16h,
// the shift flags at 0017h, and the host key reader that stands in for the
// keyboard and its INT 09h: it reads the terminal on stdin (raw mode),
// decodes its key sequences (key_decoder.h) and stores the PC keys.
//
// Shift flags. A terminal sends keys, not key-up/key-down events, so the
// shift bits (0017h bits 0-3, with 0018h's left Ctrl/Alt) stand for the
// modifiers of a key: they are set to those of the key being read by INT 16h
// (and to those of a key stored into an empty buffer) and stay until the
// next one. Code that reads Shift-PgUp and then tests Shift sees it held.
//
// Ctrl-C and Break. In raw mode the terminal's ^C is an ordinary key: 2E03h,
// as on a PC, where only DOS's own input functions give Ctrl-C a meaning.
// The PC's Ctrl-Break is the terminal's quit key, ^\ (1Ch): it empties the
// buffer, sets 0040:0071 bit 7, calls INT 1Bh and stores 0000h, as the BIOS
// does. SIGINT/SIGTERM from outside remain the host's Ctrl-Break (host.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "pc/cpu.h"
#include "pc/key_decoder.h"

namespace pc {

namespace kbd {
constexpr uint16_t BUFFER_START = 0x001E;
constexpr uint16_t BUFFER_END = 0x003E;
constexpr uint16_t FLAGS2 = 0x0018;         // 0040:0018, bit 0 left Ctrl, bit 1 left Alt
constexpr uint8_t FLAGS2_LEFT_CTRL = 0x01;
constexpr uint8_t FLAGS2_LEFT_ALT = 0x02;
constexpr uint16_t BREAK_FLAG = 0x0071;     // bit 7: Ctrl-Break was pressed
constexpr uint8_t BREAK_BIT = 0x80;
constexpr uint16_t STATUS3 = 0x0096;
constexpr uint8_t STATUS3_ENHANCED = 0x10;  // a 101/102-key keyboard is fitted
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr uint8_t GREY_KEY = 0xE0;          // low byte of the grey keys (AH=10h keeps it)
constexpr uint8_t ENHANCED_KEY = 0xF0;      // low byte of keys only AH=10h returns
constexpr uint8_t LAST_STANDARD_SCAN = 0x84;
constexpr int64_t ESCAPE_WAIT_MS = 50;      // host time a lone ESC waits for more
constexpr size_t READ_CHUNK = 256;
constexpr size_t BACKLOG_LIMIT = 4096;     // typed keys held before the terminal is left unread
constexpr size_t SLOTS = 128;               // shadow slots: the ring may be moved but not grown past this
}  // namespace kbd

struct KeyboardState {
    struct Slot {
        uint16_t word = 0;
        uint8_t shift = 0;
    };
    Slot slots[kbd::SLOTS] = {};     // modifiers of the keys in the ring, by slot
    std::deque<KeyEvent> backlog;    // typed keys not yet handed to the BIOS buffer
    int hostKeysInRing = 0;          // of them, in the buffer and not yet read (0 or 1)
    uint64_t idlesAtLastOffer = 0;
    KeyDecoder decoder;
    int64_t escapeDeadlineMs = -1;   // host monotonic time of the short wait's end
    int fd = -1;                     // the host key source (stdin) or -1
    bool rawMode = false;
    bool eof = false;
    uint64_t droppedKeys = 0;        // stored into a full buffer (the BIOS beeps)
};
KeyboardState& keyboardState();
// An empty buffer, flags cleared, decoder and backlog empty (tests).
void resetKeyboard();

// Installs INT 16h and sets up the ring pointers in the BIOS data area.
void bootKeyboardBios();
void int16(Regs& r);

// Stores a key as the keyboard interrupt would; false when the buffer is full.
bool keyboardPush(uint8_t scan, uint8_t ascii, uint8_t shiftFlags = 0);
// Host terminal bytes through the decoder, as if read from stdin. The keys
// enter the BIOS buffer one at a time, when it is empty and the program reads
// INT 16h or goes idle.
void keyboardFeedHostBytes(const char* p, size_t n);
// The short wait after a partial sequence is over (the reader does this on
// its own deadline; tests call it).
void keyboardEscapeTimeout();
// The Ctrl-Break key.
void keyboardCtrlBreak();
// Keys in the BIOS buffer now.
size_t keyboardBuffered();

}  // namespace pc
