// The output channel: every text the door shows goes to the local screen and,
// unless the session is local, to the caller as one block into the port's
// transmit buffer (as much as it has room for at a time), after the carrier
// test and the translation of pipe codes, macros and @X codes.
#pragma once
#include <cstdint>
#include <string_view>

#include "comm/port.h"
#include "runtime/crt.h"
#include "runtime/short_string.h"

namespace term {

using runtime::ShortString;

// The two status lines take the top rows of the 80-column local screen;
// while they show, the text window starts on the row below them.
constexpr uint8_t STATUS_LINE_COLUMNS = 80;
constexpr uint8_t STATUS_LINE_ROWS = 2;
constexpr uint8_t FIRST_ROW_BELOW_STATUS = STATUS_LINE_ROWS + 1;

// What ends every line the door sends.
constexpr std::string_view LINE_END = "\r\n";

struct OutputState {
    comm::PortHandle port = nullptr;  // the door's port, opened at start-up
    comm::SavedUartState savedUartState{};
    // The remembered local cursor (column and row relative to the window).
    uint8_t savedColumn = 1, savedRow = 1, savedAttr = runtime::LIGHT_GRAY;
    uint8_t statusTextColour = runtime::BLACK;
    uint8_t statusHighlightColour = runtime::RED;
    uint8_t statusBackground = runtime::WHITE;
    bool statusHighlightOn = false;
    // The sysop ends a call whose output is stuck: what the ending still
    // sends is dropped when the line has no room, not waited for.
    bool dropWhenFull = false;
};
OutputState& outputState();
void resetOutputState();

void sendString(ShortString text);
void sendLine(ShortString text);
void sendNewLine();
void sendChar(uint8_t ch);
// A text as it stands, to both sides: no translation and no carrier test.
// Screens go out this way a line at a time; their bytes reach the caller as
// the file holds them, and the screen tests the carrier itself.
void sendUntranslated(ShortString text);
void localWrite(ShortString& text);
void gotoXY(uint8_t column, uint8_t row);
void saveCursor();
void restoreCursor();
void clearScreen();
void setColour(uint8_t foreground, uint8_t background);
void flushInput();
void flushOutput();
void flushAll();
void suspendPort();
void resumePort();
void saveLocalCursor();
void restoreLocalCursor();
// The local screen's attribute byte of a colour pair: a foreground with any
// of its upper bits set blinks (colours above 15).
uint8_t attrOf(uint8_t foreground, uint8_t background);
void writeLocalAt(uint8_t foreground, uint8_t background, uint8_t column, uint8_t row,
                  const ShortString& text);
void showStatusLines(const ShortString& line1, const ShortString& line2);
void hideStatusLines();

// True when carrier checking is on in a remote session and the caller's
// carrier has gone.
bool callerLost();
// Ends the program with the no-carrier message when carrier checking is on
// and the caller has gone; shared by the output channel and the key wait.
void checkCarrierOrExit();

}  // namespace term
