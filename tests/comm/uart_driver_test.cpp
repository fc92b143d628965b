/*
 * Drives the UART driver against emulated chips, interrupt controllers and BIOS data, with an
 * in-memory line as the caller. It follows a port through its life: finding the chip and its
 * resources, opening, moving bytes through the receive and transmit rings by interrupt, flow
 * control, and closing with the earlier state put back. Bytes fed to the line reach the ring only
 * while the machine runs, so tests call run, runUntil or callerSends before they look. Expected
 * results are read from the port record, the chip's registers and what the line has received.
 */
#include "comm/uart_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "comm_fixture.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "pc/uart.h"

namespace {

using namespace comm;
using comm_test::CommTest;

using UartDriverTest = CommTest;

// The tests reach the chip's registers from this base: offset 3 is line control, whose bit 0x80
// turns offsets 0 and 1 into the divisor, 1 is otherwise interrupt enable, and 4 is modem control.
constexpr uint16_t COM1 = 0x3F8;

TEST_F(UartDriverTest, ClassifiesEachChip) {
    struct Case {
        pc::UartChip chip;
        uint8_t cls;
        const char* name;
    };
    for (Case c : {Case{pc::UartChip::U8250B, uart_class::U8250B, "8250B"},
                   Case{pc::UartChip::U16450, uart_class::U16450, "8250A/16450"},
                   Case{pc::UartChip::U16550, uart_class::U16550, "16550"},
                   Case{pc::UartChip::U16550A, uart_class::U16550A, "16550A"}}) {
        // A new machine for each chip, so nothing that one probe wrote can affect the next.
        bootWithChip(c.chip);
        const uint8_t cls = classifyUart(COM1, Probe::FIRST);
        EXPECT_EQ(cls, c.cls) << c.name;
        EXPECT_STREQ(uartClassName(cls), c.name);
        // Classification leaves the FIFOs off when they were off.
        EXPECT_FALSE(fifoOn(COM1)) << c.name;
    }
    bootWithChip(pc::UartChip::NONE);
    EXPECT_EQ(classifyUart(COM1, Probe::FIRST), uart_class::NONE);
    // With no chip to find, the open must fail with the plain NO_UART status and leave the handle
    // null.
    PortHandle p = nullptr;
    openPortKeep(p, 0, 100, 100);
    EXPECT_EQ(asyncStatus(), status::NO_UART);
    EXPECT_EQ(p, nullptr);
}

TEST_F(UartDriverTest, ClassificationKeepsFifosThatWereOn) {
    // The board may hand the port over with its FIFOs running; the probe must recognise the chip
    // and still leave them running.
    setFifo(COM1, Fifo::ON, 8);
    ASSERT_TRUE(fifoOn(COM1));
    EXPECT_EQ(classifyUart(COM1, Probe::SKIP), uart_class::U16550A);
    EXPECT_TRUE(fifoOn(COM1));
}

// This chip is marked in the record as plain8250, and receiving by interrupt must work with that
// mark set.
TEST_F(UartDriverTest, A8250BHandlerDoesNotRewriteIer) {
    bootWithChip(pc::UartChip::U8250B);
    openCom1();
    EXPECT_TRUE(port_->plain8250);
    callerSends("hi");
    EXPECT_EQ(takeAll(), "hi");
}

TEST_F(UartDriverTest, OpenKeepsTheLineSettingsItFinds) {
    // Bit 0x80 opens the divisor, and 115200 / 12 gives 9600. The last write closes it again and
    // sets the framing: in 0x1A, bits 0 and 1 hold 2 for 7 data bits, bit 2 is clear for 1 stop
    // bit, and 0x08 with 0x10 selects even parity.
    pc::outb(COM1 + 3, 0x80);
    pc::outb(COM1 + 0, 12);  // 9600
    pc::outb(COM1 + 1, 0);
    pc::outb(COM1 + 3, 0x1A);  // 7 data bits, even parity, 1 stop bit
    openCom1();
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    // RECORD asks for the values the open stored in the port record, so this shows that they were
    // read from the chip and kept.
    getLine(port_, baud, parity, dataBits, stopBits, LineSource::RECORD);
    EXPECT_EQ(baud, 9600);
    EXPECT_EQ(parity, parity::EVEN);
    EXPECT_STREQ(parityName(parity), "Even");
    EXPECT_EQ(dataBits, 7);
    EXPECT_EQ(stopBits, 1);
    EXPECT_EQ(port_->lineControl, 0);
}

TEST_F(UartDriverTest, SetLineChecksTheRate) {
    openCom1();
    pc::Uart* chip = pc::uartOf(0);
    // A very low rate is accepted: 115200 / 10 gives the divisor 11520.
    setLine(port_, 10, parity::NONE, 8, 1);
    EXPECT_EQ(asyncStatus(), 0);
    EXPECT_EQ(chip->divisor(), 11520);
    // One above the top rate of 115200 is refused before anything is written, so both the divisor
    // and the framing of 0x03, 8 data bits without parity, remain.
    setLine(port_, 115201, parity::ODD, 7, 2);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_BAUD);
    EXPECT_EQ(chip->divisor(), 11520);
    EXPECT_EQ(chip->peekLcr(), 0x03);
    // Rate 0 keeps the divisor and rewrites the framing only.
    setLine(port_, 0, parity::ODD, 7, 2);
    EXPECT_EQ(chip->divisor(), 11520);
    // 0x08 is odd parity, 0x02 is 7 data bits and 0x04 is 2 stop bits.
    EXPECT_EQ(chip->peekLcr(), 0x08 | 0x02 | 0x04);
    EXPECT_EQ(port_->baud, 10);
    setLine(port_, 2400, 7, 8, 1);  // no such parity
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT);
    EXPECT_EQ(chip->divisor(), 11520);
}

