#include "platform/avro/schema.h"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/avro/avro_error.h"

namespace quarry::platform::avro {

std::string_view type_name(Type type) noexcept {
    switch (type) {
        case Type::Null: return "null";
        case Type::Boolean: return "boolean";
        case Type::Int: return "int";
        case Type::Long: return "long";
        case Type::Float: return "float";
        case Type::Double: return "double";
        case Type::Bytes: return "bytes";
        case Type::String: return "string";
        case Type::Record: return "record";
        case Type::Enum: return "enum";
        case Type::Array: return "array";
        case Type::Map: return "map";
        case Type::Union: return "union";
        case Type::Fixed: return "fixed";
    }
    return "?";
}

namespace {

using Json = nlohmann::json;

// Deeper schemas than this are refused: the parser and every walk over a
// schema recurse, and a header comes from outside.
constexpr int kMaxDepth = 64;

std::optional<Type> primitive(std::string_view name) {
    if (name == "null") return Type::Null;
    if (name == "boolean") return Type::Boolean;
    if (name == "int") return Type::Int;
    if (name == "long") return Type::Long;
    if (name == "float") return Type::Float;
    if (name == "double") return Type::Double;
    if (name == "bytes") return Type::Bytes;
    if (name == "string") return Type::String;
    return std::nullopt;
}

std::optional<int32_t> id_attribute(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw AvroError(std::string("schema: \"") + key + "\" is not an integer");
    const auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw AvroError(std::string("schema: \"") + key + "\" is out of range");
    return static_cast<int32_t>(v);
}

const std::string& string_member(const Json& obj, const char* key, std::string_view what) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        throw AvroError("schema: " + std::string(what) + " needs a \"" + key + "\" string");
    return it->get_ref<const std::string&>();
}

size_t add_sat(size_t a, size_t b) {
    return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

}  // namespace

class SchemaParser {
public:
    explicit SchemaParser(Schema& out) : out_(out) {}

    NodeId parse(const Json& j, const std::string& ns, int depth) {
        if (depth > kMaxDepth) throw AvroError("schema: nested deeper than 64 levels");
        if (j.is_string()) return reference(j.get_ref<const std::string&>(), ns);
        if (j.is_array()) return parse_union(j, ns, depth);
        if (!j.is_object()) throw AvroError("schema: a type is neither a name, an object nor a union");
        const std::string& type = string_member(j, "type", "a type object");
        const auto logical = j.find("logicalType");
        std::string logical_type =
            logical != j.end() && logical->is_string() ? logical->get<std::string>() : std::string();
        if (const auto p = primitive(type)) {
            const NodeId id = add(*p);
            out_.nodes_[id].logical_type = std::move(logical_type);
            return id;
        }
        if (type == "record" || type == "error") return parse_record(j, ns, depth, std::move(logical_type));
        if (type == "enum") {
            const NodeId id = define(j, ns, Type::Enum);
            const auto syms = j.find("symbols");
            if (syms == j.end() || !syms->is_array()) throw AvroError("schema: an enum needs a \"symbols\" array");
            for (const auto& s : *syms) {
                if (!s.is_string()) throw AvroError("schema: an enum symbol is not a string");
                out_.nodes_[id].symbols.push_back(s.get<std::string>());
            }
            out_.nodes_[id].logical_type = std::move(logical_type);
            return id;
        }
        if (type == "fixed") {
            const NodeId id = define(j, ns, Type::Fixed);
            const auto size = j.find("size");
            if (size == j.end() || !size->is_number_integer() || size->get<int64_t>() < 0)
                throw AvroError("schema: a fixed type needs a non-negative \"size\"");
            out_.nodes_[id].fixed_size = static_cast<size_t>(size->get<int64_t>());
            out_.nodes_[id].logical_type = std::move(logical_type);
            return id;
        }
        if (type == "array" || type == "map") {
            const bool is_array = type == "array";
            const auto inner = j.find(is_array ? "items" : "values");
            if (inner == j.end())
                throw AvroError(is_array ? "schema: an array needs \"items\"" : "schema: a map needs \"values\"");
            const NodeId id = add(is_array ? Type::Array : Type::Map);
            const NodeId items = parse(*inner, ns, depth + 1);
            Node& n = out_.nodes_[id];
            n.items = items;
            n.logical_type = std::move(logical_type);
            if (is_array) {
                n.element_id = id_attribute(j, "element-id");
            } else {
                n.key_id = id_attribute(j, "key-id");
                n.value_id = id_attribute(j, "value-id");
            }
            return id;
        }
        // A named type may also be referenced through an object's "type".
        return reference(type, ns);
    }

    void finish() {
        std::vector<uint8_t> state(out_.nodes_.size(), 0);
        for (NodeId i = 0; i < out_.nodes_.size(); ++i) min_bytes(i, state, 0);
    }

private:
    NodeId add(Type type) {
        if (out_.nodes_.size() >= std::numeric_limits<NodeId>::max()) throw AvroError("schema: too many types");
        out_.nodes_.push_back(Node{});
        out_.nodes_.back().type = type;
        return static_cast<NodeId>(out_.nodes_.size() - 1);
    }

