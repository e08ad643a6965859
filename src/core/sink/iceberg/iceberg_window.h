#pragma once
// The commits of a change-capture run into an Iceberg table: one window of
// changes as one snapshot (a data file of the window's final row images and
// an equality-delete file of the keys it replaces or removes), together with
// the table's new watermark; and the property-only commits that store or
// clear a watermark alone.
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
#include <string>
#include <string_view>
#include <vector>

#include "core/common/plan.h"
#include "core/coord/lease.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "core/sink/iceberg/iceberg_meta.h"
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
    // column's position in names, types and field_ids. A commit that
    // certainly failed removes the files it stored; one whose outcome is
    // undecided keeps them (the table may name them) and says so.
    void cdc_commit(const CdcWindow& window, const lease::Watermark& mark, size_t key_index,
                    const platform::CancelToken& cancel) const;
    // The commit proper, under the file stem `stem`; appends to `stored` the
    // key of every file it stores.
    void cdc_commit_inner(const CdcWindow& window, uint64_t lsn, bool truncate, std::string_view source_id,
                          std::string_view stem, std::vector<std::string>& stored, size_t key_index,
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

// Stores `lsn` as the watermark of `source_id` in the table's properties.
// Transfer "… is GONE …" for a missing table, the refusal of `uuids` for a
// table created again, "… conflicted …" when the table was replaced after
// the load.
void cdc_set_watermark(const IcebergConn& conn, std::string_view table, std::string_view source_id, uint64_t lsn,
                       TableUuids& uuids, const platform::CancelToken& cancel);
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
