#include "core/sink/s3/s3_sink.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/sink/file_columns.h"
#include "core/sink/object_keys.h"
#include "core/sink/s3/multipart.h"
#include "core/sink/s3/parquet_upload.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/parquet_mapping.h"

namespace quarry::sink::s3 {
namespace {

constexpr size_t kNameLimit = 1024;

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
    : conn_(std::move(conn)), table_(std::move(table)), run_(std::move(run)), row_group_(row_group) {
    const auto [head, suffix] = naming::artifact_match(table_, naming::Artifact::Staging, kNameLimit);
    staging_dir_ = conn_.prefix() + head + std::string(suffix) + "/";
    run_dir_ = staging_dir_ + run_.token + "/";
    table_dir_ = conn_.prefix() + table_ + "/";
}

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
    staged_.prepare(
        *this, mode, [] {}, cancel);
}

std::unique_ptr<Loader> S3Sink::loader(const platform::CancelToken& cancel) {
    const uint64_t n = next_part_.fetch_add(1);
    Multipart upload = Multipart::open(conn_, part_key(run_dir_, n), cancel);
    // An encoder that cannot be built leaves the upload open: the run's
    // discard aborts every upload under the run folder.
    wire::ParquetEncoder encoder =
        wire::ParquetEncoder::new_ext(columns_, kinds_, std::nullopt, std::nullopt, std::nullopt, row_group_);
    return std::make_unique<S3Loader>(ParquetUpload(conn_.clone(), std::move(encoder), std::move(upload), std::nullopt),
                                      stored_);
}

void S3Sink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void S3Sink::drop_unpublished(const platform::CancelToken& cancel) {
    // Nothing to publish: the table's objects stay as they were.
    for (const ListedObject& o : conn_.list_objects(run_dir_, cancel)) conn_.delete_object(o.key, cancel);
}

void S3Sink::publish(uint64_t /*rows*/, Mode /*mode*/, const platform::CancelToken& cancel) {
    std::vector<ListedObject> staged = conn_.list_objects(run_dir_, cancel);
    std::sort(staged.begin(), staged.end(), [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
    // A listing that misses a lane's file would publish a part of the rows
    // and delete the earlier run's parts as stale.
    if (staged.size() != stored_->load())
        throw Error::transfer("s3: the run folder lists " + std::to_string(staged.size()) + " parts but " +
                              std::to_string(stored_->load()) + " lanes finished — nothing was published");
    // Taken before any copy, so the new parts are told from the old ones.
    const std::vector<std::string> before = conn_.list(table_dir_, cancel);
    std::vector<std::string> written;
    written.reserve(staged.size());
    for (size_t i = 0; i < staged.size(); ++i) {
        std::string target = part_key(table_dir_, i);
        conn_.copy(staged[i].key, target, staged[i].size, cancel);
        written.push_back(std::move(target));
    }
    for (const std::string& key : stale_parts(before, table_dir_, written)) {
        try {
            conn_.delete_object(key, cancel);
        } catch (const Error&) {
            // A stale part that stays is replaced by the next run with rows.
        }
    }
    for (const ListedObject& o : staged) {
        try {
            conn_.delete_object(o.key, cancel);
        } catch (const Error&) {
            // What stays in the run folder is named by the next run's guard.
        }
    }
}

void S3Sink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void S3Sink::drop_staging(const platform::CancelToken& cancel) {
    const std::vector<std::string> staged = conn_.list(run_dir_, cancel);
    std::optional<Error> first;
    for (const std::string& key : staged) {
        try {
            conn_.delete_object(key, cancel);
        } catch (const Error& e) {
            if (!first) first = e;
        }
    }
    std::vector<std::pair<std::string, std::string>> uploads;
    try {
        uploads = conn_.list_multipart_uploads(run_dir_, cancel);
    } catch (const Error&) {
        // Uploads that cannot be listed stay for the bucket's lifecycle rule.
    }
    for (const auto& [key, id] : uploads) {
        try {
            conn_.abort_multipart(key, id, cancel);
        } catch (const Error&) {
            // As above.
        }
    }
    if (first) throw *first;
}

}  // namespace quarry::sink::s3
