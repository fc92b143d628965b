#include "sysop/transfer_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "comm/port.h"
#include "comm/timers.h"
#include "pc/memory.h"
#include "runtime/crt.h"
#include "runtime/module_reset.h"
#include "session/version.h"
#include "term/cursor.h"
#include "term/output.h"
#include "sysop/watchdog.h"
#include "term/text_routines.h"

namespace sysop {

namespace {

using runtime::ShortString;
using term::numberToText;

TransferWindowState state;
const runtime::ModuleReset registeredReset{runtime::Layer::SYSOP, resetTransferWindow};

constexpr char LINE = term::RULE_CHAR;
constexpr char CORNER_TOP_LEFT = char(218), CORNER_TOP_RIGHT = char(191);
constexpr char CORNER_BOTTOM_LEFT = char(192), CORNER_BOTTOM_RIGHT = char(217);
constexpr char VERTICAL = char(179);
constexpr char SHADE = char(177);
constexpr char FULL_BLOCK = char(219);
constexpr uint8_t TITLE_ROOM = 76;
constexpr uint8_t FRAME_RIGHT = 78;  // the frame's line runs to this column
constexpr uint8_t NAME_WIDTH = NAME_FIELD_END - NAME_FIELD_COLUMN;  // after the blank
constexpr uint8_t TIME_COLUMN = 18, BYTES_COLUMN = 38, RATE_COLUMN = 69, BAR_COLUMN = 4;
constexpr uint8_t BYTES_WIDTH = 8, RATE_WIDTH = 5;
constexpr int32_t BYTES_PER_UNIT = 1024;
constexpr int32_t MAX_SHOWN_SECONDS = 999 * 60 + 59;
constexpr double MAX_EFFICIENCY = 100.0;
constexpr uint8_t ROW_NAME = 2, ROW_RESULT = 3, ROW_FIRST = 4, ROW_SECOND = 5, ROW_THIRD = 6, ROW_BAR = 8;
constexpr uint8_t RESULT_COLUMN = 3;
// How long the window stays up with its result, unless a key comes first.
constexpr int32_t RESULT_SHOWN_TICKS = 36;  // 2 s

const term::OutputState& colours() { return term::outputState(); }

uint8_t textColour() {
    return term::attrOf(colours().statusTextColour, colours().statusBackground);
}
uint8_t highlight() {
    return term::attrOf(colours().statusHighlightColour, colours().statusBackground);
}

std::string repeat(char c, int n) { return std::string(size_t(std::max(n, 0)), c); }

// At a column and row of the window, without passing its right edge (the
// text window would wrap it onto the next row).
void writeAt(uint8_t column, uint8_t row, std::string_view text) {
    runtime::gotoXY(column, row);
    const size_t room = size_t(std::max(0, runtime::windowRight() - runtime::windowLeft() + 2 - column));
    runtime::writeString(text.substr(0, room));
}

// A window row: cleared to its end, then written from column 1; "^" in
// the text switches between the text and the highlight colour.
void drawRow(uint8_t row, std::string_view text) {
    runtime::gotoXY(1, row);
    runtime::setTextAttr(textColour());
    runtime::clrEol();
    bool highlighted = false;
    std::string plain;
    uint8_t column = 1;
    auto flush = [&] {
        writeAt(column, row, plain);
        column = uint8_t(column + plain.size());
        plain.clear();
    };
    for (char c : text) {
        if (c != '^') {
            plain.push_back(c);
            continue;
        }
        flush();
        highlighted = !highlighted;
        runtime::setTextAttr(highlighted ? highlight() : textColour());
    }
    flush();
}

void drawFrame() {
    const std::string title = state.transferTitle.str();
    // The blank and the line take TITLE_ROOM less the title, so "]-" ends
    // in the frame's last column, 79, as the rows below do.
    drawRow(1, " " + repeat(LINE, TITLE_ROOM - 1 - int(title.size())) + "[" + title + "]-");
    drawRow(2, " FileName-:");
    drawRow(3, " " + repeat(LINE, 78));
    drawRow(4, std::string(" Estimated-Time") + LINE + ":       FileSize" + repeat(LINE, 2) +
                   "--:         Bytes   TroughPut" + repeat(LINE, 2) + "--:      CPS");
    drawRow(5, std::string(" Elapsed-Time") + LINE + "--:       Transferred-:         Bytes   Efficiency" +
                   LINE + "--:      %");
    drawRow(6, std::string(" Remaining-Time-:       Remaining") + LINE +
                   "--:         Bytes   Total-Errors-:      #");
    drawRow(7, std::string(" ") + CORNER_TOP_LEFT + repeat(LINE, FRAME_RIGHT - 2) + CORNER_TOP_RIGHT);
    drawRow(8, std::string(" ") + VERTICAL + " " + repeat(SHADE, PROGRESS_CELLS) + " " + VERTICAL);
    drawRow(9, std::string(" ") + CORNER_BOTTOM_LEFT + repeat(LINE, FRAME_RIGHT - 2) + CORNER_BOTTOM_RIGHT);
    // 81 characters: the last blank has no column left and is not written.
    drawRow(10, " " + repeat(LINE, 15) + "[^GANTRY^ V" + session::KIT_VERSION +
                    " Internal Z-Modem Transfer Window ]" +
                    repeat(LINE, 16) + " ");
    runtime::setTextAttr(highlight());
}

void saveScreen() {
    state.savedSegment = runtime::textSegment();
    state.savedBytes = uint16_t(std::min<int>(SAVED_SCREEN_MAX, runtime::screenRows() * runtime::screenCols() * 2));
    std::memcpy(state.savedScreen.data(), pc::ptr(state.savedSegment, 0), state.savedBytes);
    state.savedColumn = uint8_t(runtime::whereX());
    state.savedRow = uint8_t(runtime::whereY());
    state.savedAttr = runtime::textAttr();
}

void restoreScreen() {
    std::memcpy(pc::ptr(state.savedSegment, 0), state.savedScreen.data(), state.savedBytes);
    runtime::gotoXY(state.savedColumn, state.savedRow);
    runtime::setTextAttr(state.savedAttr);
}

void open() {
    saveScreen();
    term::hideCursor();
    drawFrame();
    state.lastTransferred = 0;
    state.open = true;
}

// The send's outcome on the rule under the file name, left up long enough
// to be read; a key ends the wait early and stays for the door's next read.
void showResult(const comm::ProtocolRecord& r) {
    runtime::setTextAttr(highlight());
    writeAt(RESULT_COLUMN, ROW_RESULT, "[ " + transferResultText(r.result).str() + " ]");
    comm::EventTimer shown;
    comm::newTimer(shown, RESULT_SHOWN_TICKS);
    while (!comm::timerExpired(shown) && !runtime::keyPressed()) releaseTimeSlice();
}

void close(const comm::ProtocolRecord& r) {
    if (!state.open) return;
    showResult(r);
    restoreScreen();
    term::restoreCursorShape();
    state.open = false;
}

void drawProgress(int32_t transferred, int32_t left, int32_t size) {
    if (transferred == 0 || transferred < state.lastTransferred) {
        runtime::setTextAttr(textColour());
        writeAt(BAR_COLUMN, ROW_BAR, repeat(SHADE, PROGRESS_CELLS));
        runtime::setTextAttr(highlight());
    }
    state.lastTransferred = transferred;
    const double done = size > 0 ? 1.0 - double(left) / double(size) : 0.0;
    const int cells = std::clamp(int(std::trunc(done * 100.0 / (100.0 / PROGRESS_CELLS) + 1e-9)), 0,
                                 int(PROGRESS_CELLS));
    if (cells > 0) writeAt(BAR_COLUMN, ROW_BAR, repeat(FULL_BLOCK, cells));
}

// A count in its field as it is when it fits, else in K (1024) or M
// steps, so the sizes and speeds of today's lines never run into the next
// field: 7027896 CPS shows as 6863K.
ShortString fittedCount(int32_t value, uint8_t width) {
    ShortString text = numberToText(value, width);
    for (const char unit : {'K', 'M', 'G'}) {
        if (text.size() <= width) break;
        value /= BYTES_PER_UNIT;
        text = numberToText(value, uint8_t(width - 1)) + unit;
    }
    return text;
}

// Seconds for `bytes` at the rate this send has shown so far; the line's
// nominal speed only until there is a rate, since a socket or a fast modem
// runs far above what the port's baud says.
int32_t estimateSecs(const comm::ProtocolRecord& r, int32_t bytes) {
    if (state.throughput < 1.0) return comm::protocolEstimate(r, bytes);
    return int32_t(std::min(double(bytes) / state.throughput, double(MAX_SHOWN_SECONDS)));
}

void refresh(const comm::ProtocolRecord& r) {
    runtime::setTextAttr(highlight());
    const ShortString name = comm::protocolFileName(r);
    writeAt(NAME_FIELD_COLUMN, ROW_NAME, " " + term::padRight(name, NAME_WIDTH).str());

    const int32_t size = comm::protocolFileSize(r);
    const int32_t transferred = comm::protocolBytesSent(r);
    const int32_t left = comm::protocolBytesLeft(r);
    const int32_t ticks = comm::protocolElapsedTicks(r);
    state.fileSize = size;

    // The rate is what the receiver has confirmed, not what went into the
    // host's socket (which takes megabytes at once); only what went in this
    // run counts, a resumed send started at the offset.
    const int32_t confirmed = comm::protocolBytesConfirmed(r);
    state.throughput =
        ticks > 0 ? double(confirmed - comm::protocolInitialOffset(r)) / (double(ticks) / TICKS_PER_SECOND) : 0.0;

    writeAt(TIME_COLUMN, ROW_FIRST, minutesAndSeconds(estimateSecs(r, size)).view());
    writeAt(TIME_COLUMN, ROW_SECOND, minutesAndSeconds(comm::ticksToSecs(ticks)).view());
    writeAt(TIME_COLUMN, ROW_THIRD, minutesAndSeconds(estimateSecs(r, left)).view());

    writeAt(BYTES_COLUMN, ROW_FIRST, fittedCount(size, BYTES_WIDTH).view());
    writeAt(BYTES_COLUMN, ROW_SECOND, fittedCount(transferred, BYTES_WIDTH).view());
    writeAt(BYTES_COLUMN, ROW_THIRD, fittedCount(left, BYTES_WIDTH).view());

    // A line faster than its port's baud (a socket, a compressing modem)
    // would show thousands of per cent: the efficiency stops at 100.
    const int32_t baud = r.port != nullptr ? int32_t(r.port->baud) : 0;
    const double efficiency = baud > 0 ? std::min(state.throughput * 100.0 / baud, MAX_EFFICIENCY) : 0.0;
    const double cps = std::min(state.throughput, double(INT32_MAX));
    writeAt(RATE_COLUMN, ROW_FIRST, fittedCount(int32_t(std::trunc(cps)), RATE_WIDTH).view());
    writeAt(RATE_COLUMN, ROW_SECOND, numberToText(int32_t(std::lround(efficiency)), RATE_WIDTH).view());
    writeAt(RATE_COLUMN, ROW_THIRD, numberToText(comm::protocolErrors(r), RATE_WIDTH).view());

    drawProgress(transferred, left, size);
}

}  // namespace

TransferWindowState& transferWindow() { return state; }
void resetTransferWindow() { state = TransferWindowState{}; }

runtime::ShortString minutesAndSeconds(int32_t seconds) {
    // Three digits of minutes: longer shows as 999:59 rather than pushing
    // the colon out of place.
    seconds = std::clamp<int32_t>(seconds, 0, MAX_SHOWN_SECONDS);
    return numberToText(seconds / 60, 3) + ":" + term::twoDigitText(seconds % 60).view();
}

ShortString transferResultText(uint16_t result) {
    namespace zs = comm::zmodem_status;
    switch (result) {
        case 0: return "Sent";
        case zs::SKIPPED: return "Skipped by the receiver";
        case zs::NOTHING_SENT: return "Nothing sent";
        case zs::CANCELLED: return "Cancelled";
        case zs::CARRIER_LOST: return "Carrier lost";
        case zs::NO_RECEIVER: return "Failed: no receiver answered";
        case zs::FILE_TOO_LARGE: return "Refused: ZMODEM sends files up to 2 GiB";
        case comm::status::TIMED_OUT: return "Failed: the receiver stopped answering";
        case comm::status::BUFFER_FULL: return "Failed: the line took nothing more";
        default: return ShortString("Failed: error ") + numberToText(result);
    }
}

void transferStatus(comm::ProtocolRecord& record, bool starting, bool ending) {
    if (starting) return open();
    if (ending) return close(record);
    if (state.open) refresh(record);
}

}  // namespace sysop
