#pragma once
// The Cloud Storage destination of one table: its rows as numbered Parquet
// objects in the folder "{prefix}{table}/", or as one gzip CSV object
// "{prefix}{table}.csv.gz", as the URL's format says.
//
// Each lane streams one part object, through a resumable upload, into the
// run's own folder "{prefix}{table}__quarry_staging/{token}/" (a CSV run also
// writes the header line there as "00-header.csv.gz"). Nothing outside the
// staging folder changes before `finalize`, which publishes with server-side
// copies: the Parquet parts rewritten, in the order of their names, to
// part-00000.parquet, part-00001.parquet, …; the CSV header and parts composed
// into the one object. It then deletes the other form's objects and the
// numbered parts of an earlier, larger run; other objects of the table's
// folder, deeper folders included, are never touched. The destination keeps
// no state, so it runs in mode replace only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/gcs/gcs_guard.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"

namespace quarry::sink::gcs {

// The most objects one compose takes: the header and one part per pipe.
inline constexpr size_t kComposeLimit = 32;

class GcsSink final : public Sink {
public:
    // The destination of `dest_table`, its objects named by
    // `object_table_name`. No request. Throws InvalidInput as that does, and
    // for a CSV run of more pipes than one compose takes.
    [[nodiscard]] static std::unique_ptr<GcsSink> bind(GcsConn conn, std::string_view dest_table, uint64_t pipes,
                                                       RowGroupSize row_group, const naming::RunId& run);
    ~GcsSink() override = default;

    [[nodiscard]] std::vector<LaneDialect> accepts() const override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { staged_.release(*this, cancel); }

    [[nodiscard]] const std::string& staging_dir() const noexcept { return staging_dir_; }
    [[nodiscard]] const std::string& run_dir() const noexcept { return run_dir_; }

private:
    GcsSink(GcsConn conn, std::string table, naming::RunId run, RowGroupSize row_group);

    void publish_parquet(const std::vector<std::string>& staged, const platform::CancelToken& cancel);
    void publish_csv(const std::vector<std::string>& staged, const platform::CancelToken& cancel);
    [[nodiscard]] bool parquet() const noexcept { return conn_.format() == Format::Parquet; }
    [[nodiscard]] std::string header_name() const { return run_dir_ + "00-header.csv.gz"; }

    GcsConn conn_;
    std::string table_;
    std::string staging_dir_;
    std::string run_dir_;
    std::string table_dir_;
    std::string csv_object_;
    naming::RunId run_;
    RowGroupSize row_group_;
    std::vector<std::string> columns_;
    std::vector<Delivered> kinds_;
    bool single_col_ = false;
    std::atomic<uint64_t> next_part_{0};
    // The lanes whose part was stored: with the CSV header, what the run
    // folder must list.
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
        return std::make_unique<GcsGuard>(conn_.clone(), staging_dir_);
    }
    [[nodiscard]] std::string_view guarded_table() const noexcept { return table_; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return run_; }
    // Publishes the staged parts in the URL's format, after checking that the
    // run folder lists every lane's part.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    // Removes the staged objects of a run without rows.
    void drop_unpublished(const platform::CancelToken& cancel);
    // Removes the staged objects, every one tried, the first failure thrown.
    void drop_staging(const platform::CancelToken& cancel);
};

}  // namespace quarry::sink::gcs
