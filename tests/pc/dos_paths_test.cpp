// DOS paths on host directories: drive letters, both separators, names
// matched exactly first and then without regard to case, "." and "..",
// escapes refused, and the current drive and directories.
#include <unistd.h>

#include "pc/dos_paths.h"
#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

// Lays out a host tree in which D:'s root lies inside C:'s, boots with both drives and leaves the
// tests to resolve names directly or through DOS calls. Because of the nesting, one host file can
// be legal through C: and an escape through D:. The files must exist before the tests look names
// up, but more may be added after boot.
class DosPaths : public DosTest {
protected:
    void SetUp() override {
        DosTest::SetUp();
        std::filesystem::create_directories(host("Games/Doors"));
        std::filesystem::create_directories(host("ddrive/Sub"));
        std::filesystem::create_directories(host("outside"));
        putFile("Games/Doors/Quiz.CF1", "q");
        // These two names differ only in case, so the tests need a host file system that keeps
        // case apart.
        putFile("README", "upper");
        putFile("readme", "lower");
        putFile("ddrive/Sub/file.txt", "d");
        putFile("outside/secret", "s");
        // The target is within C:'s root but outside D:'s, so it shows that each drive is held to
        // its own root and not merely to the union of all mapped directories.
        std::filesystem::create_directory_symlink(host("Games"), host("ddrive/inlink"));
        std::filesystem::create_directory_symlink(host("outside"), host("ddrive/outlink"));
        std::filesystem::create_symlink(host("outside/secret"), host("ddrive/filelink"));
        pc::Config cfg;
        cfg.drives[0] = root_.string();
        cfg.drives[1] = host("ddrive").string();
        boot(cfg);
    }
    // Strips the test root, so that root + "/README" becomes "/README". A path outside the root
    // gets a "!" in front and can then equal no expected value in the table.
    std::string rel(const std::string& hostPath) const {
        std::string r = root_.string();
        return hostPath.rfind(r, 0) == 0 ? hostPath.substr(r.size()) : "!" + hostPath;
    }
    // Asks function 47h for a drive's directory, where 0 means the current drive, 3 is C: and 4 is
    // D:. The answer has neither drive letter nor leading backslash, so a root reads as "". A
    // failure comes back as text, which lets a test compare it like a path.
    std::string cwd(uint8_t drive = 0) {
        pc::Regs r;
        r.setAh(0x47);
        r.setDl(drive);
        r.ds = seg_;
        r.si = NAME2_OFF;
        Result res = dos(r);
        return res.carry ? "error " + std::to_string(res.ax) : getString(NAME2_OFF);
    }
};

struct MapCase {
    const char* dos;
    uint16_t error;
    const char* host;      // below the test root
    const char* canonical;
};