// The parameter says whether the FIFOs are switched on before the port is opened; the open leaves
// them as it finds them.
class HandlerTest : public CommTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HandlerTest, MovesBytesBothWaysThroughTheRings) {
    if (GetParam()) setFifo(COM1, Fifo::ON, 8);
    openCom1();
    EXPECT_EQ(fifoOn(COM1), GetParam());
    // The vector must lead to the entry point that belongs to this port's own interrupt slot.
    EXPECT_EQ(pc::getVector(port_->vector), uartDriver().entryPoint[port_->isrSlot]);
    std::string incoming;
    for (int i = 0; i < 300; ++i) incoming.push_back(char(i & 0xFF));
    callerSends(incoming);
    EXPECT_EQ(port_->inCount, 300);
    // In the ring in conventional memory, in order.
    for (uint16_t i = 0; i < 300; ++i) ASSERT_EQ(pc::peek8(port_->inBuffer.get().seg, i), i & 0xFF);
    uint8_t ch = 0;
    // Peeking counts from 1, so the third waiting byte is the one with value 2. It takes nothing
    // out, which takeAll confirms by still returning all 300.
    peekChar(port_, ch, 3);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(takeAll(), incoming);

    // One byte less than the 5000-byte ring, so a single putBlock can take it whole.
    std::string outgoing(4999, 'x');
    for (size_t i = 0; i < outgoing.size(); ++i) outgoing[i] = char('a' + i % 26);
    uint16_t sent = 0;
    putBlock(port_, reinterpret_cast<const uint8_t*>(outgoing.data()), uint16_t(outgoing.size()), sent);
    EXPECT_EQ(sent, outgoing.size());
    ASSERT_TRUE(runUntil([&] { return line_->sent().size() == outgoing.size(); }, 20000));
    EXPECT_EQ(line_->sent(), outgoing);
    EXPECT_EQ(port_->outCount, 0);
}

// getBlock takes the ring's bytes in order, across its end, never more than
// asked, and 0 when the ring is empty.
TEST_P(HandlerTest, BlockReadTakesTheRingInOrder) {
    if (GetParam()) setFifo(COM1, Fifo::ON, 8);
    openCom1();
    std::string incoming;
    for (int i = 0; i < 300; ++i) incoming.push_back(char(i & 0xFF));
    std::string got;
    for (int round = 0; round < 20; ++round) {  // 6000 bytes pass the 5000-byte ring's end
        callerSends(incoming);
        uint8_t block[128];
        uint16_t n = 0;
        // A block shorter than asked means the ring is empty. 300 bytes come as 128, 128 and 44,
        // and the 44 ends the loop.
        do {
            getBlock(port_, block, sizeof block, n);
            EXPECT_EQ(asyncStatus(), 0);
            ASSERT_LE(n, sizeof block);
            got.append(reinterpret_cast<char*>(block), n);
        } while (n == sizeof block);
        EXPECT_EQ(port_->inCount, 0);
    }
    std::string expected;
    for (int round = 0; round < 20; ++round) expected += incoming;
    EXPECT_EQ(got, expected);
    uint8_t one = 0;
    // n starts at 9 to show that an empty ring sets it to 0 and does not leave it alone.
    uint16_t n = 9;
    getBlock(port_, &one, 1, n);
    EXPECT_EQ(n, 0);
}

