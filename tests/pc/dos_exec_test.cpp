// EXEC and the return code: children built in conventional memory as DOS
// builds them, in-process stand-ins, and real host processes whose fds 0-2
// are the DOS handles 0-2, so redirection reaches the host program.
#include "pc/dos_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos_fixture.h"
#include "pc/dos_memory.h"

namespace {

using dos_test::DosTest;
using dos_test::Result;

// Offsets in the parent's scratch block. Between 200h and 300h the tail has 256 bytes for its
// count byte, text and closing 0Dh, so at most 254 characters fit.
constexpr uint16_t TAIL_OFF = 0x0200;
constexpr uint16_t BLOCK_OFF = 0x0300;
constexpr uint16_t ENV_OFF = 0x0400;  // paragraph aligned within the scratch block

class ExecTest : public DosTest {
protected:
    void SetUp() override {
        DosTest::SetUp();
        chdir("C:\\");
    }
    void TearDown() override {
        pc::clearStandIns();
        DosTest::TearDown();
    }

    void chdir(const std::string& dir) { ASSERT_FALSE(pathCall(0x3B, dir).carry) << dir; }

    // EXEC load-and-run with the tail (and an environment of our own when
    // `env` is given).
    Result exec(const std::string& program, const std::string& tail,
                const std::vector<std::string>* env = nullptr, uint8_t al = 0) {
        putString(dos_test::NAME_OFF, program);
        // The tail is laid out as DOS keeps it: a count byte, the text, then 0Dh, which is not
        // counted. " /C dir" gives 7, seven characters and 0Dh.
        pc::poke8(seg_, TAIL_OFF, uint8_t(tail.size()));
        for (size_t i = 0; i < tail.size(); ++i) pc::poke8(seg_, uint16_t(TAIL_OFF + 1 + i), uint8_t(tail[i]));
        pc::poke8(seg_, uint16_t(TAIL_OFF + 1 + tail.size()), 0x0D);
        // Segment 0 in the parameter block asks EXEC to give the child a copy of the parent's
        // environment.
        uint16_t envSeg = 0;
        if (env) {
            uint16_t at = ENV_OFF;
            for (const std::string& s : *env) {
                putString(at, s);
                at = uint16_t(at + s.size() + 1);
            }
            // The strings lie back to back, each with its zero, and one more zero ends the list:
            // "A=1" takes 400h to 403h, and the end mark goes to 404h.
            pc::poke8(seg_, at, 0);
            // EXEC takes the environment as a segment without an offset, so ENV_OFF becomes 40h
            // paragraphs above seg_.
            envSeg = uint16_t(seg_ + ENV_OFF / 16);
        }
        pc::poke16(seg_, uint16_t(BLOCK_OFF + pc::exec_block::ENVIRONMENT), envSeg);
        pc::pokeFar(seg_, uint16_t(BLOCK_OFF + pc::exec_block::TAIL), pc::FarPtr{TAIL_OFF, seg_});
        pc::pokeFar(seg_, uint16_t(BLOCK_OFF + pc::exec_block::FCB1), pc::FarPtr{});
        pc::pokeFar(seg_, uint16_t(BLOCK_OFF + pc::exec_block::FCB2), pc::FarPtr{});
        pc::Regs r;
        // Function 4Bh takes the program's name in DS:DX and the parameter block in ES:BX; AL = 0
        // loads and runs.
        r.setAh(0x4B);
        r.setAl(al);
        r.ds = seg_;
        r.dx = dos_test::NAME_OFF;
        r.es = seg_;
        r.bx = BLOCK_OFF;
        return dos(r);
    }
    // Function 4Dh returns how the child ended in AH and its exit code in AL; reading the value
    // also clears it.
    uint16_t returnCode() { return dos(0x4D).ax; }

