#include "comm/zmodem_crc.h"

#include <array>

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

uint32_t crc32Register(const uint8_t* data, size_t n, uint32_t crc) {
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

}  // namespace comm::zmodem
