// A stdio door's caller owns stdout: a COM port whose line is stdout takes
// the local console off it, even when stdout is a terminal, and the console's
// text goes to stderr instead of into the caller's line.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pc/config.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "pc/devices.h"

namespace {

using namespace pc;

TEST(ConsoleBesideALine, AComPortOnStdoutLeavesTheConsoleHeadlessOnStderr) {
    struct Case {
        const char* kind;
        const char* arg;
        int port;
        ConsoleMode mode;
        int outFd;
    } cases[] = {
        {"stdio", "", 0, ConsoleMode::AUTO, STDERR_FILENO},
        {"stdio", "", 3, ConsoleMode::AUTO, STDERR_FILENO},
        {"fd", "1", 0, ConsoleMode::AUTO, STDERR_FILENO},
        {"stdio", "", 0, ConsoleMode::HEADLESS, STDERR_FILENO},
        // Lines elsewhere leave stdout to the console (headless here, so a
        // test run in a terminal draws nothing on it).
        {"fd", "5", 0, ConsoleMode::HEADLESS, STDOUT_FILENO},
        {"null", "", 0, ConsoleMode::HEADLESS, STDOUT_FILENO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ":" + c.arg + " on COM" + std::to_string(c.port + 1));
        Config cfg;
        cfg.console = c.mode;
        cfg.com[size_t(c.port)].kind = c.kind;
        cfg.com[size_t(c.port)].arg = c.arg;
        bootCoreForTest(cfg);
        bootVideo(cfg);
        EXPECT_TRUE(consoleHeadless());
        EXPECT_FALSE(consoleState().rendering);
        EXPECT_EQ(consoleState().outFd, c.outFd);
        shutdownVideo();
    }
    resetConsole();
}

}  // namespace
