// The PostgreSQL destination's incremental state: the `_quarry_state` table
// of the destination's schema, the watermark an append or merge resumes
// from, and the state row that finalization writes with the rows.
#include <algorithm>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/state_row.h"
#include "core/sink/pg/sql.h"
#include "core/sink/pg/sink.h"
#include "core/sink/pg/state_table.h"

namespace quarry::sink {

using dialect::postgres::quote_ident;
using platform::check_of;
using platform::PgError;
using postgres::step_failed;

namespace {

// `["a", "b"]`: the names in double quotes, for the column refusal.
std::string name_list(const std::vector<std::string>& names) {
    return "[" + postgres::join_mapped(names, ", ", [](const std::string& n) { return "\"" + n + "\""; }) + "]";
}

// The names of `of` that `in` lacks, in the order of `of`.
std::vector<std::string> missing_from(const std::vector<std::string>& of, const std::vector<std::string>& in) {
    // A name that occurs twice in `of` comes out twice, since each entry is looked up separately.
    // An empty result means that `in` covers every name, whatever the order.
    std::vector<std::string> out;
    for (const std::string& n : of) {
        if (std::find(in.begin(), in.end(), n) == in.end()) out.push_back(n);
    }
    return out;
}

// An append or merge writes the source's columns into the destination's as
// they stand; one that does not line up is refused, with what the remedy
// would cost: a replace takes the source's columns and the data of any
// column only the destination has goes with it.
[[noreturn]] void refuse_misaligned(const std::vector<std::string>& dest_cols,
                                    const std::vector<std::string>& src_cols) {
    auto listed = [](const std::vector<std::string>& names) {
        return postgres::join_mapped(names, ", ", [](const std::string& n) { return "\"" + n + "\""; });
    };
    // `extra` and `lacking` are the two directions of one difference. `extra` is used twice: for
    // the detail, and for the closing warning, because those are the columns a replace would lose.
    const std::vector<std::string> extra = missing_from(dest_cols, src_cols);
    const std::vector<std::string> lacking = missing_from(src_cols, dest_cols);
    std::string detail;
    if (!extra.empty()) detail += "the destination has " + listed(extra) + ", which the source lacks";
    if (!lacking.empty()) {
        if (!detail.empty()) detail += "; ";
        detail += "the source has " + listed(lacking) + ", which the destination lacks";
    }
    // The caller only gets here when the two lists differ, so finding no missing name on either
    // side leaves the order as the difference, e.g. [id, qty] against [qty, id].
    if (detail.empty()) detail = "the columns are the same but in another order";
    std::string msg = "destination columns " + name_list(dest_cols) + " don't match the source " + name_list(src_cols) +
                      ": " + detail + ". mode='replace' realigns the destination to the source's columns";
    // With destination [id, note] and source [id] the message ends in: and drops "note" with its
    // data. When the destination merely lacks columns nothing is lost, and the sentence stops
    // before this.
    if (!extra.empty()) {
        msg += " and drops " + listed(extra) + (extra.size() == 1 ? " with its data" : " with their data");
    }
    throw Error::invalid_input(std::move(msg));
}

// Keeps the order of the result's rows, so a caller that needs an order must ask for it in its
// query. A NULL cell becomes an empty string.
std::vector<std::string> first_column(const platform::PgResult& res) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(res.rows()));
    for (int r = 0; r < res.rows(); ++r) out.emplace_back(res.text(r, 0).value_or(""));
    return out;
}

}  // namespace

// Losing a race to create the table isn't an error, as `create` absorbs that case. Other failures
// become a "state table: ..." error, with a cancel still reported as a cancel.
void PgSink::ensure_state_table(const platform::CancelToken& cancel) const {
    try {
        postgres::StateTable(schema).create(pool, cancel);
    } catch (const PgError& e) {
        throw step_failed("state table", e);
    }
}