    // Runs `command` through COMMAND.COM with handle 1 (and 0) on files.
    std::string shellOutput(const std::string& command, const std::string& input = "") {
        putFile("in.txt", input);
        uint16_t in = openOk("C:\\in.txt", 0);
        uint16_t out = createOk("C:\\out.txt");
        // The standard handles are saved as duplicates first, because forcing the files onto 0 and
        // 1 closes what was there.
        uint16_t savedIn = dup(0), savedOut = dup(1);
        forceDup(in, 0);
        forceDup(out, 1);
        // Handles 0 and 1 now keep the files open, so the first handles can go and the child does
        // not inherit them as extras.
        close(in);
        close(out);
        Result r = exec("Z:\\COMMAND.COM", " /C " + command);
        // Putting the saved handles back closes the last handles on both files before the output
        // is read from the host.
        forceDup(savedIn, 0);
        forceDup(savedOut, 1);
        close(savedIn);
        close(savedOut);
        EXPECT_FALSE(r.carry) << command << ": error " << r.ax;
        return fileBytes("out.txt");
    }
    uint16_t dup(uint16_t h) {
        pc::Regs r;
        r.setAh(0x45);
        r.bx = h;
        return dos(r).ax;
    }
    void forceDup(uint16_t from, uint16_t to) {
        pc::Regs r;
        // Function 46h makes CX a duplicate of BX, closing whatever CX was open on.
        r.setAh(0x46);
        r.bx = from;
        r.cx = to;
        EXPECT_FALSE(dos(r).carry);
    }
    void makeProgram(const std::string& name, const std::string& script, mode_t mode = 0755) {
        putFile(name, script);
        ::chmod(host(name).c_str(), mode);
    }
    static std::vector<uint16_t> blocksOf(uint16_t owner) {
        std::vector<uint16_t> out;
        // The segment of the first memory control block is stored in the word just before the list
        // of lists.
        uint16_t seg = pc::peek16(pc::DOS_DATA_SEG, uint16_t(pc::LIST_OF_LISTS_OFF - 2));
        while (true) {
            // A control block is one paragraph: the type at 0, the owner's PSP at 1 and the size
            // in paragraphs at 3. The memory it describes starts one paragraph later.
            if (pc::peek16(seg, 1) == owner) out.push_back(uint16_t(seg + 1));
            if (pc::peek8(seg, 0) != 'M') break;
            // The next control block follows the memory: one at 1000h with size 40h leads to
            // 1041h. The type 'M' means more follow, so the last one ends the walk.
            seg = uint16_t(seg + pc::peek16(seg, 3) + 1);
        }
        return out;
    }
    static uint16_t largestFree() {
        pc::Regs r;
        r.setAh(0x48);
        // More paragraphs than can exist are asked for, so the call fails and DOS reports the
        // largest free block in BX.
        r.bx = 0xFFFF;
        pc::intr(0x21, r);
        return r.bx;
    }
};

// --- children in memory --------------------------------------------------------------

TEST_F(ExecTest, AStandInRunsAsItsOwnProcessInTheLargestBlock) {
    putFile("CHILD.COM", "");
    uint16_t parent = pc::dosCurrentPsp();
    uint16_t freeBefore = largestFree();
    pc::StandInRun seen;
    uint16_t pspDuring = 0, parentField = 0, memTop = 0;
    std::string envProgram;
    pc::registerStandIn("C:\\CHILD.COM", [&](const pc::StandInRun& run) {
        seen = run;
        pspDuring = pc::dosCurrentPsp();
        // PSP fields: 16h holds the parent's PSP, 02h the segment where the program's memory ends,
        // and 2Ch the environment's segment.
        parentField = pc::peek16(run.psp, 0x16);
        memTop = pc::peek16(run.psp, 0x02);
        // The program's name follows the strings in its environment copy.
        uint16_t env = pc::peek16(run.psp, 0x2C);
        uint32_t at = uint32_t(env) << 4;
        while (*pc::linearPtr(at) || *pc::linearPtr(at + 1)) ++at;
        // The scan stops at the first of the two zeros that end the strings. Four bytes on, past
        // both zeros and a count word, starts the program's full path.
        at += 4;
        while (uint8_t c = *pc::linearPtr(at++)) envProgram += char(c);
        return pc::StandInExit{7};
    });
    std::vector<std::string> env = {"ALPHA=1", "BETA=two"};
    Result r = exec("child.com", " hello there", &env);
    ASSERT_FALSE(r.carry) << r.ax;
    EXPECT_EQ(seen.program, "C:\\CHILD.COM");
    EXPECT_EQ(seen.tail, " hello there");
    EXPECT_EQ(seen.environment, env);
    EXPECT_EQ(pspDuring, seen.psp);
    EXPECT_EQ(parentField, parent);
    EXPECT_EQ(envProgram, "C:\\CHILD.COM");
    // The margin of 40h paragraphs (1 KiB) leaves room for the environment copy and the control
    // blocks.
    EXPECT_GT(uint32_t(memTop - seen.psp), uint32_t(freeBefore) - 0x40);  // nearly all of it
    EXPECT_EQ(pc::dosCurrentPsp(), parent);
    EXPECT_TRUE(blocksOf(seen.psp).empty());
    EXPECT_EQ(largestFree(), freeBefore);
    EXPECT_EQ(returnCode(), 0x0007);
    EXPECT_EQ(returnCode(), 0x0000);  // given once
}

TEST_F(ExecTest, TheChildInheritsHandlesExceptNoInheritOnesAndItsOwnAreClosedAtItsEnd) {
    putFile("CHILD.COM", "");
    putFile("data.txt", "x");
    uint16_t shared = openOk("C:\\data.txt", 0x00);
    // Bit 7 of the open mode marks the handle as not inherited, so its slot in the child's table
    // must read FFh.
    uint16_t privateOne = openOk("C:\\data.txt", 0x80);
    std::vector<uint8_t> jft;
    pc::registerStandIn("C:\\CHILD.COM", [&](const pc::StandInRun& run) {
        // The handle table starts at 18h in the PSP, with one byte for each of its 20 handles; FFh
        // means a free slot.
        for (uint16_t h = 0; h < 20; ++h) jft.push_back(pc::peek8(run.psp, uint16_t(0x18 + h)));
        // The name goes 80h bytes further on, clear of the program name that EXEC was given at
        // NAME_OFF.
        putString(dos_test::NAME_OFF + 0x80, "C:\\left-open.txt");
        pc::Regs c;
        c.setAh(0x3C);
        c.ds = seg_;
        c.dx = dos_test::NAME_OFF + 0x80;
        c.cx = 0;
        // The child's PSP is current here, so the new handle lands in the child's table and has to
        // be closed when the child ends.
        pc::intr(0x21, c);
        return pc::StandInExit{};
    });
    ASSERT_FALSE(exec("C:\\CHILD.COM", "").carry);
    ASSERT_EQ(jft.size(), 20u);
    EXPECT_NE(jft[shared], 0xFF);
    EXPECT_EQ(jft[privateOne], 0xFF);
    // The parent's handle still works after the child closed its copy.
    EXPECT_EQ(read(shared, 1), "x");
    // What the child left open was closed: the file can be deleted and
    // opened deny-all at once.
    EXPECT_FALSE(open("C:\\left-open.txt", 0x12).carry);
}

TEST_F(ExecTest, TheScribblerFillsEveryFreeByteAndNothingElse) {
    putFile("SCRIBBLE.COM", "");
    pc::registerStandIn("C:\\SCRIBBLE.COM", pc::scribbleFreeMemory);
    // Three pieces of free memory between blocks of the parent.
    std::vector<uint16_t> kept, freed;
    // Six blocks of 80h paragraphs (2 KiB) are filled with 10h to 15h. Freeing the odd ones leaves
    // holes between kept blocks that hold 10h, 12h and 14h.
    for (int i = 0; i < 6; ++i) {
        pc::Regs a;
        a.setAh(0x48);
        a.bx = 0x80;
        pc::intr(0x21, a);
        ASSERT_FALSE(a.carry());
        pc::fillBlock(uint32_t(a.ax) << 4, uint8_t(0x10 + i), 0x800);
        (i % 2 ? freed : kept).push_back(a.ax);
    }
    for (uint16_t s : freed) {
        pc::Regs f;
        f.setAh(0x49);
        f.es = s;
        pc::intr(0x21, f);
    }
    // A small environment, so its copy for the child (in use, not free)
    // takes only the first paragraphs of the first hole; the child's PSP
    // opens the last hole, which joins the free memory after it.
    std::vector<std::string> env = {"A=1"};
    ASSERT_FALSE(exec("C:\\SCRIBBLE.COM", "", &env).carry);
    for (size_t i = 0; i < kept.size(); ++i)
        for (uint16_t off = 0; off < 0x800; off += 0x7F)
            ASSERT_EQ(pc::peek8(kept[i], off), uint8_t(0x10 + 2 * i)) << "kept block " << i;
    // Hole 0 is checked from 40h, past the environment copy, hole 2 from 100h, past the child's
    // PSP, and hole 1 from its start.
    for (size_t i = 0; i < freed.size(); ++i)
        for (uint16_t off = i == 0 ? 0x40 : i == 2 ? 0x100 : 0; off < 0x800; off += 0x3F)
            ASSERT_EQ(pc::peek8(freed[i], off), pc::SCRIBBLE_BYTE) << "hole " << i << " at " << off;
    // The big free block at the end, too.
    uint16_t top = uint16_t(kept.back() + 0x80 + 1);
    // top is where the last hole begins; 100h paragraphs (4 KiB) further is well past its 2 KiB,
    // in the memory that joined it.
    EXPECT_EQ(pc::peek8(uint16_t(top + 0x100), 0), pc::SCRIBBLE_BYTE);
    // 9FFF:000F is the last byte of the 640 KiB of conventional memory.
    EXPECT_EQ(pc::peek8(0x9FFF, 0x0F), pc::SCRIBBLE_BYTE);
}

TEST_F(ExecTest, AChildThatStaysResidentKeepsItsMemory) {
    putFile("TSR.COM", "");
    uint16_t psp = 0;
    pc::registerStandIn("C:\\TSR.COM", [&](const pc::StandInRun& run) {
        psp = run.psp;
        // Exit code 4, staying resident with 40h paragraphs; function 4Dh reports that kind of
        // ending as 3 in AH, hence 0304h below.
        return pc::StandInExit{4, true, 0x40};
    });
    ASSERT_FALSE(exec("C:\\TSR.COM", "").carry);
    EXPECT_EQ(returnCode(), 0x0304);
    std::vector<uint16_t> owned = blocksOf(psp);
    ASSERT_EQ(owned.size(), 2u);  // environment and program
    // The program block's control block sits one paragraph below the PSP, and its size must have
    // shrunk to what was kept.
    EXPECT_EQ(pc::peek16(uint16_t(psp - 1), 3), 0x40);
}

TEST_F(ExecTest, ExecFailuresAreDosErrors) {
    putFile("CHILD.COM", "");
    makeProgram("plain.txt", "not a program", 0644);
    pc::registerStandIn("C:\\CHILD.COM", [](const pc::StandInRun&) { return pc::StandInExit{}; });
    EXPECT_EQ(exec("C:\\MISSING.COM", "").ax, 0x02);
    EXPECT_EQ(exec("C:\\NODIR\\X.COM", "").ax, 0x03);
    EXPECT_EQ(exec("C:\\CHILD.COM", "", nullptr, 0x01).ax, 0x01);  // load only: not offered
    EXPECT_EQ(exec("C:\\plain.txt", "").ax, 0x05);                 // the host will not run it
    // No memory for the child.
    pc::Regs a;
    a.setAh(0x48);
    // All but some 20h paragraphs of the largest block are taken, too little for the child. This
    // comes last because the memory stays allocated.
    a.bx = uint16_t(largestFree() - 0x20);
    pc::intr(0x21, a);
    ASSERT_FALSE(a.carry());
    Result r = exec("C:\\CHILD.COM", "");
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, 0x08);
}

