/*
 * Tests text files from open to close: splitting into lines, the Ctrl-Z end mark, numbers,
 * buffered output, appending, sharing and error reports. Tables pair raw file bytes or a prepared
 * file state with the expected result, and each row gets a fresh TextFile. A failed operation
 * halts with an address derived from the calling line, or, with checks off, leaves a code that
 * ioResult hands out once. Every file goes through assign and then reset, rewrite or append before
 * data moves, and output is judged by the bytes found on the host after close.
 */
#include "runtime/text_file.h"

#include <string>
#include <vector>

#include "pc/dos.h"
#include "runtime/exit_chain.h"
#include "runtime/io_check.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime;
using runtime_test::RuntimeTest;
using runtime_test::isSharingRefusal;

class TextFileTest : public RuntimeTest {
protected:
    // Reads a whole file through readLine and returns the lines without their end characters. The
    // file is closed again, so the same name can be rewritten for the next row.
    std::vector<std::string> readAllLines(const std::string& name, size_t maxLength) {
        TextFile f;
        assign(f, dosName(name));
        reset(f);
        std::vector<std::string> lines;
        // The guard ends the loop after 1000 lines, so a readLine that makes no progress gives a
        // failed comparison and not a hang.
        for (int guard = 0; !eof(f) && guard < 1000; ++guard) {
            ShortString s;
            readLine(f, s, maxLength);
            lines.push_back(s.str());
        }
        close(f);
        return lines;
    }
};

// One file and what readLine should make of it: bytes is the raw content, maxLength the room
// passed to each call, and what names the row when it fails.
struct ReadCase {
    const char* what;
    std::string bytes;
    size_t maxLength;
    std::vector<std::string> lines;
};

TEST_F(TextFileTest, ReadLineTable) {
    const std::string longLine(300, 'x');
    // Each call uses up a whole line whatever its room: with room for 3, "abcdef" gives "abc" and
    // the next call starts at "xy"; with room for 0, both lines come back empty. Literals are
    // split after \x1A because a hex escape takes in every hex digit that follows, and c and d are
    // hex digits.
    const std::vector<ReadCase> cases = {
        {"CR LF ends", "abc\r\ndef\r\n", 255, {"abc", "def"}},
        {"LF alone ends", "abc\ndef\n", 255, {"abc", "def"}},
        {"CR alone ends", "a\rb\r\n", 255, {"a", "b"}},
        {"last line without end", "abc\r\ndef", 255, {"abc", "def"}},
        {"rest of a long line skipped", "abcdef\r\nxy\r\n", 3, {"abc", "xy"}},
        {"zero length reads nothing", "abc\r\nxy\r\n", 0, {"", ""}},
        {"Ctrl-Z ends the text", "abc\r\n\x1Agarbage\r\n", 255, {"abc"}},
        {"Ctrl-Z inside a line", "ab\x1A" "cd\r\n", 255, {"ab"}},
        {"empty lines", "\r\n\n\r\n", 255, {"", "", ""}},
        {"empty file", "", 255, {}},
        {"longer than 255 is cut", longLine + "\r\nz\r\n", 255, {std::string(255, 'x'), "z"}},
        {"line longer than the buffer", std::string(1000, 'q') + "\nend", 255,
         {std::string(255, 'q'), "end"}},
    };
    for (const ReadCase& c : cases) {
        putFile("IN.TXT", c.bytes);
        EXPECT_EQ(readAllLines("IN.TXT", c.maxLength), c.lines) << c.what;
    }
}

