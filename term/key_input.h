// Key input from both sides as one stream of one-byte KeyCodes, and the
// one-line field editor every answer is typed into.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace term {

using KeyCode = uint8_t;

namespace key {
constexpr KeyCode BACKSPACE = 8;
constexpr KeyCode ENTER = 13;
constexpr KeyCode ESC = 27;
constexpr KeyCode SHIFT_TAB = 0x8F;
constexpr KeyCode F1 = 0xBB;
constexpr KeyCode F10 = 0xC4;
constexpr KeyCode HOME = 0xC7;
constexpr KeyCode UP = 0xC8;
constexpr KeyCode PGUP = 0xC9;
constexpr KeyCode LEFT = 0xCB;
constexpr KeyCode RIGHT = 0xCD;
constexpr KeyCode END = 0xCF;
constexpr KeyCode DOWN = 0xD0;
constexpr KeyCode PGDN = 0xD1;
constexpr KeyCode INS = 0xD2;
constexpr KeyCode DEL = 0xD3;
}  // namespace key

// Maps the scan code of an extended local key into the upper half.
KeyCode mapScanCode(uint8_t scan);
// Maps the final letter of a caller's ESC [ sequence; 0 when not a cursor key.
KeyCode mapCursorFinal(uint8_t final);

KeyCode readLocalKey();
KeyCode getKey();
void editField(runtime::ShortString& target, uint8_t maxLength, bool clearFirst, bool upperCase,
               char fillChar);

// Empties the BIOS keyboard buffer (head := tail) with interrupts disabled.
void discardLocalTypeahead();

}  // namespace term
