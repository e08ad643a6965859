#include "core/wire/codec/bqparquet.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "core/common/error.h"
#include "core/wire/codec/bqparquet_text.h"
#include "platform/parquet/writer.h"

namespace quarry::wire {

namespace pq = platform::parquet;

// --- column mapping ---------------------------------------------------------

pq::Field parquet_field(std::string_view name, const Delivered& kind, int32_t id) {
    using Tag = Delivered::Tag;
    pq::Field f;
    f.name = std::string(name);
    f.field_id = id;
    switch (kind.tag) {
        case Tag::Int: f.type = pq::PhysicalType::Int64; break;
        case Tag::Float32: f.type = pq::PhysicalType::Float; break;
        case Tag::Float64: f.type = pq::PhysicalType::Double; break;
        case Tag::Decimal: {
            const auto [precision, scale] = parquet_decimal(kind);
            f.type = pq::PhysicalType::FixedLenByteArray;
            f.type_length = 16;
            f.logical = pq::LogicalType::decimal(precision, scale);
            break;
        }
        case Tag::Bool: f.type = pq::PhysicalType::Boolean; break;
        case Tag::Date:
            f.type = pq::PhysicalType::Int32;
            f.logical = pq::LogicalType::of(pq::LogicalType::Kind::Date);
            break;
        case Tag::DateTime:
            f.type = pq::PhysicalType::Int64;
            f.logical = pq::LogicalType::timestamp(kind.utc, pq::TimeUnit::Micros);
            break;
        case Tag::Uuid:
        case Tag::Json:
        case Tag::Text:
            f.type = pq::PhysicalType::ByteArray;
            f.logical = pq::LogicalType::of(pq::LogicalType::Kind::String);
            break;
        case Tag::Bytes: f.type = pq::PhysicalType::ByteArray; break;
    }
    try {
        // The builder's checks, applied to the one field.
        (void)pq::Schema::make("schema", {f});
    } catch (const Error& e) {
        throw Error::transfer("parquet schema: " + e.message());
    }
    return f;
}

std::pair<int32_t, int32_t> parquet_decimal(const Delivered& kind) noexcept {
    const int32_t p = kind.p >= 1 && kind.p <= 38 ? kind.p : 38;
    const int32_t s = std::min<int32_t>(kind.s, 38);
    // A scale above the precision (numeric(3,5) holds 0.00123) keeps every
    // digit by widening the precision to the scale, rather than cutting the
    // scale down to the precision and truncating the values.
    return {std::max(p, s), s};
}

bool parquet_col_ok(std::string_view type_name, std::optional<uint32_t> precision) noexcept {
    static constexpr std::array<std::string_view, 32> kAlways = {
        "int",      "set",      "int2",      "int4",       "int8",        "bool",     "date",     "uuid",
        "json",     "text",     "name",      "char",       "enum",        "year",     "time",     "jsonb",
        "float",    "float4",   "float8",    "bpchar",     "bigint",      "double",   "varchar",  "tinyint",
        "smallint", "datetime", "tinytext",  "longtext",   "timestamp",   "mediumint", "mediumtext",
        "timestamptz"};
    if (type_name == "numeric" || type_name == "decimal") {
        return precision && *precision >= 1 && *precision <= 38;
    }
    return std::find(kAlways.begin(), kAlways.end(), type_name) != kAlways.end();
}

// --- watermark texts --------------------------------------------------------

std::string render_date_days(int64_t days) {
    char buf[kMaxDateText];
    return std::string(buf, render_date_to(buf, days));
}

std::string render_ts_micros(int64_t micros, bool utc) {
    char buf[kMaxTsText];
    return std::string(buf, render_ts_to(buf, micros, utc));
}

// --- SharedBuf --------------------------------------------------------------

struct SharedBuf::State {
    mutable std::mutex mu;
    std::vector<uint8_t> bytes;
};

SharedBuf::SharedBuf() : state_(std::make_shared<State>()) {}

size_t SharedBuf::write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(state_->mu);
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

namespace {

// The vector left behind by a take: empty, with room for a whole ready piece
// and the column chunk that completes it, so that refilling it does not copy
// the piece again and again while it doubles. Untouched capacity costs no
// memory.
std::vector<uint8_t> fresh_buffer() {
    std::vector<uint8_t> v;
    v.reserve(2 * SharedBuf::kReadyBytes);
    return v;
}

}  // namespace

std::optional<std::vector<uint8_t>> SharedBuf::take_ready() {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(state_->mu);
        if (state_->bytes.size() < kReadyBytes) return std::nullopt;
        out.swap(state_->bytes);
    }
    // Allocated outside the lock; an empty vector in between is what a
    // concurrent writer would have seen anyway.
    std::vector<uint8_t> fresh = fresh_buffer();
    std::lock_guard lock(state_->mu);
    if (state_->bytes.empty()) state_->bytes.swap(fresh);
    return out;
}

