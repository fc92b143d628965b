// The slice-by-8 CRCs and the carry-less CRC-32 against the definition, bit
// by bit: every length around the eight- and sixteen-byte steps and past a
// subpacket, from every start value kind, at every alignment of the data.
#include "comm/zmodem_crc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace comm::zmodem;

uint16_t crc16ByBits(const uint8_t* p, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint32_t crc32ByBits(const uint8_t* p, size_t n, uint32_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

TEST(ZmodemCrcSlices, SameAsBitByBitForEveryLengthAndAlignment) {
    std::mt19937 rng(15);
    std::vector<uint8_t> data(1100);
    for (auto& b : data) b = uint8_t(rng());
    for (uint32_t start : {0u, CRC32_START, 0x1234ABCDu})
        for (size_t offset = 0; offset < 16; ++offset)
            for (size_t n = 0; n + offset <= 1090; n += n < 200 ? 1 : 97) {
                const uint8_t* p = data.data() + offset;
                const uint32_t want = crc32ByBits(p, n, start);
                EXPECT_EQ(crc16(p, n, uint16_t(start)), crc16ByBits(p, n, uint16_t(start)))
                    << "length " << n << " at " << offset;
                EXPECT_EQ(crc32Register(p, n, start), want) << "length " << n << " at " << offset;
                EXPECT_EQ(crc32RegisterSliced(p, n, start), want) << "length " << n << " at " << offset;
            }
}

}  // namespace
