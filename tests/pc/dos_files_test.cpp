// Files by handle through INT 21h: create, open, read, write, seek, close,
// delete, rename, attributes, time stamps, duplication, devices and the
// fault switches that stand for a full disk and a write-protected one.
#include <sys/stat.h>

#include "pc/keyboard.h"
#include "tests/pc/dos_fixture.h"

namespace dos_test {
namespace {

using namespace pc::dos_error;

class DosFiles : public DosTest {};

TEST_F(DosFiles, WriteSeekReadRoundTrip) {
    uint16_t h = createOk("C:\\DATA.BIN");
    EXPECT_GE(h, 5);  // 0-4 are the standard devices
    Result w = write(h, "hello, world");
    EXPECT_FALSE(w.carry);
    EXPECT_EQ(w.ax, 12);
    // Offset 7 is the "w" of the 12 bytes; five back from the end is 7 again, and five back from
    // there is 2, where "llo" starts.
    EXPECT_EQ(position(seek(h, 0, 7)), 7u);
    EXPECT_EQ(read(h, 100), "world");
    EXPECT_EQ(position(seek(h, 2, -5)), 7u);
    EXPECT_EQ(position(seek(h, 1, -5)), 2u);
    EXPECT_EQ(read(h, 3), "llo");
    EXPECT_FALSE(close(h).carry);
    EXPECT_EQ(fileBytes("DATA.BIN"), "hello, world");
}

// A read goes straight into the caller's buffer; one that runs past the end
// of memory wraps to its start, with A20 off at 1 MiB and with it on past
// the HMA.
TEST_F(DosFiles, ReadIntoABufferThatWrapsAtTheEndOfMemory) {
    uint16_t h = createOk("C:\\WRAP.BIN");
    write(h, "0123456789");
    for (bool a20 : {false, true}) {
        pc::setA20(a20);
        const uint32_t end = a20 ? pc::MEMORY_SIZE : 0x100000;
        // The file pointer goes back to the start, so both passes read the same ten bytes.
        seek(h, 0, 0);
        pc::Regs r;
        r.setAh(0x3F);
        r.bx = h;
        r.cx = 10;
        r.ds = 0xFFFF;
        // The buffer starts four bytes before the end. With A20 off that is FFFF:000C, so "0123"
        // lands at the top and "456789" at linear address 0.
        r.dx = uint16_t(end - 4 - 0xFFFF0);
        Result got = dos(r);
        EXPECT_FALSE(got.carry);
        EXPECT_EQ(got.ax, 10);
        std::string tail(4, '\0'), head(6, '\0');
        pc::readBlock(end - 4, tail.data(), 4);
        pc::readBlock(0, head.data(), 6);
        EXPECT_EQ(tail + head, "0123456789") << "A20 " << a20;
    }
}

TEST_F(DosFiles, SeekBeforeStartWrapsAndReadsNothing) {
    uint16_t h = createOk("C:\\A");
    write(h, "abc");
    Result s = seek(h, 1, -10);
    EXPECT_FALSE(s.carry);
    // 3 - 10 = -7, which as an unsigned 32-bit pointer is FFFFFFF9h. DOS accepts it without an
    // error, and a read that far past the end returns nothing.
    EXPECT_EQ(position(s), 0xFFFFFFF9u);
    EXPECT_EQ(read(h, 10), "");
    // Origins are 0 (start), 1 (current position) and 2 (end); 3 is refused.
    Result bad = seek(h, 3, 0);
    EXPECT_TRUE(bad.carry);
    EXPECT_EQ(bad.ax, INVALID_FUNCTION);
}

// A host file may be larger than the 4 GiB a FAT file holds. Its end
// cannot be named in DOS's 32-bit pointer, so the seek there fails instead of
// landing at the size modulo 4 GiB, inside the data (where an append would
// write over it). Ends DOS can name are reported as they are.
TEST_F(DosFiles, SeekPastFourGibFailsInsteadOfWrapping) {
    struct Case {
        uint64_t size;
        bool reachable;
    };
    // The sizes sit on both sides of the limit: FFFFFFFFh is the largest end that fits in 32 bits,
    // while 4 GiB would be cut to 0 and 5 GiB to 1 GiB.
    const Case cases[] = {{3ull << 30, true}, {0xFFFFFFFFull, true}, {0x100000000ull, false}, {5ull << 30, false}};
    for (const Case& c : cases) {
        putFile("BIG.BIN", "");
        std::filesystem::resize_file(host("BIG.BIN"), c.size);  // sparse: no disk used
        const uint16_t h = openOk("C:\\BIG.BIN", 2);
        const Result end = seek(h, 2, 0);
        EXPECT_EQ(end.carry, !c.reachable) << c.size;
        if (c.reachable) EXPECT_EQ(position(end), uint32_t(c.size)) << c.size;
        else EXPECT_EQ(end.ax, ACCESS_DENIED) << c.size;
        EXPECT_EQ(position(seek(h, 0, 10)), 10u);  // the start is reachable in every file
        close(h);
    }
}

TEST_F(DosFiles, CreateTruncatesCreateNewNeverDoes) {
    putFile("KEEP.TXT", "precious");
    Result n = createNew("C:\\KEEP.TXT");
    EXPECT_TRUE(n.carry);
    EXPECT_EQ(n.ax, FILE_EXISTS);
    EXPECT_EQ(fileBytes("KEEP.TXT"), "precious");
    // On a case-sensitive host the lower-case name would be a different file, so the lookup must
    // ignore case before it decides that the name is free.
    Result lower = createNew("C:\\keep.txt");  // the same file to DOS
    EXPECT_TRUE(lower.carry);
    EXPECT_EQ(lower.ax, FILE_EXISTS);
    Result fresh = createNew("C:\\NEW.TXT");
    ASSERT_FALSE(fresh.carry);
    close(fresh.ax);
    EXPECT_TRUE(hostExists("NEW.TXT"));
    Result c = create("C:\\KEEP.TXT");
    ASSERT_FALSE(c.carry);
    close(c.ax);
    EXPECT_EQ(fileBytes("KEEP.TXT"), "");
}

TEST_F(DosFiles, WriteOfNothingCutsOrExtendsAtThePosition) {
    uint16_t h = createOk("C:\\CUT");
    write(h, "0123456789");
    seek(h, 0, 4);
    // A write of zero bytes sets the file's size to the position: 10 bytes become 4 here, and the
    // later one at 6 adds two zero bytes.
    Result w = write(h, "");
    EXPECT_FALSE(w.carry);
    EXPECT_EQ(w.ax, 0);
    EXPECT_EQ(fileBytes("CUT"), "0123");
    seek(h, 0, 6);
    write(h, "");
    close(h);
    // The length is given because the expected text contains zero bytes, which would end a plain
    // string literal early.
    EXPECT_EQ(fileBytes("CUT"), std::string("0123\0\0", 6));
}

struct OpenErrorCase {
    const char* name;
    const char* path;
    uint8_t mode;
    uint16_t error;
};

TEST_F(DosFiles, OpenErrors) {
    std::filesystem::create_directory(host("DIR"));
    putFile("FILE", "x");
    // A missing last part of the path gives "file not found", a missing or unusable directory
    // before it "path not found". Mode 50h carries sharing code 5, one past the highest defined,
    // and access code 3 is undefined too.
    const OpenErrorCase cases[] = {
        {"missing file", "C:\\NOPE.TXT", 0x00, FILE_NOT_FOUND},
        {"missing directory", "C:\\NODIR\\X.TXT", 0x00, PATH_NOT_FOUND},
        {"file used as directory", "C:\\FILE\\X", 0x00, PATH_NOT_FOUND},
        {"directory", "C:\\DIR", 0x00, ACCESS_DENIED},
        {"access code 3", "C:\\FILE", 0x03, INVALID_ACCESS_CODE},
        {"sharing 50h", "C:\\FILE", 0x50, INVALID_ACCESS_CODE},
        {"wildcard", "C:\\F*", 0x00, FILE_NOT_FOUND},
        {"unmapped drive", "Q:\\FILE", 0x00, PATH_NOT_FOUND},
        {"empty name", "", 0x00, FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Result r = open(c.path, c.mode);
        EXPECT_TRUE(r.carry) << c.name;
        EXPECT_EQ(r.ax, c.error) << c.name;
    }
}

TEST_F(DosFiles, AccessModesAreEnforcedPerHandle) {
    putFile("F", "data");
    uint16_t ro = openOk("C:\\F", 0x00);
    EXPECT_EQ(write(ro, "x").ax, ACCESS_DENIED);
    EXPECT_TRUE(write(ro, "x").carry);
    uint16_t wo = openOk("C:\\F", 0x01);
    // The helper returns just the bytes, so the error of a refused read has to come back through
    // res.
    Result res;
    EXPECT_EQ(read(wo, 4, &res), "");
    EXPECT_TRUE(res.carry);
    EXPECT_EQ(res.ax, ACCESS_DENIED);
    // The refused writes left the file and this handle's position alone, so the read still starts
    // at 0.
    EXPECT_EQ(read(ro, 4), "data");
}

TEST_F(DosFiles, ClosedAndUnknownHandlesAreInvalid) {
    uint16_t h = createOk("C:\\F");
    EXPECT_FALSE(close(h).carry);
    // One handle just closed, the last slot of the 20-entry table (unused), the first number
    // beyond it, and the largest possible value.
    for (uint16_t bad : {h, uint16_t(19), uint16_t(20), uint16_t(0xFFFF)}) {
        Result r = close(bad);
        EXPECT_TRUE(r.carry) << bad;
        EXPECT_EQ(r.ax, INVALID_HANDLE) << bad;
        EXPECT_EQ(write(bad, "x").ax, INVALID_HANDLE) << bad;
    }
}

TEST_F(DosFiles, TwentyHandlesThenTooManyOpenFiles) {
    putFile("F", "x");
    std::vector<uint16_t> handles;
    for (;;) {
        // Mode 40h is deny-none sharing, so the opens of one file do not exclude each other and
        // the handle table is what runs out.
        Result r = open("C:\\F", 0x40);
        if (r.carry) {
            EXPECT_EQ(r.ax, TOO_MANY_OPEN_FILES);
            break;
        }
        handles.push_back(r.ax);
        // Bounds the loop should the limit not be enforced.
        ASSERT_LT(handles.size(), 30u);
    }
    EXPECT_EQ(handles.size(), 15u);  // 20 minus CON x3, AUX, PRN
    close(handles[3]);
    Result again = open("C:\\F", 0x40);
    EXPECT_FALSE(again.carry);
    // The table is full but for the slot just closed, so the new handle must be that number again.
    EXPECT_EQ(again.ax, handles[3]);
}

TEST_F(DosFiles, MoreHandlesWithSetHandleCount) {
    putFile("F", "x");
    pc::Regs r;
    r.setAh(0x67);
    r.bx = 40;
    ASSERT_FALSE(dos(r).carry);
    int opened = 0;
    while (!open("C:\\F", 0x40).carry && opened < 50) ++opened;
    // 40 slots less the five standard handles leave 35.
    EXPECT_EQ(opened, 35);
}

TEST_F(DosFiles, DupSharesThePositionAndForceDupRedirects) {
    uint16_t h = createOk("C:\\OUT.TXT");
    Result d = dos([&] { pc::Regs r; r.setAh(0x45); r.bx = h; return r; }());
    ASSERT_FALSE(d.carry);
    write(h, "one ");
    // Both handles share one file pointer, so "two" goes after "one " instead of over it.
    write(d.ax, "two");
    close(h);
    EXPECT_FALSE(write(d.ax, "!").carry);  // still open through the duplicate

    // Standard output onto the file: 02h and 09h land there, not on CON.
    pc::Regs f;
    f.setAh(0x46);
    f.bx = d.ax;
    // Handle 1 becomes another duplicate of the file. The character calls below write through
    // handle 1, so they follow it there.
    f.cx = 1;
    ASSERT_FALSE(dos(f).carry);
    pc::Regs c;
    c.setAh(0x02);
    c.setDl('#');
    dos(c);
    close(d.ax);
    // The last handle on the file is closed before its bytes are checked on the host.
    close(1);
    EXPECT_EQ(fileBytes("OUT.TXT"), "one two!#");
    EXPECT_EQ(console_, "");
}

TEST_F(DosFiles, StandardHandlesAreTheConsole) {
    for (uint16_t h : {0, 1, 2}) {
        pc::Regs r;
        r.setAh(0x44);
        r.setAl(0x00);
        r.bx = h;
        Result info = dos(r);
        EXPECT_FALSE(info.carry);
        // Bit 7 of the information word marks a device, and bits 0 and 1 mark console input and
        // output.
        EXPECT_EQ(info.regs.dx, 0x80D3) << h;
    }
    write(1, "to stdout ");
    write(2, "to stderr");
    EXPECT_EQ(console_, "to stdout to stderr");
    pc::Regs s;
    s.setAh(0x09);
    s.ds = seg_;
    s.dx = NAME_OFF;
    // Function 09h prints up to the dollar sign, so the text after it must not appear.
    putString(NAME_OFF, "dollar$ignored");
    dos(s);
    EXPECT_EQ(console_, "to stdout to stderrdollar");
}

TEST_F(DosFiles, FileDeviceInfoNamesTheDriveAndTheFirstWrite) {
    uint16_t h = createOk("C:\\F");
    pc::Regs r;
    r.setAh(0x44);
    r.bx = h;
    // For a file the low bits give the drive (2 is C:) and bit 6 stays set until the first write:
    // 42h becomes 02h.
    EXPECT_EQ(dos(r).regs.dx, 0x0042);  // drive C:, not written yet
    write(h, "x");
    EXPECT_EQ(dos(r).regs.dx, 0x0002);
}

TEST_F(DosFiles, ConsoleReadIsALineWithEchoAndEditing) {
    // The keys are queued beforehand because a console read waits for a whole line. Backspace
    // removes the "b", and Enter completes "ac" with CR and LF.
    for (char c : std::string("ab\bc\r")) pc::keyboardPush(0, uint8_t(c));
    EXPECT_EQ(read(0, 2), "ac");
    // The line is longer than the first read asked for; the rest is kept for the next read, which
    // needs no new keys.
    EXPECT_EQ(read(0, 10), "\r\n");
    // Rubbing out is echoed as backspace, blank, backspace, which clears the character on the
    // screen.
    EXPECT_EQ(console_, "ab\b \bc\r\n");
}

TEST_F(DosFiles, NulAndAddedDevicesOpenByName) {
    // A device name is matched without its directory and extension, so neither has to exist.
    Result n = open("C:\\ANYDIR\\NUL.TXT", 0x02);
    ASSERT_FALSE(n.carry);
    EXPECT_EQ(write(n.ax, "gone").ax, 4);
    EXPECT_EQ(read(n.ax, 10), "");
    // An EMS driver's device header, linked into the chain.
    const char name[] = "EMMXXXX0";
    uint16_t hdr = 0x4000;
    // The attribute word at offset 4 has bit 15 set for a character device; its name fills the
    // eight bytes from offset 10.
    pc::poke16(seg_, hdr + 4, 0xC000);
    for (int i = 0; i < 8; ++i) pc::poke8(seg_, uint16_t(hdr + 10 + i), uint8_t(name[i]));
    pc::dosAddDevice(pc::FarPtr{hdr, seg_});
    Result e = open("EMMXXXX0", 0x00);
    ASSERT_FALSE(e.carry);
    pc::Regs r;
    r.setAh(0x44);
    r.bx = e.ax;
    // Programs that look for an EMS driver test bit 7 to tell the device from a file of the same
    // name.
    EXPECT_TRUE(dos(r).regs.dx & 0x0080);
    EXPECT_TRUE(open("CON", 0x02).carry == false);
}

TEST_F(DosFiles, DeleteAndItsRefusals) {
    putFile("GONE", "x");
    putFile("RO", "x");
    std::filesystem::create_directory(host("DIR"));
    // The host's missing write permission is what DOS sees as the read-only attribute, and that
    // makes the delete fail.
    chmod(host("RO").c_str(), 0444);
    EXPECT_FALSE(pathCall(0x41, "C:\\gone").carry);
    EXPECT_FALSE(hostExists("GONE"));
    EXPECT_EQ(pathCall(0x41, "C:\\GONE").ax, FILE_NOT_FOUND);
    EXPECT_EQ(pathCall(0x41, "C:\\RO").ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x41, "C:\\DIR").ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x41, "C:\\NODIR\\X").ax, PATH_NOT_FOUND);
    EXPECT_TRUE(hostExists("RO"));
}

TEST_F(DosFiles, RenameMovesWithinADriveOnly) {
    putFile("A", "a");
    putFile("B", "b");
    std::filesystem::create_directory(host("SUB"));
    auto rename = [&](const std::string& from, const std::string& to) {
        pc::Regs r = pathRegs(0x56, from);
        // The new name is passed in ES:DI and needs a place of its own, since both strings must be
        // in memory during the call.
        putString(NAME2_OFF, to);
        r.es = seg_;
        r.di = NAME2_OFF;
        return dos(r);
    };
    EXPECT_EQ(rename("C:\\A", "C:\\B").ax, ACCESS_DENIED);
    // An existing target is refused, not replaced, unlike a plain rename on the host.
    EXPECT_EQ(fileBytes("B"), "b");
    // The source is found whatever its case, while the new name keeps the case it was given on the
    // host.
    EXPECT_FALSE(rename("C:\\a", "C:\\SUB\\Moved.txt").carry);
    EXPECT_EQ(fileBytes("SUB/Moved.txt"), "a");
    EXPECT_EQ(rename("C:\\NONE", "C:\\X").ax, FILE_NOT_FOUND);
    EXPECT_EQ(rename("C:\\B", "Z:\\B").ax, NOT_SAME_DEVICE);
}

TEST_F(DosFiles, AttributesFollowTheHostWritePermission) {
    putFile("F", "x");
    std::filesystem::create_directory(host("D"));
    // 20h is the archive bit of an ordinary file and 10h marks a directory; 01h, set below, is
    // read-only.
    EXPECT_EQ(pathCall(0x43, "C:\\F", 0).regs.cx, 0x20);
    EXPECT_EQ(pathCall(0x43, "C:\\D", 0).regs.cx, 0x10);
    EXPECT_FALSE(pathCall(0x43, "C:\\F", 1, 0x01).carry);
    EXPECT_EQ(pathCall(0x43, "C:\\F", 0).regs.cx, 0x21);
    EXPECT_EQ(open("C:\\F", 0x02).ax, ACCESS_DENIED);
    EXPECT_FALSE(pathCall(0x43, "C:\\F", 1, 0x20).carry);
    EXPECT_FALSE(open("C:\\F", 0x02).carry);
    // The directory bit cannot be given to a file through this call.
    EXPECT_EQ(pathCall(0x43, "C:\\F", 1, 0x10).ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x43, "C:\\NONE", 0).ax, FILE_NOT_FOUND);
}

