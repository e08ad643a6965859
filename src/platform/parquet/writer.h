#pragma once
// The Parquet file writer: version 1 data pages, optional primitive columns
// with RLE definition levels, dictionary encoding with a fallback to PLAIN,
// zstd-compressed pages, exact column-chunk statistics, a page index (column
// and offset indexes) and the footer.
//
// A file is written row group by row group; within a row group, every column
// in schema order receives its values through the typed write call of its
// physical type and is closed before the next one is taken. Values are
// passed densely: one value per definition level of 1, none for a NULL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/parquet/metadata.h"
#include "platform/output_sink.h"
#include "platform/parquet/schema.h"

namespace quarry::platform::parquet {

struct WriterProps {
    int zstd_level = 1;
    bool dictionary = true;
    size_t dictionary_page_limit = 1 << 20;  // plain-encoded dictionary bytes before the fallback
    size_t data_page_limit = 1 << 20;        // encoded value bytes of one page
    size_t page_row_limit = 20000;           // rows of one page
    size_t column_index_truncate = 64;       // byte-array bounds in the column index
    std::string created_by = "quarry version " QUARRY_VERSION;
};

using platform::OutputSink;
using platform::VectorSink;

// Variable-length values laid end to end: value i is
// data[offsets[i], offsets[i + 1]); offsets holds one entry more than values.
struct ByteArrays {
    std::span<const uint8_t> data;
    std::span<const uint64_t> offsets;
    [[nodiscard]] size_t size() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// The writer of one column chunk. Each typed call appends rows: one definition
// level per row (0 = NULL, 1 = value) and the values of the non-NULL rows. A
// call of another physical type than the column's is refused.
class ColumnWriter {
public:
    virtual ~ColumnWriter() = default;
    virtual void write_bool(std::span<const int16_t> def_levels, std::span<const uint8_t> values);
    virtual void write_int32(std::span<const int16_t> def_levels, std::span<const int32_t> values);
    virtual void write_int64(std::span<const int16_t> def_levels, std::span<const int64_t> values);
    virtual void write_float(std::span<const int16_t> def_levels, std::span<const float> values);
    virtual void write_double(std::span<const int16_t> def_levels, std::span<const double> values);
    // Values of the column's type length each, laid end to end.
    virtual void write_fixed(std::span<const int16_t> def_levels, std::span<const uint8_t> values);
    virtual void write_bytes(std::span<const int16_t> def_levels, ByteArrays values);
    // Writes the chunk's pages into the file.
    virtual void close() = 0;
};

class FileWriter {
public:
    FileWriter(std::unique_ptr<OutputSink> sink, std::shared_ptr<const Schema> schema,
               std::shared_ptr<const WriterProps> props);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void begin_row_group();
    // The writer of the next column of the current row group, in schema order.
    [[nodiscard]] ColumnWriter& next_column();
    // Interleaved writing: the writer of column i of the current row group.
    // The columns may be fed in any order, a stretch of rows at a time; each
    // keeps its pages in memory until close_columns() writes the chunks.
    [[nodiscard]] ColumnWriter& column(size_t i);
    // Closes the current row group's columns not closed yet, in schema order.
    void close_columns();
    // Every column must have been written and closed, all with the same row count.
    void end_row_group();
    // Writes the page index and the footer; the writer takes no more rows.
    void close();

    [[nodiscard]] const Schema& schema() const noexcept { return *schema_; }
    // The footer as written so far (complete after close).
    [[nodiscard]] const FileMetadata& metadata() const noexcept { return meta_; }

    struct Context;

private:
    std::shared_ptr<const Schema> schema_;
    std::shared_ptr<const WriterProps> props_;
    std::unique_ptr<Context> ctx_;
    std::vector<std::unique_ptr<ColumnWriter>> columns_;
    FileMetadata meta_;
    size_t next_col_ = 0;
    bool in_row_group_ = false;
    bool closed_ = false;
};

}  // namespace quarry::platform::parquet
