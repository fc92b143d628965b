// A freshly booted test machine with drive C: on a private host directory,
// and the runtime's state back at its load values.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/rt-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        pc::Config cfg;
        cfg.drives[0] = root_.string();
        pc::bootForTest(cfg);
        runtime::resetModules();
    }
    void TearDown() override {
        pc::shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path host(const std::string& name) const { return root_ / name; }
    void putFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string fileBytes(const std::string& name) const {
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string dosName(const std::string& name) { return "C:\\" + name; }

    std::filesystem::path root_;
};

}  // namespace runtime_test
