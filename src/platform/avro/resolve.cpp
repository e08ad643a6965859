#include "platform/avro/resolve.h"

#include <string>

#include "platform/avro/avro_error.h"

namespace quarry::platform::avro {

namespace {

[[noreturn]] void type_mismatch(Type got, const char* wanted) {
    throw AvroError("a " + std::string(type_name(got)) + " where " + wanted + " was expected");
}

std::optional<NodeId> find_in(const Schema& schema, NodeId node, Type type) {
    const Node& n = schema.node(node);
    if (n.type == type) return node;
    if (n.type != Type::Union) return std::nullopt;
    for (const NodeId b : n.branches)
        if (schema.node(b).type == type) return b;
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> read_integer(Decoder& in, const Schema& schema, NodeId node) {
    const Node& n = schema.node(read_branch(in, schema, node));
    switch (n.type) {
        case Type::Null: return std::nullopt;
        case Type::Int: return in.read_int();
        case Type::Long: return in.read_long();
        default: type_mismatch(n.type, "an integer");
    }
}

std::optional<bool> read_boolean(Decoder& in, const Schema& schema, NodeId node) {
    const Node& n = schema.node(read_branch(in, schema, node));
    switch (n.type) {
        case Type::Null: return std::nullopt;
        case Type::Boolean: return in.read_bool();
        default: type_mismatch(n.type, "a boolean");
    }
}

std::optional<std::string_view> read_text(Decoder& in, const Schema& schema, NodeId node) {
    const Node& n = schema.node(read_branch(in, schema, node));
    switch (n.type) {
        case Type::Null: return std::nullopt;
        case Type::String:
        case Type::Bytes: return in.read_string();
        default: type_mismatch(n.type, "a string");
    }
}

std::optional<NodeId> record_of(const Schema& schema, NodeId node) { return find_in(schema, node, Type::Record); }

std::optional<NodeId> array_of(const Schema& schema, NodeId node) { return find_in(schema, node, Type::Array); }

}  // namespace quarry::platform::avro
