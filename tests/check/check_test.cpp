// The knowledge check's files and credits, on a booted test machine whose
// drive C: is a private host directory and whose current directory is C:\.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "check/check_flow.h"
#include "check/question_files.h"
#include "door/startup.h"
#include "host_dir.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/io_check.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "sysop/startup.h"
#include "sysop/sysop_fixture.h"
#include "term/colour_codes.h"
#include "term/output.h"

namespace {

// Each test gets its own booted machine, with module state reset and layers connected. The
// directory in root_ outlives a boot, so a test may shut the machine down, boot again and still
// find its files.
class CheckTest : public ::testing::Test, protected test_support::HostDir {
protected:
    CheckTest() : HostDir("check-test") {}
    void SetUp() override { boot(); }
    void TearDown() override { pc::shutdown(); }
    void boot() {
        pc::Config cfg;
        cfg.drives[0] = root_.string();
        pc::bootForTest(cfg);
        // The reset comes before connectLayers because it also puts hooks, such as the macros'
        // clearScreen, back to null; a hook connected earlier would be lost.
        runtime::resetModules();
        sysop::connectLayers();
        changeDirToRoot();
    }
    static void changeDirToRoot() {
        // DOS numbers drives from A: = 0, so C: is 2 here, although Config::drives holds C: at
        // index 0.
        runtime::dosSelectDrive(2);  // C:
        // "\" in the interrupt vector table's spare bytes.
        pc::poke8(0x0000, 0x04F0, '\\');
        // DOS takes the path as a zero-terminated string, so the byte after the backslash has to
        // be 0.
        pc::poke8(0x0000, 0x04F1, 0);
        // FarPtr lists the offset first and the segment second, the reverse of poke8's arguments
        // above; both name 0000:04F0.
        ASSERT_EQ(runtime::dosChangeDirectory(pc::FarPtr{0x04F0, 0x0000}), 0);
    }
    // Fills the check's state and the user record with the values that record() spells out, so a
    // log written by appendAnswers can be compared byte for byte. Change the two together. Slot 0
    // of the labels is unused, as questions count from 1.
    void fillAnswers(const std::string& name) {
        auto& cs = check::checkState();
        const char* labels[] = {"", "GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"};
        for (int q = 1; q <= check::QUESTION_COUNT; ++q) {
            cs.questionLabels[q] = labels[q];
            cs.answers[q] = runtime::ShortString("ANSWER " + std::to_string(q));
        }
        cs.lastAnswer = "A BBS LIST";
        auto& user = session::doorState().userRecord;
        user.setUserName(name);
        user.setLocation("OSLO");
        user.setFirstCallDate("03-14-26");
    }
    // Builds the expected bytes of one log record without using the code under test. The label's
    // own padding is part of the line: "GRP " gives "GRP ...: ANSWER 1". Only the user name
    // varies, so names of equal length give records of equal length.
    static std::string record(const std::string& name) {
        std::string r = std::string(61, '=') + "\r\nUSER......: " + name +
                        "\r\nLOCATiON..: OSLO\r\nLOGONDATE.: 03-14-26\r\n" + std::string(61, '=') +
                        "\r\n";
        const char* labels[] = {"", "GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"};
        for (int q = 1; q <= 6; ++q)
            r += std::string(labels[q]) + "...: ANSWER " + std::to_string(q) + "\r\n";
        return r + "=> Got the number from....A BBS LIST\r\n \r\n";
    }
};

TEST_F(CheckTest, LabelsAreCutToFourAndPaddedWithSpaces) {
    // Slot 3 comes from a blank line and slot 7 from a line the file does not have. Both read as
    // three spaces, while a label with text is filled up to four: "AB" gets two spaces, "X" three.
    putFile("QUIZGATE.CF1", "AB\r\nABCDEFG\r\n\r\nDEMO\r\nX\r\nTOOL\r\n");  // six lines only
    putFile("QUIZGATE.CF2", "|09\r\n500");                                  // two lines only
    check::readQuestionFiles();
    const auto& cs = check::checkState();
    const char* want[] = {"", "AB  ", "ABCD", "   ", "DEMO", "X   ", "TOOL", "   "};
    for (int slot = 1; slot <= 7; ++slot) EXPECT_EQ(cs.questionLabels[slot], want[slot]) << slot;
    // The second file is read by position: label prefix, bytes bonus, uploads bonus. The prefix
    // stays as typed here, with its colour code untranslated, and the line that is not there
    // raises no error.
    EXPECT_EQ(cs.labelPrefix, "|09");
    EXPECT_EQ(cs.uploadBytesBonus, "500");
    EXPECT_EQ(cs.uploadsBonus, "");
}

TEST_F(CheckTest, MissingQuestionFileIsRunTimeErrorTwo) {
    // Only the second file is put in place, so the halt can come only from QUIZGATE.CF1.
    putFile("QUIZGATE.CF2", "\r\n1\r\n1\r\n");
    runtime::HaltResult r = runtime::catchHalt([] { check::readQuestionFiles(); });
    EXPECT_TRUE(r.halted);
    // 2 is DOS's "file not found". The error address is checked as well, because it tells a
    // run-time error from a plain halt that happens to use the same number.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.errorAddr.has_value());
}

TEST_F(CheckTest, AnswersAreAppendedAsWholeRecords) {
    // A line already in the log shows that appending starts at the end and leaves earlier bytes
    // alone.
    putFile("ANSWERS.TXT", "kept\r\n");
    fillAnswers("JOHN DOE");
    check::appendAnswers();
    session::doorState().userRecord.setLocation("");
    check::appendAnswers();
    std::string second = record("JOHN DOE");
    // The location is the one place where OSLO occurs in a record, so the first match is the right
    // one. The line's heading and its line break stay.
    second.replace(second.find("OSLO"), 4, "");
    EXPECT_EQ(fileBytes("ANSWERS.TXT"), "kept\r\n" + record("JOHN DOE") + second);
}

TEST_F(CheckTest, FirstRecordCreatesTheLog) {
    fillAnswers("JANE");
    check::appendAnswers();
    EXPECT_EQ(fileBytes("ANSWERS.TXT"), record("JANE"));
}

TEST_F(CheckTest, DiskFullLeavesNoHalfRecord) {
    putFile("ANSWERS.TXT", record("EARLIER"));
    fillAnswers("JANE");
    // 100 bytes would take the first three lines (63 + 18 + 18 = 99) and one byte of the fourth.
    // Writing until the disk refuses would therefore leave a torn record behind.
    pc::dosFaults().failWritesAfterBytes = 100;
    runtime::HaltResult r = runtime::catchHalt([] { check::appendAnswers(); });
    pc::dosFaults().failWritesAfterBytes.reset();
    EXPECT_TRUE(r.halted);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(fileBytes("ANSWERS.TXT"), record("EARLIER"));
}

// Every way the machine can refuse the log: a run-time error with its
// number (which the door's exit procedure reports on both screens), and the
// log exactly as it was: never half a record, never a truncated file.
TEST_F(CheckTest, LogOnAFullOrWriteProtectedDiskIsARunTimeErrorAndStaysAsItWas) {
    struct Case {
        const char* what;
        bool logExists;
        // No value means writes are not limited; 0 is a real limit, a disk with nothing free.
        std::optional<uint64_t> bytesFree;
        const char* readOnly;  // host path under C:, or none
        int code;
    };
    // A record for JANE is 339 bytes, so "one byte short" leaves room for 338: even a record that
    // lacks just its last byte must not stay in the log.
    const size_t recordSize = record("JANE").size();
    // Code 5 is DOS's "access denied", expected where write protection refuses the log; the
    // full-disk cases expect the disk write error instead.
    const Case cases[] = {
        {"disk full, nothing free", true, 0, nullptr, runtime::IO_DISK_WRITE},
        {"disk full, one byte free", true, 1, nullptr, runtime::IO_DISK_WRITE},
        {"disk full, one byte short", true, recordSize - 1, nullptr, runtime::IO_DISK_WRITE},
        {"disk full, no log yet", false, 0, nullptr, runtime::IO_DISK_WRITE},
        {"write-protected log", true, std::nullopt, "ANSWERS.TXT", 5},
        {"write-protected directory", true, std::nullopt, "", 5},
        {"write-protected directory, no log yet", false, std::nullopt, "", 5},
    };
    for (const Case& c : cases) {
        // Takes away the log of the case before, which the "no log yet" cases depend on. Removing
        // a file that is not there is no error.
        std::filesystem::remove(root_ / "ANSWERS.TXT");
        if (c.logExists) putFile("ANSWERS.TXT", record("EARLIER"));
        const std::string before = c.logExists ? record("EARLIER") : "";
        fillAnswers("JANE");
        pc::dosFaults().failWritesAfterBytes = c.bytesFree;
        if (c.readOnly) pc::dosFaults().readOnly = {(root_ / c.readOnly).string()};
        runtime::HaltResult r = runtime::catchHalt([] { check::appendAnswers(); });
        // The faults are global to the process. Replacing the whole struct clears the byte limit
        // and the read-only list together, so neither reaches the next case.
        pc::dosFaults() = pc::DosFaults{};
        EXPECT_TRUE(r.halted) << c.what;
        EXPECT_EQ(r.exitCode, c.code) << c.what;
        EXPECT_TRUE(r.errorAddr.has_value()) << c.what;
        // A log made for this record and then refused stays empty.
        EXPECT_EQ(fileBytes("ANSWERS.TXT"), before) << c.what;
    }
}

// A log past the 4 GiB DOS can seek in: its end cannot be reached, so the
// record is refused through the error path; it never lands at the size
// modulo 4 GiB, over old records.
TEST_F(CheckTest, LogPastFourGibIsARunTimeErrorAndNoOldRecordIsWrittenOver) {
    // The size modulo 4 GiB is 100, which lies inside the first record of 342 bytes. A seek that
    // wrapped round would write over that record from byte 100 on, and the comparison at the end
    // would show it.
    const uint64_t size = (4ull << 30) + 100;
    putFile("ANSWERS.TXT", record("EARLIER"));
    // Growing the file keeps its first bytes and fills the rest with zeros.
    std::filesystem::resize_file(root_ / "ANSWERS.TXT", size);  // sparse
    fillAnswers("JANE");
    runtime::HaltResult r = runtime::catchHalt([] { check::appendAnswers(); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 5);
    // An unchanged size shows that nothing was added at the end; the head, read below, shows that
    // nothing was written near the start. Only the head is read because the file is over 4 GiB
    // long.
    EXPECT_EQ(std::filesystem::file_size(root_ / "ANSWERS.TXT"), size);
    std::ifstream in(root_ / "ANSWERS.TXT", std::ios::binary);
    std::string head(record("EARLIER").size(), '\0');
    in.read(head.data(), std::streamsize(head.size()));
    EXPECT_EQ(head, record("EARLIER"));
}

// Two nodes find no log at the same moment: one makes it, and the other
// opens it before the first has its share record, so the first one's create
// answers "sharing violation". The log is then as busy as a held one: the
// node waits its turn and appends, instead of losing the record.
TEST_F(CheckTest, ACreateThatLosesTheRaceWaitsItsTurn) {
    fillAnswers("JANE");
    // Only the first create fails, so a second attempt can go through. An append that gave up at
    // the first refusal would halt here or leave no record.
    pc::dosFaults().failCreates = 1;
    runtime::HaltResult r = runtime::catchHalt([] { check::appendAnswers(); });
    pc::dosFaults() = pc::DosFaults{};
    EXPECT_FALSE(r.halted) << r.exitCode;
    EXPECT_EQ(fileBytes("ANSWERS.TXT"), record("JANE"));
}

TEST_F(CheckTest, TwoNodesAppendingTogetherNeverInterleave) {
    constexpr int PER_NODE = 100;
    // The parent's machine goes down before the forks, so that each child boots one of its own
    // over the same host directory. That shared directory is where the two nodes compete for the
    // log.
    pc::shutdown();
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            boot();
            pc::clockUseReal();  // the other node holds the log for real time
            fillAnswers(k == 0 ? "NODE ONE" : "NODE TWO");
            // A failed check inside a child would not count in the parent, which has its own copy
            // of the test state. The result therefore travels back as the exit status.
            runtime::HaltResult r = runtime::catchHalt([] {
                for (int i = 0; i < PER_NODE; ++i) check::appendAnswers();
            });
            pc::shutdown();
            // _exit ends the child at once; a return would let it carry on with the parent's part
            // of the test. Adding 10 keeps a halt apart from success even when its code is 0:
            // run-time error 5 arrives as 15.
            _exit(r.halted ? 10 + r.exitCode : 0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        // False when a signal ended the child, in which case the exit status below means nothing.
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a node's append failed (10 + its exit code)";
    }
    // TearDown shuts a machine down, so the parent needs one running again.
    boot();
    std::string log = fileBytes("ANSWERS.TXT");
    const std::string one = record("NODE ONE"), two = record("NODE TWO");
    // Equal lengths let the log be cut at fixed steps whatever order the nodes wrote in.
    ASSERT_EQ(one.size(), two.size());
    // Each record is 343 bytes, so 200 of them make 68600. A lost or doubled record changes the
    // total.
    ASSERT_EQ(log.size(), 2 * PER_NODE * one.size());
    int ones = 0, twos = 0;
    // A slice matches only if it is one node's whole record. Two mixed records would match neither
    // text, and the counts would fall short of PER_NODE.
    for (size_t at = 0; at < log.size(); at += one.size()) {
        std::string piece = log.substr(at, one.size());
        ones += piece == one;
        twos += piece == two;
    }
    EXPECT_EQ(ones, PER_NODE);
    EXPECT_EQ(twos, PER_NODE);
}

// One caller's totals before and after the bonus. Uploads are an unsigned 16-bit count and bytes a
// signed 32-bit one, so their upper limits differ; the bonuses are text, as the question file
// supplies them.
struct CreditCase {
    uint16_t uploads;
    int32_t uploadBytes;
    const char* uploadsBonus;
    const char* bytesBonus;
    uint16_t wantUploads;
    int32_t wantBytes;
};

TEST_F(CheckTest, CreditsSaturateInsteadOfWrapping) {
    // 65530 + 10 would be 65540 and stops at 65535; 3 - 5 and 100 - 1000 stop at 0; 2147483000 +
    // 1000 stops at 2147483647. Text that is no number adds nothing. "$10" is hexadecimal, so 7 +
    // 16 = 23, and a leading blank is skipped, so 9 + 2 = 11.
    const CreditCase cases[] = {
        {0, 0, "10", "500", 10, 500},
        {65530, 0, "10", "0", 65535, 0},
        {3, 100, "-5", "-1000", 0, 0},
        {7, 2147483000, "abc", "1000", 7, 2147483647},
        {7, 9, "", "", 7, 9},
        {7, 9, "$10", " 2", 23, 11},
    };
    for (const CreditCase& c : cases) {
        auto& user = session::doorState().userRecord;
        user.setUploads(c.uploads);
        user.setUploadBytes(c.uploadBytes);
        // The bonuses go straight into the check's state, so no question file is needed.
        check::checkState().uploadsBonus = c.uploadsBonus;
        check::checkState().uploadBytesBonus = c.bytesBonus;
        check::creditCaller();
        EXPECT_EQ(user.uploads(), c.wantUploads) << c.uploadsBonus;
        EXPECT_EQ(user.uploadBytes(), c.wantBytes) << c.bytesBonus;
    }
}

TEST_F(CheckTest, EndOfFileMarksAtTheLogsEndAreWrittenOver) {
    // 0x1A is the DOS end-of-file mark. Only an unbroken run of marks at the very end is dropped.
    // The literal with data after the mark is split because "\x1Ab" would read the b as another
    // hexadecimal digit.
    struct {
        const char* before;
        const char* kept;
    } cases[] = {
        {"kept\r\n\x1A", "kept\r\n"},
        {"kept\r\n\x1A\x1A\x1A", "kept\r\n"},
        {"a\x1A" "b\r\n", "a\x1A" "b\r\n"},  // data after a mark is data
        {"\x1A", ""},
    };
    // Filled once for the whole loop: each append must leave the answers as they are for the next.
    fillAnswers("JANE");
    for (const auto& c : cases) {
        putFile("ANSWERS.TXT", c.before);
        check::appendAnswers();
        EXPECT_EQ(fileBytes("ANSWERS.TXT"), std::string(c.kept) + record("JANE")) << c.before;
    }
}

TEST_F(CheckTest, DelayCountsHundredthsAcrossASecondChange) {
    pc::DateTime t;
    // The clock starts at 10:00:05.98, so five hundredths later it reads 10:00:06.03. A wait that
    // looked at the hundredths alone would see them fall from 98 to 3.
    t.hour = 10;
    t.second = 5;
    t.hundredths = 98;
    pc::clockUseManual(t, 0);
    check::delayHundredths(0);
    check::delayHundredths(-3);
    EXPECT_EQ(pc::now().hundredths, 98);  // returned at once
    check::delayHundredths(5);
    pc::DateTime after = pc::now();
    // Counts across the second: at 06.03 this is 100 + 3 - 98 = 5. A timer tick is about 5.5
    // hundredths, hence the upper limit of 11.
    int waited = (after.second - 5) * 100 + after.hundredths - 98;
    EXPECT_GE(waited, 5);
    EXPECT_LE(waited, 11);  // one timer tick of slack
}

// ---------------------------------------------------------------------------
// The flow's screens against a caller on COM1.

class CheckFlowTest : public sysop_test::SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        startRemote();
        session::doorState().ansiMode = true;
        check::resetCheckState();
    }
    // Gives the bytes the terminal layer makes of a colour code, so the expected text follows that
    // layer's own translation. translateXCodes works in place, which is why a copy is passed.
    static std::string xCode(const char* code) {
        runtime::ShortString s(code);
        term::translateXCodes(s);
        return s.str();
    }
    // When each byte reached the caller: one entry per growth of what was
    // sent, with the emulated time in hundredths since 10:00.
    struct Arrival {
        // The total length sent once this growth was seen, so the entry covers the bytes below
        // that offset which no earlier entry covers.
        size_t sentBefore;
        double hundredths;
    };
    // Starts a pump that notes each growth of the stream. The pump keeps running after this
    // returns, so it shares ownership of the log and holds the line pointer by value. Bytes that
    // arrive between two passes share one time.
    std::shared_ptr<std::vector<Arrival>> arrivals() {
        auto log = std::make_shared<std::vector<Arrival>>();
        sysop_test::DtrLine* line = line_;
        pc::addPump([=] {
            size_t before = log->empty() ? 0 : log->back().sentBefore;
            // The first pass makes an entry even when nothing was sent, so that back() has
            // something to read afterwards.
            if (line->sent().size() > before || log->empty())
                log->push_back({line->sent().size(), now()});
        });
        return log;
    }
    // Microseconds divided by 10000 are hundredths; ten hours are 3600000 of them.
    static double now() { return double(pc::microsSinceMidnight()) / 1e4 - 10 * 3600 * 100.0; }
    // The time the byte at `offset` of the stream reached the caller.
    static double arrivalOf(const std::vector<Arrival>& log, size_t offset) {
        // The first entry longer than the offset holds the byte: with lengths 0, 9 and 16, byte 9
        // arrived with the entry of 16. A byte that never came gives -1, which the caller must
        // check for.
        for (const Arrival& a : log)
            if (a.sentBefore > offset) return a.hundredths;
        return -1;
    }
};

