// The typed column chunk writers: pages of up to `page_row_limit` rows or
// `data_page_limit` encoded bytes, dictionary encoding until the dictionary
// outgrows `dictionary_page_limit` (then PLAIN for the rest of the chunk),
// statistics per page (for the column index) and per chunk.

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/parquet/parquet_error.h"
#include "platform/copy_bytes.h"
#include "platform/default_init.h"
#include "platform/parquet/dictionary.h"
#include "platform/parquet/plain_values.h"
#include "platform/parquet/rle.h"
#include "platform/parquet/thrift_compact.h"
#include "platform/parquet/write_context.h"

namespace quarry::platform::parquet {

static_assert(std::endian::native == std::endian::little,
              "PLAIN values are copied in the machine's little-endian order");

// The default typed calls refuse: each concrete writer overrides its own.
namespace {
[[noreturn]] void wrong_type(const char* call) {
    throw ParquetError(std::string(call) + " on a column of another physical type");
}
}  // namespace

void ColumnWriter::write_bool(std::span<const int16_t>, std::span<const uint8_t>) { wrong_type("write_bool"); }
void ColumnWriter::write_int32(std::span<const int16_t>, std::span<const int32_t>) { wrong_type("write_int32"); }
void ColumnWriter::write_int64(std::span<const int16_t>, std::span<const int64_t>) { wrong_type("write_int64"); }
void ColumnWriter::write_float(std::span<const int16_t>, std::span<const float>) { wrong_type("write_float"); }
void ColumnWriter::write_double(std::span<const int16_t>, std::span<const double>) { wrong_type("write_double"); }
void ColumnWriter::write_fixed(std::span<const int16_t>, std::span<const uint8_t>) { wrong_type("write_fixed"); }
void ColumnWriter::write_bytes(std::span<const int16_t>, ByteArrays) { wrong_type("write_bytes"); }

namespace {

using thrift::Type;

// Rows handed to a column writer are taken in slices of this many rows of
// the open page; the page and dictionary limits are checked when a slice is
// complete (or cut short by a limit), not where a write call happens to end,
// so that the pages are the same however the rows are split into calls.
constexpr size_t kWriteBatch = 1024;
// Values after which a chunk whose values were all distinct stops building
// its dictionary; fewer when the column's previous chunk was like that too.
constexpr size_t kEarlyCheck = 8192;
constexpr size_t kEarlyRecheck = 1024;

[[noreturn]] void mismatch(size_t values, std::span<const int16_t> defs) {
    size_t present = 0;
    for (int16_t d : defs) present += d == 1;
    throw ParquetError(std::to_string(values) + " values for " + std::to_string(present) +
                          " non-NULL definition levels");
}

int32_t checked_i32(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX)) {
        throw ParquetError("page of " + std::to_string(n) + " bytes exceeds the format's 2 GiB limit");
    }
    return static_cast<int32_t>(n);
}

// Counts the values that the definition levels announce, refusing levels
// other than 0 and 1.
size_t count_present(std::span<const int16_t> defs) {
    size_t n = 0;
    for (int16_t d : defs) {
        if (static_cast<uint16_t>(d) > 1) throw ParquetError("definition level " + std::to_string(d) + " above 1");
        n += static_cast<size_t>(d);
    }
    return n;
}

void check_counts(std::span<const int16_t> defs, size_t values) {
    const size_t present = count_present(defs);
    if (present != values) {
        throw ParquetError(std::to_string(values) + " values for " + std::to_string(present) +
                              " non-NULL definition levels");
    }
}

std::string_view bytes_of(const void* p, size_t n) { return {static_cast<const char*>(p), n}; }

// Room for a data page header in front of its compressed body: its fields
// take at most 29 bytes.
constexpr size_t kPageHeaderRoom = 48;

// One finished data page, as the page index needs it.
struct PageInfo {
    size_t at = 0;      // where it starts in the chunk buffer
    size_t offset = 0;  // where it starts in the written chunk
    int32_t size = 0;   // header and body
    int64_t first_row = 0;
    int64_t nulls = 0;
    bool has_bounds = false;  // false for a page without a non-NULL (non-NaN) value
    bool all_nan = false;
    std::string min;  // PLAIN form, truncated for the column index
    std::string max;
};

// Page bookkeeping shared by every physical type: definition levels, page
// assembly, compression, headers, the chunk buffer and its metadata.
class ChunkBase : public ColumnWriter {
protected:
    ChunkBase(FileWriter::Context& ctx, const Field& field, bool dictionary)
        : ctx_(ctx), field_(field), dict_on_(dictionary), dict_active_(dictionary), plain_(ctx.props.page_row_limit) {}

