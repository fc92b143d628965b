#include "pc/pic.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/bios.h"
#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

using namespace pc;

// Each test IRQ gets a handler that appends its number to `log`; whether it
// sends EOI is up to the test.
class PicTest : public ::testing::Test {
protected:
    std::string log;
    bool autoEoi = true;

    void SetUp() override {
        bootCoreForTest();
        for (int irq = 0; irq < 16; ++irq) {
            uint8_t vector = uint8_t(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
            setVector(vector, installStub([this, irq](Regs&) { onIrq(irq); }));
        }
        // Everything masked; each test opens what it needs.
        outb(pic::MASTER_DATA, 0xFF);
        outb(pic::SLAVE_DATA, 0xFF);
    }

    virtual void onIrq(int irq) {
        log += std::to_string(irq) + ",";
        setIrqLine(uint8_t(irq), false);
        if (autoEoi) eoi(irq);
    }

    static void eoi(int irq) {
        if (irq >= 8) outb(pic::SLAVE_CMD, pic::cmd::EOI);
        outb(pic::MASTER_CMD, pic::cmd::EOI);
    }
    static void unmask(int irq) {
        uint16_t port = irq < 8 ? pic::MASTER_DATA : pic::SLAVE_DATA;
        outb(port, uint8_t(inb(port) & ~(1u << (irq & 7))));
    }
    static void openCascade() { unmask(2); }
};

TEST_F(PicTest, BootMasksLeaveTimerKeyboardAndCascadeOpen) {
    bootCoreForTest();
    EXPECT_EQ(inb(pic::MASTER_DATA), pic::BOOT_MASTER_MASK);
    EXPECT_EQ(inb(pic::SLAVE_DATA), pic::BOOT_SLAVE_MASK);
}

TEST_F(PicTest, AMaskedRequestWaitsAndIsDeliveredOnUnmask) {
    cli();
    setIrqLine(4, true);
    sti();
    EXPECT_EQ(log, "");
    EXPECT_EQ(picRequests() & 0x10, 0x10);  // latched while masked, as on the chip
    unmask(4);
    EXPECT_EQ(log, "4,");
}

TEST_F(PicTest, RemaskingStopsDelivery) {
    unmask(3);
    outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) | 0x08));
    setIrqLine(3, true);
    deliveryPoint();
    EXPECT_EQ(log, "");
}

TEST_F(PicTest, FixedPriorityWithTheSlaveInPlaceOfIrq2) {
    for (int irq : {7, 5, 3, 10, 1}) unmask(irq);
    openCascade();
    cli();
    for (int irq : {7, 5, 3, 10, 1}) setIrqLine(uint8_t(irq), true);
    sti();
    EXPECT_EQ(log, "1,10,3,5,7,");
}

TEST_F(PicTest, WithoutEoiTheSameAndLowerLevelsAreBlocked) {
    autoEoi = false;
    unmask(3);
    unmask(4);
    setIrqLine(4, true);
    deliveryPoint();
    EXPECT_EQ(log, "4,");
    EXPECT_EQ(picInService(), 0x10);
    setIrqLine(4, true);  // again, and a lower one
    deliveryPoint();
    EXPECT_EQ(log, "4,");
    // A higher priority still gets through (its handler would nest if the
    // running one had done STI).
    setIrqLine(3, true);
    deliveryPoint();
    EXPECT_EQ(log, "4,3,");
    outb(pic::MASTER_CMD, pic::cmd::EOI);  // clears 3, the highest in service
    EXPECT_EQ(picInService(), 0x10);
    outb(pic::MASTER_CMD, pic::cmd::EOI);
    EXPECT_EQ(log, "4,3,4,");  // the waiting IRQ 4 right after its level's EOI
}

TEST_F(PicTest, SpecificEoiClearsTheNamedLevel) {
    autoEoi = false;
    unmask(3);
    unmask(5);
    cli();
    setIrqLine(5, true);
    sti();
    setIrqLine(3, true);
    deliveryPoint();
    EXPECT_EQ(picInService(), 0x28);
    outb(pic::MASTER_CMD, pic::cmd::SPECIFIC_EOI | 5);
    EXPECT_EQ(picInService(), 0x08);
}

TEST_F(PicTest, InputsAreEdgeTriggered) {
    unmask(4);
    // The handler here does not lower the line, like a UART whose ISR left an
    // interrupt pending: the line stays high and no new edge comes.
    int calls = 0;
    setVector(0x0C, installStub([&](Regs&) {
        ++calls;
        outb(pic::MASTER_CMD, pic::cmd::EOI);
    }));
    setIrqLine(4, true);
    deliveryPoint();
    deliveryPoint();
    setIrqLine(4, true);  // still high: no edge
    deliveryPoint();
    EXPECT_EQ(calls, 1);
    setIrqLine(4, false);
    setIrqLine(4, true);
    deliveryPoint();
    EXPECT_EQ(calls, 2);
}

