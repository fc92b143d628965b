// The serial hardware's ring against a plain queue: block copies in and out
// at every place of the storage, across its end, on full and empty rings.
#include "pc/ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

using pc::Ring;

TEST(Ring, BlockCopiesMatchAQueue) {
    Ring<uint8_t, 16> ring;
    std::deque<uint8_t> model;
    uint32_t x = 12345;
    auto next = [&x](uint32_t n) {  // xorshift32: the same stream on every run
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    };
    uint8_t value = 0;
    for (int step = 0; step < 5000; ++step) {
        const size_t n = next(20);  // 0..19: empty copies, and more than the ring holds
        if (next(2) == 0) {
            std::vector<uint8_t> in(n);
            for (uint8_t& b : in) b = value++;
            const size_t took = ring.pushSome(in.data(), n);
            ASSERT_EQ(took, std::min(n, 16 - model.size())) << "step " << step;
            model.insert(model.end(), in.begin(), in.begin() + long(took));
        } else {
            std::vector<uint8_t> out(n, 0xEE);
            const size_t got = ring.popSome(out.data(), n);
            ASSERT_EQ(got, std::min(n, model.size())) << "step " << step;
            for (size_t i = 0; i < got; ++i) {
                ASSERT_EQ(out[i], model.front()) << "step " << step << ", item " << i;
                model.pop_front();
            }
            for (size_t i = got; i < n; ++i) ASSERT_EQ(out[i], 0xEE) << "written past what was taken";
        }
        ASSERT_EQ(ring.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(ring.peek(), model.front());
        }
    }
}

}  // namespace