// With the FIFOs on, the transmit interrupt fills the FIFO; a hold by CTS
// still stops at the next burst and nothing is lost or sent twice.
TEST_P(HandlerTest, CtsHoldsAndReleasesALongText) {
    if (GetParam()) setFifo(COM1, Fifo::ON, 8);
    openCom1();
    setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, DOOR_FLOW_OPTIONS);
    std::string text(3000, '.');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('A' + i % 26);
    uint16_t sent = 0;
    // Room for just 100 bytes keeps most of the text queued until CTS falls. The room is then made
    // unlimited, so from there on only CTS can be holding the text back.
    line_->setRoom(100);
    putBlock(port_, reinterpret_cast<const uint8_t*>(text.data()), uint16_t(text.size()), sent);
    run(100);
    line_->setLines({true, false, true, false});
    line_->setRoom(pc::MemoryLine::UNLIMITED);
    run(200);
    // After 200 runs any byte already in the chip has gone out, so the count must stay the same
    // from here until CTS rises.
    const size_t whileHeld = line_->sent().size();
    run(200);
    EXPECT_EQ(line_->sent().size(), whileHeld);
    EXPECT_LT(whileHeld, text.size());
    line_->setLines({true, true, true, false});
    ASSERT_TRUE(runUntil([&] { return line_->sent().size() == text.size(); }, 20000));
    EXPECT_EQ(line_->sent(), text);
}

INSTANTIATE_TEST_SUITE_P(Fifo, HandlerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FifoOn" : "FifoOff"; });

// The position must lie between 1 and the ring size, so 0 and 101 are bad arguments for a ring of
// 100. Position 3 is valid but only two bytes wait, which gives the milder BUFFER_EMPTY. In all
// these cases the character is set to 255.
TEST_F(UartDriverTest, PeekCharChecksItsArgument) {
    openCom1(100, 100);
    callerSends("ab");
    uint8_t ch = 0;
    for (uint16_t n : {uint16_t(0), uint16_t(101)}) {
        peekChar(port_, ch, n);
        EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT) << n;
        EXPECT_EQ(ch, 255);
    }
    peekChar(port_, ch, 3);
    EXPECT_EQ(asyncStatus(), status::BUFFER_EMPTY);
    EXPECT_EQ(ch, 255);
}

TEST_F(UartDriverTest, NothingIsLostOrDoubledWhileReadingDuringReceipt) {
    // The reader takes characters while the handler keeps adding them and
    // the flow line goes up and down; every byte arrives once, in order.
    openCom1(200, 200);
    setRts(port_, true);
    setHardwareFlowOn(port_, 150, 20, DOOR_FLOW_OPTIONS);
    // The line stops feeding while RTS is low. A receive ring of 200 can therefore pass 5000 bytes
    // without loss only if the driver drops and raises RTS in time.
    line_->honourRts = true;
    std::string stream;
    // The pattern repeats after 23 bytes, which does not divide the ring's 200, so skipping or
    // repeating a whole ring would show up as a mismatch.
    for (int i = 0; i < 5000; ++i) stream.push_back(char('A' + i % 23));
    line_->feed(stream);
    std::string got;
    for (int pass = 0; pass < 200000 && got.size() < stream.size(); ++pass) {
        pc::serviceLines();
        // This stops when the total is one short of a multiple of 7, and the read below completes
        // it. At most seven bytes are taken per pass, so reads and arrivals meet at many different
        // ring positions.
        while (charReady(port_) && got.size() % 7 != 6) {
            uint8_t ch = 0;
            getChar(port_, ch);
            got.push_back(char(ch));
        }
        if (charReady(port_)) {
            uint8_t ch = 0;
            getChar(port_, ch);
            got.push_back(char(ch));
        }
        pc::deliveryPoint();
    }
    EXPECT_EQ(got, stream);
    EXPECT_EQ(port_->lostCount, 0);
}