TEST_F(CheckFlowTest, FadeSendsFiveStepsWithTheirDelaysAndEndsDarkGreyAtColumnOne) {
    const char* steps[] = {"\x1B[0;1;30m", "\x1B[0;37m", "\x1B[0;1;37m", "\x1B[0;37m", "\x1B[0;1;30m"};
    const int delays[] = {7, 7, 150, 7, 7};
    runtime::gotoXY(1, 7);
    term::sendString("before: ");
    // Takes away what was sent so far, so offsets in the expected text and in the arrival log both
    // count from the fade's first byte.
    callerGot();
    auto log = arrivals();
    check::fadeText("Fading");
    const double end = now();
    std::string want;
    std::vector<size_t> starts;
    for (const char* step : steps) {
        // The steps start at bytes 0, 16, 30, 46 and 60: a colour sequence of 9 or 7 bytes, then
        // "Fading" and a carriage return.
        starts.push_back(want.size());
        want += std::string(step) + "Fading\r";
    }
    EXPECT_EQ(callerGot(), want);
    for (int i = 0; i < 5; ++i) {
        double from = arrivalOf(*log, starts[i]);
        // A step lasts until the next one's first byte arrives. The fifth has no successor, so it
        // is measured to the moment fadeText returned.
        double to = i < 4 ? arrivalOf(*log, starts[i + 1]) : end;
        ASSERT_GE(from, 0) << i;
        EXPECT_GE(to - from, delays[i]) << "step " << i + 1;
        EXPECT_LE(to - from, delays[i] + 6) << "step " << i + 1;  // a timer tick of slack
    }
    EXPECT_EQ(runtime::whereX(), 1);
    EXPECT_EQ(runtime::whereY(), 7);
    EXPECT_EQ(runtime::textAttr(), runtime::DARK_GRAY);
    EXPECT_EQ(cells(7, 1, 8), "Fading: ");  // written over the start of the line
}

