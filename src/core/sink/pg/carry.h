#pragma once
// What a PostgreSQL replace carries from the old table to the new one
// (internal to the PostgreSQL destination).
//
// Everything that can fail on the new rows, or take long, is built on the
// staging table after the load and before the swap: NOT NULL, CHECK, keys,
// foreign keys and indexes, under working names where a name is a relation
// name (indexes and sequences share the schema's namespace with the old
// table's). The swap itself is one transaction of catalogue changes: it
// re-owns sequences, drops the old table, renames the staging table and the
// working names, and re-attaches what refers to the table by name or lives
// outside it (grants, row-level security, triggers, publications, comments).
// A failure anywhere before its commit leaves the old table as it was.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sink/pg/names.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::sink::postgres {

struct CarryStep {
    std::string what;  // the definition, as the user knows it: "primary key orders_pkey"
    std::string sql;
};

struct PgCarry {
    // Source columns the destination computes: name and the clause that
    // follows the column's type in the staging table's definition.
    std::vector<std::pair<std::string, std::string>> generated;
    // Statements run one by one on the staging table after the load.
    std::vector<CarryStep> build;
    // Statements of the swap transaction while the old table still exists.
    std::vector<CarryStep> before_drop;
    // Statements of the swap transaction once the new table has its name.
    std::vector<CarryStep> after_rename;

    [[nodiscard]] bool empty() const noexcept {
        return generated.empty() && build.empty() && before_drop.empty() && after_rename.empty();
    }
};

// The names a capture works with.
struct CarryNames {
    std::string target;   // the destination as the caller's quoted path
    std::string staging;  // the staging table, schema-qualified and quoted
    std::string schema;   // the destination's schema, unquoted
    std::string table;    // the destination's bare name, unquoted
    std::string token;    // the run token: working names carry it, so they never collide
};

// Refuses (InvalidInput), before any row moves, a destination whose swap
// could not keep what depends on it: a partitioned table, a partition or an
// inheritance member, other tables' foreign keys to it, and sequences of its
// that a swap would drop while other objects use them. `columns`: the
// source's column names, which the new table will have.
void refuse_unswappable(const platform::PgPool& pool, const CarryNames& names, const std::vector<std::string>& columns,
                        const platform::CancelToken& cancel);

// What the old table has that the new one must keep. Throws Transfer
// "capture {what}: {driver error}".
[[nodiscard]] PgCarry capture_carry(const platform::PgPool& pool, const CarryNames& names,
                                    const std::vector<std::string>& columns, const platform::CancelToken& cancel);

// A merge that creates its table: the source key, added on the staging table
// before the swap and named as PostgreSQL would name it on the final table
// (a name no relation of the schema has) from the table's name as `kept`.
// Throws Transfer "name the source's primary key: {}".
[[nodiscard]] PgCarry bootstrap_key(const platform::PgPool& pool, const CarryNames& names, const PgKeptName& kept,
                                    const std::vector<std::string>& key, const platform::CancelToken& cancel);

// A SQL string literal of `text` (E'' form: right whatever
// standard_conforming_strings says).
[[nodiscard]] std::string quote_literal(std::string_view text);

}  // namespace quarry::sink::postgres
