// Golden files of the screens a caller is shown: the demo board's screens
// and a screen of awkward bytes go through showScreenFile, the output channel
// and the UART driver to a memory line, and what the caller received and what
// the sysop's local screen shows must match tests/term/golden/ byte for byte.
// The output path may be rebuilt for speed; these bytes may not move.
//
// After a deliberate change, UPDATE_GOLDEN=1 rewrites the files; the diff is
// then the change to review.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "comm/fossil_driver.h"
#include "pc/memory.h"
#include "runtime/crt.h"
#include "sysop/sysop_fixture.h"
#include "term/screen_file.h"

namespace {

using sysop_test::SysopTest;

const std::filesystem::path SOURCE = GANTRY_SOURCE_DIR;
const std::filesystem::path GOLDEN = SOURCE / "tests" / "term" / "golden";
const std::string DIR = "C:\\PCE\\DISPLAY\\";

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes a screen file may hold that the channel must pass as they are:
// lines longer than one text (an escape sequence across the 255-character
// cut), codes and macros that must stay untranslated, bells, a CR alone, CR
// CR LF, LF-only lines, empty lines, NUL and 0xFF, invalid and unknown
// sequences, and data after the end mark that must never be shown.
std::string awkwardScreen() {
    // The erase and move commands first, so the lines after them stay in view.
    std::string s = "\x1B[K\x1B[J\x1B[m\x1B[99;99H\x1B[s\x1B[20Cmoved\x1B[u\x1B[1A\x1B[2K\r\n";
    std::string longLine;
    while (longLine.size() < 252) longLine += char('A' + longLine.size() % 26);
    longLine += "\x1B[1;31m";  // crosses character 255
    while (longLine.size() < 600) longLine += char('a' + longLine.size() % 26);
    s += longLine + "\r\n";
    s += "|04|15@X1F@X0a@USERNAME@ @CLS@ @CLREOL@ end\r\n";
    s += "bell\x07 twice\x07\x07\r\n";
    s += "AB\rCD\r\r\nEF\r\n";
    s += "lf\nonly\nlines\n";
    s += "\r\n\r\n";
    s += std::string("nul\0ff\xFF", 7) + "\r\n";
    s += "\x1B[0;33;44mcolour\x1B[7mreverse\x1B[0m \x1BQ \x1B[5;5;5;5;5;5m \x1B[1;1z \x1B[?7h\r\n";
    s += "last line without an end";
    s += "\x1A" "after the end mark\r\n";
    return s;
}

// The local screen as text: one line per row that is not blank in light
// grey, its number, its characters (CP437 bytes) and its attributes in hex;
// then the cursor and the current attribute.
std::string localScreen() {
    std::string out;
    char buf[8];
    for (int row = 0; row < 25; ++row) {
        std::string chars, attrs;
        bool blank = true;
        for (int col = 0; col < 80; ++col) {
            uint16_t at = uint16_t((row * 80 + col) * 2);
            uint8_t c = pc::peek8(runtime::textSegment(), at);
            uint8_t a = pc::peek8(runtime::textSegment(), uint16_t(at + 1));
            if (c != ' ' || a != runtime::LIGHT_GRAY) blank = false;
            chars += char(c);
            std::snprintf(buf, sizeof buf, "%02X", a);
            attrs += buf;
        }
        if (blank) continue;
        std::snprintf(buf, sizeof buf, "%02d|", row + 1);
        out += buf + chars + "|" + attrs + "\n";
    }
    std::snprintf(buf, sizeof buf, "%02X", runtime::textAttr());
    out += "cursor " + std::to_string(runtime::whereX()) + "," + std::to_string(runtime::whereY()) +
           " attr " + buf + "\n";
    return out;
}

// The same bytes must come out through either driver: the UART driver's
// rings or the resident FOSSIL's buffer.
enum class Driver { UART, FOSSIL };
const char* driverName(Driver d) { return d == Driver::UART ? "Uart" : "Fossil"; }
void PrintTo(Driver d, std::ostream* os) { *os << driverName(d); }

class ScreenGoldenTest : public SysopTest, public ::testing::WithParamInterface<Driver> {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        if (GetParam() == Driver::FOSSIL) startFossil();
        else startRemote();
        session::doorState().ansiMode = true;
    }
    // A caller on COM1 through the resident FOSSIL, as the door opens it
    // with a FOSSIL on the machine.
    void startFossil() {
        pc::Config cfg;
        cfg.fossil = true;
        boot(cfg);
        auto line = std::make_unique<sysop_test::DtrLine>();
        line_ = line.get();
        pc::attachLine(0, std::move(line));
        comm::startComm();
        comm::selectFossilDriver();
        comm::PortHandle& port = term::outputState().port;
        comm::openPortKeep(port, 0, comm::DOOR_RING_SIZE, comm::DOOR_RING_SIZE);
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(comm::portOptionsSet(port, comm::option::FOSSIL_MARK));
        comm::setDtr(port, true);
        comm::setRts(port, true);
        session::DoorState& ds = session::doorState();
        ds.localOnly = false;
        ds.checkCarrier = true;
        ds.userRecord = callerRecord(60);
    }
    // Shows `bytes` as the screen `name` and compares both sides with the
    // golden files of `golden`.
    void check(const std::string& golden, const std::string& name, const std::string& bytes,
               bool paging = false) {
        putDisplayScreen(name, bytes);
        term::showScreenFile(runtime::ShortString(DIR + name), paging);
        expectGolden(golden + ".caller", callerGot());
        expectGolden(golden + ".screen", localScreen());
    }
    static void expectGolden(const std::string& file, const std::string& got) {
        const std::filesystem::path path = GOLDEN / file;
        if (std::getenv("UPDATE_GOLDEN") != nullptr) {
            std::filesystem::create_directories(GOLDEN);
            std::ofstream(path, std::ios::binary) << got;
            return;
        }
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_TRUE(readAll(path) == got) << file << " differs from its golden file";
    }
    static std::vector<std::filesystem::path> demoScreens() {
        std::vector<std::filesystem::path> found;
        for (const char* dir : {"examples/board/door", "examples/board/bbs/display"})
            for (const auto& e : std::filesystem::directory_iterator(SOURCE / dir)) {
                std::string ext = e.path().extension().string();
                if (ext == ".ANS" || ext == ".ASC") found.push_back(e.path());
            }
        std::sort(found.begin(), found.end());
        return found;
    }
    void startClean() {
        term::startLocalScreen();
        runtime::setTextAttr(runtime::LIGHT_GRAY);
        runtime::window(1, 1, 80, 25);
        runtime::clrScr();
    }
};

