// The UART model against the 8250/16450/16550/16550A datasheet behaviour:
// register cases, interrupt priorities, FIFOs, line and modem status, loopback
// and back-pressure from the line; then the chips on the stand-in PC's bus.
#include "pc/uart.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/line.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/serial.h"
#include "pc/signals.h"

namespace {

using namespace pc;

class UartTest : public ::testing::Test {
protected:
    void make(UartChip chip) {
        uart = std::make_unique<Uart>(chip);
        uart->attach(&line);
        uart->setIrqSink([this](bool level) { irqEdges.push_back(level); });
        uart->write(UartReg::LCR, 0x03);  // 8N1, as every program sets it first
        attachDeltas = uart->read(UartReg::MSR) & Msr::DELTAS;
    }
    void SetUp() override { make(UartChip::U16550A); }

    uint8_t rd(uint8_t reg) { return uart->read(reg); }
    void wr(uint8_t reg, uint8_t v) { uart->write(reg, v); }
    uint8_t iir() { return rd(UartReg::IIR) & Iir::ID_MASK; }
    void fifoOn(uint8_t trigger) { wr(UartReg::FCR, uint8_t(Fcr::ENABLE | Fcr::CLEAR_RX | Fcr::CLEAR_TX | trigger)); }
    void wire(const std::string& s) {
        for (char c : s) uart->receiveFromWire(uint8_t(c));
    }
    std::string drainRbr() {
        std::string got;
        while (rd(UartReg::LSR) & Lsr::DR) got.push_back(char(rd(UartReg::RBR)));
        return got;
    }

