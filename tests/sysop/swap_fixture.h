// A door with a caller on COM1 (a memory line the test holds the far end
// of), started the way the program starts it, for the shell and the swap
// engine: the body runs inside runtime::runProgram, so a door that cannot
// be restored really ends through the exit chain. Helpers take snapshots of
// every block the door owns in conventional memory.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/port.h"
#include "comm/timers.h"
#include "door/door_fixture.h"
#include "door/startup.h"
#include "pc/cpu.h"
#include "pc/dos_exec.h"
#include "pc/ems_xms.h"
#include "pc/line.h"
#include "pc/memory.h"
#include "pc/serial.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"
#include "session/door_state.h"
#include "sysop/shell.h"
#include "sysop/startup.h"
#include "sysop/swap.h"
#include "term/output.h"

namespace swap_test {

// A block of the door with its header, as it lay in memory.
struct Block {
    uint16_t mcb = 0;
    std::vector<uint8_t> bytes;
    friend bool operator==(const Block&, const Block&) = default;
};

inline uint16_t firstMcb() { return pc::peek16(0x0070, uint16_t(0x0050 - 2)); }

// Every block owned by `owner`, header and all, except the one at `skip`
// (the runtime's transfer area, which the launcher uses for names).
inline std::vector<Block> blocksOf(uint16_t owner, uint16_t skipSeg = 0) {
    std::vector<Block> out;
    uint16_t mcb = firstMcb();
    for (int i = 0; i < 4096; ++i) {
        uint8_t sig = pc::peek8(mcb, 0);
        if (sig != 'M' && sig != 'Z') break;
        uint16_t size = pc::peek16(mcb, 3);
        if (pc::peek16(mcb, 1) == owner && uint16_t(mcb + 1) != skipSeg) {
            Block b;
            b.mcb = mcb;
            b.bytes.resize((size_t(size) + 1) * 16);
            pc::readBlock(uint32_t(mcb) << 4, b.bytes.data(), b.bytes.size());
            out.push_back(std::move(b));
        }
        if (sig == 'Z') break;
        mcb = uint16_t(mcb + size + 1);
    }
    return out;
}

inline bool chainIntact() {
    uint16_t mcb = firstMcb();
    for (int i = 0; i < 4096; ++i) {
        uint8_t sig = pc::peek8(mcb, 0);
        if (sig == 'Z') return uint32_t(mcb) + pc::peek16(mcb, 3) + 1 == 0xA000;
        if (sig != 'M') return false;
        mcb = uint16_t(mcb + pc::peek16(mcb, 3) + 1);
    }
    return false;
}

inline uint16_t largestFree() {
    uint16_t seg = 0, largest = 0;
    runtime::dosAllocate(0xFFFF, seg, &largest);
    return largest;
}

// Lets the machine run until `done` holds (bounded).
inline void runUntil(const std::function<bool()>& done, int passes = 200) {
    for (int i = 0; i < passes && !done(); ++i) comm::waitPass();
}

// The local text screen, row by row.
inline std::string screenText() {
    std::string s;
    for (int i = 0; i < 80 * 25; ++i) s += char(pc::peek8(0xB800, uint16_t(i * 2)));
    return s;
}

// What the test wants the door to do once it is up.
struct Scenario {
    std::function<void()> body;
};
inline Scenario& scenario() {
    static Scenario s;
    return s;
}

inline void doorBody() {
    sysop::startModules();
    door::doorStartup();
    if (scenario().body) scenario().body();
    runtime::halt(0);
}

class SwapTest : public door_test::DoorTest {
protected:
    void SetUp() override {
        DoorTest::SetUp();
        bootWith(1024, 4096);
    }
    void TearDown() override {
        pc::clearStandIns();
        scenario() = Scenario{};
        DoorTest::TearDown();
    }

    void bootWith(uint32_t emsKb, uint32_t xmsKb) {
        pc::Config cfg;
        cfg.emsKb = emsKb;
        cfg.xmsKb = xmsKb;
        boot(cfg);
        auto line = std::make_unique<pc::MemoryLine>();
        line_ = line.get();
        pc::attachLine(0, std::move(line));
        std::filesystem::create_directories(root_ / "SWAPDIR");
        putFile("SCRIBBLE.COM", "");  // the board's directory holds the stand-ins
        pc::registerStandIn("C:\\PCE\\SCRIBBLE.COM", pc::scribbleFreeMemory);
    }

    // A caller on COM1 and a node configuration, as the board leaves them.
    void remoteCaller() {
        session::UserRecord u = callerRecord(30);
        u.setLocalSession(false);
        u.setComPort(1);
        putRecord("PCEDOOR.DA0", u);
        session::NodeConfigRecord c = door_test::randomRecord<session::NodeConfigRecord>(2);
        c.setIrqLine(0);
        c.setPortBase(0);
        putRecord("EXPRESS.CF0", c);
        pc::outb(0x3F8 + 4, 0x03);  // the board left DTR and RTS up
    }

    int runDoor(std::function<void()> body) {
        scenario().body = std::move(body);
        setCommandTail("");
        return runtime::runProgram(doorBody);
    }

    pc::MemoryLine* line_ = nullptr;
};

}  // namespace swap_test
