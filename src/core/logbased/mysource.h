#pragma once
// The MySQL change source's dealings with the server outside the binlog
// stream: the settings change capture needs, the current binlog coordinates
// and their one-number watermark, each table's columns from the catalog and
// the layouts built from them, and the server's identity.
//
// Every statement runs on the group's control pool, one at a time; nothing
// here writes to the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logbased/binlog_statement.h"
#include "core/logbased/layout.h"
#include "core/logbased/members.h"
#include "core/logbased/schema_check.h"
#include "core/wire/my/mybinlog.h"
#include "platform/cancel_check.h"
#include "platform/mysql.h"

namespace quarry::platform {
class MyPool;
}

namespace quarry::logbased::mysource {

// The state of one binlog dump that outlives its windows. Table names are
// always "schema.table".
struct MySession {
    // The binlog file being read: the resume file at first, then the target
    // of every rotation.
    std::string file;
    // Table maps by id and, in `binlog.schemas`, the catalog's schema per table.
    wire::mybinlog::BinlogState binlog;
    // The group's members: qualified name → key column names in key order.
    KeyMap tracked;
    // Built once per table until a schema change clears them with the schemas.
    std::unordered_map<std::string, std::shared_ptr<const Layout>> layouts;
    // The server compares table and database names without regard to case
    // (lower_case_table_names is 1 or 2).
    bool fold_case = false;
    // The destination holds no zero dates: its bulk load writes them as NULL.
    bool zero_dates_null = false;
    // The destination's text holds no NUL character.
    bool nul_refused = false;
    // The executable comments the server runs.
    Gate gate;
    // Which statement reads the server's binlog position (master_position).
    size_t position_form = 0;
    // Per table whose catalog is held: the server's log position when it was
    // read. A definition change logged at or before it is in that catalog,
    // so the changes read under it before that statement may be misread.
    std::unordered_map<std::string, uint64_t> read_at;
    // Per such table: every table map of it since carried column names
    // (binlog_row_metadata=FULL), all matched with the catalog.
    std::unordered_map<std::string, bool> named;
    // The members' columns at the destination, by tracked name (none: not checked).
    const std::unordered_map<std::string, std::vector<DestColumn>>* dest_columns = nullptr;

    MySession() = default;
    explicit MySession(std::string resume_file) : file(std::move(resume_file)) {}
    // A session over the group's members, each tracked under its qualified name.
    MySession(std::string resume_file, std::span<const myrun::MyCtx> members) : file(std::move(resume_file)) {
        for (const myrun::MyCtx& m : members) track(m.qualified, m.keys);
    }

    // A later member of the same name replaces an earlier one.
    void track(std::string qualified, std::vector<std::string> keys) {
        tracked.insert_or_assign(std::move(qualified), std::move(keys));
    }

