// The local screen's ANSI emulation: everything the door sends the caller is
// also drawn for the sysop in the local text window, so the escape sequences
// of the door's output are interpreted here and turned into cursor moves,
// clears and PC text attributes on the runtime's console.
//
// The parser is a five-state machine fed one character at a time:
//   Normal    --ESC-->          Escape
//   Escape    --"["-->          Bracket      (anything else: invalid)
//   Bracket   --digit-->        Digits
//   Bracket/Digits --";"-->     Separator    (a 6th parameter: invalid)
//   Separator --digit-->        Digits       (";" again: invalid)
//   Bracket/Separator/Digits --"=" "?"--> stay (ignored)
//   Bracket/Separator/Digits --other-->   execute the command, back to Normal
// An invalid sequence is drawn as it came, so stray escapes never swallow
// text.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace term {

using runtime::ShortString;

enum class ParseState : uint8_t { NORMAL, ESCAPE, BRACKET, SEPARATOR, DIGITS };

constexpr uint8_t PENDING_LIMIT = 10;  // characters of one sequence kept
constexpr uint8_t PARAM_LIMIT = 5;     // parameters of one sequence
constexpr uint8_t PARAM_DIGITS = 5;    // digits kept of each parameter

// The screen the clearing commands assume, whatever the window is.
constexpr int ANSI_COLUMNS = 80;
constexpr int ANSI_ROWS = 25;

struct AnsiParser {
    ParseState parseState = ParseState::NORMAL;
    uint8_t pendingLength = 0;
    uint8_t pending[PENDING_LIMIT] = {};
    uint8_t paramLength[PARAM_LIMIT] = {};  // digits held in paramText
    char paramText[PARAM_LIMIT][PARAM_DIGITS] = {};
    uint8_t paramCount = 1;
    uint16_t param[PARAM_LIMIT] = {};
    bool paramDefaulted[PARAM_LIMIT] = {};
    // Rendition flags: they outlive every sequence; only SGR 0 and 27 turn
    // them off.
    bool bright = false, blink = false, reverse = false;
    uint8_t savedColumn = 1, savedRow = 1;  // ESC [s, relative to the window
};
AnsiParser& ansiParser();

// Empties the sequence read so far (pending text, parameters, defaulted
// marks), paramCount 1, state Normal. The rendition flags and the saved
// cursor stay.
void resetAnsiParser();
// Module start-up: the whole parser as at program start, flags off.
void startLocalScreen();

void emulateChar(uint8_t c);
// Feeds every character of the text through the emulation; runs of plain
// characters go to the console in one write.
void emulateAnsi(const ShortString& text);

}  // namespace term