TEST_F(DosPaths, MappingTable) {
    // Only the last component may be missing: "New File.txt" resolves without error and keeps its
    // spelling, while the missing "NoDir" in the middle gives PATH_NOT_FOUND.
    const MapCase cases[] = {
        {"C:\\Games\\Doors\\Quiz.CF1", 0, "/Games/Doors/Quiz.CF1", "C:\\Games\\Doors\\Quiz.CF1"},
        {"C:/games/DOORS/quiz.cf1", 0, "/Games/Doors/Quiz.CF1", "C:\\Games\\Doors\\Quiz.CF1"},
        {"c:\\GAMES/doors\\QUIZ.CF1", 0, "/Games/Doors/Quiz.CF1", "C:\\Games\\Doors\\Quiz.CF1"},
        {"\\Games\\.\\Doors\\..\\Doors\\Quiz.CF1", 0, "/Games/Doors/Quiz.CF1", "C:\\Games\\Doors\\Quiz.CF1"},
        {"C:\\README", 0, "/README", "C:\\README"},          // exact match first
        {"C:\\readme", 0, "/readme", "C:\\readme"},
        {"C:\\ReadMe", 0, "/README", "C:\\README"},          // then the first without case
        {"C:\\README.", 0, "/README", "C:\\README"},         // a trailing dot is no extension
        {"C:\\Games\\New File.txt", 0, "/Games/New File.txt", "C:\\Games\\New File.txt"},
        {"C:\\Games\\NoDir\\x", PATH_NOT_FOUND, "", ""},
        {"C:\\README\\x", PATH_NOT_FOUND, "", ""},
        {"C:\\..", PATH_NOT_FOUND, "", ""},
        {"C:\\Games\\..\\..\\etc\\passwd", PATH_NOT_FOUND, "", ""},
        {"D:\\..\\README", PATH_NOT_FOUND, "", ""},
        {"D:\\Sub\\FILE.TXT", 0, "/ddrive/Sub/file.txt", "D:\\Sub\\file.txt"},
        {"D:\\inlink\\Doors\\Quiz.CF1", ACCESS_DENIED, "", ""},  // into C:'s tree, outside D:
        {"D:\\outlink\\secret", ACCESS_DENIED, "", ""},
        {"D:\\filelink", ACCESS_DENIED, "", ""},
        {"K:\\x", PATH_NOT_FOUND, "", ""},
        {"C:\\a<b", PATH_NOT_FOUND, "", ""},
        {"C:\\x:y", PATH_NOT_FOUND, "", ""},
        {"C:\\Gam*\\x", PATH_NOT_FOUND, "", ""},
        {"Z:\\command.com", 0, "", "Z:\\COMMAND.COM"},
        {"Z:\\DOS\\X", PATH_NOT_FOUND, "", ""},
    };
    for (const auto& c : cases) {
        pc::HostPath p;
        uint16_t e = pc::dosResolve(c.dos, p);
        EXPECT_EQ(e, c.error) << c.dos;
        // A failed resolve leaves no path worth comparing; a mismatch of the codes has already
        // been reported above.
        if (e || c.error) continue;
        // An empty host string in a successful row, as for Z:\COMMAND.COM, means that only the
        // canonical DOS name is checked.
        if (*c.host) {
            EXPECT_EQ(rel(p.host), c.host) << c.dos;
        }
        EXPECT_EQ(p.dos, c.canonical) << c.dos;
    }
}

TEST_F(DosPaths, SymlinksInsideTheDriveAreFollowed) {
    pc::HostPath p;
    // The link is made after boot, so the resolver has to see the directory as it is at the time
    // of the call.
    std::filesystem::create_directory_symlink(host("Games/Doors"), host("Games/short"));
    EXPECT_EQ(pc::dosResolve("C:\\Games\\short\\QUIZ.CF1", p), 0);
    EXPECT_TRUE(p.exists);
    // D: is ddrive; its inlink leads to C:'s Games, outside D:'s root.
    EXPECT_EQ(pc::dosResolve("D:\\inlink\\Doors\\Quiz.CF1", p), ACCESS_DENIED);
}

TEST_F(DosPaths, EscapesNeverTouchTheHost) {
    EXPECT_EQ(create("D:\\outlink\\new").ax, ACCESS_DENIED);
    EXPECT_EQ(create("D:\\filelink").ax, ACCESS_DENIED);
    EXPECT_EQ(open("D:\\..\\README", 0).ax, PATH_NOT_FOUND);
    // Error codes alone would not show a create that acted first and refused afterwards, so the
    // host side is checked too: no new file behind the directory link, and no truncation through
    // the file link.
    EXPECT_FALSE(hostExists("outside/new"));
    EXPECT_EQ(fileBytes("outside/secret"), "s");
}

TEST_F(DosPaths, NewNamesAreCreatedAsGiven) {
    // The existing directories are found without regard to case and keep their host spelling; just
    // the new last component takes the caller's spelling.
    uint16_t h = createOk("C:\\GAMES\\doors\\MixedCase.Dat");
    close(h);
    EXPECT_TRUE(hostExists("Games/Doors/MixedCase.Dat"));
    EXPECT_FALSE(pathCall(0x39, "C:\\games\\NewDir").carry);
    EXPECT_TRUE(std::filesystem::is_directory(host("Games/NewDir")));
}

