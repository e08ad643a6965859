#include "core/sink/s3/parquet_upload.h"

#include <utility>
#include <vector>

#include "core/common/error.h"
#include "platform/time_limit.h"

namespace quarry::sink::s3 {
namespace {

std::string as_text(std::vector<uint8_t> bytes) {
    std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
    return out;
}

}  // namespace

ParquetUpload::ParquetUpload(S3Conn s3, wire::ParquetEncoder encoder, Multipart data, std::optional<Multipart> keys)
    : s3_(std::move(s3)), encoder_(std::move(encoder)), data_(std::move(data)), keys_(std::move(keys)) {}

void ParquetUpload::send(std::span<const uint8_t> bytes, const platform::CancelToken& cancel) {
    rows_ += encoder_.push(bytes);
    data_.drain(s3_, encoder_.out(), cancel);
    if (keys_) {
        if (wire::SharedBuf* key_out = encoder_.key_out()) keys_->drain(s3_, *key_out, cancel);
    }
}

std::optional<StoredParquet> ParquetUpload::finish(const platform::CancelToken& cancel) {
    const std::optional<uint64_t> key_count = encoder_.finish_file();
    std::string data_tail = as_text(encoder_.out().take_all());
    std::string key_tail;
    if (keys_) {
        if (wire::SharedBuf* key_out = encoder_.key_out()) key_tail = as_text(key_out->take_all());
    }
    if (rows_ == 0) {
        abort();
        return std::nullopt;
    }
    StoredParquet stored;
    stored.rows = rows_;
    if (keys_) {
        // A key file that does not hold one key per row would delete the
        // wrong rows, or fail to delete the ones it replaces.
        if (!key_count || *key_count != rows_) {
            abort();
            throw Error::transfer("iceberg merge: delete file has " + std::to_string(key_count.value_or(0)) +
                                  " keys for " + std::to_string(rows_) + " rows");
        }
        try {
            keys_->complete(s3_, std::move(key_tail), cancel);
        } catch (...) {
            data_.abort(s3_);
            throw;
        }
        stored.keys = StoredObject{keys_->key(), keys_->bytes()};
    }
    try {
        data_.complete(s3_, std::move(data_tail), cancel);
    } catch (...) {
        if (stored.keys) {
            try {
                const platform::CleanupToken cleanup(cancel);
                s3_.delete_object(stored.keys->key, cleanup.token());
            } catch (...) {
                // The completion's failure is the one to report; a key file
                // left behind is named by no table and only costs storage.
            }
        }
        throw;
    }
    stored.data = StoredObject{data_.key(), data_.bytes()};
    stored.watermark = encoder_.watermark();
    return stored;
}

void ParquetUpload::abort() noexcept {
    data_.abort(s3_);
    if (keys_) keys_->abort(s3_);
}

}  // namespace quarry::sink::s3
