/*
 * Tests how names between at signs are replaced in a text by values from the door state, the clock
 * and two data files. The fixture boots an emulated machine with a temporary directory as drive C,
 * stops the clock at a fixed moment and fills the user record and node configuration. Tests then
 * pass strings through expand, which lets replaceMacros edit a ShortString in place and returns
 * the result. Screen clears go to a counting hook in file-level variables, so a test that counts
 * them sets the counter back between steps.
 */
#include "term/macros.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/video.h"
#include "runtime/crt.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "sysop/startup.h"
#include "term/local_screen.h"
#include "term/output.h"

using runtime::ShortString;
using namespace term;
namespace fs = std::filesystem;

namespace {

int clearCalls = 0;
std::string textAtClear;  // the text being expanded when the screen was cleared
// Points at a local of expand, so it may be non-null only while replaceMacros runs; recordClear
// would otherwise read a string that is gone.
ShortString* expanding = nullptr;

// Copies the text at the moment of the call, because replaceMacros goes on editing the same string
// and a later look would show only the final result.
void recordClear() {
    ++clearCalls;
    if (expanding) textAtClear = expanding->str();
}

class Macros : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("macros_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pc::Config cfg;
        cfg.drives[0] = dir_.string();
        pc::bootForTest(cfg);
        pc::DateTime t;
        t.year = 2026;
        t.month = 12;
        t.day = 21;
        t.dayOfWeek = 1;
        t.hour = 9;
        t.minute = 5;
        t.second = 7;
        // With the clock held, @DATE@ and @TIME@ have one right answer each: Mon 2026-12-21 and
        // 9:05:07, the hour without a leading zero.
        pc::clockUseManual(t, 0);

        runtime::resetModules();
        sysop::connectLayers();
        // Set after the reset and the connecting of the layers, so that neither can put another
        // clear function over the hook.
        macroState().clearScreen = recordClear;
        clearCalls = 0;
        textAtClear.clear();
        auto& s = session::doorState();
        s.bbsDirectory = "C:\\";
        auto& u = s.userRecord;
        u.setUserName("JOHN DOE");
        u.setLocation("Springfield");
        u.setPhoneNumber("555-0100");
        u.setLastCallTime("21:14");
        u.setLastCallDate("12-20-26");
        // Too large for a signed 16-bit number: a signed conversion would print -5536 instead of
        // 60000.
        u.setSecurityLevel(60000);
        u.setLastConference(3);
        u.setMessagesPosted(11);
        u.setMessagesReceived(12);
        u.setUploads(13);
        u.setDownloads(14);
        u.setRatio(15);
        u.setRatioType(1);
        u.setComputerType(2);
        u.setTimePerDay(90);
        u.setTopUploadCps(1600);
        u.setTopDownloadCps(1700);
        // Negative, so the sign has to survive: an unsigned conversion would not print -5.
        u.setDownloadBytesToday(-5);
        u.setUploadBytes(123456);
        u.setDownloadBytes(2000000000);
        u.setTotalCalls(77);
        u.setTimeLeft(45);
        u.setNodeNumber(4);
        u.setBaudRate(28800);
        u.setConference(2);
        auto& c = s.nodeConfig;
        c.setBoardName("The Lore Sieve");
        c.setSysopName("Ada");
        c.setBbsLocation("Basement");
        c.setComputerTypeName(2, "IBM PC/AT");
    }
    // The manual clock outlives the fixture object, so real time is put back here for whatever
    // test runs next.
    void TearDown() override {
        runtime::resetModules();
        pc::clockUseReal();
        fs::remove_all(dir_);
    }

    static std::string expand(const std::string& in) {
        ShortString s(in);
        expanding = &s;
        replaceMacros(s);
        expanding = nullptr;
        return s.str();
    }