TEST_F(CheckFlowTest, FormPutsLabelsAndFieldsInTheirPlacesAndAsksAgainWhenEmpty) {
    auto& cs = check::checkState();
    const char* labels[] = {"", "GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"};
    for (int q = 1; q <= 6; ++q) cs.questionLabels[q] = labels[q];
    cs.labelPrefix = "@X0E";
    line_->feed("\r\x1B");  // a lone Esc: the rest follows later than a sequence would
    const int32_t start = comm::ticksNow();
    sysop_test::DtrLine* line = line_;
    // The pump is called again and again; the shared flag makes it feed the answers only once.
    auto fed = std::make_shared<bool>(false);
    pc::addPump([=] {
        // Ten ticks are a little over half a second, time for the Esc to be taken as a key by
        // itself. Feeding "abc" at once could make it look like the start of a sequence.
        if (!*fed && comm::ticksNow() - start >= 10) {
            *fed = true;
            line->feed("abc\r" "d\r" "e\r" "f\r" "g\r" "h\r");
        }
    });
    check::askQuestions();
    const std::string got = callerGot();

    // Cursor sequences give the row first. Questions 1 and 2 stand in the left column, 3 to 6 in
    // the right, and each field begins ten columns after its label.
    const char* labelAt[] = {"\x1B[11;5H", "\x1B[12;5H", "\x1B[9;43H",
                             "\x1B[10;43H", "\x1B[11;43H", "\x1B[12;43H"};
    std::string want;
    // The six labels are drawn, each with its colour sent again, before the first field is asked
    // for.
    for (int q = 0; q < 6; ++q) want += labelAt[q] + xCode("@X0E") + labels[q + 1];
    want += xCode("@X07");
    ASSERT_EQ(got.substr(0, want.size()), want);

    const char* fieldAt[] = {"\x1B[11;15H", "\x1B[12;15H", "\x1B[9;53H",
                             "\x1B[10;53H", "\x1B[11;53H", "\x1B[12;53H"};
    size_t from = want.size();
    const int asked[] = {3, 1, 1, 1, 1, 1};  // Enter and Esc on the empty first field
    for (int q = 0; q < 6; ++q) {
        int times = 0;
        // Counts how often the cursor was put on this field. The next question's search starts
        // from the last hit, so fields visited in the wrong order would be missed.
        for (size_t at = got.find(fieldAt[q], from); at != std::string::npos;
             at = got.find(fieldAt[q], at + 1)) {
            ++times;
            from = at;
        }
        EXPECT_EQ(times, asked[q]) << "question " << q + 1;
    }
    // The caller typed small letters; the answers are kept in capitals.
    const char* answers[] = {"", "ABC", "D", "E", "F", "G", "H"};
    for (int q = 1; q <= 6; ++q) EXPECT_EQ(cs.answers[q], answers[q]) << q;
    EXPECT_EQ(cells(11, 5, 4), "GRP ");
    EXPECT_EQ(cells(9, 43, 4), "TRKR");
    // attrAt takes the column first, whereas cells takes the row first: both calls look at row 11,
    // column 5.
    EXPECT_EQ(attrAt(5, 11), runtime::YELLOW);
    EXPECT_EQ(cells(11, 15, 3), "ABC");
    EXPECT_EQ(cells(12, 53, 1), "H");
    EXPECT_EQ(attrAt(15, 11), runtime::LIGHT_GRAY);
    EXPECT_EQ(runtime::whereY(), 13);
}

