#include "core/wire/codec/bqparquet.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "core/common/error.h"
#include "core/wire/codec/bqparquet_text.h"
#include "core/wire/codec/parquet_mapping.h"
#include "platform/parquet/parquet_error.h"
#include "platform/parquet/writer.h"

namespace quarry::wire {

namespace pq = platform::parquet;

ParquetEncoder::ParquetEncoder(ParquetEncoder&&) noexcept = default;
ParquetEncoder& ParquetEncoder::operator=(ParquetEncoder&&) noexcept = default;
ParquetEncoder::~ParquetEncoder() = default;

ParquetEncoder ParquetEncoder::new_ext(std::vector<std::string> names, std::vector<Delivered> kinds,
                                       std::optional<ParquetCursor> cursor,
                                       std::optional<std::vector<int32_t>> field_ids, std::optional<size_t> key,
                                       RowGroupSize row_group, ParquetTarget target) {
    if (field_ids && field_ids->size() != names.size()) {
        throw Error::transfer("parquet schema: " + std::to_string(field_ids->size()) + " field ids for " +
                              std::to_string(names.size()) + " columns");
    }
    auto id_of = [&](size_t i) { return field_ids ? (*field_ids)[i] : static_cast<int32_t>(i + 1); };

    ParquetEncoder e;
    if (key) {
        const size_t k = *key;
        const auto tag = kinds.at(k).tag;
        if (tag != Delivered::Tag::Int && tag != Delivered::Tag::Uuid && tag != Delivered::Tag::Text) {
            throw Error::invalid_input("merge key column has type " + delivered_debug(kinds[k]) +
                                       " — supported merge key types on this destination: integer, text, uuid");
        }
        pq::Field kf = parquet_field(names.at(k), kinds[k], id_of(k), target.decimals);
        KeyFile kfile;
        try {
            kfile.schema = std::make_shared<const pq::Schema>(pq::Schema::make("schema", {std::move(kf)}));
        } catch (const pq::ParquetError& err) {
            throw Error::transfer("parquet key schema: " + err.message());
        }
        kfile.key_col = k;
        e.key_.emplace(std::move(kfile));
    }

    std::vector<pq::Field> fields;
    fields.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        fields.push_back(parquet_field(names[i], kinds.at(i), id_of(i), target.decimals));
    try {
        e.schema_ = std::make_shared<const pq::Schema>(pq::Schema::make("schema", std::move(fields)));
    } catch (const pq::ParquetError& err) {
        throw Error::transfer("parquet schema: " + err.message());
    }

    // Zstd level 1, dictionaries, 1 MiB pages of at most 20,000 rows,
    // exact chunk statistics and a page index: the library defaults.
    e.props_ = std::make_shared<const pq::WriterProps>();

    e.cols_.reserve(kinds.size());
    for (const auto& k : kinds) e.cols_.push_back(ColBuf::for_kind(k, target.decimals));
    e.def_levels_.resize(kinds.size());
    e.names_ = std::move(names);
    e.kinds_ = std::move(kinds);
    e.target_ = target;
    e.pending_.reserve(1048576);
    e.prepare_decoding();
    e.cursor_ = cursor;
    e.row_group_ = row_group;
    e.open_writer();
    return e;
}

void ParquetEncoder::open_writer() {
    try {
        writer_ = std::make_unique<pq::FileWriter>(std::make_unique<SharedBufSink>(out_), schema_, props_);
    } catch (const pq::ParquetError& err) {
        throw Error::transfer("parquet writer: " + err.message());
    }
    if (key_) {
        try {
            key_->writer =
                std::make_unique<pq::FileWriter>(std::make_unique<SharedBufSink>(key_->out), key_->schema, props_);
        } catch (const pq::ParquetError& err) {
            throw Error::transfer("parquet key writer: " + err.message());
        }
    }
}

namespace {

void write_column(pq::ColumnWriter& w, const ColBuf& col, std::span<const int16_t> defs) {
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, ColBuf::Int> || std::is_same_v<B, ColBuf::Timestamp> ||
                          std::is_same_v<B, ColBuf::Decimal64>) {
                w.write_int64(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Float32>) {
                w.write_float(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Float64>) {
                w.write_double(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Bool>) {
                w.write_bool(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Decimal>) {
                w.write_fixed(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Date> || std::is_same_v<B, ColBuf::Decimal32>) {
                w.write_int32(defs, b.values);
            } else {
                w.write_bytes(defs, pq::ByteArrays{b.data, b.offsets});
            }
        },
        col.buf);
}

// Runs one step of writing a row group; a failure becomes "{context}: {}".
template <class F>
decltype(auto) step(std::string_view context, F&& f) {
    try {
        return f();
    } catch (const pq::ParquetError& err) {
        throw Error::transfer(std::string(context) + ": " + err.message());
    }
}

}  // namespace

// The row group is written as the tuples are decoded: each batch goes to
// the column writers at once, which keep the compressed pages of the row
// group's column chunks until flush_row_group() writes them, in column
// order. The decoded values are thus read again while still in cache, and
// only compressed pages wait for the row group's end.
void ParquetEncoder::hand_over() {
    if (cols_.empty()) return;
    if (group_rows_ == 0) {
        step("parquet row group", [&] { writer_->begin_row_group(); });
        if (key_) step("parquet key file", [&] { key_->writer->begin_row_group(); });
    }
    for (size_t i = 0; i < cols_.size(); ++i) {
        pq::ColumnWriter& w = step("parquet column", [&]() -> pq::ColumnWriter& { return writer_->column(i); });
        step("parquet write", [&] { write_column(w, cols_[i], def_levels_[i]); });
    }
    if (key_) {
        const size_t k = key_->key_col;
        const auto& col = cols_[k];
        if (!std::holds_alternative<ColBuf::Int>(col.buf) && !std::holds_alternative<ColBuf::Bytes>(col.buf)) {
            throw Error::transfer("merge key builder is not I64/Bytes: gate bypassed");
        }
        step("parquet key file", [&] { write_column(key_->writer->column(0), col, def_levels_[k]); });
    }
    group_rows_ += def_levels_[0].size();
    for (auto& c : cols_) c.clear();
    for (auto& d : def_levels_) d.clear();
}

void ParquetEncoder::flush_row_group() {
    if (cols_.empty() || group_rows_ == 0) return;
    step("parquet write", [&] { writer_->close_columns(); });
    step("parquet row group close", [&] { writer_->end_row_group(); });
    if (key_) {
        step("parquet key file", [&] {
            key_->writer->close_columns();
            key_->writer->end_row_group();
        });
        key_->keys += group_rows_;
    }
    group_rows_ = 0;
    staged_bytes_ = 0;
}

std::optional<uint64_t> ParquetEncoder::finish_file() {
    flush_row_group();
    try {
        auto w = std::move(writer_);
        w->close();
    } catch (const pq::ParquetError& err) {
        throw Error::transfer("parquet close: " + err.message());
    }
    std::optional<uint64_t> keys;
    if (key_) {
        try {
            auto w = std::move(key_->writer);
            w->close();
        } catch (const pq::ParquetError& err) {
            throw Error::transfer("parquet key close: " + err.message());
        }
        keys = key_->keys;
        key_->keys = 0;
    }
    open_writer();
    return keys;
}

}  // namespace quarry::wire