    // Opening the stream truncates a file of the same name, so a shorter second version leaves no
    // bytes of the first behind.
    void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream f(dir_ / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    fs::path dir_;
};

TEST_F(Macros, EveryTableEntryGivesItsValue) {
    // In a local session @BAUD@ would give Local instead of 28800.
    session::doorState().localOnly = false;
    struct Case {
        const char* macro;
        const char* value;
    } cases[] = {
        {"@USERNAME@", "JOHN DOE"},     {"@LOCATION@", "Springfield"},
        {"@BOARDNAME@", "The Lore Sieve"}, {"@SYSOP@", "Ada"},
        {"@BBSLOCATION@", "Basement"},  {"@KITVERSION@", "2.67"},
        {"@SECLEVELS@", "60000"},       {"@PHONENR@", "555-0100"},
        {"@LASTTIME@", "21:14"},        {"@LASTDATE@", "12-20-26"},
        {"@LASTCONF@", "3"},            {"@MPOSTED@", "11"},
        {"@MRECIVED@", "12"},           {"@UPS@", "13"},
        {"@DOWNS@", "14"},              {"@RATIO@", "15"},
        {"@RATIOTYPE@", "files only"},  {"@COMPUTERTYPE@", "IBM PC/AT"},
        {"@TIMEDAY@", "90"},            {"@TOPUPCPS@", "1600"},
        {"@TOPDOWNCPS@", "1700"},       {"@DOWNBDAY@", "-5"},
        {"@UPK@", "123456"},            {"@DOWNK@", "2000000000"},
        {"@CALLS@", "77"},              {"@TIMELEFT@", "45"},
        {"@DATE@", "Mon 2026-12-21"},   {"@TIME@", "9:05:07"},
        {"@NODENR@", "4"},              {"@BAUD@", "28800"},
        {"@MOREOFF@", ""},              {"@MOREON@", ""},
        {"@CLS@", ""},
    };
    // The angle brackets make empty values visible: <@CLS@> must become <>, with the text on both
    // sides kept.
    for (const Case& c : cases)
        EXPECT_EQ(expand(std::string("<") + c.macro + ">"), std::string("<") + c.value + ">")
            << c.macro;
}

TEST_F(Macros, NamesMatchInAnyCase) {
    EXPECT_EQ(expand("Hello @username@, welcome!"), "Hello JOHN DOE, welcome!");
    EXPECT_EQ(expand("@UserName@"), "JOHN DOE");
}

// The text between one at sign and the next is looked up as a name, and the first unknown one
// leaves everything after it as it stands. In "@NODENR@ mail@home @USERNAME@" the first macro
// gives 4, then "home " is no name, so the valid macro behind it stays unexpanded.
TEST_F(Macros, LeftToRightAndStopAtUnknownName) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"@USERNAME@ is on node @NODENR@", "JOHN DOE is on node 4"},
        {"5@ each, @USERNAME@", "5@ each, @USERNAME@"},
        {"@NODENR@ mail@home @USERNAME@", "4 mail@home @USERNAME@"},
        {"@NODENR@@NODENR@", "44"},
        {"@USERNAME", "@USERNAME"},
        {"@", "@"},
        {"trailing @", "trailing @"},
        {"@X1F@USERNAME@", "@X1F@USERNAME@"},  // X codes are not macros
        {"@ABCDEFGHIJKLMNOPQRSTU@ @NODENR@", "@ABCDEFGHIJKLMNOPQRSTU@ @NODENR@"},
        {"@clreol@ @NODENR@", "@clreol@ @NODENR@"},
        {"no macros", "no macros"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

// @CLREOL@ is replaced by ESC [0K apart from the table of names. That is why it works once, in
// capitals, and even behind a stop, while the lower-case form counts as an unknown name.
TEST_F(Macros, ClearEolOnlyTheFirstInCapitals) {
    EXPECT_EQ(expand("A@CLREOL@B"), "A\x1b[0KB");
    EXPECT_EQ(expand("@NODENR@@CLREOL@@NODENR@"), "4\x1b[0K4");
    // The second one is not in the table and ends the expansion there.
    EXPECT_EQ(expand("@CLREOL@x@CLREOL@ @NODENR@"), "\x1b[0Kx@CLREOL@ @NODENR@");
    // Replaced even when it stands after a name that stops the expansion.
    EXPECT_EQ(expand("5@ each@CLREOL@"), "5@ each\x1b[0K");
}

// The scan must go on behind an inserted value, not at its start. With the name A@B, "@USERNAME@
// on @NODENR@" gives "A@B on 4": the at sign that came in with the value is not paired with a
// later one.
TEST_F(Macros, ValuesAreNeverExpandedAgain) {
    auto& u = session::doorState().userRecord;
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        // Would loop for ever if the value were read again.
        {"@USERNAME@", "Hi @USERNAME@!", "Hi @USERNAME@!"},
        {"@USERNAME@@USERNAME@", "@USERNAME@", "@USERNAME@@USERNAME@"},
        // An at sign in a value does not stop the macros after it.
        {"A@B", "@USERNAME@ on @NODENR@", "A@B on 4"},
        {"@NODENR@", "@USERNAME@/@LOCATION@", "@NODENR@/Springfield"},
        {"@CLS@", "[@USERNAME@]", "[@CLS@]"},
    };
    for (const Case& c : cases) {
        u.setUserName(c.name);
        clearCalls = 0;
        EXPECT_EQ(expand(c.in), c.out) << c.name;
        // The text alone would not prove it for the name @CLS@; the count shows that no clear was
        // triggered either.
        EXPECT_EQ(clearCalls, 0) << c.name;
    }
}

