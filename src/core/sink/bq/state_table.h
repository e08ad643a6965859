#pragma once
// The `_quarry_state` table of one BigQuery dataset: where the bulk loads of
// a table in that dataset and the change-capture runs into it keep their
// state rows, written by one statement form (a DML INSERT, which a change
// store runs inside its fenced scripts and a bulk load as a script of its
// own). The table is append-only: readers take the newest row of a (table,
// source) pair after the table's newest replace barrier (source "*"), and
// every time is BigQuery's, never the local clock.
//
// Values go into the texts through `sql_str`, bytes that are not UTF-8
// replaced; the table's name is a full name whose parts passed `bq_ident`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sink/bq/conn.h"

namespace quarry::sink::bigquery {

// One state row as a write gives it.
struct StateWrite {
    std::string_view dest_table;
    std::string_view source_id;
    std::optional<std::string_view> cursor_col;
    std::optional<std::string_view> watermark;
    std::string_view mode;
    uint64_t last_rows = 0;
    // Stamped a millisecond before the statement's time: a replace barrier
    // that the rows written with it must follow.
    bool before = false;
};

class StateTable {
public:
    // The table of `state_fq`, a full name as `BqConn::fq` gives it.
    explicit StateTable(std::string state_fq) : name_(std::move(state_fq)) {}
    // The table of the connection's dataset.
    [[nodiscard]] static StateTable of(const BqConn& conn) { return StateTable(conn.state_fq()); }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // The seven fields: dest_table, source_id, cursor_col, watermark, mode,
    // last_rows, synced_at.
    [[nodiscard]] static Json fields();

    // One INSERT of the rows, each stamped with the statement's time.
    [[nodiscard]] std::string insert_sql(std::span<const StateWrite> rows) const;
    // Deletes the rows of (dest_table, source_id).
    [[nodiscard]] std::string clear_sql(std::string_view dest_table, std::string_view source_id) const;

    // Creates the table of the connection's dataset where it is missing (one
    // made meanwhile by another run serves as well).
    static void create(const BqConn& conn, const platform::CancelToken& cancel);
    // Runs the INSERT of the rows as a script of its own.
    void append(const BqConn& conn, std::span<const StateWrite> rows, const platform::CancelToken& cancel) const;

private:
    std::string name_;
};

}  // namespace quarry::sink::bigquery
