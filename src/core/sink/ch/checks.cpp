// The ClickHouse destination's look at an existing table before an append:
// the columns, engine, sorting key and partitioning it must have for the
// staged parts to attach to it, and the watermark the run resumes from.

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/common/ch_types.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/sink/ch/sink.h"
#include "core/sink/ch/stmt_text.h"
#include "platform/utf8.h"

namespace quarry::sink {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;

namespace {

// The engines whose background merges rewrite or fold rows.
bool merging_engine(std::string_view engine) {
    // Searches inside the name, so prefixed forms such as ReplicatedSummingMergeTree match too.
    // ReplacingMergeTree contains none of the words and is not held to the cursor rule in
    // dest_state.
    for (const std::string_view word : {"Summing", "Aggregating", "Collapsing", "VersionedCollapsing", "Graphite"})
        if (engine.find(word) != std::string_view::npos) return true;
    return false;
}

// The text inside the parentheses that the first "(" of `text` opens: single
// quotes toggle quoting; without a closing ")" the whole rest.
std::string_view first_arguments(std::string_view text) {
    // For "ReplacingMergeTree(ver) ORDER BY (id)" the result is "ver". Nested pairs are counted,
    // so "(a, f(b)) x" gives "a, f(b)" and does not stop at the inner parenthesis.
    const size_t open = text.find('(');
    if (open == std::string_view::npos) return {};
    int depth = 0;
    bool quoted = false;
    for (size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') quoted = !quoted;
        else if (!quoted && c == '(') ++depth;
        else if (!quoted && c == ')') {
            if (depth == 0) return text.substr(open + 1, i - open - 1);
            --depth;
        }
    }
    return text.substr(open + 1);
}

// Only the outermost type counts once LowCardinality is peeled off:
// LowCardinality(Nullable(String)) is nullable, Array(Nullable(String)) is not.
bool is_nullable_type(std::string_view type) {
    type = platform::trim_unicode(type);
    constexpr std::string_view kLow = "LowCardinality(";
    while (type.starts_with(kLow) && type.ends_with(')'))
        type = type.substr(kLow.size(), type.size() - kLow.size() - 1);
    return type.starts_with("Nullable(");
}

}  // namespace

// Settles which columns are nullable in a table about to be created. The cursor, the sorting key
// columns and the columns named in the engine's arguments must not be.
void ChSink::adjust_plan(TablePlan& plan) const {
    std::set<std::string> keys = ddl.engine_arg_idents();
    if (ddl.order_by) keys.merge(ChDdl::ident_tokens(*ddl.order_by));
    for (ColumnPlan& c : plan.columns) {
        // A zero date arrives as NULL: the column it creates takes one.
        if (c.zero_dates) c.nullable = true;
        // Comes after the zero-date rule and overrides it: a key column that may hold zero dates
        // still ends up not nullable.
        if ((plan.cursor && c.name == *plan.cursor) || keys.contains(c.name)) c.nullable = false;
    }
}

void ChSink::refuse_mode(Mode mode) {
    refuse_merge(mode, "ClickHouse", "use append, or replace with a ReplacingMergeTree downstream");
}

// Checks the existing table step by step and throws at the first mismatch; the watermark is worked
// out only once the table has passed. On the way it rewrites the plan's nullable flags and keeps
// the table's columns and keys in this sink. The plan is changed before the later checks, so it
// may already differ when one of them throws.
DestState ChSink::dest_state(std::string_view cursor, std::string_view source, TablePlan& plan, Mode mode,
                             const platform::CancelToken& cancel) {
    refuse_mode(mode);
    source_id = std::string(source);
    cursor_col = std::string(cursor);
    mode_label = "append";
    staged_.look_again();

    // Decided by exclusion: any type other than the four date and time names sets it. A cursor
    // that is not in the plan leaves it false.
    bool int_cursor = false;
    for (const ColumnPlan& c : plan.columns) {
        if (c.name != cursor) continue;
        int_cursor = c.udt != "date" && c.udt != "datetime" && c.udt != "timestamp" && c.udt != "timestamptz";
        break;
    }

    // Comes before the lookup of the destination, so the state table exists on the early return as
    // well as for the read further down.
    ensure_state_table(cancel);
    const std::string escaped = ch_str(table);
    // No table yet: the run loads the whole source as a replace, which
    // creates the table and writes the first state row.
    if (!final_exists(cancel)) {
        staged_.found_no_table();
        return DestState{std::nullopt, false};
    }

    // Columns: the same names in the same order.
    const std::string cols =
        conn.exec("SELECT name, type FROM system.columns WHERE database = currentDatabase() AND table = '" + escaped +
                      "' ORDER BY position FORMAT TabSeparatedRaw",
                  Idempotent::Yes, cancel);
    // The raw format leaves quotes in a type unescaped, so DateTime64(6, 'UTC') arrives as
    // declared. The first tab ends the name and the rest of the line is the type.
    std::vector<std::pair<std::string, std::string>> existing;
    for (const std::string_view line : lines_of(cols)) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        existing.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    std::vector<std::string> dest_names, src_names;
    for (const auto& [name, type] : existing) dest_names.push_back(name);
    for (const ColumnPlan& c : plan.columns) src_names.push_back(c.name);
    if (dest_names != src_names)
        throw Error::invalid_input("destination columns " + debug_list(dest_names) + " don't match the source " +
                                   debug_list(src_names) + " — run once with mode='replace' to realign the schema");

    // The lanes carry each column as the existing table declares it: with
    // the Nullable marker exactly where the table has Nullable. The driver
    // plans its lanes from this same plan once this call returns.
    for (size_t i = 0; i < existing.size() && i < plan.columns.size(); ++i)
        plan.columns[i].nullable = is_nullable_type(existing[i].second);

    for (const auto& [name, type] : existing) {
        if (name != cursor) continue;
        // Only the cursor column is held to this. No explicit zone passes, and so does 'UTC';
        // DateTime64(6, 'Europe/Berlin') is refused.
        const std::optional<std::string> tz = ch_explicit_tz(type);
        if (tz && *tz != "UTC")
            throw Error::invalid_input("destination cursor column " + name + " is " + type +
                                       " — a non-UTC column timezone renders the watermark as local time and "
                                       "silently skips or duplicates rows; declare it DateTime64(6) or "
                                       "DateTime64(6, 'UTC')");
    }
    existing_cols = existing;

    const std::string meta = conn.exec(
        "SELECT partition_key, sorting_key, primary_key, engine, engine_full FROM system.tables WHERE database = "
        "currentDatabase() AND name = '" +
            escaped + "' FORMAT TabSeparatedRaw",
        Idempotent::Yes, cancel);
    // The line end has to go first, or it would stay attached to the last field, engine_full.
    std::string_view m = meta;
    while (m.ends_with('\n')) m.remove_suffix(1);
    std::vector<std::string> f;
    for (const std::string_view field : tab_fields(m)) f.emplace_back(field);
    // Guarantees five fields for the references below, even when the query returned no row because
    // the table vanished after the lookup. The vector must not grow after they are bound.
    f.resize(std::max<size_t>(f.size(), 5));
    const std::string& partition_key = f[0];
    const std::string& sorting_key = f[1];
    const std::string& primary_key = f[2];
    const std::string& engine = f[3];
    const std::string& engine_full = f[4];

    // Checked only when an engine was requested; with none, the append takes the table as it is.
    if (ddl.engine) {
        // Takes the name before the parenthesis: "ReplacingMergeTree(ver)" gives
        // "ReplacingMergeTree". Without a parenthesis, find returns npos and substr takes the
        // whole text.
        const std::string family(
            platform::trim_unicode(std::string_view(*ddl.engine).substr(0, ddl.engine->find('('))));
        if (family != engine)
            throw Error::invalid_input("destination " + final_name + " already exists with engine " + engine +
                                       ", but engine='" + family +
                                       "' was requested — drop the table, or omit engine to append into it as-is");
        // Compared as sets, so order and repetition do not matter. A request that names no columns
        // skips the comparison: plain ReplacingMergeTree is accepted for an existing
        // ReplacingMergeTree(ver).
        const std::set<std::string> wanted = ddl.engine_arg_idents();
        if (!wanted.empty()) {
            const std::set<std::string> have = ChDdl::ident_tokens(first_arguments(engine_full));
            if (have != wanted)
                throw Error::invalid_input("destination " + final_name + " exists with engine " + engine_full +
                                           ", whose column arguments " + debug_set(have) +
                                           " differ from the requested " + debug_set(wanted) +
                                           " — drop the table, or omit engine to append into it as-is");
        }
    }
    // Both sides are compared as lists, so the order of the key columns counts: (a, b) does not
    // match (b, a).
    if (ddl.order_by && column_list(*ddl.order_by) != column_list(sorting_key))
        throw Error::invalid_input("destination " + final_name + " exists with ORDER BY (" + sorting_key +
                                   "), but order_by='" + *ddl.order_by +
                                   "' was requested — the sorting key of an existing table can't be changed; drop "
                                   "the table, or omit order_by to append into it as-is");
    // A SummingMergeTree, for example, may add up numeric columns outside the sorting key: two
    // rows with cursors 10 and 12 could merge into one with 22, a watermark the source never
    // reached. Backticks are removed from the cursor so that it compares with the bare names in
    // the key.
    if (merging_engine(engine)) {
        std::string bare;
        for (const char c : cursor)
            if (c != '`') bare.push_back(c);
        const std::vector<std::string> key = column_list(sorting_key);
        if (std::find(key.begin(), key.end(), bare) == key.end())
            throw Error::invalid_input("append into " + final_name + " (engine " + engine + "): the cursor column " +
                                       std::string(cursor) + " is not part of ORDER BY (" + sorting_key +
                                       "), so background merges can rewrite it and poison the incremental "
                                       "watermark — add it to the sorting key or use mode='replace'");
    }
    // The key is empty for an unpartitioned table, the only kind that gets past this point.
    if (!partition_key.empty())
        throw Error::invalid_input("destination " + final_name + " has PARTITION BY (" + partition_key +
                                   ") — append attaches a single unpartitioned part; drop the partition key or run "
                                   "with mode='replace'");
    existing_sorting_key = sorting_key;
    if (!primary_key.empty()) existing_primary_key = primary_key;

    const std::optional<std::string> stored = staged_.resume_point(table, cursor, read_state_row(cancel));

    const uint64_t count =
        parse_count(conn.exec("SELECT count() FROM " + final_name, Idempotent::Yes, cancel), "dest count parse");
    // Must come before the maximum is read: max() over no rows gives the type's default, such as 0
    // or 1970-01-01, which would pass for a real watermark.
    if (count == 0) return DestState{std::nullopt, true};
    const std::string derived(platform::trim_unicode(
        conn.exec("SELECT toString(max(" + ch_ident(cursor) + ")) FROM " + final_name, Idempotent::Yes, cancel)));
    // Queried only when this source has no resume point of its own; otherwise it stays false and
    // the extra query is saved.
    bool others = false;
    if (!stored) {
        others = state_table().count(conn, table, cancel) > 0;
    }
    return DestState{resolve_watermark(stored, derived, others, int_cursor, table, source), true};
}

// Asks the catalog instead of the table itself, so a missing table is a count of 0 and not a
// failed query.
bool ChSink::final_exists(const platform::CancelToken& cancel) const {
    return parse_count(conn.exec("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name = '" +
                                     ch_str(table) + "'",
                                 Idempotent::Yes, cancel),
                       "dest lookup parse") > 0;
}

}  // namespace quarry::sink