TEST_F(DosFiles, FileTimeRoundTrips) {
    uint16_t h = createOk("C:\\T");
    // The time packs hours, minutes and seconds halved: 13:45:30 is 6DAFh. The date counts years
    // from 1980: 15 July 1994 is 1CEFh. An even number of seconds comes through the two-second
    // steps unchanged.
    uint16_t time = (13 << 11) | (45 << 5) | (30 / 2), date = ((1994 - 1980) << 9) | (7 << 5) | 15;
    pc::Regs set;
    set.setAh(0x57);
    set.setAl(1);
    set.bx = h;
    set.cx = time;
    set.dx = date;
    ASSERT_FALSE(dos(set).carry);
    pc::Regs get;
    get.setAh(0x57);
    get.bx = h;
    Result g = dos(get);
    EXPECT_EQ(g.regs.cx, time);
    EXPECT_EQ(g.regs.dx, date);
}

TEST_F(DosFiles, ExtendedOpenActions) {
    putFile("OLD", "old");
    // The low digit of the action says what to do if the file exists (0 fail, 1 open, 2 replace),
    // the high digit if it does not (0 fail, 1 create). CX returns 1 for opened, 2 for created and
    // 3 for replaced.
    auto ext = [&](const std::string& path, uint8_t mode, uint8_t action) {
        putString(NAME_OFF, path);
        pc::Regs r;
        r.setAh(0x6C);
        r.bx = mode;
        r.dx = action;
        r.ds = seg_;
        r.si = NAME_OFF;
        return dos(r);
    };
    EXPECT_EQ(ext("C:\\OLD", 0x22, 0x10).ax, FILE_EXISTS);
    Result o = ext("C:\\OLD", 0x22, 0x11);
    EXPECT_EQ(o.regs.cx, 1);
    Result c = ext("C:\\NEW", 0x22, 0x11);
    EXPECT_EQ(c.regs.cx, 2);
    EXPECT_EQ(ext("C:\\NONE", 0x22, 0x01).ax, FILE_NOT_FOUND);
    // Mode 22h denies writing to others, so this handle would block the next open for writing.
    close(o.ax);
    Result rep = ext("C:\\OLD", 0x22, 0x12);
    EXPECT_EQ(rep.regs.cx, 3);
    EXPECT_EQ(fileBytes("OLD"), "");
}

