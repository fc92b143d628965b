// Find first / find next with the DTA laid out as DOS lays it out.
#include <sys/stat.h>

#include <set>

#include "pc/dos_state.h"
#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

// Runs the INT 21h find calls (AH=4Eh and 4Fh) against files made in a host directory, and reads
// each answer from the DTA in emulated memory. SetUp() boots the machine, fills the directory and
// points DOS at a first DTA; first() then starts a search and next() goes on with it. The state of
// a search lives in the DTA, so the DTA set last decides which search next() continues. Both DTAs
// lie in the fixture's scratch block, above its path and data buffers.
constexpr uint16_t DTA_OFF = 0x2000, DTA2_OFF = 0x2100;

class DosFind : public DosTest {
protected:
    void SetUp() override {
        // Must come first: booting sets seg_, which setDta() needs below.
        DosTest::SetUp();
        putFile("QUIZGATE.ANS", "ansi screen");
        putFile("QUIZGATE.ASC", "ascii");
        putFile("joined.ans", "j");
        putFile("README", "r");
        putFile("a-very-long-name.txt", "long");
        std::filesystem::create_directories(host("Screens/Old"));
        putFile("Screens/S1.ANS", "1");
        putFile("LOCKED.DAT", "l");
        // Without write permission the file gets the read-only attribute, which DtaLayout checks.
        chmod(host("LOCKED.DAT").c_str(), 0444);
        setDta(DTA_OFF);
    }
    void setDta(uint16_t off) {
        pc::Regs r;
        r.setAh(0x1A);
        r.ds = seg_;
        r.dx = off;
        dos(r);
    }
    // The attribute goes to CX. With the default 0, directories are left out even when their name
    // matches.
    Result first(const std::string& pattern, uint16_t attr = 0) { return pathCall(0x4E, pattern, 0, attr); }
    Result next() { return dos(0x4F); }
    std::string dtaName(uint16_t off = DTA_OFF) { return getString(uint16_t(off + 0x1E)); }
    // Every name of a search, in order.
    std::vector<std::string> all(const std::string& pattern, uint16_t attr = 0) {
        std::vector<std::string> names;
        Result r = first(pattern, attr);
        // The guard stops after 100 names, so a search that never reports its end cannot hang the
        // test.
        for (int guard = 0; !r.carry && guard < 100; ++guard) {
            names.push_back(dtaName());
            r = next();
        }
        // An empty list comes through here too, with first() itself failing, so a missing
        // directory would fail this check with a different error.
        if (r.carry) {
            EXPECT_EQ(r.ax, NO_MORE_FILES) << pattern;
        }
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(DosFind, WildcardsListInNameOrder) {
    // Matching ignores case, but the order is by byte value: 'Q' (51h) comes before 'j' (6Ah).
    EXPECT_EQ(all("C:\\*.ANS"), (Names{"QUIZGATE.ANS", "joined.ans"}));
    EXPECT_EQ(all("C:\\QUIZGATE.A?C"), (Names{"QUIZGATE.ASC"}));
    EXPECT_EQ(all("C:\\QUIZGATE.*"), (Names{"QUIZGATE.ANS", "QUIZGATE.ASC"}));
    EXPECT_EQ(all("C:\\*"), (Names{"README"}));  // "*" is a name without extension
    // The long .txt name is missing because it does not fit 8.3.
    EXPECT_EQ(all("C:\\*.*"), (Names{"LOCKED.DAT", "QUIZGATE.ANS", "QUIZGATE.ASC", "README", "joined.ans"}));
    // Attribute 10h adds directories to the ordinary files; it does not leave the files out.
    EXPECT_EQ(all("C:\\*.*", 0x10),
              (Names{"LOCKED.DAT", "QUIZGATE.ANS", "QUIZGATE.ASC", "README", "Screens", "joined.ans"}));
    EXPECT_EQ(all("C:\\SCREENS\\*.*", 0x10), (Names{".", "..", "Old", "S1.ANS"}));
}

TEST_F(DosFind, NoMatchAndBadDirectory) {
    Result none = first("C:\\*.XYZ");
    EXPECT_TRUE(none.carry);
    EXPECT_EQ(none.ax, NO_MORE_FILES);
    // A missing directory gives a path error, while a missing file in an existing directory merely
    // ends the search.
    EXPECT_EQ(first("C:\\NOWHERE\\*.*").ax, PATH_NOT_FOUND);
    EXPECT_EQ(first("C:\\NOTHERE.TXT").ax, NO_MORE_FILES);
    EXPECT_EQ(first("C:\\*.*", 0x08).ax, NO_MORE_FILES);  // no volume labels
    EXPECT_EQ(next().ax, NO_MORE_FILES);
}

TEST_F(DosFind, DtaLayout) {
    Result r = first("C:\\quizgate.ans", 0);
    ASSERT_FALSE(r.carry);
    struct stat st;
    stat(host("QUIZGATE.ANS").c_str(), &st);
    uint16_t time = 0, date = 0;
    // The expected stamp comes from the host file itself, so the test does not depend on when it
    // runs.
    pc::dosTimeDate(st.st_mtime, time, date);
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x15), 0x20);
    EXPECT_EQ(pc::peek16(seg_, DTA_OFF + 0x16), time);
    EXPECT_EQ(pc::peek16(seg_, DTA_OFF + 0x18), date);
    EXPECT_EQ(pc::peek32(seg_, DTA_OFF + 0x1A), 11u);
    EXPECT_EQ(dtaName(), "QUIZGATE.ANS");
    // QUIZGATE.ANS fills all 12 characters (8 + 1 + 3), so its closing zero is at 1Eh + 12 = 2Ah,
    // the last byte of the DTA.
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x1E + 12), 0);
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x00), 3);  // drive C:
    first("C:\\LOCKED.DAT");
    // Archive (20h) plus read-only (01h).
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x15), 0x21);
    first("C:\\Screens", 0x10);
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x15), 0x10);
    EXPECT_EQ(pc::peek32(seg_, DTA_OFF + 0x1A), 0u);
    Result g = dos(0x2F);
    EXPECT_EQ(g.regs.es, seg_);
    EXPECT_EQ(g.regs.bx, DTA_OFF);
}

