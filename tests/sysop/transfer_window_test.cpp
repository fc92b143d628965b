// The file keys and the transfer window: the prompt on the bar rows, the
// window's rows and fields, the progress bar, the screen put back byte for
// byte, the Esc abort, and a whole send through sendFileZmodem to a
// scripted receiver on COM1.
#include "sysop/transfer_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/zmodem_fixture.h"
#include "pc/cpu.h"
#include "pc/keyboard.h"
#include "runtime/crt.h"
#include "sysop/file_send.h"
#include "sysop/status_bar.h"
#include "sysop_fixture.h"
#include "term/cursor.h"

namespace {

using sysop::showBarPage;
using sysop::transferStatus;
using sysop::transferWindow;
using sysop_test::PcKey;
using sysop_test::SysopTest;
namespace k = sysop_test::keys;
using zmodem_test::ScriptedReceiver;

constexpr uint8_t PLAIN = 0x70;      // black on light grey
constexpr uint8_t HIGHLIGHT = 0x74;  // red on light grey
constexpr char LINE = char(196);

std::string rep(char c, size_t n) { return std::string(n, c); }
std::string row80(std::string s) {
    s.resize(80, ' ');
    return s;
}

class TransferWindowTest : public SysopTest {
protected:
    void SetUp() override {
        SysopTest::SetUp();
        startTyping();
        sysop::resetTransferWindow();
        transferWindow().transferTitle = sysop::DOWNLOAD_TITLE;
        record_.pathName = "C:\\FILES\\DEMO.ZIP";
        record_.fileSize = 100000;
        record_.blockSize = 1024;
    }

    // The screen filled with a pattern of every character and attribute.
    static void fillScreen() {
        for (uint16_t i = 0; i < 4000; ++i) pc::poke8(runtime::textSegment(), i, uint8_t(i * 7 + (i >> 8)));
    }
    static std::vector<uint8_t> screenBytes(uint16_t n = 4000) {
        std::vector<uint8_t> v(n);
        std::memcpy(v.data(), pc::ptr(runtime::textSegment(), 0), n);
        return v;
    }

    // Window row r (1..10) below the window's top.
    int top() const { return session::doorState().statusLinesShown ? 3 : 1; }
    std::string windowRow(int r) { return cells(top() + r - 1); }

    // Keys typed one after the other as the BIOS buffer takes them (it
    // holds fifteen).
    void typeText(const std::string& s) {
        for (char c : s) typed_->push_back(k::letter(c));
    }
    void typeKey(PcKey key) { typed_->push_back(key); }
    void startTyping() {
        auto keys = typed_;
        pc::addPump([keys] {
            while (!keys->empty() && pc::keyboardPush(keys->front().scan, keys->front().ascii, 0))
                keys->erase(keys->begin());
        });
    }
    std::shared_ptr<std::vector<PcKey>> typed_ = std::make_shared<std::vector<PcKey>>();

    // COM1 with the scripted receiver as the caller's side.
    ScriptedReceiver* startReceiver() {
        auto line = std::make_unique<ScriptedReceiver>();
        ScriptedReceiver* rx = line.get();
        pc::attachLine(0, std::move(line));
        comm::startComm();
        comm::PortHandle& port = term::outputState().port;
        comm::openPortKeep(port, 0, comm::DOOR_RING_SIZE, comm::DOOR_RING_SIZE);
        EXPECT_NE(port, nullptr);
        port->baud = 38400;
        session::doorState().localOnly = false;
        session::doorState().checkCarrier = true;
        return rx;
    }

