// The binlog decoder over hand-built event bodies: the reader, the QUERY,
// ROTATE and TABLE_MAP bodies, cell rendering per type code, rows events, and
// the refusals.

#include "core/wire/my/mybinlog.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "error_text.h"

namespace quarry::wire::mybinlog {
namespace {

using quarry::testing::transfer_message;
using Bytes = std::vector<uint8_t>;

Bytes le_bytes(uint64_t v, size_t width) {
    Bytes b(width);
    for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Bytes be_bytes(uint64_t v, size_t width) {
    Bytes b(width);
    for (size_t i = 0; i < width; ++i) b[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

Labels labels(std::initializer_list<std::string> l) { return std::make_shared<const std::vector<std::string>>(l); }

ColDef col(uint8_t type, uint16_t meta = 0, bool is_unsigned = false) {
    ColDef c;
    c.type_code = type;
    c.meta = meta;
    c.is_unsigned = is_unsigned;
    return c;
}

// The text of one cell; the cell must use up its bytes exactly, and passing
// it over unread must take the same bytes.
std::string cell(const ColDef& c, const Bytes& b) {
    R r{b};
    std::string out;
    decode_cell(r, c, out);
    EXPECT_EQ(r.pos, b.size()) << out;
    R passed{b};
    skip_cell(passed, c);
    EXPECT_EQ(passed.pos, b.size()) << "passed over: " << out;
    return out;
}

std::string cell_error(const ColDef& c, const Bytes& b) {
    return transfer_message([&] {
        R r{b};
        std::string out;
        decode_cell(r, c, out);
    });
}

std::string text_of(const Tuple& t, size_t j) {
    const auto v = t.cell(j);
    return {reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()};
}

TEST(MyBinlogReader, LengthEncodedIntegers) {
    struct Case {
        Bytes in;
        uint64_t value;
        size_t used;
    };
    const Case cases[] = {
        {{0x00}, 0, 1},
        {{0xFA}, 250, 1},
        {{0xFB}, 251, 1},
        {{0xFF}, 255, 1},
        {{0xFC, 0x2C, 0x01}, 300, 3},
        {{0xFD, 1, 2, 3}, 0x030201, 4},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, 9},
    };
    for (const Case& c : cases) {
        R r{c.in};
        EXPECT_EQ(r.lenenc(), c.value);
        EXPECT_EQ(r.pos, c.used);
    }
    const Bytes empty;
    EXPECT_EQ(transfer_message([&] { (void)R{empty}.lenenc(); }), "mysql binlog: truncated u8");
    const Bytes cut = {0xFD, 1, 2};
    R r{cut};
    EXPECT_EQ(transfer_message([&] { (void)r.lenenc(); }), "mysql binlog: truncated slice");
    EXPECT_EQ(r.pos, 1u);
    // A failed take leaves the position; a huge length cannot wrap the bound check.
    EXPECT_EQ(transfer_message([&] { (void)r.take(SIZE_MAX); }), "mysql binlog: truncated slice");
    EXPECT_EQ(r.pos, 1u);
    EXPECT_EQ(r.u16le(), 0x0201);
}

Bytes query_body(std::string_view schema, Bytes status, std::string_view stmt) {
    return cat({le_bytes(7, 4),
                le_bytes(0, 4),
                {static_cast<uint8_t>(schema.size())},
                {0, 0},
                le_bytes(status.size(), 2),
                status,
                text_bytes(schema),
                {0},
                text_bytes(stmt)});
}

TEST(MyBinlogBodies, QueryAndRotate) {
    auto [schema, stmt] = parse_query(query_body("db", {1, 2, 3}, "ALTER TABLE t ADD c INT"));
    EXPECT_EQ(schema, "db");
    EXPECT_EQ(stmt, "ALTER TABLE t ADD c INT");
    auto [s2, empty] = parse_query(query_body("d\xff", {}, ""));
    EXPECT_EQ(s2, "d\xEF\xBF\xBD");
    EXPECT_EQ(empty, "");

    const Bytes q = query_body("db", {1, 2, 3}, "");
    // Cut at each field boundary: one-byte reads end in "truncated u8".
    const std::pair<size_t, const char*> cuts[] = {
        {0, "truncated slice"},  {7, "truncated slice"},  {8, "truncated u8"},     {9, "truncated slice"},
        {12, "truncated slice"}, {15, "truncated slice"}, {17, "truncated slice"}, {18, "truncated u8"},
    };
    for (auto [n, text] : cuts)
        EXPECT_EQ(transfer_message([&] { (void)parse_query(std::span(q).first(n)); }),
                  std::string("mysql binlog: ") + text)
            << n;

    auto [pos, file] = parse_rotate(cat({le_bytes(4, 8), text_bytes("mariadb-bin.000002")}));
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(file, "mariadb-bin.000002");
    EXPECT_EQ(parse_rotate(le_bytes(9, 8)).second, "");
    EXPECT_EQ(transfer_message([] { (void)parse_rotate(Bytes(7)); }), "mysql binlog: truncated slice");
}

Bytes table_map_body(Bytes id6, Bytes types, Bytes meta, Bytes nulls, Bytes tail = {}) {
    return cat({id6,
                {1, 0},
                {2},
                text_bytes("db"),
                {0},
                {1},
                text_bytes("t"),
                {0},
                {static_cast<uint8_t>(types.size())},
                types,
                {static_cast<uint8_t>(meta.size())},
                meta,
                nulls,
                tail});
}

TEST(MyBinlogBodies, TableMap) {
    // VARCHAR little-endian, NEWDECIMAL and STRING big-endian, DOUBLE one byte, LONG none.
    const Bytes body =
        table_map_body({1, 2, 3, 4, 5, 6}, {15, 246, 254, 5, 3}, {0x2C, 0x01, 0x0A, 0x02, 0xF7, 0x01, 8, 0xEE},
                       {0b10110}, {1, 2, 3, 4});  // surplus metadata and optional metadata ignored
    const TableMap m = parse_table_map(body);
    EXPECT_EQ(m.table_id, 0x060504030201u);
    EXPECT_EQ(m.schema, "db");
    EXPECT_EQ(m.table, "t");
    ASSERT_EQ(m.cols.size(), 5u);
    const uint16_t metas[] = {300, 0x0A02, 0xF701, 8, 0};
    const bool nullable[] = {false, true, true, false, true};
    for (size_t j = 0; j < 5; ++j) {
        EXPECT_EQ(m.cols[j].meta, metas[j]) << j;
        EXPECT_EQ(m.cols[j].nullable, nullable[j]) << j;
        EXPECT_FALSE(m.cols[j].is_unsigned);
        EXPECT_FALSE(m.cols[j].binary);
        EXPECT_FALSE(m.cols[j].labels);
    }
    EXPECT_EQ(transfer_message([] {
                  (void)parse_table_map(table_map_body(Bytes(6), {3, 15}, {0x2C}, {0}));
              }),
              "mysql binlog: meta underflow");
    const std::pair<size_t, const char*> cuts[] = {
        {7, "truncated slice"}, {8, "truncated u8"},     {10, "truncated slice"}, {11, "truncated u8"},
        {12, "truncated u8"},   {14, "truncated u8"},    {15, "truncated u8"},    {16, "truncated slice"},
        {21, "truncated u8"},   {24, "truncated slice"},
    };
    for (auto [n, text] : cuts)
        EXPECT_EQ(transfer_message([&] { (void)parse_table_map(std::span(body).first(n)); }),
                  std::string("mysql binlog: ") + text)
            << n;
}

TEST(MyBinlogCells, Numbers) {
    struct Case {
        ColDef c;
        Bytes in;
        const char* text;
    };
    const auto f32 = [](float v) { return le_bytes(std::bit_cast<uint32_t>(v), 4); };
    const auto f64 = [](double v) { return le_bytes(std::bit_cast<uint64_t>(v), 8); };
    const Case cases[] = {
        {col(1), {0xFF}, "-1"},
        {col(1, 0, true), {0xFF}, "255"},
        {col(1), {0x80}, "-128"},
        {col(2), {0x00, 0x80}, "-32768"},
        {col(2, 0, true), {0xFF, 0xFF}, "65535"},
        {col(9), {0xFF, 0xFF, 0xFF}, "-1"},
        {col(9, 0, true), {0xFF, 0xFF, 0xFF}, "16777215"},
        {col(9), {0x00, 0x00, 0x80}, "-8388608"},
        {col(3), le_bytes(0x80000000, 4), "-2147483648"},
        {col(3, 0, true), le_bytes(0xFFFFFFFF, 4), "4294967295"},
        {col(8), le_bytes(0x8000000000000000, 8), "-9223372036854775808"},
        {col(8, 0, true), le_bytes(UINT64_MAX, 8), "18446744073709551615"},
        {col(4, 4), f32(0.1f), "0.1"},
        {col(4, 4), f32(0.000001f), "0.000001"},
        {col(4, 4), f32(-0.0f), "-0.0"},
        {col(5, 8), f64(1e21), "1e21"},
        {col(5, 8), f64(100.0), "100.0"},
        {col(5, 8), f64(0.000001), "1e-6"},
        {col(5, 8), f64(-1.5), "-1.5"},
        {col(13), {0}, "0000"},
        {col(13), {124}, "2024"},
        {col(246, 0x0C02), {0x80, 0x00, 0x00, 0x00, 0x0C, 0x22}, "12.34"},
        {col(246, 0x1402), {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00}, "100.00"},
        {col(246, 0x0A02), {0x80, 0x00, 0x00, 0x0C, 0x22}, "12.34"},
        {col(246, 0x0A02), {0x7F, 0xFF, 0xFF, 0xF3, 0xDD}, "-12.34"},
        {col(246, 0x0404), {0x93, 0x88}, "0.5000"},
        {col(246, 0x0900), {0x80, 0x00, 0x00, 0x00}, "0"},
        {col(246, 0x1300), {0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, "1000000000"},
        {col(246, 0x411E),
         {0x7F, 0x43, 0x9E, 0xB1, 0xCA, 0x48, 0x40, 0x78, 0xCA, 0xF1, 0xCB, 0x3F, 0xD0, 0xF8, 0xA0,
          0x86, 0xF8, 0xA4, 0x32, 0xEA, 0xFF, 0x43, 0x9E, 0xB1, 0xCA, 0x48, 0x40, 0x78, 0xFC, 0x85},
         "-12345678901234567890123456789012345.123456789012345678901234567890"},
    };
    for (const Case& c : cases) EXPECT_EQ(cell(c.c, c.in), c.text) << int(c.c.type_code);
}

TEST(MyBinlogCells, DatesAndTimes) {
    struct Case {
        ColDef c;
        Bytes in;
        const char* text;
    };
    const auto dt2 = [](uint64_t y, uint64_t mo, uint64_t d, uint64_t h, uint64_t mi, uint64_t s) {
        return be_bytes((uint64_t{1} << 39) | ((y * 13 + mo) << 22) | (d << 17) | (h << 12) | (mi << 6) | s, 5);
    };
    const Bytes frac120 = be_bytes(1200, 2);
    const uint64_t secs = 1704164645;  // 2024-01-02 03:04:05 UTC
    const Case cases[] = {
        {col(10), le_bytes((2024 << 9) | (1 << 5) | 2, 3), "2024-01-02"},
        {col(10), {0, 0, 0}, "0000-00-00"},
        {col(18, 3), cat({dt2(2024, 1, 2, 3, 4, 5), frac120}), "2024-01-02 03:04:05.120"},
        {col(18, 0), dt2(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"},
        {col(18, 0), {0x80, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
        {col(18, 6), cat({dt2(9999, 12, 31, 23, 59, 59), be_bytes(999999, 3)}), "9999-12-31 23:59:59.999999"},
        {col(18, 1), cat({dt2(2024, 1, 2, 3, 4, 5), {50}}), "2024-01-02 03:04:05.5"},
        {col(17, 3), cat({be_bytes(secs, 4), frac120}), "2024-01-02 03:04:05.120000+00"},
        {col(17, 3), cat({be_bytes(secs, 4), {0, 0}}), "2024-01-02 03:04:05+00"},
        // Second 0 is MySQL's zero timestamp, not a moment of 1970.
        {col(17, 0), be_bytes(0, 4), "0000-00-00 00:00:00+00"},
        {col(17, 6), cat({be_bytes(0, 4), be_bytes(0, 3)}), "0000-00-00 00:00:00+00"},
        {col(17, 6), cat({be_bytes(0, 4), be_bytes(1, 3)}), "1970-01-01 00:00:00.000001+00"},
        {col(7), le_bytes(0, 4), "0000-00-00 00:00:00+00"},
        {col(7), le_bytes(1, 4), "1970-01-01 00:00:01+00"},
        {col(10), le_bytes((2024 << 9) | (5 << 5), 3), "2024-05-00"},
        {col(19, 0), be_bytes(0x800000 - ((1 << 12) | (2 << 6) | 3), 3), "-01:02:03"},
        {col(19, 0), be_bytes(0x800000, 3), "00:00:00"},
        {col(19, 0), be_bytes(0x800000 + (120 << 12), 3), "120:00:00"},
        {col(19, 0), be_bytes(0x800000 + (838 << 12 | 59 << 6 | 59), 3), "838:59:59"},
        {col(19, 2), {0x7F, 0xFF, 0xFF, 0x9D}, "-00:00:00.99"},
        {col(19, 2), {0x7F, 0xFF, 0xFF, 0x00}, "-00:00:01.00"},
        {col(19, 4), {0x7F, 0xFF, 0xFF, 0xEC, 0x78}, "-00:00:00.5000"},
        {col(19, 6), {0x7F, 0xFF, 0xFF, 0xF8, 0x5E, 0xE0}, "-00:00:00.500000"},
        {col(19, 6), {0x80, 0x10, 0x83, 0x00, 0x00, 0x01}, "01:02:03.000001"},
    };
    for (const Case& c : cases) EXPECT_EQ(cell(c.c, c.in), c.text) << int(c.c.type_code);
}

TEST(MyBinlogCells, ZeroDatesReadAsNullWhereTheDestinationHasNone) {
    const auto dt2 = [](uint64_t y, uint64_t mo, uint64_t d) {
        return be_bytes((uint64_t{1} << 39) | ((y * 13 + mo) << 22) | (d << 17) | (10 << 12), 5);
    };
    struct Case {
        ColDef c;
        Bytes in;
        std::string text;  // as a destination that keeps zero dates reads it
        bool zero;         // NULL where the destination has no zero dates
    };
    const Case cases[] = {
        {col(10), {0, 0, 0}, "0000-00-00", true},
        {col(10), le_bytes((2024 << 9) | (5 << 5), 3), "2024-05-00", true},
        {col(10), le_bytes((2024 << 9) | 3, 3), "2024-00-03", true},
        {col(10), le_bytes((2024 << 9) | (5 << 5) | 3, 3), "2024-05-03", false},
        {col(18, 0), dt2(2024, 0, 1), "2024-00-01 10:00:00", true},
        {col(18, 0), dt2(0, 0, 0), "0000-00-00 10:00:00", true},
        {col(18, 0), dt2(2024, 5, 1), "2024-05-01 10:00:00", false},
        {col(17, 0), be_bytes(0, 4), "0000-00-00 00:00:00+00", true},
        {col(7), le_bytes(0, 4), "0000-00-00 00:00:00+00", true},
        {col(7), le_bytes(1, 4), "1970-01-01 00:00:01+00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        R kept{c.in};
        std::string out;
        EXPECT_TRUE(decode_cell(kept, c.c, out));
        EXPECT_EQ(kept.pos, c.in.size());
        EXPECT_EQ(out, c.text);

        ColDef as_null = c.c;
        as_null.zero_dates_null = true;
        ColDef refusing = as_null;
        refusing.null_refused = true;
        for (const ColDef& d : {as_null, refusing}) {
            // Passed over unread, nothing is looked at.
            R passed{c.in};
            skip_cell(passed, d);
            EXPECT_EQ(passed.pos, c.in.size());
        }
        R r{c.in};
        out = "before";
        EXPECT_EQ(decode_cell(r, as_null, out), !c.zero);
        EXPECT_EQ(r.pos, c.in.size());
        EXPECT_EQ(out, c.zero ? "before" : "before" + c.text);
        if (!c.zero) continue;
        R refused{c.in};
        try {
            (void)decode_cell(refused, refusing, out);
            ADD_FAILURE() << "a zero date was read";
        } catch (const ZeroDateCell& zero) {
            // Its text without the timestamp's zone, its bytes read, nothing appended.
            EXPECT_EQ(zero.text, c.text.substr(0, 19));
            EXPECT_EQ(refused.pos, c.in.size());
            EXPECT_EQ(out, "before");
        }
    }
}

TEST(MyBinlogCells, StringsEnumsSetsAndBytes) {
    struct Case {
        ColDef c;
        Bytes in;
        std::string text;
    };
    ColDef e = col(254, 0xF701);
    e.labels = labels({"x", "y"});
    ColDef e2 = col(247, 2);
    e2.labels = e.labels;
    ColDef s = col(254, 0xF801);
    s.labels = labels({"a", "b", "c"});
    ColDef bin = col(254, 0xFE04);
    bin.binary = true;
    ColDef blob = col(252, 2);
    blob.binary = true;
    ColDef bits = col(16, 0x0302);  // BIT(19): two whole bytes and three bits
    bits.binary = true;
    const Bytes long_text(300, 'z');
    const Case cases[] = {
        {col(15, 10), cat({{3}, text_bytes("abc")}), "abc"},
        {col(15, 300), cat({{3, 0}, text_bytes("abc")}), "abc"},
        {col(254, 0xFE28), cat({{2}, text_bytes("\xC3\xA9")}), "\xC3\xA9"},              // CHAR(10) utf8mb4
        {col(254, 0xEE00), cat({{44, 1}, long_text, Bytes(0)}), std::string(300, 'z')},  // CHAR(64) utf8mb4
        {col(252, 2), cat({{2, 0}, text_bytes("{}")}), "{}"},
        {col(245, 4), cat({le_bytes(1, 4), {0x00}}), std::string(1, '\0')},
        {e, {0}, ""},
        {e, {2}, "y"},
        {e2, {1, 0}, "x"},
        {s, {0}, ""},
        {s, {5}, "a,c"},
        {bin, cat({{4}, {0x00, 0x5C, 0xFF, 0x0A}}), "\\x005cff0a"},
        {bin, cat({{1}, {0x61}}), "\\x61000000"},  // BINARY(4): trailing zeros left out of the log
        {bin, {0}, "\\x00000000"},
        {blob, {0, 0}, "\\x"},
        {bits, {0x05, 0x00, 0xFF}, "\\x0500ff"},
        {col(6), {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cell(c.c, c.in), c.text) << int(c.c.type_code);
}

TEST(MyBinlogCells, Refusals) {
    ColDef e = col(254, 0xF701);
    e.labels = labels({"x", "y"});
    ColDef s = col(248, 1);
    s.labels = labels({"a", "b", "c"});
    const std::pair<std::string, std::string> cases[] = {
        {cell_error(col(11), {0, 0, 0}), "mysql binlog: unsupported column type 0x0b"},
        {cell_error(col(0), {}), "mysql binlog: unsupported column type 0x00"},
        {cell_error(col(246, 0x0000), {}), "mysql binlog: unsupported column type 0xf6"},
        {cell_error(e, {3}),
         "mysql binlog: ENUM index 3 has no matching label in the source catalog — the column definition changed "
         "while the stream was running, or the schema could not be read. Refusing to write the raw index."},
        {cell_error(col(254, 0xF701), {1}),
         "mysql binlog: ENUM index 1 has no matching label in the source catalog — the column definition changed "
         "while the stream was running, or the schema could not be read. Refusing to write the raw index."},
        {cell_error(s, {9}),
         "mysql binlog: SET bitmask 9 carries bits outside the 3 declared members — the column definition changed "
         "while the stream was running"},
        {cell_error(col(248, 1), {1}),
         "mysql binlog: SET column has no members in the source catalog — refusing to write the raw bitmask, which "
         "is not what the bulk load writes"},
        {cell_error(col(1), {}), "mysql binlog: truncated u8"},
        {cell_error(col(13), {}), "mysql binlog: truncated u8"},
        {cell_error(col(19, 2), {0x80, 0, 0}), "mysql binlog: truncated u8"},
        {cell_error(col(3), {1, 2, 3}), "mysql binlog: truncated slice"},
        {cell_error(col(15, 10), {4, 'a'}), "mysql binlog: truncated slice"},
        {cell_error(col(251, 4), {0xFF, 0xFF, 0xFF, 0xFF}), "mysql binlog: truncated slice"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// A map of LONG (key), VARCHAR(20), nullable DOUBLE.
TableMap three_col_map() {
    TableMap m;
    m.table_id = 0x0000AABBCCDD;
    m.schema = "db";
    m.table = "t";
    m.cols = {col(3), col(15, 20), col(5, 8)};
    return m;
}

Bytes row3(int32_t id, std::string_view name, std::optional<double> v) {
    Bytes out = {static_cast<uint8_t>(v ? 0 : 4)};
    out = cat({out, le_bytes(static_cast<uint32_t>(id), 4), {static_cast<uint8_t>(name.size())}, text_bytes(name)});
    if (v) out = cat({out, le_bytes(std::bit_cast<uint64_t>(*v), 8)});
    return out;
}

Bytes rows_head(uint16_t extra, uint8_t ncols, Bytes bitmaps) {
    Bytes out = cat({le_bytes(0x0000AABBCCDD, 6), {0, 0}});
    if (extra != 0xFFFF) {
        out = cat({out, le_bytes(extra, 2)});
        if (extra > 2) out.insert(out.end(), extra - 2, 0x11);
    }
    return cat({out, {ncols}, bitmaps});
}

// The rows of one event as read_rows hands them over, and its table id.
struct Rows {
    uint64_t table_id = 0;
    std::vector<std::pair<std::optional<Tuple>, std::optional<Tuple>>> rows;
};

Rows rows_of(std::span<const uint8_t> body, uint8_t type_code, const TableMap& map) {
    Rows out;
    out.table_id = read_rows(body, type_code, map, [&](std::optional<Tuple> before, std::optional<Tuple> after) {
        out.rows.emplace_back(std::move(before), std::move(after));
    });
    return out;
}

TEST(MyBinlogRows, InsertsUpdatesAndDeletes) {
    const TableMap m = three_col_map();
    // Version 1 insert of two rows, one with a null.
    Rows ins = rows_of(cat({rows_head(0xFFFF, 3, {7}), row3(1, "a", 2.5), row3(-2, "", std::nullopt)}), 23, m);
    EXPECT_EQ(ins.table_id, 0xAABBCCDDu);
    ASSERT_EQ(ins.rows.size(), 2u);
    EXPECT_FALSE(ins.rows[0].first);
    const Tuple& r1 = *ins.rows[1].second;
    EXPECT_EQ(text_of(*ins.rows[0].second, 1), "a");
    EXPECT_EQ(text_of(*ins.rows[0].second, 2), "2.5");
    EXPECT_EQ(text_of(r1, 0), "-2");
    EXPECT_EQ(r1.cell(1).kind, CellKind::Value);
    EXPECT_EQ(text_of(r1, 1), "");
    EXPECT_EQ(r1.cell(2).kind, CellKind::Null);
    // Every cell of an image lives in its one buffer.
    EXPECT_EQ(r1.buf().size(), 2u);

    // Version 2 update with extra-data lengths 0, 1 and 4; the after image
    // carries only the key and the double (a minimal image).
    for (uint16_t extra : {0, 1, 4}) {
        Bytes after = cat({{0}, le_bytes(1, 4), le_bytes(std::bit_cast<uint64_t>(3.0), 8)});
        Bytes body = cat({rows_head(extra, 3, {7, 5}), row3(1, "a", 2.5), after});
        Rows up = rows_of(body, 31, m);
        ASSERT_EQ(up.rows.size(), 1u) << extra;
        EXPECT_EQ(text_of(*up.rows[0].first, 1), "a");
        const Tuple& a = *up.rows[0].second;
        EXPECT_EQ(text_of(a, 0), "1");
        EXPECT_EQ(a.cell(1).kind, CellKind::Unchanged);
        EXPECT_EQ(text_of(a, 2), "3.0");
    }

    Rows del = rows_of(cat({rows_head(2, 3, {7}), row3(9, "zz", 1.0)}), 32, m);
    ASSERT_EQ(del.rows.size(), 1u);
    EXPECT_FALSE(del.rows[0].second);
    EXPECT_EQ(text_of(*del.rows[0].first, 1), "zz");

    // Fewer columns than the map: only those; a body ending after the bitmap: no rows.
    Rows two = rows_of(cat({rows_head(0xFFFF, 2, {3}), {0}, le_bytes(5, 4), {1, 'q'}}), 23, m);
    ASSERT_EQ(two.rows.size(), 1u);
    EXPECT_EQ(two.rows[0].second->size(), 2u);
    EXPECT_TRUE(rows_of(rows_head(0xFFFF, 3, {7}), 23, m).rows.empty());
}

// A refused zero date's row is read to its end: the refusal carries it whole,
// the zero date's cell NULL, so that its key can be named.
TEST(MyBinlogRows, ARefusedZeroDateCarriesItsWholeRow) {
    TableMap m;
    m.table_id = 0x0000AABBCCDD;
    m.cols = {col(10), col(3), col(10)};
    for (ColDef& c : m.cols) c.zero_dates_null = true;
    m.cols[0].null_refused = true;
    const Bytes row = cat({{0}, {0, 0, 0}, le_bytes(42, 4), le_bytes((2024 << 9) | (5 << 5) | 3, 3)});
    try {
        (void)rows_of(cat({rows_head(0xFFFF, 3, {7}), row}), 23, m);
        ADD_FAILURE() << "the zero date was read";
    } catch (const ZeroDateCell& zero) {
        EXPECT_EQ(zero.column, 0u);
        EXPECT_EQ(zero.text, "0000-00-00");
        ASSERT_EQ(zero.row.size(), 3u);
        EXPECT_EQ(zero.row.cell(0).kind, CellKind::Null);
        EXPECT_EQ(text_of(zero.row, 1), "42");
        EXPECT_EQ(text_of(zero.row, 2), "2024-05-03");
    }
    // Where the column takes NULL, the row reads with NULL in its place.
    m.cols[0].null_refused = false;
    const Rows rows = rows_of(cat({rows_head(0xFFFF, 3, {7}), row}), 23, m);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].second->cell(0).kind, CellKind::Null);
    EXPECT_EQ(text_of(*rows.rows[0].second, 1), "42");
}

TEST(MyBinlogRows, BeforeImagesReadOnlyTheColumnsAskedFor) {
    const TableMap m = three_col_map();
    const uint8_t key_only[] = {1, 0, 0};
    const auto read = [&](const Bytes& body, uint8_t type_code, std::span<const uint8_t> before_cols, bool& whole) {
        Rows out;
        whole = false;
        (void)read_rows(
            body, type_code, m,
            [&](std::optional<Tuple> before, std::optional<Tuple> after) {
                out.rows.emplace_back(std::move(before), std::move(after));
            },
            before_cols, &whole);
        return out;
    };
    bool whole = false;
    // An update: the before image holds its key, its other columns are passed
    // over (a NULL stays NULL); the after image is read whole.
    const Bytes update = cat({rows_head(0xFFFF, 3, {7, 7}), row3(1, "a", std::nullopt), row3(2, "bc", 4.5),
                              row3(3, "d", 1.0), row3(3, "e", 2.0)});
    Rows up = read(update, 24, key_only, whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(up.rows.size(), 2u);
    const Tuple& before = *up.rows[0].first;
    EXPECT_EQ(text_of(before, 0), "1");
    EXPECT_EQ(before.cell(1).kind, CellKind::Unchanged);
    EXPECT_EQ(before.cell(2).kind, CellKind::Null);
    EXPECT_EQ(text_of(*up.rows[0].second, 1), "bc");
    EXPECT_EQ(text_of(*up.rows[0].second, 2), "4.5");
    EXPECT_EQ(text_of(*up.rows[1].first, 0), "3");
    EXPECT_EQ(up.rows[1].first->cell(2).kind, CellKind::Unchanged);
    EXPECT_EQ(text_of(*up.rows[1].second, 1), "e");
    // A delete's image is a before image; an insert's is not.
    Rows del = read(cat({rows_head(0xFFFF, 3, {7}), row3(9, "zz", 1.0)}), 25, key_only, whole);
    EXPECT_EQ(text_of(*del.rows[0].first, 0), "9");
    EXPECT_EQ(del.rows[0].first->cell(1).kind, CellKind::Unchanged);
    Rows ins = read(cat({rows_head(0xFFFF, 3, {7}), row3(9, "zz", 1.0)}), 23, key_only, whole);
    EXPECT_EQ(text_of(*ins.rows[0].second, 1), "zz");
    // No columns named: every column is read.
    Rows all = read(update, 24, {}, whole);
    EXPECT_EQ(text_of(*all.rows[0].first, 1), "a");

    // Whole only when every image carries every column of the map.
    const Bytes after = cat({{0}, le_bytes(1, 4), le_bytes(std::bit_cast<uint64_t>(3.0), 8)});
    (void)read(cat({rows_head(0xFFFF, 3, {7, 5}), row3(1, "a", 2.5), after}), 24, key_only, whole);
    EXPECT_FALSE(whole);
    (void)read(cat({rows_head(0xFFFF, 3, {5, 7}), cat({{0}, le_bytes(1, 4), le_bytes(0, 8)}), row3(1, "a", 2.5)}), 24,
               key_only, whole);
    EXPECT_FALSE(whole);
    (void)read(cat({rows_head(0xFFFF, 2, {3}), {0}, le_bytes(5, 4), {1, 'q'}}), 23, {}, whole);
    EXPECT_FALSE(whole);
    // Columns named for another map are refused.
    const uint8_t two[] = {1, 0};
    EXPECT_EQ(transfer_message([&] { (void)read(update, 24, two, whole); }),
              "mysql binlog: before_cols does not match the map");
}

TEST(MyBinlogRows, Refusals) {
    const TableMap m = three_col_map();
    const std::string more =
        "mysql binlog: rows event declares 4 columns but its table map declares 3 — the event does not belong to "
        "that map, or the frame is damaged";
    const std::pair<std::string, std::string> cases[] = {
        {transfer_message([&] { (void)rows_of(rows_head(0xFFFF, 3, {7}), 19, m); }), "mysql binlog: not a rows event"},
        {transfer_message([&] { (void)rows_of(rows_head(0xFFFF, 4, {15}), 23, m); }), more},
        {transfer_message([&] { (void)rows_of(rows_head(0xFFFF, 0, {}), 23, m); }),
         "mysql binlog: rows event declares 0 columns but its table map declares 3 — the event does not belong "
         "to that map, or the frame is damaged"},
        // No column present: a row reads nothing while bytes remain.
        {transfer_message([&] {
             (void)rows_of(cat({rows_head(0xFFFF, 3, {0}), {1}}), 23, m);
         }),
         "mysql binlog: rows event stopped consuming bytes with data still left — a row that reads nothing would "
         "repeat for ever, so the frame is refused as damaged"},
        {transfer_message([&] { (void)rows_of(Bytes(7), 23, m); }), "mysql binlog: truncated slice"},
        {transfer_message([&] { (void)rows_of(Bytes(9), 30, m); }), "mysql binlog: truncated slice"},
        {transfer_message([&] {
             (void)rows_of(cat({Bytes(8), le_bytes(40, 2)}), 30, m);
         }),
         "mysql binlog: truncated slice"},
        {transfer_message([&] { (void)rows_of(Bytes(8), 23, m); }), "mysql binlog: truncated u8"},
        {transfer_message([&] {
             Bytes body = cat({rows_head(0xFFFF, 3, {7}), row3(1, "ab", 1.0)});
             body.pop_back();
             (void)rows_of(body, 23, m);
         }),
         "mysql binlog: truncated slice"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(MyBinlogMessages, UnhandledEventTypes) {
    const auto text = [](int code, const char* reason) {
        return "mysql binlog: log_based: binlog event type " + std::to_string(code) + " not handled (" + reason +
               "). Refusing rather than skipping it — a skipped event is silent data loss. Please report "
               "this event code.";
    };
    const std::pair<int, const char*> cases[] = {
        {6, "LOAD DATA statement-based events — set binlog_format=ROW"},
        {18, "LOAD DATA statement-based events — set binlog_format=ROW"},
        {26, "INCIDENT: the master reports it LOST events — this stream has a hole"},
        {38,
         "XA PREPARE outside the group of a MariaDB XA transaction: two-phase XA transactions are followed from "
         "MariaDB sources only"},
        {39, "partial JSON update rows (MySQL 8) — set binlog_row_value_options=''"},
        {21, "pre-GA rows events from a pre-5.1.16 master"},
        {165, "compressed query/rows events (MariaDB) — set log_bin_compress=OFF"},
        {166, "compressed query/rows events (MariaDB) — set log_bin_compress=OFF"},
        {171, "compressed query/rows events (MariaDB) — set log_bin_compress=OFF"},
        {0, "unknown event type"},
        {172, "unknown event type"},
        {200, "unknown event type"},
    };
    for (auto [code, reason] : cases) {
        const Error e = unhandled(static_cast<uint8_t>(code));
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_EQ(e.message(), text(code, reason));
    }
}

}  // namespace
}  // namespace quarry::wire::mybinlog

namespace quarry::wire::mybinlog {
namespace {

TEST(MyBinlogTableMap, TypesAreMatchedWithWhatTheCatalogExpects) {
    const auto want = [](uint8_t code, std::optional<uint16_t> meta = std::nullopt, uint8_t alias = 0) {
        MapType t;
        t.code = code;
        t.meta = meta;
        t.alias = alias;
        return t;
    };
    struct Case {
        MapType expected;
        uint8_t code;
        uint16_t meta;
        bool same;
    };
    const Case cases[] = {
        {want(3), 3, 0, true},
        {want(3), 8, 0, false},
        {want(246, (12 << 8) | 2), 246, (12 << 8) | 2, true},
        {want(246, (14 << 8) | 4), 246, (12 << 8) | 2, false},
        {want(18, 6, 12), 18, 6, true},
        {want(18, 6, 12), 18, 0, false},
        {want(18, 6, 12), 12, 0, true},
        {want(15, 160), 15, 160, true},
        {want(15, 160), 15, 40, false},
        // CHAR's real type and length share its metadata; ENUM and SET are strings with a real type.
        {want(254, 8), 254, (254 << 8) | 8, true},
        {want(254, 1020), 254, ((254 ^ 0x30) << 8) | (1020 & 0xff), true},
        {want(247), 254, (247 << 8) | 1, true},
        {want(248), 254, (247 << 8) | 1, false},
        {MapType{}, 5, 8, true},
    };
    for (const Case& c : cases) {
        TableMap map;
        map.cols.resize(1);
        map.cols[0].type_code = c.code;
        map.cols[0].meta = c.meta;
        TableSchema schema;
        schema.names = {"c"};
        schema.map_types = {c.expected};
        EXPECT_EQ(!map_mismatch(map, schema).has_value(), c.same) << int(c.code) << " " << c.meta;
    }
}

}  // namespace
}  // namespace quarry::wire::mybinlog