TEST_F(DosPaths, APathLongerThanDosAllowsIsNotFound) {
    std::string name(130, 'x');
    EXPECT_EQ(create("C:\\" + name).ax, PATH_NOT_FOUND);
    std::string longDir(60, 'd');
    std::filesystem::create_directories(host(longDir + "/" + longDir));
    // This path has 3 + 60 + 1 + 60 = 124 characters and is accepted. Adding "\a-longer-name"
    // makes 138, which must fail although the directory itself exists.
    EXPECT_FALSE(pathCall(0x3B, "C:\\" + longDir + "\\" + longDir).carry);
    EXPECT_EQ(create("C:\\" + longDir + "\\" + longDir + "\\a-longer-name").ax, PATH_NOT_FOUND);
}

TEST_F(DosPaths, CurrentDirectoryPerDrive) {
    EXPECT_EQ(cwd(), "");
    EXPECT_FALSE(pathCall(0x3B, "\\games\\doors").carry);
    // The directory is reported in the host's spelling, not as it was typed in the change call.
    EXPECT_EQ(cwd(), "Games\\Doors");
    EXPECT_FALSE(pathCall(0x3B, "D:SUB").carry);  // D:'s own directory, D: stays not current
    EXPECT_EQ(cwd(4), "Sub");
    EXPECT_EQ(cwd(3), "Games\\Doors");
    // Function 19h counts from 0, so 2 is C:, whereas 47h above takes 3 for the same drive.
    EXPECT_EQ(dos(0x19).regs.al(), 2);
    // Relative names use the directory of their drive.
    EXPECT_FALSE(open("quiz.cf1", 0).carry);
    EXPECT_FALSE(open("D:FILE.TXT", 0).carry);
    EXPECT_FALSE(open("..\\Doors\\Quiz.cf1", 0).carry);
    EXPECT_EQ(pathCall(0x3B, "C:\\README").ax, PATH_NOT_FOUND);
    EXPECT_EQ(pathCall(0x3B, "C:\\Nowhere").ax, PATH_NOT_FOUND);
    // Drive 9 is I:, which is not mapped; 15 is the DOS code for an invalid drive.
    EXPECT_EQ(cwd(9), "error 15");
}

TEST_F(DosPaths, SelectDrive) {
    pc::Regs r;
    r.setAh(0x0E);
    // 0Eh counts drives from 0 like 19h, so 3 selects D:.
    r.setDl(3);
    Result s = dos(r);
    EXPECT_EQ(s.regs.al(), 26);  // A: .. Z:
    EXPECT_EQ(dos(0x19).regs.al(), 3);
    r.setDl(10);  // K: is not there: nothing changes
    dos(r);
    EXPECT_EQ(dos(0x19).regs.al(), 3);
    // Found only if relative names now start at D:'s root, since C: has no SUB directory.
    EXPECT_FALSE(open("SUB\\FILE.TXT", 0).carry);
}

TEST_F(DosPaths, MkdirRmdir) {
    EXPECT_FALSE(pathCall(0x39, "C:\\NEW").carry);
    EXPECT_EQ(pathCall(0x39, "C:\\new").ax, ACCESS_DENIED);  // exists, any case
    EXPECT_EQ(pathCall(0x39, "C:\\NONE\\NEW").ax, PATH_NOT_FOUND);
    EXPECT_EQ(pathCall(0x39, "Z:\\DOS").ax, ACCESS_DENIED);
    // Put there from the host side, so the removal has to notice content that no DOS call created.
    putFile("NEW/f", "x");
    EXPECT_EQ(pathCall(0x3A, "C:\\NEW").ax, ACCESS_DENIED);  // not empty
    std::filesystem::remove(host("NEW/f"));
    pathCall(0x3B, "C:\\NEW");
    EXPECT_EQ(pathCall(0x3A, "C:\\NEW").ax, REMOVE_CURRENT_DIRECTORY);
    // Leaving the directory lifts the refusal, and the same removal then succeeds.
    pathCall(0x3B, "C:\\");
    EXPECT_FALSE(pathCall(0x3A, "C:\\NEW").carry);
    EXPECT_EQ(pathCall(0x3A, "C:\\NEW").ax, PATH_NOT_FOUND);
    EXPECT_EQ(pathCall(0x3A, "C:\\README").ax, PATH_NOT_FOUND);
}

