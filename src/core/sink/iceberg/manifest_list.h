#pragma once
// Iceberg manifest lists (table format version 2): the writer that assigns
// the new snapshot's sequence number to the manifests the snapshot adds, and
// the reader of the list a table's current snapshot names.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/sink/iceberg/manifest_model.h"
#include "core/wire/codec/shared_buf.h"

namespace quarry::sink::iceberg {

// The list writer's target: a shared, lock-guarded byte buffer that the
// committing code also holds and takes the bytes out of once the writer is
// closed. Every write appends; nothing else is needed of it.
using SharedWrite = wire::SharedBuf;

class ManifestListWriter {
public:
    // Writes the header at once, with "snapshot-id", "parent-snapshot-id"
    // ("null" when the table had no current snapshot), "sequence-number" and
    // "format-version" "2".
    ManifestListWriter(SharedWrite out, int64_t snapshot_id, std::optional<int64_t> parent_snapshot_id,
                       int64_t sequence_number);
    ~ManifestListWriter();
    ManifestListWriter(const ManifestListWriter&) = delete;
    ManifestListWriter& operator=(const ManifestListWriter&) = delete;

    // Adds one entry. An entry without sequence numbers is one this snapshot
    // adds: it gets the snapshot's number, and must carry the snapshot's id
    // as its `added_snapshot_id`. Entries carried from the parent keep their
    // numbers. Failures are Transfer errors "iceberg manifest list: {}".
    void add(const ManifestFile& manifest);
    // Writes what is left into the buffer.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every entry of a manifest list, read as a list of the table's format
// version: fields are found by field id in the file's own schema; a list of
// version 1 reads content data and sequence numbers 0, and so does any list
// whose schema lacks those fields (a version 1 list in an upgraded table).
// The counts, optional in version 1, are read as they stand; the writer
// refuses to carry a manifest without them. A malformed list is a Transfer error
// "iceberg: manifest list didn't parse: {}".
[[nodiscard]] std::vector<ManifestFile> read_manifest_list(std::span<const uint8_t> bytes, int format_version);

}  // namespace quarry::sink::iceberg
