#include "core/sink/iceberg/manifest_fields.h"

#include <limits>

#include "platform/avro/resolve.h"

namespace quarry::sink::iceberg::avro_fields {

namespace avro = platform::avro;

namespace {

[[noreturn]] void rethrow_named(const char* name, const avro::AvroError& e) {
    throw avro::AvroError(std::string(name) + ": " + e.message());
}

int32_t to_int(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw avro::AvroError(std::to_string(v) + " is out of the 32-bit range");
    return static_cast<int32_t>(v);
}

}  // namespace

std::optional<int64_t> read_opt(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node, const char* name) {
    try {
        return avro::read_integer(d, schema, node);
    } catch (const avro::AvroError& e) {
        rethrow_named(name, e);
    }
}

int64_t read_required(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node, const char* name) {
    const auto v = read_opt(d, schema, node, name);
    if (!v) throw avro::AvroError(std::string(name) + " is null");
    return *v;
}

int32_t read_enum_int(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node, const char* name, int32_t max) {
    const int64_t v = read_required(d, schema, node, name);
    if (v < 0 || v > max)
        throw avro::AvroError(std::string(name) + " " + std::to_string(v) + " is not one of 0 to " +
                              std::to_string(max));
    return static_cast<int32_t>(v);
}

std::optional<int32_t> read_opt_int(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node, const char* name) {
    const auto v = read_opt(d, schema, node, name);
    if (!v) return std::nullopt;
    try {
        return to_int(*v);
    } catch (const avro::AvroError& e) {
        rethrow_named(name, e);
    }
}

std::string_view read_required_text(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node, const char* name) {
    std::optional<std::string_view> v;
    try {
        v = avro::read_text(d, schema, node);
    } catch (const avro::AvroError& e) {
        rethrow_named(name, e);
    }
    if (!v) throw avro::AvroError(std::string(name) + " is null");
    return *v;
}

void read_int_list(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node, const char* name,
                   std::vector<int32_t>& out) {
    out.clear();
    try {
        const avro::Node& list = schema.node(avro::read_branch(d, schema, node));
        if (list.type == avro::Type::Null) return;
        if (list.type != avro::Type::Array)
            throw avro::AvroError("a " + std::string(avro::type_name(list.type)) + " where a list was expected");
        const size_t item = schema.node(list.items).min_bytes;
        for (size_t n = d.read_count(item); n != 0; n = d.read_count(item)) {
            for (size_t i = 0; i < n; ++i) {
                const auto v = avro::read_integer(d, schema, list.items);
                if (!v) throw avro::AvroError("an element is null");
                out.push_back(to_int(*v));
            }
        }
    } catch (const avro::AvroError& e) {
        rethrow_named(name, e);
    }
}

}  // namespace quarry::sink::iceberg::avro_fields
