// Chat between the sysop and the caller, and the lockout.
#include "sysop/chat.h"

#include <gtest/gtest.h>

#include "sysop_fixture.h"

namespace {

using namespace sysop_test;
namespace k = sysop_test::keys;

const std::string SYS = "\x1B[0;1;33m";  // sysopChatColour
const std::string USR = "\x1B[0;1;36m";  // userChatColour

using ChatTest = SysopTest;

TEST_F(ChatTest, BothSidesTypeInTheirColours) {
    startRemote();
    keyAt(1, k::letter('h'));
    callerSendsAt(2, "i");
    callerSendsAt(3, "\x08");
    keyAt(4, k::ENTER);
    callerSendsAt(5, "\x1B");  // a lone Esc from the caller ends it
    EXPECT_TRUE(offer(k::ALT_C));
    // The Esc that ends the chat is not echoed: at the caller's terminal it
    // would start a sequence and eat the next character shown.
    EXPECT_EQ(callerGot(), SYS + "h" + USR + "i" + "\x1B[1D " + USR + "\x08" + "\r\n" + SYS + "\r");
}

TEST_F(ChatTest, TheBoardsScreensFrameEachChatAndChatsNest) {
    startRemote();
    putDisplayScreen("CHATSTART.ASC", "<start>");
    putDisplayScreen("CHATEND.ASC", "<end>");
    keyAt(1, k::ALT_C);  // a chat inside the chat
    keyAt(2, k::ESC);
    keyAt(3, k::ESC);
    EXPECT_TRUE(offer(k::ALT_C));
    EXPECT_EQ(callerGot(), "<start>\r\n<start>\r\n<end>\r\n<end>\r\n");
}

TEST_F(ChatTest, WithoutScreensAChatEndedAtOnceSendsNothing) {
    startRemote();
    keyAt(1, k::ESC);
    EXPECT_TRUE(offer(k::ALT_C));
    EXPECT_EQ(callerGot(), "");
}

TEST_F(ChatTest, ThreeMinutesOfSilenceInAChatEndTheSession) {
    startRemote();
    EXPECT_EQ(exitCodeOf([] { offer(k::ALT_C); }), 0);
    const std::string sent = line_->takeSent();
    EXPECT_NE(sent.find("GANTRY: Inactivity occured at 10:0"), std::string::npos) << sent;
    EXPECT_EQ(line_->sentAtDtrDrop.size(), 1u);
}

TEST_F(ChatTest, LockoutSendsTheWholeScreenBeforeTheLineDrops) {
    startRemote(2400);
    session::DoorState& ds = session::doorState();
    ds.userRecord.setSecurityLevel(110);
    std::string screen;
    for (int i = 0; screen.size() < 2048; ++i) screen += "You are locked out, line " + std::to_string(i) + ".\r\n";
    putDisplayScreen("LOCKOUT.ASC", screen);
    // A slow caller: the line takes a few bytes at a time.
    line_->setRoom(16);
    int passes = 0;
    DtrLine* line = line_;
    const int refill = pc::addPump([&passes, line] {
        if (++passes % 4 == 0) line->setRoom(16);
    });
    EXPECT_EQ(exitCodeOf([] { offer(k::ALT_L); }), 0);
    pc::removePump(refill);
    EXPECT_EQ(ds.userRecord.securityLevel(), 0);
    ASSERT_EQ(line_->sentAtDtrDrop.size(), 1u);
    EXPECT_EQ(line_->sentAtDtrDrop[0], screen);
}

TEST_F(ChatTest, LocalLockoutEndsWithZeroAndLevelZero) {
    putDisplayScreen("LOCKOUT.ASC", "Bye.");
    session::doorState().userRecord.setSecurityLevel(50);
    EXPECT_EQ(exitCodeOf([] { offer(k::ALT_L); }), 0);
    EXPECT_EQ(session::doorState().userRecord.securityLevel(), 0);
    EXPECT_EQ(cells(1, 1, 4), "Bye.");
}

}  // namespace
