#pragma once
// The records of Iceberg's manifests and manifest lists (table format
// version 2) that the engine writes and reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarry::sink::iceberg {

enum class FileContent : int32_t { Data = 0, PositionDeletes = 1, EqualityDeletes = 2 };
enum class ManifestContent : int32_t { Data = 0, Deletes = 1 };
enum class EntryStatus : int32_t { Existing = 0, Added = 1, Deleted = 2 };

// The members of a manifest's `data_file` record that the engine fills or
// reads. It writes no column statistics, bounds or split offsets and leaves
// the partition tuple empty.
struct DataFile {
    FileContent content = FileContent::Data;
    std::string file_path;
    std::string file_format = "PARQUET";
    int64_t record_count = 0;
    int64_t file_size_in_bytes = 0;
    // The key columns' field ids of an equality-delete file; empty (written
    // as null) for every other file.
    std::vector<int32_t> equality_ids;

    friend bool operator==(const DataFile&, const DataFile&) = default;
};

struct ManifestEntry {
    EntryStatus status = EntryStatus::Added;
    std::optional<int64_t> snapshot_id;
    std::optional<int64_t> sequence_number;       // null: inherited from the manifest list
    std::optional<int64_t> file_sequence_number;  // likewise
    DataFile data_file;

    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// One partition field's summary in a manifest-list entry.
struct FieldSummary {
    bool contains_null = false;
    std::optional<bool> contains_nan;
    std::optional<std::string> lower_bound;
    std::optional<std::string> upper_bound;

    friend bool operator==(const FieldSummary&, const FieldSummary&) = default;
};

// A manifest-list entry (the `manifest_file` record).
struct ManifestFile {
    std::string manifest_path;
    int64_t manifest_length = 0;
    int32_t partition_spec_id = 0;
    ManifestContent content = ManifestContent::Data;
    // Unassigned on a manifest this snapshot adds: the manifest-list writer
    // gives it the snapshot's sequence number.
    std::optional<int64_t> sequence_number;
    std::optional<int64_t> min_sequence_number;
    int64_t added_snapshot_id = 0;
    // Optional only in lists of format version 1.
    std::optional<int32_t> added_files_count;
    std::optional<int32_t> existing_files_count;
    std::optional<int32_t> deleted_files_count;
    std::optional<int64_t> added_rows_count;
    std::optional<int64_t> existing_rows_count;
    std::optional<int64_t> deleted_rows_count;
    std::optional<std::vector<FieldSummary>> partitions;
    std::optional<std::string> key_metadata;

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

}  // namespace quarry::sink::iceberg