    // The rows left in the open page's current slice.
    [[nodiscard]] size_t slice_room() const noexcept {
        return std::min(kWriteBatch - page_rows_ % kWriteBatch, ctx_.props.page_row_limit - page_rows_);
    }
    // Whether the open page's last slice is complete.
    [[nodiscard]] bool slice_done() const noexcept {
        return page_rows_ % kWriteBatch == 0 || page_rows_ >= ctx_.props.page_row_limit;
    }

    // Whether the open page is full: by rows, by PLAIN bytes, or because the
    // dictionary just outgrew its limit.
    [[nodiscard]] bool page_full() const noexcept {
        return page_rows_ >= ctx_.props.page_row_limit || fallback_due_ ||
               (!dict_active_ && plain_.size() >= ctx_.props.data_page_limit);
    }

    // Emits the open page with its values as dictionary indices while the
    // dictionary is in use, else as the PLAIN bytes.
    void emit_values_page(size_t dict_size, size_t dict_plain_bytes) {
        if (!dict_active_) {
            begin_levels();
            finish_page(Encoding::Plain, plain_.body(ctx_.uncompressed));
            plain_.clear();
            page_raw_bytes_ = 0;
            return;
        }
        begin_levels();
        auto& u = ctx_.uncompressed;
        const size_t levels = u.size();
        const int width = bit_width_for(dict_size > 0 ? dict_size - 1 : 0);
        u.push_back(static_cast<uint8_t>(width));
        rle_encode(std::span<const uint32_t>(indices_), width, u);
        const size_t encoded = u.size() - levels;
        const bool first = dict_pages_ == 0;
        indices_.clear();
        finish_page(Encoding::RleDictionary, u);
        // A dictionary that saves nothing on the chunk's first page will not
        // on the others either (mostly distinct values): PLAIN is smaller and
        // cheaper for the rest of the chunk.
        if (fallback_due_ || (first && dict_plain_bytes + encoded >= page_raw_bytes_)) dict_active_ = false;
        fallback_due_ = false;
        page_raw_bytes_ = 0;
    }

    // After a new dictionary entry: past the limit, the page ends and the
    // chunk goes on in PLAIN.
    void note_dict_size(size_t plain_bytes) noexcept {
        if (plain_bytes >= ctx_.props.dictionary_page_limit) fallback_due_ = true;
    }

    void reset_dictionary_state() noexcept {
        dict_active_ = dict_on_;
        early_checked_ = false;
    }

    // True once, when the chunk's first kEarlyCheck values were all distinct:
    // a key-like column (ids, instants, measurements), for which building
    // the dictionary only costs time until the first page proves it useless.
    // The values so far are then the dictionary's entries, in order. A
    // column found key-like is tested on fewer values in its next chunk:
    // with small row groups the test would otherwise take most of each chunk.
    [[nodiscard]] bool key_like(size_t dict_size) noexcept {
        const size_t check_at = was_key_like_ ? kEarlyRecheck : kEarlyCheck;
        if (early_checked_ || !dict_active_ || dict_pages_ > 0 || indices_.size() < check_at) return false;
        early_checked_ = true;
        was_key_like_ = dict_size == indices_.size();
        return was_key_like_;
    }

    // Leaves dictionary encoding before any page used it.
    void drop_dictionary() noexcept {
        indices_.clear();
        dict_active_ = false;
        fallback_due_ = false;
    }

    // Appends the levels of up to `max_rows` rows from defs[r...] to the open
    // page; returns the rows taken and how many of them hold a value. While
    // the page has no NULL its levels are all 1 and only counted; the first
    // NULL writes them out.
    std::pair<size_t, size_t> take_levels(std::span<const int16_t> defs, size_t r, size_t max_rows) {
        const size_t rows = std::min(max_rows, defs.size() - r);
        const int16_t* d = defs.data() + r;
        uint16_t seen = 0;
        size_t present = 0;
        for (size_t i = 0; i < rows; ++i) {
            seen |= static_cast<uint16_t>(d[i]);
            present += static_cast<uint16_t>(d[i]);
        }
        if ((seen & ~uint16_t{1}) != 0) throw ParquetError("definition level above 1");
        if (page_.nulls == 0 && present < rows) defs_.assign(page_rows_, 1);
        if (page_.nulls > 0 || present < rows) {
            const size_t at = defs_.size();
            defs_.resize(at + rows);
            for (size_t i = 0; i < rows; ++i) defs_[at + i] = static_cast<uint8_t>(d[i]);
        }
        page_rows_ += rows;
        page_.nulls += static_cast<int64_t>(rows - present);
        return {rows, present};
    }

    // Starts a page body in ctx_.uncompressed with its definition levels
    // (length-prefixed RLE); the value section follows, then finish_page().
    void begin_levels() {
        auto& u = ctx_.uncompressed;
        u.clear();
        u.resize(4);
        if (page_.nulls > 0) {
            rle_encode(std::span<const uint8_t>(defs_), 1, u);
        } else if (page_rows_ > 0) {
            rle_encode_run(page_rows_, 1, 1, u);
        }
        const uint32_t def_len = static_cast<uint32_t>(u.size() - 4);
        std::memcpy(u.data(), &def_len, 4);
    }

