// Drop files of today's boards as the stand-in board reads them: a table of
// well-formed, odd and broken DOOR32.SYS and DOOR.SYS files, the caller's
// record made from them, and the lines written back after the door.
#include "tools/drop_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/door_process.h"
#include "tools/drop_run.h"

namespace {

using namespace board;

// The end goes after the last line too, so a test that wants none has to cut it off again.
std::string joinLines(const std::vector<std::string>& lines, const std::string& end) {
    std::string s;
    for (const std::string& l : lines) s += l + end;
    return s;
}

std::vector<std::string> door32Lines() {
    return {"2", "5", "38400", "Mystic 1.12", "17", "Jane Doe", "JD", "20", "45", "1", "3"};
}

std::vector<std::string> doorSysLines() {
    std::vector<std::string> l = {
        "COM1:", "38400", "8", "3", "38400", "Y", "Y", "Y", "Y", "Jane Doe",           // 1-10
        "Oslo, Norway", "555-0101", "555-0102", "SECRET", "20", "7", "03/14/26",        // 11-17
        "2700", "45", "GR", "24", "Y", "1,2", "1", "01/01/99", "17", "Z", "4", "9",     // 18-29
        "0", "999999", "10/22/88", "C:\\BBS\\MAIN", "C:\\BBS\\GEN", "The Sysop", "JD",  // 30-36
        "00:05", "Y", "N", "Y", "14", "0", "07/07/90", "14:32", "07:30", "6", "3",      // 37-47
        "100", "200", "A caller", "10", "10283"};                                      // 48-52
    return l;
}

// n counts from 1, as the parser's error lines do, and has to lie within the list, since the index
// is not checked. The list comes in by value, so calls can be nested.
std::vector<std::string> with(std::vector<std::string> lines, int n, std::string text) {
    lines[size_t(n - 1)] = std::move(text);
    return lines;
}

// n should not exceed the number of lines: resize would then add empty lines instead of cutting.
std::vector<std::string> firstLines(std::vector<std::string> lines, size_t n) {
    lines.resize(n);
    return lines;
}

// line is the number the parser has to blame, counted from 1. For a file that stops early it is
// the first line not there: ten lines give 11, an empty file gives 1.
struct BadCase {
    const char* what;
    DropKind kind;
    std::string bytes;
    int line;
    const char* message;  // a part of the message
};

TEST(DropFile, ABrokenFileNamesItsLineAndWhatIsWrong) {
    const std::string LF = "\n";
    const BadCase cases[] = {
        {"empty", DropKind::DOOR32, "", 1, "missing: the file is empty"},
        {"ten lines", DropKind::DOOR32, joinLines(firstLines(door32Lines(), 10), LF), 11,
         "missing: the file ends after line 10"},
        {"comm type 3", DropKind::DOOR32, joinLines(with(door32Lines(), 1, "3"), LF), 1,
         "comm type should be 0 (local), 1 (serial) or 2 (telnet), found \"3\""},
        {"comm type text", DropKind::DOOR32, joinLines(with(door32Lines(), 1, "telnet"), LF), 1,
         "found \"telnet\""},
        {"handle missing", DropKind::DOOR32, joinLines(with(door32Lines(), 2, ""), LF), 2,
         "the caller's handle is empty"},
        {"handle negative", DropKind::DOOR32, joinLines(with(door32Lines(), 2, "-1"), LF), 2,
         "the caller's handle should be a number"},
        {"handle huge", DropKind::DOOR32, joinLines(with(door32Lines(), 2, "99999999999"), LF), 2,
         "the caller's handle 99999999999 is out of range"},
        {"baud text", DropKind::DOOR32, joinLines(with(door32Lines(), 3, "fast"), LF), 3,
         "baud rate should be a number, found \"fast\""},
        {"no names", DropKind::DOOR32,
         joinLines(with(with(door32Lines(), 6, " "), 7, ""), LF), 6,
         "the real name is empty, and so is the alias on line 7"},
        {"escape in name", DropKind::DOOR32,
         joinLines(with(door32Lines(), 6, "Jane\x1B[2JDoe"), LF), 6,
         "the real name holds a control character (0x1B)"},
        {"level too high", DropKind::DOOR32, joinLines(with(door32Lines(), 8, "70000"), LF), 8,
         "security level 70000 is out of range (0 to 65535)"},
        {"minutes beyond any count", DropKind::DOOR32,
         joinLines(with(door32Lines(), 9, "123456789012345678901"), LF), 9,
         "minutes left \"123456789012345678901\" is out of range"},
        {"minutes text", DropKind::DOOR32, joinLines(with(door32Lines(), 9, "45 min"), LF), 9,
         "minutes left should be a number, found \"45 min\""},
        {"emulation text", DropKind::DOOR32, joinLines(with(door32Lines(), 10, "ANSI"), LF), 10,
         "emulation should be a number"},
        {"node missing", DropKind::DOOR32, joinLines(with(door32Lines(), 11, ""), LF), 11,
         "node is empty"},
        {"DOOR.SYS of 19 lines", DropKind::DOORSYS, joinLines(firstLines(doorSysLines(), 19), LF),
         20, "missing: the file ends after line 19 (a DOOR.SYS has at least 20 lines)"},
        {"DOOR32.SYS read as DOOR.SYS", DropKind::DOORSYS,
         joinLines(door32Lines(), LF) + joinLines(door32Lines(), LF), 1,
         "the COM port should be COM0: (local) or COMn:, found \"2\""},
        {"COM port number too high", DropKind::DOORSYS,
         joinLines(with(doorSysLines(), 1, "COM300:"), LF), 1, "found \"COM300:\""},
        {"no name", DropKind::DOORSYS, joinLines(with(with(doorSysLines(), 10, ""), 36, ""), LF),
         10, "the caller's name is empty"},
        {"level negative", DropKind::DOORSYS, joinLines(with(doorSysLines(), 15, "-5"), LF), 15,
         "security level should be a number"},
        {"no time at all", DropKind::DOORSYS,
         joinLines(with(with(doorSysLines(), 18, "x"), 19, "y"), LF), 19,
         "minutes left should be a number, found \"y\""},
        {"graphics unknown", DropKind::DOORSYS, joinLines(with(doorSysLines(), 20, "COLOUR"), LF),
         20, "graphics mode should be GR, NG, 7E or RIP, found \"COLOUR\""},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        DropFile d;
        DropError e;
        EXPECT_FALSE(parseDropFile(c.kind, c.bytes, d, e));
        EXPECT_EQ(e.line, c.line);
        EXPECT_NE(e.what.find(c.message), std::string::npos) << e.what;
        EXPECT_EQ(e.what.find('\n'), std::string::npos) << "one line";
    }
}

struct GoodCase {
    const char* what;
    std::string bytes;
};

TEST(DropFile, Door32ReadsAlikeWhateverTheLineEnds) {
    auto lines = door32Lines();
    // The case without a last line end takes off two characters, because its lines were joined
    // with CR LF. Blanks and tabs around a value are dropped, so "  45 " reads as 45. Lines past
    // the eleventh are passed over without an error.
    const GoodCase cases[] = {
        {"LF", joinLines(lines, "\n")},
        {"CR LF", joinLines(lines, "\r\n")},
        {"CR", joinLines(lines, "\r")},
        {"no end on the last line", joinLines(lines, "\r\n").substr(0, joinLines(lines, "\r\n").size() - 2)},
        {"Ctrl-Z after the data", joinLines(lines, "\r\n") + "\x1A"},
        {"byte order mark", "\xEF\xBB\xBF" + joinLines(lines, "\n")},
        {"padding around values", joinLines(with(with(lines, 9, "  45 "), 6, "\tJane Doe  "), "\n")},
        {"lines past the eleventh", joinLines(lines, "\n") + "extra\nmore\n"},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.what);
        DropFile d;
        DropError e;
        ASSERT_TRUE(parseDropFile(DropKind::DOOR32, c.bytes, d, e)) << e.line << ": " << e.what;
        EXPECT_EQ(d.comm, CommType::TELNET);
        EXPECT_EQ(d.handle, 5);
        EXPECT_EQ(d.baud, 38400);
        EXPECT_EQ(d.bbsId, "Mystic 1.12");
        EXPECT_EQ(d.realName, "Jane Doe");
        EXPECT_EQ(d.alias, "JD");
        EXPECT_EQ(d.securityLevel, 20);
        EXPECT_EQ(d.minutesLeft, 45);
        EXPECT_TRUE(d.ansi);
        EXPECT_EQ(d.node, 3);
    }
}