TEST_F(CheckFlowTest, LastQuestionBracketsItsFieldAndAsksAgainWhenEmpty) {
    // From row 13 the two line breaks lead to row 15 for the question, and the one after the text
    // to row 16, where the brackets are placed.
    runtime::gotoXY(1, 13);
    line_->feed("\r" "a bbs list\r");
    check::askLastQuestion();
    const std::string got = callerGot();
    const std::string want = "\r\n\r\n" + xCode("@X03") +
                             " Okay, last question. Where do you get this number from?\r\n" +
                             "\x1B[16;2H" + xCode("@X09") + "[" + "\x1B[16;56H" + xCode("@X09") +
                             "]" + xCode("@X07") + "\x1B[16;4H";
    ASSERT_EQ(got.substr(0, want.size()), want);
    // The search starts after the first prompt, so a hit means the cursor went back to the field
    // after the empty Enter.
    EXPECT_NE(got.find("\x1B[16;4H", want.size()), std::string::npos);  // asked again
    EXPECT_EQ(check::checkState().lastAnswer, "A BBS LIST");
    EXPECT_EQ(cells(15, 1, 11), " Okay, last");
    EXPECT_EQ(charAt(2, 16), '[');
    EXPECT_EQ(charAt(56, 16), ']');
    // The answer fills columns 4 to 13, with a blank on either side of it.
    EXPECT_EQ(cells(16, 3, 12), " A BBS LIST ");
    EXPECT_EQ(attrAt(2, 16), runtime::LIGHT_BLUE);
}

