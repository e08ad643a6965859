// What a MySQL destination refuses before any row moves: whatever would make
// the run fail only at its end, when the new rows may already be published
// or the working tables can no longer be removed.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/listed.h"
#include "core/sink/my/engine.h"
#include "core/sink/my/privileges.h"
#include "core/sink/my/sink.h"
#include "core/sink/refusal.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;

void refuse_append_into(std::string_view target, const mysql::TableEngine& engine, std::string_view done) {
    if (engine.view)
        throw Error::invalid_input(
            "mode='append' into " + std::string(target) +
            " cannot append: it is a view, and an append through a view writes into the tables the view reads, "
            "which need not roll back with it: one that failed part-way could leave part of its rows there while "
            "its watermark stayed behind them. " +
            std::string(done) + " Append into the table the view reads (dest_table=…), or drop the view first.");
    if (!engine.rolls_back)
        throw Error::invalid_input(
            "mode='append' into " + std::string(target) + " cannot append: " +
            mysql::cannot_roll_back(target, engine.name,
                                    "an append that failed part-way would leave part of its rows in the table while "
                                    "its watermark stayed behind them, and the next run would add them again",
                                    done));
}

void MySqlSink::refuse_lacking(Mode asked, bool first_load, const platform::CancelToken& cancel) {
    if (lacking_checked_) return;
    // A first append loads the table as a replace does; it is refused as the
    // append it was asked to be, for what its first load and the appends
    // after it need.
    mysql::RunUse use = mysql::RunUse::Replace;
    if (asked == Mode::Append) use = first_load ? mysql::RunUse::AppendFirstLoad : mysql::RunUse::Append;
    mysql::refuse_lacking(shared, use, "mode='" + std::string(mode_keyword(asked)) + "' into " + fq(table), {},
                          cancel);
    lacking_checked_ = true;
}

void MySqlSink::refuse_before_load(Mode mode, const platform::CancelToken& cancel) {
    const std::string target = fq(table);
    // An append has been checked by dest_state, before it read anything.
    refuse_lacking(mode, staged_.first_load(), cancel);

    platform::MyPooledConn conn = shared.conn(cancel);
    const platform::CancelCheck check = check_of(cancel);
    std::string step;
    try {
        if (mode == Mode::Append && !staged_.first_load()) {
            // A replace swaps in a table of its own making; an append adds to this one.
            step = std::string(mysql::kEngineSql);
            const std::optional<mysql::TableEngine> engine = mysql::table_engine(*conn, shared.database, table, cancel);
            if (engine) refuse_append_into(target, *engine, "Nothing has been created or copied yet.");
        }
        if (mode != Mode::Replace || staged_.first_load()) return;

        step = "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
        const auto kind = conn->query(step, {shared.database, table}, check);
        if (kind.empty() || kind[0].empty()) return;  // no table yet: nothing to swap out
        if (kind[0][0].value_or("") == "VIEW") {
            throw Error::invalid_input(
                swap_refusal_head(target) +
                "it is a view, and a replace would rename the view away and publish a table under its name." +
                std::string(kNothingCopiedYet) +
                " Load into a table of another name (dest_table=…) and let the view read that, or drop the view "
                "first.");
        }

        step =
            "SELECT CONSTRAINT_NAME, CONSTRAINT_SCHEMA, TABLE_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS "
            "WHERE UNIQUE_CONSTRAINT_SCHEMA = ? AND REFERENCED_TABLE_NAME = ? AND NOT (CONSTRAINT_SCHEMA = ? AND "
            "TABLE_NAME = ?) ORDER BY 2, 3, 1";
        std::vector<std::string> fks;
        for (const auto& row : conn->query(step, {shared.database, table, shared.database, table}, check)) {
            if (row.size() < 3) continue;
            fks.push_back(dialect::mysql::my_ident(row[0].value_or("")) + " on " +
                          my_fq(row[1].value_or(""), row[2].value_or("")));
        }
        if (!fks.empty()) {
            throw Error::invalid_input(
                swap_refusal_head(target) + "foreign key " + listed(fks) + (fks.size() == 1 ? " refers" : " refer") +
                " to it, and no swap can keep a table that other tables check their rows against." +
                std::string(kNothingCopiedYet) +
                " Drop the foreign key(s) before the transfer and add them back after it (ALTER TABLE … ADD "
                "FOREIGN KEY), or use mode='append', which never drops the table.");
        }
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql query [" + step + "]: ", e);
    }
}

}  // namespace quarry::sink