TEST(DropFile, Door32LocalNeedsNoHandleAndEmulationZeroIsPlainText) {
    // "whatever" is no number, yet it is accepted: with comm type 0 the handle line is not used.
    auto lines = with(with(with(door32Lines(), 1, "0"), 2, "whatever"), 10, "0");
    DropFile d;
    DropError e;
    ASSERT_TRUE(parseDropFile(DropKind::DOOR32, joinLines(lines, "\n"), d, e)) << e.what;
    EXPECT_EQ(d.comm, CommType::LOCAL);
    EXPECT_EQ(d.handle, -1);
    EXPECT_FALSE(d.ansi);
    EXPECT_FALSE(userRecordFor(d).ansiEnabled());
    EXPECT_TRUE(userRecordFor(d).localSession());
}

TEST(DropFile, TheCallersRecordCarriesTheDropFilesCaller) {
    auto lines = with(with(door32Lines(), 9, "99999"), 11, "42");
    DropFile d;
    DropError e;
    ASSERT_TRUE(parseDropFile(DropKind::DOOR32, joinLines(lines, "\r\n"), d, e)) << e.what;
    session::UserRecord u = userRecordFor(d);
    EXPECT_EQ(u.userName().str(), "Jane Doe");
    EXPECT_EQ(u.securityLevel(), 20);
    EXPECT_EQ(u.timeLeft(), 32767) << "a board's 'unlimited' is the most the record holds";
    EXPECT_EQ(u.nodeNumber(), 42);
    // The record names COM1 although the drop file gave handle 5: planLaunch puts the caller's
    // handle behind PC_COM1, so the door finds its caller there.
    EXPECT_EQ(u.comPort(), 1);
    EXPECT_EQ(u.commDriver(), 0);
    EXPECT_EQ(u.baudRate(), 38400);
    EXPECT_TRUE(u.ansiEnabled());
    EXPECT_FALSE(u.localSession());
}

