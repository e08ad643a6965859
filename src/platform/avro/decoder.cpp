#include "platform/avro/decoder.h"

#include <cstring>
#include <limits>
#include <string>

#include "platform/avro/avro_error.h"

namespace quarry::platform::avro {

namespace {

[[noreturn]] void truncated() { throw AvroError("the data ends in the middle of a value"); }

}  // namespace

int64_t Decoder::read_long_slow() {
    uint64_t z = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p_ == end_) truncated();
        const uint8_t b = *p_++;
        if (shift == 63 && b > 1) throw AvroError("a long is longer than 64 bits");
        z |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
    }
    throw AvroError("a long is longer than 64 bits");
}

int32_t Decoder::read_int() {
    const int64_t v = read_long();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw AvroError("an int is out of the 32-bit range");
    return static_cast<int32_t>(v);
}

bool Decoder::read_bool() {
    if (p_ == end_) truncated();
    const uint8_t b = *p_++;
    if (b > 1) throw AvroError("a boolean is neither 0 nor 1");
    return b == 1;
}

const uint8_t* Decoder::take(size_t n) {
    if (n > remaining()) truncated();
    const uint8_t* at = p_;
    p_ += n;
    return at;
}

float Decoder::read_float() {
    float v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
}

double Decoder::read_double() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
}

std::span<const uint8_t> Decoder::read_bytes() {
    const int64_t n = read_long();
    if (n < 0) throw AvroError("a length is negative");
    if (static_cast<uint64_t>(n) > remaining()) truncated();
    return {take(static_cast<size_t>(n)), static_cast<size_t>(n)};
}

std::string_view Decoder::read_string() {
    const auto b = read_bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const uint8_t> Decoder::read_fixed(size_t size) { return {take(size), size}; }

size_t Decoder::read_union_index(size_t branches) {
    const int64_t i = read_long();
    if (i < 0 || static_cast<uint64_t>(i) >= branches)
        throw AvroError("a union branch " + std::to_string(i) + " is out of range");
    return static_cast<size_t>(i);
}

size_t Decoder::read_enum(size_t symbols) {
    const int64_t i = read_long();
    if (i < 0 || static_cast<uint64_t>(i) >= symbols)
        throw AvroError("an enum index " + std::to_string(i) + " is out of range");
    return static_cast<size_t>(i);
}

Decoder::BlockHeader Decoder::read_block_header(size_t min_item_bytes) {
    BlockHeader h;
    int64_t n = read_long();
    if (n < 0) {
        // A negative count is followed by the block's size in bytes.
        if (n == std::numeric_limits<int64_t>::min()) throw AvroError("a block count is out of range");
        n = -n;
        const int64_t bytes = read_long();
        if (bytes < 0 || static_cast<uint64_t>(bytes) > remaining())
            throw AvroError("a block size is larger than the bytes left");
        h.bytes = static_cast<size_t>(bytes);
    }
    const size_t per_item = min_item_bytes == 0 ? 1 : min_item_bytes;
    if (static_cast<uint64_t>(n) > remaining() / per_item)
        throw AvroError("a block of " + std::to_string(n) + " items is larger than the " + std::to_string(remaining()) +
                        " bytes left");
    h.count = static_cast<size_t>(n);
    return h;
}

void Decoder::skip(const Schema& schema, NodeId node, int depth) {
    if (depth > kMaxValueDepth) throw AvroError("a value nests deeper than 64 levels");
    const Node& n = schema.node(node);
    switch (n.type) {
        case Type::Null: return;
        case Type::Boolean: (void)read_bool(); return;
        case Type::Int: (void)read_int(); return;
        case Type::Long: (void)read_long(); return;
        case Type::Float: take(4); return;
        case Type::Double: take(8); return;
        case Type::Bytes:
        case Type::String: (void)read_bytes(); return;
        case Type::Fixed: take(n.fixed_size); return;
        case Type::Enum: (void)read_enum(n.symbols.size()); return;
        case Type::Record:
            for (const Field& f : n.fields) skip(schema, f.type, depth + 1);
            return;
        case Type::Union: skip(schema, n.branches[read_union_index(n.branches.size())], depth + 1); return;
        case Type::Array:
        case Type::Map: {
            const bool map = n.type == Type::Map;
            const size_t item = schema.node(n.items).min_bytes + (map ? 1 : 0);
            while (true) {
                const BlockHeader h = read_block_header(item);
                if (h.count == 0) return;
                if (h.bytes) {
                    take(*h.bytes);
                    continue;
                }
                for (size_t i = 0; i < h.count; ++i) {
                    if (map) (void)read_bytes();
                    skip(schema, n.items, depth + 1);
                }
            }
        }
    }
}

}  // namespace quarry::platform::avro
