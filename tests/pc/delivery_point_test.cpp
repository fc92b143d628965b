// What a delivery point costs when nothing is pending, and that the work it
// skips (reading host time, polling, the tick, quiet pumps) still happens
// soon enough.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/line.h"
#include "pc/line_fd.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/serial.h"
#include "pc/uart.h"

namespace {

using namespace pc;

constexpr uint16_t IDLE_PORT = 0x80;  // the POST diagnostic port: nobody answers
constexpr uint16_t COM1 = 0x3F8;
constexpr int ACCESSES = 3200;

// Counts reads of the wall clock the REAL kind of clock is built on, so a
// test can see how often the BIOS tick was refreshed.
int64_t gWallReads = 0;
int64_t countedWall() {
    ++gWallReads;
    return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

class DeliveryPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        bootForTest();
        gWallReads = 0;
        clockSetHostSource(nullptr, countedWall);
        clockUseReal();
    }
    void TearDown() override {
        clockSetHostSource(nullptr, nullptr);
        shutdown();
    }
    static void portAccesses(int n) {
        for (int i = 0; i < n; ++i) inb(IDLE_PORT);
    }
};

TEST_F(DeliveryPointTest, QuietPortAccessesReadTheHostClockOnlyNowAndThen) {
    portAccesses(128);  // settle into the dense rhythm
    const uint64_t reads = hostStats().hostTimeReads, samples = hostSamples();
    const int64_t wall = gWallReads;
    portAccesses(ACCESSES);
    // Every 64th at the dense rate; a loaded machine may slow a window down
    // and make a few of them read at every access, hence the margin.
    EXPECT_LT(hostStats().hostTimeReads - reads, uint64_t(ACCESSES / 4));
    EXPECT_GE(hostSamples() - samples, uint64_t(ACCESSES / 64) - 1) << "time is still read";
    EXPECT_LE(gWallReads - wall, int64_t(hostSamples() - samples) + 2)
        << "the BIOS tick is refreshed at most once per reading of host time";
}

TEST_F(DeliveryPointTest, OnAManualClockEveryDeliveryPointReadsTime) {
    clockUseManual(DateTime{});
    const uint64_t samples = hostSamples(), points = hostStats().deliveryPoints;
    portAccesses(100);
    EXPECT_EQ(hostSamples() - samples, hostStats().deliveryPoints - points);
}

TEST_F(DeliveryPointTest, QuietPumpsRunOnNewsOrWhenAsked) {
    int quiet = 0, every = 0;
    addPump([&] { ++quiet; }, PumpMode::ON_NEWS);
    addPump([&] { ++every; });
    portAccesses(128);
    quiet = every = 0;
    const uint64_t samples = hostSamples();
    portAccesses(ACCESSES);
    EXPECT_EQ(every, ACCESSES);
    EXPECT_EQ(uint64_t(quiet), hostSamples() - samples) << "once per reading of host time";
    quiet = 0;
    requestPump();
    inb(IDLE_PORT);
    EXPECT_EQ(quiet, 1) << "asked for: the very next delivery point runs it";
    idle();
    EXPECT_GE(quiet, 3) << "idle runs every pump before and after its poll";
}

// Skipping the quiet work never delays an interrupt: the IRQ a port access
// raises is taken at that very delivery point.
TEST_F(DeliveryPointTest, AnInterruptRaisedByAPortAccessIsTakenAtOnce) {
    int hits = 0;
    setVector(0x0C, installStub([&](Regs&) {
                  ++hits;
                  inb(COM1 + UartReg::IIR);  // acknowledges THRE
                  outb(pic::MASTER_CMD, pic::cmd::EOI);
              }));
    outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) & ~0x10));
    outb(COM1 + UartReg::MCR, Mcr::OUT2);
    portAccesses(128);
    for (int i = 1; i <= 40; ++i) {
        outb(COM1 + UartReg::IER, 0);
        outb(COM1 + UartReg::IER, Ier::THRE);  // THR is empty: raised at once
        ASSERT_EQ(hits, i);
    }
}

TEST_F(DeliveryPointTest, BytesARefusingLineHeldGoOutOnceItTakesThem) {
    auto owned = std::make_unique<MemoryLine>();
    MemoryLine* line = owned.get();
    attachLine(0, std::move(owned));
    outb(COM1 + UartReg::FCR, Fcr::ENABLE);
    portAccesses(128);
    line->setRoom(0);
    for (char c : std::string("held")) outb(COM1 + UartReg::THR, uint8_t(c));
    EXPECT_EQ(line->sent(), "");
    line->setRoom(MemoryLine::UNLIMITED);
    inb(IDLE_PORT);
    EXPECT_EQ(line->sent(), "held") << "a chip holding bytes is pumped at every delivery point";
}

// A caller who stops reading fills the line; once it reads again, the
// program's wait for room (idle) must not sleep to the next tick while the
// chip holds bytes the line could take now.
TEST_F(DeliveryPointTest, IdleDoesNotSleepWhileTheChipHoldsBytesTheLineCanTake) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string error;
    auto line = FdLine::inherited(fds[0], false, error);
    ASSERT_NE(line, nullptr) << error;
    attachLine(0, std::move(line));
    DateTime noon;
    noon.year = 1995;
    noon.hour = 12;
    clockUseScaled(noon, 0.001);  // the next BIOS tick is about a minute away
    outb(COM1 + UartReg::FCR, Fcr::ENABLE);
    size_t written = 0;
    while (uartOf(0)->txLevel() == 0 && written < (64u << 20)) {
        outb(COM1 + UartReg::THR, 'x');
        ++written;
        if (written % 4096 == 0) serviceLines();
    }
    ASSERT_GT(uartOf(0)->txLevel(), 0u) << "the line never refused";
    // The caller reads everything.
    char buf[65536];
    size_t got = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         got + uartOf(0)->txLevel() < written && std::chrono::steady_clock::now() < until;) {
        ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        idle();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(uartOf(0)->txLevel(), 0u) << "everything the chip held went out";
    close(fds[1]);
}

}  // namespace
