#pragma once
// A lane's rows encoded into the file of a resumable upload: Parquet (from
// binary COPY) or one gzip member of CSV (from PG text), with the encoded
// bytes waiting in memory until they are sent.
//
// Fewer than 8 MiB of encoded bytes wait at any time: once 8 MiB wait, every
// whole 256 KiB unit of them goes out as one chunk at the file's current
// offset, which is the lane's back-pressure. `seal` closes the file and gives
// the rest as its last chunk; the same object then starts the next file.
//
// A text line cut at the end of a buffer (the lanes hand a long value over in
// chunk-sized buffers) waits for the buffer that completes it, so a row is
// never converted in two pieces.

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/plan.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/csvout.h"

namespace quarry::sink {

struct FileSetup {
    std::vector<std::string> cols;
    std::vector<Delivered> types;
    bool parquet = false;
    // CSV: the table has a single column (an empty line is then a NULL row).
    bool single_col = false;
    // The column whose largest value is kept, and whether it is an integer.
    std::optional<std::pair<size_t, bool>> cursor;
    RowGroupSize row_group = RowGroupSize::Mib24;
    // Parquet: the destination the files are for.
    wire::ParquetTarget target;
};

// A chunk of the file: its bytes from `offset` on; `total` on the last one.
struct FileChunk {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> total;
};

// The encoded bytes of one file that wait to be sent, and how many of the
// file's bytes went out before them.
class PendingBytes {
public:
    static constexpr size_t kChunkUnit = 262144;    // 256 KiB
    static constexpr size_t kReadyBytes = 8388608;  // 8 MiB pending send a chunk

    using Put = std::function<void(FileChunk)>;

    // The bytes of `pending` that go out as the next chunk: none below 8 MiB,
    // else every whole 256 KiB unit.
    [[nodiscard]] static constexpr size_t chunk_size(size_t pending) noexcept {
        return pending < kReadyBytes ? 0 : pending / kChunkUnit * kChunkUnit;
    }

    void add(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    void add(std::vector<uint8_t> bytes);
    // The waiting bytes, for a compressor that writes after them in place.
    [[nodiscard]] std::vector<uint8_t>& bytes() noexcept { return bytes_; }
    // Sends at most one chunk of whole units when 8 MiB wait.
    void drain(const Put& put);
    // The rest of the file with its total size; the next byte starts a new
    // file at offset 0.
    [[nodiscard]] FileChunk seal();
    // The size of the current file so far, sent and waiting.
    [[nodiscard]] uint64_t size() const noexcept { return sent_ + bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    uint64_t sent_ = 0;
};

class ResumableFile {
public:
    static constexpr size_t kChunkUnit = PendingBytes::kChunkUnit;
    static constexpr size_t kReadyBytes = PendingBytes::kReadyBytes;

    using Put = PendingBytes::Put;

    [[nodiscard]] static constexpr size_t chunk_size(size_t pending) noexcept {
        return PendingBytes::chunk_size(pending);
    }

    explicit ResumableFile(FileSetup setup);
    ~ResumableFile();
    ResumableFile(const ResumableFile&) = delete;
    ResumableFile& operator=(const ResumableFile&) = delete;

    // Encodes one buffer of the lane and hands `put` a chunk when 8 MiB are
    // ready. Returns the rows encoded. Throws the encoder's refusal.
    uint64_t send(std::string buf, const Put& put);
    // Converts a cut line left at the lane's end, as it is. Returns its rows.
    uint64_t end_lines();
    // Closes the current file: the rest of its bytes, with the file's total
    // size. The next `send` starts a new file at offset 0.
    [[nodiscard]] FileChunk seal();
    // CSV: adds `text` to the file as it stands (a header line).
    void put_text(std::string_view text);
    // Sends at most one chunk of whole units when 8 MiB wait.
    void drain(const Put& put) { pending_.drain(put); }

    // The size of the current file so far, sent and pending.
    [[nodiscard]] uint64_t size() const noexcept { return pending_.size(); }
    [[nodiscard]] bool started() const noexcept { return size() > 0; }
    // The largest cursor value of the rows encoded, as watermark text.
    [[nodiscard]] std::optional<std::string> watermark() const;

    [[nodiscard]] std::chrono::steady_clock::duration transcode_time() const noexcept { return transcode_time_; }
    [[nodiscard]] std::chrono::steady_clock::duration gzip_time() const noexcept { return gzip_time_; }

private:
    uint64_t to_csv(std::string buf, bool last);
    void absorb_encoded();
    void deflate_into(std::string_view in, int flush, const char* what);

    FileSetup s_;
    std::optional<wire::ParquetEncoder> enc_;
    z_stream gz_{};
    bool gz_open_ = false;
    PendingBytes pending_;
    std::string csv_buf_;
    std::string carry_;  // the start of a text line cut at the end of a buffer
    std::string field_buf_;
    std::optional<std::string> watermark_;
    size_t cursor_pos_ = 0;
    wire::csvout::CursorKind cursor_kind_ = wire::csvout::CursorKind::None;
    std::chrono::steady_clock::duration transcode_time_{};
    std::chrono::steady_clock::duration gzip_time_{};
};

}  // namespace quarry::sink
