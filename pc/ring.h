// One ring type for every FIFO and buffer of the serial hardware: the UART's
// 16-byte FIFOs, the line backends' host-side buffers and the resident
// FOSSIL's transmit and receive buffers. Fixed capacity, no allocation after
// construction, and contiguous views so host reads and writes go straight in
// and out of it without a copy.
#pragma once
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <utility>

namespace pc {

template <typename T, size_t N>
class Ring {
    static_assert(N > 0);

public:
    static constexpr size_t capacity() { return N; }
    size_t size() const { return count_; }
    size_t free() const { return N - count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == N; }

    void clear() { head_ = tail_ = count_ = 0; }

    // Returns false (and stores nothing) when full.
    bool push(const T& v) {
        if (full()) return false;
        items_[head_] = v;
        head_ = next(head_);
        ++count_;
        check();
        return true;
    }
    // Requires !empty().
    T pop() {
        assert(!empty());
        T v = items_[tail_];
        tail_ = next(tail_);
        --count_;
        check();
        return v;
    }
    // The item `i` places after the oldest one; requires i < size().
    const T& peek(size_t i = 0) const {
        assert(i < count_);
        return items_[(tail_ + i) % N];
    }

    // Copy in as many of `n` items as fit; returns how many. At most two
    // runs: up to the end of the storage, then from its start.
    size_t pushSome(const T* src, size_t n) {
        const size_t k = std::min(n, free());
        const size_t first = std::min(k, N - head_);
        std::copy_n(src, first, items_.data() + head_);
        std::copy_n(src + first, k - first, items_.data());
        commit(k);
        return k;
    }
    // Copy out up to `max` items (oldest first); returns how many.
    size_t popSome(T* dst, size_t max) {
        const size_t k = std::min(max, count_);
        const size_t first = std::min(k, N - tail_);
        std::copy_n(items_.data() + tail_, first, dst);
        std::copy_n(items_.data(), k - first, dst + first);
        consume(k);
        return k;
    }

    // The oldest run of stored items that is contiguous in memory.
    std::pair<const T*, size_t> readable() const {
        size_t run = std::min(count_, N - tail_);
        return {items_.data() + tail_, run};
    }
    void consume(size_t n) {
        assert(n <= count_);
        tail_ = (tail_ + n) % N;
        count_ -= n;
        check();
    }
    // The free run after the newest item that is contiguous in memory.
    std::pair<T*, size_t> writable() {
        size_t run = std::min(free(), N - head_);
        return {items_.data() + head_, run};
    }
    void commit(size_t n) {
        assert(n <= free());
        head_ = (head_ + n) % N;
        count_ += n;
        check();
    }

private:
    static size_t next(size_t i) { return i + 1 == N ? 0 : i + 1; }
    void check() const { assert(count_ <= N && (tail_ + count_) % N == head_); }

    std::array<T, N> items_{};
    size_t head_ = 0;   // next free slot
    size_t tail_ = 0;   // oldest item
    size_t count_ = 0;
};

}  // namespace pc
