/*
 * Pins down the text helpers: reading numbers, formatting them to a width, padding and centring,
 * ANSI colour sequences, and the texts of time and date. The first groups are tables of input and
 * expected output with no state between them. The clock tests need an order: the machine is
 * booted, the manual clock is set to a moment, and only then is the text asked for, since timeText
 * and dateText take just a form letter and get the moment from the clock.
 */
#include "term/text_routines.h"

#include <gtest/gtest.h>

#include "pc/clock.h"
#include "pc/machine.h"

using runtime::ShortString;
using namespace term;

namespace {

struct ParseCase {
    const char* text;
    int32_t value;
};

// Hex may fill the 32 bits, so $FFFFFFFF is -1, while decimal 2147483648 is one past the limit and
// gives 0. Blanks may lead but not follow: " 42" is 42, "42 " is 0.
TEST(TextToLong, ReadsDecimalHexSignAndLeadingBlanks) {
    const ParseCase cases[] = {
        {"42", 42},         {" 42", 42},     {"   -17", -17},    {"+8", 8},
        {"$1F", 31},        {"$ff", 255},    {"-$10", -16},     {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},          {"-2147483648", INT32_MIN},
        {"0", 0},           {"007", 7},
        // Not numbers: all give 0.
        {"", 0},            {" ", 0},        {"12a", 0},        {"42 ", 0},
        {"a12", 0},         {"$", 0},        {"-", 0},          {"$1G", 0},
        {"1 2", 0},         {"2147483648", 0}, {"$123456789", 0}, {"--1", 0},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(textToLong(c.text), c.value) << '"' << c.text << '"';
}

// 65537 is $10001, whose low half is 1. 65535 is $FFFF, which is -1 as a signed 16-bit number.
// Text that is no number gives 0 here too.
TEST(TextToInt, KeepsTheLow16BitsOfThe32BitReading) {
    const ParseCase cases[] = {
        {"$1F", 31}, {"12a", 0}, {" 42", 42}, {"65536", 0}, {"65537", 1},
        {"65535", -1}, {"-3", -3}, {"$12345", 0x2345}, {"", 0},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(textToInt(c.text), c.value) << '"' << c.text << '"';
}

// The width is a minimum: 42 in 5 gets three blanks, while 123456 in 3 keeps its six digits.
TEST(NumberToText, RightAlignsAndNeverCuts) {
    EXPECT_EQ(numberToText(42, 0).str(), "42");
    EXPECT_EQ(numberToText(42, 5).str(), "   42");
    EXPECT_EQ(numberToText(-42, 4).str(), " -42");
    EXPECT_EQ(numberToText(123456, 3).str(), "123456");
    EXPECT_EQ(numberToText(INT32_MIN, 0).str(), "-2147483648");
}

// "2.500" has five characters, so a width of 8 puts three blanks before it. With no decimals the
// point goes as well.
TEST(RealToText, FixedDecimalsRightAligned) {
    EXPECT_EQ(realToText(3.14159, 0, 2).str(), "3.14");
    EXPECT_EQ(realToText(2.5, 8, 3).str(), "   2.500");
    EXPECT_EQ(realToText(-1.0, 0, 0).str(), "-1");
}

TEST(TwoDigitText, PadsOnlyOneDigit) {
    EXPECT_EQ(twoDigitText(0).str(), "00");
    EXPECT_EQ(twoDigitText(7).str(), "07");
    EXPECT_EQ(twoDigitText(42).str(), "42");
    EXPECT_EQ(twoDigitText(123).str(), "123");
}

// The width is exact here, unlike in numberToText, so longer text loses its end and width 0 leaves
// nothing.
TEST(PadRight, CutsOrFillsToExactWidth) {
    EXPECT_EQ(padRight("ABC", 6, '.').str(), "ABC...");
    EXPECT_EQ(padRight("ABCDEF", 3, '.').str(), "ABC");
    EXPECT_EQ(padRight("", 2, ' ').str(), "  ");
    EXPECT_EQ(padRight("AB", 0, ' ').str(), "");
}

// An odd column falls on the right in both directions: "ABC" in 8 gets two dashes before and three
// after, and "ABCDEF" in 3 loses one character before and two after.
TEST(CentreText, PlacesTheTextInTheMiddle) {
    struct Case {
        const char* text;
        uint8_t width;
        const char* expected;
    } cases[] = {
        {"ABC", 9, "---ABC---"},
        {"ABC", 8, "--ABC---"},    // (8-3) div 2 + 1 = position 3
        {"ABC", 3, "ABC"},
        {"", 4, "----"},
        {"ABCDEFG", 3, "CDE"},     // cut equally at both ends
        {"ABCDEF", 3, "BCD"},      // the odd character goes off the right
        {"ABC", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(centreText(c.text, c.width, '-').str(), c.expected) << c.text << " in " << int(c.width);
}

TEST(LeftAndUpper, SimpleCases) {
    EXPECT_EQ(leftChars("HELLO", 3).str(), "HEL");
    EXPECT_EQ(leftChars("HI", 5).str(), "HI");
    // The brace is the character right after z, so it catches a range that runs one too far.
    EXPECT_EQ(upperText("john doe-42 z{").str(), "JOHN DOE-42 Z{");
    ShortString cp437;
    cp437 += char(0x84);  // a-umlaut stays: only a..z are letters here
    EXPECT_EQ(upperText(cp437).str(), cp437.str());
}

// The low three bits pick the colour, 8 adds ";1", and 128 starts with 5 instead of 0. So 128 + 12
// is blinking, bright (8) and red (4), which ANSI numbers 1: "5;1;31".
TEST(AttrToAnsi, ForegroundRuleWithoutFinalM) {
    struct Case {
        uint8_t attr;
        const char* expected;
    } cases[] = {
        {7, "\x1b[0;37"},        {14, "\x1b[0;1;33"},    {128 + 2, "\x1b[5;32"},
        {128 + 12, "\x1b[5;1;31"}, {128, "\x1b[5;30"},   {0, "\x1b[0;30"},
        {1, "\x1b[0;34"},        {9, "\x1b[0;1;34"},     {15, "\x1b[0;1;37"},
        {11, "\x1b[0;1;36"},
    };
    for (const Case& c : cases) EXPECT_EQ(attrToAnsi(c.attr).str(), c.expected) << int(c.attr);
}

// The continued form starts with a semicolon so that it can follow attrToAnsi, which leaves its
// sequence open: attribute 14 and background 4 join to "\x1b[0;1;33;41".
TEST(BackgroundToAnsi, ContinuedOrBegun) {
    EXPECT_EQ(backgroundToAnsi(1, false).str(), "\x1b[44");
    EXPECT_EQ(backgroundToAnsi(4, true).str(), ";41");
    EXPECT_EQ(backgroundToAnsi(6, true).str(), ";43");
    EXPECT_EQ(backgroundToAnsi(0, false).str(), "\x1b[40");
}

// PC and ANSI colours differ by swapping bits 0 and 2, so 1 becomes 4 and 4 becomes 1. Swapping
// twice gives the start again, which lets one table serve both directions.
TEST(ColourDigits, TableIsItsOwnInverse) {
    for (uint8_t c = 0; c < 8; ++c) {
        EXPECT_EQ(PC_COLOUR_OF_ANSI[ansiColourDigit(c) - '0'], c);
        EXPECT_EQ(ansiColourDigit(PC_COLOUR_OF_ANSI[c]) - '0', c);
    }
}

// ---------------------------------------------------------------------------
// Texts of the clock, at fixed moments of the manual clock.

pc::DateTime at(uint16_t y, uint8_t mo, uint8_t d, uint8_t dow, uint8_t h, uint8_t mi, uint8_t s) {
    pc::DateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    // Counted from 0 for Sunday, and not worked out from the date, so a case must give the weekday
    // that belongs to its date.
    t.dayOfWeek = dow;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// The texts read the clock through DOS, as the door does.
class ClockTexts : public ::testing::Test {
protected:
    void SetUp() override { pc::bootForTest(); }
    // The clock setting outlives the fixture object, so the real clock is put back for whatever
    // test runs next.
    void TearDown() override { pc::clockUseReal(); }
    void setClock(const pc::DateTime& t) { pc::clockUseManual(t, 0); }
};

// U in either case selects twelve hours; the other letters give the 24-hour form without a leading
// zero. From 13 on, 12 is taken off and the hour is padded to two places: 14 gives " 2". Morning
// hours are not padded, and midnight stays 0.
TEST_F(ClockTexts, TimeForms) {
    struct Case {
        uint8_t h, m, s;
        char form;
        const char* expected;
    } cases[] = {
        {9, 5, 7, 'P', "9:05:07"},         {14, 30, 0, ' ', "14:30:00"},
        {0, 0, 9, 'x', "0:00:09"},         {23, 59, 59, 'P', "23:59:59"},
        {14, 5, 7, 'U', " 2:05:07 p.m."},  {23, 1, 2, 'u', "11:01:02 p.m."},
        {12, 0, 0, 'U', "12:00:00 p.m."},  {0, 15, 30, 'U', "0:15:30 a.m."},
        {9, 5, 7, 'u', "9:05:07 a.m."},    {11, 59, 59, 'U', "11:59:59 a.m."},
    };
    for (const Case& c : cases) {
        setClock(at(2026, 12, 21, 1, c.h, c.m, c.s));
        EXPECT_EQ(timeText(c.form).str(), c.expected) << int(c.h) << ':' << int(c.m) << " " << c.form;
    }
}

// L, M and U work in either case. S and the blank both give the short year-first form, with the
// year cut to two digits: 2005 becomes 05.
TEST_F(ClockTexts, DateForms) {
    struct Case {
        pc::DateTime when;
        char form;
        const char* expected;
    } cases[] = {
        {at(2026, 12, 21, 1, 10, 0, 0), 'L', "Monday December 21, 2026"},
        {at(2026, 12, 21, 1, 10, 0, 0), 'l', "Monday December 21, 2026"},
        {at(2026, 3, 5, 4, 10, 0, 0), 'L', "Thursday March 5, 2026"},
        {at(2026, 12, 21, 1, 10, 0, 0), 'M', "Mon 2026-12-21"},
        {at(2026, 3, 5, 4, 10, 0, 0), 'm', "Thu 2026-03-05"},
        {at(2026, 12, 21, 1, 10, 0, 0), 'U', "12/21/26"},
        {at(2005, 3, 5, 6, 10, 0, 0), 'u', "03/05/05"},
        {at(2026, 12, 21, 1, 10, 0, 0), 'S', "26-12-21"},
        {at(2000, 1, 2, 0, 10, 0, 0), ' ', "00-01-02"},
    };
    for (const Case& c : cases) {
        setClock(c.when);
        EXPECT_EQ(dateText(c.form).str(), c.expected) << c.form;
    }
}

TEST(Names, FitTheirCapacity) {
    for (const char* d : DAY_NAMES) EXPECT_LE(std::string_view(d).size(), NAME_CAPACITY);
    for (const char* m : MONTH_NAMES) EXPECT_LE(std::string_view(m).size(), NAME_CAPACITY);
}

}  // namespace
