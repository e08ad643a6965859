#pragma once
// A generic Avro value, for schemas known only at run time: encoded and
// decoded by walking the schema. Each value holds what its node's type needs;
// a value of a union holds the branch taken and is otherwise the value of
// that branch (a union never directly contains another union).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/avro/decoder.h"
#include "platform/avro/encoder.h"
#include "platform/avro/schema.h"

namespace quarry::platform::avro {

struct Value {
    size_t branch = 0;  // the union branch, when the node is a union
    bool boolean = false;
    int64_t integer = 0;  // int, long, and an enum's symbol index
    float f32 = 0;
    double f64 = 0;
    std::string bytes;                                   // bytes, string, fixed
    std::vector<Value> items;                            // array items, record fields in schema order
    std::vector<std::pair<std::string, Value>> entries;  // map entries

    friend bool operator==(const Value&, const Value&) = default;
};

// Writes `v` as a value of the node; a value that does not fit the node (a
// field count, a fixed size, a branch or symbol out of range, an int out of
// 32 bits), and a non-empty array of values that take no bytes (which a
// reader, checking the count against the bytes left, would refuse) are an
// AvroError.
void encode_value(Encoder& out, const Schema& schema, NodeId node, const Value& v);
// Reads one value of the node.
[[nodiscard]] Value decode_value(Decoder& in, const Schema& schema, NodeId node);

}  // namespace quarry::platform::avro