    static std::string full_name(const std::string& name, const std::string& ns) {
        if (name.find('.') != std::string::npos || ns.empty()) return name;
        return ns + "." + name;
    }

    // Registers a named type before its body is parsed, so that the body may
    // refer to it.
    NodeId define(const Json& j, const std::string& ns, Type type) {
        const std::string& name = string_member(j, "name", std::string(type_name(type)));
        if (name.empty()) throw AvroError("schema: a named type has an empty name");
        std::string space = ns;
        if (const auto it = j.find("namespace"); it != j.end() && it->is_string()) space = it->get<std::string>();
        std::string full = full_name(name, space);
        if (primitive(full)) throw AvroError("schema: a named type may not be called " + full);
        if (names_.count(full) != 0) throw AvroError("schema: the name " + full + " is defined twice");
        const NodeId id = add(type);
        out_.nodes_[id].name = full;
        names_.emplace(std::move(full), id);
        return id;
    }

    static std::string namespace_of(const std::string& full) {
        const auto dot = full.rfind('.');
        return dot == std::string::npos ? std::string() : full.substr(0, dot);
    }

    NodeId reference(const std::string& name, const std::string& ns) {
        if (const auto p = primitive(name)) return add(*p);
        if (const auto it = names_.find(full_name(name, ns)); it != names_.end()) return it->second;
        if (const auto it = names_.find(name); it != names_.end()) return it->second;
        throw AvroError("schema: unknown type " + name);
    }

    NodeId parse_record(const Json& j, const std::string& ns, int depth, std::string logical_type) {
        const NodeId id = define(j, ns, Type::Record);
        const std::string inner_ns = namespace_of(out_.nodes_[id].name);
        const auto fields = j.find("fields");
        if (fields == j.end() || !fields->is_array()) throw AvroError("schema: a record needs a \"fields\" array");
        std::vector<Field> parsed;
        parsed.reserve(fields->size());
        for (const auto& f : *fields) {
            if (!f.is_object()) throw AvroError("schema: a record field is not an object");
            Field field;
            field.name = string_member(f, "name", "a record field");
            const auto type = f.find("type");
            if (type == f.end()) throw AvroError("schema: the field " + field.name + " has no type");
            field.type = parse(*type, inner_ns, depth + 1);
            field.field_id = id_attribute(f, "field-id");
            for (const auto& seen : parsed)
                if (seen.name == field.name) throw AvroError("schema: the field " + field.name + " appears twice");
            parsed.push_back(std::move(field));
        }
        out_.nodes_[id].fields = std::move(parsed);
        out_.nodes_[id].logical_type = std::move(logical_type);
        return id;
    }

    NodeId parse_union(const Json& j, const std::string& ns, int depth) {
        const NodeId id = add(Type::Union);
        std::vector<NodeId> branches;
        for (const auto& b : j) {
            const NodeId branch = parse(b, ns, depth + 1);
            if (out_.nodes_[branch].type == Type::Union) throw AvroError("schema: a union directly inside a union");
            branches.push_back(branch);
        }
        out_.nodes_[id].branches = std::move(branches);
        return id;
    }

    // state: 0 not done, 1 in progress (a cycle counts as 0 bytes: the bound
    // stays a lower bound), 2 done.
    size_t min_bytes(NodeId id, std::vector<uint8_t>& state, int depth) {
        Node& n = out_.nodes_[id];
        if (state[id] == 2) return n.min_bytes;
        if (state[id] == 1 || depth > kMaxDepth) return 0;
        state[id] = 1;
        size_t m = 0;
        switch (n.type) {
            case Type::Null: m = 0; break;
            case Type::Float: m = 4; break;
            case Type::Double: m = 8; break;
            case Type::Fixed: m = n.fixed_size; break;
            case Type::Record:
                for (const Field& f : n.fields) m = add_sat(m, min_bytes(f.type, state, depth + 1));
                break;
            case Type::Union: {
                size_t least = n.branches.empty() ? 0 : std::numeric_limits<size_t>::max();
                for (const NodeId b : n.branches) least = std::min(least, min_bytes(b, state, depth + 1));
                m = add_sat(1, least);
                break;
            }
            case Type::Array:
            case Type::Map:
                min_bytes(n.items, state, depth + 1);
                m = 1;
                break;
            default: m = 1; break;  // boolean, int, long, bytes, string, enum
        }
        n.min_bytes = m;
        state[id] = 2;
        return m;
    }

    Schema& out_;
    std::map<std::string, NodeId, std::less<>> names_;
};

Schema Schema::parse(std::string_view json) {
    Json j;
    try {
        j = Json::parse(json);
    } catch (const Json::exception&) {
        throw AvroError("schema: not valid JSON");
    }
    Schema s;
    s.json_ = std::string(json);
    SchemaParser p(s);
    // The root must be node 0; a root that only names a primitive is fine too.
    const NodeId root = p.parse(j, "", 0);
    if (root != 0) throw AvroError("schema: the root type is not first");
    p.finish();
    return s;
}

}  // namespace quarry::platform::avro
