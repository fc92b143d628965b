/*
 * Checks that console output written in pieces, with and without a line end, reaches standard
 * output in order, and that a line of 5000 characters arrives whole.
 */
#include "runtime/console.h"

#include <string>

#include "runtime_fixture.h"

namespace {

using runtime_test::RuntimeTest;
using ConsoleTest = RuntimeTest;

TEST_F(ConsoleTest, PlainOutputGoesToStandardOutput) {
    testing::internal::CaptureStdout();
    runtime::consoleWrite("no ");
    runtime::consoleWriteLine("carrier");
    runtime::consoleWriteLine(std::string(5000, 'x'));  // more than one transfer
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no carrier"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(5000, 'x')), std::string::npos);
}

}  // namespace
