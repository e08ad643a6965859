/*
 * Turns Iceberg types, schemas, partition specs and sort orders from JSON into the model's value
 * structs, and all but sort orders back into JSON. Reading a schema goes from parse_schema through
 * parse_field to parse_type, which hands strings to primitive_from_text and otherwise recurses
 * into nested fields; writing mirrors this with schema_json, field_json and type_json, which
 * leaves primitives to type_text. The calls share no mutable state. Bad input ends in a MetaError.
 * parse_schema runs check_schema itself, while code that builds a Schema by hand has to call it,
 * because the writing side checks no ids or names.
 */
#include "core/sink/iceberg/iceberg_schema.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/sink/iceberg/json_read.h"

namespace quarry::sink::iceberg {
namespace {

using json_read::kind_of;
using json_read::member;
using json_read::required;
using json_read::expect_object;
using json_read::as_int;
using json_read::req_int;
using json_read::opt_int;
using json_read::req_str;
using json_read::opt_str;
using json_read::req_bool;
using json_read::req_array;
using json_read::opt_array;
using json_read::within;

// One spelling and its id. primitive_from_text searches the table by name and type_text by id, so
// a single row serves both directions and neither column may hold a duplicate.
struct Named {
    std::string_view name;
    TypeId id;
};
// The primitives whose text is their name alone.
constexpr std::array<Named, 16> kPlain = {{
    {"boolean", TypeId::Boolean},
    {"int", TypeId::Int},
    {"long", TypeId::Long},
    {"float", TypeId::Float},
    {"double", TypeId::Double},
    {"date", TypeId::Date},
    {"time", TypeId::Time},
    {"timestamp", TypeId::Timestamp},
    {"timestamptz", TypeId::Timestamptz},
    {"timestamp_ns", TypeId::TimestampNs},
    {"timestamptz_ns", TypeId::TimestamptzNs},
    {"string", TypeId::String},
    {"uuid", TypeId::Uuid},
    {"binary", TypeId::Binary},
    {"unknown", TypeId::Unknown},
    {"variant", TypeId::Variant},
}};

// Bounds the scale as well as the precision. The error text in primitive_from_text spells the
// number out, so the two have to change together.
constexpr uint32_t kMaxDecimalPrecision = 38;

// Strips spaces only; tabs and other whitespace stay and make the later parsing fail. The result
// is a view into the caller's text and lives no longer than that.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Decimal digits only, no sign, no blanks, at most what fits.
std::optional<uint64_t> digits(std::string_view s) {
    // Nineteen digits are the most that can't overflow: 9999999999999999999 is below 2^64-1, while
    // some twenty-digit numbers are above it. Leading zeros count towards the limit.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// The text between "{name}(" and a final ")", or none.
std::optional<std::string_view> inside(std::string_view text, std::string_view name) {
    if (!text.starts_with(name)) return std::nullopt;
    // A blank between name and parenthesis is accepted: "decimal (9, 2)" gives "9, 2", as does
    // "decimal(9, 2)".
    std::string_view rest = trim(text.substr(name.size()));
    // The size test has to come first: for the bare name, rest is empty, and front() and back()
    // need at least one character.
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
    return rest.substr(1, rest.size() - 2);
}

// Tries whole names first, then the forms with parameters. Matching is exact and case-sensitive,
// and text that no form accepts ends in the throw at the bottom.
Type primitive_from_text(std::string_view text) {
    const auto bad = [&] { return MetaError("unknown type '" + std::string(text) + "'"); };
    for (const auto& p : kPlain)
        if (text == p.name) return Type::of(p.id);
    if (text == "geometry") return Type::of(TypeId::Geometry);
    if (text == "geography") return Type::of(TypeId::Geography);
    if (const auto args = inside(text, "decimal")) {
        // Splits at the first comma, so a third argument lands in the scale part: "9,2,1" leaves
        // "2,1", which digits refuses because of the comma.
        const size_t comma = args->find(',');
        if (comma == std::string_view::npos) throw bad();
        const auto p = digits(trim(args->substr(0, comma)));
        const auto s = digits(trim(args->substr(comma + 1)));
        if (!p || !s) throw bad();
        // Checked while both are still 64 bits wide, so the narrowing casts below can't cut off a
        // large value and let it pass as a small one.
        if (*p > kMaxDecimalPrecision || *s > kMaxDecimalPrecision)
            throw MetaError("type '" + std::string(text) + "': precision and scale are at most 38");
        return Type::decimal(static_cast<uint32_t>(*p), static_cast<uint32_t>(*s));
    }
    if (text.starts_with("fixed[") && text.back() == ']') {
        // Drops the six characters of "fixed[" and the closing bracket: "fixed[16]" has 9
        // characters, so 9 - 7 = 2 are taken from index 6, giving "16". For "fixed[]" the part is
        // empty and digits refuses it.
        const auto len = digits(text.substr(6, text.size() - 7));
        if (!len) throw bad();
        Type t = Type::of(TypeId::Fixed);
        t.length = *len;
        return t;
    }
    // Only the outer blanks of the parameters are trimmed; their content isn't interpreted.
    // "geometry()" yields empty params, equal to plain "geometry", and is written back without
    // parentheses.
    for (const auto& [name, id] : {std::pair{std::string_view("geometry"), TypeId::Geometry},
                                   std::pair{std::string_view("geography"), TypeId::Geography}}) {
        if (const auto args = inside(text, name)) {
            Type t = Type::of(id);
            t.params = std::string(trim(*args));
            return t;
        }
    }
    throw bad();
}

// Keeps a present null apart from a missing member: null becomes the text "null", a missing key
// becomes nullopt. field_json relies on this to write back only what was there.
std::optional<std::string> json_text(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return it->dump();
}

NestedField parse_field(const Json& json) {
    expect_object(json, "a field");
    NestedField f;
    // Read before the rest because the label given to within contains the id, which tells the
    // reader of an error which field is meant.
    f.id = req_int<int32_t>(json, "id");
    return within("field " + std::to_string(f.id), [&] {
        f.name = req_str(json, "name");
        f.required = req_bool(json, "required");
        f.type = parse_type(required(json, "type"));
        f.doc = opt_str(json, "doc");
        f.initial_default = json_text(json, "initial-default");
        f.write_default = json_text(json, "write-default");
        return f;
    });
}

// Builds the field for a list's element or a map's key or value, whose id, type and required flag
// sit beside each other in the parent object under their own keys. An empty required_key means the
// format has no such flag, and the field counts as required; map keys use this.
NestedField element_field(const Json& json, std::string_view id_key, std::string_view type_key,
                          std::string_view required_key, std::string_view name) {
    NestedField f;
    f.id = req_int<int32_t>(json, id_key);
    f.name = std::string(name);
    f.type = parse_type(required(json, type_key));
    f.required = required_key.empty() ? true : req_bool(json, required_key);
    return f;
}

Json field_json(const NestedField& f) {
    Json out = Json::object();
    out["id"] = f.id;
    out["name"] = f.name;
    out["required"] = f.required;
    out["type"] = type_json(f.type);
    if (f.doc) out["doc"] = *f.doc;
    // The default is held as JSON text, so it is parsed again before being stored. Assigning the
    // string directly would turn the number 5 into the string "5". Text set by other code must
    // therefore be valid JSON, or parse throws.
    if (f.initial_default) out["initial-default"] = Json::parse(*f.initial_default);
    if (f.write_default) out["write-default"] = Json::parse(*f.write_default);
    return out;
}

std::vector<int32_t> source_ids_of(const Json& json) {
    // The plural form wins when both members are present. An empty array is refused, so callers
    // can count on at least one id.
    if (const Json* many = opt_array(json, "source-ids")) {
        std::vector<int32_t> ids;
        for (const Json& id : *many) ids.push_back(as_int<int32_t>(id, "source-ids"));
        if (ids.empty()) throw MetaError("'source-ids' is empty");
        return ids;
    }
    return {req_int<int32_t>(json, "source-id")};
}

void put_source_ids(Json& out, const std::vector<int32_t>& ids) {
    // A single id goes out in the singular form even if it was read from a one-element
    // "source-ids" array. The ids must not be empty, since source_ids_of refuses an empty array.
    if (ids.size() == 1) {
        out["source-id"] = ids.front();
    } else {
        out["source-ids"] = ids;
    }
}

// Walks the field tree depth first. The set of ids is shared by the whole walk, while each call
// has its own set of names: two sibling structs may both hold an "x", but no id may occur twice at
// any depth. Primitives have no nested fields, which ends the recursion.
void collect_ids(const std::vector<NestedField>& fields, std::set<int32_t>& seen, bool check_names) {
    // Holds views into the fields' own names, which stay valid because the fields are const and
    // outlive the call.
    std::set<std::string_view> names;
    for (const NestedField& f : fields) {
        if (!seen.insert(f.id).second) throw MetaError("field id " + std::to_string(f.id) + " is used twice");
        if (check_names) {
            if (f.name.empty()) throw MetaError("field " + std::to_string(f.id) + " has an empty name");
            if (!names.insert(f.name).second) throw MetaError("two fields are named '" + f.name + "'");
        }
        // A list's element and a map's key and value carry fixed names.
        collect_ids(f.type.fields, seen, f.type.id == TypeId::Struct);
    }
}

// Searches nested fields too, so an identifier field may lie inside a struct, not just at the top
// level.
bool find_id(const std::vector<NestedField>& fields, int32_t id) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const NestedField& f) { return f.id == id || find_id(f.type.fields, id); });
}

}  // namespace