    // The tracked name of the member a statement or event names as
    // schema.table, compared as the server compares names; none for a table
    // that is no member.
    [[nodiscard]] const std::string* member(std::string_view schema, std::string_view table) const;
};

// One statement's rows, for the checks that are written over any server
// (tests answer with recorded rows). Throws platform::MyError.
using Query = std::function<std::vector<platform::MyTextRow>(std::string_view sql)>;

// The Query of `pool`: each statement on a connection of its own while it runs.
[[nodiscard]] Query pool_query(const platform::MyPool& pool, platform::CancelCheck cancelled = {});

// What the precheck read of the server besides its settings.
struct ServerFacts {
    std::string version;
    // The server compares table names without regard to case: its
    // lower_case_table_names is not 0. A server that does not say counts as exact.
    bool fold_case = false;
    // The coordinates statement to ask first (master_position's `form`):
    // MariaDB knows only the second.
    size_t position_form = 0;
};

// The statement that reads the server's version and name folding, the
// precheck's first.
inline constexpr std::string_view kVersionSql = "SELECT VERSION(), CAST(@@lower_case_table_names AS CHAR)";

// Refuses (InvalidInput) a server whose binlog change capture cannot follow
// faithfully: logging off, not ROW, not FULL images, compressed events, JSON
// diffs; a setting that cannot be read is Transfer. Returns what it read of
// the server besides.
ServerFacts precheck(const Query& query);
ServerFacts precheck(const platform::MyPool& pool, const platform::CancelCheck& cancelled = {});

// The server's current binlog file and position.
[[nodiscard]] std::pair<std::string, uint32_t> master_position(const Query& query);
[[nodiscard]] std::pair<std::string, uint32_t> master_position(const platform::MyPool& pool,
                                                               const platform::CancelCheck& cancelled = {});
// The same, asking form `form` (0 or 1 of the two statements) first and
// leaving it at the one that answered.
[[nodiscard]] std::pair<std::string, uint32_t> master_position(const Query& query, size_t& form);
[[nodiscard]] std::pair<std::string, uint32_t> master_position(const platform::MyPool& pool, size_t& form,
                                                               const platform::CancelCheck& cancelled = {});

// A binlog position as one number: the file's number in the high 32 bits,
// the position in the low. A name without a readable number counts as 0.
[[nodiscard]] uint64_t pack_pos(std::string_view file, uint32_t position) noexcept;
// "{prefix}.{number}", the number zero-padded to six digits at least.
[[nodiscard]] std::string file_name(std::string_view prefix, uint64_t number);

// The table's columns in ordinal order. A missing table (refused as
// source::mysql::table_not_found: it may be hidden from the login) and a
// column change capture cannot reproduce (a string outside UTF-8 and ASCII,
// MySQL's binary JSON) are InvalidInput; a failed catalog read is Transfer.
[[nodiscard]] wire::mybinlog::TableSchema fetch_schema(const platform::MyPool& pool, std::string_view schema,
                                                       std::string_view table,
                                                       const platform::CancelCheck& cancelled = {});
// A table's columns and its schema and table names as the server stores them.
struct CatalogTable {
    std::string schema;
    std::string table;
    wire::mybinlog::TableSchema columns;
    std::vector<std::string> nullable;  // the columns that may hold NULL
};
// The same read, with the stored names: a server that folds names
// (lower_case_table_names) logs the stored spelling in its table maps,
// whatever spelling the call used.
[[nodiscard]] CatalogTable fetch_table(const platform::MyPool& pool, std::string_view schema, std::string_view table,
                                       const platform::CancelCheck& cancelled = {});
// What fetch_schema makes of the catalog rows it read (name, key, column type,
// data type, character set, place in the primary key).
[[nodiscard]] wire::mybinlog::TableSchema schema_from_rows(std::string_view schema, std::string_view table,
                                                           std::span<const platform::MyTextRow> rows);

[[nodiscard]] bool charset_is_utf8_compatible(std::string_view name) noexcept;
// The labels of an enum(...) or set(...) column type in order; none for any
// other type, or when the list is not closed.
[[nodiscard]] wire::mybinlog::Labels enum_set_labels(std::string_view column_type);
// The PostgreSQL type id a column of this catalog data type is loaded as,
// where the change's text form depends on it; 0 for the rest.
[[nodiscard]] uint32_t type_id_of(std::string_view data_type, bool is_unsigned) noexcept;

// The shared layout of a tracked table, "schema.table"; its catalog is read
// at most once per session between two schema changes.
[[nodiscard]] std::shared_ptr<const Layout> layout_for(MySession& session, const platform::MyPool& pool,
                                                       std::string_view name,
                                                       const platform::CancelCheck& cancelled = {});

// The executable comments the server runs, from its VERSION().
[[nodiscard]] Gate server_gate(const platform::MyPool& pool, const platform::CancelCheck& cancelled = {});
// The same from a VERSION() already read.
[[nodiscard]] Gate server_gate(std::string_view version);

// "uuid:{server_uuid}", or "id:{server_id}" where the server has no uuid.
[[nodiscard]] std::string server_identity(const Query& query);
[[nodiscard]] std::string server_identity(const platform::MyPool& pool, const platform::CancelCheck& cancelled = {});
// The 64-bit FNV-1a hash of the identity text; never 0.
[[nodiscard]] uint64_t identity_value(std::string_view identity) noexcept;

}  // namespace quarry::logbased::mysource
