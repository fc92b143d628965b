// The sysop's hot keys at the local keyboard, offered every local key before
// the application sees it: bar pages, the caller's minutes and level, the VIP
// and delete marks, bell, screen lines, chat, clear screen, garbage, the file
// keys, the shell, quit, hang-up and lockout.
#pragma once
#include <cstdint>

namespace sysop {

constexpr int16_t MAX_MINUTES_GRANTED = 999;
constexpr uint16_t MAX_SECURITY_LEVEL = 255;

constexpr uint16_t CLICK_HZ = 200;
constexpr uint16_t CLICK_MS = 5;
constexpr uint16_t SWEEP_LOW_HZ = 2000;
constexpr uint16_t SWEEP_HIGH_HZ = 4000;
constexpr uint16_t SWEEP_STEP_MS = 1;
constexpr int QUIT_COUNTDOWN_FROM = 5;
constexpr uint16_t QUIT_COUNTDOWN_STEP_MS = 200;
constexpr uint8_t GARBAGE_MIN_COUNT = 8;
constexpr uint8_t GARBAGE_COUNT_SPAN = 15;  // counts 8..22
constexpr uint8_t GARBAGE_LOWEST_CODE = 33;
constexpr uint8_t GARBAGE_CODE_SPAN = 222;  // codes 33..254

// Alt-letter keys as readLocalKey gives them (scan code + 128).
namespace alt_key {
constexpr uint8_t Q = 144, T = 148, S = 159, G = 162, H = 163, J = 164, L = 166, Z = 172, C = 174;
}

// True when the key was a hot key and is used up; some keys end the program.
bool handleSysopKey(uint8_t& key);

// While the output waits for a line that takes nothing (a caller who stopped
// reading holds it up to a minute): hang-up, lockout and quit are served at
// once, and what they still send is dropped instead of waited for. Every
// other key stays in the keyboard buffer for the next key wait.
void serveEndingKeys();

// The acknowledgement after a value changed: 200 Hz for 5 ms.
void clickSound();

// The random source of the garbage key, a linear congruential generator
// seeded from the tick counter on first use.
struct HotkeyState {
    uint32_t randSeed = 0;
    bool seeded = false;
};
HotkeyState& hotkeyState();
void resetHotkeyState();
// A number below `range` (0 when range is 0).
uint32_t randomBelow(uint32_t range);

}  // namespace sysop
