// getKey: the caller's cursor sequences folded into KeyCodes, the short
// time-based wait after a caller's ESC, and which side's typeahead survives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/timers.h"
#include "pc/keyboard.h"
#include "sysop/sysop_fixture.h"
#include "term/key_input.h"

namespace {

using sysop_test::SysopTest;
namespace k = term::key;

session::DoorState& ds() { return session::doorState(); }

class GetKeyTest : public SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        startRemote();
    }
    static std::vector<term::KeyCode> keys(size_t n) {
        std::vector<term::KeyCode> got;
        for (size_t i = 0; i < n; ++i) got.push_back(term::getKey());
        return got;
    }
    static bool localBufferEmpty() {
        return pc::peek16(pc::bda::SEG, pc::bda::KBD_HEAD) == pc::peek16(pc::bda::SEG, pc::bda::KBD_TAIL);
    }
};

TEST_F(GetKeyTest, CallerSequencesFoldIntoKeyCodes) {
    struct {
        std::string sent;
        std::vector<term::KeyCode> keys;
    } cases[] = {
        // ANSI-BBS and VT100 cursor keys; the final letter in either case.
        {"\x1B[A", {k::UP}},     {"\x1B[B", {k::DOWN}},    {"\x1B[C", {k::RIGHT}},
        {"\x1B[D", {k::LEFT}},   {"\x1B[d", {k::LEFT}},    {"\x1B[H", {k::HOME}},
        {"\x1B[k", {k::END}},    {"\x1B[K", {k::END}},
        // ANSI-BBS PgUp, PgDn, Insert; xterm End.
        {"\x1B[V", {k::PGUP}},   {"\x1B[U", {k::PGDN}},    {"\x1B[@", {k::INS}},
        {"\x1B[F", {k::END}},
        // VT220/xterm editing keys, rxvt's Home and End, with modifiers too.
        {"\x1B[1~", {k::HOME}},  {"\x1B[2~", {k::INS}},    {"\x1B[3~", {k::DEL}},
        {"\x1B[4~", {k::END}},   {"\x1B[5~", {k::PGUP}},   {"\x1B[6~", {k::PGDN}},
        {"\x1B[7~", {k::HOME}},  {"\x1B[8~", {k::END}},    {"\x1B[3;5~", {k::DEL}},
        {"\x1B[1;5D", {k::LEFT}}, {"\x1B[1;2H", {k::HOME}},
        // xterm's application mode.
        {"\x1BOH", {k::HOME}},   {"\x1BOF", {k::END}},     {"\x1BOA", {k::UP}},
        {"\x1BOD", {k::LEFT}},
        // DEL is today's Backspace; a CR LF burst is one Enter.
        {"\x7F", {k::BACKSPACE}}, {"ab\x7F\x7F", {'a', 'b', k::BACKSPACE, k::BACKSPACE}},
        {"a\r\nb", {'a', k::ENTER, 'b'}}, {"\r\r\n", {k::ENTER, k::ENTER}},
        {"\rx", {k::ENTER, 'x'}}, {"\r\x1B[D", {k::ENTER, k::LEFT}}, {"\n", {10}},
        // What names no key still arrives as typed.
        {"\x1Bx", {'x'}},        {"\x1B[Z", {'Z'}},        {"\x1B[9~", {'9', '~'}},
        {"\x1B[24~", {'2', '4', '~'}}, {"\x1BOx", {'O', 'x'}}, {"\x1B[1234567A", {'1', '2', '3', '4', '5', '6', '7', 'A'}},
        {"a\x1B[Db", {'a', k::LEFT, 'b'}}, {std::string("\x1B[\0x", 4), {'[', 'x'}},
    };
    for (const auto& c : cases) {
        line_->feed(c.sent);
        EXPECT_EQ(keys(c.keys.size()), c.keys) << c.sent.substr(1);
        EXPECT_TRUE(ds().lastKeyRemote);
        EXPECT_FALSE(comm::charReady(term::outputState().port)) << c.sent.substr(1);
        EXPECT_EQ(term::keyInputState().heldCount, 0) << c.sent.substr(1);
    }
}