    MemoryLine line;
    std::unique_ptr<Uart> uart;
    std::vector<bool> irqEdges;
    uint8_t attachDeltas = 0;
};

TEST_F(UartTest, PowerOnRegisters) {
    EXPECT_EQ(rd(UartReg::IIR), Iir::NO_INTERRUPT);
    EXPECT_EQ(rd(UartReg::LSR), Lsr::THRE | Lsr::TEMT);
    EXPECT_EQ(rd(UartReg::IER), 0);
    EXPECT_EQ(rd(UartReg::MCR), 0);
    Uart fresh(UartChip::U16550A);
    EXPECT_EQ(fresh.read(UartReg::LCR), 0) << "5 data bits until programmed";
    // Plugging in a line with carrier, CTS and DSR up is a change of all three.
    EXPECT_EQ(attachDeltas, Msr::DDCD | Msr::DCTS | Msr::DDSR);
    EXPECT_EQ(rd(UartReg::MSR), Msr::DCD | Msr::CTS | Msr::DSR);
    EXPECT_FALSE(line.dtr());
}

TEST_F(UartTest, ReservedBitsReadAsZero) {
    // What a presence test checks: IER bits 4-7, IIR bits 4-5, MCR bits 5-7.
    wr(UartReg::IER, 0xFF);
    wr(UartReg::MCR, 0xFF);
    EXPECT_EQ(rd(UartReg::IER), 0x0F);
    EXPECT_EQ(rd(UartReg::MCR), 0x1F);
    EXPECT_EQ(rd(UartReg::IIR) & 0x30, 0);
}

struct ChipCase {
    UartChip chip;
    bool scratch;
    uint8_t fifoBits;  // IIR bits 7-6 after FCR C1h
};

// GoogleTest prints a parameter it knows nothing of as a byte dump.
void PrintTo(const ChipCase& c, std::ostream* os) { *os << uartChipName(c.chip); }

class UartChipTest : public UartTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(UartChipTest, ScratchAndFifoIdentify) {
    const ChipCase& c = GetParam();
    make(c.chip);
    wr(UartReg::SCR, 0xF0);
    EXPECT_EQ(rd(UartReg::SCR) == 0xF0, c.scratch);
    wr(UartReg::FCR, 0xC1);
    EXPECT_EQ(rd(UartReg::IIR) & 0xC0, c.fifoBits);
    wr(UartReg::FCR, 0x00);
    EXPECT_EQ(rd(UartReg::IIR) & 0xC0, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, UartChipTest,
                         ::testing::Values(ChipCase{UartChip::U8250B, false, 0x00},
                                           ChipCase{UartChip::U16450, true, 0x00},
                                           ChipCase{UartChip::U16550, true, Iir::FIFO_UNUSABLE},
                                           ChipCase{UartChip::U16550A, true, Iir::FIFO_ENABLED}),
                         [](const auto& info) { return std::string("U") + uartChipName(info.param.chip); });

TEST_F(UartTest, DivisorLatchAndLineSettings) {
    wr(UartReg::LCR, Lcr::DLAB);
    wr(UartReg::DLL, 0x0C);
    wr(UartReg::DLM, 0x00);
    EXPECT_EQ(rd(UartReg::DLL), 0x0C);
    EXPECT_EQ(rd(UartReg::DLM), 0x00);
    EXPECT_EQ(line.divisor(), 0) << "applied only when the latch closes";
    wr(UartReg::LCR, 0x03);
    EXPECT_EQ(line.divisor(), 0x0C);
    EXPECT_EQ(line.lcr(), 0x03);
    // With DLAB clear offsets 0 and 1 are RBR/THR and IER again.
    wr(UartReg::IER, 0x05);
    EXPECT_EQ(rd(UartReg::IER), 0x05);
    EXPECT_EQ(uart->divisor(), 0x0C);
}

TEST_F(UartTest, InterruptPriorityOrder) {
    // All four causes pending at once; each clear reveals the next one.
    wr(UartReg::IER, Ier::RDA | Ier::THRE | Ier::RLS | Ier::MS);
    wire("ab");  // no FIFO: the second byte overruns
    line.setCarrier(false);
    uart->pump();
    EXPECT_EQ(iir(), Iir::RLS);
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::OE, Lsr::OE);
    EXPECT_EQ(iir(), Iir::RDA);
    EXPECT_EQ(rd(UartReg::RBR), 'b');
    EXPECT_EQ(iir(), Iir::THRE);
    EXPECT_EQ(iir(), Iir::MODEM_STATUS) << "reading IIR acknowledged THRE";
    EXPECT_EQ(rd(UartReg::MSR) & Msr::DDCD, Msr::DDCD);
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
}

TEST_F(UartTest, ThreHiddenByHigherPriorityStaysPending) {
    wr(UartReg::IER, Ier::RDA | Ier::THRE);
    wire("x");
    EXPECT_EQ(iir(), Iir::RDA);  // this read must not acknowledge THRE
    EXPECT_EQ(iir(), Iir::RDA);
    rd(UartReg::RBR);
    EXPECT_EQ(iir(), Iir::THRE);
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
}

TEST_F(UartTest, ThreClearedByThrWriteAndRearmedByIer) {
    wr(UartReg::IER, Ier::THRE);
    EXPECT_EQ(iir(), Iir::THRE) << "enabling THRE with THR empty raises it";
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
    wr(UartReg::IER, Ier::THRE);  // no rising edge: stays acknowledged
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
    wr(UartReg::IER, 0);
    wr(UartReg::IER, Ier::THRE);  // the toggle drivers use to re-arm
    EXPECT_EQ(iir(), Iir::THRE);
    wr(UartReg::THR, 'A');  // sent at once: THR empty again, THRE pending again
    EXPECT_EQ(line.sent(), "A");
    EXPECT_EQ(iir(), Iir::THRE);
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
}

TEST_F(UartTest, FifoDelaysTheThreOfALoneByteByACharacterTime) {
    fifoOn(Fcr::TRIGGER_1);
    wr(UartReg::IER, Ier::THRE);
    EXPECT_EQ(iir(), Iir::THRE) << "the first interrupt after a FIFO change is at once";
    wr(UartReg::THR, 'A');
    EXPECT_EQ(line.sent(), "A");
    EXPECT_TRUE(rd(UartReg::LSR) & Lsr::THRE) << "the bit is not delayed, only the interrupt";
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
    uart->characterTimePassed();
    EXPECT_EQ(iir(), Iir::THRE);
    // A burst (two or more since the last interrupt) interrupts at once.
    wr(UartReg::THR, 'B');
    wr(UartReg::THR, 'C');
    EXPECT_EQ(iir(), Iir::THRE);
    EXPECT_EQ(line.sent(), "ABC");
    // Without the FIFO every byte interrupts at once.
    wr(UartReg::FCR, 0);
    EXPECT_EQ(iir(), Iir::THRE);
    wr(UartReg::THR, 'D');
    EXPECT_EQ(iir(), Iir::THRE);
}

TEST_F(UartTest, FifoTriggerLevels) {
    const struct {
        uint8_t fcr;
        size_t level;
    } cases[] = {{Fcr::TRIGGER_1, 1}, {Fcr::TRIGGER_4, 4}, {Fcr::TRIGGER_8, 8}, {Fcr::TRIGGER_14, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        make(UartChip::U16550A);
        wr(UartReg::IER, Ier::RDA);
        fifoOn(c.fcr);
        wire(std::string(c.level - 1, 'x'));
        EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
        wire("y");
        EXPECT_EQ(iir(), Iir::RDA);
        EXPECT_EQ(rd(UartReg::IIR) & 0xC0, Iir::FIFO_ENABLED);
        rd(UartReg::RBR);
        EXPECT_EQ(iir(), Iir::NO_INTERRUPT) << "below the trigger again";
    }
}

TEST_F(UartTest, CharacterTimeoutBelowTrigger) {
    wr(UartReg::IER, Ier::RDA);
    fifoOn(Fcr::TRIGGER_14);
    wire("abc");
    uart->pump();
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT) << "the bytes just arrived";
    uart->pump();
    EXPECT_EQ(iir(), Iir::CHAR_TIMEOUT);
    EXPECT_EQ(rd(UartReg::RBR), 'a');
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT) << "reading RBR resets the timeout";
    uart->pump();
    uart->pump();
    EXPECT_EQ(iir(), Iir::CHAR_TIMEOUT);
    EXPECT_EQ(drainRbr(), "bc");
    uart->pump();
    uart->pump();
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT) << "no timeout with an empty FIFO";
}