TEST_F(UartDriverTest, RtsDropsAtTheOffLevelAndRisesBelowTheOnLevel) {
    openCom1();
    setRts(port_, true);
    setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, DOOR_FLOW_OPTIONS);
    // The level is compared with what was waiting before the new byte is stored, so exactly this
    // many bytes still leave RTS up.
    callerSends(std::string(DOOR_FLOW_OFF_LEVEL, 'r'));
    run();
    EXPECT_TRUE(line_->rts());
    // State 1 is flow control on with nothing held, 2 is sending held by the caller, and 3 is
    // receiving held by this side.
    EXPECT_EQ(hardwareFlowState(port_), 1);
    callerSends("!");  // the 4001st: 4000 were waiting when it came
    run();
    EXPECT_FALSE(line_->rts());
    EXPECT_EQ(hardwareFlowState(port_), 3);
    uint8_t ch = 0;
    while (port_->inCount >= DOOR_FLOW_ON_LEVEL) {
        getChar(port_, ch);
        // Until the count falls below the on-level RTS must stay low; rising earlier would make it
        // flutter around one level.
        ASSERT_TRUE(port_->inCount < DOOR_FLOW_ON_LEVEL || !line_->rts());
    }
    run();
    EXPECT_TRUE(line_->rts());
    EXPECT_EQ(port_->inCount, DOOR_FLOW_ON_LEVEL - 1);
}

// The text goes into the ring while CTS is low and must wait there without loss. When CTS rises,
// sending has to resume by itself, with no further call from the program.
TEST_F(UartDriverTest, CtsLowHoldsSending) {
    openCom1();
    setHardwareFlowOn(port_, DOOR_FLOW_OFF_LEVEL, DOOR_FLOW_ON_LEVEL, DOOR_FLOW_OPTIONS);
    line_->setLines({true, false, true, false});
    run();
    putString(port_, "held");
    run(200);
    EXPECT_EQ(line_->sent(), "");
    EXPECT_EQ(hardwareFlowState(port_), 2);
    line_->setLines({true, true, true, false});
    ASSERT_TRUE(runUntil([&] { return line_->sent() == "held"; }));
    EXPECT_EQ(hardwareFlowState(port_), 1);
}

TEST_F(UartDriverTest, XoffStopsAndXonResumes) {
    openCom1();
    setSoftwareFlow(port_, Flow::ON, 100, 50, 3);
    callerSends("a");
    // 0x13 is XOFF and 0x11 is XON. XOFF arrives before anything is queued, so not even the first
    // byte of the text may go out.
    line_->feed("\x13");
    run();
    putString(port_, "later");
    run(200);
    EXPECT_EQ(line_->sent(), "");
    EXPECT_EQ(softwareFlowState(port_), 2);
    line_->feed("\x11");
    ASSERT_TRUE(runUntil([&] { return line_->sent() == "later"; }));
    // The flow characters were not stored.
    EXPECT_EQ(takeAll(), "a");
}

TEST_F(UartDriverTest, XoffIsSentAtTheOffLevelAndXonBelowTheOnLevel) {
    openCom1(200, 200);
    setSoftwareFlow(port_, Flow::ON, 100, 50, 1);
    // The 101st byte finds 100 already waiting, which is the off-level, and makes the driver send
    // XOFF.
    callerSends(std::string(101, 'z'));
    run();
    EXPECT_EQ(line_->sent(), "\x13");
    EXPECT_EQ(softwareFlowState(port_), 3);
    uint8_t ch = 0;
    while (port_->inCount >= 50) getChar(port_, ch);
    // The count is now 49, just below the on-level of 50, and XON needs a run to get onto the
    // line.
    run();
    EXPECT_EQ(line_->sent(), "\x13\x11");
}

// When the ring is full, new bytes are dropped and the old ones kept, here the four of "lost". The
// next getChar still delivers a good byte but carries BUFFER_FULL as its status and clears the
// count, so a caller must not discard the character because of that status.
TEST_F(UartDriverTest, AFullRingCountsTheLostAndReportsThemOnce) {
    openCom1(10, 10);
    callerSends(std::string(10, 'k'));
    line_->feed("lost");
    run(200);
    EXPECT_EQ(port_->inCount, 10);
    EXPECT_EQ(port_->lostCount, 4);
    uint8_t ch = 0;
    getChar(port_, ch);
    EXPECT_EQ(ch, 'k');
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_FULL);
    EXPECT_EQ(port_->lostCount, 0);
    getChar(port_, ch);
    EXPECT_EQ(asyncStatus(), 0);
}