TEST_F(Macros, ClsClearsTheScreenBeforeTheTextGoesOut) {
    EXPECT_EQ(expand("Top@CLS@Rest"), "TopRest");
    EXPECT_EQ(clearCalls, 1);
    // The clear comes while the text is being expanded, after the macro
    // itself was removed: before the caller sends the rest of the line.
    EXPECT_EQ(textAtClear, "TopRest");
    clearCalls = 0;
    // Each occurrence clears once, in either case, even when nothing stands between the two.
    EXPECT_EQ(expand("@CLS@@cls@"), "");
    EXPECT_EQ(clearCalls, 2);
}

TEST_F(Macros, ClsGoesThroughTheOutputChannel) {
    resetMacroState();  // the real clear screen of the output channel
    session::doorState().localOnly = true;
    // No caller is attached here, so the carrier test is off and the clear acts on the local
    // screen alone.
    session::doorState().checkCarrier = false;
    term::resetOutputState();
    runtime::resetCrtState();
    runtime::crtInit();
    term::startLocalScreen();
    // Fills the first cell and moves the cursor. On an empty screen the checks below would pass
    // without any clear.
    runtime::writeString("old text");
    EXPECT_EQ(expand("A@CLS@B"), "AB");
    EXPECT_EQ(pc::peek8(pc::videoSegment(), 0), ' ');
    EXPECT_EQ(runtime::whereX(), 1);
    EXPECT_EQ(runtime::whereY(), 1);
}

TEST_F(Macros, BaudIsLocalInALocalSession) {
    session::doorState().localOnly = true;
    EXPECT_EQ(expand("@BAUD@"), "Local");
    session::doorState().localOnly = false;
    // Outside a local session the stored rate is printed as a signed number, even when it is
    // negative.
    session::doorState().userRecord.setBaudRate(-1);
    EXPECT_EQ(expand("@BAUD@"), "-1");
}

// @TIMELEFT@ reads the user record, which still holds 45, and does not follow minutesGranted.
TEST_F(Macros, TimeLeftIsTheMinutesReadAtStart) {
    session::doorState().minutesGranted = 100;  // the sysop added time
    EXPECT_EQ(expand("@TIMELEFT@"), "45");
}

