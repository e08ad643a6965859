#pragma once
// Whether a MySQL table's storage engine can roll back. Every run that
// changes an existing table in more than one statement relies on it: an
// append's INSERT ... SELECT commits with the table's watermark, a follow's
// window with its position. On an engine that cannot (Aria, MyISAM, MEMORY),
// a failure part-way keeps what the statements before it did while the
// watermark or position stays behind: the next run adds those rows again, or
// replays a window onto a table the source never had.

#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry::sink::mysql {

struct TableEngine {
    std::string name;  // as the catalogue names it: "InnoDB", "Aria"
    bool rolls_back = true;
    // A view, which has no engine of its own: the rows written through it
    // land in its base tables, whatever their engines.
    bool view = false;
    // A system-versioned table, which keeps its rows' history and refuses
    // TRUNCATE TABLE.
    bool keeps_history = false;
};

// Whether the engine `name` rolls back: InnoDB does, and of any other the
// server says. No name (a view has none): nothing to refuse here. Throws
// platform::MyError.
[[nodiscard]] bool engine_rolls_back(platform::MyConn& conn, std::string_view name,
                                     const platform::CancelToken& cancel);

// The table's engine and kind, for `table_schema = ?` and `table_name = ?`.
inline constexpr std::string_view kEngineSql =
    "SELECT engine, table_type FROM information_schema.tables WHERE table_schema = ? AND table_name = ?";

// The engine of `database`.`table` (kEngineSql); none when there is no such
// table.
// Throws platform::MyError.
[[nodiscard]] std::optional<TableEngine> table_engine(platform::MyConn& conn, std::string_view database,
                                                      std::string_view table, const platform::CancelToken& cancel);

// The same, read inside the caller's transaction by a statement that also
// opens the table (`fq`, quoted): the metadata lock that takes is held to
// the transaction's end, and no ALTER TABLE (nor a view put in the table's
// place) completes meanwhile, so the answer holds for every statement the
// transaction sends after it. Throws platform::MyError.
[[nodiscard]] std::optional<TableEngine> held_table_engine(platform::MyConn& conn, std::string_view database,
                                                           std::string_view table, std::string_view fq,
                                                           const platform::CancelToken& cancel);

// "the table's engine is {engine}, which cannot roll back — {risk}. {done}
// Convert it with ALTER TABLE {fq} ENGINE=InnoDB and run again": `risk` says
// what a failure part-way would leave, `done` what has been done so far.
[[nodiscard]] std::string cannot_roll_back(std::string_view fq, std::string_view engine, std::string_view risk,
                                           std::string_view done);

}  // namespace quarry::sink::mysql
