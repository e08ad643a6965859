/*
 * Writes change-capture windows to an Iceberg table and maintains the watermark that says how far
 * they reach. A window's row images and delete keys are first stored as Parquet objects, and their
 * paths and counts go into a snapshot step; the steps of earlier parts and the last window are
 * then committed together with the new watermark. The keys of stored objects are collected along
 * the way, so that a failed commit can remove them, while an undecided one must leave them.
 * Setting or clearing a watermark alone loads the table first and ties the commit to the uuid it
 * found.
 */
#include "core/sink/iceberg/iceberg_window.h"

#include <limits>
#include <utility>

#include "core/common/error.h"
#include "core/common/uuid4.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/sink/iceberg/snapshot_commit.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/pgcopy.h"
#include "platform/time_limit.h"

namespace quarry::sink::iceberg {
namespace {

constexpr std::string_view kLsnCursor = "_lsn";

std::string cursor_key(std::string_view src) { return std::string(kCursorPrefix) + std::string(src); }

// Iceberg's counts and sizes are signed 64-bit numbers; a larger value throws here instead of
// turning negative in the metadata.
int64_t count_of(uint64_t v, std::string_view what) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Error::transfer(std::string(what) + ": a count past 64 bits");
    return static_cast<int64_t>(v);
}

// The two properties belong together: state_row_of looks for the cursor first and takes a
// watermark without one as no state.
SetProperties watermark_properties(std::string_view src, std::string_view watermark) {
    SetProperties set;
    set.updates[watermark_key(src)] = std::string(watermark);
    set.updates[cursor_key(src)] = std::string(kLsnCursor);
    return set;
}

// The stored objects of a window commit that certainly failed, removed; a
// removal that fails leaves its object behind.
void remove_stored(const s3::S3Conn& storage, const std::vector<std::string>& stored,
                   const platform::CancelToken& cancel) noexcept {
    // The deletes run under a cleanup token made from `cancel`, because a cancelled run is one of
    // the ways to get here.
    const platform::CleanupToken cleanup(cancel);
    // Each key has its own try, so one failed delete doesn't stop the rest, and the error that led
    // here is still the one the caller rethrows.
    for (const std::string& key : stored) {
        try {
            storage.delete_object(key, cleanup.token());
        } catch (...) {
            // The object stays, named by no table.
        }
    }
}

}  // namespace

std::string write_delete_parquet(std::string_view name, const Delivered& type, int32_t field_id,
                                 const std::vector<int64_t>& int_keys, const std::vector<std::string>& text_keys) {
    using Tag = Delivered::Tag;
    // Refused before anything is encoded, since the code below knows just two forms of key: 64-bit
    // integers and text.
    if (type.tag != Tag::Int && type.tag != Tag::Text && type.tag != Tag::Uuid) {
        throw Error::invalid_input("merge key column has type " + delivered_debug(type) +
                                   " — supported merge key types on this destination: integer, text, uuid");
    }
    // The keys go through the lanes' Parquet encoder as a one-column binary
    // COPY: integers as 64-bit values, text and uuid keys as their text
    // (a uuid column's data files hold the same text form).
    const bool ints = type.tag == Tag::Int;
    // Keys of the other kind would be counted in the delete file's record
    // and never written.
    if (ints ? !text_keys.empty() : !int_keys.empty())
        throw Error::transfer("internal: " + std::string(name) + ": " + (ints ? "text" : "integer") +
                              " keys for a key column of type " + delivered_debug(type));
    const Delivered lane = ints ? Delivered::integer(8) : Delivered::of(Tag::Text);
    // The optional lets the encoder be built inside the try, where a schema error gets its
    // context, and still be used after it. The column carries the table's field id because Iceberg
    // matches equality deletes by field id, not by name.
    std::optional<wire::ParquetEncoder> built;
    try {
        built.emplace(wire::ParquetEncoder::new_ext({std::string(name)}, {lane}, std::nullopt,
                                                    std::vector<int32_t>{field_id}, std::nullopt, RowGroupSize::Mib24,
                                                    kParquetTarget));
    } catch (const Error& e) {
        throw Error::transfer("delete parquet schema: " + e.message());
    }
    wire::ParquetEncoder& encoder = *built;
    std::string copy;
    wire::pgcopy::header(copy);
    if (ints) {
        for (const int64_t key : int_keys) {
            wire::pgcopy::tuple_start(1, copy);
            char be[8];
            const auto u = static_cast<uint64_t>(key);
            // Binary COPY wants the highest byte first: shifts run from 56 down to 0, so 300 ends
            // in 01 2C. Working on the unsigned value keeps a negative key's bit pattern, and -1
            // becomes eight FF bytes.
            for (int i = 0; i < 8; ++i) be[i] = static_cast<char>(u >> (56 - 8 * i));
            wire::pgcopy::field(std::string_view(be, 8), copy);
        }
    } else {
        for (const std::string& key : text_keys) {
            wire::pgcopy::tuple_start(1, copy);
            wire::pgcopy::field(key, copy);
        }
    }
    wire::pgcopy::trailer(copy);
    try {
        (void)encoder.push({reinterpret_cast<const uint8_t*>(copy.data()), copy.size()});
        (void)encoder.finish_file();
    } catch (const Error& e) {
        throw Error::transfer("delete parquet: " + e.message());
    }
    // Taken only after finish_file, since a Parquet file can't be read without the footer at its
    // end.
    const std::vector<uint8_t> bytes = encoder.out().take_all();
    return {bytes.begin(), bytes.end()};
}

