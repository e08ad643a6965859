#include "platform/parquet/column_chunk.h"

#include <cstring>

#include "platform/parquet/thrift_compact.h"

namespace quarry::platform::parquet {

using thrift::Type;

void ChunkBase::emit_values_page(size_t dict_size, size_t dict_plain_bytes) {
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

void ChunkBase::begin_levels() {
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

void ChunkBase::finish_page(Encoding values_encoding, std::span<const uint8_t> u) {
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

void ChunkBase::write_chunk(const std::vector<uint8_t>* dict_plain, size_t dict_count, Statistics stats,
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

void ChunkBase::write_column_index(std::vector<uint8_t>& out) const {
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

bool ChunkBase::page_has_all_nan() const {
    for (const auto& p : pages_) {
        if (p.all_nan) return true;
    }
    return false;
}

}  // namespace quarry::platform::parquet
