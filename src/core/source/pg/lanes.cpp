// Lane planning of the PostgreSQL source: which wire forms a table can travel
// in, each column's select expression and delivered type, and the workers'
// read mode.

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/common/dialect.h"
#include "core/source/pg/source.h"
#include "core/wire/codec/pgmytsv.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::source {

namespace postgres {

namespace {

// Whether one column can travel in `dialect`.
bool carried(const ColumnPlan& c, LaneDialect dialect) {
    switch (dialect) {
        case LaneDialect::RowBinary: return wire::rowbinary::rb_type(c.udt, c.p, c.s).has_value();
        case LaneDialect::MySqlText: return wire::pgmytsv::my_tsv_type(c.udt, c.p, c.s).has_value();
        case LaneDialect::BinaryCopy:
        case LaneDialect::PgText: break;
    }
    return true;
}

// The PG text lane selects these types as they are; every other type but
// bool and json goes through its text form. An xml value goes in the
// server's output form, as binary COPY and the change stream carry it: the
// cast to text would keep a declaration of version 1.0 and UTF-8 that they
// leave out. So do inet and cidr: the cast to text writes a host address
// with its prefix length (10.0.0.1/32), which the output form leaves out.
bool text_as_is(std::string_view udt) {
    static constexpr std::string_view kAsIs[] = {"int2",      "int4",        "int8", "float4", "float8",  "numeric",
                                                 "bpchar",    "varchar",     "text", "name",   "date",    "uuid",
                                                 "timestamp", "timestamptz", "xml",  "inet",   "cidr"};
    for (std::string_view t : kAsIs) {
        if (udt == t) return true;
    }
    return false;
}

Error no_encoding(LaneDialect dialect, const ColumnPlan& c) {
    return Error::invalid_input(std::string(dialect_name(dialect)) + " lane: column " + c.name + " of type " + c.udt +
                                " cannot travel in it");
}

}  // namespace

Delivered delivered_of_udt(const ColumnPlan& col) {
    const std::string_view u = col.udt;
    using Tag = Delivered::Tag;
    if (u == "int2") return Delivered::integer(2);
    if (u == "int4") return Delivered::integer(4);
    if (u == "int8") return Delivered::integer(8);
    if (u == "float4") return Delivered::of(Tag::Float32);
    if (u == "float8") return Delivered::of(Tag::Float64);
    if (u == "numeric") {
        if (col.p && col.s && *col.p >= 0) {
            // A negative scale rounds to tens, hundreds, ...: numeric(5,-2)
            // holds 9999900, seven digits, so the integer type needs p - s.
            const int64_t digits = *col.s < 0 ? int64_t{*col.p} - *col.s : *col.p;
            if (digits <= 76) {
                return Delivered::decimal(static_cast<uint16_t>(digits),
                                          static_cast<uint16_t>(*col.s < 0 ? 0 : *col.s));
            }
        }
        return Delivered::of(Tag::Float64);
    }
    if (u == "bool") return Delivered::of(Tag::Bool);
    if (u == "date") return Delivered::of(Tag::Date);
    if (u == "timestamp") return Delivered::datetime(false);
    if (u == "timestamptz") return Delivered::datetime(true);
    if (u == "uuid") return Delivered::of(Tag::Uuid);
    if (u == "json" || u == "jsonb") return Delivered::of(Tag::Json);
    if (u == "bytea") return Delivered::of(Tag::Bytes);
    return Delivered::of(Tag::Text);
}

std::optional<ColumnPlan> builtin_column(uint32_t type_id, int32_t typmod) {
    static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
        {16, "bool"},       {17, "bytea"},        {18, "char"},      {19, "name"},       {20, "int8"},
        {21, "int2"},       {23, "int4"},         {25, "text"},      {26, "oid"},        {114, "json"},
        {142, "xml"},       {700, "float4"},      {701, "float8"},   {1042, "bpchar"},   {1043, "varchar"},
        {1082, "date"},     {1083, "time"},       {1114, "timestamp"}, {1184, "timestamptz"}, {1186, "interval"},
        {1266, "timetz"},   {1560, "bit"},        {1562, "varbit"},  {1700, "numeric"},  {2950, "uuid"},
        {3802, "jsonb"}};
    const auto* found =
        std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return n.first == type_id; });
    if (found == std::end(kNames)) return std::nullopt;
    ColumnPlan c;
    c.udt = found->second;
    const int32_t mod = typmod - 4;  // past the header length the modifier counts in
    if (c.udt == "numeric" && typmod >= 4) {
        c.p = (mod >> 16) & 0xFFFF;
        c.s = ((mod & 0x7FF) ^ 0x400) - 0x400;  // a scale of 11 bits, negative ones too
    } else if ((c.udt == "varchar" || c.udt == "bpchar") && typmod >= 4) {
        c.native = std::string(c.udt == "varchar" ? "character varying(" : "character(") + std::to_string(mod) + ")";
    }
    return c;
}

