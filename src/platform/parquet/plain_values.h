#pragma once
// The PLAIN values of a column writer's open page. Internal to the writer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/default_init.h"

namespace quarry::platform::parquet {

// The open page's values in PLAIN form, stored behind room for the page's
// definition levels: a page body is the levels followed by the values, and
// writing the levels into that room lets the body be compressed where it
// lies instead of being put together by copying every value once more.
class PlainValues {
public:
    // Room for the levels of a page of up to `rows` rows: the 4-byte length
    // and at most two bytes for every eight levels (a run or a bit-packed
    // group, each with its header), and a little more.
    explicit PlainValues(size_t rows) : head_(4 + 2 * ((rows + 7) / 8) + 16) { buf_.resize(head_); }

    [[nodiscard]] size_t size() const noexcept { return buf_.size() - head_; }
    void clear() noexcept { buf_.resize(head_); }
    // Room for n more bytes at the end, for the caller to fill.
    [[nodiscard]] uint8_t* grow(size_t n) {
        const size_t at = buf_.size();
        buf_.resize(at + n);
        return buf_.data() + at;
    }
    void append(const void* p, size_t n) {
        if (n > 0) std::memcpy(grow(n), p, n);
    }

    // The page body: the encoded levels (in `levels`), then the values. In
    // place when the levels fit in front of the values, else in `levels`.
    [[nodiscard]] std::span<const uint8_t> body(std::vector<uint8_t>& levels) {
        if (levels.size() <= head_) {
            uint8_t* at = buf_.data() + head_ - levels.size();
            std::memcpy(at, levels.data(), levels.size());
            return {at, levels.size() + size()};
        }
        levels.insert(levels.end(), buf_.begin() + static_cast<ptrdiff_t>(head_), buf_.end());
        return levels;
    }

private:
    size_t head_;
    DefaultInitVector<uint8_t> buf_;
};

}  // namespace quarry::platform::parquet