TEST_F(UartTest, OverrunWithoutFifoKeepsNewestByte) {
    make(UartChip::U16450);
    wire("12");
    uint8_t lsr = rd(UartReg::LSR);
    EXPECT_TRUE(lsr & Lsr::OE);
    EXPECT_TRUE(lsr & Lsr::DR);
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::OE, 0) << "reading LSR clears OE";
    EXPECT_EQ(drainRbr(), "2");
}

TEST_F(UartTest, OverrunWithFifoLosesSeventeenthByte) {
    fifoOn(Fcr::TRIGGER_1);
    std::string sixteen = "0123456789ABCDEF";
    wire(sixteen);
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::OE, 0);
    wire("!");
    EXPECT_TRUE(rd(UartReg::LSR) & Lsr::OE);
    EXPECT_EQ(drainRbr(), sixteen);
}

TEST_F(UartTest, LineBytesAreWorkOnlyWhileInputIsTaken) {
    // With interrupts off the pump takes no input, so bytes waiting on the
    // line give it nothing to do until they are on again; bytes in the chip
    // itself always do.
    line.feed("ZACK");
    EXPECT_FALSE(uart->hasPendingWork(LineInput::HOLD));
    EXPECT_TRUE(uart->hasPendingWork(LineInput::TAKE));
    uart->pump(LineInput::TAKE);
    EXPECT_TRUE(uart->hasPendingWork(LineInput::HOLD)) << "the bytes now sit in the receiver";
}

