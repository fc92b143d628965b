// What a door's console shows, as text only: enough of an ANSI terminal
// (printable UTF-8, CR, LF, BS, cursor positioning and moves, erase in line
// and display) for the node list to tell what the door is doing. Colours and
// modes are ignored; the sysop who wants them attaches to the console.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

struct TextScreen {
    static constexpr int ROWS = 25, COLUMNS = 80;
    std::vector<std::u32string> cells = std::vector<std::u32string>(ROWS, std::u32string(COLUMNS, U' '));
    int row = 0, column = 0;
    // The parser between calls: 0 text, else inside an escape sequence.
    int state = 0;
    std::string params;
    char32_t codePoint = 0;
    int utf8Left = 0;
};

void feedScreen(TextScreen& s, const uint8_t* data, size_t n);

// Row r (0-based) as UTF-8, trailing blanks removed.
std::string screenRow(const TextScreen& s, int r);

}  // namespace board