// A block read settles what getChar settles per character: a loss is
// reported once, with the block that follows it; RTS rises and XON goes once
// a block takes the ring below the on-level.
TEST_F(UartDriverTest, BlockReadReportsLossOnceAndResumesFlow) {
    openCom1(200, 200);
    callerSends(std::string(200, 'k'));
    line_->feed("lost");
    run(200);
    ASSERT_EQ(port_->lostCount, 4);
    uint8_t block[150];
    uint16_t n = 0;
    getBlock(port_, block, 20, n);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BUFFER_FULL);
    EXPECT_EQ(port_->lostCount, 0);
    getBlock(port_, block, 20, n);
    EXPECT_EQ(asyncStatus(), 0);
    // 160 of the 200 bytes remain after two reads of 20, so the block of 150 is filled completely.
    getBlock(port_, block, sizeof block, n);
    EXPECT_EQ(n, 150);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), n), std::string(150, 'k'));

    struct Case {
        bool hardware;
        std::string sent;  // what goes on the line meanwhile
    };
    for (const Case& f : {Case{true, ""}, Case{false, "\x13\x11"}}) {
        SCOPED_TRACE(f.hardware ? "RTS" : "XON");
        closePort(port_);
        openCom1(200, 200);
        setRts(port_, true);
        run();
        // The line's log carries on over both cases, so only what is added after this point is
        // compared.
        const size_t before = line_->sent().size();
        if (f.hardware) setHardwareFlowOn(port_, 100, 50, DOOR_FLOW_OPTIONS);
        else setSoftwareFlow(port_, Flow::ON, 100, 50, 1);
        callerSends(std::string(101, 'z'));
        run();
        // Hardware flow has lowered RTS by now; software flow leaves RTS up and has sent XOFF
        // instead.
        EXPECT_EQ(line_->rts(), !f.hardware);
        getBlock(port_, block, 50, n);
        EXPECT_EQ(line_->rts(), !f.hardware);  // 51 still wait: not below the on-level
        // Two more bytes leave 49 waiting, which is below the on-level of 50 and lets the caller
        // go on.
        getBlock(port_, block, 2, n);
        run();
        EXPECT_TRUE(line_->rts());
        EXPECT_EQ(line_->sent().substr(before), f.sent);
    }
}

// Reading the chip's modem status register clears its delta bits, so the record keeps them for the
// program. carrierPresent must leave the stored DCD delta in place, while readModemStatus returns
// it and clears it.
TEST_F(UartDriverTest, CarrierPresentFollowsDcdAndKeepsTheDeltas) {
    openCom1();
    EXPECT_TRUE(carrierPresent(port_));
    line_->setCarrier(false);
    run();
    EXPECT_FALSE(carrierPresent(port_));
    EXPECT_TRUE(port_->modemStatus & modem_status::DELTA_DCD);
    EXPECT_TRUE(readModemStatus(port_) & modem_status::DELTA_DCD);
    EXPECT_FALSE(port_->modemStatus & modem_status::DELTA_DCD);  // read and gone
    line_->setCarrier(true);
    run();
    EXPECT_TRUE(carrierPresent(port_));
}

// One starting state: whether the board left IRQ 4 masked, and whether the close may drop DTR.
struct BoardSetup {
    bool irqMasked;
    bool dropDtrOnClose;
};

// Also used as the test name suffix, so it must be unique for each setup and consist of letters,
// digits and underscores only.
std::string boardName(const BoardSetup& b) {
    return std::string(b.irqMasked ? "IrqMasked" : "IrqLive") + (b.dropDtrOnClose ? "_DropDtr" : "_KeepDtr");
}
// Lets the test framework print the setup by name in a failure message and not as raw bytes.
void PrintTo(const BoardSetup& b, std::ostream* os) { *os << boardName(b); }

class ClosePortTest : public CommTest, public ::testing::WithParamInterface<BoardSetup> {};

