// The door's start-up: local or remote, the port opened on the caller's line
// (a memory line the test holds the far end of), the start-up errors with
// their texts and codes, the colour defaults, and what the caller sees of
// the end.
#include "door/startup.h"
#include "sysop/startup.h"

#include <memory>

#include "comm/port.h"
#include "door/node_files.h"
#include "door_fixture.h"
#include "pc/cpu.h"
#include "pc/line.h"
#include "pc/serial.h"
#include "runtime/exit_chain.h"
#include "term/output.h"

namespace {

using namespace door;
using door_test::DoorTest;
using door_test::randomRecord;

// What the body saw right after doorStartup, before the exit chain ran.
struct AfterStartup {
    bool reached = false;
    bool portOpen = false;
    bool checkCarrier = false;
    bool localOnly = false;
    bool uartSelected = false;
    bool dropsDtrOnClose = true;
    bool modem = false;
};
AfterStartup g_after;
int g_errorAfterStartup = 0;
const char* g_sendAfterStartup = nullptr;
int g_sendTimes = 0;
pc::MemoryLine* g_dropCarrierOn = nullptr;

void startAndEnd() {
    sysop::startModules();
    doorStartup();
    session::DoorState& ds = session::doorState();
    comm::PortHandle port = term::outputState().port;
    g_after.reached = true;
    g_after.portOpen = port != nullptr;
    g_after.checkCarrier = ds.checkCarrier;
    g_after.localOnly = ds.localOnly;
    g_after.uartSelected = ds.uartSelected;
    g_after.modem = ds.modem != nullptr;
    if (port) g_after.dropsDtrOnClose = comm::portOptionsSet(port, comm::option::DROP_DTR_ON_CLOSE);
    for (int i = 0; i < g_sendTimes; ++i) term::sendString(g_sendAfterStartup);
    if (g_dropCarrierOn) g_dropCarrierOn->setCarrier(false);
    if (g_errorAfterStartup) runtime::runError(g_errorAfterStartup);
    runtime::halt(0);
}

class Startup : public DoorTest {
protected:
    void SetUp() override {
        DoorTest::SetUp();
        g_after = AfterStartup{};
        g_errorAfterStartup = 0;
        g_sendAfterStartup = nullptr;
        g_sendTimes = 0;
        g_dropCarrierOn = nullptr;
        auto line = std::make_unique<pc::MemoryLine>();
        line_ = line.get();
        pc::attachLine(0, std::move(line));
    }
    // A caller on COM1 through the UART, and a node configuration.
    void remoteCaller(uint8_t comPort = 1, uint8_t irq = 0, uint16_t base = 0) {
        session::UserRecord u = callerRecord(30);
        u.setLocalSession(false);
        u.setComPort(comPort);
        putRecord("PCEDOOR.DA0", u);
        session::NodeConfigRecord c = randomRecord<session::NodeConfigRecord>(2);
        c.setIrqLine(irq);
        c.setPortBase(base);
        putRecord("EXPRESS.CF0", c);
    }
    int run(const std::string& tail = "") {
        setCommandTail(tail);
        return runtime::runProgram(startAndEnd);
    }

