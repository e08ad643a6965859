#pragma once
// What a window's apply knows of its MySQL table, and how it holds the table
// while its unit's transaction writes. The working tables take the types of
// the table's columns (with the character set and collation of a text
// column), and the way the final images go in is chosen by the table's
// unique indexes; both are learned once per layout and kept by the store
// (MyTableFacts), so neither is taken on trust: each window that relies on
// them reads them again inside its transaction by a statement that opens the
// table, and the metadata lock that takes keeps them true to the commit. A
// table whose engine cannot roll back is refused before any of a window is
// sent, and so is one whose key compares more loosely than the source's.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/dest_my/key_compare.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/layout.h"
#include "core/sink/my/engine.h"
#include "core/sink/my/null_fill.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_my {

using Catalog = MyCatalog;

// Column name → its type as the destination declares it, with the character
// set and collation of a text column (a working table's column compares with
// the table's own only where both have the same collation, and the server's
// default need not be the table's), and its nullability.
[[nodiscard]] Catalog catalog_of(MyTx& unit, std::string_view short_name, const platform::CancelToken& cancel);

// The type `catalog` declares for `column` (a key column when `key`);
// refuses a column the destination lacks.
[[nodiscard]] const std::string& declared(const Catalog& catalog, const std::string& column, bool key);

// How a working table declares a column that takes the values of `column`
// (a key column when `key`): its type as the destination declares it, and
// its nullability in so many words, so that it holds exactly what is put
// into it whatever the server's defaults. A column declared without NULL is
// NOT NULL where explicit_defaults_for_timestamp is off, and a TIMESTAMP
// NOT NULL stores the current time for a NULL put into it (MariaDB does so
// even where the setting is on), without a warning; the first one without a
// default of its own also takes the current time on every update of its
// row. So every column but the key's is NULL, whatever the table's own
// says (the table applies its own rule as a row goes in from the working
// table), and a key column, never NULL, is NOT NULL, with a default of its
// own where it is a TIMESTAMP; that default is never used, every insert
// naming every column.
[[nodiscard]] std::string declaration(const Catalog& catalog, const std::string& column, bool key);

// "`k` <declaration>, ..." of the key columns.
[[nodiscard]] std::string key_definitions(const Catalog& catalog, const Layout& layout);

// "`c` <declaration>, ..., PRIMARY KEY (`k`, ...)": a working table of the
// table's rows (the final images, the working copy), made of the layout's
// columns as the destination declares them and the key as its one unique
// index. Not `CREATE ... LIKE` the table: an InnoDB temporary table takes no
// partitioning and no FULLTEXT index, LIKE of a system-versioned table keeps
// none of its indexes, and the table's other unique indexes and CHECK
// constraints would meet states of the rows the source never committed.
[[nodiscard]] std::string row_definitions(const Catalog& catalog, const Layout& layout);

// The table's unique indexes, read now (see MyUniqueIndexes).
[[nodiscard]] MyUniqueIndexes unique_indexes_of(MyTx& unit, std::string_view short_name, const Layout& layout,
                                                const platform::CancelToken& cancel);

// A window into a table whose engine cannot roll back, or into a view, is
// refused before any of it is sent (`done`: what the message says of it).
void refuse_untransactional(std::string_view table, std::string_view database, std::string_view fq,
                            const sink::mysql::TableEngine& engine,
                            std::string_view done = "Nothing of the window was applied.");

// A follow into a view, refused: its windows would write into the tables
// the view reads, which need not roll back with it. `views` are bare names
// in `database`. The remedy drops the views and clears the state of
// `tables` (as the call names them), so that the next call loads them
// afresh; with no `tables` (the database has no `_quarry_state`, so nothing
// was followed there yet), it drops the views, or follows into the table a
// view reads instead. `head` starts the message, `done` says what was done.
[[nodiscard]] Error through_view(std::string_view head, std::string_view database, std::span<const std::string> views,
                                 std::span<const std::string> tables, std::string_view done);

// The table as the unit's transaction holds it: its engine and its key
// columns' collations, and when asked for its catalogue (columns and unique
// indexes); beside it the engines of quarry's own tables in its database,
// which the unit's close writes with the window (`_quarry_state`,
// `_quarry_lease`; each that is there, by name).
struct HeldTable {
    sink::mysql::TableEngine engine;
    std::vector<ColumnCollation> key;
    Catalog catalog;
    MyUniqueIndexes unique;
    std::vector<std::pair<std::string, sink::mysql::TableEngine>> bookkeeping;
    // The columns that store something else for a NULL put into them
    // (sink/my/null_fill.h), where asked for.
    std::vector<sink::mysql::NullFilled> fills_null;
};

// Reads the table's engine and the collations of the `key` columns (and with
// `catalogue` its columns and unique indexes) inside the unit's transaction,
// by one statement that also opens the table: the metadata lock that takes
// is held to the commit, and no ALTER TABLE completes while another
// transaction holds it, so what this reads stays true for every statement
// the unit sends after it, however long ago the facts a working table was
// made by were learned. Each window that writes reads at least the engine
// and the key: a table converted, or a key loosened, since the last window
// is refused by the next (`refuse_held`). The same statement reads the
// engines of quarry's own tables and opens `_quarry_state` (the unit's
// `begin` has opened `_quarry_lease` already), so that neither is converted
// between this read and the commit that writes the window's position and
// proves its claims: a conversion since the call's start is refused too.
// It opens the table and `_quarry_state` for writing (`FOR UPDATE` over no
// row, which locks no row), the metadata locks the window's writes and its
// state write need: a lock only for reading would have to grow there, and a
// DBA's OPTIMIZE or ALTER TABLE queued between the two would make the server
// end the window as a deadlock's victim.
// Where the source's columns may hold NULL (`nullable`), the same statement
// reads the table's columns that store something else for one.
[[nodiscard]] HeldTable hold_table(MyTx& unit, std::string_view short_name, std::string_view fq,
                                   const Layout& layout, bool catalogue, std::span<const SourceKey> key,
                                   std::span<const std::string> nullable, const platform::CancelToken& cancel);

// Refuses a window into the held table before any of it is sent: an engine
// that cannot roll back, the table's or that of quarry's own tables (or a
// view in the place of one of those, whose rows land in tables that need
// not roll back), or a key that compares more loosely than the source
// compares `key` (the comparison the call's start accepted; see
// key_compare.h), or a column that stores something else for a NULL where
// the source's may hold one (`nullable`, as the call's start found them).
void refuse_held(MyTx& unit, std::string_view table, std::string_view fq, const HeldTable& held,
                 std::span<const SourceKey> key, std::span<const std::string> nullable,
                 const platform::CancelToken& cancel);

// Of `filled`, the columns the source's `nullable` names (whatever their
// letter case, as the server compares column names).
[[nodiscard]] std::vector<sink::mysql::NullFilled> null_filled_of(std::span<const sink::mysql::NullFilled> filled,
                                                                  std::span<const std::string> nullable);

// InvalidInput "log_based: {table}: …" refusing `filled` of `table`
// (`database`.`short_name` at the destination), with the ALTER TABLE that
// makes them take NULL, read on `conn`; `done` says what was applied.
[[nodiscard]] Error null_filled_error(platform::MyConn& conn, std::string_view database, std::string_view table,
                                      std::string_view short_name, std::span<const sink::mysql::NullFilled> filled,
                                      std::string_view done, const platform::CancelToken& cancel);

// The first column whose declared type differs between two catalogues,
// described; empty when they agree.
[[nodiscard]] std::string changed_column(const Catalog& was, const Catalog& now);

}  // namespace quarry::logbased::dest_my
