/*
 * Exercises the device-independent port layer: the stubs that answer before a driver is chosen,
 * the port record and its rings in emulated memory, sending, draining, hooks, options and the
 * clean-up when a program ends. Calls go through the port handle, and their outcome is read from
 * the shared asyncStatus, the ring counts and the in-memory line. Many tests hold CTS low with a
 * ten-byte transmit ring, so that queued text stays put and can be counted. Statuses come in two
 * forms, plain or with ERROR_CLASS added, and the tests tell them apart.
 */
#include "comm/port.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comm_fixture.h"
#include "pc/cpu.h"
#include "pc/memory.h"

namespace {

using namespace comm;
using comm_test::CommTest;

using PortLayerTest = CommTest;

// After a reset the driver slots hold stubs that take a null handle, set PORT_NOT_OPEN and return
// false or 0. The table below calls them one by one, with procedures wrapped to return false so
// that one check fits both kinds.
TEST_F(PortLayerTest, EverySlotSaysNotOpenBeforeADriverIsSelected) {
    resetPortLayer();
    PortHandle p = nullptr;
    uint8_t b = 0;
    bool f1 = true, f2 = true;
    int32_t baud = 0;
    uint16_t w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    SavedUartState st;
    struct Slot {
        const char* name;
        std::function<bool()> call;  // the function's result; false for procedures
    };
    const Slot slots[] = {
        {"openPort", [&] { openPort(p, 0, 2400, 0, 8, 1, 100, 100, 0); return false; }},
        {"openPortKeep", [&] { openPortKeep(p, 0, 100, 100); return false; }},
        {"closePort", [&] { closePort(p); return false; }},
        {"setLine", [&] { setLine(p, 2400, 0, 8, 1); return false; }},
        {"getLine", [&] { getLine(p, baud, b, b, b, LineSource::HARDWARE); return false; }},
        {"setModemControl", [&] { setModemControl(p, true, true); return false; }},
        {"getModemControl", [&] { getModemControl(p, f1, f2); return false; }},
        {"getChar", [&] { getChar(p, b); return false; }},
        {"peekChar", [&] { peekChar(p, b, 1); return false; }},
        {"putChar", [&] { putChar(p, 'x'); return false; }},
        {"startTransmitter", [&] { startTransmitter(p); return false; }},
        {"charReady", [&] { return charReady(p); }},
        {"transmitReady", [&] { return transmitReady(p); }},
        {"sendBreak", [&] { sendBreak(p); return false; }},
        {"activatePort", [&] { activatePort(p, Vector::SWAP); return false; }},
        {"deactivatePort", [&] { deactivatePort(p, Vector::SWAP); return false; }},
        {"saveUartState", [&] { saveUartState(p, st); return false; }},
        {"restoreUartState", [&] { restoreUartState(p, st); return false; }},
        {"readLineStatus", [&] { return readLineStatus(p) != 0; }},
        {"readModemStatus", [&] { return readModemStatus(p) != 0; }},
        {"setHardwareFlow", [&] { setHardwareFlow(p, Flow::ON, 100, 10, DOOR_FLOW_OPTIONS); return false; }},
        {"hardwareFlowState", [&] { return hardwareFlowState(p) != 0; }},
        {"setSoftwareFlow", [&] { setSoftwareFlow(p, Flow::ON, 100, 10, 3); return false; }},
        {"softwareFlowState", [&] { return softwareFlowState(p) != 0; }},
        {"setFlowChars", [&] { setFlowChars(p, XON, XOFF, XoffHold::RELEASE); return false; }},
        {"bufferStatus", [&] { bufferStatus(p, w1, w2, w3, w4); return false; }},
        {"flushBuffers", [&] { flushBuffers(p, BufferSet::BOTH); return false; }},
        {"setComResources", [&] { setComResources(0, 0x3F8, 4, 0x0C); return false; }},
        {"putCharRaw", [&] { putCharRaw(p, 'x'); return false; }},
    };
    // A slot added to the driver table without a row above stops the build.
    static_assert(std::size(slots) == DEVICE_OPS_SLOTS - 1);  // all but reportError
    for (const Slot& s : slots) {
        // The status is cleared before the call, or the value left by the previous row would let a
        // stub that sets nothing pass.
        asyncStatus() = 0;
        EXPECT_FALSE(s.call()) << s.name;
        EXPECT_EQ(asyncStatus(), status::PORT_NOT_OPEN) << s.name;
    }
    EXPECT_EQ(deviceOps().putCharRaw, deviceOps().putChar);
    for (size_t slot = 1; slot <= PORT_TABLE_SIZE; ++slot) EXPECT_EQ(portTable()[slot], nullptr);
}

TEST_F(PortLayerTest, TheRecordAndItsRingsLiveInConventionalMemory) {
    openCom1();
    const pc::FarPtr record = farOf(port_);
    // With offset 0 the segment alone addresses the record, which the peek at offset 6 below
    // relies on.
    EXPECT_EQ(record.off, 0);
    EXPECT_EQ(portAt(record), port_);
    EXPECT_EQ(runtime::blockSize(record), sizeof(PortRecord));
    EXPECT_EQ(runtime::blockSize(port_->inBuffer), DOOR_RING_SIZE);
    EXPECT_EQ(runtime::blockSize(port_->outBuffer), DOOR_RING_SIZE);
    // Byte-exact: the count is a word at offset 6 of the record.
    callerSends("ab");
    EXPECT_EQ(pc::peek16(record.seg, 6), 2);
    EXPECT_EQ(pc::peek8(port_->inBuffer.get().seg, 0), 'a');
    EXPECT_EQ(port_->options, option::DEFAULTS);
}

// 255 is also a valid received byte, so a caller can tell an empty ring only by the status. That
// status is plain BUFFER_EMPTY without ERROR_CLASS, unlike the refusals of putString.
TEST_F(PortLayerTest, GetCharOnAnEmptyRing) {
    openCom1();
    uint8_t ch = 0;
    getChar(port_, ch);
    EXPECT_EQ(ch, 255);
    EXPECT_EQ(asyncStatus(), status::BUFFER_EMPTY);
}

// Sending is held by CTS so that the transmit ring keeps what it is given.
class HeldPortTest : public CommTest {
protected:
    void SetUp() override {
        CommTest::SetUp();
        line_->setLines({true, false, true, false});  // carrier, CTS low
        // Ten bytes of transmit ring are few enough for a test to fill, overflow and wrap by hand.
        openCom1(DOOR_RING_SIZE, 10);
        setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, DOOR_FLOW_OPTIONS);
        run();
    }
};

