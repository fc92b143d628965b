// The field editor, driven by keys in the BIOS keyboard buffer and read back
// from the local screen's video memory.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "runtime/crt.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "sysop/startup.h"
#include "sysop/sysop_fixture.h"
#include "term/key_input.h"
#include "term/local_screen.h"
#include "term/output.h"

namespace {

struct Key {
    uint8_t scan, ascii;
};
constexpr Key LEFT{0x4B, 0}, RIGHT{0x4D, 0}, HOME{0x47, 0}, END{0x4F, 0}, DEL{0x53, 0},
    INS{0x52, 0}, BACKSPACE{0x0E, 8}, ENTER{0x1C, 13}, ESC{0x01, 27};

// Keys come from a script behind INT 16h, one at a time as the editor asks:
// the key wait empties the BIOS buffer after every key, as it must, so keys
// queued there ahead would be thrown away.
std::deque<Key> script;

void scriptedKeyboard(pc::Regs& r) {
    switch (r.ah()) {
        case 0x00:
        case 0x10:
            if (script.empty()) {
                r.ax = 0x011B;  // Esc: never leave the editor waiting for ever
                return;
            }
            r.ax = uint16_t(script.front().scan << 8 | script.front().ascii);
            script.pop_front();
            return;
        case 0x01:
        case 0x11:
            r.setZero(script.empty());
            if (!script.empty()) r.ax = uint16_t(script.front().scan << 8 | script.front().ascii);
            return;
        default: r.ax = 0;
    }
}

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        pc::bootForTest(pc::Config{});
        script.clear();
        pc::setVector(0x16, pc::installStub(scriptedKeyboard));
        runtime::resetModules();
        sysop::connectLayers();
        session::doorState().checkCarrier = false;  // a local session
        term::startLocalScreen();
        runtime::clrScr();
    }
    void TearDown() override { pc::shutdown(); }

    static void keys(const std::vector<Key>& ks) { script.insert(script.end(), ks.begin(), ks.end()); }
    static std::vector<Key> typed(const std::string& s) {
        std::vector<Key> v;
        for (char c : s) v.push_back({0x10, uint8_t(c)});
        return v;
    }
    static std::string screen(int column, int row, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += char(pc::peek8(pc::COLOUR_TEXT_SEG, uint16_t(((row - 1) * 80 + column - 1 + i) * 2)));
        return s;
    }
    // Edits a field at column 10 of row 5 after the keys are queued.
    static runtime::ShortString edit(std::vector<Key> ks, uint8_t width, bool clearFirst = true,
                                     runtime::ShortString start = {}, char fill = '.') {
        keys(ks);
        term::gotoXY(10, 5);
        term::editField(start, width, clearFirst, true, fill);
        return start;
    }
};

struct EditCase {
    const char* what;
    std::vector<Key> keys;
    uint8_t width;
    const char* target;
    const char* shown;  // the field's columns afterwards
};

std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(EditorTest, KeysEditTheFieldAsTheTableSays) {
    auto t = [](const std::string& s) { return typed(s); };
    const EditCase cases[] = {
        {"type and Enter", t("ab") + std::vector<Key>{ENTER}, 5, "AB", "AB   "},
        {"full field replaces the last", t("abcd") + std::vector<Key>{ENTER}, 3, "ABD", "ABD"},
        {"backspace at the end", t("abc") + std::vector<Key>{BACKSPACE, ENTER}, 5, "AB", "AB   "},
        {"backspace inside", t("abc") + std::vector<Key>{LEFT, BACKSPACE, ENTER}, 5, "AC", "AC   "},
        {"overwrite, no insert", t("abc") + std::vector<Key>{HOME} + t("x") + std::vector<Key>{ENTER},
         5, "XBC", "XBC  "},
        {"del at the start", t("abc") + std::vector<Key>{HOME, DEL, ENTER}, 5, "BC", "BC   "},
        {"del inside", t("abc") + std::vector<Key>{HOME, RIGHT, DEL, ENTER}, 5, "AC", "AC   "},
        {"del at the end does nothing", t("abc") + std::vector<Key>{DEL, ENTER}, 3, "ABC", "ABC"},
        {"left and backspace at the start do nothing",
         std::vector<Key>{LEFT, BACKSPACE} + t("q") + std::vector<Key>{RIGHT, ENTER}, 4, "Q", "Q   "},
        {"home then end", t("ab") + std::vector<Key>{HOME, END} + t("c") + std::vector<Key>{ENTER},
         5, "ABC", "ABC  "},
        {"Ins is typed as a character", std::vector<Key>{INS, ENTER}, 3, "\xD2", "\xD2  "},
        {"escape with clear first", t("abc") + std::vector<Key>{ESC}, 4, "", "    "},
    };
    for (const EditCase& c : cases) {
        SetUp();
        pc::poke8(pc::COLOUR_TEXT_SEG, uint16_t(((5 - 1) * 80 + 10 - 1 + c.width) * 2), '#');
        runtime::ShortString got = edit(c.keys, c.width);
        EXPECT_EQ(got, c.target) << c.what;
        EXPECT_EQ(screen(10, 5, c.width + 1), std::string(c.shown) + "#") << c.what;
        EXPECT_EQ(runtime::whereX(), 1) << c.what;
        EXPECT_EQ(runtime::whereY(), 6) << c.what;
        TearDown();
    }
}

