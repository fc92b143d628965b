// A booted test machine for the sysop console: the door fixture's board and
// manual clock, the local screen started, keys pushed into the BIOS buffer,
// and, for a remote session, a memory line on COM1 that plays the caller and
// notes DTR drops with what had been sent by then.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "comm/modem.h"
#include "comm/port.h"
#include "comm/startup.h"
#include "door/door_fixture.h"
#include "pc/clock.h"
#include "pc/host.h"
#include "pc/keyboard.h"
#include "pc/line.h"
#include "pc/memory.h"
#include "pc/serial.h"
#include "pc/speaker.h"
#include "runtime/crt.h"
#include "runtime/exit_chain.h"
#include "session/door_state.h"
#include "sysop/hotkeys.h"
#include "term/local_screen.h"
#include "term/output.h"

namespace sysop_test {

// PC keys as the BIOS stores them: scan code, ASCII.
struct PcKey {
    uint8_t scan, ascii;
};
namespace keys {
constexpr PcKey F1{0x3B, 0}, F2{0x3C, 0}, F3{0x3D, 0}, F10{0x44, 0};
constexpr PcKey UP{0x48, 0}, DOWN{0x50, 0}, LEFT{0x4B, 0}, RIGHT{0x4D, 0};
constexpr PcKey PGUP{0x49, 0}, PGDN{0x51, 0}, HOME{0x47, 0}, END{0x4F, 0};
constexpr PcKey INS{0x52, 0}, DEL{0x53, 0};
constexpr PcKey ALT_C{0x2E, 0}, ALT_G{0x22, 0}, ALT_H{0x23, 0}, ALT_J{0x24, 0}, ALT_L{0x26, 0},
    ALT_Q{0x10, 0}, ALT_S{0x1F, 0}, ALT_T{0x14, 0}, ALT_Z{0x2C, 0};
constexpr PcKey ESC{0x01, 27}, ENTER{0x1C, 13}, BACKSPACE{0x0E, 8};
constexpr PcKey letter(char c) { return {0x10, uint8_t(c)}; }
}  // namespace keys
constexpr uint8_t LEFT_SHIFT = 0x02;

class DtrLine : public pc::MemoryLine {
public:
    std::vector<std::string> sentAtDtrDrop;

protected:
    void onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) override {
        pc::MemoryLine::onModemControl(dtr, rts, oldDtr, oldRts);
        if (oldDtr && !dtr) sentAtDtrDrop.push_back(sent());
    }
};

class SysopTest : public door_test::DoorTest {
protected:
    void SetUp() override {
        DoorTest::SetUp();
        term::startLocalScreen();
        runtime::clrScr();
        session::DoorState& ds = session::doorState();
        ds.checkCarrier = false;  // a local session until startRemote
        ds.doorFileFound = true;
        ds.minutesGranted = 60;
        ds.sessionStart = {10, 0, 0, 0};
        ds.userRecord = callerRecord(60);
        ds.nodeConfig.setSysopChatColour("\x1B[0;1;33m");
        ds.nodeConfig.setUserChatColour("\x1B[0;1;36m");
        // The board's display screens: none until a test puts one there.
        std::filesystem::create_directories(board("DISPLAY"));
        ds.nodeConfig.setDisplayPath("C:\\PCE\\DISPLAY\\");
        pc::clearSpeakerEvents();
    }
    void TearDown() override {
        if (session::doorState().modem) comm::freeModem(session::doorState().modem);
        if (term::outputState().port) comm::closePort(term::outputState().port);
        DoorTest::TearDown();
    }

    // A caller on COM1: a memory line with carrier, the port open as the
    // door opens it, with its modem record.
    void startRemote(uint32_t baud = 38400) {
        auto line = std::make_unique<DtrLine>();
        line_ = line.get();
        pc::attachLine(0, std::move(line));
        comm::startComm();
        comm::PortHandle& port = term::outputState().port;
        comm::openPortKeep(port, 0, comm::DOOR_RING_SIZE, comm::DOOR_RING_SIZE);
        ASSERT_NE(port, nullptr);
        port->baud = baud;
        comm::setDtr(port, true);
        comm::setRts(port, true);
        session::DoorState& ds = session::doorState();
        comm::initModem(ds.modem, port);
        ds.localOnly = false;
        ds.checkCarrier = true;
    }
    // What the caller has received, after letting the port empty its ring.
    std::string callerGot() {
        comm::drainUntilSent(term::outputState().port);
        return line_->takeSent();
    }

    static void push(PcKey k, uint8_t shift = 0) { ASSERT_TRUE(pc::keyboardPush(k.scan, k.ascii, shift)); }
    static void pushShifted(PcKey k) { push(k, LEFT_SHIFT); }

    // The KeyCode readLocalKey makes of a key, with its shift state in the
    // BIOS flags as when it was read.
    static bool offer(PcKey k, uint8_t shift = 0) {
        pc::poke8(pc::bda::SEG, pc::bda::SHIFT_FLAGS, shift);
        uint8_t code = k.ascii ? k.ascii : uint8_t(k.scan + 0x80);
        return sysop::handleSysopKey(code);
    }
    static bool offerShifted(PcKey k) { return offer(k, LEFT_SHIFT); }

    // Runs `body`; the exit code when it ended the program, -1 when it returned.
    static int exitCodeOf(const std::function<void()>& body) {
        runtime::HaltResult r = runtime::catchHalt(body);
        return r.halted ? r.exitCode : -1;
    }

    // At emulated time `at` (microseconds since 10:00:00) push a key once.
    void keyAt(uint64_t secondsFromTen, PcKey k, uint8_t shift = 0) {
        const uint64_t when = (10ull * 3600 + secondsFromTen) * 1000000ull;
        auto pushed = std::make_shared<bool>(false);
        pc::addPump([=] {
            if (!*pushed && pc::microsSinceMidnight() >= when) {
                *pushed = true;
                pc::keyboardPush(k.scan, k.ascii, shift);
            }
        });
    }

    // At `secondsFromTen` the caller sends `bytes`, once.
    void callerSendsAt(uint64_t secondsFromTen, const std::string& bytes) {
        const uint64_t when = (10ull * 3600 + secondsFromTen) * 1000000ull;
        auto sent = std::make_shared<bool>(false);
        DtrLine* line = line_;
        pc::addPump([=] {
            if (!*sent && pc::microsSinceMidnight() >= when) {
                *sent = true;
                line->feed(bytes);
            }
        });
    }

    // The character and attribute of a screen cell (1-based).
    static uint8_t charAt(int column, int row) {
        return pc::peek8(runtime::textSegment(), uint16_t(((row - 1) * 80 + column - 1) * 2));
    }
    static uint8_t attrAt(int column, int row) {
        return pc::peek8(runtime::textSegment(), uint16_t(((row - 1) * 80 + column - 1) * 2 + 1));
    }
    // Row text, full 80 columns.
    static std::string cells(int row, int column = 1, int n = 80) {
        std::string s;
        for (int i = 0; i < n; ++i) s += char(charAt(column + i, row));
        return s;
    }
    void putDisplayScreen(const std::string& name, const std::string& bytes) {
        putFile("DISPLAY/" + name, bytes);
    }

    DtrLine* line_ = nullptr;
};

}  // namespace sysop_test
