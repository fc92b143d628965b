// The swap engine under a running door with a caller: the door's memory
// goes to EMS, XMS or a swap file, a child scribbles over every free byte,
// and the door comes back block for block at the same addresses, its port,
// rings, open files and state intact; failures before the child leave the
// door as it was, and a door that cannot be restored ends with 255 after
// writing the node files back.
#include "sysop/swap.h"

#include <filesystem>

#include "pc/dos.h"
#include "swap_fixture.h"

namespace {

using namespace swap_test;
using sysop::swapState;
namespace method = sysop::swap_method;
namespace result = sysop::launch_result;

// The sizes run from a small block to one of 70000 bytes, which is more than a 16-bit offset can
// reach, so the fill and the check go through linear addresses. The index ties a size to its block
// in DoorMemory::heap, so both sides must walk the array in the same order.
constexpr uint32_t HEAP_SIZES[] = {100, 5000, 70000};

// DOS 41h with the name in memory at seg:0.
void deleteFile(uint16_t seg, const std::string& name) {
    // DOS reads the name up to a zero byte, so the copy takes size() + 1 bytes to bring the
    // terminator along. The write overwrites whatever lies at seg:0, so the caller must pass a
    // segment it may use.
    pc::writeBlock(uint32_t(seg) << 4, name.c_str(), name.size() + 1);
    runtime::dosDelete(pc::FarPtr{0, seg});
}

// The sum is cut to a byte, so block 2 at index 20 gives 74 + 260 + 1 = 335, stored as 79. The
// three blocks start with 1, 38 and 75, and neighbouring bytes differ by 13, so exchanged blocks
// or contents moved by a few bytes show up as well as overwritten ones.
uint8_t patternByte(size_t block, size_t i) { return uint8_t(block * 37 + i * 13 + 1); }

// What one shell to the scribbler did, seen from inside the door.
struct Outcome {
    // The start values fail the checks for a good swap: 0xFFFF is not the expected 0, no
    // paragraphs is not above 0x8000, and the flags are false. A body that ends before filling
    // them in therefore cannot pass by accident.
    uint16_t result = 0xFFFF;
    uint8_t method = 0xEE;
    bool memorySame = false;
    bool heapSame = false;
    bool chainIntact = false;
    uint16_t childParagraphs = 0;
    std::string received;
    bool queuedSent = false;
    std::string lateKey;
    bool stateSame = false;
    bool screenSame = false;
};

// What prepareDoor put into the door, kept for the comparison afterwards. The far pointers and the
// DOS file handle are used again after the shell exactly as they were, so they work only if the
// blocks return to the same segments and the handle table comes back.
struct DoorMemory {
    std::vector<pc::FarPtr> heap;
    uint16_t file = 0;
    std::string screen;
};

// Fills the door with things to lose: heap blocks with patterns, a
// character from the caller in the receive ring, text for the caller held
// in the transmit ring, an open file with something written.
DoorMemory prepareDoor(pc::MemoryLine* line) {
    DoorMemory m;
    for (size_t b = 0; b < std::size(HEAP_SIZES); ++b) {
        pc::FarPtr p = runtime::allocate(HEAP_SIZES[b]);
        // Each byte is addressed as linear start plus index, which carries past 64 KB in the
        // 70000-byte block where a plain offset would wrap.
        for (size_t i = 0; i < HEAP_SIZES[b]; ++i) pc::linearPtr(p.linear() + i)[0] = patternByte(b, i);
        m.heap.push_back(p);
    }
    comm::PortHandle port = term::outputState().port;
    line->feed("before");
    // Waits until all six characters of "before" are counted in the receive ring. Without this
    // some could still be on the line when the port is suspended, and the test would not show that
    // the ring's contents survive. The wait is bounded, so a dead port fails the checks later
    // instead of hanging.
    runUntil([&] { return port->inCount == 6; });
    // The line must refuse bytes before the text is sent, or the port could pass it on at once and
    // leave nothing in the transmit ring to lose. inspectDoor lifts the limit.
    line->setRoom(0);
    term::sendString("queued for you");
    runtime::dosCreate("C:\\PCE\\OPEN.TXT", m.file);
    size_t put = 0;
    runtime::dosWrite(m.file, "first ", 6, put);
    // Recognisable values in the door's state. The user name is also what the tests of a failed
    // restore look for in the node file after the exit chain has run.
    session::doorState().minutesGranted = 77;
    session::doorState().userRecord.setUserName("SWAPPED AND BACK");
    // Taken last, so that whatever the steps above put on the local screen belongs to the picture
    // that is compared.
    m.screen = screenText();
    return m;
}

// Recomputes the pattern through the pointers saved before the shell, so it fails both for changed
// contents and for a block that came back at another address.
bool heapSame(const DoorMemory& m) {
    for (size_t b = 0; b < m.heap.size(); ++b)
        for (size_t i = 0; i < HEAP_SIZES[b]; ++i)
            if (pc::linearPtr(m.heap[b].linear() + i)[0] != patternByte(b, i)) return false;
    return true;
}

// After the shell: what the door finds of all that.
void inspectDoor(const DoorMemory& m, pc::MemoryLine* line, Outcome& o) {
    // Memory, chain, screen and state are looked at before any port traffic, because sending and
    // receiving below changes the rings and may change the screen.
    o.heapSame = heapSame(m);
    o.chainIntact = chainIntact();
    o.screenSame = screenText() == m.screen;
    o.stateSame =
        session::doorState().minutesGranted == 77 && session::doorState().userRecord.userName() == "SWAPPED AND BACK";
    comm::PortHandle port = term::outputState().port;
    // Empties the receive ring completely. The tests compare the result with exactly "before", so
    // lost, repeated and stray characters all count as failures.
    while (comm::charReady(port)) {
        uint8_t ch = 0;
        comm::getChar(port, ch);
        o.received += char(ch);
    }
    // With room again, the held text should leave first and the new "!" right behind it. Finding
    // "queued for you!" in one piece shows that the ring kept its bytes and their order, and that
    // transmitting works again.
    line->setRoom(pc::MemoryLine::UNLIMITED);
    term::sendString("!");
    runUntil([&] { return line->sent().find("queued for you!") != std::string::npos; });
    o.queuedSent = line->sent().find("queued for you!") != std::string::npos;
    // This character arrives after the port has been resumed, so it tests that reception is
    // working again rather than that old ring contents were kept. If nothing arrives in the
    // bounded wait, lateKey stays empty.
    line->feed("k");
    runUntil([&] { return comm::charReady(port); });
    if (comm::charReady(port)) {
        uint8_t ch = 0;
        comm::getChar(port, ch);
        o.lateKey = std::string(1, char(ch));
    }
    size_t put = 0;
    // Writes through the handle opened before the shell. The file must end up as "first second",
    // which needs the handle and its file position to have survived.
    runtime::dosWrite(m.file, "second", 6, put);
    runtime::dosClose(m.file);
}

// The shell as runShell runs it, with the scribbler as the command
// processor and our own options. `same` tells whether every block of the
// door (but the transfer area the launcher works in) is back byte for byte
// at its place once the launch returns.
uint16_t shellOut(uint16_t options, uint16_t needed = sysop::SHELL_MEMORY_NEEDED, bool* same = nullptr) {
    // The variables are set before the first snapshot, so any memory they take in the door is part
    // of both pictures. The program name and tail passed to the launch are empty, which leaves
    // COMSPEC to name the child.
    sysop::setShellVariable("COMSPEC=C:\\PCE\\SCRIBBLE.COM");
    sysop::setShellVariable("TMP=C:\\SWAPDIR");
    term::suspendPort();
    // Both snapshots are taken between suspendPort and resumePort, so what those two change in the
    // door's memory does not count as damage done by the swap.
    std::vector<Block> before = blocksOf(pc::dosCurrentPsp(), runtime::dosFileState().transferSeg);
    uint16_t r = sysop::launchProgram("", "", options, needed, true);
    // Reached only if the launch returns. When the door cannot be restored it ends through the
    // exit chain, and `same` keeps the caller's value.
    if (same) *same = blocksOf(pc::dosCurrentPsp(), runtime::dosFileState().transferSeg) == before;
    term::resumePort();
    return r;
}

class Swap : public SwapTest {
protected:
    // Everything is gathered inside the running door, and the EXPECTs on it follow in the test
    // once runProgram has returned. The lambda captures locals by reference, which holds because
    // runDoor finishes before this function does.
    Outcome shellToScribbler(uint16_t options = sysop::SHELL_SWAP_OPTIONS) {
        Outcome o;
        int code = runDoor([&] {
            DoorMemory m = prepareDoor(line_);
            o.result = shellOut(options, sysop::SHELL_MEMORY_NEEDED, &o.memorySame);
            o.method = swapState().lastMethod;
            o.childParagraphs = pc::lastExec().childParagraphs;
            inspectDoor(m, line_, o);
        });
        EXPECT_EQ(code, 0);
        return o;
    }
    bool swapDirEmpty() const { return std::filesystem::is_empty(root_ / "SWAPDIR"); }
};

TEST_F(Swap, EachMethodTakesTheDoorAwayAndBringsItBackWhole) {
    struct Case {
        const char* name;
        uint32_t emsKb, xmsKb;
        uint16_t extraOptions;
        uint8_t method;
    };
    // The heap blocks of prepareDoor alone come to 100 + 5000 + 70000 = 75100 bytes, so 32 KB
    // (32768 bytes) of EMS or XMS cannot hold the door and the engine has to pass on to the next
    // method.
    const Case cases[] = {
        {"EMS first, though XMS is there", 1024, 4096, 0, method::EMS},
        {"XMS without EMS", 0, 4096, 0, method::XMS},
        {"XMS when EMS is too small", 32, 4096, 0, method::XMS},
        {"the file without EMS and XMS", 0, 0, 0, method::FILE},
        {"the file when both are too small", 32, 32, 0, method::FILE},
        {"XMS before EMS when asked", 1024, 4096, sysop::swap_option::XMS_BEFORE_EMS, method::XMS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case boots a fresh machine, which also replaces line_ and registers the plain
        // scribbler. The caller's records and the modem lines therefore have to be set up again
        // after it.
        bootWith(c.emsKb, c.xmsKb);
        remoteCaller();
        Outcome o = shellToScribbler(uint16_t(sysop::SHELL_SWAP_OPTIONS | c.extraOptions));
        EXPECT_EQ(o.result, 0x0000);
        EXPECT_EQ(o.method, c.method);
        // The child had nearly all of conventional memory.
        EXPECT_GT(o.childParagraphs, 0x8000);
        EXPECT_TRUE(o.memorySame);
        EXPECT_TRUE(o.heapSame);
        EXPECT_TRUE(o.chainIntact);
        EXPECT_TRUE(o.stateSame);
        EXPECT_TRUE(o.screenSame);
        EXPECT_EQ(o.received, "before");
        EXPECT_TRUE(o.queuedSent) << line_->sent();
        EXPECT_EQ(o.lateKey, "k");
        EXPECT_EQ(std::string(fileBytes("OPEN.TXT")), "first second");
        // The swap space is given back.
        pc::ExpandedMemoryCounts counts = pc::expandedMemoryCounts();
        EXPECT_EQ(counts.emsFreePages, counts.emsTotalPages);
        EXPECT_EQ(counts.xmsFreeKb, counts.xmsTotalKb);
        EXPECT_TRUE(swapDirEmpty());
    }
}

TEST_F(Swap, TheSwapFileLandsInTmpAndGoesAway) {
    bootWith(0, 0);
    remoteCaller();
    std::string during;
    pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", [&](const pc::StandInRun& run) {
        for (const auto& e : std::filesystem::directory_iterator(root_ / "SWAPDIR"))
            during = e.path().filename().string() + " " + std::to_string(e.file_size());
        return pc::scribbleFreeMemory(run);
    });
    Outcome o = shellToScribbler();
    EXPECT_EQ(o.method, method::FILE);
    // "C:\SWAPDIR\" is 11 characters long, so the first 11 are the directory and the rest is the
    // bare file name. A paragraph is 16 bytes, hence the factor in the size.
    EXPECT_EQ(swapState().lastSwapFile.view().substr(0, 11), "C:\\SWAPDIR\\");
    // Pre-allocated to the whole swap space: every paragraph counted once.
    EXPECT_EQ(during, swapState().lastSwapFile.str().substr(11) + " " +
                          std::to_string(swapState().lastTotalParagraphs * 16));
    EXPECT_TRUE(swapDirEmpty());
    EXPECT_TRUE(o.memorySame);
}

