#pragma once
// Row-based binary-log event bodies (version 4 events) decoded into row
// images (the shared row image, core/wire/row_image.h), every cell as text.
//
// Every function takes one event body: the bytes after the 19-byte common
// header, without the trailing checksum; the caller strips both. Nothing here
// does input or output. Every failure is Error::Transfer "mysql binlog: …",
// and a failing body yields no partial result (read_rows excepted: the rows
// before the failure were handed over).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/wire/row_image.h"

namespace quarry::wire::mybinlog {

using Labels = std::shared_ptr<const std::vector<std::string>>;

// A forward reader over one borrowed body. A failed read leaves `pos` where it
// was, except that lenenc has consumed its first byte when the rest is missing.
struct R {
    std::span<const uint8_t> data;
    size_t pos = 0;

    [[nodiscard]] size_t left() const noexcept { return data.size() - pos; }
    [[nodiscard]] uint8_t u8();
    [[nodiscard]] std::span<const uint8_t> take(size_t n);
    [[nodiscard]] uint16_t u16le();
    [[nodiscard]] uint32_t u32le();
    [[nodiscard]] uint64_t lenenc();
};

struct ColDef {
    uint8_t type_code = 0;
    uint16_t meta = 0;
    bool nullable = false;
    // Filled by the caller from the TableSchema before rows are decoded.
    bool is_unsigned = false;
    // A binary column (bit, binary, varbinary, blobs, geometry): its cells are
    // written as bytea text, "\x" and lower-case hex.
    bool binary = false;
    Labels labels;
    // A date, datetime or timestamp with a zero month or day (MySQL's zero
    // date among them) reads as NULL for a destination that has no such
    // dates, as a bulk load writes it; otherwise its text is kept, and a zero
    // timestamp reads "0000-00-00 00:00:00+00".
    bool zero_dates_null = false;
    // That destination's column takes no NULL: the row is refused
    // (ZeroDateCell) instead.
    bool null_refused = false;
};

// A zero date read as NULL from a column whose destination takes none: its
// text and its 0-based column, and the row read whole with NULL in its place
// (read_row sets both); the caller that knows the table words the refusal.
struct ZeroDateCell {
    size_t column = 0;
    std::string text;
    Tuple row;
};

// The column type a table map gives a column: its type code and, where the
// code has one that tells widths apart, its metadata.
struct MapType {
    uint8_t code = 0;  // 0: the catalog does not say what to expect
    std::optional<uint16_t> meta;
    uint8_t alias = 0;  // the older code of the same type (DATETIME, TIMESTAMP, TIME), or 0
};

struct TableMap {
    uint64_t table_id = 0;
    std::string schema;
    std::string table;
    std::vector<ColDef> cols;
    // The column names, where the server sends them (binlog_row_metadata=FULL).
    std::vector<std::string> names = {};
};

// What the source catalog says about one table, one entry per column.
struct TableSchema {
    std::vector<std::string> names;
    std::vector<bool> keys;
    // The primary key's columns in the order the key declares them (which a
    // destination's key keeps); empty when the catalog did not say.
    std::vector<std::string> key_order = {};
    std::vector<bool> is_unsigned;
    std::vector<bool> binary;
    std::vector<Labels> labels;  // ENUM and SET members in declaration order; null otherwise
    // The PostgreSQL type id each column is loaded as by a full load, so that
    // a change renders as the load wrote it; empty or 0 where nothing depends on it.
    std::vector<uint32_t> type_ids = {};
    // What a table map written under this definition carries per column, and
    // the catalog's type text of each column; empty where the catalog did not say.
    std::vector<MapType> map_types = {};
    std::vector<std::string> column_types = {};
    // Each column's character set and collation as the catalog has them;
    // none for a column that holds no text, empty where the catalog did not say.
    std::vector<std::optional<std::string>> charsets = {};
    std::vector<std::optional<std::string>> collations = {};
};

// The first column whose type in the table map is not the one the schema
// expects: (position, what the map carries as text); none when they agree.
[[nodiscard]] std::optional<std::pair<size_t, std::string>> map_mismatch(const TableMap& map,
                                                                         const TableSchema& schema);

struct BinlogState {
    std::unordered_map<uint64_t, TableMap> tables;
    std::unordered_map<std::string, TableSchema> schemas;  // by "schema.table"
};

// (schema, statement).
[[nodiscard]] std::pair<std::string, std::string> parse_query(std::span<const uint8_t> body);
// (position, next file name).
[[nodiscard]] std::pair<uint64_t, std::string> parse_rotate(std::span<const uint8_t> body);
[[nodiscard]] TableMap parse_table_map(std::span<const uint8_t> body);

// Copies the schema's per-column flags and labels into the map's columns;
// the caller has checked that both have as many columns.
void complete(TableMap& map, const TableSchema& schema);

// The rows of a rows event, handed to `row` (before, after) one at a time:
// an insert has no before image, a delete no after image. Returns the table
// id. A failure throws after the rows before it were handed over.
//
// `before_cols`, one byte per column of the map, names the columns that
// before images (of updates and deletes) are read for: a column whose byte
// is 0 is passed over unread and left Unchanged in those images, as a column
// the image does not carry. Empty: every column is read. `whole`, when given,
// is set before the first row is handed over: whether every image of the
// event carries every column of the map (the log wrote full row images).
using RowSink = std::function<void(std::optional<Tuple> before, std::optional<Tuple> after)>;
uint64_t read_rows(std::span<const uint8_t> body, uint8_t type_code, const TableMap& map, const RowSink& row,
                   std::span<const uint8_t> before_cols = {}, bool* whole = nullptr);
// One row image at the reader's position over the first `n` columns of `cols`;
// with `read` (one byte per column), a column whose byte is 0 is passed over
// and left Unchanged.
[[nodiscard]] Tuple read_row(R& r, std::span<const ColDef> cols, std::span<const uint8_t> present, size_t n,
                             std::span<const uint8_t> read = {});
// Moves the reader past one non-null cell without rendering it; a cell that
// cannot be passed over by its stored size alone is read as decode_cell reads
// it (and refused as it refuses it).
void skip_cell(R& r, const ColDef& col);
// Reads one non-null cell and appends its text to `out`; false, with nothing
// appended, for a value that is read as NULL. Throws ZeroDateCell, the
// value's bytes consumed, for a zero date whose NULL its column refuses (see
// ColDef).
bool decode_cell(R& r, const ColDef& col, std::string& out);

void render_enum(const Labels& labels, uint64_t index, std::string& out);
void render_set(const Labels& labels, uint64_t bits, std::string& out);
[[nodiscard]] uint32_t read_frac(R& r, uint16_t fsp);
void push_frac(std::string& out, uint32_t micros, uint16_t fsp);
void push_padded(std::string& out, uint64_t value, unsigned digits);
// UTC text of a Unix time with the "+00" suffix; six fraction digits when `micros` is not 0.
void fmt_epoch(std::string& out, int64_t seconds, uint32_t micros);

// The refusal of an event type the change source does not decode.
[[nodiscard]] Error unhandled(uint8_t type_code);

}  // namespace quarry::wire::mybinlog
