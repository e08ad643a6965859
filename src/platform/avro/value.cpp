#include "platform/avro/value.h"

#include <limits>

#include "platform/avro/avro_error.h"

namespace quarry::platform::avro {

namespace {

std::span<const uint8_t> string_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void encode(Encoder& out, const Schema& schema, NodeId node, const Value& v, int depth) {
    if (depth > kMaxValueDepth) throw AvroError("a value nests deeper than 64 levels");
    const Node& n = schema.node(node);
    switch (n.type) {
        case Type::Null: return;
        case Type::Boolean: out.write_bool(v.boolean); return;
        case Type::Int:
            if (v.integer < std::numeric_limits<int32_t>::min() || v.integer > std::numeric_limits<int32_t>::max())
                throw AvroError("an int is out of the 32-bit range");
            out.write_int(static_cast<int32_t>(v.integer));
            return;
        case Type::Long: out.write_long(v.integer); return;
        case Type::Float: out.write_float(v.f32); return;
        case Type::Double: out.write_double(v.f64); return;
        case Type::Bytes: out.write_bytes(string_bytes(v.bytes)); return;
        case Type::String: out.write_string(v.bytes); return;
        case Type::Fixed:
            if (v.bytes.size() != n.fixed_size)
                throw AvroError("a fixed value of " + std::to_string(v.bytes.size()) + " bytes for " + n.name + " of " +
                                std::to_string(n.fixed_size));
            out.write_fixed(string_bytes(v.bytes));
            return;
        case Type::Enum:
            if (v.integer < 0 || static_cast<uint64_t>(v.integer) >= n.symbols.size())
                throw AvroError("an enum index is out of range for " + n.name);
            out.write_enum(static_cast<size_t>(v.integer));
            return;
        case Type::Record:
            if (v.items.size() != n.fields.size())
                throw AvroError("a record " + n.name + " value has " + std::to_string(v.items.size()) +
                                " fields, not " + std::to_string(n.fields.size()));
            for (size_t i = 0; i < n.fields.size(); ++i) encode(out, schema, n.fields[i].type, v.items[i], depth + 1);
            return;
        case Type::Union:
            if (v.branch >= n.branches.size()) throw AvroError("a union branch is out of range");
            out.write_union_index(v.branch);
            encode(out, schema, n.branches[v.branch], v, depth + 1);
            return;
        case Type::Array:
            if (!v.items.empty()) {
                // Readers check an array's count against the bytes left.
                if (schema.node(n.items).min_bytes == 0)
                    throw AvroError("an array of values that take no bytes could not be read back");
                out.write_count(v.items.size());
                for (const Value& item : v.items) encode(out, schema, n.items, item, depth + 1);
            }
            out.write_count(0);
            return;
        case Type::Map:
            if (!v.entries.empty()) {
                out.write_count(v.entries.size());
                for (const auto& [key, item] : v.entries) {
                    out.write_string(key);
                    encode(out, schema, n.items, item, depth + 1);
                }
            }
            out.write_count(0);
            return;
    }
}

Value decode(Decoder& in, const Schema& schema, NodeId node, int depth) {
    if (depth > kMaxValueDepth) throw AvroError("a value nests deeper than 64 levels");
    const Node& n = schema.node(node);
    Value v;
    switch (n.type) {
        case Type::Null: break;
        case Type::Boolean: v.boolean = in.read_bool(); break;
        case Type::Int: v.integer = in.read_int(); break;
        case Type::Long: v.integer = in.read_long(); break;
        case Type::Float: v.f32 = in.read_float(); break;
        case Type::Double: v.f64 = in.read_double(); break;
        case Type::Bytes:
        case Type::String: {
            const auto b = in.read_bytes();
            v.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        case Type::Fixed: {
            const auto b = in.read_fixed(n.fixed_size);
            v.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        case Type::Enum: v.integer = static_cast<int64_t>(in.read_enum(n.symbols.size())); break;
        case Type::Record:
            v.items.reserve(n.fields.size());
            for (const Field& f : n.fields) v.items.push_back(decode(in, schema, f.type, depth + 1));
            break;
        case Type::Union: {
            const size_t branch = in.read_union_index(n.branches.size());
            v = decode(in, schema, n.branches[branch], depth + 1);
            v.branch = branch;
            break;
        }
        case Type::Array: {
            const size_t item = schema.node(n.items).min_bytes;
            for (size_t count = in.read_count(item); count != 0; count = in.read_count(item)) {
                v.items.reserve(v.items.size() + count);
                for (size_t i = 0; i < count; ++i) v.items.push_back(decode(in, schema, n.items, depth + 1));
            }
            break;
        }
        case Type::Map: {
            const size_t item = schema.node(n.items).min_bytes + 1;
            for (size_t count = in.read_count(item); count != 0; count = in.read_count(item)) {
                v.entries.reserve(v.entries.size() + count);
                for (size_t i = 0; i < count; ++i) {
                    std::string key(in.read_string());
                    v.entries.emplace_back(std::move(key), decode(in, schema, n.items, depth + 1));
                }
            }
            break;
        }
    }
    return v;
}

}  // namespace

void encode_value(Encoder& out, const Schema& schema, NodeId node, const Value& v) { encode(out, schema, node, v, 0); }

Value decode_value(Decoder& in, const Schema& schema, NodeId node) { return decode(in, schema, node, 0); }

}  // namespace quarry::platform::avro
