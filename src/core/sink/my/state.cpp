// The MySQL destination's incremental state: the `_quarry_state` table, what
// an append resumes from, and the checks before it.

#include <charconv>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/plan.h"
#include "core/common/state_row.h"
#include "core/sink/my/null_fill.h"
#include "core/sink/my/sink.h"
#include "core/sink/my/state_table.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;

namespace {

// Takes the whole text or nothing: NULL, an empty text, a minus sign, trailing characters and a
// number above 64 bits all give 0. The leading plus is cut first because from_chars doesn't accept
// one, so "+12" gives 12 and "12a" gives 0. Callers in this file only compare the result with 0.
uint64_t count_of(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

// Quotes and backslashes inside a name are escaped, so the borders between names stay readable in
// an error: the names a and b"c come out as ["a", "b\"c"].
std::string render_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out.push_back('"');
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    return out + "]";
}

// Folds only A to Z, whatever the locale; bytes of other letters must match exactly.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Both names are bound as values, so they need no quoting here. A view counts too, since
// information_schema.tables lists views beside base tables.
bool MySqlSink::table_exists(std::string_view name, const platform::CancelToken& cancel) const {
    return count_of(scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                           {shared.database, name}, cancel)) != 0;
}

// The order by ordinal_position matters: dest_state compares these columns with the plan's by
// position, and refuse_null_filled pairs the two by index.
std::vector<MyTableColumn> MySqlSink::dest_columns(const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared.conn(cancel);
    std::vector<MyTableColumn> out;
    try {
        const auto rows = conn->query("SELECT column_name, column_type, " + std::string(mysql::kFillsNullSql) +
                                          " FROM information_schema.columns WHERE table_schema = ? AND "
                                          "table_name = ? ORDER BY ordinal_position",
                                      {shared.database, table}, check_of(cancel));
        for (const auto& row : rows) {
            // A missing or NULL cell reads as empty text, so fills_null is set only when the
            // server answered exactly "1".
            const auto cell = [&](size_t i) { return row.size() > i ? row[i].value_or("") : std::string(); };
            out.push_back({cell(0), cell(1), cell(2) == "1"});
        }
    } catch (const MyError& e) {
        throw Error::transfer("mysql columns: " + std::string(e.what()));
    }
    return out;
}

// The lookup compares the check's text exactly with json_valid over the backtick-quoted column, so
// a check that is worded differently isn't found.
bool MySqlSink::json_checked(std::string_view column, const platform::CancelToken& cancel) const {
    const std::string clause = "json_valid(" + dialect::mysql::my_ident(column) + ")";
    try {
        return count_of(scalar("SELECT COUNT(*) FROM information_schema.check_constraints WHERE constraint_schema = ? "
                               "AND table_name = ? AND check_clause = ?",
                               {shared.database, table, clause}, cancel)) != 0;
    } catch (const Error&) {
        // A server without this view (MySQL before 8.0.16) has a JSON type of its own.
        return false;
    }
}

void MySqlSink::refuse_null_filled(std::span<const MyTableColumn> dest, const TablePlan& plan,
                                   const platform::CancelToken& cancel) const {
    std::vector<mysql::NullFilled> filled;
    // Pairs the two lists by index, which holds only because dest_state has already refused a
    // table whose column names or order differ. A column counts when the table would replace a
    // NULL and the source may deliver one.
    for (size_t i = 0; i < dest.size() && i < plan.columns.size(); ++i)
        if (dest[i].fills_null && plan.columns[i].nullable) filled.push_back({dest[i].name, dest[i].type});
    // The usual case ends here, before a connection is taken from the pool.
    if (filled.empty()) return;
    platform::MyPooledConn conn = shared.conn(cancel);
    std::string said;
    try {
        said = mysql::null_filled(*conn, shared.database, table, filled, "Nothing has been created or copied yet.",
                                  cancel);
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql query [SHOW CREATE TABLE]: ", e);
    }
    throw Error::invalid_input("mode='append' into " + fq(table) + " cannot append. " + said);
}

void MySqlSink::refuse_mode(Mode mode) {
    refuse_merge(mode, "MySQL", "use append");
}

