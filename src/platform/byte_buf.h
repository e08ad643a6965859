#pragma once
// A growable byte buffer on the C allocator, for column storage that is
// filled by appends and later handed across the Arrow C data interface
// without a copy. The C allocator aligns every block to 16 bytes, enough for
// every fixed-width value an Arrow column holds (128-bit decimals included).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quarry::platform {

class ByteBuf {
public:
    ByteBuf() = default;
    explicit ByteBuf(size_t capacity) { reserve(capacity); }
    ByteBuf(ByteBuf&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          cap_(std::exchange(other.cap_, 0)) {}
    ByteBuf& operator=(ByteBuf&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            cap_ = std::exchange(other.cap_, 0);
        }
        return *this;
    }
    ByteBuf(const ByteBuf&) = delete;
    ByteBuf& operator=(const ByteBuf&) = delete;
    ~ByteBuf() { std::free(data_); }

    [[nodiscard]] uint8_t* data() noexcept { return data_; }
    [[nodiscard]] const uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] size_t size() const noexcept { return size_; }
    [[nodiscard]] size_t capacity() const noexcept { return cap_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    void reserve(size_t capacity) {
        if (capacity <= cap_) return;
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(grown);
        cap_ = capacity;
    }
    // Room for `n` more bytes; grows by doubling.
    void ensure(size_t n) {
        if (cap_ - size_ >= n) return;
        size_t want = cap_ < 64 ? 64 : cap_;
        while (want - size_ < n) want *= 2;
        reserve(want);
    }
    // Appends `n` unset bytes and returns where they start.
    [[nodiscard]] uint8_t* grow(size_t n) {
        ensure(n);
        uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void append(const void* bytes, size_t n) {
        if (n == 0) return;
        std::memcpy(grow(n), bytes, n);
    }
    template <class T>
    void append_value(T v) {
        std::memcpy(grow(sizeof v), &v, sizeof v);
    }
    void push_byte(uint8_t b) { *grow(1) = b; }
    void clear() noexcept { size_ = 0; }
    // Drops the bytes from `n` on; a larger `n` changes nothing.
    void truncate(size_t n) noexcept {
        if (n < size_) size_ = n;
    }

    // Gives up the block to a holder that frees it with std::free.
    [[nodiscard]] uint8_t* release() noexcept {
        size_ = 0;
        cap_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace quarry::platform
