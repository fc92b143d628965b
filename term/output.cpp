#include "term/output.h"

#include "comm/timers.h"
#include "runtime/console.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "session/exit_codes.h"
#include "session/hooks.h"
#include "term/colour_codes.h"
#include "term/cursor.h"
#include "term/key_input.h"
#include "term/local_screen.h"
#include "term/macros.h"
#include "term/text_routines.h"

namespace term {

namespace {

OutputState state;
const runtime::ModuleReset registeredReset{runtime::Layer::TERM, resetOutputState};

constexpr const char* NO_CARRIER_TEXT = "No carrier..., Exiting with error level 99.";
// A caller whose line takes nothing for this long is as gone as one who
// dropped carrier (flow control held off by a modem that has hung up).
constexpr int32_t SEND_ROOM_PATIENCE_SECS = 60;

session::DoorState& ds() { return session::doorState(); }

[[noreturn]] void exitNoCarrier() {
    runtime::consoleWriteLine(NO_CARRIER_TEXT);
    runtime::halt(session::EXIT_NO_CARRIER);
}

// The texts translated are short (prompts, answers, single characters;
// screen lines go out untranslated), where a plain loop beats a library
// search.
bool contains(const ShortString& s, char c) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == uint8_t(c)) return true;
    return false;
}

void translate(ShortString& text) {
    if (ds().expandPipeCodes && contains(text, '|')) translatePipeCodes(text);
    if (ds().expandMacros && contains(text, '@')) replaceMacros(text);
    if (ds().expandColourCodes && contains(text, '@')) translateXCodes(text);
}

// Waits while the port has no room for a byte, giving the time slice away;
// a line that takes nothing for SEND_ROOM_PATIENCE_SECS, or a caller who
// drops carrier meanwhile, ends the program as a lost caller does.
void waitForRoom() {
    if (state.dropWhenFull || comm::transmitReady(state.port)) return;
    comm::EventTimer patience;
    comm::newTimerSecs(patience, SEND_ROOM_PATIENCE_SECS);
    const session::KeyWaitHooks& hooks = session::hooks().keyWait;
    while (!comm::transmitReady(state.port)) {
        checkCarrierOrExit();
        if (comm::timerExpired(patience)) exitNoCarrier();
        if (hooks.outputStalled != nullptr) hooks.outputStalled();
        if (state.dropWhenFull) return;
        hooks.releaseTimeSlice();
    }
}

// The bytes into the transmit buffer as it has room for them, a block at a
// time: the same bytes in the same order as sendChar one by one, without
// the cost of a driver call per byte.
void sendBytes(const uint8_t* data, size_t n) {
    while (n > 0) {
        waitForRoom();
        uint16_t sent = 0;
        comm::putBlock(state.port, data, uint16_t(std::min<size_t>(n, UINT16_MAX)), sent);
        if (sent == 0) {
            // A driver that cannot say how much fits (or a port that sends
            // all or nothing) still takes one byte once it says it has room.
            comm::putChar(state.port, *data);
            sent = 1;
        }
        data += sent;
        n -= sent;
    }
}

// The translated text to both sides: the sysop sees it before it leaves.
void deliver(ShortString& text) {
    localWrite(text);
    if (ds().localOnly || text.empty()) return;
    sendBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A text at an absolute place of the local screen, through the BIOS, so it
// lands outside the text window whatever its size.
void writeAbsolute(uint8_t column, uint8_t row, std::string_view text, uint8_t attr) {
    for (char c : text) {
        if (column > STATUS_LINE_COLUMNS) break;
        setBiosCursor(column, row);
        runtime::biosWriteCharAttr(uint8_t(c), attr);
        ++column;
    }
}

void mapMonochrome(uint8_t& foreground, uint8_t& background) {
    if (background == 7) {
        foreground = foreground > 0x80 ? 0x80 : 0;
        return;
    }
    background = 0;
    if (foreground <= 6) foreground = 7;
    else if (foreground >= 8 && foreground <= 14) foreground = 15;
    else if (foreground >= 0x80 && foreground <= 0x86) foreground = 0x87;
    else if (foreground >= 0x88 && foreground <= 0x8E) foreground = 0x8F;
}

// Writes a status text from the cursor: "^" switches between the text and
// the highlight colour; the rest of the row is cleared after it.
void writeStatusText(uint8_t row, const ShortString& text) {
    uint8_t column = 1;
    uint8_t background = state.statusBackground & 7;
    uint8_t colour = runtime::textAttr() & 0x0F;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '^') {
            colour = state.statusHighlightOn ? state.statusTextColour : state.statusHighlightColour;
            state.statusHighlightOn = !state.statusHighlightOn;
            continue;
        }
        char c = char(text[i]);
        writeAbsolute(column++, row, std::string_view(&c, 1), attrOf(colour, background));
    }
    runtime::setTextAttr(attrOf(colour, background));
    if (column <= STATUS_LINE_COLUMNS)
        writeAbsolute(column, row, std::string(STATUS_LINE_COLUMNS - column + 1, ' '),
                      attrOf(colour, background));
}

// Draws on the local screen with the cursor hidden, then puts the cursor, its
// attribute and its shape back as they were; `draw` may move the remembered
// place when the window moves under it.
template <class Draw>
void drawKeepingLocalCursor(Draw&& draw) {
    saveLocalCursor();
    hideCursor();
    draw();
    restoreLocalCursor();
    restoreCursorShape();
}

}  // namespace