// Five of ten places are taken when a ten-byte string arrives. Without SEND_WHAT_FITS it is
// refused whole and the count stays 5. With the option its first five bytes go in and the count
// becomes 10, yet the status is BUFFER_FULL in both cases, so the status alone does not say
// whether part was stored.
TEST_F(HeldPortTest, PutStringRefusesWhatDoesNotFit) {
    putString(port_, "12345");
    ASSERT_EQ(asyncStatus(), 0);
    ASSERT_EQ(outFree(port_), 5);
    clearPortOptions(port_, option::SEND_WHAT_FITS);
    putString(port_, "ABCDEFGHIJ");
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_FULL);
    EXPECT_EQ(outCount(port_), 5);

    setPortOptions(port_, option::SEND_WHAT_FITS);
    putString(port_, "ABCDEFGHIJ");
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_FULL);
    EXPECT_EQ(outCount(port_), 10);
    // The ring holds the first five of the string after the first five.
    std::string ring;
    for (uint16_t i = 0; i < 10; ++i) ring.push_back(char(pc::peek8(port_->outBuffer.get().seg, i)));
    EXPECT_EQ(ring, "12345ABCDE");
}

TEST_F(HeldPortTest, PutBlockWrapsAndCounts) {
    clearPortOptions(port_, option::SEND_WHAT_FITS);
    uint16_t sent = 0;
    // A length of zero counts as a bad argument, not as an empty success.
    putBlock(port_, reinterpret_cast<const uint8_t*>("xyz"), 0, sent);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT);
    putBlock(port_, reinterpret_cast<const uint8_t*>("1234567"), 7, sent);
    EXPECT_EQ(sent, 7);
    // Let the ring move on: the caller's CTS comes up, then goes down again.
    line_->setLines({true, true, true, false});
    // All seven bytes must leave before CTS falls again. That empties the ring with its head at 7,
    // so the later block of eight has to cross the end.
    ASSERT_TRUE(runUntil([&] { return line_->sent() == "1234567"; }));
    line_->setLines({true, false, true, false});
    run();
    // Eleven bytes exceed the ring's ten places even when it is empty; without SEND_WHAT_FITS
    // nothing is taken and sent is set to 0.
    putBlock(port_, reinterpret_cast<const uint8_t*>("ABCDEFGHIJK"), 11, sent);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_FULL);
    EXPECT_EQ(sent, 0);
    putBlock(port_, reinterpret_cast<const uint8_t*>("ABCDEFGH"), 8, sent);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_EQ(sent, 8);
    EXPECT_EQ(port_->outHead.get().off, 5);  // 7 + 8 wrapped at 10
    line_->setLines({true, true, true, false});
    ASSERT_TRUE(runUntil([&] { return line_->sent() == "1234567ABCDEFGH"; }));
}

