// The BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY column writer.

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/copy_bytes.h"
#include "platform/parquet/column_chunk.h"
#include "platform/parquet/dictionary.h"

namespace quarry::platform::parquet {
namespace {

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

std::unique_ptr<ColumnWriter> make_bytes_writer(FileWriter::Context& ctx, const Field& field) {
    return std::make_unique<BytesWriter>(ctx, field);
}

}  // namespace quarry::platform::parquet
