#pragma once
// The Avro binary decoding over bytes that come from outside: every read is
// checked against the bytes left, so a cut or corrupt input ends in an
// AvroError and never in a read past the span. Strings and bytes are returned
// as views into the span.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/avro/schema.h"

namespace quarry::platform::avro {

class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> bytes) noexcept : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    [[nodiscard]] bool read_bool();
    [[nodiscard]] int32_t read_int();
    [[nodiscard]] int64_t read_long() {
        // The common case, a small value, in one byte.
        if (p_ < end_ && *p_ < 0x80) {
            const uint64_t z = *p_++;
            return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
        }
        return read_long_slow();
    }
    [[nodiscard]] float read_float();
    [[nodiscard]] double read_double();
    [[nodiscard]] std::span<const uint8_t> read_bytes();
    [[nodiscard]] std::string_view read_string();
    [[nodiscard]] std::span<const uint8_t> read_fixed(size_t size);
    // A union's branch index, checked against the number of branches.
    [[nodiscard]] size_t read_union_index(size_t branches);
    [[nodiscard]] size_t read_enum(size_t symbols);
    // The item count of the next block of an array or map; 0 ends it. A count
    // that the bytes left could not hold at `min_item_bytes` each (at least
    // one byte each, so that a count is never larger than the bytes left) is
    // refused before the caller reserves anything for it.
    [[nodiscard]] size_t read_count(size_t min_item_bytes) { return read_block_header(min_item_bytes).count; }

    // Reads past one value of the schema's node.
    void skip(const Schema& schema, NodeId node) { skip(schema, node, 0); }

    [[nodiscard]] size_t remaining() const noexcept { return static_cast<size_t>(end_ - p_); }
    [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }

private:
    struct BlockHeader {
        size_t count = 0;
        std::optional<size_t> bytes;  // given with a negative count
    };
    BlockHeader read_block_header(size_t min_item_bytes);
    int64_t read_long_slow();
    const uint8_t* take(size_t n);
    void skip(const Schema& schema, NodeId node, int depth);

    const uint8_t* p_;
    const uint8_t* end_;
};

// How deep values may nest; deeper data (possible only under a recursive
// schema) is refused rather than recursed into.
inline constexpr int kMaxValueDepth = 64;

}  // namespace quarry::platform::avro
