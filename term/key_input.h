// Key input from both sides as one stream of one-byte KeyCodes, and the
// one-line field editor every answer is typed into.
#pragma once
#include <cstddef>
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

constexpr KeyCode LINE_FEED = 10;
// Today's terminals send DEL for their Backspace key.
constexpr KeyCode DEL_CHAR = 127;

// Maps the scan code of an extended local key into the upper half.
KeyCode mapScanCode(uint8_t scan);
// Maps the final byte of a caller's ESC [ sequence (already in upper case);
// 0 when it names no key.
KeyCode mapCursorFinal(uint8_t final);
// Maps the number of a caller's ESC [ n ~ sequence (VT220, xterm, rxvt);
// 0 when it names no key.
KeyCode mapTildeNumber(uint8_t number);
// Maps the final byte of a caller's ESC O sequence (xterm's application
// mode); 0 when it names no key.
KeyCode mapSs3Final(uint8_t final);

// Bytes of a caller's sequence read ahead and found to be no key: they are
// the next keys, in order, as if never read. Also whether the last key
// getKey gave was folded from a caller's sequence.
constexpr size_t HELD_KEYS_CAPACITY = 16;
struct EditedField;
struct KeyInputState {
    KeyCode held[HELD_KEYS_CAPACITY] = {};
    uint8_t heldCount = 0, heldNext = 0;
    bool lastKeyFolded = false;
    const EditedField* editing = nullptr;  // the field editField is editing, while it is
};
KeyInputState& keyInputState();
void resetKeyInputState();

KeyCode readLocalKey();
// The key readLocalKey would give next, left in the keyboard buffer; 0 when
// none waits.
KeyCode peekLocalKey();
// One byte from the caller's port; after a line error (overrun, framing) the
// rest of the receive buffer is thrown away with it.
void readCallerChar(uint8_t& ch);
KeyCode getKey();
void editField(runtime::ShortString& target, uint8_t maxLength, bool clearFirst, bool upperCase,
               char fillChar);

// Draws the field being edited again where it started, with its text and
// fill, and puts the cursor back where it stood in it; nothing when no field
// is being edited. For a screen drawn again from under the editor.
void redrawEditedField();

// Sends text the caller typed as it was typed: pipe codes, macros and @X
// codes in it are not translated.
void sendTyped(const runtime::ShortString& text);

// Empties the BIOS keyboard buffer (head := tail) with interrupts disabled.
void discardLocalTypeahead();

}  // namespace term
