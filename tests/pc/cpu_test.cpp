/*
 * Drives the emulated CPU from a program's side: interrupt vectors that lead to C++ handlers, the
 * interrupt flag, port I/O, and the moments at which a pending IRQ is taken. A handler is
 * installed as a stub with a far address, the address goes into a vector, and intr or farCall runs
 * the handler on a Regs that it may change. The IrqDelivery tests add the interrupt controller:
 * raising IRQ 4 just marks it pending, and the handler runs at the next delivery point where the
 * flag is on. The machine is booted before each test, since vectors, stubs, ports and the flag are
 * global state.
 */
#include "pc/cpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/host.h"
#include "pc/machine.h"
#include "pc/pic.h"

namespace {

using namespace pc;

class CpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        bootCoreForTest();
        // Keep the timer out of the counts below.
        outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) | 0x01));
    }
};

constexpr uint8_t VEC = 0x60;  // a user vector nobody else uses

TEST_F(CpuTest, IntrCallsTheHandlerBehindTheVectorWithRegisters) {
    FarPtr stub = installStub([](Regs& r) {
        r.setAl(uint8_t(r.al() + r.bl()));
        r.setCarry(true);
    });
    EXPECT_EQ(stub.seg, ROM_SEG);
    setVector(VEC, stub);
    // A vector takes four bytes, so that of 60h lies at 0000:0180.
    EXPECT_EQ(peekFar(0, VEC * 4), stub);  // a real far pointer in the IVT
    Regs r;
    r.ax = 0x1203;
    r.bx = 0x0004;
    intr(VEC, r);
    // AL is 03h + 04h = 07h, and AH keeps its 12h because the handler sets AL alone.
    EXPECT_EQ(r.ax, 0x1207);
    EXPECT_TRUE(r.carry());
}

TEST_F(CpuTest, AVectorAtNoStubBehavesAsIret) {
    // FarPtr takes the offset first, so the second address is 5678:1234.
    for (FarPtr v : {FarPtr{0, 0}, FarPtr{0x1234, 0x5678}}) {
        setVector(VEC, v);
        Regs r;
        r.ax = 0xAAAA;
        r.flags = Regs::CARRY;
        intr(VEC, r);
        EXPECT_EQ(r.ax, 0xAAAA);
        EXPECT_TRUE(r.carry());
    }
    // Removing the stub leaves its address in the vector; the call must then do nothing, so AX
    // stays 0 instead of becoming 1.
    FarPtr stub = installStub([](Regs& r) { r.ax = 1; });
    removeStub(stub);
    setVector(VEC, stub);
    Regs r;
    intr(VEC, r);
    EXPECT_EQ(r.ax, 0);
    EXPECT_FALSE(hasStub(stub));
}

TEST_F(CpuTest, ReplacingAndRestoringAVectorChainsLikeRealIsrs) {
    std::vector<char> calls;
    FarPtr original = installStub([&](Regs&) { calls.push_back('o'); });
    setVector(VEC, original);

    // "Install my ISR", chaining to the one found.
    FarPtr saved = getVector(VEC);
    // The old vector is captured by value, as an ISR keeps it in its own data, and farCall passes
    // the same registers on to it.
    FarPtr mine = installStub([&, saved](Regs& r) {
        calls.push_back('m');
        farCall(saved, r);
    });
    setVector(VEC, mine);
    Regs r;
    intr(VEC, r);
    EXPECT_EQ(calls, (std::vector<char>{'m', 'o'}));

    // "Restore the old vector".
    calls.clear();
    setVector(VEC, saved);
    intr(VEC, r);
    EXPECT_EQ(calls, (std::vector<char>{'o'}));
}

TEST_F(CpuTest, AStubIsFoundThroughAnyAliasOfItsAddress) {
    FarPtr stub = installStub([](Regs& r) { r.bx = 0x55; });
    // One segment more adds 16 bytes and the offset gives them back, so both pairs name the same
    // linear address. This needs an offset of at least 10h, or the subtraction wraps.
    FarPtr alias{uint16_t(stub.off - 0x10), uint16_t(stub.seg + 1)};
    Regs r;
    farCall(alias, r);
    EXPECT_EQ(r.bx, 0x55);
}

TEST_F(CpuTest, InstallStubAtPlacesAnEntryAtAChosenAddress) {
    FarPtr at{0x0012, 0xE000};
    installStubAt(at, [](Regs& r) { r.dx = 0x4567; });
    setVector(VEC, at);
    Regs r;
    intr(VEC, r);
    EXPECT_EQ(r.dx, 0x4567);
    EXPECT_EQ(getVector(VEC).seg, 0xE000);
}

TEST_F(CpuTest, AHandlerMayRemoveItsOwnStubWhileRunning) {
    FarPtr stub{};
    int calls = 0;
    // The stub is captured by reference because its address is known only once installStub has
    // returned.
    stub = installStub([&](Regs&) {
        ++calls;
        removeStub(stub);
    });
    setVector(VEC, stub);
    Regs r;
    intr(VEC, r);
    intr(VEC, r);
    EXPECT_EQ(calls, 1);
}

TEST_F(CpuTest, AHandlerReplacingItselfKeepsItsStateUntilItReturns) {
    FarPtr stub{};
    std::string seen;
    // The replacement happens while this lambda is still running, so its captured string must
    // survive until the return. The first call therefore still ends with AX = 1, and the next one
    // gets 2 from the new handler.
    stub = installStub([&, word = std::string("still here")](Regs& r) {
        installStubAt(stub, [](Regs& inner) { inner.ax = 2; });
        seen = word;  // its own captures outlive the replacement
        r.ax = 1;
    });
    setVector(VEC, stub);
    Regs r;
    intr(VEC, r);
    EXPECT_EQ(seen, "still here");
    EXPECT_EQ(r.ax, 1);
    intr(VEC, r);
    EXPECT_EQ(r.ax, 2);
}

