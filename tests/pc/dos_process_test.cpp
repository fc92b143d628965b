// The program as DOS starts it: environment block, PSP and command tail;
// and the small services: version, date and time, vectors, break flag,
// terminate with its code.
#include <cstdlib>

#include "pc/clock.h"
#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

// Sets host environment variables for one test and puts them back.
class ScopedEnv {
public:
    // The old value has to be remembered before setenv replaces it.
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    // A variable that did not exist before is removed again instead of being left as an empty
    // string.
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // Keeps just the first value seen for a name. If a test sets PATH twice, the destructor must
    // bring back the host's PATH and not the test's first one.
    void remember(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        // Copied into a string at once, because a later setenv may invalidate the pointer getenv
        // returned.
        const char* v = ::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // An empty optional means the variable was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DosProcess : public DosTest {
protected:
    // Asked of DOS on each use, so the helpers below follow the PSP of the latest boot.
    uint16_t psp() { return dos(0x62).regs.bx; }
    // Boots again with the given argument list, args[0] being the program. argv points into this
    // function's own copies and ends with a null pointer that argc does not count.
    void rebootWith(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pc::Config cfg;
        cfg.drives[0] = root_.string();
        pc::dosBoot(cfg, int(args.size()), argv.data());
    }
    // Reads the command tail: the length byte at 80h, then the text from 81h. The carriage return
    // after the text must be there but is not part of the length.
    std::string tail() {
        uint8_t n = pc::peek8(psp(), 0x80);
        std::string s;
        for (uint8_t i = 0; i < n; ++i) s += char(pc::peek8(psp(), uint16_t(0x81 + i)));
        EXPECT_EQ(pc::peek8(psp(), uint16_t(0x81 + n)), 0x0D);
        return s;
    }
    // Renders the start of an FCB as text: the drive number as a digit (0 default, 3 C:), then
    // eight name and three extension characters padded with blanks.
    std::string fcb(uint16_t off) {
        std::string s(1, char('0' + pc::peek8(psp(), off)));
        for (uint16_t i = 1; i < 12; ++i) s += char(pc::peek8(psp(), uint16_t(off + i)));
        return s;
    }
    ScopedEnv env_;
};

TEST_F(DosProcess, EnvironmentAsABootedDosHasIt) {
    std::filesystem::create_directories(host("bin"));
    std::filesystem::create_directories(host("tools"));
    std::filesystem::create_directories(host("tmp"));
    env_.set("PATH", host("bin").string() + ":/nonexistent:" + host("tools").string() + ":relative");
    env_.set("COMSPEC", "/bin/sh");
    env_.set("TMP", host("tmp").string());
    env_.set("TEMP", "/unmapped/elsewhere");
    env_.set("PCEXPRESS", "C:\\PCB");
    boot();
    std::vector<std::string> e = pc::dosEnvironment();
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0], "COMSPEC=Z:\\COMMAND.COM");
    EXPECT_EQ(e[1], "PATH=C:\\bin;C:\\tools;Z:\\");
    auto has = [&](const std::string& s) { return std::find(e.begin(), e.end(), s) != e.end(); };
    EXPECT_TRUE(has("TMP=C:\\tmp"));
    EXPECT_TRUE(has("PCEXPRESS=C:\\PCB"));
    // A host path that no drive reaches is dropped altogether, not passed on untranslated. rfind
    // from position 0 tests for a prefix only.
    for (const std::string& s : e) EXPECT_NE(s.rfind("TEMP=", 0), 0u) << s;
}

TEST_F(DosProcess, AComspecInDosFormIsKept) {
    env_.set("COMSPEC", "C:\\DOS\\COMMAND.COM /E:1024");
    env_.unset("PATH");
    boot();
    std::vector<std::string> e = pc::dosEnvironment();
    EXPECT_EQ(e[0], "COMSPEC=C:\\DOS\\COMMAND.COM /E:1024");
    EXPECT_EQ(e[1], "PATH=Z:\\");
}

