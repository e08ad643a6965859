// Planning of the GitHub API source: every answer comes from the static
// table descriptions, none needs a request.

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/common/civil_date.h"
#include "core/common/error.h"
#include "core/source/github_api/github_api.h"
#include "platform/utf8.h"

namespace quarry::source::github_api {
namespace {

// Reads the fields of an RFC 3339 date-time; `fault` names the first problem.
struct Rfc3339 {
    std::string_view text;
    // Next unread byte. A failed check leaves it where it stopped, which is how ts_micros tells a
    // cut-off input from a wrong character.
    size_t i = 0;
    // Null until a check fails; it then points to a string literal, so it needs no owner.
    const char* fault = nullptr;

    // Returns false so that a check can record its reason and fail in one expression. Later calls
    // keep the earlier reason.
    bool fail(const char* why) {
        if (fault == nullptr) fault = why;
        return false;
    }
    // Exactly `n` ASCII digits.
    bool digits(size_t n, int64_t& out) {
        // On failure `out` may hold a partial number, so callers use it only after the whole chain
        // has succeeded.
        out = 0;
        for (size_t k = 0; k < n; ++k, ++i) {
            if (i >= text.size()) return fail("premature end of input");
            const char c = text[i];
            if (c < '0' || c > '9') return fail("invalid characters");
            out = out * 10 + (c - '0');
        }
        return true;
    }
    // The caller tests the current character with is() or one_of() and passes the result in. Both
    // are also false at the end of the text, so the end is checked first to report a truncated
    // input as such.
    bool lit(bool ok) {
        if (i >= text.size()) return fail("premature end of input");
        if (!ok) return fail("invalid characters");
        ++i;
        return true;
    }
    bool is(char c) const { return i < text.size() && text[i] == c; }
    bool one_of(std::string_view set) const { return i < text.size() && set.find(text[i]) != std::string_view::npos; }
};

}  // namespace

// Parses a date-time with a mandatory zone into microseconds since the epoch, in UTC. Every
// failing branch goes through fail(), so `fault` is set whenever the throw is reached.
int64_t ts_micros(std::string_view text) {
    Rfc3339 p{text};
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0, off = 0;
    // The && chain stops at the first mismatch, so each field is read only once the ones before it
    // have matched.
    bool ok = p.digits(4, y) && p.lit(p.is('-')) && p.digits(2, mo) && p.lit(p.is('-')) && p.digits(2, d) &&
              p.lit(p.one_of("Tt ")) && p.digits(2, h) && p.lit(p.is(':')) && p.digits(2, mi) && p.lit(p.is(':')) &&
              p.digits(2, s);
    if (ok && p.is('.')) {
        ++p.i;
        size_t n = 0;
        while (p.i < text.size() && text[p.i] >= '0' && text[p.i] <= '9') {
            // Nanoseconds and finer: dropped, not rounded.
            if (n < 6) frac = frac * 10 + (text[p.i] - '0');
            ++n;
            ++p.i;
        }
        if (n == 0) ok = p.fail(p.i >= text.size() ? "premature end of input" : "invalid characters");
        // Scales a short fraction to microseconds: ".5" leaves frac 5 and n 1, and five rounds
        // make it 500000. With six digits or more the loop does not run.
        for (; n < 6; ++n) frac *= 10;
    }
    if (ok) {
        if (p.one_of("Zz")) {
            ++p.i;
        } else if (p.one_of("+-")) {
            const int64_t sign = text[p.i] == '-' ? -1 : 1;
            ++p.i;
            int64_t oh = 0, om = 0;
            ok = p.digits(2, oh) && p.lit(p.is(':')) && p.digits(2, om);
            if (ok && (oh > 23 || om > 59)) ok = p.fail("input is out of range");
            off = sign * (oh * 3600 + om * 60);
        } else {
            ok = p.fail(p.i >= text.size() ? "premature end of input" : "invalid characters");
        }
    }
    if (ok && p.i != text.size()) ok = p.fail("trailing input");
    // A leap second (:60) is the end of its minute.
    if (ok &&
        (!is_calendar_date(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) || h > 23 || mi > 59 || s > 60))
        ok = p.fail("input is out of range");
    if (!ok) throw Error::transfer("github+api timestamp '" + std::string(text) + "': " + p.fault);
    // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0. The
    // fraction is added afterwards and counts forward even before the epoch, so
    // 1969-12-31T23:59:59.5Z is -1000000 + 500000 = -500000.
    const int64_t secs =
        days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s - off;
    return secs * 1000000 + frac;
}

// Turns a watermark literal, quoted or bare, into the form ts_micros reads. '2024-05-01
// 10:20:30.5+00' becomes 2024-05-01T10:20:30.5Z; `since` is then 2024-05-01T10:20:30Z, while
// `micros` keeps the half second.
WatermarkParts watermark_parts(std::string_view literal) {
    std::string_view t = platform::trim_unicode(literal);
    while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
    // Trimmed again because blanks may have stood inside the quotes.
    std::string text(platform::trim_unicode(t));
    for (char& c : text)
        if (c == ' ') c = 'T';
    // ts_micros wants minutes after an offset's hours, so a bare "+00" would fail as a premature
    // end.
    if (text.size() >= 3 && text.ends_with("+00")) {
        text.replace(text.size() - 3, 3, "Z");
    } else if (!text.ends_with('Z') && text.find('+') == std::string::npos) {
        text += 'Z';
    }
    WatermarkParts out;
    out.micros = ts_micros(text);
    // Rounds down to whole seconds before the epoch too: -1 microsecond gives second -1. Plain
    // division would give 0, a `since` later than the watermark, and the request could then leave
    // out rows the watermark still admits.
    out.since = since_text(out.micros >= 0 ? out.micros / 1000000 : -((-(out.micros + 1)) / 1000000) - 1);
    return out;
}

// Days are rounded down so that the time of day is never negative: -1 gives day -1 and 86399
// seconds, printed as 1969-12-31T23:59:59Z.
std::string since_text(int64_t secs) {
    const int64_t days = secs >= 0 ? secs / 86400 : -((-(secs + 1)) / 86400) - 1;
    const int64_t tod = secs - days * 86400;
    const CivilDate date = civil_from_days(days);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02" PRId64 ":%02" PRId64 ":%02" PRId64 "Z", date.year,
                  date.month, date.day, tod / 3600, tod / 60 % 60, tod % 60);
    return buf;
}

