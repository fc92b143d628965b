#include "runtime/short_string.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using runtime::ShortString;

TEST(ShortStringTest, EverythingPast255IsCut) {
    const std::string longText(300, 'a');
    EXPECT_EQ(ShortString(longText).size(), 255u);
    ShortString s(std::string(250, 'b'));
    s += "123456789";
    EXPECT_EQ(s.size(), 255u);
    EXPECT_EQ(s.view().substr(250), "12345");
    s += 'x';
    EXPECT_EQ(s.size(), 255u);
    s.insert(0, "zz");
    EXPECT_EQ(s.size(), 255u);
    EXPECT_EQ(s.view().substr(0, 3), "zzb");
    EXPECT_EQ(s.view().substr(252), "123");
    s.resize(300, '-');
    EXPECT_EQ(s.size(), 255u);
}

TEST(ShortStringTest, EditingKeepsBytesExact) {
    ShortString s = "Hello";
    s.push_back(char(0xC4));  // CP437 line character
    EXPECT_EQ(s[5], 0xC4);
    EXPECT_EQ(s.at1(1), 'H');
    s.erase(1, 3);
    EXPECT_EQ(s, "Ho\xC4");
    s.erase(10);  // past the end: nothing
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.substr(1, 1), "o");
    EXPECT_TRUE(s.substr(9).empty());
    EXPECT_EQ(s.find('o'), 1u);
    EXPECT_EQ(s.find("zz"), ShortString::npos);
    ShortString copy = s;  // by value
    copy += "!";
    EXPECT_EQ(s, "Ho\xC4");
    EXPECT_EQ(copy + "?", "Ho\xC4!?");
}

TEST(ShortStringTest, RecordFieldsRoundTripAndNeverOverrun) {
    std::array<uint8_t, 8> field{};
    field.fill(0xEE);
    ShortString("abc").toField(field.data(), 7);
    EXPECT_EQ(field[0], 3);
    EXPECT_EQ(field[3], 'c');
    EXPECT_EQ(field[4], 0xEE);  // bytes past the text stay as they were
    EXPECT_EQ(ShortString::fromField(field.data(), 7), "abc");

    ShortString("too long for it").toField(field.data(), 7);
    EXPECT_EQ(field[0], 7);
    EXPECT_EQ(ShortString::fromField(field.data(), 7), "too lon");

    field[0] = 255;  // a corrupt length byte reads only the field's room
    EXPECT_EQ(ShortString::fromField(field.data(), 7).size(), 7u);
}

TEST(ShortStringTest, AnEmptyViewWithoutDataIsEmpty) {
    // std::string_view{} has a null data pointer; under UBSan a copy from it
    // would be reported even though it copies nothing.
    ShortString s{std::string_view{}};
    EXPECT_TRUE(s.empty());
    s.append(std::string_view{});
    s += "ab";
    s.append(std::string_view{});
    EXPECT_EQ(s, "ab");
}

}  // namespace
