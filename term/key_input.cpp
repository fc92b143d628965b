#include "term/key_input.h"

#include <exception>
#include <string_view>

#include "comm/timers.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "runtime/dos_services.h"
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

KeyCode mapCursorFinal(uint8_t final) {
    switch (final) {
        case 'A': return key::UP;
        case 'B': return key::DOWN;
        case 'C': return key::RIGHT;
        case 'D': return key::LEFT;
        case 'H': return key::HOME;
        case 'K': return key::END;
        default: return 0;
    }
}

KeyCode readLocalKey() {
    pc::Regs r;
    r.setAh(runtime::keyboard_fn::READ);
    pc::intr(runtime::KEYBOARD_INT, r);
    if (r.al() != 0) return r.al();
    return mapScanCode(r.ah());
}

void discardLocalTypeahead() {
    pc::InterruptGuard guard;
    pc::poke16(pc::bda::SEG, pc::bda::KBD_HEAD, pc::peek16(pc::bda::SEG, pc::bda::KBD_TAIL));
}

namespace {

// The watchdog's key wait: carrier, the sysop's keys, inactivity and the
// time limit are watched while it waits.
KeyCode awaitKey() { return session::hooks().keyWait.awaitKey(); }

// Waits a little for the rest of a caller's escape sequence; true when a
// further key is there. One idle pass at a time: giving the whole time slice
// away (two idle calls) would stretch the wait to twice its length.
bool awaitSequenceRest() {
    comm::EventTimer timer;
    comm::newTimer(timer, ESCAPE_WAIT_TICKS);
    while (!session::hooks().keyWait.keyWaiting()) {
        if (comm::timerExpired(timer)) return false;
        comm::waitPass(timer);
    }
    return true;
}

}  // namespace

KeyCode getKey() {
    KeyCode k = awaitKey();
    if (session::doorState().lastKeyRemote && k == key::ESC && awaitSequenceRest()) {
        k = awaitKey();
        if (k == '[') {
            k = awaitKey();
            if (KeyCode mapped = mapCursorFinal(upperChar(k))) return mapped;
        }
    }
    discardLocalTypeahead();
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

struct Field {
    ShortString buffer;
    size_t position = 0;  // characters left of the cursor
    size_t maxLength = 1;
    char fill = ' ';
    size_t length() const { return buffer.size(); }
    // The characters from 1-based index `from` to the end.
    std::string_view tailFrom(size_t from) const {
        return from > length() ? std::string_view{} : buffer.view().substr(from - 1);
    }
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
        } else {
            typeChar(f, k, upperCase);
        }
    }
}

}  // namespace term
