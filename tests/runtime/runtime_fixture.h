// A freshly booted test machine with drive C: on a private host directory,
// and the runtime's state back at its load values.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "host_dir.h"
#include "pc/config.h"
#include "pc/machine.h"
#include "runtime/dos_file.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"

namespace runtime_test {

// A second open refused by the sharing rules: access denied, or the
// sharing violation DOS reports after its critical-error path.
inline bool isSharingRefusal(int code) {
    return code == runtime::DOS_ERROR_ACCESS_DENIED || code == runtime::DOS_ERROR_SHARING_VIOLATION;
}

class RuntimeTest : public ::testing::Test, protected test_support::HostDir {
protected:
    RuntimeTest() : HostDir("rt-test") {}
    void SetUp() override {
        pc::Config cfg;
        cfg.drives[0] = root_.string();
        pc::bootForTest(cfg);
        runtime::resetModules();
    }
    void TearDown() override { pc::shutdown(); }

    static std::string dosName(const std::string& name) { return "C:\\" + name; }
};

}  // namespace runtime_test
