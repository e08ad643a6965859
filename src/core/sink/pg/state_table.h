#pragma once
// The `_quarry_state` table of one PostgreSQL schema: where the bulk loads of
// a table in that schema and the change-capture runs into it keep their
// state rows. One definition serves both, so a table made by either is read
// and written by the other.
//
// A row is keyed by (dest_table, source_id). Rows of a table may be stored
// under its bare or its schema-qualified name (`naming::pg_state_keys`):
// the change capture writes the bare one, the bulk loads the qualified one,
// and each reads either, preferring its own.
//
// Every statement throws platform::PgError; the caller words the failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/state_row.h"
#include "platform/cancel.h"
#include "platform/pool.h"
#include "platform/pq.h"

namespace quarry::sink::postgres {

// One state row as a write gives it.
struct StateWrite {
    std::string_view dest_table;  // the key form the writer keeps its rows under
    std::string_view source_id;
    std::string_view cursor_col;
    std::string_view watermark;
    std::string_view mode;
    int64_t last_rows = 0;
};

class StateTable {
public:
    explicit StateTable(std::string_view schema);

    // The quoted schema, "." and the quoted `_quarry_state`.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

    // Creates the table where missing; one that another run created
    // meanwhile is as good.
    void create(const platform::PgPool& pool, const platform::CancelToken& cancel) const;
    // The row of `source_id` under `preferred`, else under `other`; none
    // without one.
    [[nodiscard]] std::optional<naming::StateRow> read(const platform::PgPool& pool, std::string_view preferred,
                                                       std::string_view other, std::string_view source_id,
                                                       const platform::CancelToken& cancel) const;
    // How many rows any source keeps under `dest_table` (that spelling only).
    [[nodiscard]] int64_t rows_of(const platform::PgPool& pool, std::string_view dest_table,
                                  const platform::CancelToken& cancel) const;
    // Inserts or replaces the row of (dest_table, source_id), stamped now.
    void upsert(platform::PgConn& conn, const StateWrite& row, const platform::CancelToken& cancel) const;
    // `upsert` in one statement with `held`, a query run beside it, so that
    // a unit's state row and the proof of its claim cost one statement: its
    // values are the row's ($1 to $6: dest_table, source_id, cursor_col,
    // watermark, mode, last_rows) and then `held`'s, from $7.
    [[nodiscard]] std::string upsert_beside_sql(std::string_view held) const;
    // How many rows `held` gave, by that statement's answer.
    [[nodiscard]] static int64_t held_count(const platform::PgResult& answer);
    // Writes the row of `source_id` that no table's name keys (an empty
    // dest_table) holding `value`, unless this table has one: what stays
    // when a table's rows are deleted. The row carries the oids of the
    // database and of this table, so that a copy (a template copy of the
    // database, a dump restored) holds a row that is not its own, which
    // `keep` then replaces.
    void keep(platform::PgConn& conn, std::string_view source_id, std::string_view value,
              const platform::CancelToken& cancel) const;
    // The value of this table's own row of `source_id` that `keep` wrote;
    // none without one.
    [[nodiscard]] std::optional<std::string> kept(const platform::PgPool& pool, std::string_view source_id,
                                                  const platform::CancelToken& cancel) const;
    // The DELETE that clears every row of `tables` (names in `schema`, this
    // table's), under either spelling, as a refusal prints it for the
    // destination's login to run.
    [[nodiscard]] std::string printed_clear(std::string_view schema, std::span<const std::string> tables) const;
    // Deletes the rows of `source_id` under either spelling; every source's
    // rows when `source_id` is none.
    void clear(platform::PgConn& conn, std::string_view bare, std::string_view qualified,
               std::optional<std::string_view> source_id, const platform::CancelToken& cancel) const;

private:
    std::string name_;
};

// The table's definition after its name. Tables made by older definitions
// (a watermark that may not be NULL, rows without a default count) take
// every statement above alike.
[[nodiscard]] std::string_view state_columns() noexcept;

}  // namespace quarry::sink::postgres