TEST_F(CpuTest, AHandlerThatUnwindsAfterRemovingItselfLeavesNoStub) {
    FarPtr stub{};
    stub = installStub([&](Regs&) {
        removeStub(stub);
        // The exception leaves through intr, so the cleanup put off while the handler ran must
        // also happen on unwinding, or hasStub would still find it.
        throw 42;
    });
    setVector(VEC, stub);
    Regs r;
    EXPECT_THROW(intr(VEC, r), int);
    EXPECT_FALSE(hasStub(stub));
    FarPtr next = installStub([](Regs& inner) { inner.bx = 7; });
    farCall(next, r);
    EXPECT_EQ(r.bx, 7);
}

TEST_F(CpuTest, TheGuardSavesAndRestoresTheFlag) {
    ASSERT_TRUE(interruptsEnabled());
    {
        InterruptGuard outer;
        EXPECT_FALSE(interruptsEnabled());
        {
            InterruptGuard inner;
            EXPECT_FALSE(interruptsEnabled());
        }
        EXPECT_FALSE(interruptsEnabled());  // inner restored "off"
    }
    EXPECT_TRUE(interruptsEnabled());
    // A guard made with the flag already off must leave it off, not switch it on at the end of its
    // scope.
    cli();
    { InterruptGuard g; }
    EXPECT_FALSE(interruptsEnabled());
    sti();
}

struct Latch : IoDevice {
    uint8_t value = 0x42;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    uint8_t read(uint16_t) override { return value; }
    void write(uint16_t port, uint8_t v) override { writes.emplace_back(port, v); }
};

TEST_F(CpuTest, PortsReachTheirDeviceAndOpenBusReadsFF) {
    Latch dev;
    // Four ports from 300h end at 303h, so 304h is the first that nobody answers.
    mapIo(0x300, 4, &dev);
    EXPECT_EQ(inb(0x303), 0x42);
    outb(0x301, 7);
    EXPECT_EQ(dev.writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x301, 7}}));
    EXPECT_EQ(inb(0x304), 0xFF);
    // The device is a local known to the port map by pointer, so it has to be unmapped before the
    // test ends.
    unmapIo(0x300, 4);
    EXPECT_EQ(inb(0x300), 0xFF);
    outb(0x300, 1);  // ignored
    EXPECT_EQ(dev.writes.size(), 1u);
}

// IRQ 4 (COM1's) with a handler that records the flag it runs with and EOIs.
class IrqDelivery : public CpuTest {
protected:
    int calls = 0;
    bool flagInHandler = true;
    void SetUp() override {
        CpuTest::SetUp();
        // IRQ 4 arrives at vector 08h + 4 = 0Ch. The handler lowers the line and sends EOI, so
        // that a later raise counts as a new request and the controller can deliver it.
        setVector(0x0C, installStub([this](Regs&) {
            ++calls;
            flagInHandler = interruptsEnabled();
            setIrqLine(4, false);
            outb(pic::MASTER_CMD, pic::cmd::EOI);
        }));
        // Clearing bit 4 of the mask lets IRQ 4 through; the other mask bits stay as they were.
        outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) & ~0x10));
    }
};

TEST_F(IrqDelivery, NothingIsDeliveredBetweenDeliveryPoints) {
    setIrqLine(4, true);
    EXPECT_EQ(calls, 0);  // raising the line is no delivery point
    peek8(0x40, 0x6C);    // neither is memory access
    EXPECT_EQ(calls, 0);
    inb(0x80);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(flagInHandler);  // the CPU clears IF into a handler
    EXPECT_TRUE(interruptsEnabled());  // and IRET restores it
}

TEST_F(IrqDelivery, EveryKindOfDeliveryPointDelivers) {
    const std::vector<std::pair<const char*, void (*)()>> points = {
        {"inb", [] { inb(0x80); }},
        {"outb", [] { outb(0x80, 0); }},
        {"sti", [] { cli(); sti(); }},
        {"guard restore", [] { InterruptGuard g; }},
        {"deliveryPoint", [] { deliveryPoint(); }},
        {"idle", [] { idle(); }},
    };
    for (const auto& [name, point] : points) {
        calls = 0;
        setIrqLine(4, true);
        point();
        EXPECT_EQ(calls, 1) << name;
    }
}

TEST_F(IrqDelivery, NeverInsideAGuardNorWithInterruptsOff) {
    {
        InterruptGuard g;
        setIrqLine(4, true);
        inb(0x80);
        outb(0x80, 0);
        deliveryPoint();
        idle();
        { InterruptGuard nested; }
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);  // delivered as the guard turns IF back on

    cli();
    setIrqLine(4, true);
    inb(0x80);
    EXPECT_EQ(calls, 1);
    sti();
    EXPECT_EQ(calls, 2);
}

TEST_F(IrqDelivery, PumpsRunWithInterruptsOffButIrqsWait) {
    int pumped = 0;
    addPump([&] {
        // The line is raised on the first run alone; raising it on later runs would deliver more
        // than the one interrupt counted below.
        if (++pumped == 1) setIrqLine(4, true);  // a model raising its line from its pump
    });
    {
        InterruptGuard g;
        inb(0x80);
        EXPECT_GT(pumped, 0);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
}

}  // namespace
