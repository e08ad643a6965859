#pragma once
// The Parquet lane encoder of the warehouse and object-store destinations:
// PostgreSQL binary COPY tuples in, Parquet files out, into a shared output
// buffer (SharedBuf) that a loader drains while a file grows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/plan.h"
#include "core/wire/codec/parquet_col_buf.h"
#include "core/wire/codec/parquet_mapping.h"
#include "core/wire/codec/shared_buf.h"
#include "platform/parquet/schema.h"

namespace quarry::platform::parquet {
class FileWriter;
struct WriterProps;
}  // namespace quarry::platform::parquet

namespace quarry::wire {

// The cursor column whose largest value the encoder keeps as watermark text;
// `numeric` makes watermarks compare as integers.
struct ParquetCursor {
    size_t col = 0;
    bool numeric = false;
};

class ParquetEncoder {
public:
    // Builds the schema (field ids from `field_ids`, or 1, 2, 3, ...), the
    // writer properties and the first file's writer, for `target`'s files.
    // Refusals: a field-id list of the wrong length, a merge key that is not
    // an integer, text or uuid, a field the schema builder refuses. A column
    // delivered as PostgreSQL's binary time of day (`time_micros`) is
    // written as its text.
    [[nodiscard]] static ParquetEncoder new_ext(std::vector<std::string> names, std::vector<Delivered> kinds,
                                                std::optional<ParquetCursor> cursor,
                                                std::optional<std::vector<int32_t>> field_ids,
                                                std::optional<size_t> key, RowGroupSize row_group,
                                                ParquetTarget target);

    ParquetEncoder(ParquetEncoder&&) noexcept;
    ParquetEncoder& operator=(ParquetEncoder&&) noexcept;
    ~ParquetEncoder();

    // Takes the next stretch of the lane's binary COPY stream; returns the
    // number of tuples decoded by this call.
    uint64_t push(std::span<const uint8_t> bytes);
    // Ends the row group of the rows decoded since the last one (nothing when
    // there are none): its column chunks go into the file.
    void flush_row_group();
    // Opens the writers of the next file on the same output buffers.
    void open_writer();
    // Ends the current file (and key file) and opens the next; returns the
    // rows written to the finished key file, none without a key file.
    std::optional<uint64_t> finish_file();

    // The largest cursor value seen, as watermark text.
    [[nodiscard]] std::optional<std::string> watermark() const;
    [[nodiscard]] SharedBuf& out() noexcept { return out_; }
    // The key file's output buffer; null without a key file.
    [[nodiscard]] SharedBuf* key_out() noexcept { return key_ ? &key_->out : nullptr; }

private:
    ParquetEncoder() = default;

    // The companion file holding only the merge-key column of the same rows.
    struct KeyFile {
        std::unique_ptr<platform::parquet::FileWriter> writer;
        std::shared_ptr<const platform::parquet::Schema> schema;
        SharedBuf out;
        size_t key_col = 0;
        uint64_t keys = 0;  // rows written into the current key file
    };

    // Tuples are decoded in batches: a scan finds the complete tuples and
    // where their fields are, then each column's fields are decoded in one
    // pass of its own type.
    struct Scanned {
        size_t rows = 0;      // complete tuples found
        size_t end = 0;       // offset after the last of them
        uint64_t staged = 0;  // staged_bytes_ once they are decoded
    };
    void prepare_decoding();
    [[nodiscard]] size_t missing_bytes() const;
    uint64_t decode_from(std::span<const uint8_t> src, size_t& pos);
    [[nodiscard]] Scanned scan_batch(std::span<const uint8_t> src, size_t from, uint64_t threshold);
    void decode_batch(size_t rows);
    void decode_column(size_t i, size_t rows);
    template <class Put>
    void decode_fields(size_t i, size_t rows, Put&& put);
    void update_watermark(size_t i, const uint8_t* p, int32_t len);
    // Passes the decoded batch to the column writers of the open row group.
    void hand_over();
    // Folds one rendered cursor value into the watermark; true when it won.
    bool offer_watermark(std::string_view text, std::optional<__int128> as_int);

    std::vector<std::string> names_;
    std::vector<Delivered> kinds_;
    ParquetTarget target_;
    std::vector<ColBuf> cols_;
    std::vector<ColBuf::List<int16_t>> def_levels_;
    std::vector<uint8_t> pending_;
    size_t consumed_ = 0;
    std::unique_ptr<platform::parquet::FileWriter> writer_;
    std::optional<std::string> watermark_;
    std::optional<KeyFile> key_;
    std::optional<ParquetCursor> cursor_;
    std::shared_ptr<const platform::parquet::Schema> schema_;
    std::shared_ptr<const platform::parquet::WriterProps> props_;
    SharedBuf out_;
    uint64_t staged_bytes_ = 0;
    uint64_t group_rows_ = 0;  // rows in the open row group
    bool header_done_ = false;
    bool trailer_seen_ = false;
    RowGroupSize row_group_ = RowGroupSize::Mib24;

    // The current watermark_ read as an integer (numeric cursors), so that
    // each new value is not parsed against a re-parsed maximum.
    std::optional<__int128> wm_int_;
    // Cursor values whose text order is their numeric order are kept as
    // numbers and rendered only when the watermark is read: the largest
    // integer of a numeric integer cursor, and the largest day or microsecond
    // count within the four-digit years of a date or timestamp cursor.
    // watermark_ holds the largest of the values rendered as they came.
    std::optional<int64_t> max_raw_;

    // How a non-NULL field of each column counts towards staged_bytes_: the
    // 2 of every field and the value's fixed size, plus its length for
    // variable-length values, less the version byte that jsonb drops.
    struct Counting {
        uint32_t fixed = 0;
        uint32_t len_mask = 0;  // all ones when the length counts, else zero
        bool json = false;
    };
    std::vector<Counting> counting_;
    // The scanned batch: fields_[i * batch_rows_ + r] is where the length
    // word of column i's field in the batch's tuple r starts.
    size_t batch_rows_ = 0;
    std::vector<const uint8_t*> fields_;
    // The batch row of the field whose refusal is being thrown.
    size_t failed_row_ = 0;
};

}  // namespace quarry::wire
