#include "term/colour_codes.h"

#include "session/door_state.h"
#include "term/text_routines.h"

namespace term {

namespace {

// ---------------------------------------------------------------------------
// Pipe codes

constexpr uint8_t PIPE = '|';

// The configurable sequences 1..4 of the node configuration, inserted exactly
// as the sysop stored them (no "m" added: they are complete sequences).
ShortString configColour(uint8_t k) {
    const session::NodeConfigRecord& cfg = session::doorState().nodeConfig;
    switch (k) {
    case 1: return cfg.colour1();
    case 2: return cfg.colour2();
    case 3: return cfg.colour3();
    default: return cfg.colour4();
    }
}

// The sequence of pipe value n (00..59); empty for the unused values. The
// foreground values are the attribute conversion of the local screen, so a
// pipe code and an attribute byte always agree.
ShortString pipeSequence(uint8_t n) {
    if (n <= 15) return attrToAnsi(n) + 'm';
    if (n >= 20 && n <= 35) return attrToAnsi(uint8_t(128 + n - 20)) + 'm';
    if (n >= 40 && n <= 47) return backgroundToAnsi(uint8_t(n - 40), false) + 'm';
    if (n >= 51 && n <= 54) return configColour(uint8_t(n - 50));
    return {};
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// X codes: a fixed table of 149 entries, 00..9F less 95..9F. Held as data so
// that its irregular corners read as they are: the F column (bright with no
// foreground), row 8 (89..8F not bright, 88 bright black), 90 and the four
// configurable entries.

struct XCodeEntry {
    const char* sequence = nullptr;  // nullptr: no sequence of its own
    uint8_t configColour = 0;        // 1..4: colour1..colour4 instead
};

constexpr XCodeEntry NONE{};
constexpr XCodeEntry C1{nullptr, 1};
constexpr XCodeEntry C2{nullptr, 2};
constexpr XCodeEntry C3{nullptr, 3};
constexpr XCodeEntry C4{nullptr, 4};

const XCodeEntry X_CODES[10][16] = {
    // 00 .. 0F
    {{"\033[0m\033[0;30m"}, {"\033[0m\033[0;34m"}, {"\033[0m\033[0;32m"}, {"\033[0m\033[0;36m"},
     {"\033[0m\033[0;31m"}, {"\033[0m\033[0;35m"}, {"\033[0m\033[0;33m"}, {"\033[0m\033[0;37m"},
     {"\033[0m\033[1;30m"}, {"\033[0m\033[1;34m"}, {"\033[0m\033[1;32m"}, {"\033[0m\033[1;36m"},
     {"\033[0m\033[1;31m"}, {"\033[0m\033[1;35m"}, {"\033[0m\033[1;33m"}, {"\033[0m\033[1;37m"}},
    // 10 .. 1F
    {{"\033[0;30;44m"}, {"\033[0;34;44m"}, {"\033[0;32;44m"}, {"\033[0;36;44m"},
     {"\033[0;31;44m"}, {"\033[0;35;44m"}, {"\033[0;33;44m"}, {"\033[0;37;44m"},
     {"\033[1;30;44m"}, {"\033[1;34;44m"}, {"\033[1;32;44m"}, {"\033[1;36;44m"},
     {"\033[1;31;44m"}, {"\033[1;35;44m"}, {"\033[1;33;44m"}, {"\033[0;1;44m"}},
    // 20 .. 2F
    {{"\033[0;30;42m"}, {"\033[0;34;42m"}, {"\033[0;32;42m"}, {"\033[0;36;42m"},
     {"\033[0;31;42m"}, {"\033[0;35;42m"}, {"\033[0;33;42m"}, {"\033[0;37;42m"},
     {"\033[1;30;42m"}, {"\033[1;34;42m"}, {"\033[1;32;42m"}, {"\033[1;36;42m"},
     {"\033[1;31;42m"}, {"\033[1;35;42m"}, {"\033[1;33;42m"}, {"\033[0;1;42m"}},
    // 30 .. 3F
    {{"\033[0;30;46m"}, {"\033[0;34;46m"}, {"\033[0;32;46m"}, {"\033[0;36;46m"},
     {"\033[0;31;46m"}, {"\033[0;35;46m"}, {"\033[0;33;46m"}, {"\033[0;37;46m"},
     {"\033[1;30;46m"}, {"\033[1;34;46m"}, {"\033[1;32;46m"}, {"\033[1;36;46m"},
     {"\033[1;31;46m"}, {"\033[1;35;46m"}, {"\033[1;33;46m"}, {"\033[0;1;46m"}},
    // 40 .. 4F
    {{"\033[0;30;41m"}, {"\033[0;34;41m"}, {"\033[0;32;41m"}, {"\033[0;36;41m"},
     {"\033[0;31;41m"}, {"\033[0;35;41m"}, {"\033[0;33;41m"}, {"\033[0;37;41m"},
     {"\033[1;30;41m"}, {"\033[1;34;41m"}, {"\033[1;32;41m"}, {"\033[1;36;41m"},
     {"\033[1;31;41m"}, {"\033[1;35;41m"}, {"\033[1;33;41m"}, {"\033[0;1;41m"}},
    // 50 .. 5F
    {{"\033[0;30;45m"}, {"\033[0;34;45m"}, {"\033[0;32;45m"}, {"\033[0;36;45m"},
     {"\033[0;31;45m"}, {"\033[0;35;45m"}, {"\033[0;33;45m"}, {"\033[0;37;45m"},
     {"\033[1;30;45m"}, {"\033[1;34;45m"}, {"\033[1;32;45m"}, {"\033[1;36;45m"},
     {"\033[1;31;45m"}, {"\033[1;35;45m"}, {"\033[1;33;45m"}, {"\033[0;1;45m"}},
    // 60 .. 6F
    {{"\033[0;30;43m"}, {"\033[0;34;43m"}, {"\033[0;32;43m"}, {"\033[0;36;43m"},
     {"\033[0;31;43m"}, {"\033[0;35;43m"}, {"\033[0;33;43m"}, {"\033[0;37;43m"},
     {"\033[1;30;43m"}, {"\033[1;34;43m"}, {"\033[1;32;43m"}, {"\033[1;36;43m"},
     {"\033[1;31;43m"}, {"\033[1;35;43m"}, {"\033[1;33;43m"}, {"\033[0;1;43m"}},
    // 70 .. 7F
    {{"\033[0;30;47m"}, {"\033[0;34;47m"}, {"\033[0;32;47m"}, {"\033[0;36;47m"},
     {"\033[0;31;47m"}, {"\033[0;35;47m"}, {"\033[0;33;47m"}, {"\033[0;37;47m"},
     {"\033[1;30;47m"}, {"\033[1;34;47m"}, {"\033[1;32;47m"}, {"\033[1;36;47m"},
     {"\033[1;31;47m"}, {"\033[1;35;47m"}, {"\033[1;33;47m"}, {"\033[0;1;47m"}},
    // 80 .. 8F
    {{"\033[0;30m\033[5m"}, {"\033[0;34m\033[5m"}, {"\033[0;32m\033[5m"}, {"\033[0;36m\033[5m"},
     {"\033[0;31m\033[5m"}, {"\033[0;35m\033[5m"}, {"\033[0;33m\033[5m"}, {"\033[0;37m\033[5m"},
     {"\033[1;30m\033[5m"}, {"\033[0;34m\033[5m"}, {"\033[0;32m\033[5m"}, {"\033[0;36m\033[5m"},
     {"\033[0;31m\033[5m"}, {"\033[0;35m\033[5m"}, {"\033[0;33m\033[5m"}, {"\033[0;37m\033[5m"}},
    // 90 .. 9F
    {{"\033[00m"}, C1, C2, C3,
     C4, NONE, NONE, NONE,
     NONE, NONE, NONE, NONE,
     NONE, NONE, NONE, NONE},
};

int xCodeColumn(uint8_t lo) {
    if (isDigit(lo)) return lo - '0';
    if (lo >= 'A' && lo <= 'F') return lo - 'A' + 10;
    return -1;  // a small letter is accepted as a code but names no entry
}

bool isXCodeLow(uint8_t c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void appendXSequence(ShortString& out, uint8_t hi, uint8_t lo) {
    int column = xCodeColumn(lo);
    if (column < 0) return;
    const XCodeEntry& e = X_CODES[hi - '0'][column];
    if (e.sequence) out += e.sequence;
    else if (e.configColour) out += configColour(e.configColour);
}

}  // namespace

void translatePipeCodes(ShortString& text) {
    const bool ansi = session::doorState().ansiMode;
    ShortString out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint8_t c = text[i];
        if (c == PIPE && i + 2 < n && text[i + 1] >= '0' && text[i + 1] <= '5' &&
            isDigit(text[i + 2])) {
            if (ansi) out += pipeSequence(uint8_t((text[i + 1] - '0') * 10 + (text[i + 2] - '0')));
            i += 3;
        } else {
            out += char(c);
            ++i;
        }
    }
    text = out;
}

void translateXCodes(ShortString& text) {
    const bool ansi = session::doorState().ansiMode;
    ShortString out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint8_t c = text[i];
        if (c == '@' && i + 3 < n && (text[i + 1] == 'X' || text[i + 1] == 'x') &&
            isDigit(text[i + 2]) && isXCodeLow(text[i + 3])) {
            if (ansi) appendXSequence(out, text[i + 2], text[i + 3]);
            i += 4;
        } else {
            out += char(c);
            ++i;
        }
    }
    text = out;
}

}  // namespace term
