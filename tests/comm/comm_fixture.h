// A booted test machine with the serial library started, COM1's far side a
// memory line the test plays the caller on, and helpers to let the machine
// run (delivery points) for a bounded number of passes.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/fossil_driver.h"
#include "comm/modem.h"
#include "comm/port.h"
#include "comm/startup.h"
#include "comm/timers.h"
#include "comm/uart_driver.h"
#include "pc/config.h"
#include "pc/host.h"
#include "pc/machine.h"
#include "pc/serial.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"
#include "runtime/module_reset.h"

namespace comm_test {

// A memory line that also notes when DTR changed, in BIOS ticks, and what
// had been sent by then.
class RecordingLine : public pc::MemoryLine {
public:
    struct DtrChange {
        bool dtr;
        int32_t tick;
        std::string sentSoFar;
    };
    std::vector<DtrChange> dtrChanges;
    // A caller's modem that stops sending while the board holds RTS low.
    bool honourRts = false;

    size_t receive(uint8_t* dst, size_t max) override {
        return honourRts && !rts() ? 0 : pc::MemoryLine::receive(dst, max);
    }
    size_t receivable() const override {
        return honourRts && !rts() ? 0 : pc::MemoryLine::receivable();
    }

protected:
    void onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) override {
        pc::MemoryLine::onModemControl(dtr, rts, oldDtr, oldRts);
        if (dtr != oldDtr) dtrChanges.push_back({dtr, comm::ticksNow(), sent()});
    }
};

class CommTest : public ::testing::Test {
protected:
    void SetUp() override { boot(pc::Config{}); }
    void TearDown() override {
        if (port_ != nullptr) comm::closePort(port_);
        pc::shutdown();
    }

    void boot(pc::Config cfg) {
        bootConfig(std::move(cfg));
        runtime::resetModules();
        comm::startComm();
        auto line = std::make_unique<RecordingLine>();
        line_ = line.get();
        pc::attachLine(0, std::move(line));
    }
    virtual void bootConfig(pc::Config cfg) { pc::bootForTest(cfg); }

    void bootWithChip(pc::UartChip chip) {
        pc::Config cfg;
        cfg.uart[0] = chip;
        boot(cfg);
    }

    // Lets the machine run until `done` or `passes` delivery points passed.
    static bool runUntil(const std::function<bool()>& done, int passes = 2000) {
        for (int i = 0; i < passes; ++i) {
            if (done()) return true;
            pc::serviceLines();
            pc::deliveryPoint();
        }
        return done();
    }
    static void run(int passes = 50) {
        runUntil([] { return false; }, passes);
    }

    void openCom1(uint16_t inSize = comm::DOOR_RING_SIZE, uint16_t outSize = comm::DOOR_RING_SIZE) {
        comm::openPortKeep(port_, 0, inSize, outSize);
        ASSERT_EQ(comm::asyncStatus(), 0);
        ASSERT_NE(port_, nullptr);
    }

    // The caller sends; waits until the port's ring has it all.
    void callerSends(const std::string& bytes) {
        const uint16_t want = uint16_t(port_->inCount + bytes.size());
        line_->feed(bytes);
        ASSERT_TRUE(runUntil([&] { return port_->inCount >= want; }, 100000));
    }
    // Hangs up the open port_, DTR up, through a modem record: DTR drops
    // once, stays low for at least HANG_UP_TICKS and comes back up.
    void expectHangUpPulsesDtr() {
        comm::setDtr(port_, true);
        run();
        comm::ModemHandle modem = nullptr;
        comm::initModem(modem, port_);
        line_->dtrChanges.clear();
        comm::modemHangUp(modem);
        ASSERT_EQ(line_->dtrChanges.size(), 2u);
        EXPECT_FALSE(line_->dtrChanges[0].dtr);
        EXPECT_TRUE(line_->dtrChanges[1].dtr);
        EXPECT_GE(line_->dtrChanges[1].tick - line_->dtrChanges[0].tick, comm::HANG_UP_TICKS);
        EXPECT_TRUE(line_->dtr());
        EXPECT_EQ(line_->dtrDrops(), 1);
        comm::freeModem(modem);
    }

    std::string takeAll() {
        std::string got;
        while (comm::charReady(port_)) {
            uint8_t ch = 0;
            comm::getChar(port_, ch);
            got.push_back(char(ch));
        }
        return got;
    }

    RecordingLine* line_ = nullptr;
    comm::PortHandle port_ = nullptr;
};

}  // namespace comm_test
