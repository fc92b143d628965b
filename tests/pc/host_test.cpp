#include "pc/host.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "pc/bios.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/signals.h"

namespace {

using namespace pc;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

DateTime noon() {
    DateTime t;
    t.year = 1995;
    t.month = 5;
    t.day = 5;
    t.hour = 12;
    return t;
}

// A pipe whose read end is watched; it drains what arrives.
struct PipeSource : PollSource {
    int fds[2] = {-1, -1};
    int events = 0;
    int passes = 0;
    int64_t deadlineMs = -1;
    bool removeSelf = false;
    PipeSource() {
        if (pipe2(fds, O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    ~PipeSource() override {
        removePollSource(this);
        close(fds[0]);
        close(fds[1]);
    }
    void send() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    void addFds(std::vector<pollfd>& v) override { v.push_back(pollfd{fds[0], POLLIN, 0}); }
    void onEvents(const pollfd* p, size_t n) override {
        ++passes;
        ASSERT_EQ(n, 1u);
        if (p[0].revents & POLLIN) {
            ++events;
            char buf[16];
            while (read(fds[0], buf, sizeof buf) > 0) {
            }
        }
        if (removeSelf) removePollSource(this);
    }
    int64_t nextDeadlineMs() override { return deadlineMs; }
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { bootCoreForTest(); }
    // A clock so slow that the next BIOS tick is about a minute of host time
    // away: idle then only returns for fds, deadlines and signals.
    static void slowClock() { clockUseScaled(noon(), 0.001); }
};

TEST_F(HostTest, IdleReturnsAtOnceForInputAndTheSourceSeesIt) {
    slowClock();
    PipeSource src;
    addPollSource(&src);
    src.send();
    auto t0 = Clock::now();
    idle();
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(src.events, 1);
}

TEST_F(HostTest, IdleWaitsForASourcesDeadline) {
    slowClock();
    PipeSource src;
    src.deadlineMs = 30;
    addPollSource(&src);
    auto t0 = Clock::now();
    idle();
    int64_t took = msSince(t0);
    EXPECT_GE(took, 25);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(src.events, 0);
    EXPECT_GE(src.passes, 1);  // the source got its pass
}

TEST_F(HostTest, IdleOnTheRealClockWaitsNoLongerThanTheNextTick) {
    clockUseReal();
    uint32_t before = biosTicks();
    auto t0 = Clock::now();
    // The wake-up may land a hair before the tick when the host's wall clock
    // is being slewed; the next idle then waits the rest.
    int idles = 0;
    while (peek32(bda::SEG, bda::TICKS) == before && idles < 3) {
        idle();
        ++idles;
    }
    EXPECT_NE(peek32(bda::SEG, bda::TICKS), before);
    EXPECT_LT(msSince(t0), 1000);
}

// A wait that knows its end: on a manual clock idleFor moves time to the
// deadline or to the next tick, whichever comes first, and on a slow clock
// it sleeps no longer than the deadline.
TEST_F(HostTest, IdleForOnAManualClockStopsAtItsDeadlineOrTheNextTick) {
    clockUseManual(noon());
    const uint64_t toTick = microsToNextTick();
    ASSERT_GT(toTick, 2u);
    for (uint64_t ahead : {uint64_t(1), toTick - 1, toTick, toTick + 1, uint64_t(10) * MICROS_PER_TICK_APPROX}) {
        clockUseManual(noon());
        const uint64_t before = microsSinceMidnight();
        idleFor(ahead);
        EXPECT_EQ(microsSinceMidnight() - before, std::min(ahead, toTick)) << ahead;
    }
}

TEST_F(HostTest, IdleForOnASlowClockWakesAtItsDeadline) {
    slowClock();
    auto t0 = Clock::now();
    idleFor(20);  // 20 us of a clock a thousand times slower than the host's
    int64_t took = msSince(t0);
    EXPECT_GE(took, 15);
    EXPECT_LT(took, 5000);
}

// A wait that said when it next needs the clock sleeps through the ticks up
// to then, with the tick count still following the clock, and still wakes at
// once for input; once it is gone, the next tick ends an idle again.
TEST_F(HostTest, AnIdleHorizonSleepsThroughTicksButNotThroughInput) {
    clockUseReal();
    PipeSource src;
    addPollSource(&src);
    uint32_t before = biosTicks();
    auto t0 = Clock::now();
    {
        IdleHorizon horizon(300'000);
        idle();
    }
    int64_t took = msSince(t0);
    EXPECT_GE(took, 290);  // five ticks and more, in one sleep
    EXPECT_LT(took, 5000);
    EXPECT_GE(biosTicks() - before, 4u);

    src.send();
    t0 = Clock::now();
    {
        IdleHorizon horizon(60'000'000);
        idle();
    }
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(src.events, 1);

    idle();  // only looks, after the activity
    t0 = Clock::now();
    idle();
    EXPECT_LT(msSince(t0), 1000);
}

TEST_F(HostTest, AfterAnIdleWithActivityTheNextOneOnlyLooks) {
    slowClock();
    PipeSource src;
    addPollSource(&src);
    src.send();
    idle();  // activity
    src.deadlineMs = 400;
    auto t0 = Clock::now();
    idle();  // nothing new, but the program has not had its turn yet
    EXPECT_LT(msSince(t0), 300);
    t0 = Clock::now();
    idle();  // now a real wait, up to the deadline
    EXPECT_GE(msSince(t0), 390);
}

TEST_F(HostTest, ASignalWakesIdleAndHangupIsTestAndClear) {
    slowClock();
    PipeSource src;
    src.deadlineMs = 5000;
    addPollSource(&src);
    uint32_t count = hangupCount();
    simulateSignal(SIGHUP);
    auto t0 = Clock::now();
    idle();
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(hangupCount(), count + 1);
    EXPECT_TRUE(hangupPending());
    EXPECT_FALSE(hangupPending());
}

TEST_F(HostTest, BreakRunsTheHandlerAtAFullDeliveryPointWithInterruptsOn) {
    int breaks = 0;
    setBreakHandler([&] { ++breaks; });
    const std::vector<std::pair<const char*, void (*)()>> fullPoints = {
        {"deliveryPoint", [] { deliveryPoint(); }},
        {"sti", [] { cli(); sti(); }},
        {"idle", [] { idle(); }},
    };
    for (const auto& [name, point] : fullPoints) {
        breaks = 0;
        simulateSignal(SIGINT);
        EXPECT_EQ(breaks, 0) << name;  // a signal only sets a flag
        {
            InterruptGuard g;
            deliveryPoint();
            idle();
            EXPECT_EQ(breaks, 0) << name;
        }
        inb(0x80);  // port I/O and the guard's restore deliver IRQs only
        outb(0x80, 0);
        EXPECT_EQ(breaks, 0) << name;
        point();
        EXPECT_EQ(breaks, 1) << name;
        point();
        EXPECT_EQ(breaks, 1) << name;
    }
    EXPECT_EQ(peek8(bda::SEG, bda::BREAK_FLAG) & 0x80, 0x80);
    simulateSignal(SIGTERM);  // the same Ctrl-Break
    deliveryPoint();
    EXPECT_EQ(breaks, 2);
}

TEST_F(HostTest, WithoutAHandlerTheBreakWaitsForTakePendingSignal) {
    simulateSignal(SIGINT);
    simulateSignal(SIGHUP);
    deliveryPoint();
    EXPECT_EQ(takePendingSignal(), PendingSignal::BREAK);
    EXPECT_EQ(takePendingSignal(), PendingSignal::HANGUP);
    EXPECT_EQ(takePendingSignal(), PendingSignal::NONE);
    requestBreak();
    EXPECT_TRUE(breakPending());
}

struct Halt {};

TEST_F(HostTest, ABreakHandlerMayUnwindFromSti) {
    setBreakHandler([] { throw Halt{}; });
    bool caught = false;
    try {
        cli();
        requestBreak();
        sti();
    } catch (const Halt&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(interruptsEnabled());
    EXPECT_FALSE(breakPending());
}

TEST_F(HostTest, AnIrqHandlerThatUnwindsLeavesInterruptsOnAgain) {
    setVector(0x0C, installStub([](Regs&) {
        outb(pic::MASTER_CMD, pic::cmd::EOI);
        throw Halt{};
    }));
    outb(pic::MASTER_DATA, uint8_t(inb(pic::MASTER_DATA) & ~0x10));
    setIrqLine(4, true);
    EXPECT_THROW(deliveryPoint(), Halt);
    EXPECT_TRUE(interruptsEnabled());
    EXPECT_EQ(picInService(), 0);
}

TEST_F(HostTest, AGuardLeftByUnwindingOnlyRestoresTheFlag) {
    int breaks = 0;
    setBreakHandler([&] { ++breaks; });
    requestBreak();
    try {
        InterruptGuard g;
        throw Halt{};
    } catch (const Halt&) {
    }
    EXPECT_TRUE(interruptsEnabled());
    EXPECT_EQ(breaks, 0);  // acted on at the next delivery point instead
    deliveryPoint();
    EXPECT_EQ(breaks, 1);
}

TEST_F(HostTest, PumpsRunAtEveryDeliveryPointAndMayRemoveThemselves) {
    outb(pic::MASTER_DATA, 0xFF);  // no timer handler pumping in between
    int a = 0, b = 0;
    int idA = 0;
    idA = addPump([&] {
        ++a;
        if (a == 2) removePump(idA);
    });
    addPump([&] {
        ++b;
        inb(0x80);  // port I/O from a pump does not pump again
    });
    deliveryPoint();
    cli();
    outb(0x80, 0);
    sti();
    deliveryPoint();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 4);
}

TEST_F(HostTest, ASourceMayRemoveItselfDuringItsPass) {
    PipeSource src;
    src.removeSelf = true;
    addPollSource(&src);
    idle();
    idle();
    EXPECT_EQ(src.passes, 1);
}

TEST_F(HostTest, MultitaskerIdleCallsReachIdle) {
    for (uint16_t vectorAndAx : {uint16_t(0x15), uint16_t(0x2F)}) {
        uint32_t before = biosTicks();
        Regs r;
        r.ax = vectorAndAx == 0x15 ? bios::SYSTEM_IDLE_AX : bios::MULTIPLEX_IDLE_AX;
        intr(uint8_t(vectorAndAx), r);
        EXPECT_EQ(biosTicks(), before + 1) << vectorAndAx;  // manual clock: one tick
        if (vectorAndAx == 0x2F) {
            EXPECT_EQ(r.al(), 0);
        }
    }
}

TEST_F(HostTest, SystemConfigurationDescribesAnAtAndNoPs2) {
    EXPECT_EQ(peek8(ROM_SEG, MODEL_BYTE_OFF), bios::MODEL_AT);
    Regs r;
    r.setAh(bios::SYSTEM_CONFIG_AH);
    intr(bios::INT_SYSTEM, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ah(), 0);
    EXPECT_EQ(peek16(r.es, r.bx), 8);
    EXPECT_EQ(peek8(r.es, uint16_t(r.bx + 2)), 0xFC);
    EXPECT_EQ(peek8(r.es, uint16_t(r.bx + 3)) & 0x80, 0);
    EXPECT_LE(peek8(r.es, uint16_t(r.bx + 3)), 3);
    EXPECT_EQ(peek8(r.es, uint16_t(r.bx + 5)) & bios::FEATURE_SLAVE_PIC, bios::FEATURE_SLAVE_PIC);

    Regs intercept;
    intercept.ax = 0x4F1E;
    intr(bios::INT_SYSTEM, intercept);
    EXPECT_TRUE(intercept.carry());  // the key is processed as it is
    EXPECT_EQ(intercept.ax, 0x4F1E);

    Regs unknown;
    unknown.ax = 0xE801;
    intr(bios::INT_SYSTEM, unknown);
    EXPECT_TRUE(unknown.carry());
    EXPECT_EQ(unknown.ah(), bios::SYSTEM_UNSUPPORTED);
}

TEST_F(HostTest, OtherPartsAddMultiplexFunctions) {
    addMultiplexHandler(0x43, [](Regs& r) {
        if (r.ax == 0x4300) r.setAl(0x80);
    });
    Regs r;
    r.ax = 0x4300;
    intr(bios::INT_MULTIPLEX, r);
    EXPECT_EQ(r.al(), 0x80);
    Regs none;
    none.ax = 0x1234;
    intr(bios::INT_MULTIPLEX, none);
    EXPECT_EQ(none.ax, 0x1234);  // nobody answers
    bootCoreForTest();           // the table is per machine
    intr(bios::INT_MULTIPLEX, r = Regs{0x4300});
    EXPECT_EQ(r.ax, 0x4300);
}

TEST_F(HostTest, TheBiosDataAreaDescribesTheConfiguredMachine) {
    Config cfg;
    cfg.uart[1] = UartChip::NONE;
    bootCoreForTest(cfg);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 0), 0x3F8);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 2), 0);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 4), 0x3E8);
    EXPECT_EQ(peek16(bda::SEG, bda::COM_BASES + 6), 0x2E8);
    EXPECT_EQ((peek16(bda::SEG, bda::EQUIPMENT) >> 9) & 7, 3);
    EXPECT_EQ(peek16(bda::SEG, bda::KBD_HEAD), 0x1E);
    EXPECT_EQ(peek16(bda::SEG, bda::KBD_TAIL), 0x1E);
    EXPECT_EQ(peek16(bda::SEG, bda::KBD_START), 0x1E);
    EXPECT_EQ(peek16(bda::SEG, bda::KBD_END), 0x3E);
    Regs r;
    intr(bios::INT_MEMORY_SIZE, r);
    EXPECT_EQ(r.ax, 640);
}