TEST_F(TextFileTest, ReadUntilStopsBeforeTheStopTheEndMarkOrTheRoom) {
    // The row across buffer fills has 300 characters, a 7-byte buffer and room for 255, so the
    // text comes in pieces of 255 and 45 before the CR.
    struct {
        const char* what;
        std::string bytes;
        size_t buffer, maxLength;
        std::vector<std::string> pieces;  // readUntil CR, then one readChar, until the end
    } cases[] = {
        {"CR stays for the next read", "ab\r\ncd\r\n", 128, 255, {"ab", "\r", "\ncd", "\r", "\n"}},
        {"LF is an ordinary character", "a\nb\nc", 128, 255, {"a\nb\nc"}},
        {"Ctrl-Z ends the text", "ab\x1A" "cd\r\n", 128, 255, {"ab"}},
        {"across buffer fills", std::string(300, 'q') + "\rz", 7, 255,
         {std::string(255, 'q'), std::string(45, 'q'), "\r", "z"}},
        {"maxLength", "abcdef", 128, 4, {"abcd", "ef"}},
        {"empty file", "", 128, 255, {}},
    };
    for (const auto& c : cases) {
        putFile("U.TXT", c.bytes);
        TextFile f;
        assign(f, dosName("U.TXT"), c.buffer);
        reset(f);
        std::vector<std::string> pieces;
        for (int guard = 0; !eof(f) && guard < 100; ++guard) {
            ShortString s;
            readUntil(f, s, '\r', c.maxLength);
            // An empty piece means the stop character is next and was left unread. Taking it with
            // readChar moves the file on; without this the loop would find the same CR until the
            // guard ran out. So "ab\r\ncd" gives "ab", "\r", "\ncd".
            if (s.empty()) s.push_back(readChar(f));
            pieces.push_back(s.str());
        }
        close(f);
        EXPECT_EQ(pieces, c.pieces) << c.what;
    }
}

TEST_F(TextFileTest, ReadCharEolnAndEnd) {
    putFile("C.TXT", "ab\r\nc");
    TextFile f;
    assign(f, dosName("C.TXT"));
    reset(f);
    EXPECT_FALSE(eoln(f));
    EXPECT_EQ(readChar(f), 'a');
    EXPECT_EQ(readChar(f), 'b');
    EXPECT_TRUE(eoln(f));
    // The end of a line is only a state for eoln; readChar still delivers CR and LF one by one.
    EXPECT_EQ(readChar(f), '\r');
    EXPECT_EQ(readChar(f), '\n');
    EXPECT_EQ(readChar(f), 'c');
    EXPECT_TRUE(eof(f));
    EXPECT_TRUE(eoln(f));
    EXPECT_EQ(readChar(f), char(CTRL_Z));  // past the end: no error for text
    // Filled beforehand to show that readLine at the end clears the string and does not leave it
    // alone.
    ShortString s = "junk";
    readLine(f, s);
    EXPECT_TRUE(s.empty());
    close(f);
}