TEST_F(UartTest, NoOverrunFromLineWhileProgramReads) {
    // Bytes from a line enter as the receiver has room; nothing is lost
    // however much the caller sends at once.
    make(UartChip::U16450);
    std::string text(300, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    line.feed(text);
    std::string got;
    for (int i = 0; i < 1000 && got.size() < text.size(); ++i) {
        uart->pump();
        got += drainRbr();
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::OE, 0);
}

TEST_F(UartTest, LineErrorsBelongToTheByteAtTheTop) {
    wr(UartReg::IER, Ier::RLS);
    fifoOn(Fcr::TRIGGER_1);
    uart->receiveFromWire('a');
    uart->receiveFromWire('b', Lsr::PE);
    uint8_t lsr = rd(UartReg::LSR);
    EXPECT_EQ(lsr & Lsr::ERRORS, 0) << "the bad byte is not at the top yet";
    EXPECT_TRUE(lsr & Lsr::FIFO_ERROR);
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
    EXPECT_EQ(rd(UartReg::RBR), 'a');
    EXPECT_EQ(iir(), Iir::RLS);
    lsr = rd(UartReg::LSR);
    EXPECT_TRUE(lsr & Lsr::PE);
    EXPECT_EQ(rd(UartReg::RBR), 'b');
    EXPECT_EQ(rd(UartReg::LSR) & (Lsr::PE | Lsr::FIFO_ERROR), 0);
    uart->receiveFromWire(0, Lsr::BI | Lsr::FE);
    EXPECT_EQ(rd(UartReg::LSR) & (Lsr::BI | Lsr::FE), Lsr::BI | Lsr::FE);
}

TEST_F(UartTest, ModemStatusDeltasSetOnChangeClearedOnRead) {
    wr(UartReg::IER, Ier::MS);
    line.setLines({false, true, false, true});  // DCD off, DSR off, RI on
    uart->pump();
    EXPECT_EQ(iir(), Iir::MODEM_STATUS);
    EXPECT_EQ(rd(UartReg::MSR), Msr::DDCD | Msr::DDSR | Msr::CTS | Msr::RI) << "RI rising is no TERI";
    EXPECT_EQ(rd(UartReg::MSR), Msr::CTS | Msr::RI);
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
    line.setLines({false, true, false, false});
    uart->pump();
    EXPECT_EQ(rd(UartReg::MSR), Msr::TERI | Msr::CTS) << "RI trailing edge";
}

TEST_F(UartTest, LoopbackWiresTxToRxAndMcrToMsr) {
    wr(UartReg::MCR, Mcr::LOOP);
    rd(UartReg::MSR);  // forget the deltas of switching over
    wr(UartReg::THR, 'Q');
    EXPECT_EQ(rd(UartReg::RBR), 'Q');
    EXPECT_EQ(line.sent(), "") << "nothing reaches the connector";
    wr(UartReg::MCR, Mcr::LOOP | Mcr::DTR | Mcr::RTS | Mcr::OUT1 | Mcr::OUT2);
    EXPECT_EQ(rd(UartReg::MSR), Msr::CTS | Msr::DSR | Msr::RI | Msr::DCD | Msr::DCTS | Msr::DDSR | Msr::DDCD);
    wr(UartReg::MCR, Mcr::LOOP | Mcr::DTR | Mcr::RTS | Mcr::OUT2);
    EXPECT_EQ(rd(UartReg::MSR), Msr::CTS | Msr::DSR | Msr::DCD | Msr::TERI);
    EXPECT_FALSE(line.dtr()) << "the line keeps the modem outputs it had";
    EXPECT_FALSE(line.binary()) << "OUT1 in loopback is RI, not the line's switch";
    // Overrun in loopback: a program that never reads RBR.
    wr(UartReg::THR, '1');
    wr(UartReg::THR, '2');
    EXPECT_TRUE(rd(UartReg::LSR) & Lsr::OE);
}

TEST_F(UartTest, Out2GatesTheIrqLine) {
    wr(UartReg::IER, Ier::THRE);
    EXPECT_EQ(iir(), Iir::THRE);
    wr(UartReg::IER, 0);
    wr(UartReg::IER, Ier::THRE);
    EXPECT_FALSE(uart->irqLevel()) << "pending, but OUT2 is low";
    EXPECT_TRUE(irqEdges.empty() || !irqEdges.back());
    wr(UartReg::MCR, Mcr::OUT2);
    EXPECT_TRUE(uart->irqLevel());
    EXPECT_EQ(irqEdges.back(), true);
    rd(UartReg::IIR);  // acknowledges THRE
    EXPECT_FALSE(uart->irqLevel());
    // The IER toggle drivers use gives a fresh rising edge.
    wr(UartReg::IER, 0);
    wr(UartReg::IER, Ier::THRE);
    EXPECT_TRUE(uart->irqLevel());
}

TEST_F(UartTest, DtrAndRtsReachTheLine) {
    wr(UartReg::MCR, Mcr::DTR | Mcr::RTS | Mcr::OUT2);
    EXPECT_TRUE(line.dtr());
    EXPECT_TRUE(line.rts());
    wr(UartReg::MCR, Mcr::RTS | Mcr::OUT2);
    EXPECT_FALSE(line.dtr());
    EXPECT_EQ(line.dtrDrops(), 1);
    wr(UartReg::MCR, Mcr::DTR | Mcr::RTS | Mcr::OUT1 | Mcr::OUT2);
    EXPECT_TRUE(line.binary()) << "OUT1 is the line device's binary switch";
    wr(UartReg::MCR, Mcr::DTR | Mcr::RTS | Mcr::OUT2);
    EXPECT_FALSE(line.binary());
}

TEST_F(UartTest, BackPressureKeepsThreLow) {
    make(UartChip::U16450);
    line.setRoom(2);
    wr(UartReg::THR, '1');
    wr(UartReg::THR, '2');
    wr(UartReg::THR, '3');  // into the shift register, which cannot empty
    uint8_t lsr = rd(UartReg::LSR);
    EXPECT_TRUE(lsr & Lsr::THRE);
    EXPECT_FALSE(lsr & Lsr::TEMT);
    wr(UartReg::THR, '4');  // THR now holds it
    for (int i = 0; i < 10; ++i) uart->pump();
    EXPECT_EQ(rd(UartReg::LSR) & (Lsr::THRE | Lsr::TEMT), 0);
    EXPECT_EQ(line.sent(), "12");
    wr(UartReg::IER, Ier::THRE);
    EXPECT_EQ(iir(), Iir::NO_INTERRUPT);
    line.setRoom(MemoryLine::UNLIMITED);  // the caller reads again
    uart->pump();
    EXPECT_EQ(line.sent(), "1234");
    EXPECT_EQ(rd(UartReg::LSR) & (Lsr::THRE | Lsr::TEMT), Lsr::THRE | Lsr::TEMT);
    EXPECT_EQ(iir(), Iir::THRE);
}

TEST_F(UartTest, FifoTransmitHoldsSixteenUnderBackPressure) {
    line.setRoom(0);
    fifoOn(Fcr::TRIGGER_1);
    for (int i = 0; i < 20; ++i) wr(UartReg::THR, uint8_t('a' + i));
    EXPECT_EQ(uart->txLevel(), UART_FIFO_DEPTH + 1) << "FIFO full plus the shift register";
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::THRE, 0);
    line.setRoom(MemoryLine::UNLIMITED);
    uart->pump();
    EXPECT_EQ(line.sent(), "abcdefghijklmnopq") << "bytes written to a full FIFO are lost";
}

