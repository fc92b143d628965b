// The knowledge check's files and credits, on a booted test machine whose
// drive C: is a private host directory and whose current directory is C:\.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "check/check_flow.h"
#include "check/question_files.h"
#include "door/door_state.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "runtime/exit_chain.h"
#include "runtime/system.h"

namespace {

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/check-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        boot();
    }
    void TearDown() override {
        pc::shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void boot() {
        pc::Config cfg;
        cfg.drives[0] = root_.string();
        pc::bootForTest(cfg);
        runtime::resetRuntime();
        door::resetDoorState();
        check::resetCheckState();
        changeDirToRoot();
    }
    static void changeDirToRoot() {
        pc::Regs d;
        d.setAh(0x0E);  // select drive C:
        d.setDl(2);
        pc::intr(0x21, d);
        // DOS 3Bh with "\" in the interrupt vector table's spare bytes.
        pc::poke8(0x0000, 0x04F0, '\\');
        pc::poke8(0x0000, 0x04F1, 0);
        pc::Regs r;
        r.setAh(0x3B);
        r.ds = 0;
        r.dx = 0x04F0;
        pc::intr(0x21, r);
        ASSERT_FALSE(r.carry());
    }
    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    std::string bytes(const std::string& name) const {
        std::ifstream in(root_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void fillAnswers(const std::string& name) {
        auto& cs = check::checkState();
        const char* labels[] = {"", "GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"};
        for (int q = 1; q <= check::QUESTION_COUNT; ++q) {
            cs.questionLabels[q] = labels[q];
            cs.answers[q] = runtime::ShortString("ANSWER " + std::to_string(q));
        }
        cs.lastAnswer = "A BBS LIST";
        auto& user = door::doorState().userRecord;
        user.setUserName(name);
        user.setLocation("OSLO");
        user.setFirstCallDate("03-14-26");
    }
    static std::string record(const std::string& name) {
        std::string r = std::string(61, '=') + "\r\nUSER......: " + name +
                        "\r\nLOCATiON..: OSLO\r\nLOGONDATE.: 03-14-26\r\n" + std::string(61, '=') +
                        "\r\n";
        const char* labels[] = {"", "GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"};
        for (int q = 1; q <= 6; ++q)
            r += std::string(labels[q]) + "...: ANSWER " + std::to_string(q) + "\r\n";
        return r + "=> Got the number from....A BBS LIST\r\n \r\n";
    }

    std::filesystem::path root_;
};

TEST_F(CheckTest, LabelsAreCutToFourAndPaddedWithSpaces) {
    put("QUIZGATE.CF1", "AB\r\nABCDEFG\r\n\r\nDEMO\r\nX\r\nTOOL\r\n");  // six lines only
    put("QUIZGATE.CF2", "|09\r\n500");                                  // two lines only
    check::readQuestionFiles();
    const auto& cs = check::checkState();
    const char* want[] = {"", "AB  ", "ABCD", "   ", "DEMO", "X   ", "TOOL", "   "};
    for (int slot = 1; slot <= 7; ++slot) EXPECT_EQ(cs.questionLabels[slot], want[slot]) << slot;
    EXPECT_EQ(cs.labelPrefix, "|09");
    EXPECT_EQ(cs.uploadBytesBonus, "500");
    EXPECT_EQ(cs.uploadsBonus, "");
}

TEST_F(CheckTest, MissingQuestionFileIsRunTimeErrorTwo) {
    put("QUIZGATE.CF2", "\r\n1\r\n1\r\n");
    runtime::HaltResult r = runtime::catchHalt([] { check::readQuestionFiles(); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.errorAddr.has_value());
}

TEST_F(CheckTest, AnswersAreAppendedAsWholeRecords) {
    put("ANSWERS.TXT", "kept\r\n");
    fillAnswers("JOHN DOE");
    check::appendAnswers();
    door::doorState().userRecord.setLocation("");
    check::appendAnswers();
    std::string second = record("JOHN DOE");
    second.replace(second.find("OSLO"), 4, "");
    EXPECT_EQ(bytes("ANSWERS.TXT"), "kept\r\n" + record("JOHN DOE") + second);
}

TEST_F(CheckTest, FirstRecordCreatesTheLog) {
    fillAnswers("JANE");
    check::appendAnswers();
    EXPECT_EQ(bytes("ANSWERS.TXT"), record("JANE"));
}

TEST_F(CheckTest, DiskFullLeavesNoHalfRecord) {
    put("ANSWERS.TXT", record("EARLIER"));
    fillAnswers("JANE");
    pc::dosFaults().failWritesAfterBytes = 100;
    runtime::HaltResult r = runtime::catchHalt([] { check::appendAnswers(); });
    pc::dosFaults().failWritesAfterBytes.reset();
    EXPECT_TRUE(r.halted);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(bytes("ANSWERS.TXT"), record("EARLIER"));
}

TEST_F(CheckTest, TwoNodesAppendingTogetherNeverInterleave) {
    constexpr int PER_NODE = 100;
    pc::shutdown();
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            boot();
            pc::clockUseReal();  // the other node holds the log for real time
            fillAnswers(k == 0 ? "NODE ONE" : "NODE TWO");
            runtime::HaltResult r = runtime::catchHalt([] {
                for (int i = 0; i < PER_NODE; ++i) check::appendAnswers();
            });
            pc::shutdown();
            _exit(r.halted ? 10 + r.exitCode : 0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a node's append failed (10 + its exit code)";
    }
    boot();
    std::string log = bytes("ANSWERS.TXT");
    const std::string one = record("NODE ONE"), two = record("NODE TWO");
    ASSERT_EQ(one.size(), two.size());
    ASSERT_EQ(log.size(), 2 * PER_NODE * one.size());
    int ones = 0, twos = 0;
    for (size_t at = 0; at < log.size(); at += one.size()) {
        std::string piece = log.substr(at, one.size());
        ones += piece == one;
        twos += piece == two;
    }
    EXPECT_EQ(ones, PER_NODE);
    EXPECT_EQ(twos, PER_NODE);
}

struct CreditCase {
    uint16_t uploads;
    int32_t uploadBytes;
    const char* uploadsBonus;
    const char* bytesBonus;
    uint16_t wantUploads;
    int32_t wantBytes;
};

TEST_F(CheckTest, CreditsSaturateInsteadOfWrapping) {
    const CreditCase cases[] = {
        {0, 0, "10", "500", 10, 500},
        {65530, 0, "10", "0", 65535, 0},
        {3, 100, "-5", "-1000", 0, 0},
        {7, 2147483000, "abc", "1000", 7, 2147483647},
        {7, 9, "", "", 7, 9},
        {7, 9, "$10", " 2", 23, 11},
    };
    for (const CreditCase& c : cases) {
        auto& user = door::doorState().userRecord;
        user.setUploads(c.uploads);
        user.setUploadBytes(c.uploadBytes);
        check::checkState().uploadsBonus = c.uploadsBonus;
        check::checkState().uploadBytesBonus = c.bytesBonus;
        check::creditCaller();
        EXPECT_EQ(user.uploads(), c.wantUploads) << c.uploadsBonus;
        EXPECT_EQ(user.uploadBytes(), c.wantBytes) << c.bytesBonus;
    }
}

TEST_F(CheckTest, DelayCountsHundredthsAcrossASecondChange) {
    pc::DateTime t;
    t.hour = 10;
    t.second = 5;
    t.hundredths = 98;
    pc::clockUseManual(t, 0);
    check::delayHundredths(0);
    check::delayHundredths(-3);
    EXPECT_EQ(pc::now().hundredths, 98);  // returned at once
    check::delayHundredths(5);
    pc::DateTime after = pc::now();
    int waited = (after.second - 5) * 100 + after.hundredths - 98;
    EXPECT_GE(waited, 5);
    EXPECT_LE(waited, 11);  // one timer tick of slack
}

}  // namespace
