// The INT32, INT64, FLOAT and DOUBLE column writers.

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/copy_bytes.h"
#include "platform/parquet/column_chunk.h"
#include "platform/parquet/dictionary.h"

namespace quarry::platform::parquet {
namespace {

template <class T>
struct BitsOf;
template <>
struct BitsOf<int32_t> {
    using type = uint32_t;
};
template <>
struct BitsOf<int64_t> {
    using type = uint64_t;
};
template <>
struct BitsOf<float> {
    using type = uint32_t;
};
template <>
struct BitsOf<double> {
    using type = uint64_t;
};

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
        if constexpr (std::is_same_v<T, int32_t>) write(d, v);
        else ColumnWriter::write_int32(d, v);
    }
    void write_int64(std::span<const int16_t> d, std::span<const int64_t> v) override {
        if constexpr (std::is_same_v<T, int64_t>) write(d, v);
        else ColumnWriter::write_int64(d, v);
    }
    void write_float(std::span<const int16_t> d, std::span<const float> v) override {
        if constexpr (std::is_same_v<T, float>) write(d, v);
        else ColumnWriter::write_float(d, v);
    }
    void write_double(std::span<const int16_t> d, std::span<const double> v) override {
        if constexpr (std::is_same_v<T, double>) write(d, v);
        else ColumnWriter::write_double(d, v);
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

}  // namespace

template <class T>
std::unique_ptr<ColumnWriter> make_num_writer(FileWriter::Context& ctx, const Field& field) {
    return std::make_unique<NumWriter<T>>(ctx, field);
}

template std::unique_ptr<ColumnWriter> make_num_writer<int32_t>(FileWriter::Context&, const Field&);
template std::unique_ptr<ColumnWriter> make_num_writer<int64_t>(FileWriter::Context&, const Field&);
template std::unique_ptr<ColumnWriter> make_num_writer<float>(FileWriter::Context&, const Field&);
template std::unique_ptr<ColumnWriter> make_num_writer<double>(FileWriter::Context&, const Field&);

}  // namespace quarry::platform::parquet
