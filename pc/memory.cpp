#include "pc/memory.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pc/clock.h"

namespace pc {
namespace {

constexpr uint32_t ONE_MIB = 0x100000;

struct MemoryState {
    std::array<uint8_t, MEMORY_SIZE> bytes{};
    bool a20 = true;
};
MemoryState g;

constexpr uint32_t TICKS_LINEAR = (uint32_t(bda::SEG) << 4) + bda::TICKS;
constexpr uint32_t TICKS_AREA_END = (uint32_t(bda::SEG) << 4) + bda::MIDNIGHT + 1;

uint32_t wrapLimit() { return g.a20 ? MEMORY_SIZE : ONE_MIB; }
uint32_t wrap(uint32_t linear) {
    uint32_t limit = wrapLimit();
    return linear < limit ? linear : linear % limit;  // no division for the usual address
}

// seg:off reaches at most 10FFEFh, inside MEMORY_SIZE: only the 8086's wrap
// at 1 MiB (A20 off) applies.
uint32_t linearOf(uint16_t seg, uint16_t off) {
    uint32_t linear = (uint32_t(seg) << 4) + off;
    static_assert((uint32_t(0xFFFF) << 4) + 0xFFFF < MEMORY_SIZE);
    return g.a20 ? linear : linear & (ONE_MIB - 1);
}

// The real BIOS keeps the counter current from IRQ 0; here it is derived from
// the clock on demand, so a program that only polls memory still sees time go.
void touchTicks(uint16_t seg, uint16_t off, unsigned n) {
    uint32_t first = linearOf(seg, off);
    if (first < TICKS_AREA_END && first + n > TICKS_LINEAR) refreshBdaTicks();
}

uint8_t byteAt(uint16_t seg, uint16_t off, unsigned i) {
    return g.bytes[linearOf(seg, uint16_t(off + i))];
}
void setByteAt(uint16_t seg, uint16_t off, unsigned i, uint8_t v) {
    g.bytes[linearOf(seg, uint16_t(off + i))] = v;
}

}  // namespace

uint8_t* linearPtr(uint32_t linear) { return &g.bytes[wrap(linear)]; }

namespace {

// The linear address of a value of n bytes at seg:off when all of it lies
// in one piece (no wrap at the segment's end or the top of memory), else
// none: the common case then needs one address computation, not one a byte.
bool whole(uint16_t seg, uint16_t off, unsigned n, uint32_t& at) {
    if (uint32_t(off) + n > 0x10000) return false;
    at = linearOf(seg, off);
    return at + n <= wrapLimit();
}

}  // namespace

uint8_t peek8(uint16_t seg, uint16_t off) {
    touchTicks(seg, off, 1);
    return byteAt(seg, off, 0);
}

uint16_t peek16(uint16_t seg, uint16_t off) {
    touchTicks(seg, off, 2);
    if (uint32_t at; whole(seg, off, 2, at)) return uint16_t(g.bytes[at] | (g.bytes[at + 1] << 8));
    return uint16_t(byteAt(seg, off, 0) | (byteAt(seg, off, 1) << 8));
}

uint32_t peek32(uint16_t seg, uint16_t off) {
    touchTicks(seg, off, 4);
    uint32_t v = 0;
    for (unsigned i = 4; i-- > 0;) v = (v << 8) | byteAt(seg, off, i);
    return v;
}

FarPtr peekFar(uint16_t seg, uint16_t off) {
    return FarPtr{peek16(seg, off), peek16(seg, uint16_t(off + 2))};
}

void poke8(uint16_t seg, uint16_t off, uint8_t v) { setByteAt(seg, off, 0, v); }

void poke16(uint16_t seg, uint16_t off, uint16_t v) {
    if (uint32_t at; whole(seg, off, 2, at)) {
        g.bytes[at] = uint8_t(v);
        g.bytes[at + 1] = uint8_t(v >> 8);
        return;
    }
    setByteAt(seg, off, 0, uint8_t(v));
    setByteAt(seg, off, 1, uint8_t(v >> 8));
}

void poke32(uint16_t seg, uint16_t off, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) setByteAt(seg, off, i, uint8_t(v >> (8 * i)));
}

void pokeFar(uint16_t seg, uint16_t off, FarPtr v) {
    poke16(seg, off, v.off);
    poke16(seg, uint16_t(off + 2), v.seg);
}

void readBlock(uint32_t linear, void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    uint32_t at = wrap(linear);
    while (n > 0) {
        size_t run = std::min<size_t>(n, wrapLimit() - at);
        std::memcpy(out, &g.bytes[at], run);
        out += run;
        n -= run;
        at = 0;
    }
}

void writeBlock(uint32_t linear, const void* src, size_t n) {
    auto* in = static_cast<const uint8_t*>(src);
    uint32_t at = wrap(linear);
    while (n > 0) {
        size_t run = std::min<size_t>(n, wrapLimit() - at);
        std::memcpy(&g.bytes[at], in, run);
        in += run;
        n -= run;
        at = 0;
    }
}

void fillBlock(uint32_t linear, uint8_t value, size_t n) {
    uint32_t at = wrap(linear);
    while (n > 0) {
        size_t run = std::min<size_t>(n, wrapLimit() - at);
        std::memset(&g.bytes[at], value, run);
        n -= run;
        at = 0;
    }
}

uint8_t* linearSpan(uint32_t linear, size_t n) {
    const uint32_t at = wrap(linear);
    return n <= wrapLimit() - at ? &g.bytes[at] : nullptr;
}

void setA20(bool on) { g.a20 = on; }
bool a20Enabled() { return g.a20; }

void resetMemory() {
    g.bytes.fill(0);
    g.a20 = true;
}

}  // namespace pc
