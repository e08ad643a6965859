// The ClickHouse bulk sink's state rows, through the database's one
// `_quarry_state` table (state_table.h).

#include "core/sink/ch/sink.h"
#include "core/sink/ch/state_table.h"

namespace quarry::sink {

ChStateTable ChSink::state_table() const { return ChStateTable(ddl.on_cluster_clause()); }

void ChSink::ensure_state_table(const platform::CancelToken& cancel) const { state_table().create(conn, cancel); }

void ChSink::write_state(std::string_view watermark, uint64_t rows, const platform::CancelToken& cancel) const {
    if (!cursor_col || !source_id) return;
    state_table().upsert(conn,
                         ChStateWrite{.dest_table = table,
                                      .source_id = *source_id,
                                      .cursor_col = *cursor_col,
                                      .watermark = watermark,
                                      .mode = mode_label,
                                      .last_rows = rows},
                         cancel);
}

std::optional<naming::StateRow> ChSink::read_state_row(const platform::CancelToken& cancel) const {
    return state_table().read(conn, table, source_id.value_or(""), cancel);
}

}  // namespace quarry::sink
