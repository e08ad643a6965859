#pragma once
// The S3 destination of one table: its rows as Parquet objects under the
// URL's key prefix.
//
// Each lane streams one Parquet file, through a multipart upload, into the
// run's own folder "{prefix}{table}__quarry_staging/{token}/". Nothing reaches
// the table's folder "{prefix}{table}/" before `finalize`, which copies the
// staged files server-side, in the order of their keys, to part-00000.parquet,
// part-00001.parquet, …, then deletes the numbered parts of an earlier, larger
// run and the staged files. Other objects in the table's folder, deeper
// folders included, are never touched. The destination keeps no state, so it
// runs in mode replace only (the interface's dest_state refuses the others).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/sink/s3/s3_conn.h"
#include "core/sink/s3/s3_guard.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"

namespace quarry::sink::s3 {

class S3Sink final : public Sink {
public:
    // The destination of `dest_table`, its objects named by
    // `object_table_name`. No I/O. Throws InvalidInput as that does.
    [[nodiscard]] static std::unique_ptr<S3Sink> bind(S3Conn conn, std::string_view dest_table,
                                                      const naming::RunId& run, RowGroupSize row_group);
    ~S3Sink() override = default;

    [[nodiscard]] std::vector<LaneDialect> accepts() const override { return {LaneDialect::BinaryCopy}; }
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { staged_.release(*this, cancel); }

    [[nodiscard]] const std::string& staging_dir() const noexcept { return staging_dir_; }
    [[nodiscard]] const std::string& run_dir() const noexcept { return run_dir_; }
    [[nodiscard]] const std::string& table_dir() const noexcept { return table_dir_; }

private:
    S3Sink(S3Conn conn, std::string table, naming::RunId run, RowGroupSize row_group);

    S3Conn conn_;
    std::string table_;
    std::string staging_dir_;
    std::string run_dir_;
    std::string table_dir_;
    naming::RunId run_;
    RowGroupSize row_group_;
    std::vector<std::string> columns_;
    std::vector<Delivered> kinds_;
    std::atomic<uint64_t> next_part_{0};
    // The lanes whose file was stored: what the run folder must list.
    std::shared_ptr<std::atomic<uint64_t>> stored_ = std::make_shared<std::atomic<uint64_t>>(0);
    // The run's marker, held from prepare to the run's end.
    StagedRun staged_;

    friend class sink::StagedRun;
    // ---- the staging sequence's steps (staged_run.h) ----
    // The marker stands until the run ends: the run folder does not name the run.
    static constexpr bool kStagingMarksRun = false;
    // A run without rows leaves the table's objects as they were.
    static constexpr bool kPublishesEmpty = false;
    // The marker is spelled as a working object: the peer check keeps it.
    static constexpr bool kDropsOwnLeftovers = false;
    // No state: replace only.
    static constexpr bool kKeepsState = false;
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const {
        return std::make_unique<S3Guard>(conn_.clone(), staging_dir_);
    }
    [[nodiscard]] std::string_view guarded_table() const noexcept { return table_; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return run_; }
    // Copies the staged files to the numbered parts, then deletes the stale
    // parts and the staged files.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    // Deletes the staged files of a run without rows.
    void drop_unpublished(const platform::CancelToken& cancel);
    // Deletes the staged files and aborts the open uploads under the run folder.
    void drop_staging(const platform::CancelToken& cancel);
};

}  // namespace quarry::sink::s3