TEST_F(HostTest, BootForTestGivesACleanMachineEveryTime) {
    FarPtr firstStub{};
    for (int round = 0; round < 3; ++round) {
        bootForTest();
        outb(pic::MASTER_DATA, 0xFF);
        EXPECT_EQ(clockKind(), ClockKind::MANUAL);
        EXPECT_TRUE(interruptsEnabled());
        EXPECT_EQ(picInService(), 0);
        EXPECT_EQ(peek8(0x5000, 0), 0);
        EXPECT_EQ(hostStats().irqsDelivered, 0u);
        int pumped = 0;
        addPump([&] { ++pumped; });
        poke8(0x5000, 0, 0xFF);
        FarPtr stub = installStub([](Regs&) {});
        if (round == 0) firstStub = stub;
        EXPECT_EQ(stub, firstStub);  // the stub table starts afresh
        deliveryPoint();
        EXPECT_EQ(pumped, 1);
        cli();
    }
}

// Real signals, in a child so the test process keeps its own handlers.
TEST(SignalTest, RealSignalsOnlySetFlags) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        installSignalHandlers();
        raise(SIGPIPE);  // ignored: the child lives on
        raise(SIGHUP);
        raise(SIGTERM);
        int code = (hangupPending() ? 1 : 0) | (breakPending() ? 2 : 0) | (resizePending() ? 0 : 4);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(SignalTest, TheThirdUnansweredTermStopsTheProcessAfterTheRestores) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        installSignalHandlers();
        addEmergencyRestore([] { [[maybe_unused]] ssize_t n = write(3, "r", 1); });
        dup2(fds[1], 3);
        raise(SIGTERM);
        raise(SIGTERM);  // still cooperative: flags only
        [[maybe_unused]] ssize_t n = write(3, "2", 1);
        raise(SIGTERM);
        _exit(0);  // not reached
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char seen[8] = {};
    ASSERT_EQ(read(fds[0], seen, sizeof seen), 2);
    close(fds[0]);
    EXPECT_STREQ(seen, "2r");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
