/*
 * Checks the two in-place translators that turn colour codes in text into ANSI sequences: pipe
 * codes such as |04 and X codes such as @X1E. Two functions build the expected sequence of a code
 * from rules, and loops compare them with the translators over the whole range. Tables of literal
 * results then cover malformed input and cross-check the rules. The node colours among the
 * expected values come from the shared door state, which the fixture fills before each test, so
 * those functions are meaningful only inside its tests.
 */
#include "term/colour_codes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/module_reset.h"
#include "session/door_state.h"

using runtime::ShortString;
using namespace term;

namespace {

// PC colours carry blue in bit 0 and red in bit 2, ANSI the reverse, so 1 becomes 4 and 6 becomes
// 3. The index must be 0 to 7; callers subtract their row's base first.
const char* const A = "04261537";  // ANSI digit of PC colour c

std::string esc(const std::string& body) { return "\x1b[" + body; }

class ColourCodes : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first so that it cannot undo the settings below. The four colours differ
        // so that a mixed-up slot shows, and the third is no escape sequence at all, which proves
        // plain insertion.
        runtime::resetModules();
        session::doorState().ansiMode = true;
        auto& cfg = session::doorState().nodeConfig;
        cfg.setColour1("\x1b[0;37m");
        cfg.setColour2("\x1b[1;34");  // stored without "m": inserted as it is
        cfg.setColour3("C3");
        cfg.setColour4("\x1b[0;34m");
    }
    void TearDown() override { runtime::resetModules(); }

    static std::string pipes(const std::string& in) {
        ShortString s(in);
        translatePipeCodes(s);
        return s.str();
    }
    static std::string xcodes(const std::string& in) {
        ShortString s(in);
        translateXCodes(s);
        return s.str();
    }
};

// ---------------------------------------------------------------------------
// Pipe codes

// The sequence of every pipe value, built from the rows of the pipe table.
std::string expectedPipe(int n) {
    // Each row subtracts its base: 14 gives A[6], hence 0;1;33. Values between the rows (16 to 19,
    // 36 to 39, 48 to 50, 55 to 59) still count as codes but give an empty string, so they vanish
    // from the text.
    const auto& cfg = session::doorState().nodeConfig;
    if (n <= 7) return esc(std::string("0;3") + A[n] + "m");
    if (n <= 15) return esc(std::string("0;1;3") + A[n - 8] + "m");
    if (n >= 20 && n <= 27) return esc(std::string("5;3") + A[n - 20] + "m");
    if (n >= 28 && n <= 35) return esc(std::string("5;1;3") + A[n - 28] + "m");
    if (n >= 40 && n <= 47) return esc(std::string("4") + A[n - 40] + "m");
    if (n == 51) return cfg.colour1().str();
    if (n == 52) return cfg.colour2().str();
    if (n == 53) return cfg.colour3().str();
    if (n == 54) return cfg.colour4().str();
    return "";
}

TEST_F(ColourCodes, EveryPipeValueMatchesItsRow) {
    // 59 is the last value taken as a code; |70 in the table below stays as text. The angle
    // brackets show that exactly the code's three characters are replaced.
    for (int n = 0; n <= 59; ++n) {
        char code[4];
        std::snprintf(code, sizeof code, "|%02d", n);
        EXPECT_EQ(pipes(std::string("<") + code + ">"), "<" + expectedPipe(n) + ">") << code;
    }
}

TEST_F(ColourCodes, PipeExamples) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"|04", esc("0;31m")},
        {"|14", esc("0;1;33m")},
        {"|20", esc("5;30m")},
        {"|41", esc("44m")},
        {"|45", esc("45m")},
        {"|15Hello", esc("0;1;37m") + "Hello"},
        {"a|19b|36c|55d|16|50", "abcd"},
        {"|51", "\x1b[0;37m"},
        {"|52x", "\x1b[1;34x"},
        // Not pipe codes: the bar and what follows stay.
        {"end|", "end|"},
        {"|6x", "|6x"},
        {"|70", "|70"},
        {"|4a", "|4a"},
        {"|4", "|4"},
        {"||01", "|" + esc("0;34m")},
        {"|||", "|||"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pipes(c.in), c.out) << c.in;
}

TEST_F(ColourCodes, WithoutAnsiCodesVanish) {
    session::doorState().ansiMode = false;
    // The C after @X1F is a hex digit too, but a code takes just two, so it stays.
    ShortString s("A|04B@X1FC");
    translatePipeCodes(s);
    translateXCodes(s);
    EXPECT_EQ(s.str(), "ABC");
    // Node colours vanish as well, while |6x stays because it is not a code.
    EXPECT_EQ(pipes("|51x|6x"), "x|6x");
}