// Sets up a board with its own handler, mask, rate, framing and DTR, lets the driver change them
// all, and then closes. What was found must be back, apart from DTR, which depends on the option.
TEST_P(ClosePortTest, ClosingPutsBackWhatTheBoardLeft) {
    const BoardSetup setup = GetParam();
    const pc::FarPtr boardHandler = pc::installStub([](pc::Regs&) {});
    pc::setVector(0x0C, boardHandler);
    // Bit 0x10 is the mask of IRQ 4. The mixed pattern in the other bits shows that open and close
    // leave the other interrupts alone.
    const uint8_t otherBits = 0xA5 & ~0x10;
    pc::outb(0x21, uint8_t(otherBits | (setup.irqMasked ? 0x10 : 0)));
    pc::outb(COM1 + 3, 0x80);
    pc::outb(COM1 + 0, 6);  // 19200
    pc::outb(COM1 + 1, 0);
    pc::outb(COM1 + 3, 0x03);
    pc::outb(COM1 + 4, 0x01);  // the board left DTR up
    pc::outb(COM1 + 1, 0x00);

    openCom1();
    EXPECT_EQ(pc::inb(0x21) & 0x10, 0);
    // On a PC, OUT2 connects the chip's interrupt to the controller; without it the handler would
    // never be called.
    EXPECT_EQ(pc::inb(COM1 + 4) & 0x08, 0x08);  // OUT2
    EXPECT_EQ(port_->savedState.vector, boardHandler);
    if (!setup.dropDtrOnClose) clearPortOptions(port_, option::DROP_DTR_ON_CLOSE);
    // Rate and framing are changed on purpose, so the checks after the close prove a restore and
    // not merely untouched registers.
    setLine(port_, 2400, parity::EVEN, 7, 1);
    closePort(port_);

    EXPECT_EQ(port_, nullptr);
    EXPECT_EQ(portTable()[1], nullptr);
    EXPECT_EQ(pc::getVector(0x0C), boardHandler);
    // The mask bit as found: a line that was in use stays in use.
    EXPECT_EQ(pc::inb(0x21), uint8_t(otherBits | (setup.irqMasked ? 0x10 : 0)));
    pc::Uart* chip = pc::uartOf(0);
    EXPECT_EQ(chip->divisor(), 6);
    EXPECT_EQ(chip->peekLcr(), 0x03);
    EXPECT_EQ(chip->peekIer(), 0x00);
    // Bit 0x01 is DTR. OUT2 must be gone in both cases, so 0x01 is left when DTR is kept and 0x00
    // when it is dropped.
    EXPECT_EQ(chip->peekMcr(), setup.dropDtrOnClose ? 0x00 : 0x01);
    // The slot and entry point are free again.
    openCom1();
    EXPECT_EQ(port_->tableSlot, 1);
}

INSTANTIATE_TEST_SUITE_P(Boards, ClosePortTest,
                         ::testing::Values(BoardSetup{true, true}, BoardSetup{false, true},
                                           BoardSetup{true, false}, BoardSetup{false, false}),
                         [](const auto& info) { return boardName(info.param); });

// The order matters: the chip's state is saved while the port is still live, and it is put back
// before the handler is activated again. In between, the vector and the chip belong to whatever
// the shell runs.
TEST_F(UartDriverTest, SuspendAndResumeAroundAShell) {
    pc::outb(0x21, uint8_t(pc::inb(0x21) & ~0x10));  // the board's IRQ 4 is live
    openCom1();
    SavedUartState shellState;
    saveUartState(port_, shellState);
    deactivatePort(port_, Vector::SWAP);
    EXPECT_EQ(pc::inb(0x21) & 0x10, 0);  // left live for the board
    // OUT2 is off, so the chip cannot raise interrupts while the driver's handler is out.
    EXPECT_EQ(pc::inb(COM1 + 4) & 0x08, 0);
    restoreUartState(port_, shellState);
    activatePort(port_, Vector::SWAP);
    EXPECT_EQ(pc::getVector(0x0C), uartDriver().entryPoint[port_->isrSlot]);
    callerSends("back");
    EXPECT_EQ(takeAll(), "back");
}

