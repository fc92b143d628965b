/*
 * Answers DOS's character calls and does the reading and writing of the CON device, with keys
 * taken from INT 16h. The INT 21h handlers work through handles 0 and 1, so redirection applies to
 * them; when standard input is CON, single characters come from conRead in raw mode and a line for
 * 0Ah comes from readLine. Two leftovers in the shared DOS state tie the calls together:
 * conPending holds the untaken rest of a line read in cooked mode, and conPendingScan the second
 * half of an extended key.
 */
#include "pc/dos_console.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pc/ascii.h"
#include "pc/console.h"
#include "pc/cpu.h"
#include "pc/dos_files.h"
#include "pc/dos_state.h"

namespace pc {

namespace {

constexpr uint8_t KEYBOARD_INT = 0x16;
constexpr uint8_t KBD_READ = 0x00, KBD_PEEK = 0x01;
using ascii::CR, ascii::LF, ascii::BS, ascii::ESC, ascii::BEL, ascii::TAB;
constexpr size_t LINE_MAX = 127;  // DOS's 128-byte line buffer holds the CR too
constexpr uint16_t STDIN = 0, STDOUT = 1;

bool keyboardPresent() { return hasStub(getVector(KEYBOARD_INT)); }

// A key from the BIOS: AH scan code, AL character. 0000h (what the BIOS
// stores for Ctrl-Break, and what a missing keyboard gives) ends input.
uint16_t readKey() {
    if (!keyboardPresent()) return 0;
    Regs r;
    r.setAh(KBD_READ);
    intr(KEYBOARD_INT, r);
    return r.ax;
}

// An extended key has a scan code but no character. E0h counts as one only with a scan code beside
// it: 48E0h is the grey Up key, while 00E0h is the character E0h itself.
bool isExtended(uint16_t key) {
    uint8_t ch = uint8_t(key);
    return ch == 0x00 || (ch == 0xE0 && (key >> 8) != 0);
}

void echo(const std::string& s) { conWrite(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string shown(uint8_t ch) {
    if (ch < 0x20 && ch != TAB) return std::string{'^', char(ch + 0x40)};
    return std::string(1, char(ch));
}

// One line with echo: Backspace erases, Esc starts the line again, Enter
// ends it (CR LF added). Returns false when input ended before any Enter.
bool readLine(std::string& line, size_t max) {
    line.clear();
    std::string echoed;  // how each character was shown, to erase it
    std::vector<size_t> widths;
    for (;;) {
        uint16_t key = readKey();
        // Characters typed before input ended still count as a line; only an empty one gives
        // false.
        if (key == 0) return !line.empty();
        if (isExtended(key)) continue;
        uint8_t ch = uint8_t(key);
        if (ch == CR) {
            echo("\r\n");
            return true;
        }
        if (ch == BS || ch == ESC) {
            // widths holds the columns each character took, so a Ctrl-A shown as ^A is erased in
            // two steps and a letter in one. On an empty line n is 0, which keeps back() and
            // pop_back() off empty containers.
            size_t n = ch == BS ? std::min<size_t>(1, line.size()) : line.size();
            for (size_t i = 0; i < n; ++i) {
                for (size_t w = widths.back(); w > 0; --w) echo("\b \b");
                widths.pop_back();
                line.pop_back();
            }
            continue;
        }
        if (line.size() >= max) {
            echo(std::string(1, char(BEL)));
            continue;
        }
        line += char(ch);
        std::string s = shown(ch);
        widths.push_back(s.size());
        echo(s);
    }
}

bool stdinIsCon() {
    uint16_t e = 0;
    OpenFile* f = handleEntry(STDIN, e);
    return f && f->kind == OpenFile::Kind::DEVICE && f->device == OpenFile::Device::CON;
}

// One character of standard input without line editing (01h, 07h, 08h).
uint8_t stdinChar() {
    DosState& d = dos();
    // The rest of a line read in cooked mode goes out before new keys, or characters would arrive
    // out of order.
    if (!d.conPending.empty() && stdinIsCon()) {
        uint8_t ch = uint8_t(d.conPending[0]);
        d.conPending.erase(0, 1);
        return ch;
    }
    if (!stdinIsCon()) {
        uint8_t ch = 0x1A;  // end of a redirected input reads as Ctrl-Z
        uint16_t got = 0;
        readHandle(STDIN, &ch, 1, got);
        return got ? ch : 0x1A;
    }
    uint8_t ch = 0;
    conRead(&ch, 1, true);
    return ch;
}

void stdoutChar(uint8_t ch) {
    uint16_t put = 0;
    writeHandle(STDOUT, &ch, 1, put);
}

void fnReadEcho(Regs& r) {
    uint8_t ch = stdinChar();
    stdoutChar(ch);
    r.setAl(ch);
}

void fnReadNoEcho(Regs& r) { r.setAl(stdinChar()); }

void fnWriteChar(Regs& r) {
    stdoutChar(r.dl());
    r.setAl(r.dl());
}

void fnDirectIo(Regs& r) {
    if (r.dl() != 0xFF) return fnWriteChar(r);
    // Redirected input always counts as ready, so at its end the caller gets 1Ah with ZF clear.
    bool ready = (stdinIsCon() && (conInputReady() || !dos().conPending.empty())) || !stdinIsCon();
    r.setZero(!ready);
    r.setAl(ready ? stdinChar() : 0);
}

void fnWriteString(Regs& r) {
    std::string s;
    // Without a '$' the scan ends after one full segment; the offset wraps within DS.
    for (uint32_t i = 0; i < 0x10000; ++i) {
        uint8_t ch = peek8(r.ds, uint16_t(r.dx + i));
        if (ch == '$') break;
        s += char(ch);
    }
    uint16_t put = 0;
    writeHandle(STDOUT, reinterpret_cast<const uint8_t*>(s.data()), uint16_t(s.size()), put);
    r.setAl('$');
}

// 0Ah: DS:DX -> max, count, characters, CR.
void fnBufferedInput(Regs& r) {
    // max includes the CR, the stored count does not. With max 5 at most four characters fit, and
    // typing DIR leaves 05 03 44 49 52 0D.
    uint8_t max = peek8(r.ds, r.dx);
    if (max == 0) return;
    std::string line;
    if (stdinIsCon()) {
        readLine(line, size_t(max - 1));
    } else {
        for (uint8_t ch = stdinChar(); ch != CR && ch != 0x1A && line.size() + 1 < max; ch = stdinChar())
            if (ch != LF) line += char(ch);
    }
    poke8(r.ds, uint16_t(r.dx + 1), uint8_t(line.size()));
    for (size_t i = 0; i < line.size(); ++i) poke8(r.ds, uint16_t(r.dx + 2 + i), uint8_t(line[i]));
    poke8(r.ds, uint16_t(r.dx + 2 + line.size()), CR);
}

void fnInputStatus(Regs& r) {
    bool ready = !stdinIsCon() || conInputReady() || !dos().conPending.empty();
    r.setAl(ready ? 0xFF : 0x00);
}

void fnFlushAndCall(Regs& r) {
    dos().conPending.clear();
    // This must be cleared before the loop: conInputReady stays true while a scan code is pending,
    // and readKey does not take it, so the loop would never end.
    dos().conPendingScan = -1;
    while (conInputReady()) readKey();
    switch (r.al()) {
        case 0x01: return fnReadEcho(r);
        case 0x06: return fnDirectIo(r);
        case 0x07: case 0x08: return fnReadNoEcho(r);
        case 0x0A: return fnBufferedInput(r);
        default: r.setAl(0); return;
    }
}

}  // namespace

bool conInputReady() {
    // Only a pending scan code is tested here; callers that also serve conPending check it
    // themselves.
    if (dos().conPendingScan >= 0) return true;
    if (!keyboardPresent()) return false;
    Regs r;
    r.setAh(KBD_PEEK);
    // ZF means no key, so a handler that leaves the flags alone reports none.
    r.flags = Regs::ZERO;
    intr(KEYBOARD_INT, r);
    return !r.zero();
}

uint16_t conRead(uint8_t* dst, uint16_t n, bool raw) {
    DosState& d = dos();
    uint16_t got = 0;
    if (raw) {
        while (got < n) {
            if (d.conPendingScan >= 0) {
                dst[got++] = uint8_t(d.conPendingScan);
                d.conPendingScan = -1;
                continue;
            }
            uint16_t key = readKey();
            if (key == 0) break;
            // Up (4800h) becomes 00h and then 48h. When n is 1 the 48h waits in conPendingScan for
            // the next read.
            if (isExtended(key)) {
                dst[got++] = 0;
                d.conPendingScan = key >> 8;
            } else {
                dst[got++] = uint8_t(key);
            }
        }
        return got;
    }
    // A line is handed out in pieces: with AB typed and n = 3 this read gives A, B, CR, and the
    // next gives the LF without asking for new typing.
    if (d.conPending.empty()) {
        std::string line;
        if (!readLine(line, LINE_MAX)) return 0;
        d.conPending = line + "\r\n";
    }
    while (got < n && !d.conPending.empty()) {
        dst[got++] = uint8_t(d.conPending[0]);
        d.conPending.erase(0, 1);
    }
    return got;
}

void conWrite(const uint8_t* src, size_t n) {
    if (n == 0) return;
    if (dos().consoleOutput) dos().consoleOutput(src, n);
    else consoleWrite(src, n);
}

void setDosConsoleOutput(ConsoleOutput out) { dos().consoleOutput = std::move(out); }

void installConsoleFunctions() {
    auto& f = dos().functions;
    f[0x01] = fnReadEcho;
    f[0x02] = fnWriteChar;
    f[0x06] = fnDirectIo;
    f[0x07] = fnReadNoEcho;
    f[0x08] = fnReadNoEcho;
    f[0x09] = fnWriteString;
    f[0x0A] = fnBufferedInput;
    f[0x0B] = fnInputStatus;
    f[0x0C] = fnFlushAndCall;
}

}  // namespace pc