// DOS never marks a directory read-only here, so a TMP that refuses new
// files (no write permission, a read-only mount) is found out by making one:
// the swap file goes to the next place, the door's own directory.
TEST_F(Swap, ATmpThatRefusesFilesIsPassedOver) {
    bootWith(0, 0);
    remoteCaller();
    pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", [&](const pc::StandInRun& run) { return pc::scribbleFreeMemory(run); });
    pc::dosFaults().readOnly.push_back((root_ / "SWAPDIR").string());
    Outcome o = shellToScribbler();
    // The faults are cleared before the checks, so they cannot reach into later work on the test
    // directory.
    pc::dosFaults() = pc::DosFaults{};
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.method, method::FILE);
    EXPECT_NE(swapState().lastSwapFile.view().substr(0, 11), "C:\\SWAPDIR\\");
    EXPECT_FALSE(std::filesystem::exists(root_ / swapState().lastSwapFile.str().substr(3)));
    EXPECT_TRUE(swapDirEmpty());
    EXPECT_TRUE(o.memorySame);
}

TEST_F(Swap, WhileTheChildRunsOnlyTheResidentPartIsLeft) {
    remoteCaller();
    struct Seen {
        uint16_t doorParagraphs = 0, doorBlocks = 0, environment = 0xFFFF, ier = 0xFF;
        std::vector<uint8_t> handles;
        pc::FarPtr comVector, divideVector, breakVector;
        std::string tail, path, environmentText;
        uint8_t method = 0;
    } seen;
    uint16_t door = 0;
    pc::FarPtr comBefore, breakBefore;
    pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", [&](const pc::StandInRun& run) {
        seen.doorParagraphs = pc::peek16(uint16_t(door - 1), 3);
        seen.doorBlocks = uint16_t(blocksOf(door).size());
        seen.environment = pc::peek16(door, sysop::resident::ENVIRONMENT);
        // Offset 0x18 of the PSP is the table of 20 file handles, where 0xFF marks a closed entry.
        for (uint16_t h = 0; h < 20; ++h) seen.handles.push_back(pc::peek8(door, uint16_t(0x18 + h)));
        // Vector 0x0C belongs to IRQ 4, the interrupt of COM1; 0x00 is the divide error and 0x23
        // is Ctrl-C. Port 0x3F9 below is COM1's interrupt enable register.
        seen.comVector = pc::getVector(0x0C);
        seen.divideVector = pc::getVector(0x00);
        seen.breakVector = pc::getVector(0x23);
        seen.ier = pc::inb(0x3F9);
        seen.tail = run.tail;
        for (uint16_t i = 0; pc::peek8(door, uint16_t(sysop::resident::PROGRAM_PATH + i)); ++i)
            seen.path += char(pc::peek8(door, uint16_t(sysop::resident::PROGRAM_PATH + i)));
        for (const std::string& e : run.environment) seen.environmentText += e + ";";
        seen.method = pc::peek8(door, uint16_t(sysop::resident::CONTROL + sysop::SwapControl::METHOD));
        return pc::scribbleFreeMemory(run);
    });
    int code = runDoor([&] {
        door = pc::dosCurrentPsp();
        // The vector the port saved when it was opened, not the one in force now, which is the
        // door's own handler. It has to be read before the port is suspended.
        comBefore = term::outputState().port->savedState.vector;
        breakBefore = pc::getVector(0x23);
        uint16_t open = 0;
        // Takes a handle beyond the five standard ones, so the check that entries 5 to 19 read
        // 0xFF is not met by a table that was empty anyway.
        runtime::dosCreate("C:\\PCE\\OPEN.TXT", open);
        // The argument inside COMSPEC must be split off: the child's path ends at SCRIBBLE.COM and
        // its tail becomes "/E:1024 " with a space after it.
        sysop::setShellVariable("COMSPEC=C:\\PCE\\SCRIBBLE.COM /E:1024");
        sysop::setShellVariable("PROMPT=$p$g");
        term::suspendPort();
        sysop::launchProgram("", "", sysop::SHELL_SWAP_OPTIONS, sysop::SHELL_MEMORY_NEEDED, true);
        term::resumePort();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.method, method::EMS);
    // The resident part and the child's environment after it.
    EXPECT_GE(seen.doorParagraphs, sysop::RESIDENT_PARAGRAPHS);
    // The margin of 0x300 paragraphs is 12 KB, room for the child's environment but far too little
    // for the door's heap blocks.
    EXPECT_LT(seen.doorParagraphs, sysop::RESIDENT_PARAGRAPHS + 0x300);
    EXPECT_EQ(seen.doorBlocks, 1);
    EXPECT_EQ(seen.environment, 0);  // its own environment block went too
    ASSERT_EQ(seen.handles.size(), 20u);
    for (uint16_t h = 5; h < 20; ++h) EXPECT_EQ(seen.handles[h], 0xFF) << h;
    EXPECT_EQ(seen.ier, 0);  // the port is deaf, its vector given back
    EXPECT_EQ(seen.comVector, comBefore);
    EXPECT_NE(seen.breakVector, breakBefore);  // the runtime's vectors went back
    EXPECT_EQ(seen.divideVector, (pc::FarPtr{sysop::resident::DIVIDE_ERROR_STUB, door}));
    EXPECT_EQ(seen.tail, "/E:1024 ");
    EXPECT_EQ(seen.path, "C:\\PCE\\SCRIBBLE.COM");
    EXPECT_NE(seen.environmentText.find("PROMPT=$p$g;"), std::string::npos);
}