TEST_F(UartTest, WordLengthMasksData) {
    wr(UartReg::LCR, 0x02);  // 7 data bits
    wr(UartReg::THR, 0xC1);
    EXPECT_EQ(line.sent(), "A");
    uart->receiveFromWire(0xE2);
    EXPECT_EQ(rd(UartReg::RBR), 0x62);
}

TEST_F(UartTest, BreakHoldsTheLineSpacing) {
    wr(UartReg::LCR, 0x03 | Lcr::BREAK);
    EXPECT_TRUE(line.breakOn());
    wr(UartReg::THR, 'x');
    wr(UartReg::LCR, 0x03);
    EXPECT_FALSE(line.breakOn());
    EXPECT_EQ(line.sent(), "");
}

TEST_F(UartTest, ChipsWithoutFifoIgnoreFcr) {
    make(UartChip::U8250B);
    wire("z");
    wr(UartReg::FCR, Fcr::ENABLE | Fcr::CLEAR_RX);
    EXPECT_EQ(rd(UartReg::RBR), 'z');
    EXPECT_EQ(rd(UartReg::IIR), Iir::NO_INTERRUPT);
}

TEST_F(UartTest, FifoClearBits) {
    fifoOn(Fcr::TRIGGER_1);
    wire("abc");
    wr(UartReg::FCR, Fcr::ENABLE | Fcr::CLEAR_RX);
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::DR, 0);
    wire("d");
    wr(UartReg::FCR, 0);  // switching the FIFO off empties it as well
    EXPECT_EQ(rd(UartReg::LSR) & Lsr::DR, 0);
}

TEST_F(UartTest, DetachedConnectorShowsNothing) {
    uart->attach(nullptr);
    EXPECT_EQ(rd(UartReg::MSR) & 0xF0, 0);
    wr(UartReg::THR, 'x');  // vanishes
    EXPECT_EQ(rd(UartReg::LSR) & (Lsr::THRE | Lsr::TEMT), Lsr::THRE | Lsr::TEMT);
}

}  // namespace

// ---- the UARTs on the stand-in PC's bus ------------------------------------------

namespace {

using namespace pc;

// A string write to THR must leave the chip exactly as the same bytes
// written one by one: what reached the line, what waits, what was lost,
// LSR, IIR and the interrupt request the controller latched, before and
// after a character time. Each case runs twice, byte by byte and as a block.
struct BlockCase {
    UartChip chip;
    bool fifo;
    uint8_t lcr;        // 8N1, 7N1 (masked words), or with break
    bool loopback;
    size_t lineRoom;    // bytes the line takes before it refuses
    int writtenBefore;  // single writes ahead of the block (THRE's history)
    size_t length;
};

struct ChipSide {
    MemoryLine line;
    Uart uart{UartChip::U16550A};
    bool level = false, latched = false;  // the IRQ input as an edge-triggered 8259 sees it

