// The board's text view of a door's console.
#include "tools/text_screen.h"

#include <gtest/gtest.h>

#include <string>

using namespace board;

namespace {

TextScreen fed(const std::string& bytes) {
    TextScreen s;
    // The size is passed explicitly, as the screen takes raw bytes and not a terminated string.
    feedScreen(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return s;
}

}  // namespace

TEST(TextScreen, KeepsTheTextOfAnAnsiScreen) {
    struct Case {
        const char* bytes;
        // Rows and columns count from 0 here but from 1 in the sequences: "11;5" is row 10, column
        // 4, and ten letters later the cursor is at 14. Colour sequences take no cell, and a
        // three-byte UTF-8 character takes one.
        int row;
        const char* text;
        int cursorRow, cursorColumn;
    } cases[] = {
        {"\x1b[2J\x1b[11;5HGRP \x1b[1;33mnuance", 10, "    GRP nuance", 10, 14},
        {"abc\rX", 0, "Xbc", 0, 1},
        {"one\r\ntwo", 1, "two", 1, 3},
        {"\x1b[3;1Hhello\x1b[3;3H\x1b[K", 2, "he", 2, 2},
        {"\x1b[5;5Hx\x1b[2J", 4, "", 4, 5},
        {"\x1b[?1049h\x1b]0;title\x07\xe2\x94\x80\xe2\x95\x90|", 0, "\xe2\x94\x80\xe2\x95\x90|", 0, 3},
        {"\x1b[99;99H", 24, "", 24, 79},
        {"\x1b[1;1H\x1b[2B\x1b[3C*\x1b[1A\x1b[2D+", 1, "  +", 1, 3},
    };
    for (const Case& c : cases) {
        TextScreen s = fed(c.bytes);
        EXPECT_EQ(screenRow(s, c.row), c.text) << c.bytes;
        EXPECT_EQ(s.row, c.cursorRow) << c.bytes;
        EXPECT_EQ(s.column, c.cursorColumn) << c.bytes;
    }
}

TEST(TextScreen, ScrollsAtTheBottomAndWrapsAtTheEdge) {
    std::string bytes;
    for (int i = 0; i < 30; ++i) bytes += "line " + std::to_string(i) + "\r\n";
    TextScreen s = fed(bytes);
    EXPECT_EQ(screenRow(s, 0), "line 6");
    EXPECT_EQ(screenRow(s, 23), "line 29");
    TextScreen w = fed(std::string(81, 'x'));
    EXPECT_EQ(screenRow(w, 1), "x");
}
