// Screen files: which file a base name picks, the bytes that reach the
// caller, the line count behind the "More" pause, and files that cannot be
// read.
#include "term/screen_file.h"

#include <gtest/gtest.h>

#include "pc/cpu.h"
#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "sysop/sysop_fixture.h"

namespace {

using sysop_test::SysopTest;

session::DoorState& ds() { return session::doorState(); }

const std::string DIR = "C:\\PCE\\DISPLAY\\";
const std::string PROMPT = std::string("\x1B[s") + term::MORE_PROMPT;
const std::string BACK = "\x1B[u";

class ScreenFileTest : public SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        startRemote();
    }
    std::string show(const std::string& name, bool paging = false) {
        term::showScreenFile(runtime::ShortString(DIR + name), paging);
        return callerGot();
    }
    static std::string numberedLines(int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += "L" + std::to_string(100 + i) + "\r\n";
        return s;
    }
    // What the caller sees of numberedLines(n) with a pause after every
    // `every` lines (each answered with a key other than N).
    static std::string pagedLines(int n, int every) {
        std::string s;
        for (int i = 1; i <= n; ++i) {
            s += "L" + std::to_string(100 + i) + "\r\n";
            if (every > 0 && i % every == 0) s += PROMPT + BACK;
        }
        return s;
    }
};

