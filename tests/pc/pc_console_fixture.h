// Shared set-up for the local console's tests: the core on a manual clock,
// then only the video and keyboard parts, headless.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "pc/config.h"
#include "pc/devices.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace pc_test {

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pc::Config cfg;
        cfg.console = pc::ConsoleMode::HEADLESS;
        pc::bootCoreForTest(cfg);
        pc::bootVideo(cfg);
        pc::bootKeyboard(cfg);
    }
    void TearDown() override {
        pc::shutdownKeyboard();
        pc::shutdownVideo();
    }
};

// A pipe whose read end collects what was written to the write end.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
            fcntl(rd, F_SETFL, O_NONBLOCK);
        }
    }
    ~Pipe() {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
    }
    std::string drain() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(rd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
};

}  // namespace pc_test
