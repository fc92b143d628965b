/*
 * Formats numbers, clock readings and colour attributes as short texts, and reads numbers back
 * from text. Nothing is kept between calls, so the routines can be called in any order. Decimal
 * output without padding goes through appendDecimal, and both text-to-number routines share
 * parseLong and differ only in how they narrow its result. The date and time texts read the clock
 * separately, so a pair taken around midnight may not belong together.
 */
#include "term/text_routines.h"

#include <cstdio>

#include "runtime/dos_services.h"

namespace term {

// dateText indexes this table by day of the week and takes the first three letters for its 'M'
// form, so order and a minimum length of three both matter.
const char* const DAY_NAMES[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const MONTH_NAMES[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

namespace {

// Appends the decimal digits of v (no sign handling beyond a leading '-').
void appendDecimal(ShortString& out, int64_t v) {
    // The longest 64-bit value takes a sign, 19 digits and the terminator, 21 bytes, so the text
    // is never cut and n is its true length.
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    out.append(std::string_view(buf, size_t(n)));
}

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The 32-bit reading shared by textToInt and textToLong; false when the text
// is not a number. Hex digits give the 32-bit pattern ("$FFFFFFFF" is -1);
// a decimal value outside the 32-bit range is not a number.
bool parseLong(const ShortString& text, int32_t& result) {
    size_t i = 0, n = text.size();
    while (i < n && text[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Stops an empty text, one of blanks only and a lone sign, so text[i] below exists.
    if (i == n) return false;
    int64_t value = 0;
    if (text[i] == '$') {
        // Refuses a bare "$" and more than eight digits, leading zeros included, which keeps the
        // value within 32 bits.
        if (++i == n || n - i > 8) return false;
        for (; i < n; ++i) {
            int d = hexValue(text[i]);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        uint32_t bits = uint32_t(value);
        // Negating as unsigned wraps instead of overflowing: "-$1" gives the pattern FFFFFFFF,
        // which is -1.
        result = int32_t(negative ? 0u - bits : bits);
        return true;
    }
    for (; i < n; ++i) {
        uint8_t c = text[i];
        // Trailing blanks are refused too: "12 " is not a number.
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Lets 2147483648 through because it is valid after a minus; without one, the test after
        // the loop refuses it. Testing at every digit also keeps a long run of digits from
        // overflowing the 64-bit value.
        if (value > int64_t(INT32_MAX) + 1) return false;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return false;
    result = int32_t(value);
    return true;
}

}  // namespace

ShortString numberToText(int32_t value, uint8_t width) {
    ShortString digits;
    appendDecimal(digits, value);
    // Returning here keeps the subtraction below from wrapping around when the number is wider
    // than the field.
    if (digits.size() >= width) return digits;
    ShortString out;
    out.resize(width - digits.size(), ' ');
    return out.append(digits);
}

ShortString realToText(double value, uint8_t width, uint8_t decimals) {
    char buf[640];
    int n = std::snprintf(buf, sizeof buf, "%*.*f", int(width), int(decimals), value);
    if (n < 0) return {};
    // snprintf returns the length it wanted to write, not what fitted, hence the limit.
    return ShortString(std::string_view(buf, std::min<size_t>(size_t(n), sizeof buf - 1)));
}

int32_t textToLong(const ShortString& text) {
    int32_t v = 0;
    return parseLong(text, v) ? v : 0;
}

int16_t textToInt(const ShortString& text) {
    int32_t v = 0;
    // Values beyond 16 bits wrap rather than fail: "65535" gives -1 and "70000" gives 4464.
    return parseLong(text, v) ? int16_t(uint16_t(uint32_t(v))) : 0;
}

ShortString twoDigitText(int32_t value) {
    ShortString s;
    appendDecimal(s, value);
    if (s.size() == 1) s.insert(0, "0");
    return s;
}

ShortString padRight(const ShortString& text, uint8_t width, char fill) {
    ShortString out = text.substr(0, width);
    out.resize(width, fill);
    return out;
}

ShortString centreText(const ShortString& text, uint8_t width, char fill) {
    ShortString out;
    out.resize(width, fill);
    size_t len = text.size();
    if (len <= width) {
        // Three characters in a width of 6 start at index 1, leaving one fill on the left and two
        // on the right.
        size_t at = (width - len) / 2;
        for (size_t i = 0; i < len; ++i) out[at + i] = text[i];
    } else {
        size_t cut = (len - width) / 2;  // the odd character goes off the right
        for (size_t i = 0; i < width; ++i) out[i] = text[cut + i];
    }
    return out;
}

ShortString leftChars(const ShortString& text, uint8_t count) { return text.substr(0, count); }

ShortString ruleText(uint8_t count) {
    ShortString rule;
    rule.resize(count, RULE_CHAR);
    return rule;
}

ShortString upperText(ShortString text) {
    for (size_t i = 0; i < text.size(); ++i) text[i] = upperChar(text[i]);
    return text;
}

ShortString timeText(char form) {
    const runtime::DosTime t = runtime::dosTime();
    ShortString out;
    const bool twelveHour = form == 'U' || form == 'u';
    const char* suffix = "";
    int hour = t.hour;
    // 13 becomes " 1" and 22 becomes "10"; noon is not reduced and gets its suffix in the other
    // branch.
    if (twelveHour && hour > 12) {
        hour -= 12;
        if (hour < 10) out += ' ';
        suffix = " p.m.";
    } else if (twelveHour) {
        suffix = hour == 12 ? " p.m." : " a.m.";
    }
    appendDecimal(out, hour);
    out += ':';
    out += twoDigitText(t.minute);
    out += ':';
    out += twoDigitText(t.second);
    out += suffix;
    return out;
}

ShortString dateText(char form) {
    const runtime::DosDate d = runtime::dosDate();
    const char* day = DAY_NAMES[d.dayOfWeek % 7];
    const ShortString month = twoDigitText(d.month), dayOfMonth = twoDigitText(d.day);
    auto joined = [](const ShortString& a, char separator, const ShortString& b,
                     const ShortString& c) {
        return a + separator + b.view() + separator + c.view();
    };
    switch (form) {
    case 'L': case 'l': {
        ShortString out(day);
        out += ' ';
        // Month 1 maps to index 0 and month 12 to 11; the remainder keeps the index inside the
        // table.
        out += MONTH_NAMES[(d.month + 11) % 12];
        out += ' ';
        appendDecimal(out, d.day);
        out += ", ";
        appendDecimal(out, d.year);
        return out;
    }
    case 'M': case 'm':
        return ShortString(std::string_view(day, 3)) + ' ' +
               joined(numberToText(d.year), '-', month, dayOfMonth).view();
    case 'U': case 'u': return joined(month, '/', dayOfMonth, twoDigitText(d.year % 100));
    default: return joined(twoDigitText(d.year % 100), '-', month, dayOfMonth);
    }
}

// For 0x8C, blink is taken off first, leaving 12, then brightness, leaving 4, whose digit is 1:
// ESC[5;1;31.
ShortString attrToAnsi(uint8_t attr) {
    ShortString out;
    out += ESC;
    out += '[';
    if (attr >= 128) {
        out += "5;";
        attr = uint8_t(attr - 128);
    } else {
        // Code 0 resets earlier attributes, so it has to come before the brightness code.
        out += "0;";
    }
    if (attr > 7) {
        out += "1;";
        attr = uint8_t(attr - 8);
    }
    out += '3';
    // A background in the attribute has no place in this sequence (the
    // caller adds it with backgroundToAnsi); only the colour bits count.
    out += ansiColourDigit(attr);
    return out;
}

// Colour 1 gives ";44" when continuing, so it can follow attrToAnsi directly; the closing "m" is
// still left to the caller.
ShortString backgroundToAnsi(uint8_t colour, bool continues) {
    ShortString out;
    if (continues) {
        out += ";4";
    } else {
        out += ESC;
        out += "[4";
    }
    out += ansiColourDigit(colour);
    return out;
}

}  // namespace term
