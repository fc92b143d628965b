/*
 * Runs the serial library's port calls against an emulated FOSSIL, the resident serial driver
 * reached through interrupt 14h. The fixture boots the machine with that driver present and then
 * selects it in the library, so a port opened by openCom1 passes its bytes through the driver to a
 * memory line that plays the caller. The tests look at three places: the library's status after a
 * call, the driver's own buffer, and what reached the line. Blocking the line with setRoom(0)
 * fills the driver's buffer, which the level, block and drain tests rely on.
 */
#include "comm/fossil_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/modem.h"
#include "comm_fixture.h"
#include "pc/cpu.h"
#include "pc/fossil.h"

namespace {

using namespace comm;
using comm_test::CommTest;

class FossilTest : public CommTest {
protected:
    // Called from CommTest::boot before the library starts, so the driver is already resident when
    // startComm runs.
    void bootConfig(pc::Config cfg) override {
        cfg.fossil = true;
        pc::bootForTest(cfg);
    }
    void SetUp() override {
        CommTest::SetUp();
        // Selected after the base SetUp, because that boot resets the modules and starts the
        // serial library.
        selectFossilDriver();
    }

    // The resident FOSSIL's own transmit buffer: size and free bytes.
    std::pair<uint16_t, uint16_t> transmitBuffer() {
        const pc::FarPtr buf = runtime::allocateZeroed(32);
        pc::Regs r;
        // Function 1Bh copies the driver's information block to ES:DI, at most CX bytes, for the
        // port in DX, where 0 is COM1. The words at offsets 12 and 14 are the output buffer's size
        // and its free bytes.
        r.ax = 0x1B00;
        r.cx = pc::fossil::info::SIZE;
        r.dx = 0;
        r.es = buf.seg;
        r.di = buf.off;
        pc::intr(0x14, r);
        const auto result = std::pair{pc::peek16(buf.seg, 12), pc::peek16(buf.seg, 14)};
        runtime::release(buf);
        return result;
    }
};

TEST_F(FossilTest, OpensThroughTheSignatureInSlotNine) {
    openCom1();
    EXPECT_EQ(port_->tableSlot, FIRST_FOSSIL_SLOT);
    EXPECT_EQ(portTable()[FIRST_FOSSIL_SLOT], port_);
    EXPECT_EQ(port_->options, option::DEFAULTS | option::FOSSIL_DEFAULTS);
    // The port has no rings of its own: the driver does the buffering, so both sizes read 0xFFFF
    // and the input buffer pointer stays nil.
    EXPECT_EQ(port_->inSize, 0xFFFF);
    EXPECT_EQ(port_->outSize, 0xFFFF);
    EXPECT_FALSE(port_->ringsInRecord);
    EXPECT_FALSE(port_->outputBuffered);
    EXPECT_TRUE(port_->inBuffer.get().isNil());
    int32_t baud = 0;
    // The start values differ from the expected ones, so a result that getLine left untouched
    // would show.
    uint8_t parity = 9, dataBits = 0, stopBits = 0;
    getLine(port_, baud, parity, dataBits, stopBits, LineSource::HARDWARE);
    EXPECT_EQ(parity, parity::NONE);
    EXPECT_EQ(dataBits, 8);
    EXPECT_EQ(stopBits, 1);
    EXPECT_NE(baud, 0);
}

TEST_F(FossilTest, NoFossilAnswers) {
    // Boots over the fixture's machine, this time without a FOSSIL, then resets the port layer and
    // selects the driver again.
    pc::bootForTest(pc::Config{});
    resetPortLayer();
    selectFossilDriver();
    PortHandle p = nullptr;
    openPortKeep(p, 0, 100, 100);
    EXPECT_EQ(asyncStatus(), status::NO_FOSSIL);
    EXPECT_EQ(p, nullptr);
}

TEST_F(FossilTest, PortNumbersOutsideCom1ToCom8AreRefused) {
    PortHandle p = nullptr;
    // Ports count from 0, so 8 stands for COM9, the first one outside the range.
    openPortKeep(p, 8, 100, 100);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
}

TEST_F(FossilTest, LineSettingsTheFossilCanExpress) {
    openCom1();
    setLine(port_, 9600, parity::NONE, 8, 1);
    ASSERT_EQ(asyncStatus(), 0);
    EXPECT_EQ(port_->baud, 9600);
    // A refused rate leaves the stored one alone, and the rate 0 call further down depends on that
    // 9600.
    setLine(port_, 57600, parity::NONE, 8, 1);
    EXPECT_EQ(asyncStatus(), status::BAD_BAUD);
    EXPECT_EQ(port_->baud, 9600);
    setLine(port_, 2400, parity::MARK, 8, 1);
    EXPECT_EQ(asyncStatus(), status::BAD_PARITY);
    // Rate 0 sends the stored rate's code again with the new framing.
    setLine(port_, 0, parity::EVEN, 7, 1);
    EXPECT_EQ(asyncStatus(), 0);
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    getLine(port_, baud, parity, dataBits, stopBits, LineSource::HARDWARE);
    EXPECT_EQ(baud, 9600);
    EXPECT_EQ(parity, parity::NONE);  // the information block never tells framing
    EXPECT_EQ(dataBits, 8);
}

TEST_F(FossilTest, BytesBothWays) {
    openCom1();
    line_->feed("hello");
    ASSERT_TRUE(runUntil([&] { return charReady(port_); }));
    uint8_t ch = 0;
    peekChar(port_, ch, 1);
    EXPECT_EQ(ch, 'h');
    // Peeking counts from 1, and only the next byte can be looked at. Position 2 is refused and
    // leaves 255 in ch, even though more bytes were sent.
    peekChar(port_, ch, 2);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT);
    EXPECT_EQ(ch, 255);
    std::string got;
    // The bytes may come in over several passes, so each pass takes what is ready until five are
    // there.
    runUntil([&] {
        while (charReady(port_)) {
            getChar(port_, ch);
            got.push_back(char(ch));
        }
        return got.size() >= 5;
    });
    EXPECT_EQ(got, "hello");
    getChar(port_, ch);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_EMPTY);

    putString(port_, "world");
    EXPECT_EQ(asyncStatus(), 0);
    ASSERT_TRUE(runUntil([&] { return line_->sent() == "world"; }));
    EXPECT_TRUE(carrierPresent(port_));
}