    explicit ChipSide(const BlockCase& c) : uart(c.chip) {
        uart.attach(&line);
        uart.setIrqSink([this](bool high) {
            if (high && !level) latched = true;
            if (!high) latched = false;  // withdrawn before the acknowledge
            level = high;
        });
        uart.write(UartReg::LCR, c.lcr);
        uart.write(UartReg::MCR, uint8_t(Mcr::OUT2 | (c.loopback ? Mcr::LOOP : 0)));
        if (c.fifo) uart.write(UartReg::FCR, Fcr::ENABLE | Fcr::CLEAR_TX | Fcr::TRIGGER_14);
        uart.write(UartReg::IER, Ier::THRE);
        uart.read(UartReg::IIR);  // the THRE of the IER write, acknowledged
        for (int i = 0; i < c.writtenBefore; ++i) uart.write(UartReg::THR, uint8_t(0xA0 + i));
        // The controller has taken any request so far; a line still high
        // must fall and rise again to make a new one.
        latched = false;
        line.setRoom(c.lineRoom);
    }
    // Reads LSR and then IIR (which takes a THRE), in this order.
    std::string state() {
        std::string s = line.sent() + "|tx " + std::to_string(uart.txLevel());
        s += " irq " + std::to_string(level) + std::to_string(latched);
        s += " lsr " + std::to_string(uart.read(UartReg::LSR));
        s += " iir " + std::to_string(uart.read(UartReg::IIR));
        return s + " rx " + std::to_string(uart.rxLevel());
    }
};

std::string blockCaseText(const BlockCase& c) {
    std::string n = std::string(c.chip == UartChip::U16450 ? "u16450" : "u16550a") + (c.fifo ? "_fifo" : "");
    if (c.lcr != 0x03) n += c.lcr & Lcr::BREAK ? "_break" : "_7bit";
    if (c.loopback) n += "_loop";
    n += "_room" + (c.lineRoom == MemoryLine::UNLIMITED ? std::string("All") : std::to_string(c.lineRoom));
    return n + "_after" + std::to_string(c.writtenBefore) + "_len" + std::to_string(c.length);
}

std::string blockCaseName(const ::testing::TestParamInfo<BlockCase>& info) { return blockCaseText(info.param); }
void PrintTo(const BlockCase& c, std::ostream* os) { *os << blockCaseText(c); }

std::vector<BlockCase> blockCases() {
    std::vector<BlockCase> cases;
    for (auto [chip, fifo] : {std::pair{UartChip::U16450, false}, std::pair{UartChip::U16550A, false},
                              std::pair{UartChip::U16550A, true}})
        for (size_t room : {MemoryLine::UNLIMITED, size_t(0), size_t(1), size_t(9)})
            for (int before : {0, 1, 2})
                for (size_t len : {1, 2, 3, 16, 17, 40})
                    cases.push_back(BlockCase{chip, fifo, 0x03, false, room, before, len});
    // Bytes that cannot go to the line as they are.
    for (size_t len : {3, 20}) {
        cases.push_back(BlockCase{UartChip::U16550A, true, 0x02, false, MemoryLine::UNLIMITED, 1, len});
        cases.push_back(BlockCase{UartChip::U16550A, true, 0x03 | Lcr::BREAK, false, 4, 0, len});
        cases.push_back(BlockCase{UartChip::U16550A, true, 0x03, true, MemoryLine::UNLIMITED, 0, len});
    }
    return cases;
}

class UartBlockWriteTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(UartBlockWriteTest, SameAsByteByByte) {
    const BlockCase& c = GetParam();
    std::vector<uint8_t> data(c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 1);
    ChipSide bytes(c), block(c);
    for (uint8_t b : data) bytes.uart.write(UartReg::THR, b);
    block.uart.writeBlock(UartReg::THR, data.data(), data.size());
    EXPECT_EQ(block.state(), bytes.state());
    bytes.uart.characterTimePassed();
    block.uart.characterTimePassed();
    EXPECT_EQ(block.state(), bytes.state()) << "after a character time";
    bytes.line.setRoom(MemoryLine::UNLIMITED);
    block.line.setRoom(MemoryLine::UNLIMITED);
    bytes.uart.pump();
    block.uart.pump();
    EXPECT_EQ(block.state(), bytes.state()) << "after the line took the rest";
}

INSTANTIATE_TEST_SUITE_P(Cases, UartBlockWriteTest, ::testing::ValuesIn(blockCases()), blockCaseName);

// The cause IIR reports is worked out when the chip changes, not when IIR is
// read: after every access, pump and line event it must equal the cause
// worked out from the registers, and the IRQ output must follow it. Each
// case drives one chip set-up through a long fixed-seed stream of mixed
// operations, so register sequences no hand-written test names come by.
struct CauseCase {
    UartChip chip;
    uint8_t fcr;  // written after the line settings (ignored below the 16550)
    uint32_t seed;
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << uartChipName(c.chip) << " fcr " << int(c.fcr) << " seed " << c.seed;
}

class UartCauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(UartCauseTest, CachedCauseMatchesTheRegisters) {
    const CauseCase& c = GetParam();
    MemoryLine line;
    Uart uart(c.chip);
    uart.attach(&line);
    bool level = false;
    uart.setIrqSink([&](bool high) { level = high; });
    uart.write(UartReg::LCR, 0x03);
    uart.write(UartReg::FCR, c.fcr);
    uint32_t x = c.seed;
    auto next = [&x](uint32_t n) {  // xorshift32: the same stream on every run
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    };
    const uint8_t block[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r'};
    for (int step = 0; step < 4000; ++step) {
        const uint32_t op = next(16);
        const uint8_t reg = uint8_t(next(UartReg::COUNT));
        switch (op) {
            case 0: case 1: case 2: case 3: uart.read(reg); break;
            case 4: uart.read(UartReg::IIR); break;
            case 5: uart.read(UartReg::LSR); break;
            case 6: {
                // IER, MCR and LCR values a driver writes, now and then any byte.
                static constexpr uint8_t IERS[] = {0, Ier::RDA | Ier::RLS | Ier::MS, 0x0F, Ier::THRE};
                static constexpr uint8_t MCRS[] = {Mcr::OUT2 | Mcr::DTR | Mcr::RTS, Mcr::OUT2, 0, Mcr::OUT2 | Mcr::LOOP | 0x07};
                static constexpr uint8_t LCRS[] = {0x03, 0x02, 0x03 | Lcr::BREAK, 0x03 | Lcr::DLAB};
                const uint8_t pick = uint8_t(next(4));
                if (reg == UartReg::IER) uart.write(reg, IERS[pick]);
                else if (reg == UartReg::MCR) uart.write(reg, MCRS[pick]);
                else if (reg == UartReg::LCR) uart.write(reg, LCRS[pick]);
                else if (reg == UartReg::FCR) uart.write(reg, c.fcr | (pick == 0 ? Fcr::CLEAR_RX : 0));
                else uart.write(reg, uint8_t(next(256)));
                break;
            }
            case 7: uart.write(UartReg::THR, uint8_t(next(256))); break;
            case 8: uart.writeBlock(UartReg::THR, block, 1 + next(sizeof block)); break;
            case 9: uart.receiveFromWire(uint8_t(next(256)), next(4) == 0 ? Lsr::FE : 0); break;
            case 10: line.feed(std::string(1 + next(20), 'x')); break;
            case 11: uart.pump(next(2) ? LineInput::TAKE : LineInput::HOLD); break;
            case 12: uart.characterTimePassed(); break;
            case 13: line.setRoom(next(3) == 0 ? MemoryLine::UNLIMITED : next(4)); break;
            case 14: line.setLines(ModemLines{next(2) == 0, next(2) == 0, next(2) == 0, next(2) == 0}); break;
            default: uart.read(UartReg::MSR); break;
        }
        ASSERT_EQ(uart.interruptCause(), uart.interruptCauseFromRegisters()) << "step " << step << ", op " << op;
        const bool expected = (uart.peekMcr() & Mcr::OUT2) && uart.interruptCause() != Iir::NO_INTERRUPT;
        ASSERT_EQ(uart.irqLevel(), expected) << "step " << step << ", op " << op;
        ASSERT_EQ(level, expected) << "the sink saw every change; step " << step << ", op " << op;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, UartCauseTest,
                         ::testing::Values(CauseCase{UartChip::U8250B, 0, 1}, CauseCase{UartChip::U16450, 0, 2},
                                           CauseCase{UartChip::U16550A, 0, 3},
                                           CauseCase{UartChip::U16550A, Fcr::ENABLE | Fcr::TRIGGER_1, 4},
                                           CauseCase{UartChip::U16550A, Fcr::ENABLE | Fcr::TRIGGER_8, 5},
                                           CauseCase{UartChip::U16550A, Fcr::ENABLE | Fcr::TRIGGER_14, 6},
                                           CauseCase{UartChip::U16550, Fcr::ENABLE | Fcr::TRIGGER_4, 7}));

// A string write to a register other than THR is n writes to it.
TEST(UartBlockWrite, OtherRegistersTakeEachByte) {
    Uart uart(UartChip::U16550A);
    const uint8_t values[] = {0x11, 0x22, 0x5A};
    uart.writeBlock(UartReg::SCR, values, sizeof values);
    EXPECT_EQ(uart.read(UartReg::SCR), 0x5A);
    uart.write(UartReg::LCR, Lcr::DLAB);
    uart.writeBlock(UartReg::DLL, values, 2);
    EXPECT_EQ(uart.divisor(), 0x22) << "with DLAB set, offset 0 is the divisor latch";
}

class SerialBusTest : public ::testing::Test {
protected:
    void boot(Config cfg = Config{}) {
        bootForTest(cfg);
        auto l = std::make_unique<MemoryLine>();
        line = l.get();
        attachLine(0, std::move(l));
    }
    void SetUp() override { boot(); }
    void TearDown() override { shutdown(); }
    MemoryLine* line = nullptr;
};

TEST_F(SerialBusTest, PortsAtTheirBasesAndInTheBiosDataArea) {
    Config cfg;
    cfg.uart = {UartChip::U16550A, UartChip::U8250B, UartChip::NONE, UartChip::U16450,
                UartChip::U16550A, UartChip::NONE,   UartChip::NONE, UartChip::NONE};
    boot(cfg);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 0), 0x3F8);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 2), 0x2F8);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 4), 0) << "no chip on COM3";
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 6), 0x2E8);
    outb(0x3F8 + UartReg::SCR, 0x5A);
    EXPECT_EQ(inb(0x3F8 + UartReg::SCR), 0x5A);
    outb(0x2F8 + UartReg::SCR, 0x5A);
    EXPECT_NE(inb(0x2F8 + UartReg::SCR), 0x5A) << "an 8250B has no scratch register";
    EXPECT_EQ(inb(0x3E8 + UartReg::LSR), 0xFF) << "nothing answers at COM3";
    outb(0x4220 + UartReg::SCR, 0x33);
    EXPECT_EQ(inb(0x4220 + UartReg::SCR), 0x33) << "COM5 at its multiport base";
    EXPECT_NE(lineOf(5), nullptr) << "every port has a line, chip or not";
    EXPECT_EQ(uartOf(5), nullptr);
}

