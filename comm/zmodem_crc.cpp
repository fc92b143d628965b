#include "comm/zmodem_crc.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define GANTRY_CRC32_CARRYLESS 1
#endif

namespace comm::zmodem {

namespace {

constexpr uint16_t CRC16_POLY = 0x1021;
constexpr uint32_t CRC32_POLY = 0xEDB88320;  // reflected
constexpr size_t SLICES = 8;

template <typename T>
using Tables = std::array<std::array<T, 256>, SLICES>;

// Table k: the CRC contribution of a byte followed by k zero bytes.
constexpr Tables<uint16_t> makeCrc16Tables() {
    Tables<uint16_t> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = uint16_t(i << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ CRC16_POLY) : uint16_t(c << 1);
        t[0][i] = c;
    }
    for (size_t k = 1; k < SLICES; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = uint16_t((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr Tables<uint32_t> makeCrc32Tables() {
    Tables<uint32_t> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32_POLY : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < SLICES; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables<uint16_t> CRC16 = makeCrc16Tables();
constexpr Tables<uint32_t> CRC32 = makeCrc32Tables();

}  // namespace

uint16_t crc16Update(uint16_t crc, uint8_t byte) {
    return uint16_t((crc << 8) ^ CRC16[0][((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc) {
    // The register enters through the first two bytes of each step.
    for (; n >= SLICES; n -= SLICES, data += SLICES) {
        crc = uint16_t(CRC16[7][(data[0] ^ (crc >> 8)) & 0xFF] ^ CRC16[6][(data[1] ^ crc) & 0xFF] ^
                       CRC16[5][data[2]] ^ CRC16[4][data[3]] ^ CRC16[3][data[4]] ^
                       CRC16[2][data[5]] ^ CRC16[1][data[6]] ^ CRC16[0][data[7]]);
    }
    for (size_t i = 0; i < n; ++i) crc = crc16Update(crc, data[i]);
    return crc;
}

uint32_t crc32Update(uint32_t crc, uint8_t byte) { return CRC32[0][(crc ^ byte) & 0xFF] ^ (crc >> 8); }

uint32_t crc32RegisterSliced(const uint8_t* data, size_t n, uint32_t crc) {
    // The register enters through the first four bytes of each step, low
    // byte first (the compiler makes the four loads one).
    for (; n >= SLICES; n -= SLICES, data += SLICES) {
        const uint32_t low = crc ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                    uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
        crc = CRC32[7][low & 0xFF] ^ CRC32[6][(low >> 8) & 0xFF] ^ CRC32[5][(low >> 16) & 0xFF] ^
              CRC32[4][low >> 24] ^ CRC32[3][data[4]] ^ CRC32[2][data[5]] ^ CRC32[1][data[6]] ^
              CRC32[0][data[7]];
    }
    for (size_t i = 0; i < n; ++i) crc = crc32Update(crc, data[i]);
    return crc;
}

#ifdef GANTRY_CRC32_CARRYLESS

namespace {

// Folding with carry-less multiplication (PCLMULQDQ). The register starts
// as the first sixteen bytes with the CRC register added into the first
// four (what the register does to the bytes that follow it); each step
// replaces it and the next sixteen bytes by sixteen bytes with the same
// CRC: its two halves times x^192 and x^128 mod P, plus the new bytes. The
// sixteen bytes left over and the tail then go through the tables from a
// register of 0.
//
// In the reflected order a byte's bit 0 is its highest power, so a
// 128-bit register holds the polynomial reversed, and a product of two
// reversed 64-bit halves comes out one place short: the constants are
// x^191 and x^127 mod P instead, reversed into the high half of a word.
constexpr size_t FOLD_BYTES = 16;
constexpr size_t CARRYLESS_MIN = 4 * FOLD_BYTES;  // below this the tables win

// x^n mod P, reflected: x^0 is bit 31, and times x is a shift right.
constexpr uint32_t reflectedPowerModP(unsigned n) {
    uint32_t r = 0x80000000u;
    for (unsigned i = 0; i < n; ++i) r = (r & 1) ? (r >> 1) ^ CRC32_POLY : r >> 1;
    return r;
}
constexpr uint64_t FOLD_HIGH = uint64_t(reflectedPowerModP(191)) << 32;  // the first eight bytes
constexpr uint64_t FOLD_LOW = uint64_t(reflectedPowerModP(127)) << 32;   // the next eight

__attribute__((target("pclmul,sse2"))) uint32_t crc32RegisterCarryless(const uint8_t* data, size_t n,
                                                                       uint32_t crc) {
    const __m128i k = _mm_set_epi64x(int64_t(FOLD_LOW), int64_t(FOLD_HIGH));
    __m128i r = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)),
                              _mm_cvtsi32_si128(int(crc)));
    size_t at = FOLD_BYTES;
    for (; at + FOLD_BYTES <= n; at += FOLD_BYTES) {
        const __m128i high = _mm_clmulepi64_si128(r, k, 0x00);
        const __m128i low = _mm_clmulepi64_si128(r, k, 0x11);
        r = _mm_xor_si128(_mm_xor_si128(high, low),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)));
    }
    uint8_t left[FOLD_BYTES];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(left), r);
    return crc32RegisterSliced(data + at, n - at, crc32RegisterSliced(left, FOLD_BYTES, 0));
}

// Asked while static objects are made, so the processor is looked at first
// here rather than trusting the run-time library's constructor to have run.
const bool HAS_CARRYLESS = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
}();

}  // namespace

uint32_t crc32Register(const uint8_t* data, size_t n, uint32_t crc) {
    if (n >= CARRYLESS_MIN && HAS_CARRYLESS) return crc32RegisterCarryless(data, n, crc);
    return crc32RegisterSliced(data, n, crc);
}

#else

uint32_t crc32Register(const uint8_t* data, size_t n, uint32_t crc) { return crc32RegisterSliced(data, n, crc); }

#endif

}  // namespace comm::zmodem
