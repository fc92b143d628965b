// The status bar: every page's two rows as the sysop sees them, the colours
// and marks, the window under the bar, and the 25/43/50-line switch.
#include "sysop/status_bar.h"

#include <gtest/gtest.h>

#include "pc/cpu.h"
#include "sysop_fixture.h"

namespace {

using sysop::showBarPage;
using sysop_test::SysopTest;

// Text mode attribute bytes: bit 7 blinks, the next three bits are the background and the low four
// the foreground. So 0xFA is 0x80 for blinking, 0x70 for the grey background and 0x0A for light
// green.
constexpr uint8_t LABEL = 0x70;      // black on light grey
constexpr uint8_t VALUE = 0x74;      // red on light grey
constexpr uint8_t VIP_MARK = 0xFA;   // blinking light green on grey
constexpr uint8_t RED_MARK = 0xFC;   // blinking light red on grey

// Expected rows are written without their trailing blanks and filled up here, so a comparison also
// proves that the rest of the row was cleared. Text past column 80 is cut.
std::string row80(std::string s) {
    s.resize(80, ' ');
    return s;
}

// Gives the caller fixed texts and clears the three flags that put a mark on the bar, so a mark
// seen in a test comes from a flag that test has set.
class StatusBarTest : public SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        session::UserRecord& u = session::doorState().userRecord;
        u.setUserName("JOHN Q CALLER");
        u.setLocation("SOMEWHERE, EARTH");
        u.setSysopComment("GOOD GUY");
        u.setVipFlag(false);
        u.setChatRequested(false);
        u.setDeleteUser(false);
    }
};

// Pages whose text does not depend on the caller, as they read on the screen.
struct StaticPage {
    // The row texts hold raw code page 437 characters: 0x18 to 0x1B are the up, down, right and
    // left arrows, and 0xC4 is the horizontal line.
    uint8_t page;
    std::string row1, row2;
};

TEST_F(StatusBarTest, HelpAndAboutPagesReadExactly) {
    const StaticPage pages[] = {
        {5, " Alt: [C]hat    Send [G]arbage    [H]ang Up    [Q]uit Door    Clean [S]creen",
         "      [T]ype File    [Z]end File  [J]ump 2 Dos [L]ockout"},
        {6, " Shift: [\x18] Inc Time 1 Min    [\x1A] Inc Time 5 Min    To Inc Acx 5 [Page Up]",
         "        [\x19] Dec Time 1 Min    [\x1B] Dec Time 5 Min    To Dec Acx 5 [Page Down]"},
        {7, " Shift: [Insert] Toggle Vip  User    [Home] Will Send Bell To Wpke User Up ;)",
         "        [Delete] Toggle Kill User    [End]  Toggle 25/43/50 Screen Lines Mode"},
        {8, " [F1]..[F4] Information  [F5] Help: Alt Keys  [F6] Help: Arrow/PgUp/PgDn Keys",
         " [F7] Help: Ins/Home/Del/End Keys  [F9] About Door  [F10] Removes The Bar"},
        {9, "", " \xC4\xC4[ Using GANTRY Version 2.67 - Your Ticket To Ride! ]\xC4\xC4"},
    };
    // The pages are shown one after another without taking the bar down, so each must also wipe
    // what a longer page before it left behind.
    for (const StaticPage& p : pages) {
        showBarPage(p.page);
        EXPECT_EQ(cells(1), row80(p.row1)) << "page " << int(p.page);
        EXPECT_EQ(cells(2), row80(p.row2)) << "page " << int(p.page);
        EXPECT_EQ(session::doorState().barPage, p.page);
    }
    // The key letters are the highlighted values; the brackets are labels.
    showBarPage(5);
    // Columns count from 1: in " Alt: [C]hat" the bracket is at 7, the letter at 8 and the closing
    // bracket at 9.
    EXPECT_EQ(attrAt(7, 1), LABEL);
    EXPECT_EQ(attrAt(8, 1), VALUE);
    EXPECT_EQ(attrAt(9, 1), LABEL);
    EXPECT_EQ(attrAt(80, 2), LABEL);  // the row is cleared to its end
}

TEST_F(StatusBarTest, AnApplicationNamesItselfOnTheAboutPage) {
    // The first row of the about page is blank unless an application fills it in. The text is
    // shown as given, so its leading blank is the application's own.
    session::doorState().applicationAbout = " LORESIEVE";
    showBarPage(9);
    EXPECT_EQ(cells(1), row80(" LORESIEVE"));
}