TEST_F(DosProcess, EnvironmentBlockLayout) {
    env_.set("HUGE", std::string(40000, 'x'));  // past DOS's 32 KiB: left out
    boot();
    uint16_t envSeg = pc::peek16(psp(), 0x2C);
    std::vector<std::string> e = pc::dosEnvironment();
    for (const std::string& s : e) EXPECT_NE(s.rfind("HUGE=", 0), 0u);
    uint32_t off = 0;
    // Each variable takes its length plus a zero byte, so off ends on the byte after the last one.
    for (const std::string& s : e) off += uint32_t(s.size()) + 1;
    // Carries the upper part of the offset into the segment: 123h reads at envSeg + 12h, offset 3.
    auto at = [&](uint32_t o) { return pc::peek8(uint16_t(envSeg + (o >> 4)), uint16_t(o & 15)); };
    EXPECT_EQ(at(off), 0);  // the empty string that ends the variables
    // A word with the number of strings that follow, here just the program's path.
    EXPECT_EQ(at(off + 1) | (at(off + 2) << 8), 1);
    std::string program;
    for (uint32_t o = off + 3; at(o); ++o) program += char(at(o));
    // Skips the drive letter, which depends on where the test program lies on the host.
    EXPECT_EQ(program.substr(1, 2), ":\\");
    EXPECT_NE(program.find("pc_tests"), std::string::npos) << program;
    // The memory control block sits one paragraph below its block and holds the size in paragraphs
    // at offset 3.
    uint16_t envParas = pc::peek16(uint16_t(envSeg - 1), 3);
    EXPECT_GE(uint32_t(envParas) * 16, off + 3 + program.size() + 1);
    EXPECT_LE(uint32_t(envParas) * 16, 32768u);
}

TEST_F(DosProcess, PspLayout) {
    uint16_t p = psp();
    EXPECT_EQ(pc::peek8(p, 0), 0xCD);
    EXPECT_EQ(pc::peek8(p, 1), 0x20);
    EXPECT_EQ(pc::peek16(p, 0x02), p + pc::PROGRAM_PARAGRAPHS);
    EXPECT_EQ(pc::peek16(p, 0x16), p);
    // The handle table maps handles to system file entries: 0 to 2 share entry 1, 3 and 4 have
    // their own, and FFh marks a free slot.
    const uint8_t jft[] = {1, 1, 1, 0, 2};
    for (int h = 0; h < 20; ++h) EXPECT_EQ(pc::peek8(p, uint16_t(0x18 + h)), h < 5 ? jft[h] : 0xFF) << h;
    EXPECT_EQ(pc::peek16(p, 0x32), 20);
    // The pointer to the handle table leads back into the PSP itself, at 18h.
    EXPECT_EQ(pc::peekFar(p, 0x34), (pc::FarPtr{0x18, p}));
    EXPECT_EQ(pc::peek16(p, 0x40), 0x0005);
    EXPECT_EQ(pc::peek8(p, 0x50), 0xCD);
    EXPECT_EQ(pc::peek8(p, 0x51), 0x21);
    EXPECT_EQ(pc::peek8(p, 0x52), 0xCB);
    EXPECT_EQ(dos(0x51).regs.bx, p);
    uint16_t pspMcb = uint16_t(p - 1);
    EXPECT_EQ(pc::peek16(pspMcb, 1), p);
    EXPECT_EQ(pc::peek8(pspMcb, 8), 'P');  // "PC_TESTS"
}

TEST_F(DosProcess, CommandTailAndFcbs) {
    rebootWith({"prog", "c:quiz.cf1", "*.TXT", "-N1"});
    // Each argument after the program name is preceded by one blank, hence the blank at the start.
    EXPECT_EQ(tail(), " c:quiz.cf1 *.TXT -N1");
    EXPECT_EQ(fcb(0x5C), "3QUIZ    CF1");
    // The "*" is expanded to fill its field with question marks.
    EXPECT_EQ(fcb(0x6C), "0????????TXT");
    rebootWith({"prog"});
    EXPECT_EQ(tail(), "");
    EXPECT_EQ(fcb(0x5C), "0           ");
}

TEST_F(DosProcess, ALongTailIsCutAt126) {
    std::string arg(200, 'a');
    rebootWith({"prog", arg});
    // The leading blank counts too: 1 + 125 = 126.
    EXPECT_EQ(tail(), " " + std::string(125, 'a'));
}

