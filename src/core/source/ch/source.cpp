// The ClickHouse source: opening, the catalog, the probe, the cursor rules
// and the lane's select expressions.

#include "core/source/ch/source.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/common/ch_types.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/wire/codec/mytsv.h"
#include "platform/utf8.h"

namespace quarry::source {

namespace ch {

namespace {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;

// The lines of a TabSeparated answer that hold more than white space, each
// cut at its tabs and every field unescaped (\N stays empty).
std::vector<std::vector<std::string>> tsv_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (platform::trim_unicode(line).empty()) continue;
        std::vector<std::string> fields;
        for (;;) {
            const size_t tab = line.find('\t');
            fields.push_back(wire::mytsv::tsv_unescape(line.substr(0, tab)).value_or(std::string()));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

std::optional<uint16_t> u16_of(std::string_view text) {
    text = platform::trim_unicode(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    uint16_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

Delivered decimal_of(std::string_view base, std::string_view type) {
    const size_t open = type.find('(');
    if (open == std::string_view::npos || open + 1 >= type.size() || !type.ends_with(')'))
        return Delivered::of(Delivered::Tag::Text);
    std::string_view args = type.substr(open + 1, type.size() - open - 2);
    std::vector<uint16_t> nums;
    for (;;) {
        const size_t comma = args.find(',');
        if (const std::optional<uint16_t> n = u16_of(args.substr(0, comma))) nums.push_back(*n);
        if (comma == std::string_view::npos) break;
        args.remove_prefix(comma + 1);
    }
    std::optional<std::pair<uint16_t, uint16_t>> ps;
    if (nums.size() == 2) ps.emplace(nums[0], nums[1]);
    if (nums.size() == 1) {
        if (base == "Decimal32") ps.emplace(9, nums[0]);
        if (base == "Decimal64") ps.emplace(18, nums[0]);
        if (base == "Decimal128") ps.emplace(38, nums[0]);
    }
    if (!ps || ps->first >= 39) return Delivered::of(Delivered::Tag::Text);
    return Delivered::decimal(ps->first, ps->second);
}

// A DateTime64 whose precision (its first argument) is above 6.
bool sub_micro(std::string_view type) {
    const size_t open = type.find('(');
    if (open == std::string_view::npos) return false;
    std::string_view arg = type.substr(open + 1);
    arg = arg.substr(0, std::min(arg.find(','), arg.find(')')));
    const std::optional<uint16_t> p = u16_of(arg);
    return p && *p > 6;
}

}  // namespace

Peeled peel(std::string_view type) {
    Peeled out;
    type = platform::trim_unicode(type);
    for (bool changed = true; changed;) {
        changed = false;
        if (type.size() > 9 && type.starts_with("Nullable(") && type.ends_with(')')) {
            type = platform::trim_unicode(type.substr(9, type.size() - 10));
            out.nullable = changed = true;
        } else if (type.size() > 15 && type.starts_with("LowCardinality(") && type.ends_with(')')) {
            type = platform::trim_unicode(type.substr(15, type.size() - 16));
            changed = true;
        }
    }
    out.type = std::string(type);
    return out;
}

Delivered delivered_of(std::string_view type) {
    const std::string_view base = platform::trim_unicode(type.substr(0, type.find('(')));
    struct IntName {
        std::string_view name;
        uint8_t bytes;
        bool is_unsigned;
    };
    static constexpr IntName kInts[] = {{"Int8", 1, false},  {"Int16", 2, false}, {"Int32", 4, false},
                                        {"Int64", 8, false}, {"UInt8", 1, true},  {"UInt16", 2, true},
                                        {"UInt32", 4, true}, {"UInt64", 8, true}, {"Bool", 1, true}};
    for (const IntName& i : kInts)
        if (base == i.name) return Delivered::integer(i.bytes, i.is_unsigned);
    if (base == "Float32") return Delivered::of(Delivered::Tag::Float32);
    if (base == "Float64") return Delivered::of(Delivered::Tag::Float64);
    if (base == "Date" || base == "Date32") return Delivered::of(Delivered::Tag::Date);
    if (base == "DateTime") return Delivered::datetime(true);
    // Below a microsecond the lane's DateTime64(6) would cut the value: such
    // a column arrives as its text.
    if (base == "DateTime64") return sub_micro(type) ? Delivered::of(Delivered::Tag::Text) : Delivered::datetime(true);
    if (base == "UUID") return Delivered::of(Delivered::Tag::Uuid);
    if (base == "Decimal" || base == "Decimal32" || base == "Decimal64" || base == "Decimal128")
        return decimal_of(base, platform::trim_unicode(type));
    return Delivered::of(Delivered::Tag::Text);
}

Qualified qualify(std::string_view database, std::string_view name) {
    Qualified q;
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        q.database = std::string(database);
        q.table = std::string(name);
    } else {
        q.database = std::string(name.substr(0, dot));
        q.table = std::string(name.substr(dot + 1));
    }
    q.quoted = ch_ident(q.database) + "." + ch_ident(q.table);
    return q;
}

bool cursor_quoted(std::string_view type) {
    const std::string peeled = peel(type).type;
    const std::string_view base = std::string_view(peeled).substr(0, peeled.find('('));
    for (const std::string_view i : {"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"})
        if (base == i) return false;
    // A DateTime64 below a microsecond arrives as text, which no watermark
    // of its own can be compared with: named whole.
    const bool as_text = base == "DateTime64" && sub_micro(peeled);
    for (const std::string_view q : {"Date", "Date32", "DateTime", "DateTime64", "String"})
        if (base == q && !as_text) return true;
    throw Error::invalid_input("clickhouse: " + (as_text ? peeled : std::string(base)) +
                               " is not usable as an incremental cursor");
}

Lane plan_lane(const TablePlan& plan, LaneDialect dialect) {
    Lane lane;
    lane.dialect = dialect;
    lane.cols.reserve(plan.columns.size());
    for (const ColumnPlan& c : plan.columns) {
        const Delivered d = delivered_of(c.udt);
        const std::string t = ch_type_of(d);
        const bool text =
            d.tag == Delivered::Tag::Text || d.tag == Delivered::Tag::Json || d.tag == Delivered::Tag::Bytes;
        // The source column's own nullability: the plan's flag may differ
        // (the destination clears it for its ordering and cursor columns, an
        // existing table may declare a column Nullable), and the row layout
        // follows the plan's flag, so the server must send exactly that form.
        const bool source_nullable = peel(c.native.value_or(c.udt)).nullable;
        std::string expr = ch_ident(c.name);
        bool same = c.udt == t && source_nullable == c.nullable;
        if (text && c.udt != "String") {
            expr = "toString(" + expr + ")";
            same = source_nullable == c.nullable;
        }
        if (!same) expr = "CAST(" + expr + " AS " + (c.nullable ? "Nullable(" + t + ")" : t) + ")";
        lane.cols.push_back({std::move(expr), d});
    }
    return lane;
}

std::optional<std::string> split_of(const TablePlan& plan, std::string_view sorting_key) {
    std::string_view first = platform::trim_unicode(sorting_key.substr(0, sorting_key.find(',')));
    while (first.starts_with('`')) first.remove_prefix(1);
    while (first.ends_with('`')) first.remove_suffix(1);
    for (const ColumnPlan& c : plan.columns) {
        if (c.name != first) continue;
        if (c.nullable || c.udt == "Bool" || delivered_of(c.udt).tag != Delivered::Tag::Int) return std::nullopt;
        return c.name;
    }
    return std::nullopt;
}

bool range_splittable(std::string_view engine) noexcept {
    return engine == "MergeTree" || engine == "ReplicatedMergeTree";
}

}  // namespace ch

using clickhouse::Idempotent;
using dialect::clickhouse::ch_str;

std::unique_ptr<ChSource> ChSource::connect(std::string_view url, const platform::CancelToken& cancel) {
    clickhouse::ChConn conn = clickhouse::ChConn::parse(url, clickhouse::config_from_env());
    conn.set_end("source");
    (void)conn.exec("SELECT 1", Idempotent::Yes, cancel);
    return std::unique_ptr<ChSource>(new ChSource(std::move(conn)));
}

std::vector<CatalogEntry> ChSource::catalog(const TableSelection& selection, const platform::CancelToken& cancel) {
    const std::string database =
        selection.kind == TableSelection::Kind::Schema && selection.schema && !selection.schema->empty()
            ? *selection.schema
            : conn_.database();
    const std::string answer = conn_.exec(
        "SELECT name, ifNull(toInt64(total_rows), -1) FROM system.tables WHERE database = '" + ch_str(database) +
            "' AND engine LIKE '%MergeTree%'" + naming::sql_exclusion("name", false) + " ORDER BY name FORMAT TSV",
        Idempotent::Yes, cancel);
    std::vector<CatalogEntry> listed;
    for (const std::vector<std::string>& row : ch::tsv_rows(answer)) {
        CatalogEntry e{row[0], -1};
        if (row.size() > 1) {
            const std::optional<__int128> n = parse_watermark_int(row[1]);
            if (n && *n >= INT64_MIN && *n <= INT64_MAX) e.estimate = static_cast<int64_t>(*n);
        }
        listed.push_back(std::move(e));
    }
    if (selection.kind == TableSelection::Kind::Schema) {
        // Tables of another database than the URL's are named with it, so
        // that probe and the spans read them there.
        if (database != conn_.database())
            for (CatalogEntry& e : listed) e.table = database + "." + e.table;
        return listed;
    }
    std::vector<CatalogEntry> out;
    for (const std::string& name : selection.tables) {
        const size_t dot = name.find('.');
        const std::string_view bare =
            dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
        const auto it =
            std::find_if(listed.begin(), listed.end(), [&](const CatalogEntry& e) { return e.table == bare; });
        if (it == listed.end()) throw Error::invalid_input("clickhouse: table " + name + " not found in " + database);
        out.push_back({name, it->estimate});
    }
    return out;
}

TablePlan ChSource::probe(std::string_view table, const platform::CancelToken& cancel) {
    const ch::Qualified q = ch::qualify(conn_.database(), table);
    const std::string where = "database = '" + ch_str(q.database) + "' AND ";
    const std::string cols = conn_.exec("SELECT name, type, is_in_primary_key FROM system.columns WHERE " + where +
                                            "table = '" + ch_str(q.table) + "' ORDER BY position FORMAT TSV",
                                        Idempotent::Yes, cancel);
    TablePlan plan;
    plan.source = "clickhouse";
    for (const std::vector<std::string>& row : ch::tsv_rows(cols)) {
        ColumnPlan c;
        c.name = row[0];
        const std::string type = row.size() > 1 ? row[1] : std::string();
        const ch::Peeled peeled = ch::peel(type);
        c.native = type;
        c.udt = peeled.type;
        c.nullable = peeled.nullable;
        const Delivered d = ch::delivered_of(c.udt);
        if (d.tag == Delivered::Tag::Decimal) {
            c.p = d.p;
            c.s = d.s;
        }
        c.pk = row.size() > 2 && row[2] == "1" && d.tag == Delivered::Tag::Int && !c.nullable;
        if (c.pk) plan.key.push_back(c.name);
        plan.columns.push_back(std::move(c));
    }
    if (plan.columns.empty())
        throw Error::invalid_input("clickhouse: table " + q.database + "." + q.table +
                                   " not found (or has no columns)");
    const std::string info = conn_.exec(
        "SELECT engine, sorting_key FROM system.tables WHERE " + where + "name = '" + ch_str(q.table) + "' FORMAT TSV",
        Idempotent::Yes, cancel);
    const std::vector<std::vector<std::string>> rows = ch::tsv_rows(info);
    const std::string engine = rows.empty() ? std::string() : rows[0][0];
    const std::string sorting_key = !rows.empty() && rows[0].size() > 1 ? rows[0][1] : std::string();
    {
        const std::lock_guard lock(mu_);
        engines_[q.quoted] = engine;
    }
    plan.split_col = ch::split_of(plan, sorting_key);
    return plan;
}

bool ChSource::cursor_quoted(std::string_view udt) const { return ch::cursor_quoted(udt); }

std::string ChSource::cursor_literal(std::string_view watermark) const { return "'" + ch_str(watermark) + "'"; }

Lane ChSource::plan_lane(const TablePlan& plan, LaneDialect dialect) const { return ch::plan_lane(plan, dialect); }

}  // namespace quarry::source
