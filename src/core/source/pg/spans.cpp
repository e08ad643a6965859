// Span planning of the PostgreSQL source: integer key ranges, heap page
// ranges, or the whole table, measured inside the snapshot the spans read.

#include "core/source/pg/spans.h"

#include "core/common/dialect.h"
#include "core/source/pg/read_session.h"
#include "core/source/pg/source.h"

namespace quarry::source {

namespace postgres {

namespace {

std::string copy_of(const SpanTexts& t, std::string_view where) {
    std::string s = "COPY (SELECT ";
    s += t.select_list;
    s += " FROM ";
    s += t.table;
    s += " WHERE ";
    s += where;
    s += ") TO STDOUT (";
    s += t.format;
    s += ')';
    return s;
}

}  // namespace

SpanTexts span_texts(std::string_view table, const Lane& lane, const std::optional<Delta>& delta) {
    SpanTexts t;
    for (size_t i = 0; i < lane.cols.size(); ++i) {
        if (i) t.select_list += ", ";
        t.select_list += lane.cols[i].expr;
    }
    t.table = dialect::postgres::quote_ident_path(table);
    t.format = lane.dialect == LaneDialect::PgText ? "FORMAT text" : "FORMAT binary";
    if (delta) {
        t.delta = " AND " + dialect::postgres::quote_ident(delta->cursor) + " " + std::string(delta->op) + " " +
                  delta->literal;
    }
    t.condition = t.delta;
    if (lane.filter) t.condition += " AND (" + *lane.filter + ")";
    return t;
}

std::string key_range_stmt(const SpanTexts& t, std::string_view quoted_key, int64_t from, int64_t to) {
    std::string where(quoted_key);
    where += " >= " + std::to_string(from) + " AND ";
    where += quoted_key;
    where += " <= " + std::to_string(to);
    where += t.condition;
    return copy_of(t, where);
}

std::string null_key_stmt(const SpanTexts& t, std::string_view quoted_key) {
    return copy_of(t, std::string(quoted_key) + " IS NULL" + t.condition);
}

std::string page_range_stmt(const SpanTexts& t, int64_t first, int64_t last) {
    return copy_of(t, "ctid >= '(" + std::to_string(first) + ",0)'::tid AND ctid < '(" + std::to_string(last + 1) +
                          ",0)'::tid" + t.condition);
}

std::string whole_stmt(const SpanTexts& t) { return copy_of(t, "true" + t.condition); }

std::string empty_stmt(const SpanTexts& t) { return copy_of(t, "false"); }

std::string key_bounds_sql(const SpanTexts& t, std::string_view quoted_key) {
    std::string s = "SELECT min(";
    s += quoted_key;
    s += ")::int8, max(";
    s += quoted_key;
    s += ")::int8 FROM " + t.table + " WHERE true" + t.delta;
    return s;
}

std::vector<std::pair<int64_t, int64_t>> page_ranges(int64_t pages, uint64_t n) {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (pages < 1) return out;
    const uint64_t k = n == 0 ? 1 : n;
    const uint64_t total = static_cast<uint64_t>(pages);
    const uint64_t step = total / k + (total % k != 0 ? 1 : 0);
    for (uint64_t start = 0; start < total && out.size() < k; start += step) {
        const uint64_t last = std::min(start + step - 1, total - 1);
        out.emplace_back(static_cast<int64_t>(start), static_cast<int64_t>(last));
    }
    return out;
}

const ColumnPlan* split_column(const TablePlan& plan) {
    if (!plan.cursor) return nullptr;
    for (const ColumnPlan& c : plan.columns) {
        if (c.name != *plan.cursor) continue;
        if (c.udt == "int2" || c.udt == "int4" || c.udt == "int8") return &c;
        return nullptr;
    }
    return nullptr;
}

}  // namespace postgres

std::vector<std::string> PgSource::span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                              size_t spans_wanted, const std::optional<Delta>& delta,
                                              const platform::CancelToken& cancel) {
    using namespace postgres;
    const SpanTexts texts = span_texts(table, lane, delta);
    std::vector<std::string> stmts;
    if (spans_wanted <= 1) {
        stmts.push_back(whole_stmt(texts));
        return stmts;
    }

    // The planning queries run inside the snapshot the spans will read, so
    // the bounds and pages cover exactly the rows the spans see.
    const platform::CancelCheck cancelled = platform::check_of(cancel);
    std::optional<PgReadSession> session;
    auto query = [&](std::string_view sql, std::initializer_list<platform::PgParam> params) {
        if (!session) session.emplace(PgReadSession::begin(pool_, snapshot_, cancelled));
        return session->conn().exec(sql, params, cancelled);
    };

    bool settled = false;
    if (const ColumnPlan* split = split_column(plan)) {
        const std::string key = dialect::postgres::quote_ident(split->name);
        platform::PgResult bounds;
        try {
            bounds = query(key_bounds_sql(texts, key), {});
        } catch (const platform::PgError& e) {
            throw Error::invalid_input("min/max of cursor " + split->name + " (must be a numeric column): " + e.what());
        }
        const std::optional<int64_t> lo = bounds.int64(0, 0);
        const std::optional<int64_t> hi = bounds.int64(0, 1);
        if (lo && hi) {
            for (const auto& [from, to] : spans(*lo, *hi, spans_wanted))
                stmts.push_back(key_range_stmt(texts, key, from, to));
            // min and max pass NULL keys over; without a delta (which no NULL
            // passes) those rows belong to the read too.
            if (split->nullable && !delta) stmts.push_back(null_key_stmt(texts, key));
            settled = true;
        } else if (delta || (lane.filter && !split->nullable)) {
            // No row can pass: the table holds no key the read admits.
            stmts.push_back(empty_stmt(texts));
            settled = true;
        }
    }
    if (!settled) {
        const std::string quoted = dialect::postgres::quote_ident_path(table);
        platform::PgResult sizing;
        try {
            sizing = query(kSizingSql, {platform::PgParam(quoted)});
        } catch (const platform::PgError& e) {
            throw Error::invalid_input("sizing " + std::string(table) + ": " + e.what());
        }
        const int64_t version = sizing.int64(0, 0).value_or(0);
        const int64_t pages = sizing.int64(0, 1).value_or(0);
        const bool inherited = sizing.boolean(0, 2).value_or(true);
        if (version >= 140000 && pages >= 1 && !inherited) {
            for (const auto& [first, last] : page_ranges(pages, spans_wanted)) {
                stmts.push_back(page_range_stmt(texts, first, last));
            }
        }
    }
    if (stmts.empty()) stmts.push_back(whole_stmt(texts));

    if (session) {
        if (session->exported() && stmts.size() > 1) {
            held_->hold(stmts, std::move(*session));
        } else {
            session->end();
        }
    }
    return stmts;
}

}  // namespace quarry::source
