/*
 * Builds the bar's pages as text and paints them on the local screen. showBarPage has barPageLines
 * join a page from the current door state, puts both lines up, then writes the diamond marks over
 * blanks left in the text. The page number is kept in the door state, so toggleScreenLines can
 * draw the same page again after a mode change. The mark columns are fixed numbers, so page texts
 * and columns have to change together.
 */
#include "sysop/status_bar.h"

#include "pc/cpu.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "session/door_state.h"
#include "session/time_left.h"
#include "session/version.h"
#include "sysop/watchdog.h"
#include "term/output.h"
#include "term/text_routines.h"

namespace sysop {

namespace {

using term::numberToText;
using term::padRight;

constexpr uint16_t CX_UNTOUCHED = 0xFFFF;
constexpr int32_t BYTES_PER_MB = 1000000;  // whole millions, remainder dropped
constexpr char ARROW_UP = 24, ARROW_DOWN = 25, ARROW_RIGHT = 26, ARROW_LEFT = 27;
constexpr char LINE = term::RULE_CHAR;

const session::UserRecord& user() { return session::doorState().userRecord; }

// The pages are joined from the fragments below exactly as they read on the
// screen; a number is right-aligned in its width, a text padded and cut.
class Line {
public:
    Line& operator<<(std::string_view s) {
        text_.append(s);
        return *this;
    }
    Line& operator<<(char c) {
        text_.push_back(c);
        return *this;
    }
    // The view is copied into text_ within the same expression, so a temporary string behind it
    // still lives.
    Line& number(int32_t value, uint8_t width) { return *this << numberToText(value, width).view(); }
    Line& field(const ShortString& value, uint8_t width) {
        return *this << padRight(value, width).view();
    }
    operator ShortString() const { return text_; }

private:
    ShortString text_;
};

// The last bracket of both rows must have its blank in column 78, where drawMarks writes. Not
// counting the "^" toggles, row 1 has 7 + 30 + 2 + 30 + 8 = 77 characters before it and row 2 has
// 10 + 45 + 22 = 77.
BarLines callerPage() {
    Line a, b;
    a << " User [^";
    a.field(user().userName(), 30) << "^][^";
    a.field(user().location(), 30) << "^]  Vip [ ]";
    b << " Comment [^";
    b.field(user().sysopComment(), 45) << "^]  Help F5-F8   Chat [ ]";
    return {a, b};
}

// Level and minutes start in column 7 (VALUE_COLUMN), after six visible characters. While every
// number fits its width, the kill mark's blank is column 62 of row 2: 6 + 3 + 12 + 5 + 1 + 5 + 11
// + 5 + 13 = 61 characters stand before it.
BarLines countersPage() {
    const session::UserRecord& u = user();
    Line a, b;
    a << " LvL [^";
    a.number(u.securityLevel(), BAR_VALUE_WIDTH) << "^] UL(#/Mb) [^";
    a.number(u.uploads(), 5) << "^/^";
    a.number(u.uploadBytes() / BYTES_PER_MB, 5) << "^] Posted  [^";
    a.number(u.messagesPosted(), 5) << "^] Calls [^";
    a.number(u.totalCalls(), 5) << "^]";
    b << " Min [^";
    b.number(session::minutesLeft(), BAR_VALUE_WIDTH) << "^] DL(#/Mb) [^";
    b.number(u.downloads(), 5) << "^/^";
    b.number(u.downloadBytes() / BYTES_PER_MB, 5) << "^] Recived [^";
    b.number(u.messagesReceived(), 5) << "^] Kill User [ ]";
    return {a, b};
}

BarLines bytesPage() {
    const session::UserRecord& u = user();
    Line a, b;
    a << " UL Week [^";
    // Eleven columns hold even the longest int32_t, -2147483648, so the brackets stay in place.
    a.number(u.uploadBytesWeek(), 11) << "^]      UL Month [^";
    a.number(u.uploadBytesMonth(), 11) << "^]      Byte Cred [^";
    a.number(u.byteCredit(), 11) << "^]";
    // The download month carries the upload label too: that is what the
    // sysops of this kit have always read there.
    b << " DL Week [^";
    b.number(u.downloadBytesWeek(), 11) << "^]      UL Month [^";
    b.number(u.downloadBytesMonth(), 11) << "^]      File Cred [^";
    b.number(u.fileCredit(), 11) << "^]";
    return {a, b};
}

// Dates and times go in without padding, so the brackets after them move with their length.
BarLines connectionPage() {
    const session::UserRecord& u = user();
    Line a, b;
    a << " Baud rate  [^";
    a.number(u.baudRate(), 5) << "^] Top UL CPS [^";
    a.number(u.topUploadCps(), 4) << "^] Lastdate [^" << u.lastCallDate().view()
                                  << "^] First date [^" << u.firstCallDate().view() << "^]";
    b << " Lock rate [^";
    b.number(u.lockedRate(), 6) << "^] Top DL CPS [^";
    b.number(u.topDownloadCps(), 4) << "^] Lasttime [^" << u.lastCallTime().view()
                                    << "^] Birthdate  [^" << u.birthDate().view() << "^]";
    return {a, b};
}

BarLines altKeysPage() {
    return {" Alt: [^C^]hat    Send [^G^]arbage    [^H^]ang Up    [^Q^]uit Door    Clean [^S^]creen",
            "      [^T^]ype File    [^Z^]end File  [^J^]ump 2 Dos [^L^]ockout"};
}

BarLines arrowKeysPage() {
    Line a, b;
    a << " Shift: [^" << ARROW_UP << "^] Inc Time 1 Min    [^" << ARROW_RIGHT
      << "^] Inc Time 5 Min    To Inc Acx 5 [^Page Up^]";
    b << "        [^" << ARROW_DOWN << "^] Dec Time 1 Min    [^" << ARROW_LEFT
      << "^] Dec Time 5 Min    To Dec Acx 5 [^Page Down^]";
    return {a, b};
}

BarLines editKeysPage() {
    return {" Shift: [^Insert^] Toggle Vip  User    [^Home^] Will Send Bell To Wpke User Up ;)",
            "        [^Delete^] Toggle Kill User    [^End^]  Toggle 25/43/50 Screen Lines Mode"};
}

BarLines functionKeysPage() {
    return {" [^F1^]..[^F4^] Information  [^F5^] Help: Alt Keys  [^F6^] Help: Arrow/PgUp/PgDn Keys",
            " [^F7^] Help: Ins/Home/Del/End Keys  [^F9^] About Door  [^F10^] Removes The Bar"};
}

BarLines aboutPage() {
    Line b;
    b << ' ' << LINE << LINE << "^[^ Using ^GANTRY^ Version " << session::KIT_VERSION
      << " - Your Ticket To Ride! ^]^" << LINE << LINE;
    return {session::doorState().applicationAbout, b};
}

// Must run after the page text is up, because that text has blanks in these brackets. A flag that
// is off draws nothing and leaves the blank showing.
void drawMarks(uint8_t page) {
    const session::UserRecord& u = user();
    if (page == CALLER_PAGE) {
        if (u.vipFlag()) drawBarMark(VIP_MARK_COLUMN, 1, VIP_MARK_COLOUR);
        if (u.chatRequested()) drawBarMark(CHAT_MARK_COLUMN, 2, RED_MARK_COLOUR);
    } else if (page == COUNTERS_PAGE) {
        if (u.deleteUser()) drawBarMark(KILL_MARK_COLUMN, 2, RED_MARK_COLOUR);
    }
}

// Asks for the row count when called, so after a mode change it has to follow textMode to reach
// the new last row.
void setWholeWidthWindow(int top) {
    runtime::window(1, top, term::STATUS_LINE_COLUMNS, runtime::screenRows());
}

}  // namespace

BarLines barPageLines(uint8_t page) {
    switch (page) {
        case 1: return callerPage();
        case 2: return countersPage();
        case 3: return bytesPage();
        case 4: return connectionPage();
        case 5: return altKeysPage();
        case 6: return arrowKeysPage();
        case 7: return editKeysPage();
        case 8: return functionKeysPage();
        case 9: return aboutPage();
        default: return {};
    }
}

void drawBarMark(uint8_t column, uint8_t row, uint8_t colour) {
    const term::OutputState& out = term::outputState();
    term::writeLocalAt(colour, out.statusBackground, column, row,
                       ShortString(std::string_view(&BAR_MARK, 1)));
}

void showBarPage(uint8_t n) {
    if (n == REMOVE_BAR) {
        term::hideStatusLines();
        return;
    }
    // A number such as 0 or 11 ends here, so barPage keeps the last page drawn.
    if (n < FIRST_BAR_PAGE || n > LAST_BAR_PAGE) return;
    BarLines lines = barPageLines(n);
    term::showStatusLines(lines.line1, lines.line2);
    session::doorState().barPage = n;
    drawMarks(n);
}

// A BIOS that knows the EGA information call returns its answer in BX and CX; an older one leaves
// CX alone. CX still at FFFFh therefore means no EGA.
bool egaPresent() {
    pc::Regs r;
    r.setAh(runtime::video_fn::ALTERNATE_SELECT);
    r.setBl(runtime::video_fn::EGA_INFORMATION);
    r.cx = CX_UNTOUCHED;
    pc::intr(runtime::VIDEO_INT, r);
    return r.cx != CX_UNTOUCHED;
}

void toggleScreenLines() {
    session::DoorState& ds = session::doorState();
    uint8_t colour = runtime::textAttr();
    // Without an EGA this branch is taken each time and only sets the normal mode again; with one,
    // tallScreen decides the direction.
    if (!egaPresent() || ds.tallScreen) {
        runtime::textMode(ds.monochrome ? runtime::MONO : runtime::CO80);
        ds.tallScreen = false;
    } else {
        runtime::textMode(runtime::CO80 + runtime::FONT8X8);
        ds.tallScreen = true;
    }
    runtime::setTextAttr(colour);
    // The mode set cleared the screen and gave the window the whole of it;
    // the bar takes its two rows back and is drawn again.
    if (ds.statusLinesShown) {
        setWholeWidthWindow(term::FIRST_ROW_BELOW_STATUS);
        // The position counts from the window's corner, so this is the first row below the bar.
        runtime::gotoXY(1, 1);
        showBarPage(ds.barPage);
    } else {
        setWholeWidthWindow(1);
    }
}

}  // namespace sysop
