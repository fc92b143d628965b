// The one reset: registered resets run lowest layer first, in the order of
// registration within a layer, and every runtime module is among them.
#include "runtime/module_reset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/crt.h"
#include "runtime/dos_file.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"
#include "runtime/io_check.h"
#include "runtime/text_file.h"
#include "runtime_fixture.h"

namespace {

std::vector<std::string> calls;

// Declared out of layer order on purpose: the registry sorts them.
const runtime::ModuleReset sysopReset{runtime::Layer::SYSOP, [] { calls.push_back("sysop"); }};
const runtime::ModuleReset commFirst{runtime::Layer::COMM, [] { calls.push_back("comm 1"); }};
const runtime::ModuleReset runtimeReset{runtime::Layer::RUNTIME, [] { calls.push_back("runtime"); }};
const runtime::ModuleReset commSecond{runtime::Layer::COMM, [] { calls.push_back("comm 2"); }};

TEST(ModuleReset, RunsLowerLayersFirstAndKeepsTheOrderWithinALayer) {
    calls.clear();
    runtime::resetModules();
    EXPECT_EQ(calls, (std::vector<std::string>{"runtime", "comm 1", "comm 2", "sysop"}));
}

using ModuleResetRuntime = runtime_test::RuntimeTest;

TEST_F(ModuleResetRuntime, PutsEveryRuntimeModuleBackAtItsLoadValues) {
    runtime::exitState().exitCode = 7;
    runtime::ioState().result = 103;
    runtime::ioState().checks = false;
    runtime::heapState().failReturnsNil = true;
    runtime::dosFileState().transferSeg = 0x1234;
    runtime::crtState().textAttr = 0x1F;
    runtime::standardOutput().name = "C:\\OUT.TXT";

    runtime::resetModules();

    EXPECT_EQ(runtime::exitState().exitCode, 0);
    EXPECT_EQ(runtime::ioState().result, 0);
    EXPECT_TRUE(runtime::ioState().checks);
    EXPECT_FALSE(runtime::heapState().failReturnsNil);
    EXPECT_EQ(runtime::dosFileState().transferSeg, 0);
    EXPECT_EQ(runtime::crtState().textAttr, runtime::LIGHT_GRAY);
    EXPECT_TRUE(runtime::standardOutput().name.empty());
}

}  // namespace
