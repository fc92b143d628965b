// The CRCs of ZMODEM frames. CRC-16 is the CCITT polynomial 0x1021 sent high
// byte first, starting at 0 with no final inversion (the "XMODEM" CRC).
// CRC-32 is the IEEE 802.3 one (reflected 0xEDB88320), starting at all ones
// and sent inverted, low byte first.
//
// Both run slice-by-8: eight table lookups per eight bytes, with no data
// dependency between the lookups of one step, instead of one dependent
// lookup per byte. Our own tables, so the one method serves both CRCs (no
// library has the CRC-16 of XMODEM) and the build needs nothing more.
#pragma once
#include <cstddef>
#include <cstdint>

namespace comm::zmodem {

uint16_t crc16Update(uint16_t crc, uint8_t byte);
uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc = 0);
constexpr uint32_t CRC32_START = 0xFFFFFFFF;
uint32_t crc32Update(uint32_t crc, uint8_t byte);
// The register after `n` more bytes (no inversion). Long runs fold sixteen
// bytes at a time by carry-less multiplication where the processor has it.
uint32_t crc32Register(const uint8_t* data, size_t n, uint32_t crc = CRC32_START);
// The same through the tables alone.
uint32_t crc32RegisterSliced(const uint8_t* data, size_t n, uint32_t crc = CRC32_START);
// The finished CRC-32 of a whole message.
inline uint32_t crc32(const uint8_t* data, size_t n) { return ~crc32Register(data, n); }

}  // namespace comm::zmodem