// Decides where an incremental run resumes and refuses one that can't. It records the cursor and
// source, checks that the tables line up, loads the merge key, then looks for a watermark: the
// stored one first, else the greatest cursor value in the table. The returned flag is false just
// when there is no destination table yet. `table_watermark`, `read_state_row` and `write_state`
// work from the members set here, so this has to run before them.
DestState PgSink::dest_state(std::string_view cursor, std::string_view source, TablePlan& plan, Mode mode,
                             const platform::CancelToken& cancel) {
    cursor_col = std::string(cursor);
    source_id = std::string(source);
    // Cleared before the search, so that a cursor the plan doesn't contain leaves no type from an
    // earlier call. Without a type `table_watermark` gives none.
    cursor_type.reset();
    staged_.look_again();
    for (const ColumnPlan& c : plan.columns) {
        if (c.name == cursor) {
            cursor_type = c.udt;
            break;
        }
    }

    resolve_schema(cancel);
    const bool exists = final_exists(cancel);
    refuse_lacking(mode, cancel);
    // Comes before the branch on existence, so that a first load finds the state table too, and
    // before `read_state_row` and `rows_of`, whose queries would fail without it.
    ensure_state_table(cancel);

    if (!exists) {
        staged_.found_no_table();
        if (mode == Mode::Merge) {
            // A merge into an existing table takes its key from that table's primary key further
            // down. With no table there, the plan's key is the only one to create it with.
            if (plan.key.empty()) {
                throw Error::invalid_input(
                    "merge bootstrap needs a primary key on the SOURCE table (the destination is created "
                    "with the same key)");
            }
            merge_bootstrap = true;
        }
        // Returns without consulting the state table: a row left behind by a dropped table must
        // not make the new one start partway through the source.
        return DestState{std::nullopt, false};
    }

    std::vector<std::string> dest_cols;
    // Starts afresh, because the loop below appends and a second call would otherwise list the
    // columns twice.
    written = PgWrittenColumns{};
    try {
        // Positive attnums leave out system columns, and dropped columns stay in the catalog until
        // filtered. The order by attnum matters, since the comparison with the source is by
        // position.
        const auto res = pool.exec(
            "SELECT a.attname, a.attidentity::text, a.attgenerated::text FROM pg_attribute a WHERE a.attrelid = "
            "$1::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
            {target}, check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) {
            std::string name(res.text(r, 0).value_or(""));
            const std::string_view identity = res.text(r, 1).value_or("");
            const std::string_view generated = res.text(r, 2).value_or("");
            // All columns count for the comparison, but generated ones are kept out of
            // `written.names`, as PostgreSQL refuses values for them. For an id GENERATED ALWAYS
            // AS IDENTITY and a computed total, `dest_cols` is [id, total], while `names` and
            // `always_identity` are [id]. The move comes last because the pushes before it still
            // copy `name`.
            dest_cols.push_back(name);
            if (!identity.empty()) written.identity = true;
            if (identity == "a") written.always_identity.push_back(name);
            if (generated.empty()) written.names.push_back(std::move(name));
        }
    } catch (const PgError& e) {
        throw step_failed("dest columns", e);
    }
    std::vector<std::string> src_cols;
    src_cols.reserve(plan.columns.size());
    for (const ColumnPlan& c : plan.columns) src_cols.push_back(c.name);
    if (dest_cols != src_cols) refuse_misaligned(dest_cols, src_cols);

    if (mode == Mode::Merge) {
        try {
            // An index's indkey also holds its INCLUDE columns, after the key ones, and its
            // subscripts start at 0. For PRIMARY KEY (b, a) INCLUDE (c) the positions are 0, 1 and
            // 2 with indnkeyatts 2, so c is filtered out and the keys come back as b, a, in key
            // order rather than table order.
            merge_keys = first_column(pool.exec(
                "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
                "ANY(i.indkey) WHERE i.indrelid = $1::regclass AND i.indisprimary AND array_position(i.indkey, "
                "a.attnum) < i.indnkeyatts ORDER BY array_position(i.indkey, a.attnum)",
                {target}, check_of(cancel)));
        } catch (const PgError& e) {
            throw step_failed("dest pk", e);
        }
        if (merge_keys.empty()) throw Error::invalid_input("merge needs a PRIMARY KEY on the destination table");
    }

    const std::optional<naming::StateRow> row = read_state_row(cancel);
    std::optional<std::string> stored = staged_.resume_point(dest_key, cursor, row);

    bool has_rows = false;
    try {
        const auto res = pool.exec("SELECT EXISTS(SELECT 1 FROM " + target + ")", check_of(cancel));
        has_rows = res.rows() == 1 && res.boolean(0, 0).value_or(false);
    } catch (const PgError& e) {
        throw step_failed("dest emptiness", e);
    }
    // An empty destination reads the whole source, still as an incremental run.
    if (!has_rows) return DestState{std::nullopt, true};
    if (stored) return DestState{std::move(stored), true};

    // The table's maximum can't tell which source a row came from. If source A filled it up to 100
    // and B has no watermark, resuming B at 100 would pass over B's rows below that. So the check
    // learns whether state rows exist under this key before a maximum is taken.
    int64_t others = 0;
    try {
        others = postgres::StateTable(schema).rows_of(pool, dest_key, cancel);
    } catch (const PgError& e) {
        throw step_failed("state read", e);
    }
    refuse_derived_watermark(others > 0, dest_key, *source_id);
    std::optional<std::string> derived = table_watermark(target, cancel);
    if (!derived) {
        // Resuming from nothing reads every source row again, into a table
        // that already holds them.
        throw Error::invalid_input("destination " + dest_key +
                                   " holds rows but no watermark: none is stored for "
                                   "this source, and its cursor column \"" +
                                   *cursor_col +
                                   "\" is NULL on every row, so this run would load every source row again. "
                                   "Give \"" +
                                   *cursor_col +
                                   "\" values at the source and run mode='replace' "
                                   "once, or choose a cursor column that has values");
    }
    return DestState{std::move(derived), true};
}

