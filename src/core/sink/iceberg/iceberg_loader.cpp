// The lanes of an Iceberg bulk run: one Parquet data file per lane (and one
// equality-delete file in merge), streamed into the table's bucket.

#include <cstdio>
#include <utility>

#include "core/common/error.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg.h"

namespace quarry::sink::iceberg {
namespace {

// "{run}-{n:05}": what both files of one lane are named after.
std::string file_stem(std::string_view run, uint64_t n) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(n));
    return std::string(run) + "-" + digits;
}

}  // namespace

std::unique_ptr<Loader> IcebergSink::loader(const platform::CancelToken& cancel) {
    if (!storage_) throw Error::transfer("internal: iceberg loader opened before prepare bound the table");
    s3::S3Conn storage = storage_->clone();
    const uint64_t n = next_file_.fetch_add(1);
    const std::string stem = file_stem(run_, n);

    // The encoder first: its refusals then leave no upload open.
    std::optional<wire::ParquetCursor> cursor;
    if (cursor_kind_ != 2) cursor = wire::ParquetCursor{cursor_index_, cursor_kind_ == 1};
    std::optional<size_t> key_col;
    if (merge_key_) key_col = merge_key_->first;
    wire::ParquetEncoder encoder =
        wire::ParquetEncoder::new_ext(*names_, *types_, cursor, *field_ids_, key_col, row_group_, kParquetTarget);

    s3::Multipart data = s3::Multipart::open(storage, key_prefix_ + "data/" + stem + ".parquet", cancel);
    std::optional<s3::Multipart> deletes;
    std::optional<std::string> deletes_path;
    if (merge_key_) {
        try {
            deletes = s3::Multipart::open(storage, key_prefix_ + "data/" + stem + "-deletes.parquet", cancel);
        } catch (...) {
            data.abort(storage);
            throw;
        }
        deletes_path = location_ + "/data/" + stem + "-deletes.parquet";
    }
    s3::ParquetUpload upload(std::move(storage), std::move(encoder), std::move(data), std::move(deletes));
    return std::make_unique<IcebergLoader>(std::move(upload), location_ + "/data/" + stem + ".parquet",
                                           std::move(deletes_path), done_);
}

IcebergLoader::IcebergLoader(s3::ParquetUpload upload, std::string data_path, std::optional<std::string> deletes_path,
                             std::shared_ptr<DoneList> done)
    : upload_(std::move(upload)),
      data_path_(std::move(data_path)),
      deletes_path_(std::move(deletes_path)),
      done_(std::move(done)) {}

void IcebergLoader::send(std::string buf, const platform::CancelToken& cancel) {
    upload_.send({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, cancel);
}

uint64_t IcebergLoader::finish(const platform::CancelToken& cancel) {
    std::optional<s3::StoredParquet> stored = upload_.finish(cancel);
    if (!stored) return 0;
    FileDone file;
    file.path = data_path_;
    file.key = std::move(stored->data.key);
    file.cursor_max = std::move(stored->watermark);
    if (stored->keys)
        file.deletes =
            FileDone::Deletes{*deletes_path_, std::move(stored->keys->key), stored->rows, stored->keys->bytes};
    file.rows = stored->rows;
    file.bytes = stored->data.bytes;
    {
        std::lock_guard lock(done_->mu);
        done_->files.push_back(std::move(file));
    }
    return stored->rows;
}

Error IcebergLoader::abort(Error reason) {
    upload_.abort();
    return reason;
}

void sweep(const s3::S3Conn& storage, const std::vector<FileDone>& files,
           const platform::CancelToken& cancel) noexcept {
    for (const FileDone& f : files) {
        try {
            storage.delete_object(f.key, cancel);
        } catch (...) {
            // The object stays, named by no table.
        }
        if (!f.deletes) continue;
        try {
            storage.delete_object(f.deletes->key, cancel);
        } catch (...) {
        }
    }
}

}  // namespace quarry::sink::iceberg
