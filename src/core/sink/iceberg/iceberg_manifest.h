#pragma once
// Iceberg manifests (table format version 2): the manifest of the files one
// commit adds, written into the commit attempt's in-memory file store, and
// the reader of the manifests that a table's snapshots name, whoever wrote
// them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/iceberg/iceberg_schema.h"
#include "core/sink/iceberg/manifest_model.h"
#include "core/sink/iceberg/memory_files.h"

namespace quarry::sink::iceberg {

struct WrittenManifest {
    // Its path is still the staging path; the caller puts the path it
    // records in the manifest list there before adding it to the list.
    ManifestFile entry;
    std::vector<uint8_t> bytes;
};

// Writes one manifest of `files`, in their order, as entries added by
// `snapshot_id` whose sequence numbers are left to inheritance, at
// `staging_path` in `store`, and reads it back. `schema` is the table's
// current schema and `spec` its default partition spec, which the header
// records. Failures are Transfer errors:
// "iceberg manifest io: {}" for the store, "iceberg manifest: {}" for a file
// that does not belong in a manifest of `content` and for a partitioned spec.
[[nodiscard]] WrittenManifest write_manifest_avro(MemoryFileStore& store, std::string_view staging_path,
                                                  const Schema& schema, const PartitionSpec& spec,
                                                  std::span<const DataFile> files, int64_t snapshot_id,
                                                  ManifestContent content);

// Reads a manifest's entries one at a time, holding one Avro block. Fields
// are found by their field ids in the file's own schema, so another writer's
// order, extra fields and absent optional fields read as they should.
// Given the manifest's list entry, entries inherit what they leave null: the
// snapshot id, and for added entries the sequence numbers; entries of a
// manifest written without sequence numbers (format version 1) read 0.
// A malformed manifest is a Transfer error "iceberg: manifest didn't parse: {}".
class ManifestReader {
public:
    // The bytes (and the list entry, when given) must outlive the reader.
    explicit ManifestReader(std::span<const uint8_t> bytes, const ManifestFile* listed = nullptr);
    ~ManifestReader();
    ManifestReader(const ManifestReader&) = delete;
    ManifestReader& operator=(const ManifestReader&) = delete;

    // The header's "content": deletes or data (data when absent, as in
    // format version 1).
    [[nodiscard]] ManifestContent content() const noexcept;
    // The next entry into `out`, reusing its storage; false after the last.
    [[nodiscard]] bool next(ManifestEntry& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every entry of a manifest.
[[nodiscard]] std::vector<ManifestEntry> read_manifest(std::span<const uint8_t> bytes,
                                                       const ManifestFile* listed = nullptr);

}  // namespace quarry::sink::iceberg
