// getKey: the caller's cursor sequences folded into KeyCodes, the short
// time-based wait after a caller's ESC, and which side's typeahead survives.
#include <gtest/gtest.h>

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
        const char* sent;
        std::vector<term::KeyCode> keys;
    } cases[] = {
        {"\x1B[A", {k::UP}},     {"\x1B[B", {k::DOWN}},    {"\x1B[C", {k::RIGHT}},
        {"\x1B[D", {k::LEFT}},   {"\x1B[d", {k::LEFT}},    {"\x1B[H", {k::HOME}},
        {"\x1B[k", {k::END}},    {"\x1Bx", {'x'}},         {"\x1B[Z", {'Z'}},
        {"\x1B[3~", {'3', '~'}}, {"\x1B[1;5D", {'1', ';', '5', 'D'}},
        {"a\x1B[Db", {'a', k::LEFT, 'b'}},
    };
    for (const auto& c : cases) {
        line_->feed(c.sent);
        EXPECT_EQ(keys(c.keys.size()), c.keys) << c.sent + 1;
        EXPECT_TRUE(ds().lastKeyRemote);
        EXPECT_FALSE(comm::charReady(term::outputState().port)) << c.sent + 1;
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
