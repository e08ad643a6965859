#pragma once
// The Iceberg destination of one table in a bulk run: `IcebergSink` and the
// lanes' `IcebergLoader`s.
//
// `prepare` makes sure the table exists (creating it unpartitioned when it
// does not), maps the delivered columns onto its field ids, binds the
// table's S3 storage and claims the table with a marker object. Each lane
// then streams its rows as one Parquet data file (and, in merge, one
// equality-delete file of the merge key) through S3 multipart uploads under
// "{location}/data/{run}-{n:05}…"; a finished lane records its file in the
// sink's done list. Nothing is part of the table until a snapshot naming the
// files is committed; until then `discard` removes them again.

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/common/state_row.h"
#include "core/sink/announce_slot.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "core/sink/iceberg/iceberg_guard.h"
#include "core/sink/iceberg/manifest_model.h"
#include "core/sink/s3/parquet_upload.h"
#include "core/sink/staged_run.h"
#include "core/sink/sink.h"

namespace quarry::sink::iceberg {

// One finished data file of the run, with its equality-delete file in merge.
struct FileDone {
    struct Deletes {
        std::string path;  // as the table names it: "{location}/data/…-deletes.parquet"
        std::string key;   // its S3 key
        uint64_t rows = 0;
        uint64_t bytes = 0;
    };
    std::string path;
    std::string key;
    // The largest cursor value among the file's rows, as watermark text.
    std::optional<std::string> cursor_max;
    std::optional<Deletes> deletes;
    uint64_t rows = 0;
    uint64_t bytes = 0;
};

// The finished files of a run, in the order their lanes finished. The lock
// is held only to append one record or take them all.
struct DoneList {
    std::mutex mu;
    std::vector<FileDone> files;
};

// Deletes the objects of `files`, each attempted whatever the others gave.
// Never fails.
void sweep(const s3::S3Conn& storage, const std::vector<FileDone>& files, const platform::CancelToken& cancel) noexcept;

// The table properties that hold a source's state: its watermark and the
// name of its cursor column ("_lsn" for a change-capture drain's window).
inline constexpr std::string_view kWatermarkPrefix = "quarry.watermark.";
inline constexpr std::string_view kCursorPrefix = "quarry.watermark-cursor.";

// The state row of source `src` in a table's properties: its
// "quarry.watermark-cursor.{src}" and "quarry.watermark.{src}"; none
// without the cursor property.
[[nodiscard]] std::optional<naming::StateRow> state_row_of(const std::map<std::string, std::string>& properties,
                                                           std::string_view src);
// "quarry.watermark.{src}".
[[nodiscard]] std::string watermark_key(std::string_view src);
// Whether a watermark property of a source other than `src` exists.
[[nodiscard]] bool other_sources_state(const std::map<std::string, std::string>& properties, std::string_view src);
// The key of an object the table names by URI, which must lie in the
// storage's bucket. Throws InvalidInput.
[[nodiscard]] std::string object_key(const s3::S3Conn& storage, std::string_view uri);

// One data file's largest cursor value as watermark text (none when every
// value is NULL), and whether it came from an integer column (compared as a
// number).
struct FooterMax {
    std::optional<std::string> value;
    bool is_int = false;
};
// Reads the file's footer (one ranged read of its last 128 KiB, a second
// when the footer is longer) and takes the cursor column's maximum over its
// row groups from the statistics. No data page is read.
[[nodiscard]] FooterMax footer_cursor_max(const s3::S3Conn& storage, std::string_view path, uint64_t size,
                                          std::string_view cursor, const platform::CancelToken& cancel);

// A positive snapshot id no snapshot of `metadata` has.
[[nodiscard]] int64_t fresh_snapshot_id(const TableMetadata& metadata);
// The equality-delete records of a merge run's files (each data file must
// have its delete file, of as many keys as rows); none in other modes,
// which must have no delete file. Throws Transfer.
[[nodiscard]] std::vector<DataFile> delete_data_files(const std::vector<FileDone>& files, Mode mode,
                                                      std::optional<int32_t> key_field_id);

// A commit whose outcome could not be settled: one of the snapshots it
// attempted may be in the table, or land there later, so the files they
// name must stay. The message names the snapshot ids to look for.
class UndecidedCommit final : public Error {
public:
    UndecidedCommit(const Error& cause, std::span<const int64_t> attempted);
};

class IcebergSink final : public Sink {
public:
    // The destination of `dest_table`, named as the object stores name a
    // table (`object_table_name`), with a fresh run id for the run's file
    // names. No I/O. Throws InvalidInput as `object_table_name` does.
    [[nodiscard]] static std::unique_ptr<IcebergSink> bind(IcebergConn conn, std::string_view dest_table,
                                                           RowGroupSize row_group, const naming::RunId& run_id);
    ~IcebergSink() override;