TEST_F(TextFileTest, ReadNumbers) {
    putFile("N.TXT", "  12\r\n$1F  -5\tword");
    TextFile f;
    assign(f, dosName("N.TXT"));
    reset(f);
    // Blanks, tabs and line ends before a number are skipped, so the second call crosses the CR
    // LF. A leading $ means hexadecimal: $1F is 16 + 15 = 31.
    EXPECT_EQ(readNumber(f), 12);
    EXPECT_EQ(readNumber(f), 31);
    EXPECT_EQ(readNumber(f), -5);
    // Both statements must stay on one line, since the expected error address is computed from the
    // line number of the failing call.
    const uint32_t line = __LINE__; HaltResult r = catchHalt([&] { readNumber(f); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, IO_BAD_NUMBER);
    EXPECT_EQ(r.errorAddr, errorAddrFor(__FILE__, line));
    // The failed call has used up "word", so this one meets the end of the file, which counts as 0
    // and no error.
    EXPECT_EQ(readNumber(f), 0);  // at the end
    close(f);
}

TEST_F(TextFileTest, RewriteWritesTextAndNumbersThroughSmallBuffer) {
    TextFile f;
    // The 16-byte buffer is smaller than the line of 40, so the text has to reach the file in
    // several writes without loss or change of order.
    assign(f, dosName("OUT.TXT"), 16);
    rewrite(f);
    write(f, "Total:");
    write(f, ' ');
    // Width 5 pads on the left: three blanks and "42", after the single blank already written.
    writeNumber(f, 42, 5);
    writeLine(f);
    writeLine(f, std::string(40, 'z'));
    writeNumber(f, -7);
    close(f);
    EXPECT_EQ(fileBytes("OUT.TXT"), "Total:    42\r\n" + std::string(40, 'z') + "\r\n-7");

    assign(f, dosName("OUT.TXT"));
    rewrite(f);  // truncates
    write(f, "x");
    close(f);
    EXPECT_EQ(fileBytes("OUT.TXT"), "x");
}

// File content before the append, and after "NEW" and its line end were written.
struct AppendCase {
    const char* what;
    std::string before;
    std::string after;
};

TEST_F(TextFileTest, AppendCutsOnlyATrailingRunOfCtrlZ) {
    // Only end marks that reach to the very end of the file are cut. In "ab\x1A" "cd" data follows
    // the mark, so all of it stays, even though a reader would stop after "ab".
    const std::vector<AppendCase> cases = {
        {"plain", "abc\r\n", "abc\r\nNEW\r\n"},
        {"one end mark", "abc\r\n\x1A", "abc\r\nNEW\r\n"},
        {"padding run", "abc" + std::string(200, '\x1A'), "abcNEW\r\n"},
        {"Ctrl-Z followed by data is kept", "ab\x1A" "cd", "ab\x1A" "cdNEW\r\n"},
        {"empty file", "", "NEW\r\n"},
        {"nothing but end marks", std::string(3, '\x1A'), "NEW\r\n"},
    };
    for (const AppendCase& c : cases) {
        putFile("LOG.TXT", c.before);
        TextFile f;
        assign(f, dosName("LOG.TXT"));
        append(f);
        EXPECT_EQ(f.mode, TextMode::OUTPUT);
        writeLine(f, "NEW");
        close(f);
        EXPECT_EQ(fileBytes("LOG.TXT"), c.after) << c.what;
    }
}

TEST_F(TextFileTest, AppendToMissingFile) {
    TextFile f;
    assign(f, dosName("NEW.TXT"));
    EXPECT_EQ(tryIo([&] { append(f); }), 2);
    EXPECT_FALSE(std::filesystem::exists(host("NEW.TXT")));

    // The name given by assign is still in place after the failed append, so setting the flag is
    // enough to try again.
    f.createOnAppend = true;
    append(f);
    writeLine(f, "first");
    close(f);
    EXPECT_EQ(fileBytes("NEW.TXT"), "first\r\n");
}

// setUp brings the file into a certain state and must itself succeed, as it runs outside
// catchHalt; op is the one call that must fail with the expected code.
struct ErrorCase {
    const char* what;
    int expected;
    std::function<void(TextFile&)> setUp;
    std::function<void(TextFile&)> op;
};

TEST_F(TextFileTest, CheckedFailuresBecomeRunTimeErrorsAtTheCallSite) {
    putFile("HERE.TXT", "x\r\n");
    auto none = [](TextFile&) {};
    auto openIn = [&](TextFile& f) { assign(f, dosName("HERE.TXT")); reset(f); };
    auto openOut = [&](TextFile& f) { assign(f, dosName("OUT.TXT")); rewrite(f); };
    // Assigned but never opened, which must give another error than a file with no name at all.
    auto named = [&](TextFile& f) { assign(f, dosName("HERE.TXT")); };
    const std::vector<ErrorCase> cases = {
        {"file not found", 2, [&](TextFile& f) { assign(f, dosName("MISSING.TXT")); },
         [](TextFile& f) { reset(f); }},
        {"path not found", 3, [&](TextFile& f) { assign(f, dosName("NODIR\\X.TXT")); },
         [](TextFile& f) { rewrite(f); }},
        {"not assigned", IO_NOT_ASSIGNED, none, [](TextFile& f) { reset(f); }},
        {"read when closed", IO_NOT_OPEN, named, [](TextFile& f) { readLine(f); }},
        {"close when closed", IO_NOT_OPEN, named, [](TextFile& f) { close(f); }},
        {"read from output", IO_NOT_INPUT, openOut, [](TextFile& f) { readChar(f); }},
        {"eof of output", IO_NOT_INPUT, openOut, [](TextFile& f) { eof(f); }},
        {"write to input", IO_NOT_OUTPUT, openIn, [](TextFile& f) { writeLine(f, "x"); }},
    };
    for (const ErrorCase& c : cases) {
        TextFile f;
        c.setUp(f);
        HaltResult r = catchHalt([&] { c.op(f); });
        EXPECT_TRUE(r.halted) << c.what;
        EXPECT_EQ(r.exitCode, c.expected) << c.what;
        EXPECT_TRUE(r.errorAddr.has_value()) << c.what;
        EXPECT_EQ(ioResult(), 0) << c.what;  // handed to the run-time error
        // Some rows leave f open and others closed; tryIo takes up the error that closing a closed
        // file raises.
        tryIo([&] { close(f); });
    }
}

TEST_F(TextFileTest, ErrorAddressIsThatOfTheFailingCall) {
    TextFile f;
    assign(f, dosName("MISSING.TXT"));
    // Kept on one line so that __LINE__ is the line of the failing reset.
    const uint32_t line = __LINE__; HaltResult r = catchHalt([&] { reset(f); });
    ASSERT_TRUE(r.errorAddr.has_value());
    EXPECT_EQ(*r.errorAddr, errorAddrFor(__FILE__, line));
    HaltResult again = catchHalt([&] { reset(f); });
    EXPECT_NE(*again.errorAddr, *r.errorAddr);  // another line, another address
}

TEST_F(TextFileTest, UncheckedFailureWaitsInIoResultAndBlocksLaterOperations) {
    putFile("HERE.TXT", "line\r\n");
    TextFile missing, here;
    assign(missing, dosName("MISSING.TXT"));
    assign(here, dosName("HERE.TXT"));
    {
        // Checks are off only while this object lives; the test after the block confirms that they
        // come back on.
        IoChecks off(false);
        reset(missing);
        reset(here);  // does nothing while a result waits
        EXPECT_EQ(here.mode, TextMode::CLOSED);
        EXPECT_EQ(ioResult(), 2);
        EXPECT_EQ(ioResult(), 0);  // handed over once
        // Reading the result cleared it, so the same reset now goes through.
        reset(here);
        EXPECT_EQ(ioResult(), 0);
        EXPECT_EQ(here.mode, TextMode::INPUT);
    }
    EXPECT_TRUE(ioChecksOn());
    close(here);
}

TEST_F(TextFileTest, ResultLeftPendingIsRaisedByTheNextCheckedOperation) {
    TextFile missing;
    assign(missing, dosName("MISSING.TXT"));
    {
        IoChecks off(false);
        reset(missing);
    }
    TextFile out;
    assign(out, dosName("OUT.TXT"));
    // Nothing is wrong with this rewrite: code 2 is left over from the missing file, and the halt
    // comes before OUT.TXT is created.
    HaltResult r = catchHalt([&] { rewrite(out); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(host("OUT.TXT")));
}

TEST_F(TextFileTest, DiskFullIsAWriteErrorNeverASuccess) {
    pc::dosFaults().failWritesAfterBytes = 10;
    TextFile f;
    assign(f, dosName("FULL.TXT"));
    rewrite(f);
    writeLine(f, "fits");          // 6 bytes, still in the buffer
    writeLine(f, "does not fit");  // 14 more
    // The two lines make 20 bytes against a limit of 10. They sit in the buffer until close writes
    // them out, so the error appears only here, and the file still ends up closed.
    HaltResult r = catchHalt([&] { close(f); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, IO_DISK_WRITE);
    EXPECT_EQ(f.mode, TextMode::CLOSED);
    pc::dosFaults().failWritesAfterBytes.reset();
}

TEST_F(TextFileTest, SharingBitsOfTheFileModeApplyToTextOpens) {
    putFile("SHARED.TXT", "data\r\n");
    setFileMode(0x12);  // read-write, deny all
    TextFile a, b;
    assign(a, dosName("SHARED.TXT"));
    reset(a);
    assign(b, dosName("SHARED.TXT"));
    EXPECT_PRED1(isSharingRefusal, tryIo([&] { reset(b); }));
    close(a);

    setFileMode(0x42);  // deny none: both readers and a writer may share
    // The mode takes effect when a file is opened, so a is opened anew after the change.
    reset(a);
    reset(b);
    TextFile w;
    assign(w, dosName("SHARED.TXT"));
    EXPECT_EQ(tryIo([&] { append(w); }), 0);
    close(w);
    close(b);
    close(a);
}

TEST_F(TextFileTest, OwnOpenModeWinsOverTheGlobalOne) {
    putFile("MINE.TXT", "x");
    TextFile a, b;
    assign(a, dosName("MINE.TXT"));
    // Set after assign and before reset, for this file alone. The global mode is left untouched,
    // so the refusal of b can only come from this value.
    a.openMode = 0x20;  // deny write
    reset(a);
    assign(b, dosName("MINE.TXT"));
    EXPECT_PRED1(isSharingRefusal, tryIo([&] { append(b); }));  // a writer is refused
    close(a);
}

}  // namespace
