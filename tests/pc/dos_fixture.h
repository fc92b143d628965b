// A booted test machine whose C: is a private host directory, and small
// helpers that call INT 21h the way a program does: strings and buffers in
// a block of conventional memory taken from DOS, results in registers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host_dir.h"
#include "pc/config.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace dos_test {

constexpr uint16_t NAME_OFF = 0x0000;    // first path
constexpr uint16_t NAME2_OFF = 0x0100;   // second path (rename)
constexpr uint16_t DATA_OFF = 0x1000;    // read and write buffers
constexpr uint16_t SCRATCH_PARAGRAPHS = 0x1000;

struct Result {
    bool carry = false;
    uint16_t ax = 0;
    pc::Regs regs;
};

class DosTest : public ::testing::Test, protected test_support::HostDir {
protected:
    DosTest() : HostDir("dos-test") {}
    void SetUp() override { boot(); }
    void TearDown() override {
        pc::shutdown();
        pc::dosReset();
    }

    // Boots with C: on the test directory and (unless told not to) makes
    // C:\ current.
    void boot(pc::Config cfg = pc::Config{}, bool selectC = true) {
        if (cfg.drives[0].empty() || cfg.drives[0] == "/") cfg.drives[0] = root_.string();
        pc::bootForTest(cfg);
        pc::setTerminateHook([this](uint8_t code) { exitCodes_.push_back(code); });
        pc::setDosConsoleOutput([this](const uint8_t* p, size_t n) { console_.append(reinterpret_cast<const char*>(p), n); });
        pc::Regs r;
        r.setAh(0x0E);
        r.setDl(2);
        if (selectC) pc::intr(0x21, r);
        pc::Regs a;
        a.setAh(0x48);
        a.bx = SCRATCH_PARAGRAPHS;
        pc::intr(0x21, a);
        ASSERT_FALSE(a.carry());
        seg_ = a.ax;
    }

    Result dos(pc::Regs r) {
        r.flags = 0;
        pc::intr(0x21, r);
        return Result{r.carry(), r.ax, r};
    }
    Result dos(uint8_t ah, uint8_t al = 0) {
        pc::Regs r;
        r.setAh(ah);
        r.setAl(al);
        return dos(r);
    }

    void putString(uint16_t off, const std::string& s) {
        pc::writeBlock((uint32_t(seg_) << 4) + off, s.data(), s.size());
        pc::poke8(seg_, uint16_t(off + s.size()), 0);
    }
    std::string getString(uint16_t off) {
        std::string s;
        for (uint16_t i = 0; i < 512; ++i) {
            uint8_t c = pc::peek8(seg_, uint16_t(off + i));
            if (!c) break;
            s += char(c);
        }
        return s;
    }
    pc::Regs pathRegs(uint8_t ah, const std::string& path, uint8_t al = 0) {
        putString(NAME_OFF, path);
        pc::Regs r;
        r.setAh(ah);
        r.setAl(al);
        r.ds = seg_;
        r.dx = NAME_OFF;
        return r;
    }
    Result pathCall(uint8_t ah, const std::string& path, uint8_t al = 0, uint16_t cx = 0) {
        pc::Regs r = pathRegs(ah, path, al);
        r.cx = cx;
        return dos(r);
    }

    Result open(const std::string& path, uint8_t mode) { return pathCall(0x3D, path, mode); }
    Result create(const std::string& path, uint16_t attr = 0) { return pathCall(0x3C, path, 0, attr); }
    Result createNew(const std::string& path) { return pathCall(0x5B, path); }
    // Handles of opens that must work; a failure gives FFFFh, an invalid
    // handle, so the test goes on without ever reading the console.
    uint16_t openOk(const std::string& path, uint8_t mode) { return handleOf(open(path, mode), path); }
    uint16_t createOk(const std::string& path) { return handleOf(create(path), path); }
    static uint16_t handleOf(const Result& r, const std::string& path) {
        if (!r.carry) return r.ax;
        ADD_FAILURE() << path << ": DOS error " << r.ax;
        return 0xFFFF;
    }
    Result close(uint16_t h) {
        pc::Regs r;
        r.setAh(0x3E);
        r.bx = h;
        return dos(r);
    }
    Result write(uint16_t h, const std::string& bytes) {
        pc::writeBlock((uint32_t(seg_) << 4) + DATA_OFF, bytes.data(), bytes.size());
        pc::Regs r;
        r.setAh(0x40);
        r.bx = h;
        r.cx = uint16_t(bytes.size());
        r.ds = seg_;
        r.dx = DATA_OFF;
        return dos(r);
    }
    // The bytes read, or "" with `res` telling the error.
    std::string read(uint16_t h, uint16_t n, Result* res = nullptr) {
        pc::Regs r;
        r.setAh(0x3F);
        r.bx = h;
        r.cx = n;
        r.ds = seg_;
        r.dx = DATA_OFF;
        Result got = dos(r);
        if (res) *res = got;
        if (got.carry) return {};
        std::string s(got.ax, '\0');
        pc::readBlock((uint32_t(seg_) << 4) + DATA_OFF, s.data(), got.ax);
        return s;
    }
    Result seek(uint16_t h, uint8_t origin, int32_t offset) {
        pc::Regs r;
        r.setAh(0x42);
        r.setAl(origin);
        r.bx = h;
        r.cx = uint16_t(uint32_t(offset) >> 16);
        r.dx = uint16_t(uint32_t(offset));
        return dos(r);
    }
    static uint32_t position(const Result& r) { return (uint32_t(r.regs.dx) << 16) | r.regs.ax; }

    uint16_t seg_ = 0;
    std::string console_;
    std::vector<uint8_t> exitCodes_;
};

}  // namespace dos_test