    // Compresses the page body `u` and appends the page to the chunk buffer.
    // The body is compressed straight into the chunk buffer behind room for
    // its header, which is written into the end of that room once the
    // compressed size is known; the unused start of the room stays a gap
    // between pages that write_chunk() skips.
    void finish_page(Encoding values_encoding, std::span<const uint8_t> u) {
        const size_t at = chunk_.size();
        const size_t bound = ctx_.compress_bound(u.size());
        chunk_.resize(at + kPageHeaderRoom + bound);
        const std::span<const uint8_t> body = ctx_.compress_to(u, {chunk_.data() + at + kPageHeaderRoom, bound});
        auto& h = ctx_.header;
        h.clear();
        thrift::Writer w(h);
        w.field_i32(1, static_cast<int32_t>(PageType::DataPage));
        w.field_i32(2, checked_i32(u.size()));
        w.field_i32(3, checked_i32(body.size()));
        w.begin_struct(5);
        w.field_i32(1, checked_i32(page_rows_));
        w.field_i32(2, static_cast<int32_t>(values_encoding));
        w.field_i32(3, static_cast<int32_t>(Encoding::Rle));
        w.field_i32(4, static_cast<int32_t>(Encoding::Rle));
        w.end_struct();
        w.end_struct();

        if (h.size() > kPageHeaderRoom) throw ParquetError("page header of " + std::to_string(h.size()) + " bytes");
        std::memcpy(chunk_.data() + at + kPageHeaderRoom - h.size(), h.data(), h.size());
        chunk_.resize(at + kPageHeaderRoom + body.size());

        PageInfo& p = page_;
        p.at = at + kPageHeaderRoom - h.size();
        p.offset = chunk_bytes_;
        p.size = checked_i32(h.size() + body.size());
        p.first_row = chunk_rows_;
        chunk_bytes_ += static_cast<size_t>(p.size);
        uncompressed_total_ += static_cast<int64_t>(h.size() + u.size());
        if (values_encoding == Encoding::RleDictionary) {
            ++dict_pages_;
        } else {
            ++plain_pages_;
        }
        chunk_rows_ += static_cast<int64_t>(page_rows_);
        chunk_nulls_ += p.nulls;
        pages_.push_back(std::move(p));
        page_ = PageInfo{};
        page_rows_ = 0;
        defs_.clear();
    }

    // Writes the dictionary page (when given) and the buffered data pages
    // into the file and reports the chunk to the file writer.
    void write_chunk(const std::vector<uint8_t>* dict_plain, size_t dict_count, Statistics stats,
                     bool column_index) {
        const int64_t start = ctx_.offset;
        if (dict_plain) {
            const auto body = ctx_.compress(*dict_plain);
            auto& h = ctx_.header;
            h.clear();
            thrift::Writer w(h);
            w.field_i32(1, static_cast<int32_t>(PageType::DictionaryPage));
            w.field_i32(2, checked_i32(dict_plain->size()));
            w.field_i32(3, checked_i32(body.size()));
            w.begin_struct(7);
            w.field_i32(1, checked_i32(dict_count));
            w.field_i32(2, static_cast<int32_t>(Encoding::Plain));
            w.field_bool(3, false);
            w.end_struct();
            w.end_struct();
            ctx_.write(h);
            ctx_.write(body);
            uncompressed_total_ += static_cast<int64_t>(h.size() + dict_plain->size());
        }
        const int64_t data_start = ctx_.offset;
        for (const auto& p : pages_) ctx_.write({chunk_.data() + p.at, static_cast<size_t>(p.size)});

        FileWriter::Context::ChunkDone done;
        ColumnChunkMeta& m = done.meta;
        m.file_offset = start;
        m.type = field_.type;
        if (dict_plain || plain_pages_ > 0) m.encodings.push_back(Encoding::Plain);
        m.encodings.push_back(Encoding::Rle);
        if (dict_pages_ > 0) m.encodings.push_back(Encoding::RleDictionary);
        m.path = {field_.name};
        m.codec = Codec::Zstd;
        m.num_values = chunk_rows_;
        m.total_uncompressed_size = uncompressed_total_;
        m.total_compressed_size = ctx_.offset - start;
        m.data_page_offset = data_start;
        if (dict_plain) {
            m.dictionary_page_offset = start;
            m.encoding_stats.push_back({PageType::DictionaryPage, Encoding::Plain, 1});
        }
        if (dict_pages_ > 0) m.encoding_stats.push_back({PageType::DataPage, Encoding::RleDictionary, dict_pages_});
        if (plain_pages_ > 0) m.encoding_stats.push_back({PageType::DataPage, Encoding::Plain, plain_pages_});
        stats.null_count = chunk_nulls_;
        m.statistics = std::move(stats);
        done.rows = chunk_rows_;

        {
            thrift::Writer w(done.offset_index);
            w.begin_list(1, Type::Struct, pages_.size());
            for (const auto& p : pages_) {
                w.begin_struct_elem();
                w.field_i64(1, data_start + static_cast<int64_t>(p.offset));
                w.field_i32(2, p.size);
                w.field_i64(3, p.first_row);
                w.end_struct();
            }
            w.end_struct();
        }
        if (column_index) write_column_index(done.column_index);

        ctx_.chunk_done(std::move(done));
        chunk_.clear();
        chunk_bytes_ = 0;
        pages_.clear();
        chunk_rows_ = 0;
        chunk_nulls_ = 0;
        uncompressed_total_ = 0;
        dict_pages_ = 0;
        plain_pages_ = 0;
    }

