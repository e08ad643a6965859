#pragma once
// What the file writer shares with its column writers: the sink behind an
// 8 KiB write buffer, the file offset, the zstd context and scratch buffers,
// the row group being built and the page indexes that wait for the file's end.
// Internal to the writer.

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/parquet/writer.h"

namespace quarry::platform::parquet {

struct FileWriter::Context {
    Context(std::unique_ptr<OutputSink> sink, const WriterProps& props);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Appends file bytes; they reach the sink when the buffer fills or at flush().
    void write(std::span<const uint8_t> bytes);
    void flush();
    // Compresses `in`; the result stays valid until the next call.
    [[nodiscard]] std::span<const uint8_t> compress(std::span<const uint8_t> in);
    // The most bytes that compressing n bytes can give.
    [[nodiscard]] static size_t compress_bound(size_t n) noexcept { return ZSTD_compressBound(n); }
    // Compresses `in` into `out`, which holds compress_bound(in.size())
    // bytes; returns the part of `out` written.
    [[nodiscard]] std::span<const uint8_t> compress_to(std::span<const uint8_t> in, std::span<uint8_t> out);

    // A column writer hands over its finished chunk.
    struct ChunkDone {
        ColumnChunkMeta meta;
        int64_t rows = 0;
        std::vector<uint8_t> column_index;  // empty when the chunk has none
        std::vector<uint8_t> offset_index;
    };
    void chunk_done(ChunkDone done);

    std::unique_ptr<OutputSink> sink;
    const WriterProps& props;
    std::vector<uint8_t> wbuf;
    int64_t offset = 0;
    ZSTD_CCtx* zstd = nullptr;
    std::vector<uint8_t> uncompressed;
    std::vector<uint8_t> compressed;  // only grows: its size is its capacity
    std::vector<uint8_t> header;

    RowGroupMeta* row_group = nullptr;  // the row group being written
    int64_t row_group_rows = -1;        // rows of its first chunk, -1 before it
    struct PendingIndex {
        size_t row_group;
        size_t column;
        std::vector<uint8_t> column_index;
        std::vector<uint8_t> offset_index;
    };
    std::vector<PendingIndex> indexes;
    size_t row_group_index = 0;
};

// The column writer of one field; reused for the field's chunk in every row group.
[[nodiscard]] std::unique_ptr<ColumnWriter> make_column_writer(FileWriter::Context& ctx, const Field& field);

}  // namespace quarry::platform::parquet
