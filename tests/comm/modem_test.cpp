/*
 * Checks that a modem record is put on an open port and taken off it, and that hanging up drops
 * DTR only after queued text has gone out. The port is a real COM1 record from the fixture, while
 * the far end is an in-memory line that logs DTR changes and sent bytes. A test opens the port,
 * acts through the record or the bare port, and then reads that log.
 */
#include "comm/modem.h"

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "pc/cpu.h"

namespace {

using namespace comm;
using comm_test::CommTest;

using ModemTest = CommTest;

TEST_F(ModemTest, TheRecordSitsOnThePort) {
    openCom1();
    ModemHandle modem = nullptr;
    initModem(modem, port_);
    ASSERT_EQ(asyncStatus(), 0);
    ASSERT_NE(modem, nullptr);
    EXPECT_EQ(modemPort(modem), port_);
    EXPECT_EQ(runtime::blockSize(farOf(modem)), sizeof(ModemRecord));
    freeModem(modem);
    EXPECT_EQ(modem, nullptr);
    freeModem(modem);  // nil is allowed
}

TEST_F(ModemTest, HangUpHoldsDtrLowThenRaisesIt) {
    openCom1();
    expectHangUpPulsesDtr();
}

TEST_F(ModemTest, TheCallerSeesTheLastTextBeforeTheLineDrops) {
    openCom1();
    port_->baud = 2400;
    setDtr(port_, true);
    setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, DOOR_FLOW_OPTIONS);
    run();
    // A slow caller: the line takes a few bytes at a time.
    const std::string screen(2048, 'L');
    // The text is queued in pieces of at most 255 bytes: 2048 bytes make eight full pieces and a
    // last one of 8.
    for (size_t i = 0; i < screen.size(); i += 255)
        putString(port_, runtime::ShortString(std::string_view(screen).substr(i, 255)));
    line_->setRoom(16);
    int refills = 0;
    // The line gets room for 16 bytes only on every fifth pump call, so the text trickles out
    // while modemHangUp waits.
    const int pumpId = pc::addPump([&] {
        if (++refills % 5 == 0) line_->setRoom(16);
    });
    ModemHandle modem = nullptr;
    initModem(modem, port_);
    // Changes made by setDtr are forgotten here, so entry 0 below is the first one the hang-up
    // causes.
    line_->dtrChanges.clear();
    modemHangUp(modem);
    pc::removePump(pumpId);
    ASSERT_FALSE(line_->dtrChanges.empty());
    EXPECT_EQ(line_->dtrChanges[0].sentSoFar, screen);
    freeModem(modem);
}

TEST_F(ModemTest, WithoutARecordTheLineIsDroppedThroughThePort) {
    openCom1();
    setDtr(port_, true);
    run();
    line_->dtrChanges.clear();
    modemHangUp(nullptr, port_);
    EXPECT_EQ(line_->dtrDrops(), 1);
    EXPECT_TRUE(line_->dtr());
    modemHangUp(nullptr, nullptr);  // nothing to hang up: nothing happens
    EXPECT_EQ(line_->dtrDrops(), 1);
}

TEST_F(ModemTest, NoMemoryForTheRecord) {
    openCom1();
    runtime::setHeapFailReturnsNil(true);
    // Blocks of 1024 take most of the heap and blocks of 16 the remains, so even a small record
    // finds no room.
    std::vector<pc::FarPtr> hog;
    for (pc::FarPtr p; !(p = runtime::allocate(1024)).isNil();) hog.push_back(p);
    for (pc::FarPtr p; !(p = runtime::allocate(16)).isNil();) hog.push_back(p);
    // Starting from a non-null handle shows that initModem itself sets it to null when it fails.
    ModemHandle modem = reinterpret_cast<ModemHandle>(1);
    initModem(modem, port_);
    EXPECT_EQ(modem, nullptr);
    EXPECT_EQ(asyncStatus(), status::OUT_OF_MEMORY);
    for (pc::FarPtr p : hog) runtime::release(p);
}

TEST_F(ModemTest, AnEndWithoutHangUpKeepsDtr) {
    pc::outb(0x3FC, 0x03);  // the board hands over with DTR and RTS up
    openCom1();
    setDtr(port_, true);
    clearPortOptions(port_, option::DROP_DTR_ON_CLOSE);
    run();
    closePort(port_);
    run();
    EXPECT_EQ(line_->dtrDrops(), 0);
    EXPECT_TRUE(line_->dtr());
}

}  // namespace