    // Whether a is below b in the column's order (both in PLAIN form).
    virtual bool bound_less(std::string_view a, std::string_view b) const = 0;

    void write_column_index(std::vector<uint8_t>& out) const {
        // Pages with values in non-decreasing (or non-increasing) bounds let a
        // reader binary-search the index.
        bool asc = true;
        bool desc = true;
        const PageInfo* prev = nullptr;
        for (const auto& p : pages_) {
            if (!p.has_bounds) continue;
            if (prev) {
                if (bound_less(p.min, prev->min) || bound_less(p.max, prev->max)) asc = false;
                if (bound_less(prev->min, p.min) || bound_less(prev->max, p.max)) desc = false;
            }
            prev = &p;
        }
        thrift::Writer w(out);
        w.begin_list(1, Type::BoolTrue, pages_.size());
        for (const auto& p : pages_) w.elem_bool(!p.has_bounds);
        w.begin_list(2, Type::Binary, pages_.size());
        for (const auto& p : pages_) w.elem_binary(p.min);
        w.begin_list(3, Type::Binary, pages_.size());
        for (const auto& p : pages_) w.elem_binary(p.max);
        w.field_i32(4, asc ? 1 : desc ? 2 : 0);
        w.begin_list(5, Type::I64, pages_.size());
        for (const auto& p : pages_) w.elem_i64(p.nulls);
        w.end_struct();
    }

    bool page_has_all_nan() const {
        for (const auto& p : pages_) {
            if (p.all_nan) return true;
        }
        return false;
    }


    FileWriter::Context& ctx_;
    const Field& field_;
    const bool dict_on_;
    bool dict_active_;
    bool fallback_due_ = false;
    bool early_checked_ = false;
    bool was_key_like_ = false;  // the column's previous chunk in this file
    std::vector<uint32_t> indices_;  // dictionary indices of the open page
    PlainValues plain_;              // PLAIN values of the open page
    size_t page_raw_bytes_ = 0;      // the open page's values in PLAIN form
    size_t page_rows_ = 0;       // rows of the open page
    std::vector<uint8_t> defs_;  // its levels, once it has a NULL
    PageInfo page_;              // the open page's null count and bounds
    DefaultInitVector<uint8_t> chunk_;  // the data pages, header and body, with gaps
    size_t chunk_bytes_ = 0;             // their size without the gaps
    std::vector<PageInfo> pages_;
    int64_t chunk_rows_ = 0;
    int64_t chunk_nulls_ = 0;
    int64_t uncompressed_total_ = 0;
    int32_t dict_pages_ = 0;
    int32_t plain_pages_ = 0;
};

// --- BOOLEAN ----------------------------------------------------------------

class BoolWriter final : public ChunkBase {
public:
    BoolWriter(FileWriter::Context& ctx, const Field& field) : ChunkBase(ctx, field, false) {}

    void write_bool(std::span<const int16_t> defs, std::span<const uint8_t> values) override {
        check_counts(defs, values.size());
        size_t k = 0;
        for (size_t r = 0; r < defs.size();) {
            const auto [rows, present] = take_levels(defs, r, ctx_.props.page_row_limit - page_rows_);
            for (size_t j = 0; j < present; ++j) {
                const bool v = values[k++] != 0;
                vals_.push_back(v);
                (v ? has_true_ : has_false_) = true;
            }
            r += rows;
            if (page_full()) flush_page();
        }
    }

    void close() override {
        if (page_rows_ > 0 || pages_.empty()) flush_page();
        Statistics s;
        if (chunk_true_ || chunk_false_) {
            s.min_value = std::string(1, chunk_false_ ? '\0' : '\1');
            s.max_value = std::string(1, chunk_true_ ? '\1' : '\0');
            s.is_min_value_exact = true;
            s.is_max_value_exact = true;
        }
        write_chunk(nullptr, 0, std::move(s), true);
        chunk_true_ = chunk_false_ = false;
    }

private:
    bool bound_less(std::string_view a, std::string_view b) const override { return a < b; }

