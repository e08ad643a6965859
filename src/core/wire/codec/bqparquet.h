#pragma once
// The Parquet lane encoder of the warehouse and object-store destinations:
// PostgreSQL binary COPY tuples in, Parquet files out. Beside it the shared
// pieces those destinations use directly: the column mapping (parquet_field,
// parquet_col_ok), the watermark texts of date and timestamp cursors, and the
// shared output buffer (SharedBuf) that a loader drains while a file grows.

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
#include "platform/default_init.h"
#include "platform/parquet/schema.h"

namespace quarry::platform::parquet {
class FileWriter;
struct WriterProps;
}  // namespace quarry::platform::parquet

namespace quarry::wire {

// The Parquet field of one column: OPTIONAL, carrying the field id, with the
// physical and logical type that the delivered type maps to. Throws Transfer
// "parquet schema: {}" when the schema builder refuses it.
[[nodiscard]] platform::parquet::Field parquet_field(std::string_view name, const Delivered& kind, int32_t id);

// The DECIMAL precision and scale that a Decimal column becomes: the declared
// precision when it lies in 1..38 (else 38), the declared scale capped at 38,
// and the precision widened to the scale when the scale is larger.
[[nodiscard]] std::pair<int32_t, int32_t> parquet_decimal(const Delivered& kind) noexcept;

// Whether a source column of this catalog type name (and declared numeric
// precision) may travel in the Parquet lane.
[[nodiscard]] bool parquet_col_ok(std::string_view type_name, std::optional<uint32_t> precision) noexcept;

// Watermark texts: "%Y-%m-%d" for days since 1970-01-01, and
// "%Y-%m-%d %H:%M:%S[.ffffff][+00]" for microseconds since 1970-01-01.
// Outside the years -262143..262142 they throw Transfer
// "pg binary COPY: unexpected cursor date range" / "... cursor ts range".
[[nodiscard]] std::string render_date_days(int64_t days);
[[nodiscard]] std::string render_ts_micros(int64_t micros, bool utc);

// A shared handle to one mutex-held growable byte vector: the Parquet writer
// appends through one handle while a loader takes the bytes out through
// another, possibly on another thread. Copies share the vector.
class SharedBuf {
public:
    SharedBuf();

    // Appends all the bytes; returns their count. Never fails.
    size_t write(std::span<const uint8_t> bytes);
    void flush() {}
    // The whole vector once it holds at least 8 MiB (leaving an empty one),
    // otherwise nothing.
    [[nodiscard]] std::optional<std::vector<uint8_t>> take_ready();
    // The whole vector, empty or not, leaving an empty one.
    [[nodiscard]] std::vector<uint8_t> take_all();
    [[nodiscard]] size_t size() const;

    static constexpr size_t kReadyBytes = 8388608;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The decoded values of one column, for the batch of tuples being decoded
// (the column writers take each batch into the open row group), one variant
// per value representation. Only non-NULL values are held; the definition
// levels say where the NULLs are. The lists grow by a batch at a time and
// are then filled, so their growth leaves the new room unset.
struct ColBuf {
    template <class T>
    using List = platform::DefaultInitVector<T>;
    struct Int { List<int64_t> values; };
    struct Float32 { List<float> values; };
    struct Float64 { List<double> values; };
    struct Bool { List<uint8_t> values; };
    // 16-byte big-endian two's complement values, end to end, and the scale
    // the field declares.
    struct Decimal { List<uint8_t> values; int32_t scale = 0; };
    // Days since 1970-01-01; the decoder has already refused any that does
    // not fit the INT32 column.
    struct Date { List<int32_t> values; };
    struct Timestamp { List<int64_t> values; };
    struct Bytes {
        List<uint8_t> data;
        List<uint64_t> offsets{0};
    };
    std::variant<Int, Float32, Float64, Bool, Decimal, Date, Timestamp, Bytes> buf;

    [[nodiscard]] static ColBuf for_kind(const Delivered& kind);
    // Empties the values, keeping their capacity.
    void clear();
};

// The cursor column whose largest value the encoder keeps as watermark text;
// `numeric` makes watermarks compare as integers.
struct ParquetCursor {
    size_t col = 0;
    bool numeric = false;
};

// The companion file holding only the merge-key column of the same rows.
struct KeyFile {
    std::unique_ptr<platform::parquet::FileWriter> writer;
    std::shared_ptr<const platform::parquet::Schema> schema;
    SharedBuf out;
    size_t key_col = 0;
    uint64_t keys = 0;  // rows written into the current key file
};

class ParquetEncoder {
public:
    // Builds the schema (field ids from `field_ids`, or 1, 2, 3, ...), the
    // writer properties and the first file's writer. Refusals: a field-id
    // list of the wrong length, a merge key that is not an integer, text or
    // uuid, a field the schema builder refuses.
    [[nodiscard]] static ParquetEncoder new_ext(std::vector<std::string> names, std::vector<Delivered> kinds,
                                                std::optional<ParquetCursor> cursor,
                                                std::optional<std::vector<int32_t>> field_ids,
                                                std::optional<size_t> key, RowGroupSize row_group);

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

    std::vector<Delivered> kinds_;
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