// --- host processes ---------------------------------------------------------------

TEST_F(ExecTest, CommandComRunsTheHostShellWithHandlesAsFds) {
    EXPECT_EQ(shellOutput("echo hello"), "hello\n");
    EXPECT_EQ(shellOutput("tr a-z A-Z", "quiet words\n"), "QUIET WORDS\n");
    EXPECT_EQ(pc::lastExec().command.argv, (std::vector<std::string>{"/bin/sh", "-c", "tr a-z A-Z"}));
}

TEST_F(ExecTest, ReturnCodesOfHostChildren) {
    EXPECT_FALSE(exec("Z:\\COMMAND.COM", " /C exit 3").carry);
    EXPECT_EQ(returnCode(), 0x0003);
    // The shell sends itself SIGINT, so the kind of ending in AH is what counts here, not an exit
    // code.
    EXPECT_FALSE(exec("Z:\\COMMAND.COM", " /c kill -INT $$").carry);
    EXPECT_EQ(returnCode() >> 8, pc::termination::CTRL_C);
}

TEST_F(ExecTest, AppendingThroughAnOpenHandleAtItsEnd) {
    putFile("log.txt", "one\n");
    uint16_t h = openOk("C:\\log.txt", 0x02);
    // The child must write at the DOS handle's position. Starting at 0, it would overwrite "one"
    // instead of adding a line.
    seek(h, 2, 0);
    uint16_t saved = dup(1);
    forceDup(h, 1);
    close(h);
    EXPECT_FALSE(exec("Z:\\COMMAND.COM", " /C echo two").carry);
    forceDup(saved, 1);
    close(saved);
    EXPECT_EQ(fileBytes("log.txt"), "one\ntwo\n");
}

