#include "term/key_input.h"

#include <cassert>
#include <exception>
#include <string_view>

#include "comm/port.h"
#include "comm/timers.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "session/hooks.h"
#include "term/output.h"
#include "term/text_routines.h"

namespace term {

namespace {

constexpr char CURSOR_LEFT[] = "\x1B[1D";
// How long a caller's terminal may take to send the rest of a cursor
// sequence after its ESC: a burst arrives well within two timer ticks, and a
// lone Esc is still answered within about a tenth of a second.
constexpr int32_t ESCAPE_WAIT_TICKS = 2;
constexpr KeyCode CSI_INTRODUCER = '[';
constexpr KeyCode SS3_INTRODUCER = 'O';
constexpr KeyCode TILDE_FINAL = '~';
constexpr KeyCode PARAMETER_SEPARATOR = ';';
// The parameter bytes a key sequence may carry: xterm's modified keys
// ("1;5", "24;2") fit with room to spare; a longer run is no key.
constexpr size_t MAX_SEQUENCE_PARAMETERS = 6;

KeyInputState state;
const runtime::ModuleReset registeredReset{runtime::Layer::TERM, resetKeyInputState};

bool isUpperHalfKeyWithAdd(uint8_t scan) {
    return scan == 0x0F || (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1E && scan <= 0x26) ||
           (scan >= 0x2C && scan <= 0x32) || (scan >= 0x3B && scan <= 0x44) ||
           (scan >= 0x47 && scan <= 0x49) || scan == 0x4B || scan == 0x4D ||
           (scan >= 0x4F && scan <= 0x7F);
}

}  // namespace

KeyCode mapScanCode(uint8_t scan) {
    if (isUpperHalfKeyWithAdd(scan)) return KeyCode(scan + 0x80);
    if (scan >= 0x80 && scan <= 0x8C) return KeyCode(scan + 6);
    return scan;
}

// ESC [ takes every final of ESC O (F is xterm's End), and V, U, @ and K:
// PgUp, PgDn, Insert and End of the ANSI-BBS terminals.
KeyCode mapCursorFinal(uint8_t final) {
    switch (final) {
        case 'K': return key::END;
        case 'V': return key::PGUP;
        case 'U': return key::PGDN;
        case '@': return key::INS;
        default: return mapSs3Final(final);
    }
}

// 1 to 6 as VT220 and xterm number their editing keys; 7 and 8 are rxvt's
// Home and End.
KeyCode mapTildeNumber(uint8_t number) {
    switch (number) {
        case 1: return key::HOME;
        case 2: return key::INS;
        case 3: return key::DEL;
        case 4: return key::END;
        case 5: return key::PGUP;
        case 6: return key::PGDN;
        case 7: return key::HOME;
        case 8: return key::END;
        default: return 0;
    }
}

// The cursor keys, Home and End of a terminal in application cursor mode.
KeyCode mapSs3Final(uint8_t final) {
    switch (final) {
        case 'A': return key::UP;
        case 'B': return key::DOWN;
        case 'C': return key::RIGHT;
        case 'D': return key::LEFT;
        case 'H': return key::HOME;
        case 'F': return key::END;
        default: return 0;
    }
}

KeyInputState& keyInputState() { return state; }
void resetKeyInputState() { state = KeyInputState{}; }

KeyCode readLocalKey() {
    pc::Regs r;
    r.setAh(runtime::keyboard_fn::READ);
    pc::intr(runtime::KEYBOARD_INT, r);
    if (r.al() != 0) return r.al();
    return mapScanCode(r.ah());
}

KeyCode peekLocalKey() {
    pc::Regs r;
    r.setAh(runtime::keyboard_fn::PEEK);
    r.flags = pc::Regs::ZERO;
    pc::intr(runtime::KEYBOARD_INT, r);
    if (r.zero()) return 0;
    if (r.al() != 0) return r.al();
    return mapScanCode(r.ah());
}

void readCallerChar(uint8_t& ch) {
    const comm::PortHandle port = outputState().port;
    comm::getChar(port, ch);
    if (comm::asyncStatus() != 0) comm::purgeInput(port);
}

void discardLocalTypeahead() {
    pc::InterruptGuard guard;
    pc::poke16(pc::bda::SEG, pc::bda::KBD_HEAD, pc::peek16(pc::bda::SEG, pc::bda::KBD_TAIL));
}

namespace {

// The watchdog's key wait: carrier, the sysop's keys, inactivity and the
// time limit are watched while it waits.
KeyCode awaitKey() { return session::hooks().keyWait.awaitKey(); }

// ---------------------------------------------------------------------------
// The caller's keys: a terminal sends a key as one burst of bytes, so what
// belongs to a key (the rest of an escape sequence, the LF of a CR LF) is
// what follows within a short wait. Bytes read ahead that turn out to be no
// key are held and given as the next keys, in order.

bool holding() { return state.heldCount > 0; }

KeyCode takeHeld() {
    const KeyCode k = state.held[0];
    --state.heldCount;
    for (uint8_t i = 0; i < state.heldCount; ++i) state.held[i] = state.held[i + 1];
    return k;
}

// Puts bytes back in front of those still held. A sequence reads ahead at
// most its parameters and final byte, so the room never runs out.
void holdBack(const KeyCode* bytes, size_t n) {
    assert(state.heldCount + n <= HELD_KEYS_CAPACITY);
    for (size_t i = state.heldCount; i-- > 0;) state.held[i + n] = state.held[i];
    for (size_t i = 0; i < n; ++i) state.held[i] = bytes[i];
    state.heldCount = uint8_t(state.heldCount + n);
}

bool callerCharReady() {
    return holding() ||
           (!session::doorState().localOnly && comm::charReady(outputState().port));
}

// Waits a little for the caller's next byte; true when one is there. One
// idle pass at a time: giving the whole time slice away (two idle calls)
// would stretch the wait to twice its length. Only the caller's side counts:
// a sysop's key is no part of the caller's sequence.
bool awaitSequenceRest() {
    comm::EventTimer timer;
    comm::newTimer(timer, ESCAPE_WAIT_TICKS);
    while (!callerCharReady()) {
        if (comm::timerExpired(timer)) return false;
        comm::waitPass(timer);
    }
    return true;
}

// The caller's next byte within the burst; false when none comes in time.
// A NUL ends the burst and is dropped, as the key wait drops it.
bool takeBurstByte(KeyCode& k) {
    if (!awaitSequenceRest()) return false;
    if (holding()) {
        k = takeHeld();
    } else {
        uint8_t ch = 0;
        readCallerChar(ch);
        k = ch;
    }
    return k != 0;
}

KeyCode folded(KeyCode k) {
    state.lastKeyFolded = true;
    return k;
}

// The number before the first separator; 0 when there is none or it does
// not fit a byte.
uint8_t firstNumber(const KeyCode* bytes, size_t n) {
    unsigned number = 0;
    for (size_t i = 0; i < n && bytes[i] != PARAMETER_SEPARATOR; ++i) {
        number = number * 10 + unsigned(bytes[i] - '0');
        if (number > 0xFF) return 0;
    }
    return uint8_t(number);
}

bool isParameterByte(KeyCode k) { return (k >= '0' && k <= '9') || k == PARAMETER_SEPARATOR; }

// After ESC [: parameters, then the final byte. A sequence that names no
// key gives its bytes as keys, the first at once, as a terminal without
// these keys would have typed them.
KeyCode foldCsi() {
    KeyCode read[MAX_SEQUENCE_PARAMETERS + 1];
    size_t n = 0;
    KeyCode k = 0;
    while (n < MAX_SEQUENCE_PARAMETERS + 1 && takeBurstByte(k)) {
        read[n++] = k;
        if (!isParameterByte(k)) break;
    }
    if (n == 0) return CSI_INTRODUCER;
    const KeyCode final = upperChar(read[n - 1]);
    if (!isParameterByte(final)) {
        const KeyCode mapped = final == TILDE_FINAL ? mapTildeNumber(firstNumber(read, n - 1))
                                                    : mapCursorFinal(final);
        if (mapped != 0) return folded(mapped);
    }
    holdBack(read + 1, n - 1);
    return read[0];
}

// After ESC O: one final byte.
KeyCode foldSs3() {
    KeyCode k = 0;
    if (!takeBurstByte(k)) return SS3_INTRODUCER;
    if (KeyCode mapped = mapSs3Final(k)) return folded(mapped);
    holdBack(&k, 1);
    return SS3_INTRODUCER;
}

// A lone ESC is Esc; ESC and another key is that key (the ESC of an old
// terminal's Alt key is dropped).
KeyCode foldEscape() {
    KeyCode k = 0;
    if (!takeBurstByte(k)) return key::ESC;
    if (k == CSI_INTRODUCER) return foldCsi();
    if (k == SS3_INTRODUCER) return foldSs3();
    return k;
}

// A raw line's Enter can be CR LF: the LF within the same burst is part of
// the Enter, not a key of its own.
void swallowLineFeed() {
    KeyCode k = 0;
    if (takeBurstByte(k) && k != LINE_FEED) holdBack(&k, 1);
}

KeyCode foldCallerKey(KeyCode k) {
    switch (k) {
        case key::ESC: return foldEscape();
        case key::ENTER: swallowLineFeed(); return key::ENTER;
        case DEL_CHAR: return key::BACKSPACE;
        default: return k;
    }
}

KeyCode nextKey() {
    if (!holding()) return awaitKey();
    session::doorState().lastKeyRemote = true;
    return takeHeld();
}

}  // namespace

KeyCode getKey() {
    state.lastKeyFolded = false;
    KeyCode k = nextKey();
    if (session::doorState().lastKeyRemote) k = foldCallerKey(k);
    // A folded sequence is given at once; any other key first clears the
    // local typeahead.
    if (!state.lastKeyFolded) discardLocalTypeahead();
    return k;
}

// ---------------------------------------------------------------------------
// The field editor.

namespace {

// The editor echoes the caller's own typing: it must reach the screen as
// typed, so pipe codes, macros and @X codes are not translated in it (a
// caller typing "@USERNAME@" or "|04" sees those characters).
class RawEcho {
public:
    RawEcho() {
        auto& ds = session::doorState();
        saved_[0] = ds.expandPipeCodes;
        saved_[1] = ds.expandMacros;
        saved_[2] = ds.expandColourCodes;
        ds.expandPipeCodes = ds.expandMacros = ds.expandColourCodes = false;
    }
    ~RawEcho() {
        auto& ds = session::doorState();
        ds.expandPipeCodes = saved_[0];
        ds.expandMacros = saved_[1];
        ds.expandColourCodes = saved_[2];
    }
    RawEcho(const RawEcho&) = delete;
    RawEcho& operator=(const RawEcho&) = delete;

private:
    bool saved_[3];
};

// Collects editor output and sends it in texts of at most 255 characters,
// never splitting a cursor sequence.
class Echo {
public:
    // The last flush may end the program (the caller's carrier is gone), and
    // ending unwinds: so this destructor may throw, and it sends nothing when
    // the program is already on its way out, or the unwinding would abort
    // before the exit chain gives the board its record back.
    ~Echo() noexcept(false) {
        if (std::uncaught_exceptions() == unwinding_) flush();
    }
    Echo& text(std::string_view s) {
        if (buf_.size() + s.size() > ShortString::CAPACITY) flush();
        buf_.append(s);
        return *this;
    }
    Echo& chars(std::string_view s) {
        for (char c : s) text(std::string_view(&c, 1));
        return *this;
    }
    Echo& repeat(std::string_view s, size_t n) {
        for (size_t i = 0; i < n; ++i) text(s);
        return *this;
    }
    Echo& fill(char c, size_t n) { return repeat(std::string_view(&c, 1), n); }
    Echo& lefts(size_t n) { return repeat(CURSOR_LEFT, n); }
    void flush() {
        if (!buf_.empty()) sendString(buf_);
        buf_.clear();
    }

private:
    ShortString buf_;
    int unwinding_ = std::uncaught_exceptions();
};

bool isEditingKey(KeyCode k) {
    return k < 32 || k == key::HOME || k == key::UP || k == key::LEFT || k == key::RIGHT ||
           k == key::END || k == key::DOWN || k == key::DEL;
}

}  // namespace

struct EditedField {
    ShortString buffer;
    size_t position = 0;  // characters left of the cursor
    size_t maxLength = 1;
    char fill = ' ';
    uint8_t column = 1, row = 1;  // where the field starts, in the window
    size_t length() const { return buffer.size(); }
    // The characters from 1-based index `from` to the end.
    std::string_view tailFrom(size_t from) const {
        return from > length() ? std::string_view{} : buffer.view().substr(from - 1);
    }
};

namespace {

using Field = EditedField;

// Makes a field the one being edited for as long as the editor runs, and
// only that long, however it ends.
class Editing {
public:
    explicit Editing(const Field& f) : previous_(state.editing) { state.editing = &f; }
    ~Editing() { state.editing = previous_; }
    Editing(const Editing&) = delete;
    Editing& operator=(const Editing&) = delete;

private:
    const Field* previous_;
};

void typeChar(Field& f, KeyCode k, bool upperCase) {
    char c = char(upperCase ? upperChar(k) : k);
    Echo echo;
    if (f.length() < f.maxLength && f.position == f.length()) {
        f.buffer.push_back(c);
        ++f.position;
    } else if (f.position < f.length()) {
        ++f.position;
        f.buffer[f.position - 1] = uint8_t(c);
    } else {  // full field, cursor at its end: the last character is replaced
        echo.lefts(1);
        f.buffer[f.length() - 1] = uint8_t(c);
    }
    echo.chars(std::string_view(&c, 1));
}

void backspace(Field& f) {
    Echo echo;
    if (f.position == 0) return;
    if (f.position == f.length()) {
        f.buffer.erase(f.length() - 1, 1);
        --f.position;
        std::string s = std::string(CURSOR_LEFT) + f.fill + CURSOR_LEFT;
        echo.text(s);
        return;
    }
    f.buffer.erase(f.position - 1, 1);
    --f.position;
    echo.lefts(f.position + 1).chars(f.buffer.view()).fill(f.fill, f.maxLength - f.length());
    echo.lefts(f.maxLength - f.position);
}

void deleteUnderCursor(Field& f) {
    // With the cursor after the last character there is nothing to delete,
    // and redrawing would put a fill character past the field's end.
    if (f.length() == 0 || f.position == f.length()) return;
    Echo echo;
    if (f.position == 0) {
        f.buffer.erase(0, 1);
        echo.chars(f.buffer.view()).fill(f.fill, 1).lefts(f.length() + 1);
        return;
    }
    f.buffer.erase(f.position, 1);
    echo.lefts(1).chars(f.tailFrom(f.position)).fill(f.fill, 1);
    echo.lefts(f.length() - f.position + 1);
}

void editKey(Field& f, KeyCode k) {
    Echo echo;
    switch (k) {
        case key::BACKSPACE: backspace(f); break;
        case key::DEL: deleteUnderCursor(f); break;
        case key::LEFT:
            if (f.position > 0) {
                --f.position;
                echo.lefts(1);
            }
            break;
        case key::RIGHT:
            if (f.position < f.length()) {
                ++f.position;
                echo.chars(f.buffer.view().substr(f.position - 1, 1));
            }
            break;
        case key::HOME:
            if (f.position > 0) {
                echo.lefts(f.position);
                f.position = 0;
            }
            break;
        case key::END:
            if (f.position < f.length()) {
                echo.chars(f.tailFrom(f.position + 1));
                f.position = f.length();
            }
            break;
        default: break;
    }
}

}  // namespace

void editField(ShortString& target, uint8_t maxLength, bool clearFirst, bool upperCase,
               char fillChar) {
    RawEcho raw;
    if (maxLength == 0) maxLength = 1;
    if (clearFirst) target.clear();
    if (target.size() > maxLength) target.resize(maxLength);

    Field f;
    f.maxLength = maxLength;
    f.fill = fillChar;
    f.column = uint8_t(runtime::whereX());
    f.row = uint8_t(runtime::whereY());
    Editing editing(f);
    {
        Echo echo;
        f.buffer = target;
        f.position = target.size();
        echo.chars(target.view()).fill(fillChar, maxLength - target.size());
        echo.lefts(maxLength - target.size());
    }
    for (;;) {
        KeyCode k = getKey();
        if (k == key::ENTER) {
            target = f.buffer;
            Echo echo;
            echo.chars(f.tailFrom(f.position + 1)).fill(' ', maxLength - f.length());
            echo.flush();
            sendNewLine();
            return;
        }
        if (k == key::ESC) {
            Echo echo;
            echo.lefts(f.position).chars(target.view()).fill(' ', maxLength - target.size());
            echo.flush();
            sendNewLine();
            return;
        }
        if (isEditingKey(k)) {
            editKey(f, k);
        } else if (!state.lastKeyFolded) {
            // A caller's Insert, PgUp or PgDn key has no use here; typed
            // in, its code would show as a box-drawing character.
            typeChar(f, k, upperCase);
        }
    }
}

void redrawEditedField() {
    const Field* f = state.editing;
    if (f == nullptr) return;
    gotoXY(f->column, f->row);
    RawEcho raw;
    Echo echo;
    echo.chars(f->buffer.view()).fill(f->fill, f->maxLength - f->length());
    echo.lefts(f->maxLength - f->position);
}

void sendTyped(const ShortString& text) {
    RawEcho raw;
    sendString(text);
}

}  // namespace term
