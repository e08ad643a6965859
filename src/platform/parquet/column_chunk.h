#pragma once
// What every typed column chunk writer shares: page bookkeeping (definition
// levels, page assembly, compression, headers), the chunk buffer and its
// metadata, and the dictionary-or-PLAIN decision. Internal to the writer.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/default_init.h"
#include "platform/parquet/metadata.h"
#include "platform/parquet/parquet_error.h"
#include "platform/parquet/plain_values.h"
#include "platform/parquet/rle.h"
#include "platform/parquet/write_context.h"
#include "platform/parquet/writer.h"

namespace quarry::platform::parquet {

// Rows handed to a column writer are taken in slices of this many rows of
// the open page; the page and dictionary limits are checked when a slice is
// complete (or cut short by a limit), not where a write call happens to end,
// so that the pages are the same however the rows are split into calls.
constexpr size_t kWriteBatch = 1024;
// Values after which a chunk whose values were all distinct stops building
// its dictionary; fewer when the column's previous chunk was like that too.
constexpr size_t kEarlyCheck = 8192;
constexpr size_t kEarlyRecheck = 1024;

[[noreturn]] inline void mismatch(size_t values, std::span<const int16_t> defs) {
    size_t present = 0;
    for (int16_t d : defs) present += d == 1;
    throw ParquetError(std::to_string(values) + " values for " + std::to_string(present) +
                       " non-NULL definition levels");
}

inline int32_t checked_i32(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX)) {
        throw ParquetError("page of " + std::to_string(n) + " bytes exceeds the format's 2 GiB limit");
    }
    return static_cast<int32_t>(n);
}

// Counts the values that the definition levels announce, refusing levels
// other than 0 and 1.
inline size_t count_present(std::span<const int16_t> defs) {
    size_t n = 0;
    for (int16_t d : defs) {
        if (static_cast<uint16_t>(d) > 1) throw ParquetError("definition level " + std::to_string(d) + " above 1");
        n += static_cast<size_t>(d);
    }
    return n;
}

inline void check_counts(std::span<const int16_t> defs, size_t values) {
    const size_t present = count_present(defs);
    if (present != values) {
        throw ParquetError(std::to_string(values) + " values for " + std::to_string(present) +
                           " non-NULL definition levels");
    }
}

inline std::string_view bytes_of(const void* p, size_t n) { return {static_cast<const char*>(p), n}; }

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
    void emit_values_page(size_t dict_size, size_t dict_plain_bytes);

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
    void begin_levels();

    // Compresses the page body `u` and appends the page to the chunk buffer.
    // The body is compressed straight into the chunk buffer behind room for
    // its header, which is written into the end of that room once the
    // compressed size is known; the unused start of the room stays a gap
    // between pages that write_chunk() skips.
    void finish_page(Encoding values_encoding, std::span<const uint8_t> u);

    // Writes the dictionary page (when given) and the buffered data pages
    // into the file and reports the chunk to the file writer.
    void write_chunk(const std::vector<uint8_t>* dict_plain, size_t dict_count, Statistics stats, bool column_index);

    // Whether a is below b in the column's order (both in PLAIN form).
    virtual bool bound_less(std::string_view a, std::string_view b) const = 0;

    void write_column_index(std::vector<uint8_t>& out) const;

    bool page_has_all_nan() const;

    FileWriter::Context& ctx_;
    const Field& field_;
    const bool dict_on_;
    bool dict_active_;
    bool fallback_due_ = false;
    bool early_checked_ = false;
    bool was_key_like_ = false;         // the column's previous chunk in this file
    std::vector<uint32_t> indices_;     // dictionary indices of the open page
    PlainValues plain_;                 // PLAIN values of the open page
    size_t page_raw_bytes_ = 0;         // the open page's values in PLAIN form
    size_t page_rows_ = 0;              // rows of the open page
    std::vector<uint8_t> defs_;         // its levels, once it has a NULL
    PageInfo page_;                     // the open page's null count and bounds
    DefaultInitVector<uint8_t> chunk_;  // the data pages, header and body, with gaps
    size_t chunk_bytes_ = 0;            // their size without the gaps
    std::vector<PageInfo> pages_;
    int64_t chunk_rows_ = 0;
    int64_t chunk_nulls_ = 0;
    int64_t uncompressed_total_ = 0;
    int32_t dict_pages_ = 0;
    int32_t plain_pages_ = 0;
};

// The typed writers, one per physical type family.
[[nodiscard]] std::unique_ptr<ColumnWriter> make_bool_writer(FileWriter::Context& ctx, const Field& field);
template <class T>
[[nodiscard]] std::unique_ptr<ColumnWriter> make_num_writer(FileWriter::Context& ctx, const Field& field);
[[nodiscard]] std::unique_ptr<ColumnWriter> make_bytes_writer(FileWriter::Context& ctx, const Field& field);

}  // namespace quarry::platform::parquet