TEST_F(ExecTest, TheChildStartsInTheCurrentDirectoryWithTheDosEnvironment) {
    std::filesystem::create_directories(host("work/deep"));
    std::filesystem::create_directories(host("bin"));
    chdir("C:\\WORK\\DEEP");
    std::string bin = "C:\\BIN";
    std::vector<std::string> env = {"PATH=" + bin + ";Z:\\;C:\\NOWHERE", "PROMPT=$p$g", "TMP=C:\\WORK"};
    putFile("work/deep/in.txt", "");
    uint16_t out = createOk("C:\\out.txt");
    uint16_t saved = dup(1);
    forceDup(out, 1);
    close(out);
    EXPECT_FALSE(exec("Z:\\COMMAND.COM", " /C pwd; echo \"$PATH|$PROMPT|$TMP\"", &env).carry);
    forceDup(saved, 1);
    close(saved);
    // The shell's pwd may print the path with symbolic links resolved, so the expected root is
    // resolved as well.
    std::string root = std::filesystem::canonical(root_).string();
    EXPECT_EQ(fileBytes("out.txt"), root + "/work/deep\n" + root + "/bin|$p$g|" + root + "/work\n");
}

TEST_F(ExecTest, APlainHostProgramGetsItsTailAsArguments) {
    // The script writes its arguments next to itself, each followed by a bar, so the grouping of
    // words shows in the file.
    makeProgram("tool", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.txt\"\nexit 5\n");
    EXPECT_FALSE(exec("C:\\TOOL", " one  \"two words\" three").carry);
    EXPECT_EQ(returnCode(), 0x0005);
    EXPECT_EQ(fileBytes("args.txt"), "one|two words|three|");
}

