#include "core/sink/ch/state_table.h"

#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/ch/stmt_text.h"
#include "core/wire/codec/mytsv.h"
#include "platform/utf8.h"

namespace quarry::sink {

namespace {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_str;

constexpr std::string_view kColumns = " (dest_table, source_id, cursor_col, watermark, mode, last_rows)";

std::string ch_literal(std::string_view text) { return "'" + ch_str(text) + "'"; }

// The row's six values, in kColumns' order.
std::string values_of(const ChStateWrite& row) {
    return ch_literal(row.dest_table) + ", " + ch_literal(row.source_id) + ", " + ch_literal(row.cursor_col) + ", " +
           ch_literal(row.watermark) + ", " + ch_literal(row.mode) + ", " + std::to_string(row.last_rows);
}

}  // namespace

std::string ChStateTable::ddl() const {
    return "CREATE TABLE IF NOT EXISTS " + std::string(kChStateTable) + on_cluster_ +
           " (dest_table String, source_id String, cursor_col String, watermark String, mode String, last_rows "
           "UInt64, synced_at DateTime64(6, 'UTC') DEFAULT now64(6)) ENGINE = " +
           (on_cluster_.empty() ? "ReplacingMergeTree(synced_at)" : "ReplicatedReplacingMergeTree(synced_at)") +
           " ORDER BY (dest_table, source_id)";
}

std::string ChStateTable::read_sql(std::string_view table, std::string_view source_id) {
    return "SELECT watermark, cursor_col, mode FROM " + std::string(kChStateTable) +
           " FINAL WHERE dest_table = " + ch_literal(table) + " AND source_id = " + ch_literal(source_id) +
           " FORMAT TabSeparated";
}

std::optional<naming::StateRow> ChStateTable::row_of(std::string_view answer) {
    if (answer.empty()) return std::nullopt;
    std::string_view line = answer.substr(0, answer.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::vector<std::string_view> fields = tab_fields(line);
    if (fields.size() != 3)
        throw Error::transfer("malformed state row from ClickHouse: " + platform::debug_quoted(line));

    auto text_of = [](std::string_view field) -> std::optional<std::string> {
        std::optional<std::string> raw = wire::mytsv::tsv_unescape(field);
        if (!raw) return std::nullopt;
        return platform::utf8_lossy(*raw);
    };
    naming::StateRow row;
    row.watermark = text_of(fields[0]);
    if (row.watermark && row.watermark->empty()) row.watermark.reset();
    row.cursor_col = text_of(fields[1]).value_or("");
    row.mode = text_of(fields[2]).value_or("");
    return row;
}

std::string ChStateTable::watermark_sql(std::string_view table, std::string_view source_id) {
    return "SELECT argMax(watermark, synced_at) FROM " + std::string(kChStateTable) + " WHERE " +
           match(table, source_id) + " FORMAT TabSeparatedRaw";
}

std::string ChStateTable::count_sql(std::string_view table) {
    return "SELECT count() FROM " + std::string(kChStateTable) + " FINAL WHERE " + match(table, std::nullopt);
}

std::string ChStateTable::insert_sql(const ChStateWrite& row) {
    return "INSERT INTO " + std::string(kChStateTable) + std::string(kColumns) + " VALUES (" + values_of(row) + ")";
}

std::string ChStateTable::insert_where_sql(const ChStateWrite& row, std::string_view predicate) {
    return "INSERT INTO " + std::string(kChStateTable) + std::string(kColumns) + " SELECT " + values_of(row) +
           " WHERE " + std::string(predicate);
}

std::string ChStateTable::insert_log_rows_sql(std::string_view predicate) {
    return "INSERT INTO " + std::string(kChStateTable) + std::string(kColumns) +
           " SELECT dest_table, source_id, '_lsn', toString(lsn), 'log_based', rows FROM input('dest_key String, "
           "dest_table String, source_id String, lsn UInt64, rows UInt64') WHERE " +
           std::string(predicate) + " FORMAT TabSeparated";
}

std::string ChStateTable::match(std::string_view table, std::optional<std::string_view> source_id) {
    std::string out = "dest_table = " + ch_literal(table);
    if (source_id) out += " AND source_id = " + ch_literal(*source_id);
    return out;
}

std::string ChStateTable::clear_sql(std::string_view table, std::optional<std::string_view> source_id) {
    return "DELETE FROM " + std::string(kChStateTable) + " WHERE " + match(table, source_id);
}

void ChStateTable::create(const clickhouse::ChConn& conn, const platform::CancelToken& cancel) const {
    (void)conn.exec(ddl(), Idempotent::Yes, cancel);
}

std::optional<naming::StateRow> ChStateTable::read(const clickhouse::ChConn& conn, std::string_view table,
                                                   std::string_view source_id,
                                                   const platform::CancelToken& cancel) const {
    return row_of(conn.exec(read_sql(table, source_id), Idempotent::Yes, cancel));
}

void ChStateTable::upsert(const clickhouse::ChConn& conn, const ChStateWrite& row,
                          const platform::CancelToken& cancel) const {
    // Inserting the same row twice leaves one current row: a retried insert is harmless.
    (void)conn.exec(insert_sql(row), Idempotent::Yes, cancel);
}

void ChStateTable::clear(const clickhouse::ChConn& conn, std::string_view table,
                         std::optional<std::string_view> source_id, const platform::CancelToken& cancel) const {
    (void)conn.exec(clear_sql(table, source_id), Idempotent::Yes, cancel);
}

uint64_t ChStateTable::count(const clickhouse::ChConn& conn, std::string_view table,
                             const platform::CancelToken& cancel) const {
    return parse_count(conn.exec(count_sql(table), Idempotent::Yes, cancel), "state count parse");
}

}  // namespace quarry::sink