class BannerTest : public door_test::DoorTest {};

// The first rows of the local screen as the check left them, before the exit
// chain put the video mode back.
std::array<std::string, 6> g_bannerRows;

// The body of the program under test. It catches the check's halt, copies the screen while the
// text is still there, then halts again with the same code, so the exit chain runs and runProgram
// still gives the check's own result.
void runCheckAndKeepScreen() {
    sysop::startModules();
    runtime::HaltResult r = runtime::catchHalt([] { check::runKnowledgeCheck(); });
    for (int row = 0; row < 6; ++row) {
        g_bannerRows[row].clear();
        // Text memory holds two bytes a cell, the character first and its attribute after it: row
        // 1, column 1 is at offset 160. Only the characters are copied.
        for (int col = 1; col <= 80; ++col)
            g_bannerRows[row] += char(pc::peek8(0xB800, uint16_t((row * 80 + col - 1) * 2)));
    }
    runtime::halt(r.exitCode);
}

TEST_F(BannerTest, WithoutDoorFileTheBannerGoesToTheLocalScreenOnly) {
    auto line = std::make_unique<pc::MemoryLine>();
    // The machine takes ownership of the line below; this plain pointer remains for looking at
    // what the caller got.
    pc::MemoryLine* caller = line.get();
    pc::attachLine(0, std::move(line));
    setCommandTail("");
    const int code = runtime::runProgram(runCheckAndKeepScreen);
    const auto& rows = g_bannerRows;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(caller->sent(), "");
    EXPECT_FALSE(caller->dtr());

    auto times = [](const char* glyph, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += glyph;
        return s;
    };
    const std::string want[] = {
        std::string(37, ' ') + "______",
        "\xDA" + times("\xC4", 36) + "\\    /" + times("\xC4", 35) + "\xBF",
        "\xB3  LORESIEVE v1.o" + std::string(38 - 17, ' ') + "\\  /" + std::string(78 - 42, ' ') + "\xB3",
        "\xC0" + times("\xC4", 38) + "\\/" + times("\xC4", 37) + "\xD9",
        "",
        std::string(28, ' ') + "ERROR - DROPFiLE NOT FOUND!" + std::string(24, ' '),
    };
    // Guards the expected table itself: a miscounted run of blanks stops the test here and is not
    // taken for a fault of the banner. Row 3, for example, is 17 + 21 + 4 + 36 + 1 = 79.
    const size_t lengths[] = {43, 79, 79, 79, 79, 79};
    for (int row = 0; row < 6; ++row) {
        EXPECT_EQ(rows[row][79], ' ') << row + 1;  // no line is longer than 79
        if (row == 4) continue;
        ASSERT_EQ(want[row].size(), lengths[row]);
        EXPECT_EQ(rows[row].substr(0, lengths[row]), want[row]) << "line " << row + 1;
        // Compares where the text ends, so stray characters further along the row are noticed too.
        EXPECT_EQ(rows[row].find_last_not_of(' ') + 1, want[row].find_last_not_of(' ') + 1);
    }
    // Line 5 names the board, centred on 79 columns.
    const std::string& board = rows[4];
    size_t first = board.find_first_not_of(' '), last = board.find_last_not_of(' ');
    ASSERT_NE(first, std::string::npos);
    // The left margin is `first` and the right one 78 - last. They may differ by one, since a text
    // of even length cannot be centred exactly on 79 columns: 20 characters leave 29 and 30.
    EXPECT_LE(std::abs(int(first) - int(78 - last)), 1);
}

}  // namespace
