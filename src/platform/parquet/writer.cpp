#include "platform/parquet/writer.h"

#include <cstring>

#include "platform/parquet/parquet_error.h"
#include "platform/parquet/write_context.h"

namespace quarry::platform::parquet {

namespace {

constexpr size_t kWriteBuffer = 8192;
constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

}  // namespace

FileWriter::Context::Context(std::unique_ptr<OutputSink> s, const WriterProps& p)
    : sink(std::move(s)), props(p), zstd(ZSTD_createCCtx()) {
    if (!zstd) throw ParquetError("zstd: out of memory");
    wbuf.reserve(kWriteBuffer);
}

FileWriter::Context::~Context() { ZSTD_freeCCtx(zstd); }

void FileWriter::Context::write(std::span<const uint8_t> bytes) {
    offset += static_cast<int64_t>(bytes.size());
    if (wbuf.size() + bytes.size() <= kWriteBuffer) {
        wbuf.insert(wbuf.end(), bytes.begin(), bytes.end());
        return;
    }
    flush();
    if (bytes.size() < kWriteBuffer) {
        wbuf.insert(wbuf.end(), bytes.begin(), bytes.end());
    } else {
        sink->write(bytes);
    }
}

void FileWriter::Context::flush() {
    if (wbuf.empty()) return;
    sink->write(wbuf);
    wbuf.clear();
}

std::span<const uint8_t> FileWriter::Context::compress(std::span<const uint8_t> in) {
    const size_t bound = compress_bound(in.size());
    if (compressed.size() < bound) compressed.resize(bound);
    return compress_to(in, compressed);
}

std::span<const uint8_t> FileWriter::Context::compress_to(std::span<const uint8_t> in, std::span<uint8_t> out) {
    const size_t n = ZSTD_compressCCtx(zstd, out.data(), out.size(), in.data(), in.size(), props.zstd_level);
    if (ZSTD_isError(n)) throw ParquetError(std::string("zstd: ") + ZSTD_getErrorName(n));
    return {out.data(), n};
}

void FileWriter::Context::chunk_done(ChunkDone done) {
    if (row_group_rows >= 0 && done.rows != row_group_rows) {
        throw ParquetError("column has " + std::to_string(done.rows) + " rows, the row group " +
                           std::to_string(row_group_rows));
    }
    row_group_rows = done.rows;
    const size_t column = row_group->columns.size();
    row_group->columns.push_back(std::move(done.meta));
    indexes.push_back({row_group_index, column, std::move(done.column_index), std::move(done.offset_index)});
}

FileWriter::FileWriter(std::unique_ptr<OutputSink> sink, std::shared_ptr<const Schema> schema,
                       std::shared_ptr<const WriterProps> props)
    : schema_(std::move(schema)), props_(std::move(props)), ctx_(std::make_unique<Context>(std::move(sink), *props_)) {
    columns_.reserve(schema_->fields().size());
    for (const auto& f : schema_->fields()) columns_.push_back(make_column_writer(*ctx_, f));
    meta_.version = 1;
    meta_.schema = schema_->elements();
    meta_.created_by = props_->created_by;
    // Every leaf orders its statistics by its (logical or physical) type.
    meta_.column_orders.assign(schema_->fields().size(), 1);
    // The magic stays in the write buffer until the first row group or the
    // close carries it out, so a new writer adds nothing to its sink yet.
    ctx_->write(kMagic);
}

FileWriter::~FileWriter() = default;

void FileWriter::begin_row_group() {
    if (closed_) throw ParquetError("writer is closed");
    if (in_row_group_) throw ParquetError("row group already open");
    meta_.row_groups.emplace_back();
    ctx_->row_group = &meta_.row_groups.back();
    ctx_->row_group_rows = -1;
    ctx_->row_group_index = meta_.row_groups.size() - 1;
    in_row_group_ = true;
    next_col_ = 0;
}

ColumnWriter& FileWriter::next_column() {
    if (!in_row_group_) throw ParquetError("no open row group");
    if (next_col_ != ctx_->row_group->columns.size()) throw ParquetError("previous column not closed");
    if (next_col_ >= columns_.size()) throw ParquetError("row group has no more columns");
    return *columns_[next_col_++];
}

ColumnWriter& FileWriter::column(size_t i) {
    if (!in_row_group_) throw ParquetError("no open row group");
    if (i >= columns_.size()) throw ParquetError("row group has no column " + std::to_string(i));
    if (i < ctx_->row_group->columns.size()) throw ParquetError("column " + std::to_string(i) + " is closed");
    return *columns_[i];
}

void FileWriter::close_columns() {
    if (!in_row_group_) throw ParquetError("no open row group");
    for (size_t i = ctx_->row_group->columns.size(); i < columns_.size(); ++i) columns_[i]->close();
    next_col_ = columns_.size();
}

void FileWriter::end_row_group() {
    if (!in_row_group_) throw ParquetError("no open row group");
    RowGroupMeta& g = *ctx_->row_group;
    if (g.columns.size() != columns_.size()) {
        throw ParquetError("row group closed after " + std::to_string(g.columns.size()) + " of " +
                           std::to_string(columns_.size()) + " columns");
    }
    g.num_rows = columns_.empty() ? 0 : ctx_->row_group_rows;
    int64_t uncompressed = 0, compressed = 0;
    for (const auto& c : g.columns) {
        uncompressed += c.total_uncompressed_size;
        compressed += c.total_compressed_size;
    }
    g.total_byte_size = uncompressed;
    g.total_compressed_size = compressed;
    if (!g.columns.empty()) g.file_offset = g.columns.front().file_offset;
    const size_t ordinal = meta_.row_groups.size() - 1;
    if (ordinal <= static_cast<size_t>(INT16_MAX)) g.ordinal = static_cast<int16_t>(ordinal);
    meta_.num_rows += g.num_rows;
    in_row_group_ = false;
    ctx_->row_group = nullptr;
    ctx_->flush();
}

void FileWriter::close() {
    if (closed_) throw ParquetError("writer is closed");
    if (in_row_group_) throw ParquetError("row group still open");
    // The page index: every column index, then every offset index.
    for (auto& ix : ctx_->indexes) {
        if (ix.column_index.empty()) continue;
        auto& c = meta_.row_groups[ix.row_group].columns[ix.column];
        c.column_index_offset = ctx_->offset;
        c.column_index_length = static_cast<int32_t>(ix.column_index.size());
        ctx_->write(ix.column_index);
    }
    for (auto& ix : ctx_->indexes) {
        auto& c = meta_.row_groups[ix.row_group].columns[ix.column];
        c.offset_index_offset = ctx_->offset;
        c.offset_index_length = static_cast<int32_t>(ix.offset_index.size());
        ctx_->write(ix.offset_index);
    }
    ctx_->indexes.clear();
    std::vector<uint8_t> footer;
    encode_file_metadata(meta_, footer);
    ctx_->write(footer);
    const uint32_t len = static_cast<uint32_t>(footer.size());
    uint8_t tail[8];
    std::memcpy(tail, &len, 4);
    std::memcpy(tail + 4, kMagic, 4);
    ctx_->write(tail);
    ctx_->flush();
    closed_ = true;
}

}  // namespace quarry::platform::parquet
