// Sharing modes as SHARE enforces them: the whole conflict table for two
// opens in one process and for an open held by another process, records
// that vanish on close and on process death, and the file operations that
// must respect another's open.
#include <sys/wait.h>
#include <unistd.h>

#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

// Opens in table order: for each sharing mode (compatibility, deny all,
// deny write, deny read, deny none) the accesses read, write, read-write.
constexpr uint8_t MODES[15] = {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x20, 0x21,
                               0x22, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42};

// Row = the open already there, column = the new one; Y allowed. SHARE's
// table, with its "only if the file is read-only" cells allowed (as
// FreeDOS and DOS 7 allow them) and every refusal a sharing violation.
constexpr const char* ALLOWED[15] = {
    // compat  deny-all deny-wr deny-rd deny-none
    "YYY" "NNN" "YNN" "NNN" "YNN",  // compat R
    "YYY" "NNN" "NNN" "NNN" "NNN",  // compat W
    "YYY" "NNN" "NNN" "NNN" "NNN",  // compat RW
    "NNN" "NNN" "NNN" "NNN" "NNN",  // deny-all R
    "NNN" "NNN" "NNN" "NNN" "NNN",  // deny-all W
    "NNN" "NNN" "NNN" "NNN" "NNN",  // deny-all RW
    "YNN" "NNN" "YNN" "NNN" "YNN",  // deny-write R
    "NNN" "NNN" "NNN" "YNN" "YNN",  // deny-write W
    "NNN" "NNN" "NNN" "NNN" "YNN",  // deny-write RW
    "NNN" "NNN" "NYN" "NNN" "NYN",  // deny-read R
    "NNN" "NNN" "NNN" "NYN" "NYN",  // deny-read W
    "NNN" "NNN" "NNN" "NNN" "NYN",  // deny-read RW
    "YNN" "NNN" "YYY" "NNN" "YYY",  // deny-none R
    "NNN" "NNN" "NNN" "YYY" "YYY",  // deny-none W
    "NNN" "NNN" "NNN" "NNN" "YYY",  // deny-none RW
};

// A DOS open held by a forked process until release() or its death.
class Holder {
public:
    Holder(DosTest& t, std::function<Result()> openIt) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            Result r = openIt();
            char ok = r.carry ? 'E' : 'K';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(hold[0], &c, 1);  // EOF when the test lets go (or dies)
            ::_exit(0);
        }
        (void)t;
        ::close(ready[1]);
        ::close(hold[0]);
        release_ = hold[1];
        char ok = 0;
        opened_ = ::read(ready[0], &ok, 1) == 1 && ok == 'K';
        ::close(ready[0]);
    }
    ~Holder() { release(); }
    bool opened() const { return opened_; }
    void release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        release();
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool opened_ = false;
};

class DosShare : public DosTest {
protected:
    void SetUp() override {
        DosTest::SetUp();
        putFile("SHARED.DAT", "board data");
    }
    static constexpr const char* SHARED = "C:\\SHARED.DAT";
};

TEST_F(DosShare, TableInOneProcess) {
    for (int first = 0; first < 15; ++first) {
        for (int second = 0; second < 15; ++second) {
            Result a = open(SHARED, MODES[first]);
            ASSERT_FALSE(a.carry) << int(MODES[first]);
            Result b = open(SHARED, MODES[second]);
            bool allowed = ALLOWED[first][second] == 'Y';
            EXPECT_EQ(!b.carry, allowed) << std::hex << "first " << int(MODES[first]) << " second " << int(MODES[second]);
            if (!allowed && b.carry) {
                EXPECT_EQ(b.ax, SHARING_VIOLATION);
            }
            if (!b.carry) close(b.ax);
            close(a.ax);
        }
    }
}

TEST_F(DosShare, TableAcrossProcesses) {
    for (int first = 0; first < 15; ++first) {
        for (int second = 0; second < 15; ++second) {
            Holder other(*this, [&] { return open(SHARED, MODES[first]); });
            ASSERT_TRUE(other.opened()) << int(MODES[first]);
            Result b = open(SHARED, MODES[second]);
            bool allowed = ALLOWED[first][second] == 'Y';
            EXPECT_EQ(!b.carry, allowed) << std::hex << "held " << int(MODES[first]) << " new " << int(MODES[second]);
            if (!b.carry) close(b.ax);
        }
    }
}

TEST_F(DosShare, RecordsGoWithTheLastHandle) {
    uint16_t h = openOk(SHARED, 0x12);
    Result d = dos([&] { pc::Regs r; r.setAh(0x45); r.bx = h; return r; }());
    ASSERT_FALSE(d.carry);
    close(h);
    EXPECT_EQ(open(SHARED, 0x40).ax, SHARING_VIOLATION);  // the duplicate still holds it
    close(d.ax);
    Result again = open(SHARED, 0x40);
    EXPECT_FALSE(again.carry);
}

TEST_F(DosShare, RecordsVanishWhenTheOtherProcessDies) {
    Holder other(*this, [&] { return open(SHARED, 0x12); });
    ASSERT_TRUE(other.opened());
    EXPECT_EQ(open(SHARED, 0x40).ax, SHARING_VIOLATION);
    other.kill();
    EXPECT_FALSE(open(SHARED, 0x40).carry);
}

TEST_F(DosShare, CreateNeverTruncatesAFileAnotherHoldsAgainstWriting) {
    Holder other(*this, [&] { return open(SHARED, 0x20); });
    ASSERT_TRUE(other.opened());
    Result c = create(SHARED);
    EXPECT_TRUE(c.carry);
    EXPECT_EQ(c.ax, SHARING_VIOLATION);
    EXPECT_EQ(fileBytes("SHARED.DAT"), "board data");
    EXPECT_EQ(createNew(SHARED).ax, FILE_EXISTS);
    EXPECT_EQ(fileBytes("SHARED.DAT"), "board data");
}

TEST_F(DosShare, DeleteAndRenameWaitForEveryOpenToClose) {
    Holder other(*this, [&] { return open(SHARED, 0x40); });
    ASSERT_TRUE(other.opened());
    EXPECT_EQ(pathCall(0x41, SHARED).ax, SHARING_VIOLATION);
    pc::Regs r = pathRegs(0x56, SHARED);
    putString(NAME2_OFF, "C:\\MOVED.DAT");
    r.es = seg_;
    r.di = NAME2_OFF;
    EXPECT_EQ(dos(r).ax, SHARING_VIOLATION);
    EXPECT_TRUE(hostExists("SHARED.DAT"));
    other.release();
    EXPECT_FALSE(dos(r).carry);
    EXPECT_TRUE(hostExists("MOVED.DAT"));
}

// Several processes take turns on a counter under deny-all: every one of
// the increments survives only if no two ever held the file together.
TEST_F(DosShare, DenyAllExcludesRacingProcesses) {
    putFile("COUNTER", "0");
    constexpr int CHILDREN = 4, ROUNDS = 40;
    std::vector<pid_t> pids;
    for (int c = 0; c < CHILDREN; ++c) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int done = 0;
            for (long attempt = 0; done < ROUNDS && attempt < 2'000'000; ++attempt) {
                Result o = open("C:\\COUNTER", 0x12);
                if (o.carry) continue;
                std::string n = read(o.ax, 16);
                seek(o.ax, 0, 0);
                write(o.ax, std::to_string(std::stoi(n.empty() ? "0" : n) + 1));
                close(o.ax);
                ++done;
            }
            ::_exit(done == ROUNDS ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(fileBytes("COUNTER"), std::to_string(CHILDREN * ROUNDS));
}

}  // namespace
}  // namespace dos_test