TEST_F(ColourCodes, GrowthIsCutAt255) {
    std::string in;
    // In full the result would be 60 * 9 = 540 characters.
    for (int i = 0; i < 60; ++i) in += "|14";  // 180 characters, each code grows to 9
    std::string out = pipes(in);
    ASSERT_EQ(out.size(), 255u);
    EXPECT_EQ(out.substr(0, 9), esc("0;1;33m"));
}

// ---------------------------------------------------------------------------
// X codes: the whole table of 160 codes against the rows of the table.

// `has` is false for a code without an entry.
std::string expectedX(int hi, int lo, bool& has) {
    const auto& cfg = session::doorState().nodeConfig;
    has = true;
    if (hi == 0) {
        // Background 0 is not written as a 40; a reset stands in front of the foreground instead.
        if (lo < 8) return esc("0m") + esc(std::string("0;3") + A[lo] + "m");
        return esc("0m") + esc(std::string("1;3") + A[lo - 8] + "m");
    }
    if (hi <= 7) {
        if (lo < 8) return esc(std::string("0;3") + A[lo] + ";4" + A[hi] + "m");
        if (lo < 15) return esc(std::string("1;3") + A[lo - 8] + ";4" + A[hi] + "m");
        // Foreground 15 breaks the row's pattern: no foreground digit is sent, so @X4F gives
        // 0;1;41.
        return esc(std::string("0;1;4") + A[hi] + "m");
    }
    if (hi == 8) {
        if (lo < 8) return esc(std::string("0;3") + A[lo] + "m") + esc("5m");
        if (lo == 8) return esc("1;30m") + esc("5m");
        // Foregrounds 9 to 15 lose their brightness here, so @X89 gives the same as @X81; 8 alone
        // keeps the 1.
        return esc(std::string("0;3") + A[lo - 8] + "m") + esc("5m");
    }
    switch (lo) {
    case 0: return esc("00m");
    case 1: return cfg.colour1().str();
    case 2: return cfg.colour2().str();
    case 3: return cfg.colour3().str();
    case 4: return cfg.colour4().str();
    }
    has = false;
    return "";
}

TEST_F(ColourCodes, WholeXCodeTable) {
    const char* hex = "0123456789ABCDEF";
    int entries = 0;
    for (int hi = 0; hi <= 9; ++hi) {
        for (int lo = 0; lo < 16; ++lo) {
            bool has = false;
            std::string expected = expectedX(hi, lo, has);
            entries += has;
            std::string code = std::string("@X") + char('0' + hi) + hex[lo];
            EXPECT_EQ(xcodes("<" + code + ">"), "<" + expected + ">") << code;
            // Just the x changes case. Lower-case hex letters form a code without an entry, as
            // @x1fb shows in the examples.
            std::string small = std::string("@x") + char('0' + hi) + hex[lo];
            EXPECT_EQ(xcodes(small), expected) << small;
        }
    }
    // Rows 0 to 8 are full, 9 * 16 = 144, and row 9 adds five. The other 11 codes, @X95 to @X9F,
    // vanish.
    EXPECT_EQ(entries, 149);
}

TEST_F(ColourCodes, XCodeExamples) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"@X07", esc("0m") + esc("0;37m")},
        {"@X1E", esc("1;33;44m")},
        {"@X4F", esc("0;1;41m")},
        {"@X8C", esc("0;31m") + esc("5m")},
        {"@X89", esc("0;34m") + esc("5m")},
        {"@X81", esc("0;34m") + esc("5m")},
        {"@X88", esc("1;30m") + esc("5m")},
        {"@X90", esc("00m")},
        {"@X91", "\x1b[0;37m"},
        {"@X92", "\x1b[1;34"},
        {"@x0A", esc("0m") + esc("1;32m")},
        // Codes without an entry vanish.
        {"a@X96b", "ab"},
        {"a@X9Fb", "ab"},
        {"a@X0ab", "ab"},
        {"a@x1fb", "ab"},
        // Not X codes: pass unchanged.
        {"@XA0", "@XA0"},
        {"@X", "@X"},
        {"@X1", "@X1"},
        {"x@", "x@"},
        {"@X0G", "@X0G"},
        {"@Y01", "@Y01"},
        {"mail me@home", "mail me@home"},
        {"@USERNAME@", "@USERNAME@"},
        {"@@X07", "@" + esc("0m") + esc("0;37m")},
    };
    // The first place takes 0 to 9 and the second a hex digit, so @XA0 and @X0G stay as text.
    for (const Case& c : cases) EXPECT_EQ(xcodes(c.in), c.out) << c.in;
}

TEST_F(ColourCodes, PipeCodesAreNotXCodesAndBackAgain) {
    // Each pass knows only its own codes.
    EXPECT_EQ(xcodes("|04"), "|04");
    // A pass that took X codes as well would return the two sequences listed for @X07 above.
    EXPECT_EQ(pipes("@X07"), "@X07");
}

}  // namespace
