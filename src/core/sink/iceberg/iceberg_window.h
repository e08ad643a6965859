#pragma once
// The commits of a change-capture run into an Iceberg table: one window of
// changes as one snapshot (a data file of the window's final row images and
// an equality-delete file of the keys it replaces or removes), together with
// the table's new watermark, after the parts of its transaction when that
// came in parts (a snapshot each, in the same commit); and the property-only
// commits that store or clear a watermark alone.
//
// A window commit goes through the bulk commit's attempt loop
// (snapshot_commit.h): a second writer shows up only as a conflict on the
// "main" requirement, and the window is then committed on top of its
// snapshot. A watermark-only commit carries the table-UUID requirement
// alone, so it conflicts only when the table was replaced.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/plan.h"
#include "core/coord/lease.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "core/sink/iceberg/iceberg_meta.h"
#include "core/sink/iceberg/snapshot_commit.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink::iceberg {

// One table's changes of one window, ready to commit.
struct CdcWindow {
    // The keys to delete: integers for an integer key column, the key
    // cells' text for a text, varchar or uuid key column.
    std::vector<int64_t> int_keys;
    std::vector<std::string> text_keys;
    // The whole Parquet data file of the window's final row images; none
    // when the window leaves no row image.
    std::optional<std::string> data;
    uint64_t rows = 0;  // row images in `data`
    uint64_t lsn = 0;   // the window's end position
    // The window truncates the table first (then both key lists are empty).
    bool truncate = false;
};

// One part of a transaction that came in parts: its files, stored ahead of
// the commit of the transaction's last part, which names them all.
struct StoredPart {
    SnapshotStep step;
    std::vector<std::string> keys;  // the objects stored
};

// What a window commit needs of its table, bound once per table and window.
struct CdcBound {
    TableMetadata metadata;  // as loaded for the window
    IcebergConn conn;
    std::string table;  // the bare table name
    s3::S3Conn storage;
    std::string location;    // without trailing "/"
    std::string key_prefix;  // empty or ending in "/"
    std::vector<std::string> names;
    std::vector<Delivered> types;
    std::vector<int32_t> field_ids;

    // Commits `window` as one snapshot that also stores `mark`'s position as
    // the table's watermark of `mark.source_id`; `key_index` is the key
    // column's position in names, types and field_ids. The `earlier` parts
    // of its transaction go first, each as a snapshot of its own (a part's
    // equality deletes must reach the rows of the parts before it), all in
    // the one commit. A commit that certainly failed removes every file of
    // the parts and the window; one whose outcome is undecided keeps them
    // (the table may name them) and says so.
    void cdc_commit(std::span<const StoredPart> earlier, const CdcWindow& window, const lease::Watermark& mark,
                    size_t key_index, const platform::CancelToken& cancel) const;
    void cdc_commit(const CdcWindow& window, const lease::Watermark& mark, size_t key_index,
                    const platform::CancelToken& cancel) const {
        cdc_commit({}, window, mark, key_index, cancel);
    }
    // The commit proper, the window's files under the stem `stem`; appends
    // to `stored` the key of every file it stores.
    void cdc_commit_inner(std::span<const StoredPart> earlier, const CdcWindow& window, uint64_t lsn,
                          std::string_view source_id, std::string_view stem, std::vector<std::string>& stored,
                          size_t key_index, const platform::CancelToken& cancel) const;
    // Stores the files of a part of a transaction under a stem of its own,
    // ahead of the commit; a failure removes what it stored.
    [[nodiscard]] StoredPart store_part(const CdcWindow& window, size_t key_index,
                                        const platform::CancelToken& cancel) const;

private:
    // Stores the window's data and delete files under `stem` (each key
    // appended to `stored` once stored): the snapshot step that adds them.
    [[nodiscard]] SnapshotStep store_files(const CdcWindow& window, std::string_view stem, size_t key_index,
                                           std::vector<std::string>& stored,
                                           const platform::CancelToken& cancel) const;
};

// The uuid of each table a change-capture run writes to, as the run first
// saw it. A table dropped and created again under its name meanwhile holds
// neither the rows nor the state the run keeps, and its field ids may name
// other columns: the run must not write to it.
class TableUuids {
public:
    // Records `uuid` for `table` when it has none yet; Transfer when it
    // has another.
    void check(std::string_view table, std::string_view uuid);

private:
    std::mutex mu_;
    std::map<std::string, std::string, std::less<>> seen_;
};

// Stores `watermark` (a position's digits, or a text) as the watermark of
// `source_id` in the table's properties.
// Transfer "… is GONE …" for a missing table, the refusal of `uuids` for a
// table created again, "… conflicted …" when the table was replaced after
// the load.
void cdc_set_watermark(const IcebergConn& conn, std::string_view table, std::string_view source_id,
                       std::string_view watermark, TableUuids& uuids, const platform::CancelToken& cancel);
inline void cdc_set_watermark(const IcebergConn& conn, std::string_view table, std::string_view source_id, uint64_t lsn,
                              TableUuids& uuids, const platform::CancelToken& cancel) {
    cdc_set_watermark(conn, table, source_id, std::to_string(lsn), uuids, cancel);
}
// Removes the watermark of `source_id`; nothing is sent for a missing table
// or one without it. A commit answered with a conflict or an uncertain
// outcome is checked by a reload: Transfer when either property survives.
void cdc_clear_watermark(const IcebergConn& conn, std::string_view table, std::string_view source_id,
                         const platform::CancelToken& cancel);

// The equality-delete file of the keys: one column named `name` with field
// id `field_id`, one row per key in list order. InvalidInput for a key type
// other than integer, text or uuid.
[[nodiscard]] std::string write_delete_parquet(std::string_view name, const Delivered& type, int32_t field_id,
                                               const std::vector<int64_t>& int_keys,
                                               const std::vector<std::string>& text_keys);

}  // namespace quarry::sink::iceberg