// The two tables treat a value past their end differently: an unknown ratio type is printed as its
// number, an unknown computer type gives an empty text.
TEST_F(Macros, TablesOutOfRange) {
    auto& u = session::doorState().userRecord;
    auto& c = session::doorState().nodeConfig;
    const char* kinds[] = {"files+bytes", "files only", "bytes only", "disabled"};
    for (uint16_t t = 0; t < 4; ++t) {
        u.setRatioType(t);
        EXPECT_EQ(expand("@RATIOTYPE@"), kinds[t]);
    }
    u.setRatioType(4);
    EXPECT_EQ(expand("@RATIOTYPE@"), "4");
    // The largest 16-bit value must print unsigned, not as -1.
    u.setRatioType(65535);
    EXPECT_EQ(expand("@RATIOTYPE@"), "65535");

    c.setComputerTypeName(34, "Last slot");
    u.setComputerType(34);
    EXPECT_EQ(expand("[@COMPUTERTYPE@]"), "[Last slot]");
    // Slot 35 would be the display path: never read as a name.
    c.setDisplayPath("C:\\DISPLAY\\");
    for (uint16_t t : {35, 36, 1000, 65535}) {
        u.setComputerType(t);
        // The 4 at the end shows that an empty value, unlike an unknown name, does not stop the
        // expansion.
        EXPECT_EQ(expand("[@COMPUTERTYPE@] @NODENR@"), "[] 4") << t;
    }
}

// The input is 225 + 10 + 10 + 8 = 253 characters, so it fits a ShortString uncut. Replacing the
// 10-character macro by 30 characters makes the value end at 225 + 30 = 255, the full length, and
// nothing behind it is kept.
TEST_F(Macros, ValueEndingAt255CutsTheRest) {
    std::string name(30, 'N');
    session::doorState().userRecord.setUserName(name);
    std::string prefix(225, '.');
    std::string out = expand(prefix + "@USERNAME@ and more @NODENR@");
    EXPECT_EQ(out, prefix + name);
    EXPECT_EQ(out.size(), 255u);
}

TEST_F(Macros, BoardStatisticsReadEachTime) {
    EXPECT_EQ(expand("@TOTALSCALLS@/@TODAYCALLS@"), "0/0");  // no BBS.DAT
    std::vector<uint8_t> stats(139, 0);
    // Low byte first: 40 E2 01 00 is 0x0001E240, which is 123456.
    stats[0] = 0x40; stats[1] = 0xE2; stats[2] = 0x01; stats[3] = 0x00;  // 123456
    // A 16-bit count at offset 0x11, low byte first: 0x3039 is 12345.
    stats[0x11] = 0x39; stats[0x12] = 0x30;                              // 12345
    writeFile("BBS.DAT", stats);
    EXPECT_EQ(expand("@TOTALSCALLS@/@TODAYCALLS@"), "123456/12345");
    stats[0x11] = 0x01; stats[0x12] = 0x00;
    writeFile("BBS.DAT", stats);
    // Gives 1 rather than 12345 only if the file is read again for this expansion.
    EXPECT_EQ(expand("@TODAYCALLS@"), "1");
    // If the short file were used, the first four bytes would give 0x55555555, or 1431655765; both
    // counts must be 0 instead.
    writeFile("BBS.DAT", std::vector<uint8_t>(10, 0x55));  // shorter than a record
    EXPECT_EQ(expand("@TOTALSCALLS@ @TODAYCALLS@ @NODENR@"), "0 0 4");
}

TEST_F(Macros, ConferenceNameLooksUpEachTime) {
    EXPECT_EQ(expand("[@CONFNAME@]"), "[]");  // no CONFER.CFG: still empty
    std::vector<uint8_t> conf(2 * 718, 0);
    // Writes a name as a length byte followed by its characters at the start of a 718-byte record,
    // so record 1 begins at byte 718.
    auto setName = [&](size_t record, const std::string& n) {
        conf[record * 718] = uint8_t(n.size());
        std::copy(n.begin(), n.end(), conf.begin() + long(record * 718 + 1));
    };
    setName(0, "Main");
    setName(1, "Sysops");
    writeFile("CONFER.CFG", conf);
    EXPECT_EQ(expand("[@CONFNAME@]"), "[Sysops]");  // conference 2 is record 1
    session::doorState().userRecord.setConference(1);
    EXPECT_EQ(expand("[@CONFNAME@]"), "[Main]");
    fs::remove(dir_ / "CONFER.CFG");
    session::doorState().userRecord.setConference(2);
    // Conference 2 is Sysops, but with the file gone the lookup keeps the last name it read, Main
    // from conference 1.
    EXPECT_EQ(expand("[@CONFNAME@]"), "[Main]");  // unreadable: the name stays
}

}  // namespace