    void flush_page() {
        begin_levels();
        auto& u = ctx_.uncompressed;
        const size_t start = u.size();
        u.resize(start + (vals_.size() + 7) / 8, 0);
        for (size_t i = 0; i < vals_.size(); ++i) {
            if (vals_[i]) u[start + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
        if (has_true_ || has_false_) {
            page_.has_bounds = true;
            page_.min = std::string(1, has_false_ ? '\0' : '\1');
            page_.max = std::string(1, has_true_ ? '\1' : '\0');
        }
        chunk_true_ |= has_true_;
        chunk_false_ |= has_false_;
        has_true_ = has_false_ = false;
        vals_.clear();
        finish_page(Encoding::Plain, u);
    }

    std::vector<uint8_t> vals_;
    bool has_true_ = false, has_false_ = false;
    bool chunk_true_ = false, chunk_false_ = false;
};

// --- INT32, INT64, FLOAT, DOUBLE --------------------------------------------

template <class T>
struct BitsOf;
template <>
struct BitsOf<int32_t> { using type = uint32_t; };
template <>
struct BitsOf<int64_t> { using type = uint64_t; };
template <>
struct BitsOf<float> { using type = uint32_t; };
template <>
struct BitsOf<double> { using type = uint64_t; };

template <class T>
class NumWriter final : public ChunkBase {
    using Bits = typename BitsOf<T>::type;
    static constexpr bool kFloat = std::is_floating_point_v<T>;

public:
    NumWriter(FileWriter::Context& ctx, const Field& field) : ChunkBase(ctx, field, ctx.props.dictionary) {}

    void write(std::span<const int16_t> defs, std::span<const T> values) {
        size_t k = 0;
        for (size_t r = 0; r < defs.size();) {
            const auto [rows, present] = take_levels(defs, r, slice_room());
            if (present > values.size() - k) mismatch(values.size(), defs);
            add_values(values.data() + k, present);
            k += present;
            r += rows;
            if (!slice_done()) break;  // the call's rows end inside the slice
            if (key_like(dict_.size())) {
                const auto& entries = dict_.values();
                const auto* b = reinterpret_cast<const uint8_t*>(entries.data());
                plain_.clear();
                plain_.append(b, entries.size() * sizeof(Bits));
                dict_.clear();
                drop_dictionary();
            }
            if (page_full()) flush_page();
        }
        if (k != values.size()) mismatch(values.size(), defs);
    }

    void write_int32(std::span<const int16_t> d, std::span<const int32_t> v) override {
        if constexpr (std::is_same_v<T, int32_t>) write(d, v); else ColumnWriter::write_int32(d, v);
    }
    void write_int64(std::span<const int16_t> d, std::span<const int64_t> v) override {
        if constexpr (std::is_same_v<T, int64_t>) write(d, v); else ColumnWriter::write_int64(d, v);
    }
    void write_float(std::span<const int16_t> d, std::span<const float> v) override {
        if constexpr (std::is_same_v<T, float>) write(d, v); else ColumnWriter::write_float(d, v);
    }
    void write_double(std::span<const int16_t> d, std::span<const double> v) override {
        if constexpr (std::is_same_v<T, double>) write(d, v); else ColumnWriter::write_double(d, v);
    }

    void close() override {
        if (page_rows_ > 0 || pages_.empty()) flush_page();
        Statistics s;
        if (chunk_has_) {
            s.min_value = plain(normal_min(chunk_min_));
            s.max_value = plain(normal_max(chunk_max_));
            s.is_min_value_exact = true;
            s.is_max_value_exact = true;
        }
        if constexpr (kFloat) s.nan_count = chunk_nans_;
        const bool used_dict = dict_pages_ > 0;
        if (used_dict) {
            dict_plain_.resize(dict_.plain_bytes());
            if (!dict_plain_.empty()) std::memcpy(dict_plain_.data(), dict_.values().data(), dict_plain_.size());
        }
        write_chunk(used_dict ? &dict_plain_ : nullptr, dict_.size(), std::move(s), !page_has_all_nan());
        dict_.clear();
        reset_dictionary_state();
        chunk_has_ = false;
        chunk_nans_ = 0;
    }

private:
    static Bits bits(T v) { return std::bit_cast<Bits>(v); }
    static std::string plain(T v) { return std::string(bytes_of(&v, sizeof v)); }
    // Float bounds follow the format's rule for zeros: a zero minimum is
    // written as -0.0 and a zero maximum as +0.0.
    static T normal_min(T v) {
        if constexpr (kFloat) return v == 0 ? -T(0) : v;
        return v;
    }
    static T normal_max(T v) {
        if constexpr (kFloat) return v == 0 ? T(0) : v;
        return v;
    }

    void add_values(const T* v, size_t m) {
        if (m == 0) return;
        T lo = page_has_ ? page_min_ : T{}, hi = page_has_ ? page_max_ : T{};
        bool has = page_has_;
        for (size_t i = 0; i < m; ++i) {
            const T x = v[i];
            if constexpr (kFloat) {
                if (std::isnan(x)) {
                    ++page_nans_;
                    continue;
                }
            }
            if (!has) {
                lo = hi = x;
                has = true;
            }
            lo = x < lo ? x : lo;
            hi = hi < x ? x : hi;
        }
        page_min_ = lo;
        page_max_ = hi;
        page_has_ = has;
        page_raw_bytes_ += m * sizeof(T);
        if (dict_active_) {
            const size_t at = indices_.size();
            indices_.resize(at + m);
            for (size_t i = 0; i < m; ++i) {
                bool added = false;
                indices_[at + i] = dict_.insert(bits(v[i]), added);
                if (added) note_dict_size(dict_.plain_bytes());
            }
        } else {
            const auto* b = reinterpret_cast<const uint8_t*>(v);
            plain_.append(b, m * sizeof(T));
        }
    }

    void flush_page() {
        const int64_t values = static_cast<int64_t>(page_rows_) - page_.nulls;
        if (page_has_) {
            page_.has_bounds = true;
            page_.min = plain(normal_min(page_min_));
            page_.max = plain(normal_max(page_max_));
            if (!chunk_has_) {
                chunk_min_ = page_min_;
                chunk_max_ = page_max_;
                chunk_has_ = true;
            } else {
                if (page_min_ < chunk_min_) chunk_min_ = page_min_;
                if (chunk_max_ < page_max_) chunk_max_ = page_max_;
            }
        } else {
            page_.all_nan = values > 0;
        }
        chunk_nans_ += page_nans_;
        page_has_ = false;
        page_nans_ = 0;
        emit_values_page(dict_.size(), dict_.plain_bytes());
    }

    bool bound_less(std::string_view a, std::string_view b) const override {
        T x, y;
        std::memcpy(&x, a.data(), sizeof x);
        std::memcpy(&y, b.data(), sizeof y);
        return x < y;
    }

    BitsDictionary<Bits> dict_;
    std::vector<uint8_t> dict_plain_;
    T page_min_{}, page_max_{};
    bool page_has_ = false;
    int64_t page_nans_ = 0;
    T chunk_min_{}, chunk_max_{};
    bool chunk_has_ = false;
    int64_t chunk_nans_ = 0;
};

// --- BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY ------------------------------------

class BytesWriter final : public ChunkBase {
public:
    BytesWriter(FileWriter::Context& ctx, const Field& field)
        : ChunkBase(ctx, field, ctx.props.dictionary),
          fixed_(field.type == PhysicalType::FixedLenByteArray),
          // Decimals order by their signed value, which for two's complement
          // big-endian bytes means the first byte compares signed.
          signed_(field.logical.kind == LogicalType::Kind::Decimal),
          dict_(!fixed_) {}

    void write_fixed(std::span<const int16_t> defs, std::span<const uint8_t> values) override {
        if (!fixed_) ColumnWriter::write_fixed(defs, values);
        const size_t len = static_cast<size_t>(field_.type_length);
        if (values.size() % len != 0) throw ParquetError("fixed-length values not a multiple of the type length");
        write(defs, values.size() / len, [&](size_t k) { return bytes_of(values.data() + k * len, len); });
    }

    void write_bytes(std::span<const int16_t> defs, ByteArrays values) override {
        if (fixed_) ColumnWriter::write_bytes(defs, values);
        write(defs, values.size(), [&](size_t k) {
            const uint64_t a = values.offsets[k], b = values.offsets[k + 1];
            if (b < a || b > values.data.size()) throw ParquetError("byte-array offsets outside the data");
            return bytes_of(values.data.data() + a, b - a);
        });
    }

    void close() override {
        if (page_rows_ > 0 || pages_.empty()) flush_page();
        Statistics s;
        if (chunk_has_) {
            s.min_value = chunk_min_;
            s.max_value = chunk_max_;
            s.is_min_value_exact = true;
            s.is_max_value_exact = true;
        }
        const bool used_dict = dict_pages_ > 0;
        if (used_dict) {
            dict_plain_.clear();
            dict_plain_.reserve(dict_.plain_bytes());
            for (size_t i = 0; i < dict_.size(); ++i) append_plain(dict_plain_, dict_.value(i));
        }
        write_chunk(used_dict ? &dict_plain_ : nullptr, dict_.size(), std::move(s), true);
        dict_.clear();
        page_of_entry_.clear();
        reset_dictionary_state();
        chunk_has_ = false;
    }

private:
    // The smallest and largest value of one batch, viewed in the caller's
    // data: an ascending column moves its maximum at every value, which
    // would otherwise copy every value into page_max_.
    struct Bounds {
        std::string_view lo, hi;
        bool has = false;
    };

    bool less(std::string_view a, std::string_view b) const {
        // Decimals order by their signed value, which for two's complement
        // big-endian bytes of equal length means the first byte compares
        // signed and the rest unsigned.
        if (signed_ && !a.empty() && a.size() == b.size()) {
            const auto x = static_cast<int8_t>(a[0]), y = static_cast<int8_t>(b[0]);
            if (x != y) return x < y;
            return unsigned_less(a.substr(1), b.substr(1));
        }
        return unsigned_less(a, b);
    }

    // Unsigned byte order, eight bytes at a time; a proper prefix sorts
    // first. Values sharing a long prefix ("customer 1...") are common.
    static bool unsigned_less(std::string_view a, std::string_view b) {
        const size_t n = std::min(a.size(), b.size());
        auto word_less = [&](size_t at, bool& differ) {
            uint64_t x, y;
            std::memcpy(&x, a.data() + at, 8);
            std::memcpy(&y, b.data() + at, 8);
            differ = x != y;
            return __builtin_bswap64(x) < __builtin_bswap64(y);
        };
        bool differ = false;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const bool lt = word_less(i, differ);
            if (differ) return lt;
        }
        if (i < n && n >= 8) {
            // The last eight bytes, overlapping the ones already compared.
            const bool lt = word_less(n - 8, differ);
            if (differ) return lt;
        } else {
            for (; i < n; ++i) {
                if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]);
            }
        }
        return a.size() < b.size();
    }
    bool bound_less(std::string_view a, std::string_view b) const override { return less(a, b); }

    [[nodiscard]] size_t plain_size(std::string_view v) const noexcept { return v.size() + (fixed_ ? 0 : 4); }

    // Writes v in PLAIN form at `out`, which has plain_size(v) bytes.
    void put_plain(uint8_t* out, std::string_view v) const noexcept {
        if (!fixed_) {
            const auto n = static_cast<uint32_t>(v.size());
            std::memcpy(out, &n, 4);
            out += 4;
        }
        copy_bytes(out, v.data(), v.size());
    }

    void append_plain(std::vector<uint8_t>& out, std::string_view v) const {
        const size_t at = out.size();
        out.resize(at + plain_size(v));
        put_plain(out.data() + at, v);
    }

    template <class Get>
    void write(std::span<const int16_t> defs, size_t count, Get&& get) {
        // Slices are also cut short where a value fills the page's bytes or
        // the dictionary: values can be large.
        size_t k = 0;
        for (size_t r = 0; r < defs.size();) {
            const size_t end = std::min(defs.size(), r + slice_room());
            Bounds bounds;
            const size_t stop = dict_active_ ? add_to_dictionary(defs, r, end, k, count, get, bounds)
                                             : add_plain(defs, r, end, k, count, get, bounds);
            note_bounds(bounds);
            (void)take_levels(defs, r, stop - r);
            r = stop;
            // The call's rows end inside the slice, short of any limit.
            if (stop == end && !slice_done() && !page_full()) break;
            if (key_like(dict_.size())) {
                plain_.clear();
                for (size_t i = 0; i < dict_.size(); ++i) {
                    const std::string_view v = dict_.value(i);
                    put_plain(plain_.grow(plain_size(v)), v);
                }
                dict_.clear();
                page_of_entry_.clear();
                drop_dictionary();
            }
            if (page_full()) flush_page();
        }
        if (k != count) mismatch(count, defs);
    }

    // The next value of a batch, counted into the page's size.
    template <class Get>
    std::string_view take_value(std::span<const int16_t> defs, size_t& k, size_t count, Get& get) {
        if (k == count) mismatch(count, defs);
        const std::string_view v = get(k++);
        if (v.size() > UINT32_MAX) throw ParquetError("value of " + std::to_string(v.size()) + " bytes");
        page_raw_bytes_ += plain_size(v);
        return v;
    }

    void widen(Bounds& b, std::string_view v) const {
        if (!b.has) {
            b.lo = b.hi = v;
            b.has = true;
        } else if (less(v, b.lo)) {
            b.lo = v;
        } else if (less(b.hi, v)) {
            b.hi = v;
        }
    }

    // Rows r..end into the dictionary, up to the value that makes it outgrow
    // its limit; returns the row after the last one taken.
    template <class Get>
    size_t add_to_dictionary(std::span<const int16_t> defs, size_t r, size_t end, size_t& k, size_t count, Get& get,
                             Bounds& b) {
        for (size_t i = r; i < end; ++i) {
            if (defs[i] == 0) continue;
            const std::string_view v = take_value(defs, k, count, get);
            bool added = false;
            const uint32_t index = dict_.insert(v, added);
            indices_.push_back(index);
            if (added) page_of_entry_.push_back(0);
            // A value already met in this page cannot move its bounds.
            if (page_of_entry_[index] != page_serial_) {
                page_of_entry_[index] = page_serial_;
                widen(b, v);
            }
            if (added) {
                note_dict_size(dict_.plain_bytes());
                if (fallback_due_) return i + 1;
            }
        }
        return end;
    }

    // Rows r..end in PLAIN form, up to the value that fills the page's bytes,
    // appended to the page in one piece; returns the row after the last one
    // taken.
    template <class Get>
    size_t add_plain(std::span<const int16_t> defs, size_t r, size_t end, size_t& k, size_t count, Get& get,
                     Bounds& b) {
        const size_t limit = ctx_.props.data_page_limit;
        const size_t room = plain_.size() < limit ? limit - plain_.size() : 0;
        const size_t first = k;
        size_t bytes = 0;
        size_t stop = end;
        for (size_t i = r; i < end; ++i) {
            if (defs[i] == 0) continue;
            const std::string_view v = take_value(defs, k, count, get);
            widen(b, v);
            bytes += plain_size(v);
            if (bytes >= room) {
                stop = i + 1;
                break;
            }
        }
        uint8_t* out = plain_.grow(bytes);
        for (size_t j = first; j < k; ++j) {
            const std::string_view v = get(j);
            put_plain(out, v);
            out += plain_size(v);
        }
        return stop;
    }

    // Folds a batch's bounds into the open page's.
    void note_bounds(const Bounds& b) {
        if (!b.has) return;
        if (!page_has_) {
            page_min_.assign(b.lo);
            page_max_.assign(b.hi);
            page_has_ = true;
            return;
        }
        if (less(b.lo, page_min_)) page_min_.assign(b.lo);
        if (less(page_max_, b.hi)) page_max_.assign(b.hi);
    }

    // Column-index bounds are cut to `column_index_truncate` bytes: the
    // minimum by truncation, the maximum by truncation and an increment of
    // its last byte that is below 0xFF (kept whole when there is none).
    std::string index_min(const std::string& v) const {
        const size_t cap = ctx_.props.column_index_truncate;
        if (fixed_ || v.size() <= cap) return v;
        return v.substr(0, cap);
    }
    std::string index_max(const std::string& v) const {
        const size_t cap = ctx_.props.column_index_truncate;
        if (fixed_ || v.size() <= cap) return v;
        std::string t = v.substr(0, cap);
        while (!t.empty()) {
            auto& last = reinterpret_cast<unsigned char&>(t.back());
            if (last != 0xFF) {
                ++last;
                return t;
            }
            t.pop_back();
        }
        return v;
    }

    void flush_page() {
        if (page_has_) {
            page_.has_bounds = true;
            page_.min = index_min(page_min_);
            page_.max = index_max(page_max_);
            if (!chunk_has_) {
                chunk_min_ = page_min_;
                chunk_max_ = page_max_;
                chunk_has_ = true;
            } else {
                if (less(page_min_, chunk_min_)) chunk_min_ = page_min_;
                if (less(chunk_max_, page_max_)) chunk_max_ = page_max_;
            }
        }
        page_has_ = false;
        ++page_serial_;
        emit_values_page(dict_.size(), dict_.plain_bytes());
    }

    const bool fixed_;
    const bool signed_;
    BytesDictionary dict_;
    // The serial number of the open page, and for each dictionary entry the
    // last page whose bounds took it in.
    uint64_t page_serial_ = 1;
    std::vector<uint64_t> page_of_entry_;
    std::vector<uint8_t> dict_plain_;
    std::string page_min_, page_max_;
    bool page_has_ = false;
    std::string chunk_min_, chunk_max_;
    bool chunk_has_ = false;
};

}  // namespace

std::unique_ptr<ColumnWriter> make_column_writer(FileWriter::Context& ctx, const Field& field) {
    switch (field.type) {
        case PhysicalType::Boolean: return std::make_unique<BoolWriter>(ctx, field);
        case PhysicalType::Int32: return std::make_unique<NumWriter<int32_t>>(ctx, field);
        case PhysicalType::Int64: return std::make_unique<NumWriter<int64_t>>(ctx, field);
        case PhysicalType::Float: return std::make_unique<NumWriter<float>>(ctx, field);
        case PhysicalType::Double: return std::make_unique<NumWriter<double>>(ctx, field);
        case PhysicalType::ByteArray:
        case PhysicalType::FixedLenByteArray: return std::make_unique<BytesWriter>(ctx, field);
        case PhysicalType::Int96: break;
    }
    throw ParquetError("field '" + field.name + "': unsupported physical type");
}

}  // namespace quarry::platform::parquet
