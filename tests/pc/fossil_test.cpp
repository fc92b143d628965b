// The resident FOSSIL at INT 14h, function by function, over a memory line
// on COM1 (DX = 0).
#include "pc/fossil.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/keyboard.h"
#include "pc/line.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/serial.h"

namespace {

using namespace pc;
using namespace pc::fossil;

constexpr uint16_t BUF_SEG = 0x2000;  // scratch memory for block calls

// Each test gets a freshly booted machine with its own memory line on port 0. The tests play both
// sides: call() and intr() act as the program using the FOSSIL, while `line` acts as the far end.
class FossilTest : public ::testing::Test {
protected:
    void SetUp() override { boot(true); }
    void TearDown() override { shutdown(); }

    // SetUp calls this, and a test may call it again for a machine without the FOSSIL. The raw
    // pointer has to be taken before the move, which leaves the unique_ptr empty; a second boot
    // also replaces `line`.
    void boot(bool withFossil) {
        Config cfg;
        cfg.fossil = withFossil;
        bootForTest(cfg);
        auto l = std::make_unique<MemoryLine>();
        line = l.get();
        attachLine(0, std::move(l));
    }

    // Loads only AX and DX, then returns the registers as the interrupt left them. Functions that
    // also take BX, CX, ES or DI need a Regs filled in by the test itself.
    static Regs call(uint8_t ah, uint8_t al = 0, uint16_t dx = 0) {
        Regs r;
        r.ax = uint16_t((ah << 8) | al);
        r.dx = dx;
        intr(INT_FOSSIL, r);
        return r;
    }
    Regs activate() { return call(fn::INITIALISE); }
    // Bytes fed to the line reach the FOSSIL's buffer at delivery points, so tests pump between
    // feed() and the call that looks for the data.
    void pump(int n = 3) {
        for (int i = 0; i < n; ++i) deliveryPoint();
    }
    // CX tells the driver how much room the caller offers. The 32 bytes at BUF_SEG:0 are first
    // filled with 0xEE, so a byte the driver left alone can be told from one it wrote.
    Regs info(uint16_t cx = info::SIZE, uint16_t dx = 0) {
        Regs r;
        r.ax = uint16_t(fn::DRIVER_INFO << 8);
        r.cx = cx;
        r.dx = dx;
        r.es = BUF_SEG;
        r.di = 0;
        for (uint16_t i = 0; i < 32; ++i) poke8(BUF_SEG, i, 0xEE);
        intr(INT_FOSSIL, r);
        return r;
    }
    // Reads the block that the last info() stored, so info() has to be called again after any
    // change a test wants to see.
    uint16_t infoWord(uint16_t at) { return peek16(BUF_SEG, at); }

