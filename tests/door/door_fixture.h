// A freshly booted test machine for the door session: drive C: on a private
// host directory holding a board in C:\PCE\, a manual clock, every module of
// the door back at its load values, and helpers to write and read the
// board's node files byte for byte.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "comm/port.h"
#include "door/shutdown.h"
#include "pc/clock.h"
#include "pc/config.h"
#include "pc/console.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "session/records.h"
#include "sysop/startup.h"
#include "term/key_input.h"
#include "term/output.h"

namespace door_test {

inline pc::DateTime timeOfDay(uint8_t hour, uint8_t minute, uint8_t second = 0) {
    pc::DateTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 14;
    t.dayOfWeek = 6;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

template <class Record>
Record randomRecord(uint32_t seed) {
    Record r;
    std::mt19937 gen(seed);
    for (uint8_t& b : r.bytes) b = uint8_t(gen());
    return r;
}

class DoorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/door-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ / "PCE");
        ::setenv("PCEXPRESS", "C:\\PCE", 1);
        boot(pc::Config{});
    }
    // Boots the test machine afresh with `cfg` and C: on the test directory.
    void boot(pc::Config cfg) {
        cfg.drives[0] = root_.string();
        pc::bootForTest(cfg);
        pc::clockUseManual(timeOfDay(10, 0), 0);
        runtime::resetModules();
        sysop::connectLayers();
        session::doorState().bbsDirectory = "C:\\PCE\\";
        captureConsole();
    }
    void TearDown() override {
        ::unsetenv("PCEXPRESS");
        pc::shutdown();
        if (consoleFd_ >= 0) close(consoleFd_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path board(const std::string& name) const { return root_ / "PCE" / name; }
    void putFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(board(name), std::ios::binary) << bytes;
    }
    template <class Record>
    void putRecord(const std::string& name, const Record& r, size_t extra = 0) const {
        std::string bytes(reinterpret_cast<const char*>(r.data()), Record::SIZE);
        bytes += std::string(extra, '\x5A');
        putFile(name, bytes);
    }
    std::string fileBytes(const std::string& name) const {
        std::ifstream in(board(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    template <class Record>
    Record recordIn(const std::string& name) const {
        Record r;
        std::string bytes = fileBytes(name);
        EXPECT_GE(bytes.size(), Record::SIZE);
        std::copy_n(bytes.begin(), std::min(bytes.size(), Record::SIZE), r.bytes.begin());
        return r;
    }

    // A caller's record for a local caller with `minutes` left, the rest random.
    static session::UserRecord callerRecord(int16_t minutes, uint32_t seed = 11) {
        session::UserRecord u = randomRecord<session::UserRecord>(seed);
        u.setUserName("JOHN DOE");
        u.setTimeLeft(minutes);
        u.setAnsiEnabled(true);
        u.setLocalSession(true);
        u.setComPort(1);
        u.setCommDriver(0);
        return u;
    }

    // The program's command tail in its PSP, as DOS hands it over.
    static void setCommandTail(const std::string& tail) {
        uint16_t psp = pc::dosCurrentPsp();
        pc::poke8(psp, 0x80, uint8_t(tail.size()));
        for (size_t i = 0; i < tail.size(); ++i) pc::poke8(psp, uint16_t(0x81 + i), uint8_t(tail[i]));
        pc::poke8(psp, uint16_t(0x81 + tail.size()), '\r');
    }

    // The headless console mirrors its text (UTF-8, LF line ends) to a file
    // of ours instead of the test's stdout.
    void captureConsole() {
        if (consoleFd_ < 0) consoleFd_ = memfd_create("console", 0);
        pc::consoleState().outFd = consoleFd_;
        clearConsole();
    }
    void clearConsole() {
        (void)!ftruncate(consoleFd_, 0);
        lseek(consoleFd_, 0, SEEK_SET);
    }
    std::string consoleText() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(consoleFd_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, size_t(n));
            at += n;
        }
        return out;
    }
    // Row `row` (from 1) of the local text screen, trailing blanks cut.
    static std::string screenRow(int row) {
        std::string s;
        for (int col = 0; col < 80; ++col) s += char(pc::peek8(0xB800, uint16_t(((row - 1) * 80 + col) * 2)));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    static std::string screenText(int rows = 25) {
        std::string s;
        for (int r = 1; r <= rows; ++r) s += screenRow(r) + "\n";
        return s;
    }

    std::filesystem::path root_;
    int consoleFd_ = -1;
};

}  // namespace door_test