TEST_F(DosProcess, VersionIsFive) {
    Result v = dos(0x30);
    // AL holds the major version 5 and AH the minor version 0.
    EXPECT_EQ(v.regs.ax, 0x0005);
    EXPECT_EQ(v.regs.bh(), 0xFF);
    Result t = dos(0x33, 0x06);
    EXPECT_EQ(t.regs.bx, 0x0005);
    EXPECT_EQ(dos(0x33, 0x05).regs.dl(), 3);
}

TEST_F(DosProcess, DateAndTimeComeFromTheClock) {
    // A manual clock makes the expected values exact, down to the hundredths in DL.
    pc::clockUseManual(pc::DateTime{1994, 7, 15, 5, 13, 45, 30, 50});
    Result d = dos(0x2A);
    EXPECT_EQ(d.regs.cx, 1994);
    EXPECT_EQ(d.regs.dh(), 7);
    EXPECT_EQ(d.regs.dl(), 15);
    EXPECT_EQ(d.regs.al(), 5);  // a Friday
    Result t = dos(0x2C);
    EXPECT_EQ(t.regs.ch(), 13);
    EXPECT_EQ(t.regs.cl(), 45);
    EXPECT_EQ(t.regs.dh(), 30);
    EXPECT_EQ(t.regs.dl(), 50);
    pc::Regs set;
    set.setAh(0x2B);
    set.cx = 1999;
    set.setDh(12);
    set.setDl(31);
    EXPECT_EQ(dos(set).regs.al(), 0x00);
    EXPECT_EQ(dos(0x2A).regs.cx, 1999);
    // December 32nd must be refused through AL, as these calls do not report by carry.
    set.setDl(32);
    EXPECT_EQ(dos(set).regs.al(), 0xFF);
    pc::Regs st;
    st.setAh(0x2D);
    st.setCh(23);
    st.setCl(59);
    st.setDh(50);
    EXPECT_EQ(dos(st).regs.al(), 0x00);
    EXPECT_EQ(dos(0x2C).regs.ch(), 23);
    st.setCh(24);
    EXPECT_EQ(dos(st).regs.al(), 0xFF);
}

TEST_F(DosProcess, VectorsRoundTrip) {
    pc::Regs set;
    set.setAh(0x25);
    set.setAl(0x1C);
    set.ds = 0x1234;
    set.dx = 0x5678;
    dos(set);
    // Checked in the vector table as well as through 35h, so a matching error in both DOS calls
    // cannot hide. FarPtr takes the offset first.
    EXPECT_EQ(pc::getVector(0x1C), (pc::FarPtr{0x5678, 0x1234}));
    Result g = dos(0x35, 0x1C);
    EXPECT_EQ(g.regs.es, 0x1234);
    EXPECT_EQ(g.regs.bx, 0x5678);
}

TEST_F(DosProcess, BreakFlag) {
    pc::Regs r;
    r.setAh(0x33);
    r.setAl(1);
    r.setDl(1);
    dos(r);
    EXPECT_EQ(dos(0x33, 0).regs.dl(), 1);
    r.setAl(2);
    r.setDl(0);
    EXPECT_EQ(dos(r).regs.dl(), 1);  // old value back
    EXPECT_EQ(dos(0x33, 0).regs.dl(), 0);
}

TEST_F(DosProcess, TerminateRecordsTheCodeForTheHookAnd4Dh) {
    // Under the fixture, terminating returns here, so several codes can be collected in one test.
    dos(0x4C, 7);
    pc::Regs r;
    // INT 20h carries no code and is recorded as 0.
    pc::intr(0x20, r);
    EXPECT_EQ(exitCodes_, (std::vector<uint8_t>{7, 0}));
    dos(0x4C, 42);
    EXPECT_EQ(dos(0x4D).regs.ax, 42);
    EXPECT_EQ(dos(0x4D).regs.ax, 0);  // read once
}

TEST_F(DosProcess, UnknownFunctionsFail) {
    Result r = dos(0xF0);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, INVALID_FUNCTION);
    Result exec = dos(0x4B);
    EXPECT_TRUE(exec.carry);
}

}  // namespace
}  // namespace dos_test