uint8_t attrOf(uint8_t foreground, uint8_t background) {
    uint8_t fg = (foreground & 0xF0) ? uint8_t(0x80 | (foreground & 0x0F)) : foreground;
    return uint8_t((fg & 0x8F) | ((background & 7) << 4));
}

OutputState& outputState() { return state; }
void resetOutputState() { state = OutputState{}; }

bool callerLost() {
    // A local session has no caller to lose and may have no port to ask.
    if (!ds().checkCarrier || ds().localOnly || state.port == nullptr) return false;
    return !comm::carrierPresent(state.port);
}

void checkCarrierOrExit() {
    if (callerLost()) exitNoCarrier();
}

void sendString(ShortString text) {
    checkCarrierOrExit();
    translate(text);
    deliver(text);
}

void sendLine(ShortString text) {
    sendString(text);
    // The line end goes as its own write, so a text that translated to the
    // full 255 characters keeps it.
    ShortString end(LINE_END);
    deliver(end);
}

void sendNewLine() { sendString(ShortString(LINE_END)); }

void sendChar(uint8_t ch) {
    waitForRoom();
    comm::putChar(state.port, ch);
}

void sendUntranslated(ShortString text) { deliver(text); }

void localWrite(ShortString& text) {
    if (ds().stripBell) {
        for (size_t i = text.size(); i-- > 0;)
            if (text[i] == BEL) text.erase(i, 1);
    }
    emulateAnsi(text);
}

void gotoXY(uint8_t column, uint8_t row) {
    sendString(ShortString("\x1B[") + numberToText(row).view() + ";" + numberToText(column).view() +
               "H");
}

void saveCursor() { sendString("\x1B[s"); }
void restoreCursor() { sendString("\x1B[u"); }
// ESC[2J homes the cursor on ANSI-BBS terminals and ANSI.SYS but not on
// VT100 and xterm, which leave it where it was: the ESC[H after it makes
// every terminal start the next text at the top left.
void clearScreen() { sendString("\x1B[2J\x1B[H"); }

void setColour(uint8_t foreground, uint8_t background) {
    if (!ds().ansiMode) return;
    bool saved = ds().expandPipeCodes;
    ds().expandPipeCodes = true;
    sendString(ShortString("|") + twoDigitText(foreground).view() + "|" +
               twoDigitText(background + 40).view());
    ds().expandPipeCodes = saved;
}

void flushInput() {
    discardLocalTypeahead();
    if (!ds().localOnly) comm::purgeInput(state.port);
}

void flushOutput() {
    if (!ds().localOnly) comm::purgeOutput(state.port);
}

void flushAll() {
    flushOutput();
    flushInput();
}

void suspendPort() {
    if (ds().localOnly) return;
    comm::saveUartState(state.port, state.savedUartState);
    comm::deactivatePort(state.port, comm::Vector::SWAP);
}

void resumePort() {
    if (ds().localOnly) return;
    comm::restoreUartState(state.port, state.savedUartState);
    comm::activatePort(state.port, comm::Vector::SWAP);
}

void saveLocalCursor() {
    state.savedColumn = uint8_t(runtime::whereX());
    state.savedRow = uint8_t(runtime::whereY());
    state.savedAttr = runtime::textAttr();
}

void restoreLocalCursor() {
    runtime::gotoXY(state.savedColumn, state.savedRow);
    runtime::setTextAttr(state.savedAttr);
}

void writeLocalAt(uint8_t foreground, uint8_t background, uint8_t column, uint8_t row,
                  const ShortString& text) {
    if (row < 1 || row > STATUS_LINE_ROWS || column < 1 || column > STATUS_LINE_COLUMNS) return;
    if (ds().monochrome) mapMonochrome(foreground, background);
    drawKeepingLocalCursor(
        [&] { writeAbsolute(column, row, text.view(), attrOf(foreground, background)); });
}

void showStatusLines(const ShortString& line1, const ShortString& line2) {
    drawKeepingLocalCursor([&] {
        runtime::setTextAttr(attrOf(state.statusTextColour, state.statusBackground));
        writeStatusText(1, line1);
        writeStatusText(2, line2);
        if (!ds().statusLinesShown) {
            runtime::window(1, FIRST_ROW_BELOW_STATUS, STATUS_LINE_COLUMNS,
                            runtime::windowBottom());
            // The window moved down two rows; a cursor that stood on them is
            // kept at the window's top row.
            state.savedRow = uint8_t(state.savedRow > FIRST_ROW_BELOW_STATUS
                                         ? state.savedRow - STATUS_LINE_ROWS
                                         : 1);
        }
        ds().statusLinesShown = true;
    });
}

void hideStatusLines() {
    if (!ds().statusLinesShown) return;
    drawKeepingLocalCursor([] {
        runtime::window(1, 1, STATUS_LINE_COLUMNS, runtime::windowBottom());
        const std::string blank(STATUS_LINE_COLUMNS, ' ');
        writeAbsolute(1, 1, blank, runtime::textAttr());
        writeAbsolute(1, 2, blank, runtime::textAttr());
        state.savedRow = uint8_t(state.savedRow + STATUS_LINE_ROWS);
        ds().statusLinesShown = false;
    });
}

}  // namespace term
