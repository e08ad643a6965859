// The Iceberg destination's lifecycle: bind, prepare (the table, its field
// ids, its storage and the run's claim), release and discard.

#include <algorithm>
#include <utility>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/uuid4.h"
#include "core/sink/file_columns.h"
#include "core/sink/object_keys.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/wire/codec/parquet_mapping.h"
#include "platform/time_limit.h"

namespace quarry::sink::iceberg {

IcebergSink::IcebergSink(IcebergConn conn, std::string table, std::string run, naming::RunId run_id,
                         RowGroupSize row_group)
    : conn_(std::move(conn)),
      table_(std::move(table)),
      run_(std::move(run)),
      run_id_(std::move(run_id)),
      row_group_(row_group) {}

IcebergSink::~IcebergSink() = default;

std::unique_ptr<IcebergSink> IcebergSink::bind(IcebergConn conn, std::string_view dest_table, RowGroupSize row_group,
                                               const naming::RunId& run_id) {
    return std::unique_ptr<IcebergSink>(new IcebergSink(std::move(conn), object_table_name(dest_table),
                                                        uuid4_hex("iceberg run id"), run_id, row_group));
}

void IcebergSink::bind_storage(const TableMetadata& metadata, s3::S3Hooks hooks) {
    TableStorage bound = storage_for(conn_, metadata, std::move(hooks));
    metadata_ = metadata;
    location_ = std::move(bound.location);
    key_prefix_ = std::move(bound.key_prefix);
    storage_ = std::move(bound.s3);
}

std::unique_ptr<guard::GuardStore> IcebergSink::guard() const {
    // prepare binds the storage before it makes a guard, and release makes
    // one only for an announcement, which prepare stores after that.
    return std::make_unique<IceGuard>(storage_->clone(), markers_folder(key_prefix_), state_key());
}

std::string IcebergSink::state_key() const { return conn_.namespace_name() + "." + table_; }

TableMetadata IcebergSink::load_or_create(const std::vector<std::string>& names, const std::vector<Delivered>& types,
                                          const platform::CancelToken& cancel) {
    if (std::optional<TableMetadata> loaded = conn_.load_table(table_, cancel)) return std::move(*loaded);
    const Schema schema = build_schema(names, types);
    if (std::optional<TableMetadata> created = conn_.create_table(table_, schema, cancel)) {
        created_uuid_ = created->table_uuid;
        return std::move(*created);
    }
    // 409: another writer created it meanwhile; go on with theirs.
    if (std::optional<TableMetadata> theirs = conn_.load_table(table_, cancel)) return std::move(*theirs);
    throw Error::transfer("iceberg: create raced but table then vanished");
}

void IcebergSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool /*durable*/,
                          const platform::CancelToken& cancel) {
    std::vector<std::string> names;
    std::vector<Delivered> types;
    const size_t n = std::min(plan.columns.size(), lane.cols.size());
    for (size_t i = 0; i < n; ++i) {
        const ColumnPlan& c = plan.columns[i];
        const Delivered& d = lane.cols[i].delivered;
        const std::optional<uint32_t> p =
            c.p && *c.p >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(*c.p)) : std::nullopt;
        // A time that arrives as its microsecond count: the lane would store
        // the bytes of a string.
        if (d.time_micros || !wire::parquet_col_ok(c.udt, p))
            throw Error::invalid_input("column " + c.name + " has type " + c.udt +
                                       " — the parquet lane can't encode it; cast it in a source view (e.g. " +
                                       text_cast(plan.types, c) + ")");
        // A long holds it only up to 2^63-1; larger values would be stored wrapped.
        if (d.tag == Delivered::Tag::Int && d.bytes == 8 && d.is_unsigned)
            throw Error::invalid_input("column " + c.name +
                                       " is an unsigned 64-bit integer — iceberg's long cannot hold values above "
                                       "2^63−1; cast it in a source view (e.g. to numeric(20,0))");
        names.push_back(c.name);
        types.push_back(d);
    }

    conn_.ensure_namespace(cancel);
    const TableMetadata metadata = load_or_create(names, types, cancel);
    // A table this run made goes again whatever fails from here on (a store
    // that refuses the run's keys, a partitioned or unfit table), as after a
    // failed load. Not when another run holds the table: it loaded the new
    // table as its own and may commit to it.
    try {
        // Every data file is written with an empty partition tuple, which a
        // partitioned table's metadata cannot hold.
        if (!metadata.default_spec().fields.empty())
            throw Error::invalid_input("iceberg: table '" + table_ +
                                       "' is partitioned — bulk loads write unpartitioned tables only; use an "
                                       "unpartitioned table");
        std::vector<int32_t> ids = conform_ids(metadata, names, types);

        cursor_kind_ = 2;
        if (plan.cursor) {
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i] == *plan.cursor) {
                    cursor_index_ = i;
                    cursor_kind_ = types[i].tag == Delivered::Tag::Int ? 1 : 0;
                    break;
                }
            }
        }

        if (mode == Mode::Merge) {
            if (plan.key.empty()) throw Error::invalid_input("iceberg merge needs a primary key");
            const std::string& key = plan.key.front();
            size_t at = names.size();
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i] == key) {
                    at = i;
                    break;
                }
            }
            if (at == names.size()) throw Error::invalid_input("iceberg merge: key column '" + key + "' not delivered");
            merge_key_ = std::pair{at, ids[at]};
        }

        bind_storage(metadata);

        // Announce, check the peers and, in append, re-check the resume point.
        // From here a failure leaves the announcement for release to withdraw.
        staged_.prepare(
            *this, mode, [] {}, cancel);
        // A merge resumes from a watermark too.
        if (mode == Mode::Merge) recheck_resume_point(metadata);

        names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
        types_ = std::make_shared<const std::vector<Delivered>>(std::move(types));
        field_ids_ = std::make_shared<const std::vector<int32_t>>(std::move(ids));
    } catch (const Error& e) {
        const platform::CleanupToken cleanup(cancel);
        if (e.kind() != ErrorKind::Locked) drop_created(cleanup.token());
        throw;
    } catch (...) {
        const platform::CleanupToken cleanup(cancel);
        drop_created(cleanup.token());
        throw;
    }
}