    pc::MemoryLine* line_ = nullptr;
};

TEST_F(Startup, WithoutADoorFileTheSessionIsLocal) {
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(g_after.reached);
    EXPECT_TRUE(g_after.localOnly);
    EXPECT_FALSE(g_after.checkCarrier);
    EXPECT_FALSE(g_after.portOpen);
    EXPECT_EQ(line_->dtr(), false);  // the port was never touched
}

// The six colour fields hold complete sequences, "m" included, so the
// caller's terminal never swallows the character after one.
TEST_F(Startup, WithoutAConfigurationTheColourDefaultsAreCompleteSequences) {
    session::UserRecord u = callerRecord(30);
    u.setLocalSession(false);
    putRecord("PCEDOOR.DA0", u);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(g_after.localOnly);
    EXPECT_FALSE(g_after.portOpen);
    const session::NodeConfigRecord& c = session::doorState().nodeConfig;
    EXPECT_EQ(c.colour1().str(), "\x1b[0;37m");
    EXPECT_EQ(c.colour2().str(), "\x1b[0;1;34m");
    EXPECT_EQ(c.colour3().str(), "\x1b[0;1;37m");
    EXPECT_EQ(c.colour4().str(), "\x1b[0;34m");
    EXPECT_EQ(c.sysopChatColour().str(), "\x1b[0;1;33m");
    EXPECT_EQ(c.userChatColour().str(), "\x1b[0;1;36m");
}

TEST_F(Startup, ACallerOnTheLineGetsThePortAndKeepsTheLineAtTheEnd) {
    remoteCaller();
    // The board answered the call and left DTR and RTS up for the door.
    pc::outb(0x3F8 + 4, 0x03);
    ASSERT_TRUE(line_->dtr());
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(g_after.portOpen);
    EXPECT_TRUE(g_after.checkCarrier);
    EXPECT_FALSE(g_after.localOnly);
    EXPECT_TRUE(g_after.uartSelected);
    EXPECT_TRUE(g_after.modem);
    EXPECT_FALSE(g_after.dropsDtrOnClose);
    // The exit closed the port without dropping DTR: the board keeps the call.
    EXPECT_EQ(term::outputState().port, nullptr);
    EXPECT_EQ(session::doorState().modem, nullptr);
    EXPECT_EQ(line_->dtrDrops(), 0);
    EXPECT_TRUE(line_->dtr());
}

TEST_F(Startup, NoCarrierAtStartEndsWith99AndWritesTheRecordBack) {
    remoteCaller();
    line_->setCarrier(false);
    const std::string before = fileBytes("PCEDOOR.DA0");
    EXPECT_EQ(run(), 99);
    EXPECT_FALSE(g_after.reached);
    EXPECT_EQ(consoleText(), "\nNo carrier...\nError code: 99\n");
    EXPECT_EQ(fileBytes("PCEDOOR.DA0"), before);  // written back, minutes unchanged
}

// -C is honoured with a caller on the line: no carrier test at start or later.
TEST_F(Startup, CarrierSwitchKeepsCarrierTestingOffInRemoteMode) {
    remoteCaller();
    line_->setCarrier(false);
    EXPECT_EQ(run("-C"), 0);
    EXPECT_TRUE(g_after.reached);
    EXPECT_TRUE(g_after.portOpen);
    EXPECT_FALSE(g_after.checkCarrier);
}

TEST_F(Startup, LocalSwitchOpensNoPort) {
    remoteCaller();
    EXPECT_EQ(run("-L"), 0);
    EXPECT_TRUE(g_after.localOnly);
    EXPECT_FALSE(g_after.portOpen);
    EXPECT_FALSE(g_after.checkCarrier);
}

struct OpenFailure {
    const char* name;
    uint8_t comPort;
    uint8_t irq;
    uint16_t base;
};

TEST_F(Startup, PortThatCannotOpenEndsWithTheStatusLowByte) {
    const OpenFailure cases[] = {
        {"COM0", 0, 0, 0},
        {"COM9", 9, 0, 0},
        {"IRQ 1", 1, 1, 0x3F8},
        {"IRQ 16", 1, 16, 0x3F8},
        {"IRQ 200", 1, 200, 0x3F8},
    };
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.name);
        session::resetDoorState();
        g_after = AfterStartup{};
        remoteCaller(c.comPort, c.irq, c.base);
        clearConsole();
        int code = run();
        EXPECT_FALSE(g_after.reached);
        EXPECT_NE(code, 0);
        EXPECT_EQ(consoleText(), "\nFailed to open port...\nError code: " + std::to_string(code) + "\n");
    }
}

// Every line a COM port can use is accepted with its standard vector (IRQ 2
// reaches the driver as the AT's IRQ 9).
TEST_F(Startup, NodeConfigurationsIrqAndBaseAreUsed) {
    for (uint8_t irq : {2, 4, 7, 9, 15}) {
        SCOPED_TRACE(int(irq));
        session::resetDoorState();
        g_after = AfterStartup{};
        remoteCaller(1, irq, 0x3F8);
        EXPECT_EQ(run(), 0) << consoleText();
        EXPECT_TRUE(g_after.portOpen);
    }
}

TEST_F(Startup, MonochromeScreenGetsGreyStatusColours) {
    pc::Config cfg;
    cfg.video = pc::VideoStart::MONO;
    boot(cfg);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(session::doorState().monochrome);
    EXPECT_EQ(term::outputState().statusBackground, 15);
    EXPECT_EQ(term::outputState().statusTextColour, 0);
    EXPECT_EQ(term::outputState().statusHighlightColour, 0);
}

// The error screen goes through the output channel: the caller sees it too.
TEST_F(Startup, CallerSeesTheErrorScreen) {
    remoteCaller();
    g_errorAfterStartup = 2;
    EXPECT_EQ(run(), 0);
    const std::string& sent = line_->sent();
    EXPECT_NE(sent.find("  * GANTRY has trapped a runtime error.\r\n"), std::string::npos);
    EXPECT_NE(sent.find("  DOS ERROR: File not found at "), std::string::npos);
    EXPECT_NE(sent.find("  let an error in a door ruine your bbs.\r\n"), std::string::npos);
}

// A caller who is gone by the time the error screen is sent: the output
// channel ends the program with 99 from inside the exit procedure, the record
// has already gone back, and the rest of the chain still closes the port.
TEST_F(Startup, CarrierLostDuringTheErrorScreenEndsWith99) {
    remoteCaller();
    g_errorAfterStartup = 2;
    g_dropCarrierOn = line_;
    pc::clockUseManual(door_test::timeOfDay(10, 0), 0);
    EXPECT_EQ(run(), 99);
    EXPECT_NE(consoleText().find("No carrier..., Exiting with error level 99."), std::string::npos)
        << consoleText();
    EXPECT_EQ(recordIn<session::UserRecord>("PCEDOOR.DA0").timeLeft(), 30);
    EXPECT_EQ(line_->sent().find("GANTRY has trapped"), std::string::npos);
    EXPECT_EQ(comm::portTable()[1], nullptr);
}

// What is still queued when the door ends reaches the caller before the
// port closes.
TEST_F(Startup, LastTextReachesTheCallerBeforeThePortCloses) {
    remoteCaller();
    static const std::string chunk(250, 'Z');
    g_sendAfterStartup = chunk.c_str();
    g_sendTimes = 16;  // 4000 bytes: more than the UART takes at once
    EXPECT_EQ(run(), 0);
    EXPECT_NE(line_->sent().find(std::string(4000, 'Z')), std::string::npos);
}

}  // namespace
