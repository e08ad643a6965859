// The ClickHouse destination's `_quarry_state`: a ReplacingMergeTree on
// (dest_table, source_id) whose newest row by synced_at is the current one.
// Writes only insert; reads use FINAL so that rows not yet merged away are
// never seen.

#include <utility>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/ch/sink.h"
#include "core/sink/ch/stmt_text.h"
#include "core/wire/codec/mytsv.h"
#include "platform/utf8.h"

namespace quarry::sink {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_str;

std::string state_table_ddl(std::string_view on_cluster_clause) {
    return "CREATE TABLE IF NOT EXISTS " + std::string(kChStateTable) + std::string(on_cluster_clause) +
           " (dest_table String, source_id String, cursor_col String, watermark String, mode String, last_rows "
           "UInt64, synced_at DateTime64(6, 'UTC') DEFAULT now64(6)) ENGINE = " +
           (on_cluster_clause.empty() ? "ReplacingMergeTree(synced_at)" : "ReplicatedReplacingMergeTree(synced_at)") +
           " ORDER BY (dest_table, source_id)";
}

void ChSink::ensure_state_table(const platform::CancelToken& cancel) const {
    (void)conn.exec(state_table_ddl(ddl.on_cluster_clause()), Idempotent::Yes, cancel);
}

void ChSink::write_state(std::string_view watermark, uint64_t rows, const platform::CancelToken& cancel) const {
    if (!cursor_col || !source_id) return;
    // Inserting the same row twice leaves one current row: a retried insert is harmless.
    const std::string sql = "INSERT INTO " + std::string(kChStateTable) +
                            " (dest_table, source_id, cursor_col, watermark, mode, last_rows) VALUES ('" +
                            ch_str(table) + "', '" + ch_str(*source_id) + "', '" + ch_str(*cursor_col) + "', '" +
                            ch_str(watermark) + "', '" + ch_str(mode_label) + "', " + std::to_string(rows) + ")";
    (void)conn.exec(sql, Idempotent::Yes, cancel);
}

std::string state_read_sql(std::string_view table, std::string_view source_id) {
    return "SELECT watermark, cursor_col, mode FROM " + std::string(kChStateTable) + " FINAL WHERE dest_table = '" +
           ch_str(table) + "' AND source_id = '" + ch_str(source_id) + "' FORMAT TabSeparated";
}

std::optional<naming::StateRow> state_row_of(std::string_view answer) {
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

}  // namespace quarry::sink