TEST_F(StatusBarTest, CallerPagePadsAndCutsTextsAndPlacesTheMarkBrackets) {
    session::UserRecord& u = session::doorState().userRecord;
    u.setUserName("JOHN Q CALLE");  // 12 characters: 18 blanks follow
    u.setSysopComment("0123456789");
    u.setVipFlag(true);
    showBarPage(1);
    // Name and location have fields of 30 columns: 12 + 18 and 16 + 14. The fixed widths are what
    // keep the Vip mark at column 78, where it can be rewritten on its own.
    EXPECT_EQ(cells(1), row80(" User [JOHN Q CALLE" + std::string(18, ' ') + "][SOMEWHERE, EARTH" +
                              std::string(14, ' ') + "]  Vip [" + char(4) + "]"));
    EXPECT_EQ(cells(2), row80(" Comment [0123456789" + std::string(35, ' ') +
                              "]  Help F5-F8   Chat [ ]"));
    EXPECT_EQ(attrAt(78, 1), VIP_MARK);
    EXPECT_EQ(charAt(78, 2), ' ');  // no chat asked for
    EXPECT_EQ(attrAt(8, 1), VALUE);

    u.setUserName(std::string(40, 'N'));
    u.setSysopComment(std::string(50, 'C'));
    u.setVipFlag(false);
    u.setChatRequested(true);
    showBarPage(1);
    // Texts that are too long are cut to the field, 30 of 40 and 45 of 50 characters, and the
    // closing bracket directly after them shows that nothing was pushed to the right.
    EXPECT_EQ(cells(1, 8, 31), std::string(30, 'N') + "]");
    EXPECT_EQ(cells(2, 11, 46), std::string(45, 'C') + "]");
    EXPECT_EQ(charAt(78, 1), ' ');
    EXPECT_EQ(charAt(78, 2), 4);
    EXPECT_EQ(attrAt(78, 2), RED_MARK);
}

TEST_F(StatusBarTest, NumbersAreRightAlignedAndMegabytesWhole) {
    session::DoorState& ds = session::doorState();
    session::UserRecord& u = ds.userRecord;
    u.setSecurityLevel(5);
    u.setUploads(12);
    // Megabytes are cut and not rounded: these bytes show as 2, and the 999999 downloaded ones
    // below as 0.
    u.setUploadBytes(2500000);
    u.setMessagesPosted(7);
    u.setTotalCalls(321);
    u.setDownloads(3);
    u.setDownloadBytes(999999);
    u.setMessagesReceived(0);
    u.setDeleteUser(true);
    ds.minutesGranted = 42;
    showBarPage(2);
    EXPECT_EQ(cells(1), row80(" LvL [  5] UL(#/Mb) [   12/    2] Posted  [    7] Calls [  321]"));
    EXPECT_EQ(cells(2), row80(" Min [ 42] DL(#/Mb) [    3/    0] Recived [    0] Kill User [\x04]"));
    EXPECT_EQ(attrAt(62, 2), RED_MARK);
    // The whole three-column field has the value colour, including the blanks in front of a short
    // number.
    for (int column = 7; column <= 9; ++column) {
        EXPECT_EQ(attrAt(column, 1), VALUE);
        EXPECT_EQ(attrAt(column, 2), VALUE);
    }

    // These fields are 11 columns wide, enough for any signed 32-bit number with its sign; the
    // largest positive one still leaves one blank in front.
    u.setUploadBytesWeek(1234);
    u.setUploadBytesMonth(-5);
    u.setByteCredit(2147483647);
    u.setDownloadBytesWeek(0);
    u.setDownloadBytesMonth(77);
    u.setFileCredit(-1);
    showBarPage(3);
    EXPECT_EQ(cells(1), row80(" UL Week [       1234]      UL Month [         -5]      Byte Cred [ "
                              "2147483647]"));
    EXPECT_EQ(cells(2), row80(" DL Week [          0]      UL Month [         77]      File Cred "
                              "[         -1]"));

    // The fields on this page have a minimum width, not a fixed one. The locked rate of 115200 and
    // the 12345 cps are each a digit wider than their fields and push the rest of the row right
    // instead of losing digits.
    u.setBaudRate(2400);
    u.setLockedRate(115200);
    u.setTopUploadCps(1650);
    u.setTopDownloadCps(12345);  // wider than its field: takes more room
    u.setLastCallDate("12-22-26");
    u.setFirstCallDate("01-02-90");
    u.setLastCallTime("23:59");
    u.setBirthDate("07-04-76");
    showBarPage(4);
    EXPECT_EQ(cells(1), row80(" Baud rate  [ 2400] Top UL CPS [1650] Lastdate [12-22-26] First date "
                              "[01-02-90]"));
    EXPECT_EQ(cells(2), row80(" Lock rate [115200] Top DL CPS [12345] Lasttime [23:59] Birthdate  "
                              "[07-04-76]"));
}

TEST_F(StatusBarTest, TheWindowNarrowsUnderTheBarAndTheCursorKeepsItsPlace) {
    // Cursor positions are relative to the window. Screen row 12 is row 10 once the window starts
    // at row 3, and becomes 12 again when the bar goes and the top returns to 1.
    runtime::gotoXY(10, 12);
    showBarPage(1);
    EXPECT_EQ(runtime::windowTop(), 3);
    EXPECT_EQ(runtime::windowBottom(), 25);
    EXPECT_EQ(runtime::whereX(), 10);
    EXPECT_EQ(runtime::whereY(), 10);  // the same screen row, counted from row 3
    showBarPage(2);                    // another page: no second narrowing
    EXPECT_EQ(runtime::windowTop(), 3);
    EXPECT_EQ(runtime::whereY(), 10);

    showBarPage(10);
    EXPECT_FALSE(session::doorState().statusLinesShown);
    // Taking the bar down keeps the number of the page last shown; statusLinesShown alone tells
    // whether it is visible.
    EXPECT_EQ(session::doorState().barPage, 2);
    EXPECT_EQ(runtime::windowTop(), 1);
    EXPECT_EQ(runtime::whereY(), 12);
    EXPECT_EQ(cells(1), std::string(80, ' '));
    EXPECT_EQ(cells(2), std::string(80, ' '));
}