TEST_F(DosFind, DirectoriesOnlyWhenAsked) {
    EXPECT_EQ(first("C:\\SCREENS").ax, NO_MORE_FILES);
    EXPECT_FALSE(first("C:\\SCREENS", 0x10).carry);
    // The name comes back as the host spells it, not as the pattern did.
    EXPECT_EQ(dtaName(), "Screens");
}

TEST_F(DosFind, LongNamesAreFoundByNameButNotListed) {
    Names listed = all("C:\\*.txt");
    EXPECT_TRUE(listed.empty());
    Result exact = first("C:\\A-VERY-LONG-NAME.TXT");
    ASSERT_FALSE(exact.carry);
    // The name field has 13 bytes, so a longer name is cut to 12 characters and a zero.
    EXPECT_EQ(dtaName(), "a-very-long-");
}

TEST_F(DosFind, TwoSearchesInTwoDtasInterleave) {
    setDta(DTA_OFF);
    ASSERT_FALSE(first("C:\\*.ANS").carry);
    setDta(DTA2_OFF);
    ASSERT_FALSE(first("C:\\QUIZGATE.*").carry);
    EXPECT_EQ(dtaName(DTA2_OFF), "QUIZGATE.ANS");
    // Going back to the first DTA must resume its own search, untouched by the one started in
    // between.
    setDta(DTA_OFF);
    ASSERT_FALSE(next().carry);
    EXPECT_EQ(dtaName(DTA_OFF), "joined.ans");
    setDta(DTA2_OFF);
    ASSERT_FALSE(next().carry);
    EXPECT_EQ(dtaName(DTA2_OFF), "QUIZGATE.ASC");
    EXPECT_EQ(next().ax, NO_MORE_FILES);
    setDta(DTA_OFF);
    EXPECT_EQ(next().ax, NO_MORE_FILES);
}

TEST_F(DosFind, ACopiedDtaGoesOnFromTheCopy) {
    ASSERT_FALSE(first("C:\\*.*").carry);
    // 2Bh bytes are the whole DTA: 1Eh before the name and 13 for the name. The copy is taken
    // before next(), which changes the DTA in place.
    uint8_t saved[0x2B];
    pc::readBlock((uint32_t(seg_) << 4) + DTA_OFF, saved, sizeof saved);
    next();
    std::string second = dtaName();
    pc::writeBlock((uint32_t(seg_) << 4) + DTA2_OFF, saved, sizeof saved);
    setDta(DTA2_OFF);
    ASSERT_FALSE(next().carry);
    EXPECT_EQ(dtaName(DTA2_OFF), second);
}

