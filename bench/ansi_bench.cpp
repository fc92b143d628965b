// Local output throughput: a 1 MiB ANSI screen through the local screen's
// ANSI emulation (headless console, direct video), fed in ShortString chunks
// as the output channel feeds it, side by side with memcpy of the same bytes
// in the same run. Not a test: it prints figures and always succeeds.
//
//   ansi_bench [MiB [passes [art|plain]]]     (default 1 MiB, best of 5, both)
//
// bench/run_all.sh --callgrind runs one pass of the ANSI art under callgrind,
// counting only inside emulateAll.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "runtime/crt.h"
#include "runtime/short_string.h"
#include "term/local_screen.h"

namespace {

constexpr size_t DEFAULT_MIB = 1;
constexpr int DEFAULT_PASSES = 5;

// ANSI art as boards draw it: rows placed with CUP, colour changes every few
// cells (foreground, bright, background), shading blocks, lines ended by
// CR LF, now and then an erase to the end of the line or a clear screen.
std::string ansiArt(size_t bytes) {
    std::mt19937 rng(2026);
    const char blocks[] = {'\xB0', '\xB1', '\xB2', '\xDB', ' ', '\xDC', '\xDF'};
    std::string s;
    int row = 1;
    while (s.size() < bytes) {
        if (rng() % 50 == 0) s += "\x1b[2J";
        s += "\x1b[" + std::to_string(row) + ";1H";
        for (int col = 0; col < 80;) {
            int run = 3 + int(rng() % 10);
            switch (rng() % 3) {
            case 0: s += "\x1b[0;3" + std::to_string(rng() % 8) + "m"; break;
            case 1: s += "\x1b[1;3" + std::to_string(rng() % 8) + ";4" + std::to_string(rng() % 8) + "m"; break;
            default: break;
            }
            for (int i = 0; i < run && col < 80; ++i, ++col)
                s += (rng() % 3 == 0) ? char('A' + rng() % 26) : blocks[rng() % sizeof blocks];
        }
        if (rng() % 8 == 0) s += "\x1b[K";
        s += "\r\n";
        row = row % 24 + 1;
    }
    s.resize(bytes);
    return s;
}

// Plain text: words and line ends only, the emulation's fast path.
std::string plainText(size_t bytes) {
    std::string line = "The quick brown fox jumps over the lazy dog; pack my box with five jugs.\r\n";
    std::string s;
    while (s.size() < bytes) s += line;
    s.resize(bytes);
    return s;
}

std::vector<runtime::ShortString> chunks(const std::string& bytes) {
    std::vector<runtime::ShortString> out;
    for (size_t at = 0; at < bytes.size(); at += runtime::ShortString::CAPACITY)
        out.emplace_back(std::string_view(bytes).substr(at, runtime::ShortString::CAPACITY));
    return out;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Not inlined: callgrind counts from its entry to its return.
[[gnu::noinline]] void emulateAll(const std::vector<runtime::ShortString>& parts) {
    for (const runtime::ShortString& p : parts) term::emulateAnsi(p);
}

double bestEmulation(const std::vector<runtime::ShortString>& parts, int passes) {
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass) {
        term::startLocalScreen();
        auto start = std::chrono::steady_clock::now();
        emulateAll(parts);
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

double bestMemcpy(const std::string& bytes, int passes) {
    std::vector<char> dst(bytes.size());
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass) {
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < bytes.size(); at += runtime::ShortString::CAPACITY)
            std::memcpy(dst.data() + at, bytes.data() + at,
                        std::min(bytes.size() - at, runtime::ShortString::CAPACITY));
        asm volatile("" : : "r"(dst.data()) : "memory");
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void report(const char* name, const std::string& bytes, int passes) {
    std::vector<runtime::ShortString> parts = chunks(bytes);
    double emu = bestEmulation(parts, passes);
    double copy = bestMemcpy(bytes, passes);
    double mchars = double(bytes.size()) / emu / 1e6;
    std::printf("%-10s %8zu bytes  emulateAnsi %8.2f ms  %8.1f M chars/s   memcpy %8.3f ms  %9.1f M chars/s   (%.0fx)\n",
                name, bytes.size(), emu * 1e3, mchars, copy * 1e3, double(bytes.size()) / copy / 1e6,
                emu / copy);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t bytes = (argc > 1 ? size_t(std::atoi(argv[1])) : DEFAULT_MIB) << 20;
    const int passes = argc > 2 ? std::atoi(argv[2]) : DEFAULT_PASSES;
    const std::string only = argc > 3 ? argv[3] : "";
    if (bytes == 0 || passes < 1 || (only != "" && only != "art" && only != "plain") || argc > 4) {
        std::fprintf(stderr, "usage: ansi_bench [MiB [passes [art|plain]]]\n");
        return 2;
    }
    pc::bootForTest();
    runtime::crtInit();
    std::printf("best of %d passes, headless console, direct video on\n", passes);
    if (only != "plain") report("ansi art", ansiArt(bytes), passes);
    if (only != "art") report("plain", plainText(bytes), passes);
    return 0;
}