// Each key joins `stored` right after its upload succeeds, so if a later step throws, the caller
// knows which objects to remove. A window with neither row images nor keys gives a step without
// files, which is still committed and advances the watermark.
SnapshotStep CdcBound::store_files(const CdcWindow& window, std::string_view stem, size_t key_index,
                                   std::vector<std::string>& stored, const platform::CancelToken& cancel) const {
    SnapshotStep step;
    step.stem = std::string(stem);
    // A truncating window must not carry the table's existing files into its snapshot.
    step.carry = !window.truncate;
    if (window.data) {
        const std::string name = "data/" + std::string(stem) + "-cdc.parquet";
        // One object goes by two names: storage takes the key with its prefix, while the table's
        // metadata records the full path under `location`.
        storage.put_object(key_prefix + name, *window.data, cancel);
        stored.push_back(key_prefix + name);
        DataFile d;
        d.content = FileContent::Data;
        d.file_path = location + "/" + name;
        d.record_count = count_of(window.rows, "iceberg data file");
        d.file_size_in_bytes = count_of(window.data->size(), "iceberg data file");
        step.data.push_back(std::move(d));
    }
    // The lists can be summed because at most one may be filled: write_delete_parquet refuses keys
    // that don't fit the column's type.
    const size_t keys = window.int_keys.size() + window.text_keys.size();
    if (keys > 0) {
        if (key_index >= names.size() || key_index >= types.size() || key_index >= field_ids.size())
            throw Error::transfer("internal: " + table + ": key column " + std::to_string(key_index) +
                                  " past the table's columns");
        const std::string bytes = write_delete_parquet(names[key_index], types[key_index], field_ids[key_index],
                                                       window.int_keys, window.text_keys);
        const std::string name = "data/" + std::string(stem) + "-deletes.parquet";
        storage.put_object(key_prefix + name, bytes, cancel);
        stored.push_back(key_prefix + name);
        DataFile d;
        // An equality delete reaches only data with a lower sequence number, so the new row images
        // added in the same snapshot survive the deletion of their own keys.
        d.content = FileContent::EqualityDeletes;
        d.file_path = location + "/" + name;
        d.record_count = count_of(keys, "iceberg delete file");
        d.file_size_in_bytes = count_of(bytes.size(), "iceberg delete file");
        // The same field id as in the delete file's column; readers use it to find the column to
        // compare.
        d.equality_ids = {field_ids[key_index]};
        step.deletes.push_back(std::move(d));
    }
    return step;
}

StoredPart CdcBound::store_part(const CdcWindow& window, size_t key_index, const platform::CancelToken& cancel) const {
    StoredPart part;
    try {
        // `part.keys` is filled while the files are stored, so the handler below sees the first
        // file even when the second one fails. The fresh stem keeps the file names of different
        // parts apart.
        part.step = store_files(window, uuid4_hex("iceberg window part"), key_index, part.keys, cancel);
    } catch (...) {
        remove_stored(storage, part.keys, cancel);
        throw;
    }
    return part;
}

void CdcBound::cdc_commit(std::span<const StoredPart> earlier, const CdcWindow& window, const lease::Watermark& mark,
                          size_t key_index, const platform::CancelToken& cancel) const {
    const std::string stem = uuid4_hex("iceberg window commit");
    std::vector<std::string> stored;
    // The earlier parts' objects are listed before the attempt, so a failure removes them along
    // with this window's files.
    for (const StoredPart& part : earlier) stored.insert(stored.end(), part.keys.begin(), part.keys.end());
    try {
        cdc_commit_inner(earlier, window, mark.position, mark.source_id, stem, stored, key_index, cancel);
    } catch (const UndecidedCommit& e) {
        throw Error(e.kind(), e.message() + " — the window's files were kept, since the table may name them");
    } catch (...) {
        remove_stored(storage, stored, cancel);
        throw;
    }
}

void CdcBound::cdc_commit_inner(std::span<const StoredPart> earlier, const CdcWindow& window, uint64_t lsn,
                                std::string_view source_id, std::string_view stem, std::vector<std::string>& stored,
                                size_t key_index, const platform::CancelToken& cancel) const {
    SnapshotCommit c;
    c.conn = &conn;
    c.table = table;
    c.storage = &storage;
    c.location = location;
    c.key_prefix = key_prefix;
    c.operation = "overwrite";
    // Order matters: the parts go in as they arrived and the last window follows, so a later
    // step's deletes apply to rows added by an earlier one.
    for (const StoredPart& part : earlier) c.steps.push_back(part.step);
    // The files are stored before the commit starts, since the snapshot must name objects that
    // already exist.
    c.steps.push_back(store_files(window, stem, key_index, stored, cancel));
    const std::string src(source_id);
    // The table's metadata is ignored, so the same position is written whatever state the commit
    // lands on. The lambda holds `src` and `lsn` by reference, which works because both outlive
    // commit_snapshot.
    c.properties = [&](const TableMetadata&) -> std::optional<TableUpdate> {
        return watermark_properties(src, std::to_string(lsn));
    };
    commit_snapshot(metadata, c, cancel);
}