// --- how host children are made --------------------------------------------------

TEST(ExecCommands, CommandProcessorTails) {
    std::vector<std::string> env = {"SHELL=/bin/sh"};
    struct Case {
        std::string tail;
        std::vector<std::string> argv;
        bool interactive;
    };
    // /E:n is skipped, and without a command the shell is interactive. The command starts right
    // after /C, even with no blank ("/Cls"), and keeps its inner blanks. /K runs its command and
    // returns like /C.
    std::vector<Case> cases = {
        {"", {"/bin/sh"}, true},
        {"/E:1024 ", {"/bin/sh"}, true},
        {" /C dir", {"/bin/sh", "-c", "dir"}, false},
        {"/E:1024 /c echo  a  b", {"/bin/sh", "-c", "echo  a  b"}, false},
        {"/Cls -l", {"/bin/sh", "-c", "ls -l"}, false},
        {"/K true", {"/bin/sh", "-c", "true"}, false},
    };
    for (const Case& c : cases) {
        pc::HostCommand cmd = pc::commandProcessorCommand(c.tail, env);
        EXPECT_EQ(cmd.argv, c.argv) << c.tail;
        EXPECT_EQ(cmd.interactive, c.interactive) << c.tail;
    }
    // A SHELL that does not exist, or none at all, falls back to /bin/sh.
    EXPECT_EQ(pc::commandProcessorCommand("", {"SHELL=/no/such/shell"}).path, "/bin/sh");
    EXPECT_EQ(pc::commandProcessorCommand("", {}).path, "/bin/sh");
}

