#pragma once
// The `_quarry_state` table of one MySQL database: where the bulk loads of a
// table in that database and the change-capture runs into it keep their
// state rows, under one definition and one set of statements.
//
// A row is keyed by (dest_table, source_id); a table's rows may be stored
// under its bare or its database-qualified name, and each reader says which
// it prefers. The statements throw platform::MyError; each caller words the
// failure (the texts below are what a message may quote).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/state_row.h"
#include "core/sink/my/sink.h"
#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry::sink::mysql {

// One state row as a write gives it.
struct StateWrite {
    std::string_view dest_table;
    std::string_view source_id;
    std::string_view cursor_col;
    std::string_view watermark;
    std::string_view mode;
    uint64_t last_rows = 0;
};

class StateTable {
public:
    explicit StateTable(std::string_view database);

    // The quoted database, "." and the quoted `_quarry_state`.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // CREATE TABLE IF NOT EXISTS with the table's definition, its keys
    // comparing as the server compares table names (bookkeeping_keys.h):
    // without regard to letter case where it folds them (`fold_case`).
    [[nodiscard]] std::string ddl(bool fold_case) const;
    [[nodiscard]] std::string read_sql() const;
    [[nodiscard]] std::string upsert_sql() const;
    // Deletes a table's rows: of one source, or of every source.
    [[nodiscard]] std::string clear_sql(bool of_one_source) const;

    // Creates the table where it is missing, its keys as ddl says for the
    // server `shared` reaches.
    void create(const MySqlShared& shared, platform::MyConn& conn, const platform::CancelToken& cancel) const;
    // The row of `source_id` under `preferred`, else under `other`.
    [[nodiscard]] std::optional<naming::StateRow> read(platform::MyConn& conn, std::string_view preferred,
                                                       std::string_view other, std::string_view source_id,
                                                       const platform::CancelToken& cancel) const;
    // Inserts or replaces the row of (dest_table, source_id), stamped now (UTC).
    void upsert(platform::MyConn& conn, const StateWrite& row, const platform::CancelToken& cancel) const;
    // The same, only while the claim `held_from` names holds (a "FROM …
    // WHERE …" of one row, LeaseTable::held_from, bound to `key` and
    // `token`): whether it did and the row was written.
    [[nodiscard]] bool upsert_held(platform::MyConn& conn, const StateWrite& row, std::string_view held_from,
                                   std::string_view key, std::string_view token,
                                   const platform::CancelToken& cancel) const;
    // Writes the row of `source_id` that no table's name keys (an empty
    // dest_table) holding `value`, unless there is one: what stays when a
    // table's rows are deleted.
    void keep(platform::MyConn& conn, std::string_view source_id, std::string_view value,
              const platform::CancelToken& cancel) const;
    // The DELETE that clears every row of `tables`, each under its name as
    // given and its name after the database's, as a refusal prints it.
    [[nodiscard]] std::string printed_clear(std::span<const std::string> tables) const;
    // Deletes the rows under `dest_table`: those of `source_id`, or every
    // source's when it is none.
    void clear(platform::MyConn& conn, std::string_view dest_table, std::optional<std::string_view> source_id,
               const platform::CancelToken& cancel) const;

private:
    std::string name_;
};

}  // namespace quarry::sink::mysql
