#include "core/sink/s3/s3_sink.h"

#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/sink/file_columns.h"
#include "core/sink/object_keys.h"
#include "core/sink/s3/multipart.h"
#include "core/sink/s3/parquet_upload.h"
#include "core/sink/s3/s3_guard.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/parquet_mapping.h"

namespace quarry::sink::s3 {
namespace {

// One lane: its Parquet file streamed into the run folder.
class S3Loader final : public Loader {
public:
    S3Loader(ParquetUpload upload, std::shared_ptr<std::atomic<uint64_t>> stored)
        : upload_(std::move(upload)), stored_(std::move(stored)) {}

    void send(std::string buf, const platform::CancelToken& cancel) override {
        upload_.send({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, cancel);
    }
    // A lane without rows stores no object.
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override {
        const std::optional<StoredParquet> stored = upload_.finish(cancel);
        if (!stored) return 0;
        stored_->fetch_add(1);
        return stored->rows;
    }
    [[nodiscard]] Error abort(Error reason) override {
        upload_.abort();
        return reason;
    }

private:
    ParquetUpload upload_;
    std::shared_ptr<std::atomic<uint64_t>> stored_;
};

}  // namespace

S3Sink::S3Sink(S3Conn conn, std::string table, naming::RunId run, RowGroupSize row_group)
    : ObjectSink(Setup{.scheme = "s3",
                       .bucket = conn.bucket(),
                       .prefix = conn.prefix(),
                       .table = std::move(table),
                       .run = std::move(run),
                       .store = std::make_unique<S3Objects>(conn.clone()),
                       .run_folder = run_folder_text}),
      conn_(std::move(conn)),
      row_group_(row_group) {}

std::unique_ptr<S3Sink> S3Sink::bind(S3Conn conn, std::string_view dest_table, const naming::RunId& run,
                                     RowGroupSize row_group) {
    return std::unique_ptr<S3Sink>(new S3Sink(std::move(conn), object_table_name(dest_table), run, row_group));
}

void S3Sink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool /*durable*/,
                     const platform::CancelToken& cancel) {
    FileColumns cols = file_columns(plan, lane, true, "");
    columns_ = std::move(cols.names);
    kinds_ = std::move(cols.kinds);
    // From the announcement on, a failure leaves the marker for release_lock
    // to give back. The lanes create the run folder's objects.
    stage(
        mode, [] {}, cancel);
}

std::unique_ptr<Loader> S3Sink::loader(const platform::CancelToken& cancel) {
    const uint64_t n = next_part_.fetch_add(1);
    Multipart upload = Multipart::open(conn_, part_key(run_dir(), n), cancel);
    // An encoder that cannot be built leaves the upload open: the run's
    // discard aborts every upload under the run folder.
    wire::ParquetEncoder encoder =
        wire::ParquetEncoder::new_ext(columns_, kinds_, std::nullopt, std::nullopt, std::nullopt, row_group_,
                                      wire::ParquetTarget{"S3"});
    return std::make_unique<S3Loader>(ParquetUpload(conn_.clone(), std::move(encoder), std::move(upload), std::nullopt),
                                      stored());
}

}  // namespace quarry::sink::s3