// Lookup and first insertion are one step under the lock, so two threads can't both record a first
// uuid. After a mismatch the first uuid stays: with A recorded, B is refused now and on each later
// call.
void TableUuids::check(std::string_view table, std::string_view uuid) {
    const std::lock_guard lock(mu_);
    const auto [at, first] = seen_.try_emplace(std::string(table), uuid);
    if (first || at->second == uuid) return;
    throw Error::transfer("log_based: iceberg table '" + std::string(table) +
                          "' was dropped and created again during this run (its uuid " + at->second + " is now " +
                          std::string(uuid) +
                          ") — the new table holds neither the rows nor the watermark this run keeps, so nothing "
                          "more is written to it; the next run loads it afresh");
}

void cdc_set_watermark(const IcebergConn& conn, std::string_view table, std::string_view source_id,
                       std::string_view watermark, TableUuids& uuids, const platform::CancelToken& cancel) {
    const std::optional<TableMetadata> loaded = conn.load_table(table, cancel);
    if (!loaded)
        throw Error::transfer("log_based: iceberg table '" + std::string(table) +
                              "' is GONE — dropped mid-run? The next run re-bootstraps with a full load");
    // Checked before anything is sent. This catches a table created again since the run first saw
    // it; the uuid requirement in the commit covers the time between this load and the commit.
    uuids.check(table, loaded->table_uuid);
    std::vector<TableUpdate> updates;
    updates.emplace_back(watermark_properties(source_id, watermark));
    const CommitOutcome outcome = conn.commit_table(table, {AssertTableUuid{loaded->table_uuid}}, updates, cancel);
    switch (outcome.kind) {
        case CommitOutcome::Kind::Committed: return;
        case CommitOutcome::Kind::Conflict:
            throw Error::transfer("log_based: iceberg watermark commit for '" + std::string(table) +
                                  "' conflicted — was the table replaced by another writer?");
        // Whether the watermark was stored is unknown, so the original cause is passed on rather
        // than success reported.
        case CommitOutcome::Kind::Ambiguous: throw *outcome.cause;
    }
}

void cdc_clear_watermark(const IcebergConn& conn, std::string_view table, std::string_view source_id,
                         const platform::CancelToken& cancel) {
    const std::optional<TableMetadata> loaded = conn.load_table(table, cancel);
    if (!loaded) return;
    // Lists which of the source's two properties a table version holds. It is used twice: to
    // choose what to remove, and after an unclear answer to see what is left.
    const auto present = [&](const TableMetadata& m) {
        std::vector<std::string> names;
        // The loop takes copies because elements of an initializer list are const and could not be
        // moved into `names`.
        for (std::string key : {watermark_key(source_id), cursor_key(source_id)})
            if (m.properties.contains(key)) names.push_back(std::move(key));
        return names;
    };
    RemoveProperties remove;
    remove.removals = present(*loaded);
    if (remove.removals.empty()) return;
    std::vector<TableUpdate> updates;
    updates.emplace_back(remove);
    const CommitOutcome outcome = conn.commit_table(table, {AssertTableUuid{loaded->table_uuid}}, updates, cancel);
    if (outcome.kind == CommitOutcome::Kind::Committed) return;

    // A conflict or an uncertain answer: a watermark that survived would
    // make the next run resume from it instead of loading the table afresh.
    const std::string what =
        outcome.kind == CommitOutcome::Kind::Conflict ? "the catalog answered a conflict" : outcome.cause->message();
    // The fresh copy decides, not the answer to the commit: an uncertain commit may have gone
    // through, and a conflict may mean that the table was replaced by one without these
    // properties.
    std::optional<TableMetadata> reloaded;
    try {
        reloaded = conn.load_table(table, cancel);
    } catch (const Error& e) {
        throw Error::transfer("log_based: could not clear the watermark of '" + std::string(table) + "' — " + what +
                              ", and the reload that would tell failed: " + e.message());
    }
    // A table that is gone has no watermark to resume from, so the goal is met.
    if (!reloaded) return;
    const std::vector<std::string> left = present(*reloaded);
    if (left.empty()) return;
    // One surviving property is enough to fail, and the message names the first: if only the
    // cursor is left, that is the one shown.
    throw Error::transfer("log_based: could not clear the watermark of '" + std::string(table) + "' — " + what +
                          ", and the table still holds " + left.front() +
                          "; re-run, or remove the table's quarry.watermark properties of this source by hand");
}

}  // namespace quarry::sink::iceberg
