#pragma once
// Iceberg table metadata: the document a REST catalog answers a table load
// with, read from format version 1, 2 or 3 into one model and checked for
// the consistency the table format requires; and the requirements and
// updates of a commit request, written as the REST catalog protocol names
// them.
//
// What the destination relies on: the format version, the table UUID, the
// location, the last sequence number, the schemas with the current schema,
// the default partition spec, the properties, the snapshots and the current
// snapshot with its manifest list. The rest is read so that a malformed
// document is refused as a whole; members the model does not hold
// (statistics files, encryption keys) are not read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sink/iceberg/iceberg_schema.h"

namespace quarry::sink::iceberg {

struct Snapshot {
    int64_t snapshot_id = 0;
    std::optional<int64_t> parent_snapshot_id;
    // 0 in a version 1 table, which has no sequence numbers.
    int64_t sequence_number = 0;
    int64_t timestamp_ms = 0;
    // Empty only for a version 1 snapshot that names its manifests itself.
    std::string manifest_list;
    std::vector<std::string> manifests;
    // The summary's "operation" ("append", "overwrite", …); empty only for a
    // version 1 snapshot without a summary.
    std::string operation;
    // The summary's other properties.
    std::map<std::string, std::string> summary;
    std::optional<int32_t> schema_id;
    // Version 3 row lineage and encryption.
    std::optional<int64_t> first_row_id;
    std::optional<int64_t> added_rows;
    std::optional<std::string> key_id;

    bool operator==(const Snapshot& other) const = default;
};

enum class RefType : uint8_t { Branch, Tag };

struct SnapshotRef {
    int64_t snapshot_id = 0;
    RefType type = RefType::Branch;
    std::optional<int32_t> min_snapshots_to_keep;
    std::optional<int64_t> max_snapshot_age_ms;
    std::optional<int64_t> max_ref_age_ms;

    bool operator==(const SnapshotRef& other) const = default;
};

struct SnapshotLogEntry {
    int64_t snapshot_id = 0;
    int64_t timestamp_ms = 0;
    bool operator==(const SnapshotLogEntry& other) const = default;
};

struct MetadataLogEntry {
    std::string metadata_file;
    int64_t timestamp_ms = 0;
    bool operator==(const MetadataLogEntry& other) const = default;
};

struct TableMetadata {
    int32_t format_version = 2;
    // Lower-case and hyphenated; empty only for a version 1 table without one.
    std::string table_uuid;
    std::string location;
    int64_t last_sequence_number = 0;
    int64_t last_updated_ms = 0;
    int32_t last_column_id = 0;
    std::vector<Schema> schemas;
    int32_t current_schema_id = 0;
    std::vector<PartitionSpec> partition_specs;
    int32_t default_spec_id = 0;
    int32_t last_partition_id = 0;
    std::map<std::string, std::string> properties;
    // None when the table has no current snapshot (the format's -1 included).
    std::optional<int64_t> current_snapshot_id;
    std::vector<Snapshot> snapshots;
    std::vector<SnapshotLogEntry> snapshot_log;
    std::vector<MetadataLogEntry> metadata_log;
    std::vector<SortOrder> sort_orders;
    int32_t default_sort_order_id = 0;
    // A table without "refs" gets the branch "main" at its current snapshot.
    std::map<std::string, SnapshotRef> refs;
    // Version 3 only.
    std::optional<int64_t> next_row_id;

    // These hold for every value parse_table_metadata returns.
    [[nodiscard]] const Schema& current_schema() const;
    [[nodiscard]] const PartitionSpec& default_spec() const;
    // None when the table has no current snapshot.
    [[nodiscard]] const Snapshot* current_snapshot() const noexcept;
    [[nodiscard]] const Snapshot* snapshot(int64_t id) const noexcept;
};

// Reads a table metadata document of format version 1, 2 or 3 and checks
// it: the current schema, the default spec and sort order, the current
// snapshot and every ref name what exists; ids are unique; the branch
// "main" agrees with the current snapshot; no snapshot's sequence number
// passes the last one. Throws MetaError.
[[nodiscard]] TableMetadata parse_table_metadata(const Json& json);

// "6f1e…-…": the text lower-cased when it is a UUID in the 8-4-4-4-12 form
// of hexadecimal digits; none otherwise.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

// ---- commit requests ----

// The table is still the one that was loaded.
struct AssertTableUuid {
    std::string uuid;
};
// The ref still points where it did when the table was loaded; none: the
// ref does not exist (a table without snapshots).
struct AssertRefSnapshotId {
    std::string ref;
    std::optional<int64_t> snapshot_id;
};
using TableRequirement = std::variant<AssertTableUuid, AssertRefSnapshotId>;

struct AddSnapshot {
    Snapshot snapshot;
};
struct SetSnapshotRef {
    std::string ref_name;
    SnapshotRef ref;
};
struct SetProperties {
    std::map<std::string, std::string> updates;
};
struct RemoveProperties {
    std::vector<std::string> removals;
};
using TableUpdate = std::variant<AddSnapshot, SetSnapshotRef, SetProperties, RemoveProperties>;

// {"type": "assert-table-uuid", "uuid": …} and so on.
[[nodiscard]] Json requirement_json(const TableRequirement& requirement);
// {"action": "add-snapshot", "snapshot": {…}} and so on; members without a
// value (a parent of the first snapshot, unset retention) are left out.
[[nodiscard]] Json update_json(const TableUpdate& update);
// A snapshot as table metadata and the "add-snapshot" update write it.
[[nodiscard]] Json snapshot_json(const Snapshot& snapshot);

}  // namespace quarry::sink::iceberg