TEST_F(Swap, ADivideErrorWhileAwayGoesToTheVectorFoundAtStart) {
    remoteCaller();
    int original = 0;
    pc::FarPtr stub = pc::installStub([&](pc::Regs&) { ++original; });
    // Set before the door starts, so this is the vector the runtime finds at its start and the one
    // the resident part must pass a divide error on to.
    pc::setVector(0x00, stub);
    bool vectorInResident = false;
    pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", [&](const pc::StandInRun&) {
        pc::Regs r;
        // While the child runs, the current PSP is the child's, and offset 0x16 in it holds its
        // parent's segment, the door. An equal segment means the vector points into the part of
        // the door that stayed behind.
        vectorInResident = pc::getVector(0x00).seg == pc::peek16(pc::dosCurrentPsp(), 0x16);
        pc::intr(0x00, r);
        return pc::StandInExit{};
    });
    pc::FarPtr after;
    int code = runDoor([&] {
        shellOut(sysop::SHELL_SWAP_OPTIONS);
        after = pc::getVector(0x00);
    });
    EXPECT_EQ(code, 0);  // not the runtime's division error
    EXPECT_TRUE(vectorInResident);
    EXPECT_EQ(original, 1);
    EXPECT_NE(after, stub);  // the runtime holds it again
}