PgReadMode read_mode(const TablePlan& plan, const Lane& lane) {
    switch (lane.dialect) {
        case LaneDialect::BinaryCopy:
            if (lane.framed) return {PgReadMode::Framed{}};
            return {PgReadMode::Binary{}};
        case LaneDialect::RowBinary: {
            PgReadMode::RowBinary m;
            m.columns.reserve(plan.columns.size());
            for (const ColumnPlan& c : plan.columns) {
                const auto kind = wire::rowbinary::rb_type(c.udt, c.p, c.s);
                if (!kind) throw no_encoding(lane.dialect, c);
                m.columns.push_back({*kind, c.nullable, c.name});
            }
            return {std::move(m)};
        }
        case LaneDialect::PgText: return {PgReadMode::Text{}};
        case LaneDialect::MySqlText: {
            PgReadMode::MyTsv m;
            m.columns.reserve(plan.columns.size());
            for (const ColumnPlan& c : plan.columns) {
                const auto type = wire::pgmytsv::my_tsv_type(c.udt, c.p, c.s);
                if (!type) throw no_encoding(lane.dialect, c);
                m.columns.push_back({*type, c.name});
            }
            return {std::move(m)};
        }
    }
    return {PgReadMode::Binary{}};
}

bool can_produce(const TablePlan& plan, LaneDialect dialect) {
    for (const ColumnPlan& c : plan.columns) {
        if (!carried(c, dialect)) return false;
    }
    return true;
}

std::vector<UncoveredCol> uncovered_cols(const TablePlan& plan, LaneDialect dialect) {
    std::vector<UncoveredCol> out;
    for (const ColumnPlan& c : plan.columns) {
        if (!carried(c, dialect)) out.push_back({c.name, c.udt});
    }
    return out;
}

Lane plan_lane(const TablePlan& plan, LaneDialect dialect) {
    Lane lane;
    lane.dialect = dialect;
    lane.cols.reserve(plan.columns.size());
    for (const ColumnPlan& c : plan.columns) {
        const std::string quoted = dialect::postgres::quote_ident(c.name);
        if (dialect == LaneDialect::MySqlText && c.udt == "numeric" && !c.p) {
            // The MySQL text lane carries it exactly into the widest DECIMAL.
            lane.cols.push_back({quoted, Delivered::decimal(wire::pgmytsv::kUnconstrainedPrecision,
                                                            wire::pgmytsv::kUnconstrainedScale)});
        } else if (dialect == LaneDialect::BinaryCopy && c.udt == "time") {
            // Binary COPY sends a time as its microseconds since midnight.
            lane.cols.push_back({quoted, Delivered::time_of_day_micros()});
        } else if (dialect != LaneDialect::PgText) {
            lane.cols.push_back({quoted, delivered_of_udt(c)});
        } else if (c.udt == "bool") {
            lane.cols.push_back({quoted + "::int", Delivered::integer(1, true)});
        } else if (c.udt == "json" || c.udt == "jsonb") {
            lane.cols.push_back({quoted + "::text", Delivered::of(Delivered::Tag::Json)});
        } else if (text_as_is(c.udt)) {
            lane.cols.push_back({quoted, delivered_of_udt(c)});
        } else {
            lane.cols.push_back({quoted + "::text", Delivered::of(Delivered::Tag::Text)});
        }
    }
    return lane;
}

}  // namespace postgres

bool PgSource::can_produce(const TablePlan& plan, LaneDialect dialect) const {
    return postgres::can_produce(plan, dialect);
}

std::vector<UncoveredCol> PgSource::uncovered_cols(const TablePlan& plan, LaneDialect dialect) const {
    return postgres::uncovered_cols(plan, dialect);
}

Lane PgSource::plan_lane(const TablePlan& plan, LaneDialect dialect) const {
    return postgres::plan_lane(plan, dialect);
}

}  // namespace quarry::source