// Answers where an append resumes. The result is no watermark and false without a table, no
// watermark and true for an empty one, and otherwise what resolve_watermark makes of the stored
// value and the table's own maximum. The refusals come before any of the table's rows are read.
DestState MySqlSink::dest_state(std::string_view cursor, std::string_view source, TablePlan& plan, Mode mode,
                                const platform::CancelToken& cancel) {
    refuse_mode(mode);
    // Kept for the end of the run: write_state and write_state_on do nothing unless both source_id
    // and cursor_col are set, and they store state_mode in the row.
    source_id = std::string(source);
    cursor_col = std::string(cursor);
    state_mode = "append";
    staged_.look_again();

    // Before the table's columns and the state row are read.
    const bool exists = table_exists(table, cancel);
    refuse_lacking(mode, !exists, cancel);
    if (!exists) {
        // A first load: the run continues as a replace whose swap drops no
        // table, so a table created meanwhile by someone else is refused, not lost.
        staged_.found_no_table();
        return DestState{std::nullopt, false};
    }

    const auto dest = dest_columns(cancel);
    std::vector<std::string> dest_names, src_names;
    for (const MyTableColumn& c : dest) dest_names.push_back(c.name);
    for (const ColumnPlan& c : plan.columns) src_names.push_back(c.name);
    // Order and letter case count as well as the names: a table with id, at is refused for a
    // source with at, id.
    if (dest_names != src_names) {
        throw Error::invalid_input("destination columns " + render_names(dest_names) + " don't match the source " +
                                   render_names(src_names) + " — run once with mode='replace' to realign");
    }
    // Type texts are compared only when the source speaks MySQL's types too; another dialect's
    // names would differ even for matching columns.
    if (plan.types == TypeDialect::MySql) {
        for (size_t i = 0; i < dest.size(); ++i) {
            const ColumnPlan& c = plan.columns[i];
            std::string src_type = c.native.value_or(c.udt);
            // The catalogue's column_type carries no character set, so a source text such as
            // "varchar(20) CHARACTER SET latin1" is cut to "varchar(20)" before the comparison. A
            // COLLATE after it goes too.
            const size_t cut = src_type.find(" CHARACTER SET ");
            if (cut != std::string::npos) src_type.resize(cut);
            if (!iequal(dest[i].type, src_type)) {
                throw Error::invalid_input("destination column " + dest[i].name + " is " + dest[i].type +
                                           " but the source delivers " + src_type +
                                           " — run once with mode='replace' to realign the schema");
            }
        }
    }
    refuse_null_filled(dest, plan, cancel);

    // The state table is created only when a state is written, so it may not exist yet, and
    // selecting from it then would fail.
    const bool has_state = table_exists("_quarry_state", cancel);
    std::optional<std::string> stored;
    if (has_state) {
        const std::optional<naming::StateRow> row = state_row(source, cancel);
        stored = staged_.resume_point(table, cursor, row);
    }

    // An empty table resumes from nothing even when a state row has a watermark: with "500" stored
    // and no rows left, the value is dropped here and the load starts from the beginning.
    if (count_of(scalar("SELECT COUNT(*) FROM " + fq(table), cancel)) == 0) return DestState{std::nullopt, true};
    // MAX runs on the column's own type and only its result becomes text. Casting first would
    // compare strings, where "9" is above "10". The result is NULL when each row's cursor is NULL.
    const std::optional<std::string> data_max =
        scalar("SELECT CAST(MAX(" + dialect::mysql::my_ident(cursor) + ") AS CHAR) FROM " + fq(table), cancel);

    // Asked only when this source has no stored value to resume from: whether the state table has
    // rows for this destination table under any source.
    bool others = false;
    if (!stored && has_state) {
        others = count_of(scalar(
                     "SELECT COUNT(*) FROM " + mysql::StateTable(shared.database).name() + " WHERE dest_table = ?",
                     {table}, cancel)) != 0;
    }
    // Stays false for the four date and time types, and also when no plan column has exactly the
    // cursor's name.
    bool numeric = false;
    for (const ColumnPlan& c : plan.columns) {
        if (c.name == cursor) {
            numeric = c.udt != "date" && c.udt != "datetime" && c.udt != "timestamp" && c.udt != "timestamptz";
            break;
        }
    }
    return DestState{resolve_watermark(std::move(stored), data_max, others, numeric, table, source), true};
}

// Looks under two keys, the bare table name and "database.table". For orders in shop, a row under
// "orders" wins over one under "shop.orders"; write_state_on writes the bare form.
std::optional<naming::StateRow> MySqlSink::state_row(std::string_view source,
                                                     const platform::CancelToken& cancel) const {
    const std::string qualified = shared.database + "." + table;
    const mysql::StateTable state(shared.database);
    platform::MyPooledConn conn = shared.conn(cancel);
    try {
        return state.read(*conn, table, qualified, source, cancel);
    } catch (const MyError& e) {
        throw Error::transfer("mysql query [" + state.read_sql() + "]: " + e.what());
    }
}

std::string my_state_table(std::string_view database) { return mysql::StateTable(database).name(); }

std::string my_state_table_ddl(std::string_view database, bool fold_case) {
    return mysql::StateTable(database).ddl(fold_case);
}

void MySqlSink::ensure_state_table(const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared.conn(cancel);
    // Holds the text of the statement under way, so that the error names the right one: the
    // settings query until fold_case returns, the CREATE TABLE after it.
    std::string ddl = "SELECT @@lower_case_table_names";
    try {
        ddl = my_state_table_ddl(shared.database, shared.fold_case(*conn, cancel));
        (void)conn->exec(ddl, check_of(cancel));
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql exec [" + ddl + "]: ", e);
    }
}

// ensure_state_table gives its pooled connection back before the next is taken, so this call holds
// one at a time.
void MySqlSink::write_state(std::string_view watermark, uint64_t rows, const platform::CancelToken& cancel) const {
    if (!source_id || !cursor_col) return;
    ensure_state_table(cancel);
    platform::MyPooledConn conn = shared.conn(cancel);
    write_state_on(*conn, watermark, rows, cancel);
}

// Doesn't create the state table, which must exist by now: in MySQL a CREATE TABLE commits the
// open transaction, and the caller's rows would then be committed apart from their watermark.
void MySqlSink::write_state_on(platform::MyConn& conn, std::string_view watermark, uint64_t rows,
                               const platform::CancelToken& cancel) const {
    // Repeats write_state's test because callers with a transaction of their own come here
    // directly.
    if (!source_id || !cursor_col) return;
    const mysql::StateTable state(shared.database);
    try {
        state.upsert(conn, {table, *source_id, *cursor_col, watermark, state_mode, rows}, cancel);
    } catch (const MyError& e) {
        throw Error::transfer("mysql exec [" + state.upsert_sql() + "]: " + e.what());
    }
}

}  // namespace quarry::sink