std::vector<uint8_t> SharedBuf::take_all() {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(state_->mu);
        out.swap(state_->bytes);
    }
    std::vector<uint8_t> fresh = fresh_buffer();
    std::lock_guard lock(state_->mu);
    if (state_->bytes.empty()) state_->bytes.swap(fresh);
    return out;
}

size_t SharedBuf::size() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes.size();
}

namespace {

// The Parquet writer's byte sink: one more handle of the encoder's buffer.
class SharedBufSink final : public pq::OutputSink {
public:
    explicit SharedBufSink(SharedBuf buf) : buf_(std::move(buf)) {}
    void write(std::span<const uint8_t> bytes) override { (void)buf_.write(bytes); }

private:
    SharedBuf buf_;
};

}  // namespace

// --- ColBuf -----------------------------------------------------------------

ColBuf ColBuf::for_kind(const Delivered& kind) {
    using Tag = Delivered::Tag;
    switch (kind.tag) {
        case Tag::Int: return {Int{}};
        case Tag::Float32: return {Float32{}};
        case Tag::Float64: return {Float64{}};
        case Tag::Bool: return {Bool{}};
        case Tag::Decimal: return {Decimal{{}, parquet_decimal(kind).second}};
        case Tag::Date: return {Date{}};
        case Tag::DateTime: return {Timestamp{}};
        case Tag::Uuid:
        case Tag::Json:
        case Tag::Text:
        case Tag::Bytes: return {Bytes{}};
    }
    return {Bytes{}};
}

void ColBuf::clear() {
    std::visit(
        [](auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Bytes>) {
                b.data.clear();
                b.offsets.resize(1);
            } else {
                b.values.clear();
            }
        },
        buf);
}

// --- the encoder ------------------------------------------------------------

ParquetEncoder::ParquetEncoder(ParquetEncoder&&) noexcept = default;
ParquetEncoder& ParquetEncoder::operator=(ParquetEncoder&&) noexcept = default;
ParquetEncoder::~ParquetEncoder() = default;

ParquetEncoder ParquetEncoder::new_ext(std::vector<std::string> names, std::vector<Delivered> kinds,
                                       std::optional<ParquetCursor> cursor,
                                       std::optional<std::vector<int32_t>> field_ids, std::optional<size_t> key,
                                       RowGroupSize row_group) {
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
        pq::Field kf = parquet_field(names.at(k), kinds[k], id_of(k));
        KeyFile kfile;
        try {
            kfile.schema = std::make_shared<const pq::Schema>(pq::Schema::make("schema", {std::move(kf)}));
        } catch (const Error& err) {
            throw Error::transfer("parquet key schema: " + err.message());
        }
        kfile.key_col = k;
        e.key_.emplace(std::move(kfile));
    }

    std::vector<pq::Field> fields;
    fields.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) fields.push_back(parquet_field(names[i], kinds.at(i), id_of(i)));
    try {
        e.schema_ = std::make_shared<const pq::Schema>(pq::Schema::make("schema", std::move(fields)));
    } catch (const Error& err) {
        throw Error::transfer("parquet schema: " + err.message());
    }

    // Zstd level 1, dictionaries, 1 MiB pages of at most 20,000 rows,
    // exact chunk statistics and a page index: the library defaults.
    e.props_ = std::make_shared<const pq::WriterProps>();

    e.cols_.reserve(kinds.size());
    for (const auto& k : kinds) e.cols_.push_back(ColBuf::for_kind(k));
    e.def_levels_.resize(kinds.size());
    e.kinds_ = std::move(kinds);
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
    } catch (const Error& err) {
        throw Error::transfer("parquet writer: " + err.message());
    }
    if (key_) {
        try {
            key_->writer =
                std::make_unique<pq::FileWriter>(std::make_unique<SharedBufSink>(key_->out), key_->schema, props_);
        } catch (const Error& err) {
            throw Error::transfer("parquet key writer: " + err.message());
        }
    }
}

namespace {

void write_column(pq::ColumnWriter& w, const ColBuf& col, std::span<const int16_t> defs) {
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, ColBuf::Int> || std::is_same_v<B, ColBuf::Timestamp>) {
                w.write_int64(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Float32>) {
                w.write_float(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Float64>) {
                w.write_double(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Bool>) {
                w.write_bool(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Decimal>) {
                w.write_fixed(defs, b.values);
            } else if constexpr (std::is_same_v<B, ColBuf::Date>) {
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
    } catch (const Error& err) {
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
    } catch (const Error& err) {
        throw Error::transfer("parquet close: " + err.message());
    }
    std::optional<uint64_t> keys;
    if (key_) {
        try {
            auto w = std::move(key_->writer);
            w->close();
        } catch (const Error& err) {
            throw Error::transfer("parquet key close: " + err.message());
        }
        keys = key_->keys;
        key_->keys = 0;
    }
    open_writer();
    return keys;
}

}  // namespace quarry::wire
