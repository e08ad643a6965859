// Lane and span planning of the MySQL source: each column's select
// expression and delivered type, and the statements of the table's spans,
// cut by ranges of an integer key.

#include <charconv>
#include <optional>
#include <string>

#include "core/common/dialect.h"
#include "core/source/my/source.h"
#include "core/wire/codec/mycell.h"

namespace quarry::source {

namespace mysql {

namespace {

// `where` must hold a condition, since the keyword is always written. The lane's tail is not added
// here: a caller that wants the delta and the filter puts them in `where` itself, as all but
// empty_stmt do.
std::string select_of(const SpanTexts& t, std::string_view where) {
    std::string s = "SELECT ";
    s += t.select_list;
    s += " FROM ";
    s += t.table;
    s += " WHERE ";
    s += where;
    return s;
}

}  // namespace

// One expression per plan column, in plan order. my_enc builds its encoders in the same order and
// the lanes match the two by position, so a column skipped or moved here would be read with its
// neighbour's encoder.
Lane plan_lane(const TablePlan& plan, LaneDialect dialect) {
    Lane lane;
    lane.dialect = dialect;
    lane.cols.reserve(plan.columns.size());
    for (const ColumnPlan& c : plan.columns) {
        std::string expr = dialect::mysql::my_ident(c.name);
        // TIME values leave the 24-hour day and go negative: only their text
        // carries them to every destination.
        if (c.udt == "time") expr = "CAST(" + expr + " AS CHAR)";
        // Text stands for the forms that have no case below.
        Delivered delivered = Delivered::of(Delivered::Tag::Text);
        if (dialect == LaneDialect::BinaryCopy) delivered = wire::mycell::my_pg(c).delivered;
        if (dialect == LaneDialect::RowBinary) delivered = wire::mycell::my_rb(c).delivered;
        lane.cols.push_back({std::move(expr), delivered});
    }
    return lane;
}

// For a cursor `id`, the op ">" and the literal 5, `delta` is " AND `id` > 5". Both `delta` and
// `tail` open with " AND " when not empty, so they can only follow a condition that is already
// there.
SpanTexts span_texts(std::string_view table, const Lane& lane, const std::optional<Delta>& delta) {
    SpanTexts t;
    for (size_t i = 0; i < lane.cols.size(); ++i) {
        if (i) t.select_list += ", ";
        t.select_list += lane.cols[i].expr;
    }
    t.table = quoted_table(table);
    if (delta) {
        t.delta =
            " AND " + dialect::mysql::my_ident(delta->cursor) + " " + std::string(delta->op) + " " + delta->literal;
    }
    t.tail = t.delta;
    // The parentheses keep an OR inside the filter from escaping the key range: "a = 1 OR b = 2"
    // without them would let rows of other spans through.
    if (lane.filter) t.tail += " AND (" + *lane.filter + ")";
    return t;
}

// The delta narrows the bounds but the filter does not. The ranges may so be wider than the
// filtered rows need, which loses none of them, as each span applies the filter itself. "WHERE
// true" gives the delta a condition to follow.
std::string key_bounds_sql(const SpanTexts& t, std::string_view quoted_key) {
    std::string s = "SELECT MIN(";
    s += quoted_key;
    s += "), MAX(";
    s += quoted_key;
    s += ") FROM " + t.table + " WHERE true" + t.delta;
    return s;
}

// Both ends are inclusive, so the ranges of one read must not share a key, or its rows would
// arrive twice. From 1 to 500 on `id` gives "`id` >= 1 AND `id` <= 500", then the tail.
std::string key_range_stmt(const SpanTexts& t, std::string_view quoted_key, __int128 from, __int128 to) {
    std::string where(quoted_key);
    where += " >= " + key_text(from) + " AND ";
    where += quoted_key;
    where += " <= " + key_text(to);
    where += t.tail;
    return select_of(t, where);
}

std::string null_key_stmt(const SpanTexts& t, std::string_view quoted_key) {
    return select_of(t, std::string(quoted_key) + " IS NULL" + t.tail);
}

// "true" is there for the tail to follow; with no delta and no filter it reads the whole table.
std::string whole_stmt(const SpanTexts& t) { return select_of(t, "true" + t.tail); }

// It keeps the select list, so the raw plane's check of the column count passes as for any other
// span, and the lane reads no rows.
std::string empty_stmt(const SpanTexts& t) { return select_of(t, "false"); }

// The pointer leads into plan.columns and is good only while the plan lives unchanged. The first
// column of the cursor's name decides: if its type is not in the list, there is no split.
const ColumnPlan* split_column(const TablePlan& plan) {
    if (!plan.cursor) return nullptr;
    for (const ColumnPlan& c : plan.columns) {
        if (c.name != *plan.cursor) continue;
        const std::string_view u = c.udt;
        if (u == "int" || u == "bigint" || u == "tinyint" || u == "smallint" || u == "mediumint") return &c;
        return nullptr;
    }
    return nullptr;
}

// Text that is no integer throws instead of passing for a missing bound, which spans_from_bounds
// would take for "no row matched".
std::optional<__int128> key_bound(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::optional<__int128> v = parse_watermark_int(*text);
    if (!v) throw Error::invalid_input("'" + *text + "' is not an integer");
    return v;
}

// Always returns at least one statement for bounds in order. Bounds 1 to 100 on a nullable key
// without a delta give the ranges spans128 cuts, then one more statement for the NULL keys.
std::vector<std::string> spans_from_bounds(const SpanTexts& t, const ColumnPlan* split,
                                           std::optional<std::pair<__int128, __int128>> bounds, size_t spans_wanted,
                                           bool has_delta, bool has_filter) {
    std::vector<std::string> stmts;
    if (split && bounds) {
        const std::string key = dialect::mysql::my_ident(split->name);
        for (const auto& [from, to] : spans128(bounds->first, bounds->second, spans_wanted)) {
            stmts.push_back(key_range_stmt(t, key, from, to));
        }
        // MIN and MAX pass NULL keys over; without a delta (which no NULL
        // passes) those rows belong to the read too.
        if (split->nullable && !has_delta) stmts.push_back(null_key_stmt(t, key));
        return stmts;
    }
    // No bounds means that no non-NULL key passed the delta. With a delta, NULL keys fail too.
    // With a filter alone, the bounds query left the filter out, so a key that cannot be NULL
    // shows that the table was empty. A nullable key without a delta may be NULL in every row, so
    // it goes on to the whole read.
    if (split && (has_delta || (has_filter && !split->nullable))) {
        // No key passes: no row can.
        stmts.push_back(empty_stmt(t));
        return stmts;
    }
    stmts.push_back(whole_stmt(t));
    return stmts;
}

std::optional<std::string> widest_row_sql(std::string_view table, const TablePlan& plan) {
    std::string sum;
    for (const ColumnPlan& c : plan.columns) {
        const std::string_view t = c.udt;
        if (t != "mediumtext" && t != "longtext" && t != "mediumblob" && t != "longblob" && t != "json") continue;
        if (!sum.empty()) sum += " + ";
        // Without the COALESCE one NULL column would make the row's whole sum NULL, and MAX would
        // pass that row over. LENGTH counts bytes, not characters.
        sum += "COALESCE(LENGTH(" + dialect::mysql::my_ident(c.name) + "), 0)";
    }
    if (sum.empty()) return std::nullopt;
    // The outer COALESCE turns the NULL that MAX gives on an empty table into 0. Neither delta nor
    // filter applies: the width is that of the whole table.
    return "SELECT CAST(COALESCE(MAX(" + sum + "), 0) AS UNSIGNED) FROM " + quoted_table(table);
}

RowMemory lane_row_memory(uint64_t widest, LaneDialect dialect) {
    // The read buffer holds the row's packets joined; grown by doubling it
    // keeps up to twice the row, and up to three times while it copies.
    constexpr uint64_t kRead = 3;
    // MyBody::passed_in_pieces: these forms end a buffer inside a value;
    // the others write the row whole, into the buffer the send hands on.
    const bool pieces = dialect == LaneDialect::MySqlText || dialect == LaneDialect::BinaryCopy;
    // For a widest row of 100 MiB a MySqlText or BinaryCopy lane counts 3 copies, 300 MiB, and the
    // other forms 4, 400 MiB.
    return RowMemory{widest, pieces ? kRead : kRead + 1, !pieces};
}

}  // namespace mysql

std::vector<std::string> MySqlSource::span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                                 size_t spans_wanted, const std::optional<Delta>& delta,
                                                 const platform::CancelToken& cancel) {
    using namespace mysql;
    const SpanTexts texts = span_texts(table, lane, delta);
    const ColumnPlan* split = split_column(plan);
    // With one span wanted or no integer cursor there is nothing to cut, and the server is not
    // asked for bounds.
    if (!split || spans_wanted < 2) return remember_table(texts.table, {whole_stmt(texts)});

    std::optional<std::pair<__int128, __int128>> bounds;
    try {
        const platform::CancelCheck cancelled = platform::check_of(cancel);
        const std::vector<platform::MyTextRow> rows =
            pool_->acquire(cancelled)->query(key_bounds_sql(texts, dialect::mysql::my_ident(split->name)), cancelled);
        if (!rows.empty() && rows[0].size() == 2) {
            const std::optional<__int128> lo = key_bound(rows[0][0]);
            const std::optional<__int128> hi = key_bound(rows[0][1]);
            // MIN and MAX are NULL when no key matched; `bounds` then stays empty and
            // spans_from_bounds chooses between the empty and the whole statement.
            if (lo && hi) bounds.emplace(*lo, *hi);
        }
    } catch (const platform::MyError& e) {
        throw Error::invalid_input("min/max of cursor " + split->name + ": " + e.what());
    } catch (const Error& e) {
        // A refusal from key_bound lands here as well, and gains the cursor's name.
        throw Error::invalid_input("min/max of cursor " + split->name + ": " + e.message());
    }
    return remember_table(
        texts.table, spans_from_bounds(texts, split, bounds, spans_wanted, delta.has_value(), lane.filter.has_value()));
}

std::vector<std::string> MySqlSource::remember_table(const std::string& table, std::vector<std::string> stmts) {
    const std::lock_guard lock(tables_mu_);
    // The same first statement noted again replaces the earlier entry.
    if (!stmts.empty()) tables_.insert_or_assign(stmts.front(), table);
    return stmts;
}

// Taking the name removes it, so the map does not grow with finished reads. A second call for the
// same statements gets an empty name, which ZeroDates::of writes as "?".
std::string MySqlSource::table_of(const std::vector<std::string>& stmts) {
    const std::lock_guard lock(tables_mu_);
    if (stmts.empty()) return {};
    const auto it = tables_.find(stmts.front());
    if (it == tables_.end()) return {};
    std::string table = std::move(it->second);
    tables_.erase(it);
    return table;
}

}  // namespace quarry::source
