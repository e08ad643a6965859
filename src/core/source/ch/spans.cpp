// Span planning of the ClickHouse source: a MergeTree table whose sorting key
// starts with an integer column is cut into ranges of that key; every other
// table is read by one statement.

#include <string>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/source/ch/source.h"
#include "platform/utf8.h"

namespace quarry::source {

namespace ch {

namespace {

using dialect::clickhouse::ch_ident;

__int128 bound_of(std::string_view text, std::string_view which) {
    const std::optional<__int128> v = parse_watermark_int(platform::trim_unicode(text));
    if (!v)
        throw Error::transfer("clickhouse: cursor " + std::string(which) + " → '" + std::string(text) +
                              "' is not an integer");
    return *v;
}

}  // namespace

SpanTexts span_texts(std::string_view database, std::string_view table, const Lane& lane,
                     const std::optional<Delta>& delta, bool time_cursor) {
    SpanTexts t;
    for (size_t i = 0; i < lane.cols.size(); ++i) {
        if (i) t.select_list += ", ";
        t.select_list += lane.cols[i].expr;
    }
    t.table = qualify(database, table).quoted;
    if (delta) {
        const std::string value = time_cursor ? "toDateTime64(" + delta->literal + ", 6, 'UTC')" : delta->literal;
        t.filter = " AND " + ch_ident(delta->cursor) + " " + std::string(delta->op) + " " + value;
    }
    return t;
}

Span span_of(const SpanTexts& t, std::string_view where) {
    const std::string from = " FROM " + t.table + " WHERE " + std::string(where);
    return Span{"SELECT " + t.select_list + from + " FORMAT RowBinary", "SELECT count()" + from + " FORMAT TSVRaw"};
}

std::string bounds_sql(const SpanTexts& t, std::string_view quoted_key) {
    const std::string k(quoted_key);
    return "SELECT if(count() = 0, 'empty', concat(toString(min(" + k + ")), '\\t', toString(max(" + k + ")))) FROM " +
           t.table + " WHERE true" + t.filter + " FORMAT TSVRaw";
}

std::vector<Span> spans_of(const SpanTexts& t, const std::optional<std::string>& split,
                           const std::optional<std::string>& bounds, size_t spans_wanted) {
    if (!split || !bounds || spans_wanted < 2) return {span_of(t, "true" + t.filter)};
    const std::string_view answer = platform::trim_unicode(*bounds);
    if (answer == "empty") return {span_of(t, "false")};
    const size_t tab = answer.find('\t');
    if (tab == std::string_view::npos) return {span_of(t, "true" + t.filter)};
    const __int128 lo = bound_of(answer.substr(0, tab), "min");
    const __int128 hi = bound_of(answer.substr(tab + 1), "max");
    const std::string key = ch_ident(*split);
    std::vector<Span> out;
    for (const auto& [from, to] : spans128(lo, hi, spans_wanted))
        out.push_back(span_of(t, key + " >= " + key_text(from) + " AND " + key + " <= " + key_text(to) + t.filter));
    return out;
}

}  // namespace ch

std::vector<std::string> ChSource::span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                              size_t spans_wanted, const std::optional<Delta>& delta,
                                              const platform::CancelToken& cancel) {
    bool time_cursor = false;
    if (delta)
        for (const ColumnPlan& c : plan.columns)
            if (c.name == delta->cursor) time_cursor = ch::delivered_of(c.udt).tag == Delivered::Tag::DateTime;
    const ch::SpanTexts texts = ch::span_texts(conn_.database(), table, lane, delta, time_cursor);
    std::string engine;
    {
        const std::lock_guard lock(mu_);
        if (const auto it = engines_.find(texts.table); it != engines_.end()) engine = it->second;
    }
    std::optional<std::string> split;
    if (plan.split_col && ch::range_splittable(engine)) {
        for (const ColumnPlan& c : plan.columns)
            if (c.name == *plan.split_col && c.udt != "Bool" && ch::delivered_of(c.udt).tag == Delivered::Tag::Int)
                split = c.name;
    }
    std::optional<std::string> bounds;
    if (split && spans_wanted >= 2)
        bounds = conn_.exec(ch::bounds_sql(texts, dialect::clickhouse::ch_ident(*split)), clickhouse::Idempotent::Yes,
                            cancel);
    std::vector<std::string> stmts;
    const std::lock_guard lock(mu_);
    for (ch::Span& s : ch::spans_of(texts, split, bounds, spans_wanted)) {
        counts_[s.stmt] = std::move(s.count);
        stmts.push_back(std::move(s.stmt));
    }
    return stmts;
}

}  // namespace quarry::source
