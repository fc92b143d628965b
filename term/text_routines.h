// The small text routines every module of the kit leans on: numbers to text
// and back, padding and centring, the texts of the date and time, and the
// conversion of PC text attributes into ANSI colour sequences.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace term {

using runtime::ShortString;

constexpr char BEL = 7;
constexpr char ESC = 27;
// CP437's single horizontal line, the character the kit draws rules with.
constexpr char RULE_CHAR = char(0xC4);

// The ANSI colour digit of PC colour c (0..7) is ANSI_COLOUR_DIGITS[c]; the
// PC and ANSI orders differ in that red and blue (and cyan and brown) swap.
constexpr char ANSI_COLOUR_DIGITS[] = "04261537";
// The same permutation read backwards: ANSI colour n is PC colour
// PC_COLOUR_OF_ANSI[n]. The table is its own inverse.
constexpr uint8_t PC_COLOUR_OF_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr char ansiColourDigit(uint8_t pcColour) { return ANSI_COLOUR_DIGITS[pcColour & 7]; }

// Decimal, right-aligned with blanks in `width`; a longer number is not cut.
ShortString numberToText(int32_t value, uint8_t width = 0);
// Fixed-point decimal with `decimals` places, right-aligned in `width`.
ShortString realToText(double value, uint8_t width, uint8_t decimals);
// Reads leading blanks, an optional sign, then decimal digits or "$" and hex
// digits; anything else (including an empty text) is "not a number" and
// gives 0. textToInt reads 32 bits and keeps the low 16.
int16_t textToInt(const ShortString& text);
int32_t textToLong(const ShortString& text);
// "05" for 5, "42" for 42, "123" for 123.
ShortString twoDigitText(int32_t value);
// Exactly `width` characters: cut, or filled on the right.
ShortString padRight(const ShortString& text, uint8_t width, char fill = ' ');
// Exactly `width` characters with the text in the middle; the odd fill (or
// the odd cut of a text wider than `width`) falls on the right.
ShortString centreText(const ShortString& text, uint8_t width, char fill = ' ');
ShortString leftChars(const ShortString& text, uint8_t count);
// `count` rule characters.
ShortString ruleText(uint8_t count);
// Only a..z change; CP437 letters above 127 stay as they are.
constexpr uint8_t upperChar(uint8_t c) {
    return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c;
}
ShortString upperText(ShortString text);

// The current time: form 'U' (either case) on the 12-hour clock with a.m. and
// p.m., any other letter on the 24-hour clock ("9:05:07").
ShortString timeText(char form);
// The current date: 'L' "Monday December 21, 2026", 'M' "Mon 2026-12-21",
// 'U' "12/21/26", any other letter "26-12-21". Letters in either case.
ShortString dateText(char form);

constexpr uint8_t NAME_CAPACITY = 9;
extern const char* const DAY_NAMES[7];     // Sunday first
extern const char* const MONTH_NAMES[12];  // January first

// ESC "[" + "5;" or "0;" + "1;" when bright + "3" + colour digit, without the
// final "m": callers go on with a background or close the sequence themselves.
ShortString attrToAnsi(uint8_t attr);
// ";4" + digit when continuing a sequence already begun, else ESC "[4" + digit.
ShortString backgroundToAnsi(uint8_t colour, bool continues);

}  // namespace term