TEST_F(ScreenFileTest, AnsiPicksAnsThenAscAndANamedFileAsItStands) {
    struct {
        bool ansi;
        bool ans, asc;
        const char* name;
        const char* shown;
    } cases[] = {
        {true, true, true, "WELCOME", "ans"},      {false, true, true, "WELCOME", "asc"},
        {true, false, true, "WELCOME", "asc"},     {false, true, false, "WELCOME", ""},
        {true, true, true, "WELCOME.ASC", "asc"},  {true, false, false, "WELCOME", ""},
        {false, false, false, "WELCOME.ANS", ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(board("DISPLAY/WELCOME.ANS"));
        std::filesystem::remove(board("DISPLAY/WELCOME.ASC"));
        if (c.ans) putDisplayScreen("WELCOME.ANS", "ans");
        if (c.asc) putDisplayScreen("WELCOME.ASC", "asc");
        ds().ansiMode = c.ansi;
        std::string want = *c.shown ? std::string(c.shown) + "\r\n" : "";
        EXPECT_EQ(show(c.name), want) << c.name << " ansi " << c.ansi << " ans " << c.ans
                                      << " asc " << c.asc;
    }
}

TEST_F(ScreenFileTest, BytesReachTheCallerAsTheFileHoldsThem) {
    struct {
        const char* what;
        std::string file, sent;
    } cases[] = {
        {"ABC, empty line, DEF", "ABC\r\n\r\nDEF\r\n", "ABC\r\n\r\nDEF\r\n"},
        {"last line without line end", "AB\r\nCD", "AB\r\nCD\r\n"},
        {"Ctrl-Z ends the file", "AB\x1A" "CD\r\n", "AB\r\n"},
        {"Ctrl-Z at a line start", "AB\r\n\x1A" "CD\r\n", "AB\r\n"},
        {"LF-only lines", "A\nB\nC\n", "A\nB\nC\n\r\n"},
        {"ANSI and codes untranslated", "\x1B[1;31m|04@X1F@USER@\r\n", "\x1B[1;31m|04@X1F@USER@\r\n"},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        putDisplayScreen("T.ASC", c.file);
        EXPECT_EQ(show("T.ASC"), c.sent) << c.what;
    }
    // A line goes out with its line end as one text when both fit, else in
    // pieces: lines around that length, one with a sequence across the cut.
    for (size_t length = 250; length <= 258; ++length) {
        std::string line;
        while (line.size() < length) line += char('A' + line.size() % 26);
        std::string withSequence = line;
        withSequence.replace(length - 8, 7, "\x1B[1;31m");
        const std::string file = line + "\r\n" + withSequence + "\r\nnext\r\n";
        putDisplayScreen("T.ASC", file);
        EXPECT_EQ(show("T.ASC"), file) << "lines of " << length;
    }
}

TEST_F(ScreenFileTest, PausesAfterScreenLengthLessOneLines) {
    struct {
        const char* what;
        std::string file;
        uint8_t screenLength;
        bool paging;
        std::string sent;
    } cases[] = {
        {"24 rows", numberedLines(50), 24, true, pagedLines(50, 23)},
        {"1 row", numberedLines(5), 1, true, pagedLines(5, 1)},
        {"0 rows never pauses", numberedLines(300), 0, true, pagedLines(300, 0)},
        {"paging off", numberedLines(50), 24, false, pagedLines(50, 0)},
        // The empty line's CR LF is sent as characters and completes no line.
        {"empty line not counted", "ABC\r\n\r\nDEF\r\n", 2, true,
         "ABC\r\n" + PROMPT + BACK + "\r\nDEF\r\n" + PROMPT + BACK},
        {"LF-only lines complete none before the end", "A\nB\nC\n", 2, true,
         "A\nB\nC\n\r\n" + PROMPT + BACK},
    };
    for (const auto& c : cases) {
        ds().userRecord.setScreenLength(c.screenLength);
        putDisplayScreen("P.ASC", c.file);
        line_->feed(std::string(60, ' '));  // the caller's answers, typed ahead
        EXPECT_EQ(show("P.ASC", c.paging), c.sent) << c.what;
        term::flushInput();
    }
}

TEST_F(ScreenFileTest, AnyKeyButNContinuesAndNStopsWithANewLine) {
    ds().userRecord.setScreenLength(2);
    putDisplayScreen("P.ASC", numberedLines(4));
    line_->feed("Y\r y");
    EXPECT_EQ(show("P.ASC", true), pagedLines(4, 1));

    putDisplayScreen("P.ASC", numberedLines(10));
    line_->feed("nxyz");  // the rest is typed ahead and must not survive the stop
    EXPECT_EQ(show("P.ASC", true), numberedLines(1) + PROMPT + "\r\n");
    EXPECT_FALSE(comm::charReady(term::outputState().port));
}

// Counts the opens of a file by DOS function 3Dh, passing them on.
int g_opens = 0;
pc::FarPtr g_oldDos;
void countingDos(pc::Regs& r) {
    if (r.ah() == 0x3D) ++g_opens;
    pc::farCall(g_oldDos, r);
}

TEST_F(ScreenFileTest, FileLockedAgainstReadingCountsAsMissingAfter101Tries) {
    putDisplayScreen("LOCKED.ASC", "secret\r\n");
    uint16_t holder = 0;
    constexpr uint8_t READ_DENY_ALL = 0x10;
    ASSERT_EQ(runtime::dosOpen(DIR + "LOCKED.ASC", READ_DENY_ALL, holder), 0);
    g_opens = 0;
    g_oldDos = pc::getVector(0x21);
    pc::setVector(0x21, pc::installStub(countingDos));
    EXPECT_EQ(show("LOCKED.ASC"), "");
    pc::setVector(0x21, g_oldDos);
    EXPECT_EQ(g_opens, term::SCREEN_OPEN_ATTEMPTS);
    runtime::dosClose(holder);
    EXPECT_EQ(show("LOCKED.ASC"), "secret\r\n");
}

TEST_F(ScreenFileTest, CarrierLossEndsTheDisplayQuietly) {
    putDisplayScreen("LONG.ASC", numberedLines(200));
    sysop_test::DtrLine* line = line_;
    pc::addPump([line] {
        if (line->sent().find("L120") != std::string::npos) line->setCarrier(false);
    });
    runtime::HaltResult r = runtime::catchHalt([] { term::showScreenFile(runtime::ShortString(DIR + "LONG.ASC"), false); });
    // Either the display stops at its own carrier test or the next text's
    // test ends the program; it never runs on to the end of the file.
    EXPECT_TRUE(!r.halted || r.exitCode == 99);
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(cells(row).find("L300"), std::string::npos);
}

}  // namespace