TEST_F(Swap, EnoughFreeMemoryRunsTheChildWithoutSwapping) {
    remoteCaller();
    uint16_t doorSize = 0, duringSize = 0;
    pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", [&](const pc::StandInRun& run) {
        // Finds the door from the child's side: the parent segment at 0x16 of the child's PSP,
        // then the size in the header one paragraph below it. An unchanged size means the door was
        // not shrunk.
        duringSize = pc::peek16(uint16_t(pc::peek16(run.psp, 0x16) - 1), 3);
        return pc::StandInExit{3};
    });
    uint16_t r = 0;
    uint8_t m = 0xEE;
    int code = runDoor([&] {
        doorSize = pc::peek16(uint16_t(pc::dosCurrentPsp() - 1), 3);
        // A need of only 0x0100 is met by the memory free beside the door, so no swap method is
        // used and the child's exit code 3 comes back as 0x0003.
        r = shellOut(sysop::SHELL_SWAP_OPTIONS, 0x0100);
        m = swapState().lastMethod;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r, 0x0003);
    EXPECT_EQ(m, method::NONE);
    EXPECT_EQ(duringSize, doorSize);
}

// --- failures before the child: the door as it was ---------------------------------

TEST_F(Swap, SwapSpaceThatCannotBeWrittenLeavesTheDoorAsItWas) {
    struct Case {
        const char* name;
        uint32_t emsKb, xmsKb;
        std::function<void(const std::filesystem::path&)> fault;
        uint16_t options;
        uint16_t result;
    };
    // NO_SWAP_SPACE is expected where no swap space can be had at all, SWAP_WRITE_ERROR where it
    // was obtained but filling it fails. The limit of 40000 bytes is below the 75100 of the heap
    // blocks alone, so the disk fills partway; the EMS and XMS counts of 2 likewise let the first
    // steps succeed, so the engine has to undo a swap already begun.
    const Case cases[] = {
        {"every place read-only", 0, 0,
         [](const std::filesystem::path&) { pc::dosFaults().readOnly.push_back("/"); },
         sysop::SHELL_SWAP_OPTIONS, result::NO_SWAP_SPACE},
        {"a full disk at pre-allocation", 0, 0,
         [](const std::filesystem::path&) { pc::dosFaults().failWritesAfterBytes = 0; },
         sysop::SHELL_SWAP_OPTIONS, result::NO_SWAP_SPACE},
        {"a disk that fills while swapping", 0, 0,
         [](const std::filesystem::path&) { pc::dosFaults().failWritesAfterBytes = 40000; },
         sysop::SHELL_SWAP_OPTIONS, result::SWAP_WRITE_ERROR},
        {"a disk full without pre-allocation", 0, 0,
         [](const std::filesystem::path&) { pc::dosFaults().failWritesAfterBytes = 40000; },
         uint16_t(sysop::SHELL_SWAP_OPTIONS | sysop::swap_option::NO_PREALLOCATION), result::SWAP_WRITE_ERROR},
        {"EMS mapping fails", 1024, 0,
         [](const std::filesystem::path&) { pc::memoryManagerFaults().emsMapsBeforeFailure = 2; },
         sysop::SHELL_SWAP_OPTIONS, result::SWAP_WRITE_ERROR},
        {"XMS move fails", 0, 1024,
         [](const std::filesystem::path&) { pc::memoryManagerFaults().xmsMovesBeforeFailure = 2; },
         sysop::SHELL_SWAP_OPTIONS, result::SWAP_WRITE_ERROR},
        {"no method allowed", 1024, 1024, [](const std::filesystem::path&) {},
         sysop::swap_option::NETWORK_CHECK, result::NO_SWAP_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bootWith(c.emsKb, c.xmsKb);
        remoteCaller();
        bool childRan = false;
        pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", [&](const pc::StandInRun& run) {
            childRan = true;
            return pc::scribbleFreeMemory(run);
        });
        Outcome o;
        int code = runDoor([&] {
            DoorMemory m = prepareDoor(line_);
            // Set after prepareDoor, which writes a file of its own and would run into the same
            // fault.
            c.fault(root_);
            o.result = shellOut(c.options, sysop::SHELL_MEMORY_NEEDED, &o.memorySame);
            // The faults must be gone before inspectDoor, which writes to the open file again.
            pc::dosFaults() = pc::DosFaults{};
            pc::memoryManagerFaults() = pc::MemoryManagerFaults{};
            inspectDoor(m, line_, o);
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(o.result, c.result);
        EXPECT_FALSE(childRan);
        EXPECT_TRUE(o.memorySame);
        EXPECT_TRUE(o.chainIntact);
        EXPECT_EQ(o.received, "before");
        EXPECT_TRUE(o.queuedSent);
        EXPECT_EQ(o.lateKey, "k");
        pc::ExpandedMemoryCounts counts = pc::expandedMemoryCounts();
        EXPECT_EQ(counts.emsFreePages, counts.emsTotalPages);
        EXPECT_EQ(counts.xmsFreeKb, counts.xmsTotalKb);
        EXPECT_TRUE(swapDirEmpty());
    }
}

// --- a door that cannot be restored -------------------------------------------------

TEST_F(Swap, AReadBackThatFailsEndsWith255AndTheNodeFilesGoBack) {
    struct Case {
        const char* name;
        uint32_t emsKb, xmsKb;
        std::function<pc::StandInExit(const pc::StandInRun&)> child;
    };
    // The faults are raised by the child, not before the launch, because the door must first be
    // swapped out without error; raised earlier they would stop the launch and give the ordinary
    // error return.
    const Case cases[] = {
        {"EMS pages that fail to map back", 1024, 0,
         [](const pc::StandInRun&) {
             pc::memoryManagerFaults().emsMapsBeforeFailure = 1;
             return pc::StandInExit{};
         }},
        {"XMS that fails to move back", 0, 1024,
         [](const pc::StandInRun&) {
             pc::memoryManagerFaults().xmsMovesBeforeFailure = 1;
             return pc::StandInExit{};
         }},
        {"a swap file the child deleted", 0, 0,
         [](const pc::StandInRun& run) {
             // The child's PSP takes 0x10 paragraphs, so this segment is the first one behind it,
             // in the child's own memory. The name goes there because DOS needs it at a real
             // address.
             deleteFile(uint16_t(run.psp + 0x10), swapState().lastSwapFile.str());
             return pc::StandInExit{};
         }},
        {"a child that stays resident where the door grows back", 1024, 0,
         [](const pc::StandInRun&) {
             return pc::StandInExit{0, true, 0x20};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bootWith(c.emsKb, c.xmsKb);
        remoteCaller();
        pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", c.child);
        bool returned = false;
        // shellOut must not come back here: the launch halts the program from within, and
        // runProgram hands the exit code to the test. `returned` catches a launch that reports
        // failure to a door whose memory is not whole.
        int code = runDoor([&] {
            prepareDoor(line_);
            shellOut(sysop::SHELL_SWAP_OPTIONS);
            returned = true;
        });
        pc::memoryManagerFaults() = pc::MemoryManagerFaults{};
        EXPECT_EQ(code, 255);
        EXPECT_FALSE(returned);
        // The exit procedure still wrote the caller's record back.
        EXPECT_EQ(recordIn<session::UserRecord>("PCEDOOR.DA0").userName().str(), "SWAPPED AND BACK");
        // The exit path has to release the swap space too, whichever of the three kinds it was,
        // although reading it back failed.
        EXPECT_TRUE(swapDirEmpty());
        pc::ExpandedMemoryCounts counts = pc::expandedMemoryCounts();
        EXPECT_EQ(counts.emsFreePages, counts.emsTotalPages);
        EXPECT_EQ(counts.xmsFreeKb, counts.xmsTotalKb);
        // DTR stays up for the board.
        EXPECT_TRUE(line_->dtr());
    }
}

}  // namespace