TEST_F(DosFiles, CreateTempNamesAFreshFileAndWritesItBack) {
    std::filesystem::create_directory(host("TMP"));
    Result t = pathCall(0x5A, "C:\\TMP\\");
    ASSERT_FALSE(t.carry);
    // DOS appends the generated name to the caller's path in place, so the buffer that held the
    // directory now holds the full name.
    std::string name = getString(NAME_OFF);
    EXPECT_EQ(name.rfind("C:\\TMP\\", 0), 0u);
    // Seven characters of "C:\TMP\" and eight generated ones.
    EXPECT_EQ(name.size(), 7u + 8u);
    EXPECT_TRUE(hostExists("TMP/" + name.substr(7)));
}

TEST_F(DosFiles, DiskFullGivesAShortCountNeverASilentSuccess) {
    uint16_t h = createOk("C:\\BIG");
    // The budget runs across calls: six bytes fit, then four of the next six, then none. Carry
    // stays clear throughout, so a program learns of the full disk only by comparing AX with the
    // count it asked for.
    pc::dosFaults().failWritesAfterBytes = 10;
    Result w1 = write(h, "123456");
    EXPECT_FALSE(w1.carry);
    EXPECT_EQ(w1.ax, 6);
    Result w2 = write(h, "789abc");
    EXPECT_FALSE(w2.carry);
    EXPECT_EQ(w2.ax, 4);
    Result w3 = write(h, "z");
    EXPECT_EQ(w3.ax, 0);
    close(h);
    EXPECT_EQ(fileBytes("BIG"), "123456789a");
}