TEST_F(SerialBusTest, BootLeavesThePortAt8N1) {
    EXPECT_EQ(inb(0x3F8 + UartReg::LCR), 0x03);
    outb(0x3F8 + UartReg::LCR, Lcr::DLAB);
    EXPECT_EQ(inb(0x3F8 + UartReg::DLL), 1);
    outb(0x3F8 + UartReg::LCR, 0x03);
}

TEST_F(SerialBusTest, ReceivedByteInterruptsThroughThePic) {
    std::string got;
    setVector(0x0C, installStub([&](Regs&) {
                  while (inb(0x3F8 + UartReg::LSR) & Lsr::DR) got.push_back(char(inb(0x3F8)));
                  outb(pic::MASTER_CMD, pic::cmd::EOI);
              }));
    outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) & ~0x10));
    outb(0x3F8 + UartReg::IER, Ier::RDA);
    line->feed("ring");
    for (int i = 0; i < 20 && got.size() < 4; ++i) deliveryPoint();
    EXPECT_EQ(got, "") << "OUT2 low: the IRQ never reaches the PIC";
    outb(0x3F8 + UartReg::MCR, Mcr::OUT2 | Mcr::DTR | Mcr::RTS);
    for (int i = 0; i < 20 && got.size() < 4; ++i) deliveryPoint();
    EXPECT_EQ(got, "ring");
}