TEST_F(PicTest, ARequestWithdrawnBeforeDeliveryIsDropped) {
    unmask(4);
    cli();
    setIrqLine(4, true);
    setIrqLine(4, false);
    sti();
    EXPECT_EQ(log, "");
}

TEST_F(PicTest, SlaveIrqsNeedTheCascadeAndBothEois) {
    autoEoi = false;
    unmask(10);
    setIrqLine(10, true);
    deliveryPoint();
    EXPECT_EQ(log, "");  // master input 2 closed
    openCascade();
    EXPECT_EQ(log, "10,");
    EXPECT_EQ(picInService(), 0x0404);  // slave level 2, master level 2

    setIrqLine(11, true);
    unmask(11);
    EXPECT_EQ(log, "10,");  // lower than 10 on the slave
    outb(pic::SLAVE_CMD, pic::cmd::EOI);
    EXPECT_EQ(log, "10,");  // the master still has its cascade level in service
    outb(pic::MASTER_CMD, pic::cmd::EOI);
    EXPECT_EQ(log, "10,11,");
}

TEST_F(PicTest, Ocw3SelectsWhichRegisterTheCommandPortReads) {
    autoEoi = false;
    unmask(6);
    cli();
    setIrqLine(5, true);  // masked: requested only
    setIrqLine(6, true);
    sti();
    outb(pic::MASTER_CMD, pic::cmd::OCW3 | pic::cmd::OCW3_READ_REG);
    EXPECT_EQ(inb(pic::MASTER_CMD) & 0xFE, 0x20);  // IRR: 5 waits, 6 went in service
                                                    // (bit 0: the masked timer)
    outb(pic::MASTER_CMD, pic::cmd::OCW3 | pic::cmd::OCW3_READ_REG | pic::cmd::OCW3_READ_ISR);
    EXPECT_EQ(inb(pic::MASTER_CMD), 0x40);
}

TEST_F(PicTest, InitialisationWordsSetTheVectorBase) {
    cli();
    outb(pic::MASTER_CMD, pic::cmd::ICW1 | pic::cmd::ICW1_NEED_ICW4);
    outb(pic::MASTER_DATA, 0x50);  // ICW2: vector base
    outb(pic::MASTER_DATA, 0x04);  // ICW3: slave on input 2
    outb(pic::MASTER_DATA, 0x01);  // ICW4: 8086 mode
    EXPECT_EQ(inb(pic::MASTER_DATA), 0x00);  // ICW1 cleared the mask
    outb(pic::MASTER_DATA, 0xEF);
    int calls = 0;
    setVector(0x54, installStub([&](Regs&) {
        ++calls;
        outb(pic::MASTER_CMD, pic::cmd::EOI);
    }));
    setIrqLine(4, true);
    sti();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log, "");
}

TEST_F(PicTest, Irq2OnTheBusArrivesAsIrq9AndReachesInt0A) {
    bootCoreForTest();  // the BIOS's own INT 71h handler
    int calls = 0;
    setVector(0x0A, installStub([&](Regs&) {
        ++calls;
        setIrqLine(2, false);
        outb(pic::MASTER_CMD, pic::cmd::EOI);  // what an IRQ 2 handler sends
    }));
    outb(pic::SLAVE_DATA, uint8_t(inb(pic::SLAVE_DATA) & ~0x02));
    setIrqLine(2, true);
    deliveryPoint();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(picInService(), 0);  // the BIOS sent the slave's EOI
}

TEST_F(PicTest, AnUnclaimedIrqIsMaskedAndAcknowledgedByTheBios) {
    bootCoreForTest();
    outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) & ~0x20));
    setIrqLine(5, true);
    deliveryPoint();
    EXPECT_EQ(picInService(), 0);
    EXPECT_EQ(inb(pic::MASTER_DATA) & 0x20, 0x20);
    EXPECT_EQ(peek8(bda::SEG, bda::LAST_UNEXPECTED_IRQ), 5);

    outb(pic::SLAVE_DATA, uint8_t(inb(pic::SLAVE_DATA) & ~0x08));
    setIrqLine(11, true);
    deliveryPoint();
    EXPECT_EQ(picInService(), 0);
    EXPECT_EQ(inb(pic::SLAVE_DATA) & 0x08, 0x08);
    EXPECT_EQ(peek8(bda::SEG, bda::LAST_UNEXPECTED_IRQ), 11);
}

TEST_F(PicTest, TheTimerRaisesIrq0OncePerTickAndTheBiosCallsInt1C) {
    bootCoreForTest();
    int userTicks = 0;
    setVector(bios::INT_USER_TICK, installStub([&](Regs&) { ++userTicks; }));
    deliveryPoint();
    int first = userTicks;
    deliveryPoint();
    EXPECT_EQ(userTicks, first);  // same tick: no new IRQ
    for (int i = 0; i < 3; ++i) idle();  // the manual clock moves a tick each
    EXPECT_EQ(userTicks, first + 3);
    EXPECT_EQ(picInService(), 0);
}

}  // namespace