TEST_F(DosFiles, WriteProtectedPathsRefuseEveryChange) {
    std::filesystem::create_directory(host("RO"));
    putFile("RO/F", "keep");
    // Opened for writing before the protection starts, to show that a handle already open is
    // refused as well.
    uint16_t before = openOk("C:\\RO\\F", 0x02);
    pc::dosFaults().readOnly = {host("RO").string()};
    EXPECT_EQ(write(before, "x").ax, ACCESS_DENIED);
    EXPECT_EQ(open("C:\\RO\\F", 0x01).ax, ACCESS_DENIED);
    EXPECT_EQ(open("C:\\RO\\F", 0x02).ax, ACCESS_DENIED);
    EXPECT_EQ(create("C:\\RO\\F").ax, ACCESS_DENIED);
    EXPECT_EQ(create("C:\\RO\\NEW").ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x41, "C:\\RO\\F").ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x39, "C:\\RO\\SUB").ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x43, "C:\\RO\\F", 1, 1).ax, ACCESS_DENIED);
    Result ro = open("C:\\RO\\F", 0x00);
    ASSERT_FALSE(ro.carry);
    // Protection covers changes alone: opening for reading and reading still work.
    EXPECT_EQ(read(ro.ax, 10), "keep");
    EXPECT_FALSE(hostExists("RO/NEW"));
    EXPECT_EQ(fileBytes("RO/F"), "keep");
}

TEST_F(DosFiles, FailedOpensFaultCountsDown) {
    putFile("F", "x");
    // Each failing open uses up one of the two, so the third succeeds.
    pc::dosFaults().failOpens = 2;
    EXPECT_EQ(open("C:\\F", 0).ax, SHARING_VIOLATION);
    EXPECT_EQ(open("C:\\F", 0).ax, SHARING_VIOLATION);
    EXPECT_FALSE(open("C:\\F", 0).carry);
}

TEST_F(DosFiles, CommandComReadsButNeverWrites) {
    // Drive Z: is found without regard to case, and its program can be opened for reading.
    Result r = open("Z:\\command.com", 0x00);
    ASSERT_FALSE(r.carry);
    EXPECT_FALSE(read(r.ax, 16).empty());
    EXPECT_EQ(open("Z:\\COMMAND.COM", 0x02).ax, ACCESS_DENIED);
    EXPECT_EQ(create("Z:\\NEW.TXT").ax, ACCESS_DENIED);
    EXPECT_EQ(pathCall(0x41, "Z:\\COMMAND.COM").ax, ACCESS_DENIED);
}

}  // namespace
}  // namespace dos_test