TEST_F(EditorTest, EscapeGivesBackTheStartingText) {
    runtime::ShortString got = edit(typed("zz") + std::vector<Key>{ESC}, 6, false, "XY");
    EXPECT_EQ(got, "XY");
    EXPECT_EQ(screen(10, 5, 6), "XY    ");
}

TEST_F(EditorTest, TypedCodesAndMacrosAreShownAsTyped) {
    session::doorState().userRecord.setUserName("JOHN");
    runtime::ShortString got = edit(typed("@username@|04@x1f") + std::vector<Key>{ENTER}, 20);
    EXPECT_EQ(got, "@USERNAME@|04@X1F");
    EXPECT_EQ(screen(10, 5, 17), "@USERNAME@|04@X1F");
}

TEST(KeyMapping, LocalScanCodesFoldIntoTheUpperHalf) {
    struct {
        uint8_t scan, code;
    } cases[] = {{0x3B, 0xBB}, {0x2E, 0xAE}, {0x74, 0xF4}, {0x81, 0x87}, {0x0F, 0x8F},
                 {0x01, 0x01}, {0x45, 0x45}, {0x53, 0xD3}, {0x8D, 0x8D}, {0x4C, 0x4C}};
    for (auto c : cases) EXPECT_EQ(term::mapScanCode(c.scan), c.code) << int(c.scan);
    EXPECT_EQ(term::mapCursorFinal('D'), term::key::LEFT);
    EXPECT_EQ(term::mapCursorFinal('K'), term::key::END);
    EXPECT_EQ(term::mapCursorFinal('Z'), 0);
}

TEST(KeyMapping, CursorFinalsAfterCsiAndSs3) {
    namespace k = term::key;
    struct {
        uint8_t final;
        term::KeyCode csi, ss3;
    } cases[] = {{'A', k::UP, k::UP},     {'B', k::DOWN, k::DOWN}, {'C', k::RIGHT, k::RIGHT},
                 {'D', k::LEFT, k::LEFT}, {'H', k::HOME, k::HOME}, {'F', k::END, k::END},
                 {'K', k::END, 0},        {'V', k::PGUP, 0},       {'U', k::PGDN, 0},
                 {'@', k::INS, 0},        {'P', 0, 0},             {'~', 0, 0}};
    for (auto c : cases) {
        EXPECT_EQ(term::mapCursorFinal(c.final), c.csi) << c.final;
        EXPECT_EQ(term::mapSs3Final(c.final), c.ss3) << c.final;
    }
}

}  // namespace

// A caller on COM1 for the editor: what happens when the line goes while a
// key is being handled.
class RemoteEditorTest : public sysop_test::SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        startRemote();
    }
};

// The echo of a key goes out in texts of up to 255 characters; Home in a
// long field takes several. A caller gone between two of them ends the
// program with 99 by the ordinary unwinding, so the exit chain still runs
// and the board gets its record; the process must not abort.
TEST_F(RemoteEditorTest, CarrierGoneInTheMiddleOfAnEchoEndsWithNoCarrier) {
    push(sysop_test::keys::HOME);
    sysop_test::DtrLine* line = line_;
    pc::addPump([=] {
        bool keyTaken = pc::peek16(pc::bda::SEG, pc::bda::KBD_HEAD) ==
                        pc::peek16(pc::bda::SEG, pc::bda::KBD_TAIL);
        if (keyTaken) line->setCarrier(false);
    });
    runtime::ShortString answer(std::string(200, 'X'));
    runtime::HaltResult r = runtime::catchHalt([&] { term::editField(answer, 200, false, true, ' '); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 99);
    // The field was drawn while the line was up; Home's echo was cut short.
    std::string got = callerGot();
    EXPECT_EQ(got.substr(0, 200), std::string(200, 'X'));
    EXPECT_LT(got.size(), 200u + 200u * 4u);
}

// A caller on today's terminal: DEL for Backspace, VT Home, Delete, End,
// Insert, PgUp and PgDn, and an Enter sent as CR LF. Insert, PgUp and PgDn
// type nothing; the LF is not left over as a key.
TEST_F(RemoteEditorTest, TodaysTerminalKeysEditTheField) {
    line_->feed("abcd\x7F\x7Fx\x1B[1~\x1B[3~z\x1B[4~\x1B[2~\x1B[5~\x1B[6~\x1BOHy\x1BOFq\r\n");
    runtime::ShortString answer;
    term::editField(answer, 22, true, true, ' ');
    EXPECT_EQ(answer, "YXQ");
    EXPECT_FALSE(comm::charReady(term::outputState().port));
    EXPECT_EQ(term::keyInputState().heldCount, 0);
}