TEST_F(GetKeyTest, LoneCallerEscIsEscAfterAboutTwoTicks) {
    line_->feed("\x1B");
    // Let the ESC reach the port's ring before timing the wait.
    for (int i = 0; i < 100 && !comm::charReady(term::outputState().port); ++i) pc::idle();
    ASSERT_TRUE(comm::charReady(term::outputState().port));
    const int32_t before = comm::ticksNow();
    EXPECT_EQ(term::getKey(), k::ESC);
    const int32_t waited = comm::ticksNow() - before;
    EXPECT_GE(waited, 2);
    EXPECT_LE(waited, 3);
}

TEST_F(GetKeyTest, SequenceArrivingWithinTheWaitIsStillFolded) {
    line_->feed("\x1B");
    const int32_t start = comm::ticksNow();
    sysop_test::DtrLine* line = line_;
    auto fed = std::make_shared<bool>(false);
    pc::addPump([=] {
        if (!*fed && comm::ticksNow() - start >= 1) {
            *fed = true;
            line->feed("[D");
        }
    });
    EXPECT_EQ(term::getKey(), k::LEFT);
}

TEST_F(GetKeyTest, LineFeedArrivingLaterIsAKeyOfItsOwn) {
    line_->feed("\r");
    EXPECT_EQ(term::getKey(), k::ENTER);
    for (int i = 0; i < 20; ++i) pc::idle();
    line_->feed("\n");
    EXPECT_EQ(term::getKey(), 10);
}

// A sysop's key typed while a caller's CR waits for its burst is no part
// of the caller's key: the Enter comes as the caller's, nothing is held, and
// the local key goes the way of all local typeahead.
TEST_F(GetKeyTest, SysopKeyDuringACallersBurstWaitIsNotPartOfIt) {
    line_->feed("\r");
    for (int i = 0; i < 100 && !comm::charReady(term::outputState().port); ++i) pc::idle();
    const int32_t start = comm::ticksNow();
    auto pushed = std::make_shared<bool>(false);
    pc::addPump([=] {
        if (!*pushed && comm::ticksNow() - start >= 1) *pushed = pc::keyboardPush(0x1E, 'a');
    });
    EXPECT_EQ(term::getKey(), k::ENTER);
    EXPECT_TRUE(*pushed);
    EXPECT_TRUE(ds().lastKeyRemote);
    EXPECT_EQ(term::keyInputState().heldCount, 0);
    EXPECT_TRUE(localBufferEmpty());
}

TEST_F(GetKeyTest, LocalEscIsEscAtOnce) {
    line_->feed("[D");  // caller bytes waiting do not join a local ESC
    ASSERT_TRUE(pc::keyboardPush(0x01, 27));
    const int32_t before = comm::ticksNow();
    EXPECT_EQ(term::getKey(), k::ESC);
    EXPECT_FALSE(ds().lastKeyRemote);
    EXPECT_EQ(comm::ticksNow(), before);
    EXPECT_EQ(keys(2), (std::vector<term::KeyCode>{'[', 'D'}));
}

TEST_F(GetKeyTest, LocalTypeaheadIsDiscardedCallerTypeaheadKept) {
    ASSERT_TRUE(pc::keyboardPush(0x1E, 'a'));
    ASSERT_TRUE(pc::keyboardPush(0x30, 'b'));
    EXPECT_EQ(term::getKey(), 'a');
    EXPECT_TRUE(localBufferEmpty());

    line_->feed("cd");
    EXPECT_EQ(term::getKey(), 'c');
    EXPECT_TRUE(ds().lastKeyRemote);
    EXPECT_EQ(term::getKey(), 'd');
}

TEST_F(GetKeyTest, LocalExtendedKeysAreMapped) {
    struct {
        uint8_t scan;
        term::KeyCode code;
    } cases[] = {{0x3B, 0xBB}, {0x2E, 0xAE}, {0x74, 0xF4}, {0x81, 0x87}, {0x4B, k::LEFT}};
    for (const auto& c : cases) {
        // F1 and Alt-C are the sysop's: the hot keys take them before getKey
        // would see them, so map what the keyboard delivers directly.
        ASSERT_TRUE(pc::keyboardPush(c.scan, 0));
        EXPECT_EQ(term::readLocalKey(), c.code) << int(c.scan);
    }
}

}  // namespace