    // ---- Sink ----
    // Binary COPY only: the lane's encoder decodes it into Parquet.
    [[nodiscard]] std::vector<LaneDialect> accepts() const override { return {LaneDialect::BinaryCopy}; }
    // The watermark stored for this source and cursor in the table's
    // properties; without any state, the largest cursor value of the
    // table's data files. A missing table continues as a replace.
    [[nodiscard]] DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan, Mode mode,
                                       const platform::CancelToken& cancel) override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    // Commits the run's files as one snapshot and gives back the claim.
    // Without rows nothing is committed (the table keeps its rows and
    // state), except in a load nested in a change-capture bootstrap, which
    // commits an empty replace. A failed commit removes the run's files,
    // unless its outcome is undecided.
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    // Aborts the run's open uploads, removes its finished files and gives
    // back its claim. Never fails.
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { release(cancel); }

    // Withdraws the run's claim when it holds one. Never fails: a marker
    // that stays is named on standard error.
    void release(const platform::CancelToken& cancel) noexcept { staged_.release(*this, cancel); }
    // The run guard's store of the bound table.
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const;
    // Binds the table's storage from its metadata. Throws InvalidInput.
    void bind_storage(const TableMetadata& metadata, s3::S3Hooks hooks = {});

    // The largest cursor value of the table's live data files; none without
    // a current snapshot or data file. Needs the bound storage.
    [[nodiscard]] std::optional<std::string> dest_data_max(const TableMetadata& metadata, std::string_view cursor,
                                                           const platform::CancelToken& cancel) const;
    // Refuses (Locked) when this source's stored watermark in `metadata`
    // differs from the one dest_state read.
    void recheck_resume_point(const TableMetadata& metadata) const;
    // Makes `files` the table's new snapshot, with at most 3 attempts.
    // Throws UndecidedCommit when it cannot tell whether the snapshot landed.
    void commit(const s3::S3Conn& storage, const std::vector<FileDone>& files, Mode mode,
                const platform::CancelToken& cancel) const;

    // The done list's content, leaving it empty.
    [[nodiscard]] std::vector<FileDone> take_done();

    [[nodiscard]] const IcebergConn& conn() const noexcept { return conn_; }
    [[nodiscard]] const std::string& table() const noexcept { return table_; }
    [[nodiscard]] const std::string& run() const noexcept { return run_; }
    [[nodiscard]] const std::optional<TableMetadata>& metadata() const noexcept { return metadata_; }
    [[nodiscard]] const std::string& location() const noexcept { return location_; }
    [[nodiscard]] const std::string& key_prefix() const noexcept { return key_prefix_; }
    [[nodiscard]] const std::optional<s3::S3Conn>& storage() const noexcept { return storage_; }
    [[nodiscard]] const std::optional<std::pair<size_t, int32_t>>& merge_key() const noexcept { return merge_key_; }
    // 0: a non-integer cursor, 1: an integer cursor, 2: no cursor.
    [[nodiscard]] uint8_t cursor_kind() const noexcept { return cursor_kind_; }
    [[nodiscard]] size_t cursor_index() const noexcept { return cursor_index_; }
    [[nodiscard]] const std::vector<int32_t>& field_ids() const noexcept { return *field_ids_; }
    [[nodiscard]] bool holds_claim() const { return staged_.holds_announcement(); }

private:
    IcebergSink(IcebergConn conn, std::string table, std::string run, naming::RunId run_id, RowGroupSize row_group);