TEST(ExecCommands, PromptMetastringsBecomeAShellPrompt) {
    EXPECT_EQ(pc::promptToPs1("Type \"EXIT\" to return to GANTRY Version 2.67$_$p$g"),
              "Type \"EXIT\" to return to GANTRY Version 2.67\n$PWD>");
    // $l, $b, $q and $$ give <, |, = and $, and $h gives a backspace; $t, $d, $n and $v leave
    // nothing behind.
    EXPECT_EQ(pc::promptToPs1("$l$b$q$$$t$d$n$v$h"), "<|=$\b");
    // A lone $ at the end starts no code and stays as it is.
    EXPECT_EQ(pc::promptToPs1("50$"), "50$");
}

TEST(ExecCommands, TailWords) {
    // Blanks and tabs part the words. Quotes keep blanks inside a word, can make an empty one, and
    // join with adjoining text, so e"f g" is one word.
    EXPECT_EQ(pc::splitTail("  a\tb  \"c d\" \"\" e\"f g\""),
              (std::vector<std::string>{"a", "b", "c d", "", "ef g"}));
    EXPECT_TRUE(pc::splitTail("   ").empty());
}

TEST_F(ExecTest, InteractiveShellsGetTheirPromptFromPrompt) {
    // A shell's startup files may set PS1 themselves. The second copy, put back by PROMPT_COMMAND
    // before each prompt, keeps the translated one in force.
    std::vector<std::string> env = pc::hostEnvironment({"PROMPT=$p$g", "A=1"}, true);
    EXPECT_EQ(env, (std::vector<std::string>{"PROMPT=$p$g", "A=1", "PS1=$PWD>", "GANTRY_PS1=$PWD>",
                                             "PROMPT_COMMAND=PS1=$GANTRY_PS1"}));
    // A PROMPT_COMMAND of the user's is kept, so the second copy is not added; a PS1 of the user's
    // stops the translation altogether.
    EXPECT_EQ(pc::hostEnvironment({"PROMPT=$p$g", "PROMPT_COMMAND=mine"}, true),
              (std::vector<std::string>{"PROMPT=$p$g", "PROMPT_COMMAND=mine", "PS1=$PWD>"}));
    EXPECT_EQ(pc::hostEnvironment({"PROMPT=$p$g", "PS1=mine"}, true),
              (std::vector<std::string>{"PROMPT=$p$g", "PS1=mine"}));
    EXPECT_EQ(pc::hostEnvironment({"PROMPT=$p$g"}, false), (std::vector<std::string>{"PROMPT=$p$g"}));
    // A PATH with nothing the host can use still lets the shell find its tools.
    EXPECT_EQ(pc::hostEnvironment({"PATH=Z:\\"}, false),
              (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"}));
}

}  // namespace
