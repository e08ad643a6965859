// The BOOLEAN column writer.

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/copy_bytes.h"
#include "platform/parquet/column_chunk.h"
#include "platform/parquet/dictionary.h"

namespace quarry::platform::parquet {
namespace {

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

}  // namespace

std::unique_ptr<ColumnWriter> make_bool_writer(FileWriter::Context& ctx, const Field& field) {
    return std::make_unique<BoolWriter>(ctx, field);
}

}  // namespace quarry::platform::parquet
