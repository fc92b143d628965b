// One call puts the state of every layer of the kit back at its load
// values: each module's registration is linked with the module itself.
#include "runtime/module_reset.h"

#include <gtest/gtest.h>

#include "check/check_flow.h"
#include "comm/port.h"
#include "comm/uart_driver.h"
#include "door/shutdown.h"
#include "pc/config.h"
#include "pc/machine.h"
#include "runtime/exit_chain.h"
#include "session/door_state.h"
#include "sysop/hotkeys.h"
#include "sysop/shell.h"
#include "sysop/swap.h"
#include "sysop/transfer_window.h"
#include "term/cursor.h"
#include "term/key_input.h"
#include "term/local_screen.h"
#include "term/macros.h"
#include "term/output.h"

namespace {

// Boots a machine with a default configuration, without drives or connected layers, as the test
// only writes and reads module state.
class ModuleResetKit : public ::testing::Test {
protected:
    void SetUp() override { pc::bootForTest(pc::Config{}); }
    void TearDown() override { pc::shutdown(); }
};

TEST_F(ModuleResetKit, PutsEveryLayerBackAtItsLoadValues) {
    // Each value written here differs from the module's load value, so a module that the reset
    // skips keeps its mark and fails its check below. A new module needs a line in both halves.
    runtime::exitState().exitCode = 7;
    comm::portLayer().asyncStatus = 0x3333;
    comm::uartDriver().baseTable[0] = 0x1234;
    session::doorState().nodeNumber = 5;
    session::doorState().ansiMode = true;
    term::outputState().savedColumn = 9;
    term::cursorState().lastShape = 'B';
    // A lambda without captures is enough to make the hook non-null.
    term::macroState().clearScreen = [] {};
    term::ansiParser().paramCount = 4;
    term::keyInputState().heldCount = 2;
    door::shutdownState().installed = true;
    sysop::hotkeyState().seeded = true;
    sysop::transferWindow().lastTransferred = 99;
    sysop::shellState().environmentCreated = true;
    sysop::swapState().lastTotalParagraphs = 10;
    check::checkState().lastAnswer = "B";

    runtime::resetModules();

    EXPECT_EQ(runtime::exitState().exitCode, 0);
    EXPECT_EQ(comm::portLayer().asyncStatus, 0);
    // The load value is not always zero: the first port's base address is 0x3F8, COM1's usual one.
    // A module that merely cleared its memory would fail here.
    EXPECT_EQ(comm::uartDriver().baseTable[0], 0x3F8);
    EXPECT_EQ(session::doorState().nodeNumber, 0);
    EXPECT_FALSE(session::doorState().ansiMode);
    // Columns count from 1, so the load value is 1 rather than 0.
    EXPECT_EQ(term::outputState().savedColumn, 1);
    EXPECT_EQ(term::cursorState().lastShape, 'U');
    EXPECT_EQ(term::macroState().clearScreen, nullptr);
    // The parser likewise starts with one parameter, not none.
    EXPECT_EQ(term::ansiParser().paramCount, 1);
    EXPECT_EQ(term::keyInputState().heldCount, 0);
    EXPECT_FALSE(door::shutdownState().installed);
    EXPECT_FALSE(sysop::hotkeyState().seeded);
    EXPECT_EQ(sysop::transferWindow().lastTransferred, 0);
    EXPECT_FALSE(sysop::shellState().environmentCreated);
    EXPECT_EQ(sysop::swapState().lastTotalParagraphs, 0u);
    EXPECT_TRUE(check::checkState().lastAnswer.empty());
}

}  // namespace
