/*
 * Covers the console's text output and the handling of the host terminal beneath it. The first
 * fixture sends headless output into a pipe, so tests can compare the UTF-8 text mirrored there
 * with the cells written to emulated video memory. The second opens a pseudo-terminal, hands its
 * slave side to the code under test and reads on the master side what a real terminal would have
 * received. Console and terminal state are shared by the whole process, so the tests put back what
 * they change.
 */
#include "pc/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "pc/host_terminal.h"
#include "pc/memory.h"
#include "pc/pc_console_fixture.h"
#include "pc/video.h"

namespace {

using namespace pc;

// The pipe replaces standard output as the place where the console mirrors its text, and drain()
// returns what has arrived there.
class ConsoleTest : public pc_test::ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        // Done after the base SetUp, so that nothing it sets can undo the redirection.
        consoleState().outFd = out.wr;
    }
    void TearDown() override {
        // The shared console state must not keep the descriptor of a pipe that goes away with this
        // fixture.
        consoleState().outFd = 1;
        ConsoleFixture::TearDown();
    }
    void write(const std::string& s) { consoleWrite(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // A cell is two bytes, with the character low and the attribute high. Row 1, column 8 is cell
    // 88, at offset 176.
    uint16_t cell(uint8_t row, uint8_t col) { return peek16(COLOUR_TEXT_SEG, uint16_t((row * 80 + col) * 2)); }
    pc_test::Pipe out;
};

// The mirror drops the carriage return, bell and backspace but keeps a tab as it is. Codes with no
// control meaning here come out as their glyphs: 10h is the right-pointing triangle, U+25BA.
TEST_F(ConsoleTest, HeadlessMirrorsTextAsUtf8Lines) {
    EXPECT_TRUE(consoleHeadless());
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Hello\r\nWorld\r\n", "Hello\nWorld\n"},
        {"\xC9\xCD\xBB\r\n", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n"},
        {"ERROR - DROPFiLE NOT FOUND!\r\n", "ERROR - DROPFiLE NOT FOUND!\n"},
        {"bell\a and back\b!", "bell and back!"},
        {"a\tb", "a\tb"},
        {"\x10 arrow", "\xE2\x96\xBA arrow"},
    };
    for (const Case& c : cases) {
        write(c.in);
        EXPECT_EQ(out.drain(), c.out);
    }
}

TEST_F(ConsoleTest, TextAlsoGoesOntoTheScreenThroughTheBios) {
    write("AB\r\nC\tD");
    // 0741h is 'A' (41h) in attribute 07h, light grey on black.
    EXPECT_EQ(cell(0, 0), 0x0741);
    EXPECT_EQ(cell(0, 1), 0x0742);
    EXPECT_EQ(cell(1, 0), 0x0743);
    EXPECT_EQ(cell(1, 8), 0x0744);  // tab to column 8, as DOS expands it
    EXPECT_EQ(videoCursorRow(), 1);
    EXPECT_EQ(videoCursorColumn(), 9);
}

TEST_F(ConsoleTest, LongOutputScrollsTheScreen) {
    for (int i = 0; i < 30; ++i) write("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(cell(23, 5) & 0xFF, '2');
    EXPECT_EQ(cell(23, 6) & 0xFF, '9');
    EXPECT_EQ(videoCursorRow(), 24);
}

TEST_F(ConsoleTest, OnATerminalTheTextIsKeptForTheMainScreen) {
    consoleState().headless = false;
    write("Usage: loresieve\r\n");
    EXPECT_EQ(out.drain(), "");
    EXPECT_EQ(consoleState().transcript, "Usage: loresieve\n");
    // Put back by hand, because the flag belongs to the shared state and not to this test.
    consoleState().headless = true;
}

// The restore sequence on a real pseudo-terminal: raw mode in, everything
// back out, and the screen sequences on the terminal's side.
class HostTerminalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    // The restore comes before the closes, since it still needs the slave to write its sequences
    // and reset the modes.
    void TearDown() override {
        hostTerminalRestore();
        close(master);
        close(slave);
    }
    // Collects output until the terminal has been quiet for 100 ms. What is read is gone, so a
    // later call returns just what was written after it.
    std::string readMaster() {
        std::string s;
        char buf[512];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, size_t(n));
        }
        return s;
    }
    int master = -1, slave = -1;
};

TEST_F(HostTerminalTest, RawModeAndBack) {
    termios before;
    tcgetattr(slave, &before);
    // Guards the comparison below: if the terminal were not in line mode to begin with, finding
    // ICANON cleared would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(hostTerminalEnterRaw(slave));
    termios raw;
    tcgetattr(slave, &raw);
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    // Output processing stays on in raw mode, so a plain newline still returns to the first
    // column.
    EXPECT_TRUE(raw.c_oflag & OPOST);
    hostTerminalRestore();
    termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    hostTerminalRestore();  // twice is harmless
}

TEST_F(HostTerminalTest, ScreenSequencesInAndOut) {
    ASSERT_TRUE(hostTerminalEnterRaw(slave));
    hostTerminalEnterScreen(slave);
    std::string in = readMaster();
    EXPECT_NE(in.find("\x1b[?1049h"), std::string::npos);
    // Set by hand as if a program had changed the cursor shape, so that the restore has a reason
    // to send the shape reset looked for below.
    hostTerminalState().cursorShapeSet = true;
    hostTerminalRestore();
    std::string back = readMaster();
    EXPECT_NE(back.find("\x1b[0m"), std::string::npos);
    EXPECT_NE(back.find("\x1b[?25h"), std::string::npos);
    EXPECT_NE(back.find("\x1b[0 q"), std::string::npos);
    EXPECT_NE(back.find("\x1b[?7h"), std::string::npos);
    EXPECT_NE(back.find("\x1b[?1049l"), std::string::npos);
    // Colours have to be reset before the switch back to the main screen, or they would carry over
    // into the shell's text.
    EXPECT_LT(back.find("\x1b[0m"), back.find("\x1b[?1049l"));
    hostTerminalRestore();
    EXPECT_EQ(readMaster(), "");  // nothing more the second time
}

TEST_F(HostTerminalTest, SuspendGivesTheChildTheOriginalTerminal) {
    termios before;
    tcgetattr(slave, &before);
    ASSERT_TRUE(hostTerminalEnterRaw(slave));
    hostTerminalEnterScreen(slave);
    // Empties the pipe of the entry sequences, so the next read shows what the suspend wrote.
    readMaster();
    hostTerminalSuspend();
    termios mid;
    tcgetattr(slave, &mid);
    EXPECT_EQ(mid.c_lflag, before.c_lflag);
    EXPECT_NE(readMaster().find("\x1b[?1049l"), std::string::npos);
    // The child leaves the terminal in some odd state; we go raw again anyway.
    mid.c_lflag &= ~tcflag_t(ECHO);
    // The slave now has its original settings minus ECHO, which differs from both the raw mode and
    // the saved state.
    tcsetattr(slave, TCSANOW, &mid);
    hostTerminalResume();
    termios raw;
    tcgetattr(slave, &raw);
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_NE(readMaster().find("\x1b[?1049h"), std::string::npos);
    hostTerminalRestore();
    termios after;
    tcgetattr(slave, &after);
    // ECHO would be missing here if resuming had saved the settings it found.
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // the settings from before the child
}

}  // namespace