    comm::ProtocolRecord record_;
};

// ---- the window ------------------------------------------------------------------

TEST_F(TransferWindowTest, OpensWithItsTenRowsInTheStatusColours) {
    transferStatus(record_, true, false);
    // The title row ends in column 79, where the frame rows end.
    EXPECT_EQ(windowRow(1), row80(" " + rep(LINE, 64) + "[DownLoading]-"));
    EXPECT_EQ(windowRow(2), row80(" FileName-:"));
    EXPECT_EQ(windowRow(3), row80(" " + rep(LINE, 78)));
    EXPECT_EQ(windowRow(4), row80(std::string(" Estimated-Time") + LINE + ":       FileSize" + rep(LINE, 2) +
                                  "--:         Bytes   TroughPut" + rep(LINE, 2) + "--:      CPS"));
    EXPECT_EQ(windowRow(5), row80(std::string(" Elapsed-Time") + LINE +
                                  "--:       Transferred-:         Bytes   Efficiency" + LINE + "--:      %"));
    EXPECT_EQ(windowRow(6), row80(std::string(" Remaining-Time-:       Remaining") + LINE +
                                  "--:         Bytes   Total-Errors-:      #"));
    EXPECT_EQ(windowRow(7), row80(" \xDA" + rep(LINE, 76) + "\xBF"));
    EXPECT_EQ(windowRow(8), row80(" \xB3 " + rep('\xB1', 74) + " \xB3"));
    EXPECT_EQ(windowRow(9), row80(" \xC0" + rep(LINE, 76) + "\xD9"));
    EXPECT_EQ(windowRow(10), " " + rep(LINE, 15) + "[GANTRY V2.67 Internal Z-Modem Transfer Window ]" +
                                 rep(LINE, 16));
    EXPECT_EQ(attrAt(1, 1), PLAIN);
    EXPECT_EQ(attrAt(80, 3), PLAIN);  // cleared to the end in the window's colour
    EXPECT_EQ(attrAt(17, 10), PLAIN);
    EXPECT_EQ(attrAt(18, 10), HIGHLIGHT);  // "GANTRY"
    EXPECT_EQ(attrAt(24, 10), PLAIN);
    EXPECT_EQ(runtime::textAttr(), HIGHLIGHT);
    EXPECT_EQ(cells(11), row80(""));  // nothing below the window
    transferStatus(record_, false, true);
}

TEST_F(TransferWindowTest, FieldsLandInTheirColumns) {
    startRemote(38400);
    record_.port = term::outputState().port;
    record_.bytesSent = 50000;
    record_.elapsedTicks = 182;  // ten seconds
    record_.totalErrors = 3;
    record_.cps = 1000;
    transferStatus(record_, true, false);
    transferStatus(record_, false, false);
    EXPECT_EQ(cells(2, 12, 69), " DEMO.ZIP" + rep(' ', 58) + "  ");
    // The estimates at the 5000 cps this send has shown, not the line's 3840.
    EXPECT_EQ(cells(4, 18, 6), "  0:20");
    EXPECT_EQ(cells(5, 18, 6), "  0:10");
    EXPECT_EQ(cells(6, 18, 6), "  0:10");
    EXPECT_EQ(cells(4, 38, 8), "  100000");
    EXPECT_EQ(cells(5, 38, 8), "   50000");
    EXPECT_EQ(cells(6, 38, 8), "   50000");
    EXPECT_EQ(cells(4, 69, 5), " 5000");
    EXPECT_EQ(cells(5, 69, 5), "   13");  // 5000 cps of a 38400 bps line
    EXPECT_EQ(cells(6, 69, 5), "    3");
    EXPECT_EQ(attrAt(69, 4), HIGHLIGHT);
    EXPECT_EQ(cells(8, 4, 74), rep('\xDB', 37) + rep('\xB1', 37));
    transferStatus(record_, false, true);
}

// A socket runs far above the port's baud and files reach gigabytes: every
// figure stays in its field (K and M steps), the efficiency stops at 100 and
// the estimates follow the rate seen.
TEST_F(TransferWindowTest, FiguresOfTodaysSpeedsFitTheirFields) {
    startRemote(2400);
    record_.port = term::outputState().port;
    record_.fileSize = 2000000000;
    record_.bytesSent = 1500000000;
    record_.elapsedTicks = 182;
    record_.cps = 240;
    transferStatus(record_, true, false);
    transferStatus(record_, false, false);
    EXPECT_EQ(cells(4, 18, 28), "  0:13 FileSize" + rep(LINE, 2) + "--:1953125K");
    EXPECT_EQ(cells(5, 38, 8), "1464843K");
    EXPECT_EQ(cells(6, 18, 28), "  0:03 Remaining" + rep(LINE, 1) + "--: 488281K");
    EXPECT_EQ(cells(4, 69, 9), " 143M CPS");
    EXPECT_EQ(cells(5, 69, 7), "  100 %");
    transferStatus(record_, false, true);
    EXPECT_EQ(sysop::minutesAndSeconds(60000000), "999:59");
}

// The name's field ends at column 78 whatever its length: a short name no
// longer spills over the frame row, a long one is cut.
TEST_F(TransferWindowTest, FileNameFieldIsFixed) {
    const std::string longName = rep('N', 60) + ".LONGEXT";
    struct Case {
        std::string path, shown;
    };
    const Case cases[] = {
        {"C:\\A.B", " A.B" + rep(' ', 63)},
        {"C:\\DIR\\" + longName, " " + longName.substr(0, 66)},
    };
    transferStatus(record_, true, false);
    for (const Case& c : cases) {
        record_.pathName = runtime::ShortString(c.path);
        transferStatus(record_, false, false);
        EXPECT_EQ(cells(2, 12, 67), c.shown) << c.path;
        EXPECT_EQ(cells(2, 79, 2), "  ") << c.path;
        EXPECT_EQ(windowRow(3), row80(" " + rep(LINE, 78))) << c.path;
    }
    transferStatus(record_, false, true);
}

TEST_F(TransferWindowTest, ResumedSendCountsThroughputFromItsOffset) {
    record_.initialOffset = 40000;
    record_.bytesSent = 50000;
    record_.elapsedTicks = 182;
    transferStatus(record_, true, false);
    transferStatus(record_, false, false);
    EXPECT_EQ(cells(4, 69, 5), " 1000");
    EXPECT_DOUBLE_EQ(transferWindow().throughput, 1000.0);
    transferStatus(record_, false, true);
}

// The host's socket takes megabytes the receiver has not seen yet: the rate
// and the estimates follow what the receiver confirmed, and only a receiver
// that confirms nothing while the data streams is measured by what went out.
TEST_F(TransferWindowTest, RateFollowsWhatTheReceiverConfirmed) {
    record_.fileSize = 100000;
    record_.bytesSent = 90000;
    record_.elapsedTicks = 182;
    record_.bytesConfirmed = 10000;
    transferStatus(record_, true, false);
    transferStatus(record_, false, false);
    EXPECT_DOUBLE_EQ(transferWindow().throughput, 1000.0);
    record_.bytesConfirmed = -1;
    transferStatus(record_, false, false);
    EXPECT_DOUBLE_EQ(transferWindow().throughput, 9000.0);
    transferStatus(record_, false, true);
}

// What the window says as the send ends, for every way it can end.
TEST(TransferResult, EveryEndSaysWhatBecameOfTheSend) {
    namespace zs = comm::zmodem_status;
    const std::pair<uint16_t, const char*> cases[] = {
        {0, "Sent"},
        {zs::SKIPPED, "Skipped by the receiver"},
        {zs::NOTHING_SENT, "Nothing sent"},
        {zs::CANCELLED, "Cancelled"},
        {zs::CARRIER_LOST, "Carrier lost"},
        {zs::NO_RECEIVER, "Failed: no receiver answered"},
        {zs::FILE_TOO_LARGE, "Refused: ZMODEM sends files up to 2 GiB"},
        {comm::status::TIMED_OUT, "Failed: the receiver stopped answering"},
        {comm::status::BUFFER_FULL, "Failed: the line took nothing more"},
        {5, "Failed: error 5"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(sysop::transferResultText(code), text) << code;
}

TEST_F(TransferWindowTest, ProgressBarFillsEmptiesOnARestartAndStaysEmptyForNothing) {
    transferStatus(record_, true, false);
    struct Step {
        int32_t size, sent;
        int cells;
    };
    const Step steps[] = {{100000, 60000, 44}, {100000, 100000, 74}, {100000, 20000, 14}, {0, 0, 0}};
    for (const Step& s : steps) {
        record_.fileSize = s.size;
        record_.bytesSent = s.sent;
        transferStatus(record_, false, false);
        EXPECT_EQ(cells(8, 4, 74), rep('\xDB', size_t(s.cells)) + rep('\xB1', size_t(74 - s.cells))) << s.sent;
        EXPECT_EQ(attrAt(4 + 73, 8), s.cells == 74 ? HIGHLIGHT : PLAIN);
    }
    transferStatus(record_, false, true);
}

TEST_F(TransferWindowTest, ScreenCursorAndColourComeBackByteForByte) {
    for (bool bar : {false, true}) {
        if (bar) showBarPage(3);
        fillScreen();
        runtime::gotoXY(17, 9);
        runtime::setTextAttr(0x1E);
        term::setCursorShape('B');
        const auto before = screenBytes();
        transferStatus(record_, true, false);
        EXPECT_EQ(pc::peek8(pc::bda::SEG, pc::bda::CURSOR_SHAPE + 1) & 0x20, 0x20);  // hidden meanwhile
        record_.bytesSent = 777;
        transferStatus(record_, false, false);
        const auto during = screenBytes();
        EXPECT_NE(during, before);
        if (bar) {
            // The bar rows stay; the window covers rows 3 to 12.
            EXPECT_TRUE(std::equal(during.begin(), during.begin() + 320, before.begin()));
            EXPECT_EQ(cells(3, 2, 10), rep(LINE, 10));
            EXPECT_TRUE(std::equal(during.begin() + 12 * 160, during.end(), before.begin() + 12 * 160));
        }
        transferStatus(record_, false, true);
        EXPECT_EQ(screenBytes(), before) << (bar ? "with the bar" : "without");
        EXPECT_EQ(runtime::whereX(), 17);
        EXPECT_EQ(runtime::whereY(), 9);
        EXPECT_EQ(runtime::textAttr(), 0x1E);
        EXPECT_EQ(pc::peek8(pc::bda::SEG, pc::bda::CURSOR_SHAPE + 1) & 0x20, 0);
    }
}

TEST_F(TransferWindowTest, TimesReadAsMinutesAndSeconds) {
    EXPECT_EQ(sysop::minutesAndSeconds(0), "  0:00");
    EXPECT_EQ(sysop::minutesAndSeconds(65), "  1:05");
    EXPECT_EQ(sysop::minutesAndSeconds(59999), "999:59");
}

// ---- the prompts -----------------------------------------------------------------

TEST_F(TransferWindowTest, PromptDrawsTitleAndFieldAndEscLeavesIt) {
    showBarPage(3);
    const std::string page3row1 = cells(1);
    push(k::ESC);
    sysop::sendFilePrompt();
    EXPECT_EQ(cells(1), page3row1);  // the bar's page is back
    // Without a page drawn yet the prompt's rows stay.
    session::doorState().barPage = 0;
    push(k::ESC);
    sysop::promptForFile(sysop::SEND_PROMPT_TITLE);
    const std::string title = "[ Enter path & filename of the file to send, Esc=Quit ]";
    // The two "^" count in the title's length, so the line ends one short.
    EXPECT_EQ(cells(1), " " + rep(LINE, 11) + title + rep(LINE, 12) + " ");
    EXPECT_EQ(cells(2), row80(" [" + rep('\xFA', 76) + "]"));
    EXPECT_EQ(attrAt(3, 2), HIGHLIGHT);
    EXPECT_EQ(attrAt(2, 2), PLAIN);
}

TEST_F(TransferWindowTest, BackspacesBringTheDotsBack) {
    session::doorState().barPage = 0;
    typeText("ABCD");
    typeKey(k::BACKSPACE);
    typeKey(k::BACKSPACE);
    typeText("X");
    typeKey(k::ENTER);
    EXPECT_EQ(sysop::promptForFile(sysop::TYPE_PROMPT_TITLE), "ABX");
    EXPECT_EQ(cells(2, 1, 8), " [ABX\xFA\xFA\xFA");
}

TEST_F(TransferWindowTest, FieldTakesSeventySixCharacters) {
    session::doorState().barPage = 0;
    typeText(rep('Q', 80));
    typeKey(k::ENTER);
    EXPECT_EQ(sysop::promptForFile(sysop::SEND_PROMPT_TITLE), rep('Q', 76));
    EXPECT_EQ(cells(2), row80(" [" + rep('Q', 76) + "]"));
}

TEST_F(TransferWindowTest, AltTTypesTheFileToTheCaller) {
    startRemote();
    putFile("HELLO.TXT", "Hello from the sysop\r\n");
    typeText("C:\\PCE\\HELLO.TXT");
    typeKey(k::ENTER);
    sysop::typeFilePrompt();
    const std::string got = callerGot();
    EXPECT_NE(got.find("Hello from the sysop"), std::string::npos);
    // The prompt itself never reaches the caller.
    EXPECT_EQ(got.find("Enter path"), std::string::npos);
}

TEST_F(TransferWindowTest, MissingFileOrLocalSessionDoesNothing) {
    startRemote();
    typeText("C:\\PCE\\NOPE.TXT");
    typeKey(k::ENTER);
    sysop::sendFilePrompt();
    EXPECT_EQ(callerGot(), "");
    session::doorState().localOnly = true;
    putFile("HERE.BIN", "x");
    EXPECT_FALSE(sysop::sendFileZmodem("C:\\PCE\\HERE.BIN"));
    EXPECT_EQ(callerGot(), "");
}

// Alt-Z in a local session says why nothing is sent, on the bar rows,
// until a key; then the bar's page comes back.
TEST_F(TransferWindowTest, AltZInALocalSessionSaysWhyNothingIsSent) {
    session::doorState().localOnly = true;
    showBarPage(3);
    const std::string page = cells(1) + cells(2);
    std::string seen;
    pc::addPump([&seen] {
        if (seen.empty() && cells(1).find("Local session") != std::string::npos) seen = cells(1) + cells(2);
    });
    typeKey(k::letter('x'));
    EXPECT_FALSE(sysop::sendFilePrompt());
    EXPECT_NE(seen.find("there is no caller to send a file to"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Press a key."), std::string::npos) << seen;
    EXPECT_EQ(cells(1) + cells(2), page);
}

TEST_F(TransferWindowTest, AbortHookTakesEscAndDropsOtherKeys) {
    EXPECT_FALSE(sysop::transferAbortHook());
    push(k::letter('a'));
    push(k::UP);
    push(k::ESC);
    EXPECT_FALSE(sysop::transferAbortHook());  // 'a' dropped
    EXPECT_FALSE(sysop::transferAbortHook());  // Up, both halves dropped
    EXPECT_TRUE(sysop::transferAbortHook());
    EXPECT_FALSE(runtime::keyPressed());
}

// ---- a whole send ---------------------------------------------------------------

TEST_F(TransferWindowTest, AltZSendsWithTheWindowUpAndLeavesTheScreenAsItWas) {
    ScriptedReceiver* rx = startReceiver();
    rx->introduce();
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 9));
    putFile("DEMO.ZIP", data);
    fillScreen();
    showBarPage(1);  // the prompt gives its rows back to this page
    runtime::gotoXY(5, 7);
    const auto before = screenBytes();
    std::string shownName;
    rx->onPacket = [&shownName](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() == 200) shownName = cells(4, 13, 8);  // window row 2, under the bar
        return false;
    };
    typeText("C:\\PCE\\DEMO.ZIP");
    typeKey(k::ENTER);
    sysop::sendFilePrompt();
    ASSERT_EQ(rx->files.size(), 1u);
    EXPECT_TRUE(rx->files[0].data == data);
    EXPECT_EQ(shownName, "DEMO.ZIP");
    EXPECT_EQ(screenBytes(), before);
    EXPECT_EQ(runtime::whereX(), 5);
    EXPECT_EQ(runtime::whereY(), 7);
    // The hook is off the port again: a later wait does not read the keyboard.
    push(k::letter('z'));
    comm::drainOutput(term::outputState().port, 2);
    EXPECT_TRUE(runtime::keyPressed());
}

TEST_F(TransferWindowTest, EscDuringTheSendCancelsIt) {
    ScriptedReceiver* rx = startReceiver();
    rx->introduce();
    putFile("BIG.BIN", std::string(500000, 'b'));
    rx->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() == 20) pc::keyboardPush(k::ESC.scan, k::ESC.ascii, 0);
        return false;
    };
    const auto before = screenBytes();
    EXPECT_FALSE(sysop::sendFileZmodem("C:\\PCE\\BIG.BIN"));
    EXPECT_TRUE(rx->cancelled);
    EXPECT_TRUE(rx->files.empty());
    EXPECT_EQ(screenBytes(), before);
}

}  // namespace