TEST_F(DosFind, TheCommandProcessorIsOnZ) {
    EXPECT_FALSE(first("Z:\\COMMAND.COM").carry);
    EXPECT_EQ(dtaName(), "COMMAND.COM");
    EXPECT_EQ(all("Z:\\*.*"), (Names{"COMMAND.COM"}));
    EXPECT_EQ(all("Z:\\*.EXE"), Names{});
}

TEST_F(DosFind, TheDefaultDtaIsThePspTail) {
    // Boots again because SetUp() has moved the DTA away from its default place.
    boot();
    Result g = dos(0x2F);
    EXPECT_EQ(g.regs.es, dos(0x62).regs.bx);
    EXPECT_EQ(g.regs.bx, 0x80);
}

// Host names in UTF-8 as DOS programs see them (CP437), and each name a
// search gives opens the file it was listed for, whether by the DTA's name
// or by a search for that name alone. A name with no CP437 form shows as
// its own bytes and is found by them.
class DosFindHostNames : public DosFind {};

TEST_F(DosFindHostNames, ListedNamesOpenTheirHostFile) {
    struct Case {
        const char* host;
        const char* dos;
    };
    // Some literals are split after a hex escape because the escape would otherwise swallow
    // following letters that are hex digits, such as the "be" of "ber".
    const Case cases[] = {
        {"\xC3\xBC" "ber.bin", "\x81" "ber.bin"},             // über.bin
        {"caf\xC3\xA9.txt", "caf\x82.txt"},                   // café.txt
        {"\xE2\x94\x82" "box.txt", "\xB3" "box.txt"},         // │box.txt
        {"plain.txt", "plain.txt"},
        {"\xE2\x82\xAC" "uro.txt", "\xE2\x82\xAC" "uro.txt"},  // €uro.txt: no CP437 form
        {"\xCE\xB2" "eta.txt", "\xCE\xB2" "eta.txt"},          // β: only an alternate of ß
        {"bad\xFF.txt", "bad\xFF.txt"},                        // not UTF-8
    };
    for (const Case& c : cases) {
        // Each case starts with an empty directory, so the listing must hold exactly one name.
        std::filesystem::remove_all(host("names"));
        std::filesystem::create_directory(host("names"));
        // The file contains its own host name, so reading it back proves which file was opened.
        putFile(std::string("names/") + c.host, c.host);
        EXPECT_EQ(all("C:\\NAMES\\*.*"), (Names{c.dos})) << c.host;
        // The second pattern also finds shorter names, as '?' matches past the end of a name or
        // extension.
        for (const std::string& path : {std::string("C:\\NAMES\\") + c.dos, std::string("C:\\names\\????????.???")}) {
            ASSERT_FALSE(first(path).carry) << path;
            const std::string shown = dtaName();
            uint16_t h = openOk("C:\\NAMES\\" + shown, 0);
            EXPECT_EQ(read(h, 64), c.host) << c.host;
            close(h);
        }
    }
}

TEST_F(DosFindHostNames, NewNamesAndDirectoriesAreUtf8OnTheHost) {
    std::filesystem::create_directory(host("\xC3\x9C" "nter"));  // Ünter
    ASSERT_FALSE(pathCall(0x3B, "C:\\\x9Anter").carry);
    pc::Regs r;
    // AH=47h writes the current directory to DS:SI without drive or leading backslash; DL=0 means
    // the current drive.
    r.setAh(0x47);
    r.setDl(0);
    r.ds = seg_;
    r.si = NAME2_OFF;
    ASSERT_FALSE(dos(r).carry);
    EXPECT_EQ(getString(NAME2_OFF), "\x9Anter");
    uint16_t h = createOk("\x82t\x82.txt");  // été.txt, relative to the directory
    write(h, "summer");
    close(h);
    // Reading through the UTF-8 host path shows that the CP437 name was converted when DOS created
    // the file.
    EXPECT_EQ(fileBytes("\xC3\x9Cnter/\xC3\xA9t\xC3\xA9.txt"), "summer");
    EXPECT_EQ(all("*.TXT"), (Names{"\x82t\x82.txt"}));
}

}  // namespace
}  // namespace dos_test