// putBlock hands the FOSSIL blocks (function 19h), from the PC's memory as
// it is and from the host's through the transfer buffer, and stops where the
// FOSSIL's buffer is full, reported as a refused byte would be.
TEST_F(FossilTest, BlocksGoThroughTheFossilsBlockWrite) {
    openCom1();
    line_->setRoom(0);
    const uint16_t size = transmitBuffer().first;
    // 100 bytes more than the driver's buffer holds, so the block cannot go in whole.
    std::string data(size + 100, '\0');
    // Adding i / 256 keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
    // 1. Data shifted by a whole page would be noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 256);
    const pc::FarPtr inPc = runtime::allocateZeroed(uint32_t(data.size()));
    std::memcpy(pc::ptr(inPc), data.data(), data.size());
    const uint8_t* fromHost = reinterpret_cast<const uint8_t*>(data.data());
    for (const uint8_t* source : {fromHost, static_cast<const uint8_t*>(pc::ptr(inPc))}) {
        // Empties the driver's buffer for the second source. What reaches the line at the end is
        // therefore a single copy of the data.
        purgeOutput(port_);
        uint16_t sent = 0;
        putBlock(port_, source, uint16_t(data.size()), sent);
        EXPECT_EQ(sent, size) << "the FOSSIL's buffer holds no more";
        EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_FULL);
        EXPECT_EQ(transmitBuffer().second, 0);
    }
    line_->setRoom(pc::MemoryLine::UNLIMITED);
    ASSERT_TRUE(runUntil([&] { return line_->sent().size() >= size; }));
    EXPECT_EQ(line_->sent(), data.substr(0, size));
    runtime::release(inPc);
}

// getBlock takes what waits with the FOSSIL's block read (function 18h),
// into the host's memory through the transfer buffer and into the PC's
// memory where it is, never more than asked, and 0 when nothing waits.
TEST_F(FossilTest, BlockReadTakesWhatWaits) {
    openCom1();
    const std::string incoming = "first block|second";
    line_->feed(incoming);
    // Waits until the driver holds all 18 bytes; otherwise the first read could come up short.
    ASSERT_TRUE(runUntil([&] {
        uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
        bufferStatus(port_, inFree, outFree, inUsed, outUsed);
        return inUsed == incoming.size();
    }));
    // Exactly as long as "first block", so the read has to stop there and leave seven bytes for
    // the next.
    uint8_t host[11] = {};
    uint16_t got = 0;
    getBlock(port_, host, sizeof host, got);
    EXPECT_EQ(asyncStatus(), 0);
    ASSERT_EQ(got, sizeof host);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(host), got), "first block");
    const pc::FarPtr inPc = runtime::allocateZeroed(64);
    uint8_t* pcBytes = static_cast<uint8_t*>(pc::ptr(inPc));
    getBlock(port_, pcBytes, 64, got);
    EXPECT_EQ(got, 7) << "only what is there";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pcBytes), got), "|second");
    getBlock(port_, host, sizeof host, got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_FALSE(charReady(port_));
    runtime::release(inPc);
}