TEST_F(StatusBarTest, ACursorOnTheBarRowsGoesToTheWindowTop) {
    for (int row : {1, 2}) {
        // Rows 1 and 2 are now covered by the bar and would come out as -1 and 0 in the new
        // window, so the cursor is put on its first row and keeps only its column.
        runtime::gotoXY(33, row);
        showBarPage(1);
        EXPECT_EQ(runtime::whereX(), 33);
        EXPECT_EQ(runtime::whereY(), 1) << "from row " << row;
        // The bar must be gone before the next round, as only its appearance moves the window and
        // the cursor.
        showBarPage(10);
    }
}

TEST_F(StatusBarTest, OtherNumbersAndF10WithoutTheBarChangeNothing) {
    for (uint8_t n : {0, 11, 200}) showBarPage(n);
    showBarPage(10);
    EXPECT_EQ(session::doorState().barPage, 0);
    EXPECT_FALSE(session::doorState().statusLinesShown);
    EXPECT_EQ(runtime::windowTop(), 1);
}

TEST_F(StatusBarTest, MonochromeShowsTheBarInOneColourAndTheMarksBright) {
    session::DoorState& ds = session::doorState();
    ds.monochrome = true;
    term::OutputState& out = term::outputState();
    out.statusTextColour = 0;
    out.statusHighlightColour = 0;
    out.statusBackground = 15;
    ds.userRecord.setVipFlag(true);
    showBarPage(1);
    // The columns take in both labels and values, which share one colour here. The background of
    // 15 comes out as 7 because its top bit would be the blink bit.
    for (int column : {2, 8, 40, 70}) EXPECT_EQ(attrAt(column, 1), LABEL);
    EXPECT_EQ(attrAt(78, 1), 0x8F);  // blinking bright on black
}

TEST_F(StatusBarTest, TheTallModeKeepsTheBarAndTheColour) {
    session::DoorState& ds = session::doorState();
    ds.userRecord.setSecurityLevel(77);
    showBarPage(2);
    // A colour the bar itself does not use, so finding it afterwards shows that the switch and the
    // redrawing gave the application's colour back.
    runtime::setTextAttr(0x1E);
    sysop::toggleScreenLines();
    EXPECT_TRUE(ds.tallScreen);
    EXPECT_EQ(runtime::screenRows(), 50);  // the stand-in is a VGA
    EXPECT_EQ(runtime::windowTop(), 3);
    EXPECT_EQ(runtime::windowBottom(), 50);
    EXPECT_EQ(cells(1, 1, 9), " LvL [ 77");
    EXPECT_EQ(runtime::textAttr(), 0x1E);
    sysop::toggleScreenLines();
    EXPECT_FALSE(ds.tallScreen);
    EXPECT_EQ(runtime::screenRows(), 25);
    EXPECT_EQ(runtime::windowTop(), 3);
    EXPECT_EQ(cells(1, 1, 9), " LvL [ 77");

    // Without the bar the taller screen belongs wholly to the window, and the switch must not
    // bring the bar back.
    showBarPage(10);
    sysop::toggleScreenLines();
    EXPECT_EQ(runtime::screenRows(), 50);
    EXPECT_EQ(runtime::windowTop(), 1);
    EXPECT_EQ(runtime::windowBottom(), 50);
    EXPECT_EQ(cells(1), std::string(80, ' '));
}

TEST_F(StatusBarTest, WithoutAnEgaEndAlwaysGivesTwentyFiveLines) {
    // A video BIOS from before the EGA leaves CX alone on the EGA call.
    static pc::FarPtr vga;
    // Static because the stub below captures nothing and still has to reach the old handler.
    vga = pc::getVector(0x10);
    // Only the EGA information call, AH 12h with BL 10h, returns with its registers untouched; all
    // other video calls go on to the old handler, so modes can still be set and read.
    pc::setVector(0x10, pc::installStub([](pc::Regs& r) {
        if (r.ah() == 0x12 && r.bl() == 0x10) return;
        pc::farCall(vga, r);
    }));
    EXPECT_FALSE(sysop::egaPresent());
    for (bool mono : {false, true}) {
        session::doorState().monochrome = mono;
        sysop::toggleScreenLines();
        EXPECT_FALSE(session::doorState().tallScreen);
        EXPECT_EQ(runtime::screenRows(), 25);
        EXPECT_EQ(runtime::lastMode(), mono ? runtime::MONO : runtime::CO80);
    }
    // The old handler is put back so that later video calls no longer pass through the stub.
    pc::setVector(0x10, vga);
}

}  // namespace