TEST_F(SerialBusTest, StringOutputReachesTheLineAsOneRun) {
    outb(0x3F8 + UartReg::FCR, Fcr::ENABLE | Fcr::CLEAR_TX);
    const std::string text = "sixteen bytes!!!";
    outsb(0x3F8 + UartReg::THR, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(line->sent(), text);
    EXPECT_EQ(inb(0x3F8 + UartReg::LSR) & (Lsr::THRE | Lsr::TEMT), Lsr::THRE | Lsr::TEMT);
}

TEST_F(SerialBusTest, RewiredIrq) {
    int hits = 0;
    setVector(0x72, installStub([&](Regs&) {
                  inb(0x3F8 + UartReg::IIR);
                  ++hits;
                  outb(pic::SLAVE_CMD, pic::cmd::EOI);
                  outb(pic::MASTER_CMD, pic::cmd::EOI);
              }));
    wireCom(0, 0x3F8, 10);
    outb(pic::SLAVE_DATA, uint8_t(inb(pic::SLAVE_DATA) & ~0x04));
    outb(0x3F8 + UartReg::MCR, Mcr::OUT2);
    outb(0x3F8 + UartReg::IER, Ier::THRE);
    for (int i = 0; i < 5; ++i) deliveryPoint();
    EXPECT_EQ(hits, 1);
}

TEST_F(SerialBusTest, SighupDropsAnInheritedLinesCarrier) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string error;
    LineSetting setting;
    setting.kind = "fd";
    setting.arg = std::to_string(fds[0]);
    LineBackend* l = attachLine(0, makeLine(setting, 0, error));
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(inb(0x3F8 + UartReg::MSR) & Msr::DCD);
    simulateSignal(SIGHUP);
    for (int i = 0; i < 100; ++i) deliveryPoint();
    EXPECT_EQ(inb(0x3F8 + UartReg::MSR) & (Msr::DCD | Msr::DDCD), Msr::DDCD);
    shutdown();
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