    // Not owned: attachLine received the unique_ptr, and this pointer only lets the test feed and
    // inspect the line.
    MemoryLine* line = nullptr;
};

TEST_F(FossilTest, SignatureAnswersAndVectorLayout) {
    Regs r = activate();
    EXPECT_EQ(r.ax, SIGNATURE);
    EXPECT_EQ(r.bl(), MAX_FUNCTION);
    EXPECT_EQ(r.bh(), SPEC_REVISION);
    FarPtr v = getVector(INT_FOSSIL);
    // The signature word lies 6 bytes past the handler's entry point and the highest function
    // number 8 bytes past it, so a program can find the driver by reading memory, without calling
    // the interrupt.
    EXPECT_EQ(peek16(v.seg, uint16_t(v.off + 6)), SIGNATURE);
    EXPECT_EQ(peek8(v.seg, uint16_t(v.off + 8)), MAX_FUNCTION);
    EXPECT_TRUE(line->dtr()) << "activating raises DTR";
    EXPECT_TRUE(fossilPortActive(0));
    EXPECT_EQ(uartOf(0)->line(), nullptr) << "the UART gives the line to the FOSSIL";
}

TEST_F(FossilTest, NoPortAndBadPorts) {
    Regs r = call(fn::INITIALISE, 0, NO_PORT);
    EXPECT_EQ(r.ax, SIGNATURE) << "DX=FFh: set-up without a port";
    EXPECT_FALSE(fossilPortActive(0));
    r = call(fn::INITIALISE, 0, 8);
    EXPECT_NE(r.ax, SIGNATURE) << "there is no ninth port";
}

TEST_F(FossilTest, NoFossilConfiguredMeansNoSignature) {
    boot(false);
    Regs r = activate();
    EXPECT_NE(r.ax, SIGNATURE);
    FarPtr v = getVector(INT_FOSSIL);
    EXPECT_NE(peek16(v.seg, uint16_t(v.off + 6)), SIGNATURE);
}

TEST_F(FossilTest, StatusBits) {
    activate();
    Regs r = call(fn::STATUS);
    // The mask comes to 0x638F: bits 4 to 6 are ignored, along with bits 10 to 12 and 15. As
    // 0x6088 is 0x6000 + 0x80 + 0x08, the remaining bits, RDA among them, must be clear.
    EXPECT_EQ(r.ax & 0x63FF & ~0x0070, 0x6088) << "idle and connected: THRE, TSRE, DCD, bit 3";
    line->feed("x");
    pump();
    r = call(fn::STATUS);
    EXPECT_TRUE(r.ax & status::RDA);
    line->setCarrier(false);
    r = call(fn::STATUS);
    EXPECT_EQ(r.ax & status::DCD, 0);
    EXPECT_TRUE(r.ax & status::ALWAYS) << "bit 3 is set even without carrier";
    line->setCarrier(true);
    // With no room on the line the byte cannot leave. THRE then means that the buffer can take
    // more, TSRE that it is empty, so the first stays set while the second clears.
    line->setRoom(0);
    call(fn::TRANSMIT, 'q');
    r = call(fn::STATUS);
    EXPECT_TRUE(r.ax & status::THRE);
    EXPECT_FALSE(r.ax & status::TSRE) << "a byte waits in the transmit buffer";
}

TEST_F(FossilTest, TransmitAndReceive) {
    activate();
    // The two transmit calls answer differently: TRANSMIT_WAIT returns the port status, TRANSMIT
    // returns 1 when the byte was accepted.
    Regs r = call(fn::TRANSMIT_WAIT, 'A');
    EXPECT_TRUE(r.ax & status::THRE);
    EXPECT_EQ(call(fn::TRANSMIT, 'B').ax, 1);
    pump();
    EXPECT_EQ(line->sent(), "AB");

    line->feed("hi");
    pump();
    // A received byte comes back with AH zero, which keeps even a byte of 0xFF distinct from the
    // 0xFFFF that means nothing is waiting.
    EXPECT_EQ(call(fn::PEEK).ax, 'h');
    EXPECT_EQ(call(fn::PEEK).ax, 'h') << "peeking keeps the byte";
    EXPECT_EQ(call(fn::RECEIVE_WAIT).ax, 'h');
    EXPECT_EQ(call(fn::RECEIVE_WAIT).ax, 'i');
    EXPECT_EQ(call(fn::PEEK).ax, 0xFFFF);
    line->setCarrier(false);
    EXPECT_EQ(call(fn::RECEIVE_WAIT).ax, 0xFFFF) << "no carrier and nothing waiting: no endless wait";
}

TEST_F(FossilTest, TransmitBufferFillsAndRefuses) {
    activate();
    line->setRoom(0);
    size_t accepted = 0;
    while (call(fn::TRANSMIT, 'z').ax == 1 && accepted <= BUFFER_SIZE) ++accepted;
    // The loop's second condition ends it at BUFFER_SIZE + 1 should the driver never refuse, so
    // that mistake fails here instead of hanging the test.
    EXPECT_EQ(accepted, BUFFER_SIZE);
    EXPECT_FALSE(call(fn::STATUS).ax & status::THRE);
    info();
    EXPECT_EQ(infoWord(info::OFREE), 0);
    // Purging discards the waiting bytes rather than sending them: the whole buffer is free again,
    // yet the line has seen nothing.
    call(fn::PURGE_OUTPUT);
    info();
    EXPECT_EQ(infoWord(info::OFREE), BUFFER_SIZE);
    EXPECT_EQ(line->sent(), "");
}

TEST_F(FossilTest, DriverInformationBlock) {
    activate();
    // Blocking the line keeps both transmitted bytes in the output buffer, which gives the
    // BUFFER_SIZE - 2 below; the three bytes fed in give the BUFFER_SIZE - 3.
    line->setRoom(0);
    call(fn::TRANSMIT, '1');
    call(fn::TRANSMIT, '2');
    line->feed("abc");
    pump();
    Regs r = info();
    EXPECT_EQ(r.ax, info::SIZE);
    EXPECT_EQ(infoWord(info::STRSIZ), info::SIZE);
    EXPECT_EQ(peek8(BUF_SEG, info::MAJVER), SPEC_REVISION);
    FarPtr ident = peekFar(BUF_SEG, info::IDENT);
    std::string id;
    // The block holds a far pointer to a zero-terminated string. The limit of 80 ends the copy
    // even if the terminator is missing.
    for (uint16_t i = 0; peek8(ident.seg, uint16_t(ident.off + i)) && i < 80; ++i)
        id.push_back(char(peek8(ident.seg, uint16_t(ident.off + i))));
    EXPECT_EQ(id, IDENT);
    EXPECT_EQ(infoWord(info::IBUFR), BUFFER_SIZE);
    EXPECT_EQ(infoWord(info::IFREE), BUFFER_SIZE - 3);
    EXPECT_EQ(infoWord(info::OBUFR), BUFFER_SIZE);
    EXPECT_EQ(infoWord(info::OFREE), BUFFER_SIZE - 2);
    EXPECT_EQ(peek8(BUF_SEG, info::SWIDTH), 80);
    EXPECT_EQ(peek8(BUF_SEG, info::SHEIGHT), 25);
    EXPECT_EQ(peek8(BUF_SEG, info::BAUD), DEFAULT_LINE);
    EXPECT_EQ(peek8(BUF_SEG, info::SIZE), 0xEE) << "nothing written past the block";
    // A smaller buffer gets as much as fits.
    r = info(6);
    EXPECT_EQ(r.ax, 6);
    EXPECT_EQ(peek8(BUF_SEG, 6), 0xEE);
}

TEST_F(FossilTest, SetLineParameters) {
    activate();
    // 0xE3 is 111 00 0 11 in binary: rate code 7, no parity, one stop bit, 8 data bits. The
    // divisor is 115200 / 9600 = 12, and the low five bits become the line control value 0x03.
    Regs r = call(fn::SET_LINE, 0xE3);  // 9600 bps, 8N1
    EXPECT_NE(r.ax, 0x00E3) << "answers with the status, not the input";
    EXPECT_EQ(line->divisor(), 12);
    EXPECT_EQ(line->lcr(), 0x03);
    // Rate code 000 means 19200 here, so the divisor is 115200 / 19200 = 6.
    call(fn::SET_LINE, 0x1A);  // 19200, even parity, 1 stop, 7 bits
    EXPECT_EQ(line->divisor(), 6);
    EXPECT_EQ(line->lcr(), 0x1A);
    info();
    EXPECT_EQ(peek8(BUF_SEG, info::BAUD), 0x1A);
}

TEST_F(FossilTest, BlockReadAndWrite) {
    activate();
    line->feed("block of input");
    pump();
    Regs r;
    r.ax = uint16_t(fn::READ_BLOCK << 8);
    r.cx = 5;
    r.es = BUF_SEG;
    r.di = 0x100;
    intr(INT_FOSSIL, r);
    EXPECT_EQ(r.ax, 5);
    std::string got;
    for (uint16_t i = 0; i < 5; ++i) got.push_back(char(peek8(BUF_SEG, uint16_t(0x100 + i))));
    EXPECT_EQ(got, "block");
    // AX now holds the count from the first read and must be loaded again; ES and DI are not set
    // anew. Of the 14 bytes fed, 5 are gone, so 9 remain.
    r.ax = uint16_t(fn::READ_BLOCK << 8);
    r.cx = 100;
    intr(INT_FOSSIL, r);
    EXPECT_EQ(r.ax, 9) << "only what is there";

    const char out[] = "written";
    // FarPtr takes the offset first, then the segment: 2000:0200 is linear 0x20200. The length of
    // 7 leaves out the literal's terminating zero.
    writeBlock(FarPtr{0x200, BUF_SEG}.linear(), out, 7);
    // Four bytes go out during the call itself, with no pump; "ten" stays buffered until the line
    // has room again.
    line->setRoom(4);
    r.ax = uint16_t(fn::WRITE_BLOCK << 8);
    r.cx = 7;
    r.di = 0x200;
    intr(INT_FOSSIL, r);
    EXPECT_EQ(r.ax, 7) << "the FOSSIL's buffer takes it all";
    EXPECT_EQ(line->sent(), "writ");
    line->setRoom(MemoryLine::UNLIMITED);
    pump();
    EXPECT_EQ(line->sent(), "written");
}

TEST_F(FossilTest, DtrPurgeFlushAndDeinit) {
    activate();
    call(fn::DTR, 0);
    EXPECT_FALSE(line->dtr());
    EXPECT_EQ(line->dtrDrops(), 1);
    call(fn::DTR, 1);
    EXPECT_TRUE(line->dtr());

    line->feed("stale");
    pump();
    call(fn::PURGE_INPUT);
    EXPECT_EQ(call(fn::PEEK).ax, 0xFFFF);

    call(fn::TRANSMIT, 'f');
    call(fn::FLUSH_OUTPUT);
    EXPECT_EQ(line->sent(), "f");

    call(fn::DEINITIALISE);
    EXPECT_FALSE(fossilPortActive(0));
    EXPECT_TRUE(line->dtr()) << "deinitialising leaves DTR as it is";
    EXPECT_EQ(uartOf(0)->line(), line) << "the UART has its line back";
}

TEST_F(FossilTest, FlushGivesUpWhenTheCallerNeverReads) {
    activate();
    line->setRoom(0);
    call(fn::TRANSMIT, 'w');
    call(fn::FLUSH_OUTPUT);  // bounded: about a minute of machine time
    // TSRE still clear shows that the flush returned with the byte kept in the buffer, neither
    // sent nor discarded.
    EXPECT_FALSE(call(fn::STATUS).ax & status::TSRE);
}

TEST_F(FossilTest, XonXoffOnTransmit) {
    activate();
    // The high four bits are set here and clear in the receive test below; the driver has to
    // accept both forms.
    call(fn::FLOW_CONTROL, 0xF0 | flow::XON_XOFF_TRANSMIT);
    // XOFF must be pumped in before the transmit call, otherwise the byte could leave before the
    // hold takes effect.
    line->feed("\x13");
    pump();
    call(fn::TRANSMIT, 'h');
    pump();
    EXPECT_EQ(line->sent(), "") << "held by XOFF";
    line->feed("\x11");
    pump();
    EXPECT_EQ(line->sent(), "h");
    EXPECT_EQ(call(fn::PEEK).ax, 0xFFFF) << "XON and XOFF are not data";
}

TEST_F(FossilTest, ReceiveFlowHoldsTheFarSide) {
    activate();
    call(fn::FLOW_CONTROL, flow::CTS_RTS | flow::XON_XOFF_RECEIVE);
    // 500 bytes more than the buffer can hold, so some must stay on the line however far the
    // driver reads ahead.
    line->feed(std::string(BUFFER_SIZE + 500, 'r'));
    pump(20);
    EXPECT_FALSE(line->rts()) << "RTS drops at three quarters";
    EXPECT_NE(line->sent().find('\x13'), std::string::npos) << "and XOFF goes out";
    info();
    EXPECT_GT(line->receivable(), 0u) << "the rest waits on the line, nothing lost";
    // Emptying the buffer has to undo both holds, raising RTS and sending XON, or the far side
    // would stay stopped.
    call(fn::PURGE_INPUT);
    EXPECT_TRUE(line->rts());
    EXPECT_NE(line->sent().find('\x11'), std::string::npos);
}

TEST_F(FossilTest, CtrlCAndCtrlKChecking) {
    Regs r;
    r.ax = uint16_t(fn::INITIALISE << 8);
    // With this value in BX, ES:CX gives the address of a flag byte that the driver sets on Ctrl-C
    // or Ctrl-K. The byte is zeroed before the call so that a later nonzero value can only have
    // been stored since.
    r.bx = 0x4F50;
    r.es = BUF_SEG;
    r.cx = 0x300;
    poke8(BUF_SEG, 0x300, 0);
    intr(INT_FOSSIL, r);
    ASSERT_EQ(r.ax, SIGNATURE);
    EXPECT_EQ(call(fn::CTRL_CK, 0x01).ax, 0);
    line->feed("\x03");
    pump();
    EXPECT_EQ(call(fn::CTRL_CK, 0x01).ax, 1);
    EXPECT_EQ(call(fn::CTRL_CK, 0x01).ax, 0) << "reading the flag clears it";
    EXPECT_NE(peek8(BUF_SEG, 0x300), 0) << "the caller's flag byte is set";
    // Bit 0 of AL turns the checking on and bit 1 stops the transmitter. A byte sent while it is
    // stopped is kept, and goes out once AL = 0 releases it.
    call(fn::CTRL_CK, 0x02);  // transmitter off
    call(fn::TRANSMIT, 't');
    pump();
    EXPECT_EQ(line->sent(), "");
    call(fn::CTRL_CK, 0x00);
    pump();
    EXPECT_EQ(line->sent(), "t");
}

TEST_F(FossilTest, KeyboardTimerAndCursor) {
    // No activate() here: the keyboard, timer and cursor functions work without an initialised
    // port.
    EXPECT_EQ(call(fn::KEY_PEEK).ax, 0xFFFF);
    ASSERT_TRUE(keyboardPush(0x1E, 'a'));
    EXPECT_EQ(call(fn::KEY_PEEK).ax, 0x1E61);
    EXPECT_EQ(call(fn::KEY_READ).ax, 0x1E61);
    EXPECT_EQ(call(fn::KEY_PEEK).ax, 0xFFFF);

    Regs r = call(fn::TIMER_INFO);
    // The timer interrupt number, ticks per second and milliseconds per tick: 1000 / 18.2 is about
    // 55.
    EXPECT_EQ(r.al(), 0x1C);
    EXPECT_EQ(r.ah(), 18);
    EXPECT_EQ(r.dx, 55);

    call(fn::SET_CURSOR, 0, 0x0A14);  // row 10, column 20
    EXPECT_EQ(call(fn::GET_CURSOR, 0, 0).dx, 0x0A14);
}

TEST_F(FossilTest, TickChainRunsOnEveryTick) {
    int calls = 0;
    FarPtr routine = installStub([&](Regs&) { ++calls; });
    Regs r;
    // AL = 1 adds the routine at ES:DX to the chain and AL = 0 removes it; AX returns 0 on
    // success.
    r.ax = uint16_t(fn::TICK_CHAIN << 8 | 1);
    r.es = routine.seg;
    r.dx = routine.off;
    intr(INT_FOSSIL, r);
    EXPECT_EQ(r.ax, 0);
    for (int i = 0; i < 3; ++i) idle();  // the manual clock moves a tick per idle
    EXPECT_GE(calls, 2);
    r.ax = uint16_t(fn::TICK_CHAIN << 8 | 0);
    intr(INT_FOSSIL, r);
    EXPECT_EQ(r.ax, 0);
    int before = calls;
    idle();
    EXPECT_EQ(calls, before);
    r.ax = uint16_t(fn::TICK_CHAIN << 8 | 0);
    intr(INT_FOSSIL, r);
    EXPECT_EQ(r.ax, 1) << "removing what is not there fails";
}

TEST_F(FossilTest, UnknownFunctionsLeaveRegistersAlone) {
    Regs r = call(0x40, 0x12, 0x0003);
    EXPECT_EQ(r.ax, 0x4012);
    EXPECT_EQ(r.dx, 0x0003);
}

}  // namespace