// Builds the JSON that read_statement parses in the page loop. The member names and types must
// agree on both sides, since a missing or mistyped member there counts as absent and would drop
// the filter without an error.
std::string span_statement(std::string_view table, const std::optional<Delta>& delta, bool keeps_watermark) {
    const GhApiEntity& e = entity(table);
    nlohmann::json stmt = nlohmann::json::object();
    stmt["entity"] = e.name;
    // A whole read that stores a watermark: what it misses, no later run asks for.
    if (!delta && keeps_watermark && e.incremental) stmt["whole"] = true;
    if (delta) {
        if (!e.incremental)
            throw Error::invalid_input("github+api '" + std::string(e.name) +
                                       "' can't sync incrementally — its API has no server-side since filter; use "
                                       "mode='replace' (incremental entities: issues, issue_comments, commits)");
        // The page loop compares the watermark with this column's value, so a watermark taken from
        // another column would filter wrongly.
        if (delta->cursor != e.cursor)
            throw Error::invalid_input("github+api '" + std::string(e.name) + "' syncs incrementally on " +
                                       std::string(e.cursor) + " — pass cursor=\"" + std::string(e.cursor) + "\"");
        const WatermarkParts wm = watermark_parts(delta->literal);
        stmt["cursor"] = e.cursor;
        stmt["since"] = wm.since;
        // Any operator other than ">" makes the filter inclusive, so rows equal to the watermark
        // are read again.
        stmt["strict"] = delta->op == ">";
        // Carries the fraction that `since` has lost; passes() uses it to drop objects from the
        // watermark's own second that are too old.
        stmt["wm_micros"] = wm.micros;
    }
    // nlohmann keeps an object's members in key order, and dump() is compact.
    return stmt.dump();
}

// The udt set here is what plan_lane and cursor_quoted later decide on, so a new pg_type in a
// table description needs a look at both.
TablePlan GithubApiSource::probe(std::string_view table, const platform::CancelToken& /*cancel*/) {
    const GhApiEntity& e = entity(table);
    TablePlan plan;
    for (const GhApiColumn& c : e.cols) {
        ColumnPlan col;
        col.name = std::string(c.name);
        if (!c.key_type.empty()) col.native = std::string(c.key_type);
        col.udt = std::string(c.pg_type);
        // No column is marked as the key: the driver then has no default
        // cursor, and append and merge must name theirs.
        col.nullable = true;
        plan.columns.push_back(std::move(col));
        if (c.is_key) plan.key.emplace_back(c.name);
    }
    plan.source = "github+api";
    return plan;
}

// Answers by type alone; whether the column is the table's own cursor is checked in
// span_statement.
bool GithubApiSource::cursor_quoted(std::string_view udt) const {
    if (udt == "int8") return false;
    if (udt == "timestamptz") return true;
    throw Error::invalid_input("github+api: '" + std::string(udt) +
                               "' can't be an incremental cursor — use the entity's update timestamp "
                               "(issues/issue_comments: updated_at, commits: committed_at)");
}

// Must agree with GhApiBody::run, which throws when it is given the PG text dialect.
bool GithubApiSource::can_produce(const TablePlan& /*plan*/, LaneDialect dialect) const {
    return dialect != LaneDialect::PgText;
}

std::vector<UncoveredCol> GithubApiSource::uncovered_cols(const TablePlan& /*plan*/, LaneDialect /*dialect*/) const {
    return {};
}

Lane GithubApiSource::plan_lane(const TablePlan& plan, LaneDialect dialect) const {
    Lane lane;
    lane.dialect = dialect;
    for (const ColumnPlan& c : plan.columns) {
        // Text is the fallback for every udt not named below.
        Delivered d = Delivered::of(Delivered::Tag::Text);
        if (c.udt == "int8") d = Delivered::integer(8);
        else if (c.udt == "timestamptz") d = Delivered::datetime(true);
        else if (c.udt == "jsonb") d = Delivered::of(Delivered::Tag::Json);
        else if (c.udt == "bool") d = Delivered::of(Delivered::Tag::Bool);
        lane.cols.push_back({c.name, d});
    }
    return lane;
}

std::vector<std::string> GithubApiSource::span_stmts(std::string_view table, const TablePlan& plan,
                                                     const Lane& /*lane*/, size_t /*spans_wanted*/,
                                                     const std::optional<Delta>& delta,
                                                     const platform::CancelToken& /*cancel*/) {
    // One statement whatever number of spans is wanted, because the body takes a single span and
    // follows the pages one after another. A cursor in the plan stands for a run that keeps a
    // watermark; probe does not set it.
    return {span_statement(table, delta, plan.cursor.has_value())};
}

}  // namespace quarry::source::github_api