TEST(DropFile, NamesKeepTheirBytesCutToTheRecordsThirty) {
    struct Case {
        const char* what;
        std::string real, alias, stored;
    } cases[] = {
        {"CP437 letters", "J\x94rg M\x81ller", "", "J\x94rg M\x81ller"},
        {"UTF-8 bytes as they came", "J\xC3\xB6rg", "", "J\xC3\xB6rg"},
        {"long name", std::string(40, 'A'), "", std::string(30, 'A')},
        {"alias when no real name", "", "The Alias", "The Alias"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = with(with(door32Lines(), 6, c.real), 7, c.alias);
        DropFile d;
        DropError e;
        ASSERT_TRUE(parseDropFile(DropKind::DOOR32, joinLines(lines, "\r\n"), d, e)) << e.what;
        EXPECT_EQ(userRecordFor(d).userName().str(), c.stored);
    }
}

TEST(DropFile, HugeAndNegativeMinutesStayWithinTheRecord) {
    // Minutes are read in a wider type and cut to the record's signed 16 bits: 32768 becomes 32767
    // and -999999 becomes -32768. Negative minutes are accepted, unlike a handle of -1. Eighteen
    // digits are still read, while the 21 digits in the table of broken files are an error.
    struct Case {
        const char* minutes;
        int16_t timeLeft;
    } cases[] = {{"0", 0}, {"-5", -5}, {"32767", 32767}, {"32768", 32767},
                 {"999999999999999999", 32767}, {"-999999", -32768}, {"+10", 10}, {"007", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        DropFile d;
        DropError e;
        ASSERT_TRUE(parseDropFile(DropKind::DOOR32,
                                  joinLines(with(door32Lines(), 9, c.minutes), "\n"), d, e))
            << e.what;
        EXPECT_EQ(userRecordFor(d).timeLeft(), c.timeLeft);
    }
}

TEST(DropFile, HugeKilobyteCountsSaturateTheRecordsBytes) {
    // The file counts kilobytes, the record bytes in 32 signed bits. 2097151 * 1024 = 2147482624
    // still fits; one kilobyte more makes 2147483648, one past INT32_MAX, and is held at the
    // limit. The two longest counts times 1024 pass even a signed 64-bit number, so the limit has
    // to be applied before multiplying.
    struct Case {
        const char* kbytes;
        int32_t bytes;
    } cases[] = {{"0", 0}, {"2097151", 2097151 * 1024}, {"2097152", INT32_MAX},
                 {"9999999999999999", INT32_MAX}, {"999999999999999999", INT32_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbytes);
        DropFile d;
        DropError e;
        auto lines = with(with(doorSysLines(), 48, c.kbytes), 49, c.kbytes);
        ASSERT_TRUE(parseDropFile(DropKind::DOORSYS, joinLines(lines, "\r\n"), d, e)) << e.what;
        session::UserRecord u = userRecordFor(d);
        EXPECT_EQ(u.uploadBytes(), c.bytes);
        EXPECT_EQ(u.downloadBytes(), c.bytes);
    }
}

TEST(DropFile, DoorSysReadsTheWellKnownLines) {
    DropFile d;
    DropError e;
    ASSERT_TRUE(parseDropFile(DropKind::DOORSYS, joinLines(doorSysLines(), "\r\n"), d, e)) << e.what;
    EXPECT_EQ(d.comm, CommType::SERIAL);
    EXPECT_EQ(d.comPort, 1);
    EXPECT_EQ(d.handle, -1) << "a DOOR.SYS holds no handle";
    EXPECT_EQ(d.node, 3);
    EXPECT_EQ(d.realName, "Jane Doe");
    EXPECT_EQ(d.alias, "JD");
    EXPECT_EQ(d.sysopName, "The Sysop");
    EXPECT_EQ(d.minutesLeft, 45);
    EXPECT_EQ(d.secondsLeft, 2700);
    session::UserRecord u = userRecordFor(d);
    EXPECT_EQ(u.location().str(), "Oslo, Norway");
    EXPECT_EQ(u.phoneNumber().str(), "555-0101");
    EXPECT_EQ(u.securityLevel(), 20);
    EXPECT_EQ(u.totalCalls(), 7);
    EXPECT_EQ(u.timeLeft(), 45);
    EXPECT_EQ(u.screenLength(), 24);
    EXPECT_EQ(u.uploads(), 4);
    EXPECT_EQ(u.downloads(), 9);
    EXPECT_EQ(u.uploadBytes(), 100 * 1024);
    EXPECT_EQ(u.downloadBytes(), 200 * 1024);
    EXPECT_TRUE(u.ansiEnabled());
    EXPECT_FALSE(u.localSession());
}

TEST(DropFile, DoorSysForms) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool local, ansi;
        int64_t minutes;
    } cases[] = {
        {"local", with(doorSysLines(), 1, "COM0:"), true, true, 45},
        {"no colon, lower case", with(doorSysLines(), 1, "com2"), false, true, 45},
        {"no graphics", with(doorSysLines(), 20, "NG"), false, false, 45},
        {"7 bit caller", with(doorSysLines(), 20, "7e"), false, false, 45},
        {"RIP", with(doorSysLines(), 20, "RIP"), false, true, 45},
        {"minutes from seconds", with(doorSysLines(), 19, ""), false, true, 45},
        {"the short form of 20 lines", firstLines(doorSysLines(), 20), false, true, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropFile d;
        DropError e;
        ASSERT_TRUE(parseDropFile(DropKind::DOORSYS, joinLines(c.lines, "\n"), d, e)) << e.what;
        EXPECT_EQ(d.comm == CommType::LOCAL, c.local);
        EXPECT_EQ(d.ansi, c.ansi);
        EXPECT_EQ(d.minutesLeft, c.minutes);
    }
    DropFile d;
    DropError e;
    ASSERT_TRUE(parseDropFile(DropKind::DOORSYS, joinLines(firstLines(doorSysLines(), 20), "\n"), d, e));
    // -1 means the count was not given, which keeps it apart from a real count of 0; the
    // write-back then has no line to change.
    EXPECT_EQ(d.uploads, -1) << "lines past the twentieth are optional";
    EXPECT_EQ(d.alias, "");
    ASSERT_TRUE(parseDropFile(DropKind::DOORSYS, joinLines(with(doorSysLines(), 28, "many"), "\n"), d, e));
    EXPECT_EQ(d.uploads, -1) << "an optional count that is no number is not used";
}

// What the door's session did, as the returned record shows it.
session::UserRecord after(session::UserRecord r, int minutesUsed, int level, int uploadsAdded,
                       int bytesAdded) {
    // r is a copy, so the record that was sent stays as it was for the comparison. Negative
    // minutesUsed adds time: 45 - (-10) = 55.
    r.setTimeLeft(int16_t(r.timeLeft() - minutesUsed));
    // -1 leaves the level alone; 0 has to go through, since it is the level of a caller who was
    // locked out.
    if (level >= 0) r.setSecurityLevel(uint16_t(level));
    r.setUploads(uint16_t(r.uploads() + uploadsAdded));
    r.setUploadBytes(r.uploadBytes() + bytesAdded);
    return r;
}

// The board's own number moves by the difference between the two records and is not replaced by
// the record's value. For 99999 minutes the record holds 32767 and comes back as 32765; the
// difference of -2 makes 99997. A minute is 60 on the seconds line: 2700 - 2 * 60 = 2580.
// Kilobytes go 100 + 20480 / 1024 = 120. A result below zero is written as 0, as for 1 - 5.
TEST(DropFile, WriteBackMovesTheBoardsCountsByTheSessionsChange) {
    struct Case {
        const char* what;
        DropKind kind;
        std::vector<std::string> lines;
        int minutesUsed, level, uploadsAdded, bytesAdded;
        std::map<int, std::string> expected;
    } cases[] = {
        {"nothing changed", DropKind::DOOR32, door32Lines(), 0, -1, 0, 0, {}},
        {"minutes used", DropKind::DOOR32, door32Lines(), 3, -1, 0, 0, {{9, "42"}}},
        {"locked out", DropKind::DOOR32, door32Lines(), 1, 0, 0, 0, {{8, "0"}, {9, "44"}}},
        {"a board's huge time keeps its size", DropKind::DOOR32, with(door32Lines(), 9, "99999"),
         2, -1, 0, 0, {{9, "99997"}}},
        {"never below zero", DropKind::DOOR32, with(door32Lines(), 9, "1"), 5, -1, 0, 0,
         {{9, "0"}}},
        {"sysop gave time", DropKind::DOOR32, door32Lines(), -10, -1, 0, 0, {{9, "55"}}},
        {"DOOR.SYS minutes, seconds, uploads", DropKind::DOORSYS, doorSysLines(), 2, -1, 10, 20480,
         {{18, "2580"}, {19, "43"}, {28, "14"}, {48, "120"}}},
        {"DOOR.SYS locked out", DropKind::DOORSYS, doorSysLines(), 0, 0, 0, 0, {{15, "0"}}},
        {"DOOR.SYS short form: no upload lines to write", DropKind::DOORSYS,
         firstLines(doorSysLines(), 20), 1, -1, 10, 20480, {{18, "2640"}, {19, "44"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropFile d;
        DropError e;
        ASSERT_TRUE(parseDropFile(c.kind, joinLines(c.lines, "\n"), d, e)) << e.what;
        session::UserRecord sent = userRecordFor(d);
        session::UserRecord back = after(sent, c.minutesUsed, c.level, c.uploadsAdded, c.bytesAdded);
        EXPECT_EQ(writeBackLines(d, sent, back), c.expected);
    }
}

TEST(DropFile, RewritingKeepsEveryOtherByteAndEveryLineEnd) {
    std::string original = "2\r\n5\r\n38400\nMystic\r\n17\r\nJ\x94rg\r\nJD\r\n20\r\n45\r\n1\r\n3\r\n\x1A";
    std::string rewritten = rewriteLines(original, {{8, "0"}, {9, "7"}});
    EXPECT_EQ(rewritten, "2\r\n5\r\n38400\nMystic\r\n17\r\nJ\x94rg\r\nJD\r\n0\r\n7\r\n1\r\n3\r\n\x1A");
    EXPECT_EQ(rewriteLines(original, {}), original);
    // The literal is split because a hex escape takes in all hex digits that follow: written as
    // one, the letter a would become part of the last escape. The last line has no end here and
    // must not gain one.
    std::string bom = "\xEF\xBB\xBF" "a\rb";
    EXPECT_EQ(rewriteLines(bom, {{2, "c"}}), "\xEF\xBB\xBF" "a\rc");
}

class DropLaunch : public ::testing::Test {
protected:
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a DropFile.
    DropFile parsed(const std::vector<std::string>& lines, DropKind kind = DropKind::DOOR32) {
        DropFile d;
        DropError e;
        EXPECT_TRUE(parseDropFile(kind, joinLines(lines, "\n"), d, e)) << e.what;
        return d;
    }
    std::string value(const DoorLaunch& l, const std::string& name) {
        for (auto& [k, v] : l.set)
            if (k == name) return v;
        return "(unset)";
    }
};

TEST_F(DropLaunch, TheCallersHandleBecomesComOne) {
    // planLaunch refuses a handle that is not open, so the number in the drop file has to belong
    // to a real descriptor.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string fd = std::to_string(sv[1]);
    DropRunOptions opt;
    opt.dropPath = "DOOR32.SYS";
    DoorLaunch l;
    struct Case {
        const char* comm;
        // Empty follows the comm type in the drop file, while true or false overrides it: type 2
        // with false loses ",telnet" and type 1 with true gains it.
        std::optional<bool> telnet;
        std::string com1;
        pc::Charset charset = pc::Charset::CP437;
    } cases[] = {{"2", std::nullopt, "fd:" + fd + ",telnet"},
                 {"1", std::nullopt, "fd:" + fd},
                 {"2", false, "fd:" + fd},
                 {"1", true, "fd:" + fd + ",telnet"},
                 {"2", std::nullopt, "fd:" + fd + ",telnet,utf8", pc::Charset::UTF8},
                 {"1", std::nullopt, "fd:" + fd + ",auto", pc::Charset::AUTO}};
    for (const Case& c : cases) {
        opt.telnet = c.telnet;
        opt.charset = c.charset;
        // l is used again from case to case, so planLaunch must replace the earlier PC_COM1 value:
        // the second case expects no ",telnet" although the first had set it.
        EXPECT_EQ(planLaunch(opt, parsed(with(with(door32Lines(), 1, c.comm), 2, fd)), "C:\\TMP\\N",
                             {"loresieve", "-N5", "-Q"}, l),
                  "");
        EXPECT_EQ(value(l, "PC_COM1"), c.com1);
        EXPECT_EQ(value(l, "PCEXPRESS"), "C:\\TMP\\N");
        // The command carries -N0 although the drop file names node 3.
        EXPECT_EQ(l.command, (std::vector<std::string>{"loresieve", "-N0", "-Q"}))
            << "our node switch comes first, and the user's is dropped";
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(DropLaunch, AHandleThatIsNotOpenIsRefused) {
    // dup gives a free descriptor number; once closed, it is a number of the valid kind with
    // nothing behind it.
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    close(fd);  // now certainly not open
    DropRunOptions opt;
    opt.dropPath = "/bbs/node1/DOOR32.SYS";
    DoorLaunch l;
    std::string err = planLaunch(opt, parsed(with(door32Lines(), 2, std::to_string(fd))), "C:\\N",
                                 {"loresieve"}, l);
    // rfind with start 0 can match at the very beginning and nowhere else, so a result of 0 means
    // the message starts with this text.
    EXPECT_EQ(err.rfind("/bbs/node1/DOOR32.SYS line 2: the caller's handle " + std::to_string(fd) +
                            " is not open",
                        0),
              0u)
        << err;
    // The handle given as an option wins over the one in the file: the file now says 5, yet the
    // message blames --handle.
    opt.handle = fd;
    EXPECT_EQ(planLaunch(opt, parsed(door32Lines()), "C:\\N", {"loresieve"}, l)
                  .rfind("--handle " + std::to_string(fd) + " is not open", 0),
              0u);
}

TEST_F(DropLaunch, DoorSysNeedsAHandleOrStdioForARemoteCaller) {
    DropRunOptions opt;
    opt.kind = DropKind::DOORSYS;
    opt.dropPath = "DOOR.SYS";
    DoorLaunch l;
    DropFile d = parsed(doorSysLines(), DropKind::DOORSYS);
    // The file names COM1, so the caller is remote, but a DOOR.SYS holds no handle to reach the
    // caller by. Without --handle or stdio the launch is refused.
    EXPECT_NE(planLaunch(opt, d, "C:\\N", {"loresieve"}, l).find("give --handle N"),
              std::string::npos);
    opt.stdio = true;
    EXPECT_EQ(planLaunch(opt, d, "C:\\N", {"loresieve"}, l), "");
    EXPECT_EQ(value(l, "PC_COM1"), "stdio");
    EXPECT_EQ(value(l, "PC_CONSOLE"), "headless") << "the caller owns stdout";
    DropFile local = parsed(with(doorSysLines(), 1, "COM0:"), DropKind::DOORSYS);
    opt.stdio = false;
    EXPECT_EQ(planLaunch(opt, local, "C:\\N", {"loresieve"}, l), "");
    // The "stdio" from the launch before must be gone from the reused l, and PC_COM1 is listed in
    // unset as well.
    EXPECT_EQ(value(l, "PC_COM1"), "(unset)");
    EXPECT_EQ(l.unset, std::vector<std::string>{"PC_COM1"}) << "a local session has no line";
}

}  // namespace

TEST(NodeSwitch, TheBoardsSwitchComesFirstAndTheTailMustFit) {
    // The added switch goes right after the program name. Node switches already in the command are
    // dropped in the forms -N5, /n7 and a bare -n, and the others keep their order.
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> expected;  // empty: refused
    } cases[] = {
        {{"loresieve"}, {"loresieve", "-N0"}},
        {{"loresieve", "-Q", "-N5", "/n7", "-n", "-T"}, {"loresieve", "-N0", "-Q", "-T"}},
        // " -N0" and 40 switches of two characters with their blanks: 4 + 120.
        {{"loresieve"}, {}},
    };
    // The third case is filled in here. Its expected list is copied from the command before -N0 is
    // put in at index 1, after the program name.
    cases[2].command.insert(cases[2].command.end(), 40, "-Q");
    cases[2].expected = cases[2].command;
    cases[2].expected.insert(cases[2].expected.begin() + 1, "-N0");
    for (const Case& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(withNodeSwitch(c.command, 0, out), "");
        EXPECT_EQ(out, c.expected);
    }
    // " -N0" is 4 characters, the blank 1 and the switch 123, which makes 128.
    std::vector<std::string> tooLong{"loresieve", std::string(123, 'Q')}, out;
    EXPECT_EQ(withNodeSwitch(tooLong, 0, out),
              "the door's switches make a DOS command tail of 128 characters; DOS passes at most "
              "126");
    std::vector<std::string> fits{"loresieve", std::string(121, 'Q')};
    EXPECT_EQ(withNodeSwitch(fits, 0, out), "") << "4 + 1 + 121 = 126 still fits";
}
