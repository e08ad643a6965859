#include "core/sink/iceberg/iceberg_meta.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/common/overloaded.h"
#include "core/sink/iceberg/json_read.h"
#include "platform/hex.h"

namespace quarry::sink::iceberg {
namespace {

using json_read::kind_of;
using json_read::member;
using json_read::required;
using json_read::expect_object;
using json_read::req_int;
using json_read::opt_int;
using json_read::as_str;
using json_read::req_str;
using json_read::opt_str;
using json_read::req_array;
using json_read::opt_array;
using json_read::within;

constexpr int32_t kMaxFormatVersion = 3;
// Partition field ids start after this one.
constexpr int32_t kNoPartitionFieldsYet = 999;
constexpr std::string_view kMain = "main";

std::map<std::string, std::string> string_map(const Json& obj, std::string_view key) {
    std::map<std::string, std::string> out;
    const Json* m = member(obj, key);
    if (m == nullptr) return out;
    if (!m->is_object()) throw MetaError("'" + std::string(key) + "' must be an object, not " + kind_of(*m));
    for (const auto& [k, v] : m->items()) out.emplace(k, as_str(v, std::string(key) + "." + k));
    return out;
}

Snapshot parse_snapshot(const Json& json, int32_t format_version) {
    expect_object(json, "a snapshot");
    Snapshot s;
    s.snapshot_id = req_int<int64_t>(json, "snapshot-id");
    return within("snapshot " + std::to_string(s.snapshot_id), [&] {
        s.parent_snapshot_id = opt_int<int64_t>(json, "parent-snapshot-id");
        s.timestamp_ms = req_int<int64_t>(json, "timestamp-ms");
        s.schema_id = opt_int<int32_t>(json, "schema-id");
        if (format_version >= 2) {
            s.sequence_number = req_int<int64_t>(json, "sequence-number");
            s.manifest_list = req_str(json, "manifest-list");
        } else if (const auto list = opt_str(json, "manifest-list")) {
            s.manifest_list = *list;
        } else {
            const Json& manifests = req_array(json, "manifests");
            for (const Json& m : manifests) s.manifests.push_back(as_str(m, "manifests"));
        }
        const Json* summary = format_version >= 2 ? &required(json, "summary") : member(json, "summary");
        if (summary != nullptr) {
            s.summary = string_map(json, "summary");
            const auto op = s.summary.find("operation");
            if (op == s.summary.end()) throw MetaError("the summary has no 'operation'");
            s.operation = op->second;
            s.summary.erase(op);
        }
        s.first_row_id = opt_int<int64_t>(json, "first-row-id");
        s.added_rows = opt_int<int64_t>(json, "added-rows");
        s.key_id = opt_str(json, "key-id");
        return s;
    });
}

SnapshotRef parse_ref(const Json& json) {
    expect_object(json, "a ref");
    SnapshotRef r;
    r.snapshot_id = req_int<int64_t>(json, "snapshot-id");
    const std::string& type = req_str(json, "type");
    if (type == "branch") {
        r.type = RefType::Branch;
    } else if (type == "tag") {
        r.type = RefType::Tag;
    } else {
        throw MetaError("unknown ref type '" + type + "'");
    }
    r.min_snapshots_to_keep = opt_int<int32_t>(json, "min-snapshots-to-keep");
    r.max_snapshot_age_ms = opt_int<int64_t>(json, "max-snapshot-age-ms");
    r.max_ref_age_ms = opt_int<int64_t>(json, "max-ref-age-ms");
    return r;
}

// Each id once; `what` names the kind in the message.
template <class T, class Id>
void unique_ids(const std::vector<T>& items, Id id_of, std::string_view what) {
    std::set<int64_t> seen;
    for (const T& item : items)
        if (!seen.insert(id_of(item)).second)
            throw MetaError(std::string(what) + " " + std::to_string(id_of(item)) + " is listed twice");
}

// The schemas of the document: "schemas" (required from version 2 on), or
// the single "schema" of a version 1 table.
void read_schemas(const Json& json, TableMetadata& m) {
    if (const Json* schemas = m.format_version >= 2 ? &req_array(json, "schemas") : opt_array(json, "schemas")) {
        for (const Json& s : *schemas) m.schemas.push_back(parse_schema(s));
        m.current_schema_id = req_int<int32_t>(json, "current-schema-id");
        return;
    }
    m.schemas.push_back(parse_schema(required(json, "schema")));
    m.current_schema_id = m.schemas.front().schema_id;
}

void read_specs(const Json& json, TableMetadata& m) {
    if (const Json* specs =
            m.format_version >= 2 ? &req_array(json, "partition-specs") : opt_array(json, "partition-specs")) {
        for (const Json& s : *specs) m.partition_specs.push_back(parse_partition_spec(s));
        m.default_spec_id = req_int<int32_t>(json, "default-spec-id");
    } else {
        PartitionSpec spec;
        spec.fields = parse_partition_fields(required(json, "partition-spec"));
        m.partition_specs.push_back(std::move(spec));
        m.default_spec_id = 0;
    }
    if (const auto last = m.format_version >= 2 ? std::optional(req_int<int32_t>(json, "last-partition-id"))
                                                : opt_int<int32_t>(json, "last-partition-id")) {
        m.last_partition_id = *last;
        return;
    }
    m.last_partition_id = kNoPartitionFieldsYet;
    for (const PartitionSpec& spec : m.partition_specs)
        for (const PartitionField& f : spec.fields) m.last_partition_id = std::max(m.last_partition_id, f.field_id);
}

void read_sort_orders(const Json& json, TableMetadata& m) {
    if (const Json* orders = m.format_version >= 2 ? &req_array(json, "sort-orders") : opt_array(json, "sort-orders")) {
        for (const Json& o : *orders) m.sort_orders.push_back(parse_sort_order(o));
        m.default_sort_order_id = req_int<int32_t>(json, "default-sort-order-id");
        return;
    }
    m.sort_orders.push_back(SortOrder{});  // the unsorted order, id 0
    m.default_sort_order_id = 0;
}

void read_logs(const Json& json, TableMetadata& m) {
    if (const Json* log = opt_array(json, "snapshot-log")) {
        for (const Json& e : *log) {
            expect_object(e, "a snapshot-log entry");
            m.snapshot_log.push_back({req_int<int64_t>(e, "snapshot-id"), req_int<int64_t>(e, "timestamp-ms")});
        }
    }
    if (const Json* log = opt_array(json, "metadata-log")) {
        for (const Json& e : *log) {
            expect_object(e, "a metadata-log entry");
            m.metadata_log.push_back({req_str(e, "metadata-file"), req_int<int64_t>(e, "timestamp-ms")});
        }
    }
}

void check(const TableMetadata& m) {
    unique_ids(
        m.schemas, [](const Schema& s) { return s.schema_id; }, "schema");
    unique_ids(
        m.partition_specs, [](const PartitionSpec& s) { return s.spec_id; }, "partition spec");
    unique_ids(
        m.sort_orders, [](const SortOrder& o) { return o.order_id; }, "sort order");
    unique_ids(
        m.snapshots, [](const Snapshot& s) { return s.snapshot_id; }, "snapshot");
    auto has = [](const auto& items, auto id_of, int64_t id) {
        return std::any_of(items.begin(), items.end(), [&](const auto& x) { return id_of(x) == id; });
    };
    if (!has(
            m.schemas, [](const Schema& s) { return s.schema_id; }, m.current_schema_id))
        throw MetaError("current-schema-id " + std::to_string(m.current_schema_id) + " names no schema");
    if (!has(
            m.partition_specs, [](const PartitionSpec& s) { return s.spec_id; }, m.default_spec_id))
        throw MetaError("default-spec-id " + std::to_string(m.default_spec_id) + " names no partition spec");
    // Order 0 is the unsorted order, which needs no entry.
    if (m.default_sort_order_id != 0 &&
        !has(
            m.sort_orders, [](const SortOrder& o) { return o.order_id; }, m.default_sort_order_id))
        throw MetaError("default-sort-order-id " + std::to_string(m.default_sort_order_id) + " names no sort order");
    if (m.current_snapshot_id && m.snapshot(*m.current_snapshot_id) == nullptr)
        throw MetaError("current-snapshot-id " + std::to_string(*m.current_snapshot_id) + " names no snapshot");
    for (const auto& [name, ref] : m.refs)
        if (m.snapshot(ref.snapshot_id) == nullptr)
            throw MetaError("ref '" + name + "' names snapshot " + std::to_string(ref.snapshot_id) +
                            ", which is not among the snapshots");
    const auto main = m.refs.find(std::string(kMain));
    if (main != m.refs.end() && main->second.snapshot_id != m.current_snapshot_id.value_or(-1))
        throw MetaError("the branch 'main' is at snapshot " + std::to_string(main->second.snapshot_id) +
                        " but current-snapshot-id is " +
                        (m.current_snapshot_id ? std::to_string(*m.current_snapshot_id) : std::string("not set")));
    if (m.format_version >= 2)
        for (const Snapshot& s : m.snapshots)
            if (s.sequence_number > m.last_sequence_number)
                throw MetaError("snapshot " + std::to_string(s.snapshot_id) + " has sequence number " +
                                std::to_string(s.sequence_number) + ", past last-sequence-number " +
                                std::to_string(m.last_sequence_number));
}

Json ref_json(const SnapshotRef& r) {
    Json out = Json::object();
    out["snapshot-id"] = r.snapshot_id;
    out["type"] = r.type == RefType::Branch ? "branch" : "tag";
    if (r.min_snapshots_to_keep) out["min-snapshots-to-keep"] = *r.min_snapshots_to_keep;
    if (r.max_snapshot_age_ms) out["max-snapshot-age-ms"] = *r.max_snapshot_age_ms;
    if (r.max_ref_age_ms) out["max-ref-age-ms"] = *r.max_ref_age_ms;
    return out;
}

}  // namespace

const Schema& TableMetadata::current_schema() const {
    for (const Schema& s : schemas)
        if (s.schema_id == current_schema_id) return s;
    throw MetaError("current-schema-id " + std::to_string(current_schema_id) + " names no schema");
}

const PartitionSpec& TableMetadata::default_spec() const {
    for (const PartitionSpec& s : partition_specs)
        if (s.spec_id == default_spec_id) return s;
    throw MetaError("default-spec-id " + std::to_string(default_spec_id) + " names no partition spec");
}

const Snapshot* TableMetadata::current_snapshot() const noexcept {
    return current_snapshot_id ? snapshot(*current_snapshot_id) : nullptr;
}

const Snapshot* TableMetadata::snapshot(int64_t id) const noexcept {
    for (const Snapshot& s : snapshots)
        if (s.snapshot_id == id) return &s;
    return nullptr;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (out[i] == '-')) return std::nullopt;
        if (dash) continue;
        if (platform::hex_value(out[i]) < 0) return std::nullopt;
        if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

TableMetadata parse_table_metadata(const Json& json) {
    if (!json.is_object()) throw MetaError("table metadata must be an object, not " + kind_of(json));
    TableMetadata m;
    m.format_version = req_int<int32_t>(json, "format-version");
    if (m.format_version < 1 || m.format_version > kMaxFormatVersion)
        throw MetaError("format-version " + std::to_string(m.format_version) + " is not supported (1 to 3 are read)");

    const auto uuid = m.format_version >= 2 ? std::optional(req_str(json, "table-uuid")) : opt_str(json, "table-uuid");
    if (uuid) {
        const auto canonical = canonical_uuid(*uuid);
        if (!canonical) throw MetaError("'table-uuid' '" + *uuid + "' is not a UUID");
        m.table_uuid = *canonical;
    }
    m.location = req_str(json, "location");
    if (m.format_version >= 2) m.last_sequence_number = req_int<int64_t>(json, "last-sequence-number");
    m.last_updated_ms = req_int<int64_t>(json, "last-updated-ms");
    m.last_column_id = req_int<int32_t>(json, "last-column-id");
    read_schemas(json, m);
    read_specs(json, m);
    read_sort_orders(json, m);
    m.properties = string_map(json, "properties");

    // Writers of old wrote -1 for "no current snapshot".
    m.current_snapshot_id = opt_int<int64_t>(json, "current-snapshot-id");
    if (m.current_snapshot_id == -1) m.current_snapshot_id.reset();
    if (const Json* snapshots = opt_array(json, "snapshots"))
        for (const Json& s : *snapshots) m.snapshots.push_back(parse_snapshot(s, m.format_version));
    read_logs(json, m);
    if (const Json* refs = member(json, "refs")) {
        expect_object(*refs, "'refs'");
        for (const auto& [name, ref] : refs->items())
            m.refs.emplace(name, within("ref '" + name + "'", [&] { return parse_ref(ref); }));
    } else if (m.current_snapshot_id) {
        m.refs.emplace(std::string(kMain), SnapshotRef{*m.current_snapshot_id, RefType::Branch, {}, {}, {}});
    }
    if (m.format_version >= 3) m.next_row_id = req_int<int64_t>(json, "next-row-id");
    check(m);
    return m;
}

Json requirement_json(const TableRequirement& requirement) {
    return std::visit(Overloaded{
                          [](const AssertTableUuid& r) {
                              Json out = Json::object();
                              out["type"] = "assert-table-uuid";
                              out["uuid"] = r.uuid;
                              return out;
                          },
                          [](const AssertRefSnapshotId& r) {
                              Json out = Json::object();
                              out["type"] = "assert-ref-snapshot-id";
                              out["ref"] = r.ref;
                              out["snapshot-id"] = r.snapshot_id ? Json(*r.snapshot_id) : Json(nullptr);
                              return out;
                          },
                      },
                      requirement);
}

Json snapshot_json(const Snapshot& s) {
    Json out = Json::object();
    out["snapshot-id"] = s.snapshot_id;
    if (s.parent_snapshot_id) out["parent-snapshot-id"] = *s.parent_snapshot_id;
    out["sequence-number"] = s.sequence_number;
    out["timestamp-ms"] = s.timestamp_ms;
    if (!s.manifest_list.empty()) out["manifest-list"] = s.manifest_list;
    if (!s.manifests.empty()) out["manifests"] = s.manifests;
    if (!s.operation.empty()) {
        Json summary = Json::object();
        for (const auto& [k, v] : s.summary) summary[k] = v;
        summary["operation"] = s.operation;
        out["summary"] = std::move(summary);
    }
    if (s.schema_id) out["schema-id"] = *s.schema_id;
    if (s.first_row_id) out["first-row-id"] = *s.first_row_id;
    if (s.added_rows) out["added-rows"] = *s.added_rows;
    if (s.key_id) out["key-id"] = *s.key_id;
    return out;
}

Json update_json(const TableUpdate& update) {
    return std::visit(Overloaded{
                          [](const AddSnapshot& u) {
                              Json out = Json::object();
                              out["action"] = "add-snapshot";
                              out["snapshot"] = snapshot_json(u.snapshot);
                              return out;
                          },
                          [](const SetSnapshotRef& u) {
                              Json out = ref_json(u.ref);
                              out["action"] = "set-snapshot-ref";
                              out["ref-name"] = u.ref_name;
                              return out;
                          },
                          [](const SetProperties& u) {
                              Json out = Json::object();
                              out["action"] = "set-properties";
                              Json updates = Json::object();
                              for (const auto& [k, v] : u.updates) updates[k] = v;
                              out["updates"] = std::move(updates);
                              return out;
                          },
                          [](const RemoveProperties& u) {
                              Json out = Json::object();
                              out["action"] = "remove-properties";
                              out["removals"] = u.removals;
                              return out;
                          },
                      },
                      update);
}

}  // namespace quarry::sink::iceberg
