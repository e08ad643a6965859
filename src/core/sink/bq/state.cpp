// The BigQuery destination's incremental state: the rows a finished run
// appends to `_quarry_state` (state_table.h), what an append resumes from,
// and the checks before it.

#include <cstdio>
#include <ctime>
#include <utility>

#include "core/common/progress.h"
#include "core/common/rfc3339.h"
#include "core/common/state_row.h"
#include "core/sink/bq/sink.h"

namespace quarry::sink::bigquery {
namespace {

// Compaction starts only above this many rows: a state table of exactly 512 is left alone, one of
// 513 is compacted.
constexpr uint64_t kCompactAbove = 512;

// Formats a column list for an error message, as in ["id", "ts"]; no names give []. Quotes and
// backslashes inside a name are escaped, so a name that contains them cannot look like two.
std::string render_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out.push_back('"');
        for (const char c : names[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    return out + "]";
}

}  // namespace

std::string rfc3339_micros(int64_t micros) {
    int64_t secs = micros / 1000000;
    int64_t frac = micros % 1000000;
    // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder.
    // For micros = -1, secs is 0 and frac is -1; the correction makes them -1 and 999999, which
    // prints as 1969-12-31T23:59:59.999999Z.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    const auto t = static_cast<time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    return buf;
}

// The parser returns either the microseconds or a text saying why it failed; the text becomes a
// transfer error, so callers only ever receive a parsed time.
int64_t parse_rfc3339_micros(std::string_view text) {
    std::variant<int64_t, std::string> parsed = rfc3339_micros_of(text);
    if (const auto* why = std::get_if<std::string>(&parsed))
        throw Error::transfer("bigquery CURRENT_TIMESTAMP parse: " + *why);
    return std::get<int64_t>(parsed);
}

// Builds the expression that renders the cursor's maximum as text, with +00 for an instant and
// without an offset for a civil time. The same type name can mean either: "timestamp" is an
// instant under MySql and a civil time under Postgres, which is why the dialect is tested too.
// Other types, and an empty type name, take the plain cast. Where there is no non-null value, MAX
// is NULL and so is the text in each form.
std::string cursor_max_expr(TypeDialect types, std::string_view source_type, std::string_view cursor) {
    const std::string c = bq_quoted("cursor column", cursor);
    const std::string stamp = "FORMAT_TIMESTAMP('%Y-%m-%d %H:%M:%E*S+00', MAX(" + c + "), 'UTC')";
    const std::string civil = "FORMAT_DATETIME('%Y-%m-%d %H:%M:%E*S', MAX(" + c + "))";
    if (source_type == "timestamptz") return stamp;
    if (types == TypeDialect::MySql && source_type == "timestamp") return stamp;
    if (types == TypeDialect::MySql && source_type == "datetime") return civil;
    if (types == TypeDialect::Postgres && source_type == "timestamp") return civil;
    return "CAST(MAX(" + c + ") AS STRING)";
}

// Housekeeping that must not stop an append: failures end in a note or in silence, and nothing is
// thrown to the caller.
void compact_state_if_bloated(const BqConn& conn, const platform::CancelToken& cancel) noexcept {
    try {
        std::optional<Json> meta;
        try {
            meta = conn.table_get(kStateTable, cancel);
        } catch (const Error& e) {
            progress::warn_or_note(
                "_quarry_state compaction skipped (readers are unaffected; the next read retries): " + e.display(),
                false);
            return;
        }
        if (!meta) return;
        const std::optional<uint64_t> rows = json_count(json_at(*meta, {"numRows"}));
        // A row count that is missing or unreadable is treated like a small table, so no delete is
        // issued on a guess.
        if (!rows || *rows <= kCompactAbove) return;
        const std::string t = conn.state_fq();
        // Deletes each row older than the newest of its own (table, source) pair. Of three rows
        // stamped 10:00, 10:05 and 10:09 only the last stays; rows that tie for newest all stay.
        // Replace barriers form a pair of their own under source "*", so the newest barrier
        // survives and read_state_row gives the same answer before and after.
        const std::string sql =
            "DELETE FROM " + t +
            " x WHERE EXISTS ( SELECT 1 FROM ( SELECT dest_table, source_id, MAX(synced_at) AS newest FROM " + t +
            " GROUP BY dest_table, source_id ) y WHERE y.dest_table = x.dest_table AND y.source_id = x.source_id "
            "AND x.synced_at < y.newest)";
        const JobResult r = conn.run_job(sql, mint_job_id(), cancel);
        if (const auto* err = std::get_if<ScriptErr>(&r)) {
            progress::warn_or_note(
                "_quarry_state compaction skipped (readers are unaffected; the next read retries): transfer: " +
                    err->message,
                false);
            return;
        }
        // The REST API sends 64-bit counts as JSON strings, hence the string test; anything else
        // is shown as "?".
        const Json* affected = json_at(std::get<Json>(r), {"statistics", "query", "numDmlAffectedRows"});
        progress::warn_or_note(
            "_quarry_state compacted: " + std::to_string(*rows) + " rows, " +
                (affected != nullptr && affected->is_string() ? affected->get<std::string>() : std::string("?")) +
                " superseded row(s) deleted",
            false);
    } catch (...) {
        // A note that could not be written, or a token that could not be had: nothing to do.
    }
}

// The row holds views, not copies: into this sink's table and cursor_col_, and into the caller's
// source, mode and watermark. All of them must stay alive and unchanged until the row has been
// written.
StateWrite BqSink::state_write(std::string_view source, const std::optional<std::string>& watermark,
                               std::string_view mode, uint64_t last_rows) const {
    StateWrite row{.dest_table = table, .source_id = source, .mode = mode, .last_rows = last_rows};
    if (watermark) row.watermark = *watermark;
    if (cursor_col_) row.cursor_col = *cursor_col_;
    return row;
}

// One query answers two questions: s holds the table's rows, b its newest barrier (1970 if none),
// o this source's newest row after the barrier, and x whether another source has one. The join
// starts from x, which always has one row, so the answer about other sources arrives even when o
// is empty. The comparison with the barrier is strict: a row stamped at exactly the barrier's time
// is ignored.
StateRead read_state_row(const BqConn& conn, std::string_view table, std::string_view source,
                         const platform::CancelToken& cancel) {
    const std::string d = sql_str(table);
    const std::string e = sql_str(source);
    const std::string sql =
        "WITH s AS (SELECT * FROM " + conn.state_fq() + " WHERE dest_table = '" + d +
        "'), b AS (SELECT IFNULL(MAX(synced_at), TIMESTAMP '1970-01-01') AS ts FROM s WHERE source_id = '*'), o AS "
        "(SELECT 'true' AS present, watermark, cursor_col, mode, FORMAT_TIMESTAMP('%Y-%m-%d %H:%M:%E6S+00', "
        "synced_at, 'UTC') AS at FROM s, b WHERE source_id = '" +
        e +
        "' AND synced_at > b.ts ORDER BY synced_at DESC LIMIT 1), x AS (SELECT CAST(COUNT(*) > 0 AS STRING) AS sib "
        "FROM s, b WHERE source_id NOT IN ('*', '" +
        e +
        "') AND synced_at > b.ts) SELECT o.present, o.watermark, o.cursor_col, o.mode, x.sib, o.at FROM x LEFT JOIN "
        "o ON TRUE";
    const Rows rows = conn.query(sql, cancel);
    // A missing row or a short one reads as NULL, so the code below needs no bounds checks.
    const auto cell = [&](size_t i) -> std::optional<std::string> {
        if (rows.empty() || rows[0].size() <= i) return std::nullopt;
        return rows[0][i];
    };
    StateRead out;
    // The marker column separates "no state row" from a state row whose watermark is NULL; the
    // watermark alone could not tell them apart.
    if (cell(0) == std::optional<std::string>("true")) {
        out.row = naming::StateRow{cell(2).value_or(""), cell(3).value_or(""), cell(1)};
        out.synced_at = cell(5);
    }
    out.fan_in = cell(4) == std::optional<std::string>("true");
    return out;
}

BqSink::StoredState BqSink::read_state(std::string_view source, const platform::CancelToken& cancel) const {
    StateRead r = bigquery::read_state_row(conn, table, source, cancel);
    return StoredState{std::move(r.row), r.fan_in};
}

void BqSink::refuse_mode(Mode mode) {
    refuse_merge(mode, "BigQuery", "use append (BigQuery load+copy jobs are free; MERGE DML is planned)");
}

// Returns no watermark when the table is missing or its cursor has no maximum. The cursor stored
// here is the one state_write later puts into the state row.
DestState BqSink::dest_state(std::string_view cursor, std::string_view source, TablePlan& plan, Mode mode,
                             const platform::CancelToken& cancel) {
    refuse_mode(mode);
    source_id_ = std::string(source);
    cursor_col_ = std::string(cursor);
    mode_label_ = "append";
    staged_.look_again();

    const std::optional<Json> meta = conn.table_get(table, cancel);
    if (!meta) return DestState{std::nullopt, true};

    std::vector<std::string> dest_names, src_names;
    if (const Json* fields = json_at(*meta, {"schema", "fields"}); fields != nullptr && fields->is_array()) {
        for (const Json& f : *fields) {
            const Json* n = json_at(f, {"name"});
            if (n != nullptr && n->is_string()) dest_names.push_back(n->get<std::string>());
        }
    }
    for (const ColumnPlan& c : plan.columns) src_names.push_back(c.name);
    // Compares in order, so [id, ts] against [ts, id] is refused as well as a missing or extra
    // column.
    if (dest_names != src_names)
        throw Error::invalid_input("destination columns " + render_names(dest_names) + " don't match the source " +
                                   render_names(src_names) + " — run once with mode='replace' to realign the schema");

    std::string type_name;
    for (const ColumnPlan& c : plan.columns) {
        if (c.name == cursor) {
            type_name = c.udt;
            break;
        }
    }
    const std::string expr = cursor_max_expr(plan.types, type_name, cursor);

    std::optional<std::string> stored;
    bool fan_in = false;
    // The state table may not exist yet; without this test the read below would query a missing
    // table.
    if (conn.table_get(kStateTable, cancel)) {
        const StoredState st = read_state(source, cancel);
        fan_in = st.fan_in;
        compact_state_if_bloated(conn, cancel);
        stored = staged_.resume_point(table, cursor, st.row);
    }

    const Rows data = conn.query("SELECT " + expr + " FROM " + conn.fq(table), cancel);
    std::optional<std::string> derived;
    if (!data.empty() && !data[0].empty()) derived = data[0][0];
    // No maximum means no rows, or only NULL cursors. The stored watermark is then dropped too,
    // and the run starts over. This comes before the fan-in refusal, so an empty shared table does
    // not raise it.
    if (!derived) return DestState{std::nullopt, true};
    if (!stored && fan_in)
        throw Error::invalid_input("destination " + table +
                                   " is fed by other sources (fan-in) but has no state row for THIS source — "
                                   "appending on the shared data watermark would skip rows; run once with "
                                   "mode='replace' or clean `_quarry_state`");
    // With other sources feeding the table, only this source's own state says
    // how far it got: the data maximum may come from another source's rows.
    if (fan_in) return DestState{std::move(stored), true};
    // A cursor compares as an integer where either watermark reads as one.
    const bool int_cursor = stored && (parse_watermark_int(*stored) || parse_watermark_int(*derived));
    // The flag for other sources is a plain false, since each fan-in case has returned or thrown
    // by now.
    return DestState{resolve_watermark(std::move(stored), std::move(derived), false, int_cursor, table, source), true};
}

}  // namespace quarry::sink::bigquery
