// The board's node files on the stand-in DOS: names, reading, the write-back
// with the minutes left, files that are short, long, missing or held by
// another process, and the conference and call-counter lookups.
#include "door/node_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include "door_fixture.h"
#include "pc/console.h"
#include "pc/dos.h"
#include "runtime/dos_file.h"
#include "runtime/exit_chain.h"
#include "runtime/io_check.h"
#include "runtime/module_reset.h"
#include "term/share_files.h"

namespace {

using namespace door;
using door_test::DoorTest;
using door_test::randomRecord;
using door_test::timeOfDay;

class NodeFiles : public DoorTest {};

TEST_F(NodeFiles, NamesFollowTheNodeNumber) {
    EXPECT_EQ(userFileName().str(), "C:\\PCE\\PCEDOOR.DA0");
    EXPECT_EQ(configFileName().str(), "C:\\PCE\\EXPRESS.CF0");
    // The names are built from the node number at the time of the call, so the change shows at
    // once. The two files that belong to the whole board carry no node digit.
    session::doorState().nodeNumber = 7;
    EXPECT_EQ(userFileName().str(), "C:\\PCE\\PCEDOOR.DA7");
    EXPECT_EQ(configFileName().str(), "C:\\PCE\\EXPRESS.CF7");
    EXPECT_EQ(conferenceFileName().str(), "C:\\PCE\\CONFER.CFG");
    EXPECT_EQ(bbsStatsFileName().str(), "C:\\PCE\\BBS.DAT");
}

TEST_F(NodeFiles, NodeSevenReadsItsOwnFiles) {
    putRecord("PCEDOOR.DA0", callerRecord(10, 1));
    putRecord("PCEDOOR.DA7", callerRecord(77, 2));
    putRecord("EXPRESS.CF7", randomRecord<session::NodeConfigRecord>(3));
    // The node has to be set before reading. The two callers' records differ in their minutes, 10
    // and 77, so the 77 below shows which file was read.
    session::doorState().nodeNumber = 7;
    readNodeFiles();
    EXPECT_TRUE(session::doorState().doorFileFound);
    EXPECT_TRUE(session::doorState().configLoaded);
    EXPECT_EQ(session::doorState().minutesGranted, 77);
}

TEST_F(NodeFiles, ReadingCopiesTheCallersValues) {
    // Reading takes the session start from the clock, so the clock is set first.
    pc::clockUseManual(timeOfDay(21, 14, 9), 0);
    session::UserRecord u = callerRecord(45);
    u.setAnsiEnabled(true);
    u.setLocalSession(false);
    putRecord("PCEDOOR.DA0", u);
    session::NodeConfigRecord c = randomRecord<session::NodeConfigRecord>(5);
    putRecord("EXPRESS.CF0", c);
    session::doorState().timeLimitOn = false;

    readNodeFiles();
    const session::DoorState& ds = session::doorState();
    EXPECT_TRUE(ds.doorFileFound);
    EXPECT_TRUE(ds.configLoaded);
    EXPECT_EQ(ds.userRecord, u);
    EXPECT_EQ(ds.nodeConfig, c);
    EXPECT_TRUE(ds.ansiMode);
    EXPECT_FALSE(ds.localOnly);
    EXPECT_TRUE(ds.timeLimitOn);
    EXPECT_EQ(ds.minutesGranted, 45);
    EXPECT_EQ(ds.sessionStart.hour, 21);
    EXPECT_EQ(ds.sessionStart.minute, 14);
    EXPECT_EQ(ds.sessionStart.second, 9);
}

TEST_F(NodeFiles, MissingFilesLeaveTheFlagsFalseAndAreNotCreated) {
    readNodeFiles();
    EXPECT_FALSE(session::doorState().doorFileFound);
    EXPECT_FALSE(session::doorState().configLoaded);
    // Called even though nothing was read: the false flags must keep the write-back from making
    // new files.
    writeNodeFiles();
    EXPECT_FALSE(std::filesystem::exists(board("PCEDOOR.DA0")));
    EXPECT_FALSE(std::filesystem::exists(board("EXPRESS.CF0")));
}

TEST_F(NodeFiles, ConfigurationIsReadWithoutACallersRecord) {
    putRecord("EXPRESS.CF0", randomRecord<session::NodeConfigRecord>(9));
    readNodeFiles();
    EXPECT_FALSE(session::doorState().doorFileFound);
    EXPECT_TRUE(session::doorState().configLoaded);
}

// Every byte the session did not change goes back as it came, reserved
// ranges and the bytes past a text's length included; a file longer than
// one record keeps its tail.
TEST_F(NodeFiles, RoundTripKeepsEveryUnchangedByte) {
    session::UserRecord u = callerRecord(30, 21);
    putRecord("PCEDOOR.DA0", u, 100);
    session::NodeConfigRecord c = randomRecord<session::NodeConfigRecord>(22);
    putRecord("EXPRESS.CF0", c, 7);
    const std::string userBefore = fileBytes("PCEDOOR.DA0");
    const std::string configBefore = fileBytes("EXPRESS.CF0");

    // The time left is worked out anew at the write-back, so the comparison below holds as long as
    // the clock's minute does not change between reading and writing.
    readNodeFiles();
    session::doorState().userRecord.setUploads(uint16_t(u.uploads() + 1));
    writeNodeFiles();

    std::string userAfter = fileBytes("PCEDOOR.DA0");
    ASSERT_EQ(userAfter.size(), userBefore.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < userAfter.size(); ++i)
        if (userAfter[i] != userBefore[i]) changed.push_back(i);
    // Only the uploads word; a carry may reach its high byte.
    ASSERT_FALSE(changed.empty());
    // The low byte comes first: 0x01FF + 1 = 0x0200 changes both bytes, 0x0102 + 1 just the one at
    // 0x47D.
    for (size_t off : changed) EXPECT_TRUE(off == 0x47D || off == 0x47E) << "offset " << off;
    EXPECT_EQ(fileBytes("EXPRESS.CF0"), configBefore);
}

struct TimeLeftCase {
    const char* name;
    pc::DateTime start;
    int16_t granted;
    pc::DateTime end;
    bool timeLimitSwitchedOff;
    int16_t written;
};

TEST_F(NodeFiles, TimeLeftWrittenBackIsTheMinutesThenLeft) {
    // The time used is counted in minutes of the clock, seconds left out, and midnight is allowed
    // for: from 23:50 to 00:05 is -1425 + 1440 = 15 minutes, so 30 - 15 = 15 remain. 10:00:59 to
    // 10:10:00 counts as a full 10. A caller past the limit is written as a negative number, 5 - 9
    // = -4, and not held at 0.
    const TimeLeftCase cases[] = {
        {"same hour", timeOfDay(10, 0), 30, timeOfDay(10, 12), false, 18},
        {"seconds do not count", timeOfDay(10, 0, 59), 10, timeOfDay(10, 10, 0), false, 0},
        {"-T keeps the record's value", timeOfDay(10, 0), 30, timeOfDay(10, 25), true, 30},
        {"23:50 to 00:05", timeOfDay(23, 50), 30, timeOfDay(0, 5), false, 15},
        {"22:30 to 00:10", timeOfDay(22, 30), 100, timeOfDay(0, 10), false, 0},
        {"23:10 to 01:00", timeOfDay(23, 10), 200, timeOfDay(1, 0), false, 90},
        {"overdrawn", timeOfDay(10, 0), 5, timeOfDay(10, 9), false, -4},
    };
    for (const TimeLeftCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears flags left from the case before. The board's directory has to be set
        // again after it, before any file name is built.
        session::resetDoorState();
        session::doorState().bbsDirectory = "C:\\PCE\\";
        putRecord("PCEDOOR.DA0", callerRecord(c.granted));
        pc::clockUseManual(c.start, 0);
        readNodeFiles();
        ASSERT_TRUE(session::doorState().doorFileFound);
        // This has to come after reading, which switches the limit on.
        if (c.timeLimitSwitchedOff) session::doorState().timeLimitOn = false;
        pc::clockUseManual(c.end, 0);
        writeNodeFiles();
        EXPECT_EQ(recordIn<session::UserRecord>("PCEDOOR.DA0").timeLeft(), c.written);
    }
}

// A file shorter than one record is not read and never written back: the
// board's bytes stay exactly as they were, and nothing is an error.
TEST_F(NodeFiles, ShortFilesCountAsMissingAndAreNeverWritten) {
    // An empty file, a single byte, and one byte short of a record, which is the last size that
    // must still be refused.
    const size_t userSizes[] = {0, 1, session::UserRecord::SIZE - 1};
    for (size_t size : userSizes) {
        SCOPED_TRACE(size);
        session::resetDoorState();
        session::doorState().bbsDirectory = "C:\\PCE\\";
        std::string shortUser(size, 'u');
        std::string shortConfig(session::NodeConfigRecord::SIZE - 1, 'c');
        putFile("PCEDOOR.DA0", shortUser);
        putFile("EXPRESS.CF0", shortConfig);
        readNodeFiles();
        EXPECT_FALSE(session::doorState().doorFileFound);
        EXPECT_FALSE(session::doorState().configLoaded);
        auto result = runtime::catchHalt([] { writeNodeFiles(); });
        EXPECT_FALSE(result.halted);
        EXPECT_EQ(fileBytes("PCEDOOR.DA0"), shortUser);
        EXPECT_EQ(fileBytes("EXPRESS.CF0"), shortConfig);
    }
}

TEST_F(NodeFiles, DosNamesMatchWhateverCaseTheBoardUsed) {
    std::string bytes(session::UserRecord::SIZE, '\0');
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read. The bytes fill a whole record because a shorter file would count as
    // missing whatever its name.
    std::ofstream(board("pcedoor.da0"), std::ios::binary) << bytes;
    readNodeFiles();
    EXPECT_TRUE(session::doorState().doorFileFound);
}

// Holds a file open in a separate process through its own DOS, with write
// access and others denied writing, the way a board still busy with it
// would, until told to let go.
class OtherProcess {
public:
    OtherProcess(const std::filesystem::path& root, const std::string& dosName) {
        // Through ready the child reports whether it holds the file; through release the parent
        // tells it to let go. If a pipe cannot be made, pid_ and held_ keep their starting values
        // and held() says false.
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            // The child starts a DOS of its own on the same directory, so the hold comes from
            // another process and not from the test's own open files.
            pc::Config cfg;
            cfg.drives[0] = root.string();
            pc::bootForTest(cfg);
            runtime::resetModules();
            uint16_t handle = 0;
            char ok = runtime::dosOpen(dosName, uint8_t(runtime::ACCESS_READ_WRITE | term::SHARE_DENY_WRITE),
                                       handle) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);
            // The file stays open until this point. _exit ends the child without running the test
            // program's exit handlers or flushing output buffers copied by the fork.
            _exit(0);
        }
        // The parent must give up its copy of the write end: if the child dies before it reports,
        // read then returns 0 instead of waiting for good.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~OtherProcess() { letGo(); }
    void letGo() {
        // A second call does nothing, so a test may let go early and the destructor can still run.
        if (pid_ <= 0) return;
        char c = 'x';
        (void)!write(release_, &c, 1);
        close(release_);
        int status = 0;
        // Waiting for the child's end means its hold on the file is gone when letGo returns, so
        // the next open can succeed.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST_F(NodeFiles, CallersFileHeldByAnotherProcessCountsAsMissing) {
    putRecord("PCEDOOR.DA0", callerRecord(30));
    putRecord("EXPRESS.CF0", randomRecord<session::NodeConfigRecord>(4));
    // This name hides the fixture's board() for the rest of the test.
    OtherProcess board(root_, "C:\\PCE\\PCEDOOR.DA0");
    ASSERT_TRUE(board.held());
    readNodeFiles();
    EXPECT_FALSE(session::doorState().doorFileFound);
    EXPECT_TRUE(session::doorState().configLoaded);
    board.letGo();
    session::resetDoorState();
    session::doorState().bbsDirectory = "C:\\PCE\\";
    readNodeFiles();
    EXPECT_TRUE(session::doorState().doorFileFound);
}

// At exit a file still held gets 21 attempts a tick apart; then the record is
// skipped, the sysop is told on the local screen, and nothing else changes.
TEST_F(NodeFiles, WriteBackToAHeldFileIsSkippedWithOneLine) {
    putRecord("PCEDOOR.DA0", callerRecord(30));
    readNodeFiles();
    ASSERT_TRUE(session::doorState().doorFileFound);
    const std::string before = fileBytes("PCEDOOR.DA0");
    session::doorState().userRecord.setUploads(999);

    // The hold starts after the record was read; had it come sooner, the file would count as
    // missing and there would be nothing to write back.
    OtherProcess board(root_, "C:\\PCE\\PCEDOOR.DA0");
    ASSERT_TRUE(board.held());
    clearConsole();
    uint32_t ticksBefore = pc::biosTicks();
    auto result = runtime::catchHalt([] { writeNodeFiles(); });
    uint32_t waited = pc::biosTicks() - ticksBefore;
    EXPECT_FALSE(result.halted);
    // 21 attempts have 20 waits of a tick between them, hence the minus one. More ticks may pass,
    // so this is a lower limit.
    EXPECT_GE(waited, uint32_t(OPEN_ATTEMPTS - 1));
    EXPECT_EQ(fileBytes("PCEDOOR.DA0"), before);
    EXPECT_EQ(consoleText(), writeBackFailedLine(userFileName()).str() + "\n");
}

// The board's directory turned write-protected during the call (a share
// remounted read-only): the write-back cannot open either file, the sysop
// is told once per file, the program goes on to its end, and both files
// stay as the board wrote them.
TEST_F(NodeFiles, WriteProtectedAtExitIsSkippedWithOneLineEach) {
    putRecord("PCEDOOR.DA0", callerRecord(30));
    putRecord("EXPRESS.CF0", randomRecord<session::NodeConfigRecord>(9));
    readNodeFiles();
    ASSERT_TRUE(session::doorState().doorFileFound);
    ASSERT_TRUE(session::doorState().configLoaded);
    const std::string user = fileBytes("PCEDOOR.DA0"), config = fileBytes("EXPRESS.CF0");
    session::doorState().userRecord.setUploads(777);
    session::doorState().nodeConfig.setColour1("\x1B[0;31m");

    pc::dosFaults().readOnly = {board("").string()};
    clearConsole();
    auto result = runtime::catchHalt([] { writeNodeFiles(); });
    // The faults are shared state, so they are taken back before the checks, and the tests after
    // this one start without them.
    pc::dosFaults().readOnly.clear();
    EXPECT_FALSE(result.halted);
    EXPECT_EQ(fileBytes("PCEDOOR.DA0"), user);
    EXPECT_EQ(fileBytes("EXPRESS.CF0"), config);
    EXPECT_EQ(consoleText(), writeBackFailedLine(userFileName()).str() + "\n" +
                                 writeBackFailedLine(configFileName()).str() + "\n");
}

// A node file that is write-protected when the door starts cannot be opened
// the way the door opens it (for reading and writing, so the record can go
// back): it counts as missing, and nothing is ever written to it.
TEST_F(NodeFiles, WriteProtectedAtStartCountsAsMissing) {
    putRecord("PCEDOOR.DA0", callerRecord(30));
    const std::string before = fileBytes("PCEDOOR.DA0");
    pc::dosFaults().readOnly = {board("PCEDOOR.DA0").string()};
    readNodeFiles();
    writeNodeFiles();
    pc::dosFaults().readOnly.clear();
    EXPECT_FALSE(session::doorState().doorFileFound);
    EXPECT_EQ(fileBytes("PCEDOOR.DA0"), before);
}

// A write that does not land whole is a run-time error, and the board's
// copy is still the one it wrote.
TEST_F(NodeFiles, FailedWriteIsARuntimeErrorAndLeavesTheFileIntact) {
    putRecord("PCEDOOR.DA0", callerRecord(30));
    readNodeFiles();
    const std::string before = fileBytes("PCEDOOR.DA0");
    session::doorState().userRecord.setUploads(4242);
    // 0 lets no byte through, so the very first write fails. The file could be opened, and that is
    // the difference: a file that cannot be opened is skipped with a line on the screen, a write
    // that fails halts the program with IO_DISK_WRITE.
    pc::dosFaults().failWritesAfterBytes = 0;
    auto result = runtime::catchHalt([] { writeNodeFiles(); });
    pc::dosFaults().failWritesAfterBytes.reset();
    EXPECT_TRUE(result.halted);
    EXPECT_EQ(result.exitCode, runtime::IO_DISK_WRITE);
    EXPECT_TRUE(result.errorAddr.has_value());
    EXPECT_EQ(fileBytes("PCEDOOR.DA0"), before);
}

// ---------------------------------------------------------------------------
// CONFER.CFG and BBS.DAT.

session::ConferenceRecord conference(const std::string& name, const std::string& dir, bool base, uint32_t seed) {
    session::ConferenceRecord r = randomRecord<session::ConferenceRecord>(seed);
    r.setConferenceName(name);
    r.setConferenceDir(dir);
    r.setHasMessageBase(base);
    return r;
}

class Conferences : public DoorTest {
protected:
    void SetUp() override {
        DoorTest::SetUp();
        std::string bytes;
        // The records lie end to end, so conference n starts at byte (n - 1) * SIZE and the file
        // ends after the fourth.
        for (const session::ConferenceRecord& r : records_)
            bytes.append(reinterpret_cast<const char*>(r.data()), session::ConferenceRecord::SIZE);
        putFile("CONFER.CFG", bytes);
    }
    const std::vector<session::ConferenceRecord> records_ = {
        conference("MAIN", "C:\\CONF\\", true, 1),
        conference("FILES", "C:\\FILES\\", false, 2),
        conference("CHAT", "", true, 3),
        conference("LONG", std::string(78, 'D'), true, 4),
    };
};

TEST_F(Conferences, LookupSetsTheRecordAndTheMessageBase) {
    struct Case {
        uint8_t n;
        size_t record;
        const char* path;
    };
    // 0 and 1 both give the first record. The path is the conference's directory with MSGBASE and
    // a backslash added; NODIR stands in when there is no message base or no directory, but the
    // record itself is still set.
    const Case cases[] = {
        {0, 0, "C:\\CONF\\MSGBASE\\"},
        {1, 0, "C:\\CONF\\MSGBASE\\"},
        {2, 1, "NODIR"},  // no message base
        {3, 2, "NODIR"},  // no directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.n));
        lookupConference(c.n);
        EXPECT_EQ(session::doorState().currentConference, records_[c.record]);
        EXPECT_EQ(session::doorState().messageBasePath.str(), c.path);
    }
    // The directory of 78 characters and the 8 added ones make 86, and the path holds 79, so just
    // the M of MSGBASE is left.
    lookupConference(4);
    EXPECT_EQ(session::doorState().messageBasePath.str(), (std::string(78, 'D') + "MSGBASE\\").substr(0, 79));
}

TEST_F(Conferences, AboveTwoHundredNothingChanges) {
    lookupConference(1);
    // A text that the lookups above do not give, so its survival shows that the path was not
    // touched. 201 is the first number past the limit and 255 the last a byte can hold.
    session::doorState().messageBasePath = "KEEP";
    lookupConference(201);
    lookupConference(255);
    EXPECT_EQ(session::doorState().messageBasePath.str(), "KEEP");
    EXPECT_EQ(session::doorState().currentConference, records_[0]);
}

TEST_F(Conferences, NoSuchConferenceHasNoNameAndNoBase) {
    lookupConference(1);
    // The file has four records, so 5 lies past its end. The lookup before it puts a name and a
    // path in place that must be cleared.
    lookupConference(5);
    EXPECT_EQ(session::doorState().currentConference.conferenceName().str(), "");
    EXPECT_EQ(session::doorState().messageBasePath.str(), "NODIR");
}

TEST_F(Conferences, UnopenableFileKeepsTheRecordAndGivesNodir) {
    lookupConference(1);
    std::filesystem::remove(board("CONFER.CFG"));
    // Unlike a number past the end, a file that cannot be opened leaves the current record as it
    // was, while the path becomes NODIR.
    lookupConference(2);
    EXPECT_EQ(session::doorState().currentConference, records_[0]);
    EXPECT_EQ(session::doorState().messageBasePath.str(), "NODIR");
}

TEST_F(NodeFiles, BbsStatsAreReadAfreshEachTime) {
    session::BbsStatsRecord s = randomRecord<session::BbsStatsRecord>(8);
    s.setTotalCallsAll(123456);
    s.setCallsToday(42);
    putRecord("BBS.DAT", s, 50);
    EXPECT_EQ(readBbsStats(), s);
    s.setCallsToday(43);
    putRecord("BBS.DAT", s);
    EXPECT_EQ(readBbsStats().callsToday(), 43);
}

TEST_F(NodeFiles, MissingOrShortBbsStatsGiveZeros) {
    EXPECT_EQ(readBbsStats(), session::BbsStatsRecord{});
    // The bytes are not zero, so counters filled from a partial read would show up here.
    putFile("BBS.DAT", std::string(session::BbsStatsRecord::SIZE - 1, '\x7F'));
    EXPECT_EQ(readBbsStats().totalCallsAll(), 0);
    EXPECT_EQ(readBbsStats().callsToday(), 0);
}

}  // namespace
