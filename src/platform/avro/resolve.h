#pragma once
// Reads of a value written under another writer's schema as the type the
// reader wants: a union (an optional value) is resolved to its branch, an int
// is promoted to a long, and bytes are taken where a string is wanted, as
// Avro's schema resolution allows. A null branch reads as nothing; any other
// type is an AvroError.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/avro/decoder.h"
#include "platform/avro/schema.h"

namespace quarry::platform::avro {

// The node of the value that follows: a union's branch (its index is read),
// else the node itself.
[[nodiscard]] inline NodeId read_branch(Decoder& in, const Schema& schema, NodeId node) {
    const Node& n = schema.node(node);
    if (n.type != Type::Union) return node;
    return n.branches[in.read_union_index(n.branches.size())];
}

[[nodiscard]] std::optional<int64_t> read_integer(Decoder& in, const Schema& schema, NodeId node);
[[nodiscard]] std::optional<bool> read_boolean(Decoder& in, const Schema& schema, NodeId node);
[[nodiscard]] std::optional<std::string_view> read_text(Decoder& in, const Schema& schema, NodeId node);

// The record a node holds, looking through a union with null: the node of
// the record, or nothing when the node is no record.
[[nodiscard]] std::optional<NodeId> record_of(const Schema& schema, NodeId node);
// Likewise for an array.
[[nodiscard]] std::optional<NodeId> array_of(const Schema& schema, NodeId node);

}  // namespace quarry::platform::avro