// CTS is low, so the ring cannot empty and the wait has to end by its own limit of 5 ticks. Timing
// out discards nothing: the three bytes are still queued for a later try.
TEST_F(HeldPortTest, DrainOutputRunsOutAndKeepsTheRing) {
    putString(port_, "abc");
    const int32_t before = ticksNow();
    drainOutput(port_, 5);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::TIMED_OUT);
    EXPECT_GE(ticksNow() - before, 5);
    EXPECT_EQ(outCount(port_), 3);
}

// The hook is a plain function and reads a global, so a test can change the answer between two
// calls.
bool gAbort = false;
bool abortWhenAsked() { return gAbort; }

// The 100-tick timer has hardly started, so the first false means that neither the time nor the
// hook ended the wait, and the later true can come only from the hook. waitInterrupted leaves the
// plain ABORTED status, while drainOutput reports it with ERROR_CLASS added.
TEST_F(HeldPortTest, AbortHookEndsAWait) {
    putString(port_, "abc");
    setAbortHook(port_, abortWhenAsked);
    EventTimer t;
    newTimer(t, 100);
    gAbort = false;
    EXPECT_FALSE(waitInterrupted(port_, t));
    gAbort = true;
    EXPECT_TRUE(waitInterrupted(port_, t));
    EXPECT_EQ(asyncStatus(), status::ABORTED);
    drainOutput(port_, 100);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::ABORTED);
    gAbort = false;
    // The hook is a code address in the record, not a host pointer.
    EXPECT_EQ(port_->abortHook.get().seg, pc::ROM_SEG);
}

// Keeps the code the hook was given, to compare it with what asyncStatus shows afterwards.
uint16_t gHookCode = 0;
void noteError(pc::FarPtr, uint16_t& code) { gHookCode = code; }

TEST_F(HeldPortTest, ReportErrorCallsTheHookAndStripsTheClass) {
    setErrorHook(port_, noteError, pc::FarPtr{});
    reportError(port_, 12921);
    EXPECT_EQ(gHookCode, 12921);
    EXPECT_EQ(asyncStatus(), 12921);
    // With this flag the ten-thousands are taken off before the code reaches asyncStatus: 12923
    // becomes 2923, where 12921 above came through whole.
    port_->stripErrorClass = true;
    reportError(port_, 12923);
    EXPECT_EQ(asyncStatus(), 2923);
}

// The wait is limited by the time the queued text needs at the port's rate, so a stuck line cannot
// hold the program for long. At ten bits a character, 10 characters take 100 / 2400 s, about 42
// ms; 2.042 s at 18.2 ticks a second is 37.2, which must come out as 38.
TEST_F(HeldPortTest, DrainUntilSentIsBoundedByWhatIsQueued) {
    putString(port_, "0123456789");
    port_->baud = 2400;
    // 10 characters at 2400: 42 ms, plus the 2 s of grace.
    EXPECT_EQ(drainTicksFor(10, 2400), 38);
    const int32_t before = ticksNow();
    drainUntilSent(port_);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::TIMED_OUT);
    const int32_t waited = ticksNow() - before;
    EXPECT_GE(waited, 38);
    // Two ticks of slack, since a timer counts as expired only after its expiry tick has passed.
    EXPECT_LE(waited, 40);
}