TEST_P(ScreenGoldenTest, DemoBoardScreens) {
    std::vector<std::filesystem::path> screens = demoScreens();
    ASSERT_EQ(screens.size(), 12u);
    for (const auto& p : screens) {
        startClean();
        std::string name = p.filename().string();
        check(name, name, readAll(p));
    }
}

TEST_P(ScreenGoldenTest, DemoBoardScreensPaged) {
    session::doorState().userRecord.setScreenLength(3);
    for (const char* name : {"QUIZGATE.ASC", "LOCKOUT.ANS"}) {
        startClean();
        line_->feed(std::string(20, ' '));  // the caller answers every pause
        check(std::string(name) + ".paged",
              name, readAll(SOURCE / "examples/board" /
                            (std::string(name) == "QUIZGATE.ASC" ? "door" : "bbs/display") / name),
              true);
        term::flushInput();
    }
}

TEST_P(ScreenGoldenTest, AwkwardBytes) {
    startClean();
    check("AWKWARD", "AWKWARD.ANS", awkwardScreen());
    // Under -Q the bells go from both sides.
    startClean();
    session::doorState().stripBell = true;
    check("AWKWARD.quiet", "AWKWARD.ANS", awkwardScreen());
}

TEST_P(ScreenGoldenTest, InAStatusWindow) {
    // With the status lines up, the screen scrolls in rows 3 to 25 and the
    // bar stays as it was.
    startClean();
    term::showStatusLines("^JOHN DOE^ on node 1", "Min ^60^");
    std::string many;
    for (int i = 0; i < 40; ++i) many += "\x1B[0;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
    check("STATUS", "MANY.ANS", many);
}

TEST_P(ScreenGoldenTest, LongScreenArrivesWholeOnAFastAndASlowLine) {
    // Lines of ANSI art ended by CR LF, some longer than one text: the caller
    // gets the file as it is, however the line paces it.
    std::string screen;
    for (int i = 0; screen.size() < 300000; ++i) {
        screen += "\x1B[0;1;3" + std::to_string(i % 8) + "m\xDB\xB2\xB1\xB0 row " + std::to_string(i);
        screen += std::string(size_t(i % 7 == 0 ? 400 : 40), char('a' + i % 26)) + "\x1B[0m\r\n";
    }
    for (bool slow : {false, true}) {
        startClean();
        sysop_test::DtrLine* line = line_;
        int pump = -1;
        if (slow) {
            line->setRoom(0);
            pump = pc::addPump([line] { line->setRoom(37); });
        }
        putDisplayScreen("LONG.ANS", screen);
        term::showScreenFile(runtime::ShortString(DIR + "LONG.ANS"), false);
        EXPECT_TRUE(callerGot() == screen) << (slow ? "slow" : "fast");
        if (pump >= 0) pc::removePump(pump);
        line->setRoom(pc::MemoryLine::UNLIMITED);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ScreenGoldenTest, ::testing::Values(Driver::UART, Driver::FOSSIL),
                         [](const auto& info) { return std::string(driverName(info.param)); });

}  // namespace
