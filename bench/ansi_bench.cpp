// Local output throughput: a 1 MiB ANSI screen through the local screen's
// ANSI emulation (headless console, direct video), fed in ShortString chunks
// as the output channel feeds it, side by side with memcpy of the same bytes
// in the same run. Not a test: it prints figures and always succeeds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "runtime/crt.h"
#include "runtime/short_string.h"
#include "term/local_screen.h"

namespace {

constexpr size_t SCREEN_BYTES = 1 << 20;
constexpr int PASSES = 5;

// ANSI art as boards draw it: rows placed with CUP, colour changes every few
// cells (foreground, bright, background), shading blocks, lines ended by
// CR LF, now and then an erase to the end of the line or a clear screen.
std::string ansiArt() {
    std::mt19937 rng(2026);
    const char blocks[] = {'\xB0', '\xB1', '\xB2', '\xDB', ' ', '\xDC', '\xDF'};
    std::string s;
    int row = 1;
    while (s.size() < SCREEN_BYTES) {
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
    s.resize(SCREEN_BYTES);
    return s;
}

// Plain text: words and line ends only, the emulation's fast path.
std::string plainText() {
    std::string line = "The quick brown fox jumps over the lazy dog; pack my box with five jugs.\r\n";
    std::string s;
    while (s.size() < SCREEN_BYTES) s += line;
    s.resize(SCREEN_BYTES);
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

double bestEmulation(const std::vector<runtime::ShortString>& parts) {
    double best = 1e30;
    for (int pass = 0; pass < PASSES; ++pass) {
        term::startLocalScreen();
        auto start = std::chrono::steady_clock::now();
        for (const runtime::ShortString& p : parts) term::emulateAnsi(p);
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

double bestMemcpy(const std::string& bytes) {
    std::vector<char> dst(bytes.size());
    double best = 1e30;
    for (int pass = 0; pass < PASSES; ++pass) {
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < bytes.size(); at += runtime::ShortString::CAPACITY)
            std::memcpy(dst.data() + at, bytes.data() + at,
                        std::min(bytes.size() - at, runtime::ShortString::CAPACITY));
        asm volatile("" : : "r"(dst.data()) : "memory");
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void report(const char* name, const std::string& bytes) {
    std::vector<runtime::ShortString> parts = chunks(bytes);
    double emu = bestEmulation(parts);
    double copy = bestMemcpy(bytes);
    double mchars = double(bytes.size()) / emu / 1e6;
    std::printf("%-10s %8zu bytes  emulateAnsi %8.2f ms  %8.1f M chars/s   memcpy %8.3f ms  %9.1f M chars/s   (%.0fx)\n",
                name, bytes.size(), emu * 1e3, mchars, copy * 1e3, double(bytes.size()) / copy / 1e6,
                emu / copy);
}

}  // namespace

int main() {
    pc::bootForTest();
    runtime::crtInit();
    std::printf("best of %d passes, headless console, direct video on\n", PASSES);
    report("ansi art", ansiArt());
    report("plain", plainText());
    return 0;
}
