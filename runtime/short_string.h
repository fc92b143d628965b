// A length-prefixed text of at most 255 characters, byte-exact with the way
// file records store texts: one length byte, then the characters. Anything
// that would grow it past 255 is cut.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace runtime {

class ShortString {
public:
    static constexpr size_t CAPACITY = 255;

    ShortString() = default;
    ShortString(std::string_view s) { assign(s); }
    ShortString(const char* s) { assign(s); }
    explicit ShortString(const std::string& s) { assign(s); }
    // Copies take the characters only. Being user-written, they also make a
    // text passed by value go by hidden reference: the calling convention
    // copies a trivially copyable 256-byte object onto the stack at every
    // call, and the output path passes texts by value a character at a time.
    ShortString(const ShortString& o) : len_(o.len_) { std::memcpy(data_, o.data_, len_); }
    ShortString& operator=(const ShortString& o) {
        len_ = o.len_;
        std::memmove(data_, o.data_, len_);  // memmove: a self-assignment overlaps
        return *this;
    }

    // An empty view may have no data at all (std::string_view{}), and
    // memcpy must not be given a null source even for no bytes.
    void assign(std::string_view s) {
        len_ = uint8_t(std::min(s.size(), CAPACITY));
        if (len_ != 0) std::memcpy(data_, s.data(), len_);
    }
    size_t size() const { return len_; }
    size_t length() const { return len_; }
    bool empty() const { return len_ == 0; }
    const char* data() const { return reinterpret_cast<const char*>(data_); }
    std::string_view view() const { return {data(), len_}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }

    // Characters as unsigned bytes (CP437), indexed from 0.
    uint8_t operator[](size_t i) const { return data_[i]; }
    uint8_t& operator[](size_t i) { return data_[i]; }
    // 1-based access as the record layouts and algorithms count.
    uint8_t at1(size_t i) const { return data_[i - 1]; }

    void clear() { len_ = 0; }
    void resize(size_t n, char fill = ' ') {
        n = std::min(n, CAPACITY);
        if (n > len_) std::memset(data_ + len_, static_cast<unsigned char>(fill), n - len_);
        len_ = uint8_t(n);
    }
    ShortString& append(std::string_view s) {
        size_t n = std::min(s.size(), CAPACITY - len_);
        if (n != 0) std::memcpy(data_ + len_, s.data(), n);
        len_ = uint8_t(len_ + n);
        return *this;
    }
    ShortString& push_back(char c) {
        if (len_ < CAPACITY) data_[len_++] = static_cast<uint8_t>(c);
        return *this;
    }
    ShortString& operator+=(std::string_view s) { return append(s); }
    ShortString& operator+=(char c) { return push_back(c); }
    friend ShortString operator+(ShortString a, std::string_view b) { return a.append(b); }
    friend ShortString operator+(ShortString a, char b) { return a.push_back(b); }
    friend bool operator==(const ShortString& a, const ShortString& b) { return a.view() == b.view(); }
    friend bool operator==(const ShortString& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const ShortString& a, const char* b) { return a.view() == b; }

    // Deletes `count` characters starting at 0-based `pos` (clamped).
    void erase(size_t pos, size_t count = CAPACITY) {
        if (pos >= len_) return;
        count = std::min(count, len_ - pos);
        std::memmove(data_ + pos, data_ + pos + count, len_ - pos - count);
        len_ = uint8_t(len_ - count);
    }
    // Inserts at 0-based `pos`; what passes 255 is cut off the end.
    void insert(size_t pos, std::string_view s) {
        pos = std::min(pos, size_t(len_));
        std::string tmp(view().substr(0, pos));
        tmp.append(s);
        tmp.append(view().substr(pos));
        assign(tmp);
    }
    ShortString substr(size_t pos, size_t count = CAPACITY) const {
        if (pos >= len_) return {};
        return ShortString(view().substr(pos, count));
    }
    size_t find(char c, size_t from = 0) const { return view().find(c, from); }
    size_t find(std::string_view s, size_t from = 0) const { return view().find(s, from); }
    static constexpr size_t npos = std::string_view::npos;

    // The stored form: length byte then the characters, `capacity + 1` bytes
    // of a record field. Reading takes min(length byte, capacity) so that a
    // corrupt length never reaches past the field.
    static ShortString fromField(const uint8_t* field, size_t capacity) {
        ShortString s;
        s.len_ = uint8_t(std::min<size_t>(field[0], std::min(capacity, CAPACITY)));
        std::memcpy(s.data_, field + 1, s.len_);
        return s;
    }

    // Stores into a field of `capacity` characters: the length byte (cut to
    // the capacity) and the characters. Bytes past the text are left as they
    // were, so unused parts of a record round-trip untouched.
    void toField(uint8_t* field, size_t capacity) const {
        size_t n = std::min<size_t>(len_, std::min(capacity, CAPACITY));
        field[0] = uint8_t(n);
        std::memcpy(field + 1, data_, n);
    }

private:
    uint8_t len_ = 0;
    // Only the first len_ bytes mean anything; the rest are never read, and
    // leaving them unset keeps the many short texts of the output path cheap.
    uint8_t data_[CAPACITY];
};

}  // namespace runtime
