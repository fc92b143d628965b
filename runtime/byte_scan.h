// Looking through text for its rare low bytes eight bytes at a time: what the
// door shows is mostly printable, and the controls that stop a run of plain
// characters are all below a small limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace runtime {

// The length of the longest prefix of data[0..n) made of whole groups of
// eight bytes none of which is below `limit` (1..128). The first byte below
// it, if any, lies in the group after the prefix or in the short tail; the
// caller looks at the bytes from there one by one.
inline size_t lowFreeGroups(const uint8_t* data, size_t n, uint8_t limit) {
    constexpr uint64_t EACH_BYTE = 0x0101010101010101ull;
    constexpr uint64_t TOP_BITS = 0x80 * EACH_BYTE;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t v = 0;
        std::memcpy(&v, data + i, sizeof v);
        // Some byte is below `limit` exactly when this has a top bit set.
        if (((v - limit * EACH_BYTE) & ~v & TOP_BITS) != 0) break;
    }
    return i;
}

}  // namespace runtime