TEST_F(FossilTest, BufferLevelsAsTheOptionsSay) {
    openCom1();
    line_->setRoom(0);  // the caller takes nothing: the FOSSIL's buffer fills
    const auto [size, emptyFree] = transmitBuffer();
    // With over 20 bytes in the buffer, a single queued byte still leaves more than 90 % free.
    ASSERT_GT(size, 20);
    // Queue until just over and just under 90 % free.
    const uint16_t atNinety = uint16_t(size - (size * 9 + 9) / 10);
    uint16_t queued = 0;
    auto queueUpTo = [&](uint16_t n) {
        // `queued` runs on from call to call, so n is a total and not a number to add.
        for (; queued < n; ++queued) putChar(port_, 'q');
        run(5);
    };
    queueUpTo(1);
    EXPECT_EQ(outCount(port_), 0);  // a count of 1 reads as 0
    // Without the exact option the free count has two answers: 0xFFFF above the 90 % mark and 0
    // below it.
    EXPECT_EQ(outFree(port_), 0xFFFF);
    queueUpTo(atNinety + 1);
    EXPECT_EQ(outFree(port_), 0);
    EXPECT_EQ(outCount(port_), size - transmitBuffer().second);
    setPortOptions(port_, option::FOSSIL_EXACT_FREE);
    EXPECT_EQ(outFree(port_), transmitBuffer().second);
    (void)emptyFree;

    // The ring-based drain has no ring to watch on a FOSSIL port.
    const int32_t before = ticksNow();
    drainOutput(port_, 50);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_EQ(ticksNow(), before);
}

TEST_F(FossilTest, DrainUntilSentWatchesTheFossilsBuffer) {
    openCom1();
    line_->setRoom(0);
    putString(port_, "last words");
    run(5);
    int pumps = 0;
    const int id = pc::addPump([&] {
        // The line opens only on the 40th pass, so the drain has to wait for the bytes to leave.
        if (++pumps == 40) line_->setRoom(pc::MemoryLine::UNLIMITED);
    });
    drainUntilSent(port_);
    // The pump refers to a local variable of this test, so it must be gone before the test
    // returns.
    pc::removePump(id);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_EQ(line_->sent(), "last words");
}

TEST_F(FossilTest, ACancelWaitsAboutASecondAtMost) {
    openCom1();
    line_->setRoom(0);  // the receiver has stopped reading
    // Eight CAN bytes and ten backspaces. The line takes none of them, so the drain can end only
    // through its time limit.
    putString(port_, runtime::ShortString(std::string(8, '\x18') + std::string(10, '\x08')));
    const int32_t before = ticksNow();
    drainUntilSent(port_, secsToTicks(1));
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::TIMED_OUT);
    EXPECT_LE(ticksNow() - before, secsToTicks(1) + 2);
}

TEST_F(FossilTest, WhatTheInterfaceLacks) {
    openCom1();
    bool dtr = false, rts = false;
    getModemControl(port_, dtr, rts);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::NOT_AVAILABLE);
    // Both started as false, so the failing call itself reports the two lines as raised.
    EXPECT_TRUE(dtr && rts);
    sendBreak(port_);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::NOT_AVAILABLE);
    setFlowChars(port_, 1, 2, XoffHold::RELEASE);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::NOT_AVAILABLE);
    setComResources(0, 0x3F8, 4, 0);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::NOT_AVAILABLE);
}

TEST_F(FossilTest, FlowControlAsTheDoorSetsIt) {
    openCom1();
    // Refused options must leave flow control off; the same levels are accepted below with the
    // door's options.
    setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, 0x01);
    EXPECT_EQ(asyncStatus(), status::BAD_ARGUMENT);
    EXPECT_EQ(hardwareFlowState(port_), 0);
    setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, DOOR_FLOW_OPTIONS);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_EQ(hardwareFlowState(port_), 1);
    setSoftwareFlow(port_, Flow::ON, 0, 0, 3);
    EXPECT_EQ(softwareFlowState(port_), 1);
    setSoftwareFlow(port_, Flow::OFF, 0, 0, 0);
    EXPECT_EQ(softwareFlowState(port_), 0);
}

TEST_F(FossilTest, HangUpThroughTheFossil) {
    openCom1();
    expectHangUpPulsesDtr();
}

TEST_F(FossilTest, ClosingFreesTheSlot) {
    openCom1();
    closePort(port_);
    // closePort clears the caller's handle, and TearDown relies on that to avoid closing the port
    // a second time.
    EXPECT_EQ(port_, nullptr);
    EXPECT_EQ(portTable()[FIRST_FOSSIL_SLOT], nullptr);
}

}  // namespace