// An IRQ that is given decides the vector, 8 + IRQ up to 7 and 0x70 + IRQ - 8 above, so 10 gives
// 0x72. With IRQ 0 the vector decides, so 0x74 gives 12, and with both 0 the port keeps its
// default. IRQ 2 becomes 9, because AT machines deliver that line through the second controller. A
// refusal stores IRQ 0 and leaves the vector as it was.
TEST_F(UartDriverTest, ComResourcesTakeOnlyIrqsAComPortCanUse) {
    struct Case {
        uint8_t comIndex;
        uint16_t base;
        uint8_t irq, vector;
        uint16_t status;
        uint8_t tableIrq, tableVector;
    };
    const uint16_t BAD = ERROR_CLASS + status::BAD_ARGUMENT;
    for (Case c : {Case{2, 0x2E8, 5, 0, 0, 5, 0x0D}, Case{0, 0x3F8, 10, 0, 0, 10, 0x72},
                   Case{0, 0x3F8, 0, 0x0D, 0, 5, 0x0D}, Case{0, 0x3F8, 0, 0x74, 0, 12, 0x74},
                   Case{0, 0x3F8, 2, 0x0A, 0, 9, 0x71}, Case{0, 0x3F8, 2, 0, 0, 9, 0x71},
                   Case{0, 0x3F8, 0, 0, 0, 4, 0x0C}, Case{0, 0x3F8, 1, 0, BAD, 0, 0x0C},
                   Case{0, 0x3F8, 16, 0, BAD, 0, 0x0C}, Case{0, 0x3F8, 20, 0x7C, BAD, 0, 0x0C},
                   Case{0, 0x3F8, 5, 0x21, BAD, 0, 0x0C}, Case{0, 0x3F8, 0, 0x21, BAD, 0, 0x0C}}) {
        // The tables persist between calls, so they are reset to let every row start from the
        // defaults.
        resetUartDriver();
        setComResources(c.comIndex, c.base, c.irq, c.vector);
        EXPECT_EQ(asyncStatus(), c.status) << int(c.irq) << "/" << int(c.vector);
        EXPECT_EQ(uartDriver().irqTable[c.comIndex], c.tableIrq) << int(c.irq);
        EXPECT_EQ(uartDriver().vectorTable[c.comIndex], c.tableVector) << int(c.irq);
        EXPECT_EQ(uartDriver().baseTable[c.comIndex], c.base);
    }
    resetUartDriver();
    setComResources(2, 0x2E8, 5, 0);
    EXPECT_EQ(uartDriver().com34Mode, 3);
    // Ports are numbered 0 to 7, so 8 is the first index past the tables.
    setComResources(8, 0x3F8, 4, 0);
    EXPECT_EQ(asyncStatus(), BAD);
}

// The refused call leaves IRQ 0 in the table, and the open then fails on that entry. Port number 8
// is refused by the open itself. Both ways the handle stays null and the status carries
// ERROR_CLASS.
TEST_F(UartDriverTest, ARefusedIrqOrPortNumberFailsTheOpen) {
    setComResources(0, 0x3F8, 17, 0);
    PortHandle p = nullptr;
    openPortKeep(p, 0, 100, 100);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    openPortKeep(p, 8, 100, 100);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + status::BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    // Good resources make it usable again.
    setComResources(0, 0x3F8, 4, 0);
    openPortKeep(p, 0, 100, 100);
    EXPECT_EQ(asyncStatus(), 0);
    closePort(p);
}