// With the carrier gone nobody is left to read the text, so the wait ends within a tick although
// ten bytes are still held. This counts as a normal end: the status is 0 and not TIMED_OUT.
TEST_F(HeldPortTest, DrainUntilSentStopsWhenTheCarrierGoes) {
    putString(port_, "0123456789");
    line_->setLines({false, false, true, false});
    run();
    const int32_t before = ticksNow();
    drainUntilSent(port_);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_LE(ticksNow() - before, 1);
}

// An empty ring is not enough, because the chip may still be shifting out the last character.
// Closing or dropping the line at that moment would cut the text short, so transmitterEmpty must
// hold as well.
TEST_F(PortLayerTest, DrainUntilSentWaitsForTheTransmitterToo) {
    openCom1();
    putString(port_, "the closing screen");
    drainUntilSent(port_);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_EQ(outCount(port_), 0);
    EXPECT_TRUE(transmitterEmpty(port_));
    EXPECT_EQ(line_->sent(), "the closing screen");
}

// IRQ_ON_SECOND_PIC records how the port is wired and is not a caller's choice. Setting 0xFFFF
// must leave it as it was, and clearing 0xFFFF must remove all the other bits and leave just this
// one in its former state.
TEST_F(PortLayerTest, OptionsNeverTouchTheProtectedBit) {
    openCom1();
    const uint16_t before = port_->options;
    setPortOptions(port_, 0xFFFF);
    EXPECT_EQ(port_->options & option::IRQ_ON_SECOND_PIC, before & option::IRQ_ON_SECOND_PIC);
    EXPECT_TRUE(portOptionsSet(port_, 0xEFFF));
    clearPortOptions(port_, 0xFFFF);
    EXPECT_EQ(port_->options, before & option::IRQ_ON_SECOND_PIC);
}

// DTR and RTS are bits of the same modem control register, so changing one has to preserve the
// other. Both orders are tried: RTS falls while DTR is up, then DTR falls while RTS is up.
TEST_F(PortLayerTest, SetDtrAndRtsKeepTheOtherLine) {
    openCom1();
    setDtr(port_, true);
    setRts(port_, false);
    run();
    EXPECT_TRUE(line_->dtr());
    EXPECT_FALSE(line_->rts());
    setRts(port_, true);
    setDtr(port_, false);
    run();
    EXPECT_FALSE(line_->dtr());
    EXPECT_TRUE(line_->rts());
}

// Ends with two ports open on purpose. The handles are locals that are lost at halt, so closing is
// left to the exit procedures.
void openComPortsThenEnd() {
    PortHandle a = nullptr, b = nullptr;
    openPortKeep(a, 0, 100, 100);
    openPortKeep(b, 1, 100, 100);
    runtime::halt(3);
}

// Vector 0x0C belongs to IRQ 4 and 0x0B to IRQ 3. If either still pointed at the driver after the
// program ended, the next interrupt would enter code that no longer has a port. The exit code 3
// must come through the clean-up unchanged.
TEST_F(PortLayerTest, EndingTheProgramClosesOpenPorts) {
    const pc::FarPtr com1Vector = pc::getVector(0x0C), com2Vector = pc::getVector(0x0B);
    EXPECT_EQ(runtime::runProgram(openComPortsThenEnd), 3);
    for (size_t slot = 1; slot <= PORT_TABLE_SIZE; ++slot) EXPECT_EQ(portTable()[slot], nullptr);
    EXPECT_EQ(pc::getVector(0x0C), com1Vector);
    EXPECT_EQ(pc::getVector(0x0B), com2Vector);
    EXPECT_EQ(runtime::exitState().exitProc, nullptr);  // every procedure took itself out
}

}  // namespace
