#pragma once
// How the manifest and manifest-list readers find their fields in a writer's
// schema: by Iceberg field id, or by name where a writer gave no id; and the
// reads of those fields, each named in its error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/avro/avro_error.h"
#include "platform/avro/decoder.h"
#include "platform/avro/schema.h"

namespace quarry::sink::iceberg::avro_fields {

template <class Act>
struct FieldRef {
    int32_t id;
    const char* name;
    Act act;
};

// What to do with each field of the writer's record, in the writer's order;
// Act{} (skip) for the fields the reader does not know.
template <class Act, size_t N>
[[nodiscard]] std::vector<Act> plan_fields(const platform::avro::Schema& schema, platform::avro::NodeId record,
                                           const FieldRef<Act> (&refs)[N]) {
    const auto& fields = schema.node(record).fields;
    std::vector<Act> plan(fields.size(), Act{});
    for (size_t i = 0; i < fields.size(); ++i) {
        for (const auto& ref : refs) {
            const bool match = fields[i].field_id ? *fields[i].field_id == ref.id : fields[i].name == ref.name;
            if (!match) continue;
            for (size_t j = 0; j < i; ++j)
                if (plan[j] == ref.act) throw platform::avro::AvroError(std::string(ref.name) + " appears twice");
            plan[i] = ref.act;
        }
    }
    return plan;
}

template <class Act>
[[nodiscard]] std::optional<size_t> field_index(const std::vector<Act>& plan, Act act) {
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i] == act) return i;
    return std::nullopt;
}

template <class Act, size_t N>
[[nodiscard]] const char* field_name(const FieldRef<Act> (&refs)[N], Act act) {
    for (const auto& ref : refs)
        if (ref.act == act) return ref.name;
    return "?";
}

inline void require(std::optional<size_t> index, const char* name) {
    if (!index) throw platform::avro::AvroError(std::string("the schema has no ") + name);
}

[[nodiscard]] std::optional<int64_t> read_opt(platform::avro::Decoder& d, const platform::avro::Schema& schema,
                                              platform::avro::NodeId node, const char* name);
[[nodiscard]] int64_t read_required(platform::avro::Decoder& d, const platform::avro::Schema& schema,
                                    platform::avro::NodeId node, const char* name);
// A required int field whose values run from 0 to `max`.
[[nodiscard]] int32_t read_enum_int(platform::avro::Decoder& d, const platform::avro::Schema& schema,
                                    platform::avro::NodeId node, const char* name, int32_t max);
[[nodiscard]] std::optional<int32_t> read_opt_int(platform::avro::Decoder& d, const platform::avro::Schema& schema,
                                                  platform::avro::NodeId node, const char* name);
[[nodiscard]] std::string_view read_required_text(platform::avro::Decoder& d, const platform::avro::Schema& schema,
                                                  platform::avro::NodeId node, const char* name);
// An optional list of ints into `out` (left empty for null).
void read_int_list(platform::avro::Decoder& d, const platform::avro::Schema& schema, platform::avro::NodeId node,
                   const char* name, std::vector<int32_t>& out);

}  // namespace quarry::sink::iceberg::avro_fields