    // The table's metadata: loaded, or created from the delivered columns.
    [[nodiscard]] TableMetadata load_or_create(const std::vector<std::string>& names,
                                               const std::vector<Delivered>& types,
                                               const platform::CancelToken& cancel);
    // Drops the table when this run created it and nothing was committed to
    // it since; called while the run holds its claim. Never fails: a table
    // that stays is named on standard error.
    void drop_created(const platform::CancelToken& cancel) noexcept;

    IcebergConn conn_;
    std::string table_;
    std::string run_;
    naming::RunId run_id_;
    RowGroupSize row_group_ = RowGroupSize::Mib24;
    std::atomic<uint64_t> next_file_{0};
    std::optional<TableMetadata> metadata_;
    std::string location_;
    std::string key_prefix_;
    std::optional<s3::S3Conn> storage_;
    std::optional<std::pair<size_t, int32_t>> merge_key_;
    size_t cursor_index_ = 0;
    uint8_t cursor_kind_ = 2;
    std::shared_ptr<const std::vector<std::string>> names_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<const std::vector<Delivered>> types_ = std::make_shared<std::vector<Delivered>>();
    std::shared_ptr<const std::vector<int32_t>> field_ids_ = std::make_shared<std::vector<int32_t>>();
    std::shared_ptr<DoneList> done_ = std::make_shared<DoneList>();
    // The source dest_state was asked for.
    std::optional<std::string> source_id_;
    // An undecided commit kept the run's files: discard leaves them.
    bool files_kept_ = false;
    // The uuid of the table when this run created it.
    std::optional<std::string> created_uuid_;
    // The run's announcement and the watermark dest_state read.
    StagedRun staged_;

    friend class sink::StagedRun;
    // ---- the staging sequence's steps (staged_run.h) ----
    // The marker stands until the run ends: no staging takes its place.
    static constexpr bool kStagingMarksRun = false;
    // An empty replace nested in a change-capture bootstrap commits.
    static constexpr bool kPublishesEmpty = true;
    // The marker is spelled as a working object: the peer check keeps it.
    static constexpr bool kDropsOwnLeftovers = false;
    [[nodiscard]] std::string_view guarded_table() const noexcept { return table_; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return run_id_; }
    // "{namespace}.{table}".
    [[nodiscard]] std::string state_key() const;
    // This source's state row in the table's properties as the catalog has them now.
    [[nodiscard]] std::optional<naming::StateRow> read_state_row(const platform::CancelToken& cancel) const;
    // Commits the run's files; removes them when the commit certainly failed.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    // Removes the files of a run that commits nothing.
    void drop_unpublished(const platform::CancelToken& cancel);
    // Aborts the run's open uploads and removes its finished files.
    void drop_staging(const platform::CancelToken& cancel);
};

// One lane's writer: its Parquet file (and delete file) streamed through
// the table's bucket; `finish` records the finished file in the done list.
class IcebergLoader final : public Loader {
public:
    IcebergLoader(s3::ParquetUpload upload, std::string data_path, std::optional<std::string> deletes_path,
                  std::shared_ptr<DoneList> done);

    void send(std::string buf, const platform::CancelToken& cancel) override;
    // The lane's rows; 0 for a lane without rows, which stores nothing.
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override;
    // Aborts the open uploads and returns `reason` unchanged.
    [[nodiscard]] Error abort(Error reason) override;

private:
    s3::ParquetUpload upload_;
    std::string data_path_;
    std::optional<std::string> deletes_path_;
    std::shared_ptr<DoneList> done_;
};

}  // namespace quarry::sink::iceberg
