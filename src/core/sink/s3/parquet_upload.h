#pragma once
// One lane's Parquet file streamed into S3 while its rows arrive: the lane's
// binary COPY stream goes into a Parquet encoder, and every time the
// encoder's output holds a part's worth it goes out as the next part of one
// multipart upload. With a merge key the encoder writes a second file, the
// key column of every row, streamed the same way through a second upload.
//
// Each `send` waits for the part it ships, so a slow bucket slows the lane
// rather than growing memory. The upload ends with exactly one of `finish`
// and `abort`; one dropped before either leaves its uploads open (nothing is
// visible), for the run's discard to abort.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/sink/s3/multipart.h"
#include "core/sink/s3/s3_conn.h"
#include "core/wire/codec/bqparquet.h"

namespace quarry::sink::s3 {

// A completed object.
struct StoredObject {
    std::string key;
    uint64_t bytes = 0;
};

// What a finished upload stored.
struct StoredParquet {
    uint64_t rows = 0;
    StoredObject data;
    // The key file, holding one key per row of the data file.
    std::optional<StoredObject> keys;
    // The largest cursor value of the file's rows, as watermark text.
    std::optional<std::string> watermark;
};

class ParquetUpload {
public:
    // `keys` is the key file's upload, present exactly when the encoder
    // writes a key file.
    ParquetUpload(S3Conn s3, wire::ParquetEncoder encoder, Multipart data, std::optional<Multipart> keys);

    // Encodes one stretch of the lane and ships at most one ready part of
    // each file. Throws the encoder's refusal or the upload's failure.
    void send(std::span<const uint8_t> bytes, const platform::CancelToken& cancel);

    // Closes the file(s) and completes the upload(s). None when the lane had
    // no rows: the uploads are aborted and nothing is stored. The key file
    // is completed first; when the data file then fails to complete, the
    // stored key file is deleted again before the error is thrown. An
    // encoder failure while closing leaves the uploads open.
    [[nodiscard]] std::optional<StoredParquet> finish(const platform::CancelToken& cancel);

    // Aborts the open upload(s). Never fails.
    void abort() noexcept;

    [[nodiscard]] uint64_t rows() const noexcept { return rows_; }

private:
    S3Conn s3_;
    wire::ParquetEncoder encoder_;
    Multipart data_;
    std::optional<Multipart> keys_;
    uint64_t rows_ = 0;
};

}  // namespace quarry::sink::s3
