// The end of an Iceberg bulk run: the one snapshot that makes its files part
// of the table (with the run's watermark in the table's properties), and
// what finalize does around it.
//
// Concurrent writers are told apart by the commit's requirements: a conflict
// reloads the table and rebuilds the snapshot on top of the winner's, an
// uncertain answer is settled by looking for the snapshot in a reload. Two
// winners are never accepted: a change-capture drain's window, or another
// run of this source, committed meanwhile ends this run instead.

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <utility>

#include "core/common/error.h"
#include "core/common/state_row.h"
#include "core/net/scaled_sleep.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/sink/iceberg/iceberg_manifest.h"
#include "core/sink/iceberg/manifest_list.h"
#include "core/sink/iceberg/memory_files.h"
#include "core/sink/iceberg/snapshot_commit.h"
#include "platform/byte_text.h"
#include "platform/time_limit.h"

namespace quarry::sink::iceberg {
namespace {

constexpr int kAttempts = 3;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t to_i64(uint64_t v, std::string_view what) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Error::transfer(std::string(what) + ": a count past 64 bits");
    return static_cast<int64_t>(v);
}

std::optional<std::string> property(const TableMetadata& m, const std::string& key) {
    const auto found = m.properties.find(key);
    if (found == m.properties.end()) return std::nullopt;
    return found->second;
}

// Whether a change-capture drain committed a window between `before` (the
// table as prepare loaded it) and `after`: one of its watermarks changed.
bool drain_moved(const TableMetadata& before, const TableMetadata& after) {
    for (const auto& [key, value] : after.properties) {
        if (!key.starts_with(kCursorPrefix) || value != "_lsn") continue;
        const std::string src = key.substr(kCursorPrefix.size());
        const std::string mark = std::string(kWatermarkPrefix) + src;
        if (property(before, mark) != property(after, mark)) return true;
    }
    return false;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

int64_t fresh_snapshot_id(const TableMetadata& metadata) {
    static thread_local std::mt19937_64 random{std::random_device{}() ^
                                               (static_cast<uint64_t>(std::random_device{}()) << 32)};
    const uint64_t micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint64_t id = ((random() & 0x3FFF'FFFF'FFFF'FFFFULL) ^ micros) & 0x7FFF'FFFF'FFFF'FFFFULL;
    while (metadata.snapshot(static_cast<int64_t>(id)) != nullptr) id = (id + 1) & 0x7FFF'FFFF'FFFF'FFFFULL;
    return static_cast<int64_t>(id);
}

std::vector<DataFile> delete_data_files(const std::vector<FileDone>& files, Mode mode,
                                        std::optional<int32_t> key_field_id) {
    std::vector<DataFile> out;
    if (mode != Mode::Merge) {
        for (const FileDone& f : files)
            if (f.deletes)
                throw Error::transfer("iceberg: " + std::string(mode_name(mode)) +
                                      " run has delete files — refusing to commit");
        return out;
    }
    if (!key_field_id) throw Error::transfer("iceberg merge: no merge-key field id resolved in prepare");
    for (const FileDone& f : files) {
        if (!f.deletes)
            throw Error::transfer("iceberg merge: data file " + f.path + " has no delete file — refusing to commit");
        if (f.deletes->rows != f.rows)
            throw Error::transfer("iceberg merge: delete file for " + f.path + " has " +
                                  std::to_string(f.deletes->rows) + " keys for " + std::to_string(f.rows) + " rows");
        DataFile d;
        d.content = FileContent::EqualityDeletes;
        d.file_path = f.deletes->path;
        d.record_count = to_i64(f.deletes->rows, "iceberg delete file");
        d.file_size_in_bytes = to_i64(f.deletes->bytes, "iceberg delete file");
        d.equality_ids = {*key_field_id};
        out.push_back(std::move(d));
    }
    return out;
}

UndecidedCommit::UndecidedCommit(const Error& cause, std::span<const int64_t> attempted)
    : Error(cause.kind(), [&] {
          std::string ids;
          for (size_t i = 0; i < attempted.size(); ++i) {
              if (i > 0) ids += i + 1 == attempted.size() ? " or " : ", ";
              ids += std::to_string(attempted[i]);
          }
          return cause.message() + "; the commit's outcome is undecided: snapshot " + ids +
                 " may yet appear in the table";
      }()) {}

namespace {

// One step's snapshot built on `parent` (its manifests written and stored,
// its manifest list stored), and the manifests the next step carries: the
// list's entries with this snapshot's sequence number given to the ones it
// added.
struct BuiltSnapshot {
    Snapshot snapshot;
    std::vector<ManifestFile> manifests;
};

BuiltSnapshot build_snapshot(const SnapshotCommit& c, const SnapshotStep& step, const TableMetadata& working,
                             int64_t snapshot_id, std::optional<int64_t> parent, int64_t sequence,
                             std::vector<ManifestFile> manifests, const std::string& attempt,
                             const platform::CancelToken& cancel) {
    const s3::S3Conn& storage = *c.storage;
    const Schema& schema = working.current_schema();
    const PartitionSpec spec = working.default_spec();
    MemoryFileStore store;
    const size_t carried = manifests.size();
    const auto store_manifest = [&](std::string_view part, std::span<const DataFile> records_of,
                                    ManifestContent content) {
        WrittenManifest written =
            write_manifest_avro(store, "memory://" + step.stem + "-" + std::string(part) + "-a" + attempt + ".avro",
                                schema, spec, records_of, snapshot_id, content);
        const std::string name = "metadata/" + step.stem + "-a" + attempt + "-" + std::string(part) + ".avro";
        storage.put_object(c.key_prefix + name, text_of(written.bytes), cancel);
        written.entry.manifest_path = c.location + "/" + name;
        manifests.push_back(std::move(written.entry));
    };
    if (!step.data.empty() || step.data_manifest_always) store_manifest("m0", step.data, ManifestContent::Data);
    if (!step.deletes.empty()) store_manifest("m1", step.deletes, ManifestContent::Deletes);

    SharedWrite buffer;
    {
        ManifestListWriter writer(buffer, snapshot_id, parent, sequence);
        for (const ManifestFile& m : manifests) writer.add(m);
        writer.close();
    }
    const std::string list_name =
        "metadata/snap-" + std::to_string(snapshot_id) + "-" + attempt + "-" + step.stem + ".avro";
    storage.put_object(c.key_prefix + list_name, text_of(buffer.take_all()), cancel);
    for (size_t i = carried; i < manifests.size(); ++i) {
        manifests[i].sequence_number = sequence;
        manifests[i].min_sequence_number = sequence;
    }

    int64_t records = 0;
    int64_t bytes = 0;
    for (const DataFile& d : step.data) {
        records += d.record_count;
        bytes += d.file_size_in_bytes;
    }
    int64_t delete_records = 0;
    for (const DataFile& d : step.deletes) delete_records += d.record_count;

    BuiltSnapshot out;
    Snapshot& snapshot = out.snapshot;
    snapshot.snapshot_id = snapshot_id;
    snapshot.parent_snapshot_id = parent;
    snapshot.sequence_number = sequence;
    snapshot.timestamp_ms = now_ms();
    snapshot.manifest_list = c.location + "/" + list_name;
    snapshot.schema_id = working.current_schema_id;
    snapshot.operation = c.operation;
    snapshot.summary["added-data-files"] = std::to_string(step.data.size());
    snapshot.summary["added-records"] = std::to_string(records);
    snapshot.summary["added-files-size"] = std::to_string(bytes);
    if (!step.deletes.empty()) {
        snapshot.summary["added-delete-files"] = std::to_string(step.deletes.size());
        snapshot.summary["added-equality-deletes"] = std::to_string(delete_records);
    }
    out.manifests = std::move(manifests);
    return out;
}

// The snapshots the attempts of one commit sent: each attempt's last, to
// which "main" would have moved, and every one of them.
struct Attempted {
    std::vector<int64_t> heads;
    std::vector<int64_t> all;
};

// The attempt loop of commit_snapshot. `uncertain` is set once an answer
// left open whether its snapshots landed; every failure is thrown as it is.
void attempt_commits(const TableMetadata& start, const SnapshotCommit& c, Attempted& attempted, bool& uncertain,
                     const platform::CancelToken& cancel) {
    const IcebergConn& conn = *c.conn;
    const s3::S3Conn& storage = *c.storage;
    if (c.steps.empty()) throw Error::transfer("internal: iceberg: a commit of no snapshot");

    TableMetadata working = start;
    for (int n = 0;; ++n) {
        if (n == kAttempts)
            throw Error::transfer(
                "iceberg: commit conflicted 3 times — another writer is racing this table; re-run the transfer");
        if (c.before_attempt) c.before_attempt(working);

        const std::string attempt = std::to_string(n);
        const std::optional<int64_t> head = working.current_snapshot_id;
        std::vector<ManifestFile> carried;
        if (c.steps.front().carry) {
            if (const Snapshot* current = working.current_snapshot()) {
                const std::string list = storage.get_object(object_key(storage, current->manifest_list), cancel);
                carried = read_manifest_list(platform::bytes_of(list), working.format_version);
            }
        }
        // Each step's snapshot is the parent of the next, each with the next
        // sequence number; "main" moves from the head to the last of them in
        // one commit, so a reader sees all of them or none.
        std::vector<TableUpdate> updates;
        std::optional<int64_t> parent = head;
        int64_t sequence = working.last_sequence_number;
        const auto first_id = static_cast<ptrdiff_t>(attempted.all.size());
        for (const SnapshotStep& step : c.steps) {
            int64_t snapshot_id = fresh_snapshot_id(working);
            while (std::find(attempted.all.begin() + first_id, attempted.all.end(), snapshot_id) !=
                   attempted.all.end())
                snapshot_id = fresh_snapshot_id(working);
            if (working.format_version != 1) ++sequence;
            BuiltSnapshot built =
                build_snapshot(c, step, working, snapshot_id, parent, working.format_version == 1 ? 0 : sequence,
                               step.carry ? std::move(carried) : std::vector<ManifestFile>{}, attempt, cancel);
            carried = std::move(built.manifests);
            updates.emplace_back(AddSnapshot{std::move(built.snapshot)});
            attempted.all.push_back(snapshot_id);
            parent = snapshot_id;
        }
        attempted.heads.push_back(*parent);

        const std::vector<TableRequirement> requirements = {AssertTableUuid{working.table_uuid},
                                                            AssertRefSnapshotId{"main", head}};
        updates.emplace_back(SetSnapshotRef{"main", SnapshotRef{*parent, RefType::Branch}});
        if (c.properties) {
            if (std::optional<TableUpdate> props = c.properties(working)) updates.push_back(std::move(*props));
        }

        CommitOutcome outcome;
        try {
            outcome = conn.commit_table(c.table, requirements, updates, cancel);
        } catch (const Error& e) {
            // Cut off while the request was out: it may have landed.
            if (e.kind() == ErrorKind::Cancelled) uncertain = true;
            throw;
        }
        if (outcome.kind == CommitOutcome::Kind::Committed) return;
        const bool ambiguous = outcome.kind == CommitOutcome::Kind::Ambiguous;
        // An uncertain answer may still be applied later, after the reload
        // below and after any later attempt's: from here on every attempt
        // this commit made counts, and nothing it names may be removed.
        if (ambiguous) uncertain = true;

        std::optional<TableMetadata> reloaded;
        try {
            reloaded = conn.load_table(c.table, cancel);
        } catch (const Error& e) {
            if (!ambiguous) throw;
            throw Error::transfer(outcome.cause->message() +
                                  "; the reload that would tell whether the snapshot landed failed: " + e.message());
        }
        if (!reloaded)
            throw Error::transfer(ambiguous ? "iceberg: table vanished after an ambiguous commit"
                                            : "iceberg: table vanished mid-commit");
        // Any earlier attempt may be the one that landed, applied late: the
        // conflict this attempt met can be its own.
        for (const int64_t id : attempted.all)
            if (reloaded->snapshot(id) != nullptr) return;
        // The table was dropped and created again: its field ids, rows and
        // state are not the ones this commit was built for.
        if (reloaded->table_uuid != start.table_uuid)
            throw Error::transfer("iceberg: table '" + conn.namespace_name() + "." + c.table +
                                  "' was dropped and created again during this run (its uuid " + start.table_uuid +
                                  " is now " + reloaded->table_uuid +
                                  ") — nothing was committed to the new table; re-run to load it afresh");
        if (c.after_reload) c.after_reload(*reloaded);
        if (ambiguous) {
            if (n == kAttempts - 1) throw *outcome.cause;
            net::scaled_sleep(std::chrono::milliseconds(250 << n), cancel, "iceberg commit");
        }
        working = std::move(*reloaded);
    }
}

}  // namespace

void commit_snapshot(const TableMetadata& start, const SnapshotCommit& c, const platform::CancelToken& cancel) {
    Attempted attempted;
    bool uncertain = false;
    try {
        attempt_commits(start, c, attempted, uncertain, cancel);
    } catch (const Error& e) {
        if (!uncertain) throw;
        throw UndecidedCommit(e, attempted.heads);
    }
}

void IcebergSink::commit(const s3::S3Conn& storage, const std::vector<FileDone>& files, Mode mode,
                         const platform::CancelToken& cancel) const {
    const TableMetadata& prepared = *metadata_;
    const std::string label = conn_.namespace_name() + "." + table_;

    SnapshotCommit c;
    c.conn = &conn_;
    c.table = table_;
    c.storage = &storage;
    c.location = location_;
    c.key_prefix = key_prefix_;
    SnapshotStep& step = c.steps.emplace_back();
    step.stem = run_;
    step.data.reserve(files.size());
    for (const FileDone& f : files) {
        DataFile d;
        d.file_path = f.path;
        d.record_count = to_i64(f.rows, "iceberg data file");
        d.file_size_in_bytes = to_i64(f.bytes, "iceberg data file");
        step.data.push_back(std::move(d));
    }
    step.deletes =
        delete_data_files(files, mode, merge_key_ ? std::optional<int32_t>(merge_key_->second) : std::nullopt);
    step.data_manifest_always = true;
    step.carry = mode != Mode::Replace;
    c.operation = mode == Mode::Append ? "append" : "overwrite";

    std::optional<std::string> watermark;
    for (const FileDone& f : files) watermark = wm_max(std::move(watermark), f.cursor_max, cursor_kind_ == 1);
    const std::string src = source_id_.value_or("default");
    c.properties = [&](const TableMetadata& working) -> std::optional<TableUpdate> {
        if (mode == Mode::Replace) {
            RemoveProperties remove;
            for (const auto& [key, value] : working.properties)
                if (key.starts_with(kWatermarkPrefix) || key.starts_with(kCursorPrefix)) remove.removals.push_back(key);
            if (remove.removals.empty()) return std::nullopt;
            return remove;
        }
        if (!watermark) return std::nullopt;
        SetProperties set;
        set.updates[watermark_key(src)] = *watermark;
        set.updates[std::string(kCursorPrefix) + src] = cursor_kind_ == 2 ? "" : (*names_)[cursor_index_];
        return set;
    };
    // Each attempt goes only while the run still holds its marker: a run
    // that another took for dead must not land its snapshot, least of all on
    // top of that run's. The stored watermark this run resumed from must
    // still be the one it read: another run of this source would otherwise
    // land twice.
    c.before_attempt = [this, mode, &cancel](const TableMetadata& working) {
        staged_.hold_markers(cancel);
        if (mode != Mode::Replace) recheck_resume_point(working);
    };
    c.after_reload = [&](const TableMetadata& reloaded) {
        if (drain_moved(prepared, reloaded))
            throw Error::locked("iceberg: a log_based run committed to '" + label +
                                "' while this run was loading — stop it before a bulk load");
    };
    commit_snapshot(prepared, c, cancel);
}

void IcebergSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void IcebergSink::publish(uint64_t /*rows*/, Mode mode, const platform::CancelToken& cancel) {
    const s3::S3Conn storage = storage_->clone();
    const std::vector<FileDone> files = take_done();
    try {
        commit(storage, files, mode, cancel);
    } catch (const UndecidedCommit& e) {
        files_kept_ = true;
        throw Error(e.kind(), e.message() + " — the run's files were kept, since the table may name them");
    } catch (...) {
        const platform::CleanupToken cleanup(cancel);
        sweep(storage, files, cleanup.token());
        throw;
    }
}

void IcebergSink::drop_unpublished(const platform::CancelToken& cancel) {
    const platform::CleanupToken cleanup(cancel);
    sweep(*storage_, take_done(), cleanup.token());
}

}  // namespace quarry::sink::iceberg
