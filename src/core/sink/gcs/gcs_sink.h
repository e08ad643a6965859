#pragma once
// The Cloud Storage destination of one table: its rows as numbered Parquet
// objects in the folder "{prefix}{table}/", or as one gzip CSV object
// "{prefix}{table}.csv.gz", as the URL's format says.
//
// Each lane streams one part object, through a resumable upload, into the
// run's own folder (a CSV run also writes the header line there as
// "00-header.csv.gz"); the staging, the publication and the run guard are the
// object stores' own (object_sink.h). A Parquet run's parts become numbered
// parts of the table's folder named by its manifest, and it then removes the
// CSV object; a CSV run composes the header and its parts into the one
// object, and then removes the folder's manifest and parts. The destination
// keeps no state, so it runs in mode replace only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/gcs/gcs_store.h"
#include "core/sink/object_sink.h"

namespace quarry::sink::gcs {

class GcsSink final : public ObjectSink {
public:
    // The destination of `dest_table`, its objects named by
    // `object_table_name`. No request. Throws InvalidInput as that does, and
    // for a CSV run of more pipes than one compose takes.
    [[nodiscard]] static std::unique_ptr<GcsSink> bind(GcsConn conn, std::string_view dest_table, uint64_t pipes,
                                                       RowGroupSize row_group, const naming::RunId& run);

    [[nodiscard]] std::vector<LaneDialect> accepts() const override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;

private:
    GcsSink(GcsConn conn, std::string table, naming::RunId run, RowGroupSize row_group);

    [[nodiscard]] bool parquet() const noexcept { return conn_.format() == Format::Parquet; }
    [[nodiscard]] std::string header_name() const { return run_dir() + "00-header.csv.gz"; }

    GcsConn conn_;
    RowGroupSize row_group_;
    std::vector<std::string> columns_;
    std::vector<Delivered> kinds_;
    bool single_col_ = false;
    std::atomic<uint64_t> next_part_{0};
};

}  // namespace quarry::sink::gcs
