// What the fuzz targets share: a reader over the fuzzer's bytes that never
// runs past them (a used-up input reads as zeros, so every input, however
// short, is a whole test case), the abort that reports a broken invariant,
// a scratch directory on a memory file system for targets whose parser
// reads DOS files, and the means to start every run on the same machine.
//
// The stand-in PC is booted once per process, not once per input: a boot
// costs more than thousands of runs. Each target puts back, before every
// run, exactly the state its parser can touch (memory regions saved after
// boot, the modules' state records), so a run does not depend on the ones
// before it.
#pragma once
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pc/host.h"
#include "pc/memory.h"

namespace fuzz {

// libFuzzer reports an abort with the input that caused it.
inline void require(bool ok) {
    if (!ok) std::abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t left() const { return size_; }

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t word() {
        uint16_t low = byte();
        return uint16_t(low | byte() << 8);
    }
    // Up to n bytes (fewer at the end of the input).
    std::string_view take(size_t n) {
        n = n < size_ ? n : size_;
        std::string_view s(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return s;
    }
    std::string_view rest() { return take(size_); }

private:
    const uint8_t* data_;
    size_t size_;
};

// A fresh directory for the process, on tmpfs when there is one: the targets
// that go through DOS files write their input there for every run, and a
// disk file system would make that the whole cost of a run. It goes when
// the process exits.
inline std::string scratchDirectory(const char* name) {
    static std::string made;
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(base) + "/" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) continue;
        made = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return made;
    }
    std::abort();
}

// The BIOS data area at 0040:0000, which the BIOS and the console keep their
// cursor, keyboard buffer and screen settings in.
constexpr size_t BIOS_DATA_AREA_BYTES = 0x100;

// Regions of emulated memory as they were when saved, put back on request.
class MemorySnapshot {
public:
    void save(uint32_t linear, size_t n) {
        Region r{linear, std::vector<uint8_t>(n)};
        pc::readBlock(linear, r.bytes.data(), n);
        regions_.push_back(std::move(r));
    }
    void save(uint16_t seg, uint16_t off, size_t n) { save((uint32_t(seg) << 4) + off, n); }
    void restore() const {
        for (const Region& r : regions_) pc::writeBlock(r.linear, r.bytes.data(), r.bytes.size());
    }
    bool unchanged() const {
        std::vector<uint8_t> now;
        for (const Region& r : regions_) {
            now.resize(r.bytes.size());
            pc::readBlock(r.linear, now.data(), now.size());
            if (now != r.bytes) return false;
        }
        return true;
    }
    void clear() { regions_.clear(); }

private:
    struct Region {
        uint32_t linear;
        std::vector<uint8_t> bytes;
    };
    std::vector<Region> regions_;
};

// The manual clock's idle counts from boot, and the PC takes two emulated
// days of it for a test that hangs. Millions of runs idle that much between
// them, so a target that idles boots afresh well before that.
constexpr uint64_t IDLES_BEFORE_REBOOT = 1'000'000;
inline bool rebootDue() { return pc::hostStats().idles > IDLES_BEFORE_REBOOT; }

}  // namespace fuzz