TEST_F(DosPaths, TruenameGivesTheCanonicalPath) {
    pathCall(0x3B, "C:\\GAMES");
    // Function 60h takes its source in DS:SI and its target buffer in ES:DI, so both are set
    // besides what pathRegs fills in.
    pc::Regs r = pathRegs(0x60, "doors\\..\\DOORS\\*.cf1");
    r.si = NAME_OFF;
    r.es = seg_;
    r.di = NAME2_OFF;
    ASSERT_FALSE(dos(r).carry);
    // Directories come out in host spelling with ".." folded away, while the wildcard part stays
    // as typed.
    EXPECT_EQ(getString(NAME2_OFF), "C:\\Games\\Doors\\*.cf1");
}

TEST_F(DosPaths, WildcardMatchingAsDosMatchesItsFields) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Name and extension are matched as separate fields, split at the last dot: "*.gz" takes
    // "x.tar.gz". A pattern without an extension needs a name without one, and "?" also matches
    // past the end of a field, so "*.CF?" takes "QUIZ.CF".
    const Case cases[] = {
        {"*.*", "QUIZ.CF1", true},     {"*.*", "README", true},   {"*", "README", true},
        {"*", "QUIZ.CF1", false},      {"*.CF?", "quiz.cf1", true}, {"*.CF?", "QUIZ.CF", true},
        {"QUIZ.CF?", "QUIZ.CF12", false}, {"Q*Z.CF1", "QABC.CF1", true},  // after * the field is done
        {"?UIZ.*", "QUIZ.TXT", true},  {"????.*", "ABC.X", true}, {"???.*", "ABCD.X", false},
        {"*.", "README", true},        {"*.", "A.B", false},      {"*.gz", "x.tar.gz", true},
        {"*.*", "..", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pc::dosWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// Boots while the process stands in a chosen host directory, to see which drive and directory DOS
// then starts in.
class DosBootDirectory : public DosTest {
protected:
    void TearDown() override {
        // The working directory belongs to the whole process, so it is put back before the base
        // class tears down; it is empty when enter() was never called.
        if (!saved_.empty()) {
            EXPECT_EQ(::chdir(saved_.c_str()), 0);
        }
        DosTest::TearDown();
    }
    void enter(const std::filesystem::path& dir) {
        // Remembered before the change. Call enter() once per test, as a second call would
        // overwrite the directory to return to.
        saved_ = std::filesystem::current_path().string();
        ASSERT_EQ(::chdir(dir.c_str()), 0);
    }
    std::string saved_;
};

TEST_F(DosBootDirectory, TheHostsDirectoryIsCurrent) {
    std::filesystem::create_directories(host("Board/Node1"));
    enter(host("Board/Node1"));
    boot(pc::Config{}, false);
    EXPECT_EQ(dos(0x19).regs.al(), 2);
    EXPECT_EQ(pc::dosHostCurrentDirectory(), host("Board/Node1").string());
    putFile("Board/Node1/HERE.TXT", "x");
    EXPECT_FALSE(open("here.txt", 0).carry);
}

TEST_F(DosBootDirectory, ADirectoryNoDriveReachesGetsALetterOfItsOwn) {
    std::filesystem::create_directories(host("c/x"));
    std::filesystem::create_directories(host("elsewhere"));
    // Must come before boot, which takes the starting directory from the process.
    enter(host("elsewhere"));
    pc::Config cfg;
    cfg.drives[0] = host("c").string();
    boot(cfg, false);
    EXPECT_EQ(dos(0x19).regs.al(), 3);  // D:
    putFile("elsewhere/HERE.TXT", "x");
    EXPECT_FALSE(open("HERE.TXT", 0).carry);
    // Opening it from the root shows that D: is rooted at the directory itself, not at some
    // parent.
    EXPECT_FALSE(open("D:\\HERE.TXT", 0).carry);
}

}  // namespace
}  // namespace dos_test