void IcebergSink::drop_created(const platform::CancelToken& cancel) noexcept {
    if (!created_uuid_) return;
    try {
        // Only the table this run made, and only while nobody committed to
        // it. While the run holds its claim no other run of ours loads into
        // it; one that did before the claim (this run failed on the way to
        // it) finds the table gone at its commit and fails. A writer of
        // another kind that commits between this load and the drop is the
        // one race left.
        const std::optional<TableMetadata> now = conn_.load_table(table_, cancel);
        if (now && now->table_uuid == *created_uuid_ && now->snapshots.empty()) conn_.drop_table(table_, cancel);
        created_uuid_.reset();
    } catch (const std::exception& e) {
        progress::warn_or_note("iceberg: could not drop table '" + state_key() +
                                   "', which this failed run created: " + e.what(),
                               true);
    }
}

std::vector<FileDone> IcebergSink::take_done() {
    std::lock_guard lock(done_->mu);
    return std::exchange(done_->files, {});
}

void IcebergSink::discard(const platform::CancelToken& cancel) {
    // Nothing was bound, so nothing was written or announced.
    if (!storage_) return;
    staged_.discard(*this, cancel);
}

void IcebergSink::drop_staging(const platform::CancelToken& cancel) {
    const s3::S3Conn storage = storage_->clone();
    const platform::CleanupToken cleanup(cancel);
    // Uploads a lane left open: after a failure inside finish, or an open
    // that failed half-way. Every file of the run shares this prefix, and no
    // other run's file does.
    const std::string prefix = key_prefix_ + "data/" + run_ + "-";
    try {
        for (const auto& [key, id] : storage.list_multipart_uploads(prefix, cleanup.token())) {
            try {
                storage.abort_multipart(key, id, cleanup.token());
            } catch (...) {
                // The next one is still tried; what stays is only billed.
            }
        }
    } catch (...) {
        // Without the listing nothing can be aborted.
    }
    sweep(storage, take_done(), cleanup.token());
    // A lane cut short by a failing sibling can have completed its upload
    // without recording it; its object is the run's all the same. Not after
    // an undecided commit, whose snapshot may name the run's files.
    if (files_kept_) return;
    drop_created(cleanup.token());
    try {
        for (const std::string& key : storage.list(prefix, cleanup.token())) {
            try {
                storage.delete_object(key, cleanup.token());
            } catch (...) {
                // It stays, named by no table.
            }
        }
    } catch (...) {
        // Without the listing only the recorded files were removed.
    }
}

}  // namespace quarry::sink::iceberg
