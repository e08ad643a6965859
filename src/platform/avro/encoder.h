#pragma once
// The Avro binary encoding, written onto the end of a byte buffer: zig-zag
// variable-length ints and longs, little-endian floats and doubles, bytes and
// strings behind their length. Arrays and maps are written as one block
// (`write_count` with the item count, the items, then `write_count(0)`).

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/byte_buf.h"

namespace quarry::platform::avro {

class Encoder {
public:
    explicit Encoder(ByteBuf& out) noexcept : out_(out) {}

    void write_bool(bool v) { out_.push_byte(v ? 1 : 0); }
    void write_int(int32_t v) { write_long(v); }
    void write_long(int64_t v) {
        uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
        uint8_t p[10];
        size_t n = 0;
        while (z >= 0x80) {
            p[n++] = static_cast<uint8_t>(z | 0x80);
            z >>= 7;
        }
        p[n++] = static_cast<uint8_t>(z);
        out_.append(p, n);
    }
    void write_float(float v) { out_.append_value(v); }
    void write_double(double v) { out_.append_value(v); }
    void write_bytes(std::span<const uint8_t> v) {
        write_long(static_cast<int64_t>(v.size()));
        out_.append(v.data(), v.size());
    }
    void write_string(std::string_view v) {
        write_long(static_cast<int64_t>(v.size()));
        out_.append(v.data(), v.size());
    }
    void write_fixed(std::span<const uint8_t> v) { out_.append(v.data(), v.size()); }
    void write_union_index(size_t branch) { write_long(static_cast<int64_t>(branch)); }
    void write_enum(size_t symbol) { write_long(static_cast<int64_t>(symbol)); }
    // An array or map block of `count` items; 0 ends the array or map.
    void write_count(size_t count) { write_long(static_cast<int64_t>(count)); }
    // A field left null: the null branch of an optional field.
    void write_null_branch(size_t null_index = 0) { write_union_index(null_index); }

    [[nodiscard]] ByteBuf& buffer() noexcept { return out_; }

private:
    ByteBuf& out_;
};

}  // namespace quarry::platform::avro