std::optional<naming::StateRow> PgSink::read_state_row(const platform::CancelToken& cancel) const {
    // The pair comes bare name first, while `read` wants the preferred spelling first, hence the
    // swapped arguments.
    const auto [bare, full] = naming::pg_state_keys(dest_key);
    try {
        return postgres::StateTable(schema).read(pool, full, bare, source_id.value_or(""), cancel);
    } catch (const PgError& e) {
        throw step_failed("state read", e);
    }
}

// Gives none when the cursor or its type is unknown, and also when max() is NULL, which means an
// empty table or a cursor that is NULL on every row. `of` goes into the SQL as it stands, so it
// must already be quoted.
std::optional<std::string> PgSink::table_watermark(std::string_view of, const platform::CancelToken& cancel) const {
    if (!cursor_col || !cursor_type) return std::nullopt;
    try {
        const auto res = pool.exec(postgres::wm_expr(*cursor_type, quote_ident(*cursor_col), of), check_of(cancel));
        // Thrown inside the try on purpose: the handler below turns it into the same "watermark:
        // ..." error as a failed query.
        if (res.rows() != 1) throw PgError(platform::PgErrorKind::Client, "the watermark query gave no row");
        const auto value = res.text(0, 0);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    } catch (const PgError& e) {
        throw step_failed("watermark", e);
    }
}

// Runs on the caller's connection and not on the pool, so the state row belongs to whatever
// transaction is open there and commits or rolls back with it. Does nothing when no cursor or
// source was recorded.
void PgSink::write_state(platform::PgConn& conn, std::string_view watermark, Mode mode, int64_t rows,
                         const platform::CancelToken& cancel) const {
    if (!cursor_col || !source_id) return;
    try {
        postgres::StateTable(schema).upsert(
            conn, {dest_key, *source_id, *cursor_col, watermark, mode_keyword(mode), rows}, cancel);
    } catch (const PgError& e) {
        throw step_failed("state write", e);
    }
}

// PostgreSQL rejects explicit values for a GENERATED ALWAYS identity column without this clause,
// and accepts it for BY DEFAULT ones as well, so any identity column turns it on. The leading
// space lets it be spliced straight after a column list.
std::string_view PgWrittenColumns::overriding() const noexcept {
    return identity ? std::string_view(" OVERRIDING SYSTEM VALUE") : std::string_view();
}

namespace postgres {

// Timestamps are printed in a fixed form with six fractional digits, independent of the session's
// DateStyle. A timestamptz is first moved to UTC, so the session's time zone doesn't matter
// either: 2024-03-01 12:00:00+02 gives 2024-03-01 10:00:00.000000. Other types use their plain
// text, such as 42.
std::string wm_expr(std::string_view type, std::string_view column, std::string_view table) {
    const std::string col(column);
    const std::string from(table);
    if (type == "timestamptz") {
        return "SELECT to_char(max(" + col + ") AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM " + from;
    }
    if (type == "timestamp" || type == "datetime") {
        return "SELECT to_char(max(" + col + "), 'YYYY-MM-DD HH24:MI:SS.US') FROM " + from;
    }
    return "SELECT max(" + col + ")::text FROM " + from;
}

// CREATE TABLE IF NOT EXISTS can still fail when two sessions both see no table: the later one
// hits an existing relation (42P07), a catalog's unique index (23505) or an existing object
// (42710). The message text is consulted only when none of these codes matches.
bool created_meanwhile(const PgError& e) {
    if (e.is("42P07") || e.is("23505") || e.is("42710")) return true;
    const std::string_view text = e.what();
    return text.find("already exists") != std::string_view::npos ||
           text.find("duplicate key") != std::string_view::npos;
}

}  // namespace postgres
}  // namespace quarry::sink