// Leaves the other members at their defaults. As equality compares all members, a type built this
// way equals a parsed one only if unused members stay untouched.
Type Type::of(TypeId id) {
    Type t;
    t.id = id;
    return t;
}

Type Type::decimal(uint32_t precision, uint32_t scale) {
    Type t = of(TypeId::Decimal);
    t.precision = precision;
    t.scale = scale;
    return t;
}

// Everything but the three nested kinds counts, including unknown, variant and the geo types;
// type_json writes each of these as a plain string.
bool Type::is_primitive() const noexcept { return id != TypeId::Struct && id != TypeId::List && id != TypeId::Map; }

// Defaulted here rather than in the class, where NestedField is still incomplete. The comparison
// goes through nested fields with their ids, names, docs and defaults, so two lists of long with
// different element ids are unequal.
bool Type::operator==(const Type& other) const = default;

// The pointer leads into the schema's own vector, so adding or removing fields can invalidate it.
// Null means no match; nested fields aren't searched.
const NestedField* Schema::field_named(std::string_view name) const noexcept {
    for (const NestedField& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// For primitives the text can be read back by parse_type. The nested forms leave out ids and
// required flags and can't be parsed; type_json is the lossless way to write those.
std::string type_text(const Type& type) {
    for (const auto& p : kPlain)
        if (type.id == p.id) return std::string(p.name);
    switch (type.id) {
        case TypeId::Decimal:
            return "decimal(" + std::to_string(type.precision) + ", " + std::to_string(type.scale) + ")";
        case TypeId::Fixed: return "fixed[" + std::to_string(type.length) + "]";
        case TypeId::Geometry: return type.params.empty() ? "geometry" : "geometry(" + type.params + ")";
        case TypeId::Geography: return type.params.empty() ? "geography" : "geography(" + type.params + ")";
        case TypeId::Struct: {
            std::string out = "struct<";
            for (size_t i = 0; i < type.fields.size(); ++i) {
                if (i > 0) out += ", ";
                out += type.fields[i].name + ": " + type_text(type.fields[i].type);
            }
            return out + ">";
        }
        case TypeId::List:
            // A list without its element, or a map without exactly two fields, still gets a text
            // here, whereas type_json throws when it reaches for the missing field.
            return "list<" + (type.fields.empty() ? std::string() : type_text(type.fields[0].type)) + ">";
        case TypeId::Map:
            return type.fields.size() == 2
                       ? "map<" + type_text(type.fields[0].type) + ", " + type_text(type.fields[1].type) + ">"
                       : "map<>";
        default: return "unknown";
    }
}

// Calls itself through parse_field and element_field for nested types. A primitive has to be a
// bare string: an object such as {"type": "long"} is refused as an unknown nested type.
Type parse_type(const Json& json) {
    if (json.is_string()) return primitive_from_text(json.get_ref<const std::string&>());
    if (!json.is_object()) throw MetaError("a type must be a string or an object, not " + kind_of(json));
    const std::string& kind = req_str(json, "type");
    if (kind == "struct") {
        Type t = Type::of(TypeId::Struct);
        for (const Json& f : req_array(json, "fields")) t.fields.push_back(parse_field(f));
        return t;
    }
    if (kind == "list") {
        Type t = Type::of(TypeId::List);
        t.fields.push_back(element_field(json, "element-id", "element", "element-required", "element"));
        return t;
    }
    if (kind == "map") {
        Type t = Type::of(TypeId::Map);
        // The key goes in before the value; type_text and type_json pick them by index 0 and 1.
        t.fields.push_back(element_field(json, "key-id", "key", "", "key"));
        t.fields.push_back(element_field(json, "value-id", "value", "value-required", "value"));
        return t;
    }
    throw MetaError("unknown nested type '" + kind + "'");
}

Schema parse_schema(const Json& json) {
    expect_object(json, "a schema");
    Schema s;
    s.schema_id = opt_int<int32_t>(json, "schema-id").value_or(0);
    return within("schema " + std::to_string(s.schema_id), [&] {
        // A missing "type" is accepted; one that is present has to be the string "struct".
        const Json* type = member(json, "type");
        if (type != nullptr && (!type->is_string() || type->get_ref<const std::string&>() != "struct"))
            throw MetaError("'type' must be \"struct\"");
        for (const Json& f : req_array(json, "fields")) s.fields.push_back(parse_field(f));
        if (const Json* ids = opt_array(json, "identifier-field-ids"))
            for (const Json& id : *ids) s.identifier_field_ids.push_back(as_int<int32_t>(id, "identifier-field-ids"));
        // Runs once both the fields and the identifier ids are filled, as the ids are looked up
        // among the fields, and inside within so that its errors carry the schema's label too.
        check_schema(s);
        return s;
    });
}

std::vector<PartitionField> parse_partition_fields(const Json& array) {
    if (!array.is_array()) throw MetaError("partition fields must be an array, not " + kind_of(array));
    std::vector<PartitionField> out;
    std::set<int32_t> ids;
    // Owns copies of the names, because each field is moved into out afterwards and a view into it
    // could dangle.
    std::set<std::string> names;
    constexpr int32_t kFirstV1FieldId = 1000;
    for (const Json& json : array) {
        expect_object(json, "a partition field");
        PartitionField f;
        // out.size() is the field's position, since each pass either appends one field or throws:
        // a third field without an id gets 1002. Assigned ids face the same duplicate test as
        // written ones, so an explicit 1001 on the first field clashes with a second field that
        // has none.
        f.field_id = opt_int<int32_t>(json, "field-id").value_or(kFirstV1FieldId + static_cast<int32_t>(out.size()));
        within("partition field " + std::to_string(f.field_id), [&] {
            f.source_ids = source_ids_of(json);
            f.name = req_str(json, "name");
            f.transform = req_str(json, "transform");
        });
        if (!ids.insert(f.field_id).second)
            throw MetaError("partition field id " + std::to_string(f.field_id) + " is used twice");
        if (!names.insert(f.name).second) throw MetaError("two partition fields are named '" + f.name + "'");
        out.push_back(std::move(f));
    }
    return out;
}

PartitionSpec parse_partition_spec(const Json& json) {
    expect_object(json, "a partition spec");
    PartitionSpec spec;
    spec.spec_id = req_int<int32_t>(json, "spec-id");
    spec.fields = within("partition spec " + std::to_string(spec.spec_id),
                         [&] { return parse_partition_fields(required(json, "fields")); });
    return spec;
}

// Source ids aren't matched against columns here, as no schema is passed in; the same holds for
// partition specs.
SortOrder parse_sort_order(const Json& json) {
    expect_object(json, "a sort order");
    SortOrder order;
    order.order_id = req_int<int32_t>(json, "order-id");
    within("sort order " + std::to_string(order.order_id), [&] {
        for (const Json& f : req_array(json, "fields")) {
            expect_object(f, "a sort field");
            SortField sf;
            sf.source_ids = source_ids_of(f);
            sf.transform = req_str(f, "transform");
            sf.direction = req_str(f, "direction");
            sf.null_order = req_str(f, "null-order");
            order.fields.push_back(std::move(sf));
        }
    });
    return order;
}

void check_schema(const Schema& schema) {
    std::set<int32_t> seen;
    // The top level is itself a struct, so its names are checked from the start.
    collect_ids(schema.fields, seen, true);
    for (const int32_t id : schema.identifier_field_ids)
        if (!find_id(schema.fields, id))
            throw MetaError("identifier field id " + std::to_string(id) + " names no field");
}

Json type_json(const Type& type) {
    if (type.is_primitive()) return type_text(type);
    Json out = Json::object();
    switch (type.id) {
        case TypeId::Struct: {
            out["type"] = "struct";
            // Started as an array on purpose: a default Json is null, and a struct without fields
            // would be written as null instead of [].
            Json fields = Json::array();
            for (const NestedField& f : type.fields) fields.push_back(field_json(f));
            out["fields"] = std::move(fields);
            break;
        }
        case TypeId::List: {
            const NestedField& e = type.fields.at(0);
            out["type"] = "list";
            out["element-id"] = e.id;
            out["element"] = type_json(e.type);
            out["element-required"] = e.required;
            break;
        }
        // Only maps get here, since primitives have returned above. The key's required flag isn't
        // written; reading sets it to true without a member for it.
        default: {
            const NestedField& k = type.fields.at(0);
            const NestedField& v = type.fields.at(1);
            out["type"] = "map";
            out["key-id"] = k.id;
            out["key"] = type_json(k.type);
            out["value-id"] = v.id;
            out["value"] = type_json(v.type);
            out["value-required"] = v.required;
            break;
        }
    }
    return out;
}

Json schema_json(const Schema& schema) {
    Json out = Json::object();
    out["type"] = "struct";
    out["schema-id"] = schema.schema_id;
    Json fields = Json::array();
    for (const NestedField& f : schema.fields) fields.push_back(field_json(f));
    out["fields"] = std::move(fields);
    if (!schema.identifier_field_ids.empty()) out["identifier-field-ids"] = schema.identifier_field_ids;
    return out;
}

Json partition_fields_json(const PartitionSpec& spec) {
    Json out = Json::array();
    for (const PartitionField& f : spec.fields) {
        Json j = Json::object();
        put_source_ids(j, f.source_ids);
        // Written even where the id was assigned from the position, so reading the result back
        // gives the same ids whatever the order.
        j["field-id"] = f.field_id;
        j["name"] = f.name;
        j["transform"] = f.transform;
        out.push_back(std::move(j));
    }
    return out;
}

Json partition_spec_json(const PartitionSpec& spec) {
    Json out = Json::object();
    out["spec-id"] = spec.spec_id;
    out["fields"] = partition_fields_json(spec);
    return out;
}

}  // namespace quarry::sink::iceberg
