// Find first / find next with the DTA laid out as DOS lays it out.
#include <sys/stat.h>

#include <set>

#include "pc/dos_state.h"
#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

constexpr uint16_t DTA_OFF = 0x2000, DTA2_OFF = 0x2100;

class DosFind : public DosTest {
protected:
    void SetUp() override {
        DosTest::SetUp();
        putFile("QUIZGATE.ANS", "ansi screen");
        putFile("QUIZGATE.ASC", "ascii");
        putFile("joined.ans", "j");
        putFile("README", "r");
        putFile("a-very-long-name.txt", "long");
        std::filesystem::create_directories(host("Screens/Old"));
        putFile("Screens/S1.ANS", "1");
        putFile("LOCKED.DAT", "l");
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
    Result first(const std::string& pattern, uint16_t attr = 0) { return pathCall(0x4E, pattern, 0, attr); }
    Result next() { return dos(0x4F); }
    std::string dtaName(uint16_t off = DTA_OFF) { return getString(uint16_t(off + 0x1E)); }
    // Every name of a search, in order.
    std::vector<std::string> all(const std::string& pattern, uint16_t attr = 0) {
        std::vector<std::string> names;
        Result r = first(pattern, attr);
        for (int guard = 0; !r.carry && guard < 100; ++guard) {
            names.push_back(dtaName());
            r = next();
        }
        if (r.carry) {
            EXPECT_EQ(r.ax, NO_MORE_FILES) << pattern;
        }
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(DosFind, WildcardsListInNameOrder) {
    EXPECT_EQ(all("C:\\*.ANS"), (Names{"QUIZGATE.ANS", "joined.ans"}));
    EXPECT_EQ(all("C:\\QUIZGATE.A?C"), (Names{"QUIZGATE.ASC"}));
    EXPECT_EQ(all("C:\\QUIZGATE.*"), (Names{"QUIZGATE.ANS", "QUIZGATE.ASC"}));
    EXPECT_EQ(all("C:\\*"), (Names{"README"}));  // "*" is a name without extension
    EXPECT_EQ(all("C:\\*.*"), (Names{"LOCKED.DAT", "QUIZGATE.ANS", "QUIZGATE.ASC", "README", "joined.ans"}));
    EXPECT_EQ(all("C:\\*.*", 0x10),
              (Names{"LOCKED.DAT", "QUIZGATE.ANS", "QUIZGATE.ASC", "README", "Screens", "joined.ans"}));
    EXPECT_EQ(all("C:\\SCREENS\\*.*", 0x10), (Names{".", "..", "Old", "S1.ANS"}));
}

TEST_F(DosFind, NoMatchAndBadDirectory) {
    Result none = first("C:\\*.XYZ");
    EXPECT_TRUE(none.carry);
    EXPECT_EQ(none.ax, NO_MORE_FILES);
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
    pc::dosTimeDate(st.st_mtime, time, date);
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x15), 0x20);
    EXPECT_EQ(pc::peek16(seg_, DTA_OFF + 0x16), time);
    EXPECT_EQ(pc::peek16(seg_, DTA_OFF + 0x18), date);
    EXPECT_EQ(pc::peek32(seg_, DTA_OFF + 0x1A), 11u);
    EXPECT_EQ(dtaName(), "QUIZGATE.ANS");
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x1E + 12), 0);
    EXPECT_EQ(pc::peek8(seg_, DTA_OFF + 0x00), 3);  // drive C:
    first("C:\\LOCKED.DAT");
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
    EXPECT_EQ(dtaName(), "Screens");
}

TEST_F(DosFind, LongNamesAreFoundByNameButNotListed) {
    Names listed = all("C:\\*.txt");
    EXPECT_TRUE(listed.empty());
    Result exact = first("C:\\A-VERY-LONG-NAME.TXT");
    ASSERT_FALSE(exact.carry);
    EXPECT_EQ(dtaName(), "a-very-long-");
}

TEST_F(DosFind, TwoSearchesInTwoDtasInterleave) {
    setDta(DTA_OFF);
    ASSERT_FALSE(first("C:\\*.ANS").carry);
    setDta(DTA2_OFF);
    ASSERT_FALSE(first("C:\\QUIZGATE.*").carry);
    EXPECT_EQ(dtaName(DTA2_OFF), "QUIZGATE.ANS");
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
    boot();
    Result g = dos(0x2F);
    EXPECT_EQ(g.regs.es, dos(0x62).regs.bx);
    EXPECT_EQ(g.regs.bx, 0x80);
}

}  // namespace
}  // namespace dos_test