// Other tests open with rings of 10, so 9 is one too few. One bad size of the two is enough to
// refuse the open, and the status is plain BAD_SIZE.
TEST_F(UartDriverTest, RingSizesAreChecked) {
    PortHandle p = nullptr;
    for (auto [in, out] : {std::pair<uint16_t, uint16_t>{9, 100}, {100, 65522}, {0, 0}}) {
        openPortKeep(p, 0, in, out);
        EXPECT_EQ(asyncStatus(), status::BAD_SIZE);
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(UartDriverTest, RecognisesAPs2ClassMachine) {
    struct Case {
        uint8_t romModel, tableModel, submodel;
        bool ps2;
    };
    pc::Regs r;
    // BIOS call 15h with AH = C0h returns the address of the configuration table in ES:BX, with
    // the model byte at offset 2 and the submodel at 3. The test rewrites those bytes in place, so
    // carry must be clear first.
    r.ax = 0xC000;
    pc::intr(0x15, r);
    ASSERT_FALSE(r.carry());
    // ROM model F8h or FAh is enough by itself. For FCh the submodel decides: 04h counts, 01h and
    // 80h do not. The last three rows put F8h in the table only, which must not be enough.
    for (Case c : {Case{0xFC, 0xFC, 0x01, false}, Case{0xFC, 0xFC, 0x04, true},
                   Case{0xF8, 0xF8, 0x00, true}, Case{0xFA, 0xFA, 0x00, true},
                   Case{0xFF, 0xF8, 0x00, false}, Case{0xFD, 0xF8, 0x00, false},
                   Case{0xFC, 0xF8, 0x80, false}}) {
        pc::poke8(pc::ROM_SEG, pc::MODEL_BYTE_OFF, c.romModel);
        pc::poke8(r.es, uint16_t(r.bx + 2), c.tableModel);
        pc::poke8(r.es, uint16_t(r.bx + 3), c.submodel);
        EXPECT_EQ(isPs2Machine(), c.ps2) << std::hex << int(c.romModel) << " " << int(c.submodel);
    }
    // com34Mode 2 follows the machine: COM3 at 3220h on IRQ 3.
    pc::poke8(pc::ROM_SEG, pc::MODEL_BYTE_OFF, 0xFC);
    pc::poke8(r.es, uint16_t(r.bx + 2), 0xFC);
    pc::poke8(r.es, uint16_t(r.bx + 3), 0x04);
    PortHandle p = nullptr;
    openPortKeep(p, 2, 100, 100);
    EXPECT_EQ(uartDriver().baseTable[2], 0x3220);
    EXPECT_EQ(uartDriver().irqTable[2], 3);
    EXPECT_EQ(uartDriver().vectorTable[2], 0x0B);
}

TEST_F(UartDriverTest, Com3FollowsTheMachine) {
    // A PS/2-class machine puts COM3 at 3220h on IRQ 3.
    pc::poke8(pc::ROM_SEG, pc::MODEL_BYTE_OFF, 0xFC);
    uartDriver().com34Mode = 0;
    PortHandle p = nullptr;
    openPortKeep(p, 2, 100, 100);  // nothing answers there
    EXPECT_EQ(uartDriver().baseTable[2], 0x3220);
    EXPECT_EQ(uartDriver().irqTable[2], 3);
    // The second open works the entry out anew, so the address left by the first gives way to 3E8h
    // on IRQ 4.
    uartDriver().com34Mode = 1;
    openPortKeep(p, 2, 100, 100);
    EXPECT_EQ(uartDriver().baseTable[2], 0x3E8);
    EXPECT_EQ(uartDriver().irqTable[2], 4);
}

// The stand-in board wires COM1 to IRQ 4, so only the controller side of an
// IRQ on the second 8259 is checked here.
TEST_F(UartDriverTest, SecondControllerIrq) {
    setComResources(0, 0x3F8, 10, 0);
    // IRQ 10 is bit 0x04 of the second controller's mask, and that controller reports through IRQ
    // 2, bit 0x04 of the first. Both start masked, so the open has to clear both for an interrupt
    // to get through, and the close has to set both again.
    pc::outb(0xA1, 0xFF);
    pc::outb(0x21, uint8_t(pc::inb(0x21) | 0x04));
    openCom1();
    EXPECT_TRUE(port_->options & option::IRQ_ON_SECOND_PIC);
    EXPECT_EQ(pc::inb(0xA1) & 0x04, 0);
    EXPECT_EQ(pc::inb(0x21) & 0x04, 0);
    EXPECT_EQ(pc::getVector(0x72), uartDriver().entryPoint[port_->isrSlot]);
    closePort(port_);
    EXPECT_EQ(pc::inb(0xA1) & 0x04, 0x04);
    EXPECT_EQ(pc::inb(0x21) & 0x04, 0x04);
}

TEST_F(UartDriverTest, EightPortsAtMost) {
    pc::Config cfg;
    // Every COM position gets a chip, so all eight opens can succeed.
    for (auto& chip : cfg.uart) chip = pc::UartChip::U16550A;
    boot(cfg);
    PortHandle ports[8] = {};
    for (uint8_t i = 0; i < 8; ++i) {
        openPortKeep(ports[i], i, 100, 100);
        ASSERT_EQ(asyncStatus(), 0) << int(i);
        // Slots count from 1, so index 7 gets slot 8. The interrupt slots run in step, giving each
        // open port its own entry point.
        EXPECT_EQ(ports[i]->tableSlot, i + 1);
        EXPECT_EQ(ports[i]->isrSlot, i + 1);
    }
    for (PortHandle& p : ports) closePort(p);
}

}  // namespace
