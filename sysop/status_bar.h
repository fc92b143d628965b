// The sysop's two-line bar on the top rows of the local screen: the caller's
// data, help on the hot keys and the about line, in nine pages. The caller
// never sees it; while it is up the caller's output scrolls in rows 3 to the
// last. Also the switch between 25 lines and the tall (43/50-line) mode.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace sysop {

using runtime::ShortString;

constexpr char BAR_MARK = 4;  // the CP437 diamond in a bracket of the bar
constexpr uint8_t VIP_MARK_COLOUR = 138;  // blinking light green
constexpr uint8_t RED_MARK_COLOUR = 140;  // blinking light red
constexpr uint8_t FIRST_BAR_PAGE = 1;
constexpr uint8_t LAST_BAR_PAGE = 9;
constexpr uint8_t REMOVE_BAR = 10;

// Where the hot keys rewrite a value or a mark in place.
constexpr uint8_t CALLER_PAGE = 1;        // the caller's name, location and comment
constexpr uint8_t COUNTERS_PAGE = 2;      // level, minutes and the caller's counters
constexpr uint8_t VIP_MARK_COLUMN = 78;   // caller page, row 1
constexpr uint8_t CHAT_MARK_COLUMN = 78;  // caller page, row 2
constexpr uint8_t KILL_MARK_COLUMN = 62;  // counters page, row 2
constexpr uint8_t VALUE_COLUMN = 7;       // counters page: level on row 1, minutes on row 2
constexpr uint8_t BAR_VALUE_WIDTH = 3;    // both right-aligned in three columns at least

struct BarLines {
    ShortString line1, line2;
};

// The two status texts of page n (1..9), with the "^" colour toggles, read
// from the current values.
BarLines barPageLines(uint8_t page);

// The mark (BAR_MARK) in a bracket of the bar, in its colour on the bar's
// background.
void drawBarMark(uint8_t column, uint8_t row, uint8_t colour);

// Draws page 1..9 and records it in barPage; 10 removes the bar; anything
// else does nothing.
void showBarPage(uint8_t n);

// 25 lines <-> the tall mode (when an EGA or better is there), keeping the
// text colour and the bar.
void toggleScreenLines();

// True when the video BIOS answers the EGA information call.
bool egaPresent();

}  // namespace sysop
