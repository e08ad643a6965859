#pragma once
// The S3 destination of one table: its rows as Parquet objects under the
// URL's key prefix.
//
// Each lane streams one Parquet file, through a multipart upload, into the
// run's own folder; the staging, the publication and the run guard are the
// object stores' own (object_sink.h): the files become numbered parts of the
// table's folder "{prefix}{table}/", named by its manifest. The destination
// keeps no state, so it runs in mode replace only (the interface's dest_state
// refuses the others).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/sink/object_sink.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::sink::s3 {

class S3Sink final : public ObjectSink {
public:
    // The destination of `dest_table`, its objects named by
    // `object_table_name`. No I/O. Throws InvalidInput as that does.
    [[nodiscard]] static std::unique_ptr<S3Sink> bind(S3Conn conn, std::string_view dest_table,
                                                      const naming::RunId& run, RowGroupSize row_group);

    [[nodiscard]] std::vector<LaneDialect> accepts() const override { return {LaneDialect::BinaryCopy}; }
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;

private:
    S3Sink(S3Conn conn, std::string table, naming::RunId run, RowGroupSize row_group);

    S3Conn conn_;
    RowGroupSize row_group_;
    std::vector<std::string> columns_;
    std::vector<Delivered> kinds_;
    std::atomic<uint64_t> next_part_{0};
};

}  // namespace quarry::sink::s3
