#include "core/wire/codec/pgmytsv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "copy_gen.h"
#include "copy_stream.h"
#include "core/wire/codec/mytsv.h"
#include "error_text.h"

namespace quarry::wire::pgmytsv {
namespace {

using quarry::testing::be16;
using quarry::testing::be32;
using quarry::testing::be64;
using quarry::testing::Cell;
using quarry::testing::copy_stream;
using quarry::testing::f4;
using quarry::testing::f8;
using quarry::testing::numeric;
using quarry::testing::numeric_raw;
using quarry::testing::transfer_message;

// The line of a one-column tuple holding `value`, without its newline.
std::string line_of(MyType type, const Cell& value) {
    std::string tuple;
    quarry::testing::append_tuple({value}, tuple);
    std::string out;
    const std::vector<MyColumn> cols{{type, "c"}};
    const auto st = try_tuple_at(cols, tuple, out);
    EXPECT_EQ(st.status, pgcopy::TupleStatus::Row);
    EXPECT_EQ(st.consumed, tuple.size());
    EXPECT_EQ(out.back(), '\n');
    out.pop_back();
    return out;
}

std::string error_for(MyType type, const std::string& value) {
    return transfer_message([&] { (void)line_of(type, value); });
}

constexpr int64_t kDay = 86400000000;

TEST(MyTsvEscape, SpecialBytesAndRuns) {
    std::string out;
    const char in[] =
        "a\0b\tc\nd\re\x1a"
        "f\\g\xc3\xa9";
    mytsv::tsv_escape(std::string(in, sizeof in - 1), out);
    EXPECT_EQ(out, "a\\0b\\tc\\nd\\re\\Zf\\\\g\xc3\xa9");
    out.clear();
    mytsv::tsv_escape("", out);
    EXPECT_EQ(out, "");
    mytsv::tsv_escape("\\N", out);
    EXPECT_EQ(out, "\\\\N");
}

// Every special byte at every position of a field longer than a word, so
// that each lands in a word the scanner loads as well as in the tail.
TEST(MyTsvEscape, EachSpecialAtEachPosition) {
    const std::pair<char, std::string> specials[] = {{'\0', "\\0"}, {'\t', "\\t"},   {'\n', "\\n"},
                                                     {'\r', "\\r"}, {'\x1a', "\\Z"}, {'\\', "\\\\"}};
    for (const auto& [byte, escaped] : specials) {
        for (size_t at = 0; at < 19; ++at) {
            std::string field(19, 'x');
            field[at] = byte;
            std::string out = "kept:";
            mytsv::tsv_escape(field, out);
            EXPECT_EQ(out, "kept:" + std::string(at, 'x') + escaped + std::string(18 - at, 'x'))
                << int(byte) << " at " << at;
        }
    }
    // Bytes next to the specials pass as they are.
    std::string out;
    mytsv::tsv_escape("\x01\x08\x0b\x0c\x0e\x19\x1b\x5b\x5d\x80\xff", out);
    EXPECT_EQ(out, "\x01\x08\x0b\x0c\x0e\x19\x1b\x5b\x5d\x80\xff");
}

TEST(MyTsvType, FromPostgresTypeNames) {
    struct Case {
        const char* udt;
        std::optional<int32_t> p, s;
        std::optional<MyType> type;
    };
    const Case cases[] = {
        {"int2", {}, {}, MyType::Integer},
        {"int4", {}, {}, MyType::Integer},
        {"int8", {}, {}, MyType::Integer},
        {"float4", {}, {}, MyType::Float4},
        {"float8", {}, {}, MyType::Float8},
        {"bool", {}, {}, MyType::Bool},
        {"date", {}, {}, MyType::Date},
        {"timestamp", {}, {}, MyType::Timestamp},
        {"timestamptz", {}, {}, MyType::Timestamp},
        {"numeric", 65, 30, MyType::Decimal},
        {"numeric", 10, 2, MyType::Decimal},
        {"numeric", 5, {}, MyType::Decimal},
        {"numeric", 40, 2, MyType::Decimal},
        {"numeric", 66, 0, std::nullopt},
        {"numeric", 40, 31, std::nullopt},
        {"numeric", 70, 2, std::nullopt},
        {"numeric", 5, -2, std::nullopt},
        {"numeric", 3, 5, std::nullopt},
        {"numeric", {}, {}, MyType::Numeric},
        {"text", {}, {}, MyType::Text},
        {"name", {}, {}, MyType::Text},
        {"json", {}, {}, MyType::Text},
        {"varchar", {}, {}, MyType::Text},
        {"bpchar", {}, {}, MyType::Text},
        {"jsonb", {}, {}, MyType::Jsonb},
        {"uuid", {}, {}, MyType::Uuid},
        {"bytea", {}, {}, MyType::Bytea},
        {"interval", {}, {}, std::nullopt},
        {"Text", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(my_tsv_type(c.udt, c.p, c.s), c.type) << c.udt << " " << c.p.value_or(-1);
}

TEST(MyTsvValue, Rendering) {
    struct Case {
        MyType type;
        Cell value;
        std::string text;
    };
    const Case cases[] = {
        {MyType::Integer, be16(-32768), "-32768"},
        {MyType::Integer, be32(INT32_MAX), "2147483647"},
        {MyType::Integer, be64(INT64_MIN), "-9223372036854775808"},
        {MyType::Float8, f8(0.1), "0.1"},
        {MyType::Float8, f8(1e16), "1e16"},
        {MyType::Float8, f8(1e15), "1000000000000000.0"},
        {MyType::Float8, f8(0.00001), "0.00001"},
        {MyType::Float8, f8(0.000001), "1e-6"},
        {MyType::Float8, f8(0.0), "0.0"},
        {MyType::Float8, f8(-0.0), "-0.0"},
        {MyType::Float8, f8(12.34), "12.34"},
        {MyType::Float8, f8(-1.234e33), "-1.234e33"},
        {MyType::Float8, f8(1e30), "1e30"},
        {MyType::Float8, f8(1e-7), "1e-7"},
        {MyType::Float8, f8(123456789012.5), "123456789012.5"},
        {MyType::Float8, f8(5e-324), "5e-324"},
        {MyType::Float8, f8(1e23), "9.999999999999999e22"},
        {MyType::Float4, f4(2.9989e+08f), "299889980.0"},
        {MyType::Float8, f8(1.7976931348623157e308), "1.7976931348623157e308"},
        {MyType::Float4, f4(0.1f), "0.1"},
        {MyType::Float4, f4(1e12f), "1000000000000.0"},
        {MyType::Float4, f4(1e13f), "1e13"},
        {MyType::Float4, f4(1e-6f), "0.000001"},
        {MyType::Float4, f4(1e-7f), "1e-7"},
        {MyType::Float4, f4(16777216.0f), "16777216.0"},
        // The largest float as its exact double: MySQL reads 3.4028235e38 as out of range.
        {MyType::Float4, f4(3.4028235e38f), "3.4028234663852886e38"},
        {MyType::Bool, std::string(1, '\1'), "1"},
        {MyType::Bool, std::string(1, '\0'), "0"},
        {MyType::Bool, std::string(1, '\2'), "0"},
        {MyType::Bool, std::string(), "0"},
        {MyType::Date, be32(0), "2000-01-01"},
        {MyType::Date, be32(-365242), "1000-01-01"},
        {MyType::Date, be32(2921939), "9999-12-31"},
        {MyType::Date, be32(-10957 + 19737), "2024-01-15"},
        {MyType::Timestamp, be64(0), "2000-01-01 00:00:00.000000"},
        {MyType::Timestamp, be64(-946684800000000 - 1), "1969-12-31 23:59:59.999999"},
        {MyType::Timestamp, be64(-365242 * kDay), "1000-01-01 00:00:00.000000"},
        {MyType::Timestamp, be64(2921940 * kDay - 1), "9999-12-31 23:59:59.999999"},
        {MyType::Timestamp, be64(1705314600123456 - 946684800000000), "2024-01-15 10:30:00.123456"},
        {MyType::Decimal, numeric("12.50"), "12.50"},
        {MyType::Decimal, numeric("0.001"), "0.001"},
        {MyType::Decimal, numeric("-0.5"), "-0.5"},
        {MyType::Decimal, numeric("10000"), "10000"},
        {MyType::Decimal, numeric("0"), "0"},
        {MyType::Decimal, numeric("0.00"), "0.00"},
        {MyType::Decimal, numeric("-123456.000100"), "-123456.000100"},
        {MyType::Decimal, numeric("0.000000001"), "0.000000001"},
        {MyType::Decimal, numeric(std::string(35, '9') + "." + std::string(30, '9')),
         "99999999999999999999999999999999999.999999999999999999999999999999"},
        // Unconstrained: exactly what DECIMAL(65,30) holds; zeros past the 30th fraction digit are cut.
        {MyType::Numeric, numeric("12345678901234567890.123456789"), "12345678901234567890.123456789"},
        {MyType::Numeric, numeric("-" + std::string(35, '9') + "." + std::string(30, '9')),
         "-" + std::string(35, '9') + "." + std::string(30, '9')},
        {MyType::Numeric, numeric("1." + std::string(36, '0')), "1." + std::string(30, '0')},
        {MyType::Numeric, numeric("0.000000000000000000000000000001"), "0.000000000000000000000000000001"},
        {MyType::Numeric, numeric("-0.0000012"), "-0.0000012"},
        {MyType::Numeric, numeric("0.000"), "0.000"},
        {MyType::Text, std::string(), ""},
        {MyType::Text, std::string("\\N"), "\\\\N"},
        {MyType::Text, std::string("a\tb\nc"), "a\\tb\\nc"},
        {MyType::Jsonb, std::string("\x01{\"a\": \"\\t\"}"), "{\"a\": \"\\\\t\"}"},
        {MyType::Uuid, std::string("\x61\xf0\xc4\x04\x5c\xb3\x11\xe7\x90\x7b\xa6\x00\x6a\xd3\xdb\xa0", 16),
         "61f0c404-5cb3-11e7-907b-a6006ad3dba0"},
        {MyType::Bytea, std::string("\xde\xad\x01\t\\\0", 6), std::string("\xde\xad\x01\\t\\\\\\0")},
        {MyType::Bytea, std::string(), ""},
        {MyType::Text, std::nullopt, "\\N"},
        {MyType::Date, std::nullopt, "\\N"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_of(c.type, c.value), c.text) << c.text;
}

TEST(MyTsvValue, RefusalsNameTheColumn) {
    const std::string nan_text =
        "column c holds NaN or Infinity, which MySQL cannot store — filter or cast it at the source (e.g. "
        "NULLIF(c, 'NaN'))";
    const auto year = [](const char* y) {
        return std::string("column c: date/timestamp year ") + y +
               " is outside MySQL's 1000..9999 range (Postgres ±infinity lands here too) — cast or filter it "
               "at the source";
    };
    const std::string no_fit =
        "column c: unconstrained NUMERIC value does not fit DECIMAL(65,30), the destination column's type (35 digits "
        "before the point, 30 after) — cast it in a source view (e.g. ::numeric(65,20))";
    struct Case {
        MyType type;
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {MyType::Float8, f8(std::nan("")), nan_text},
        {MyType::Float8, f8(-INFINITY), nan_text},
        {MyType::Float4, f4(INFINITY), nan_text},
        {MyType::Decimal, numeric_raw(0, 0, 0xC000, 0), nan_text},
        {MyType::Numeric, numeric_raw(0, 0, 0xD000, 0), nan_text},
        {MyType::Decimal, numeric_raw(0, 0, 0x4001, 0), nan_text},
        {MyType::Date, be32(-365243), year("999")},
        {MyType::Date, be32(2921940), year("10000")},
        {MyType::Date, be32(INT32_MAX), year("5881610")},
        {MyType::Date, be32(INT32_MIN), year("-5877611")},
        {MyType::Timestamp, be64(-365242 * kDay - 1), year("999")},
        {MyType::Timestamp, be64(INT64_MIN), year("-290278")},
        {MyType::Timestamp, be64(INT64_MAX), year("294277")},
        {MyType::Numeric, numeric_raw(1, 100, 0, 0, {1}), no_fit},
        {MyType::Numeric, numeric_raw(1, -100, 0x4000, 400, {1}), no_fit},
        {MyType::Numeric, numeric("1" + std::string(35, '0')), no_fit},
        {MyType::Numeric, numeric("0." + std::string(30, '0') + "1"), no_fit},
        {MyType::Integer, "abc", "pg binary COPY: malformed int width 3 field in column c"},
        {MyType::Float4, be64(0), "pg binary COPY: malformed float4 field in column c"},
        {MyType::Float8, be32(0), "pg binary COPY: malformed float8 field in column c"},
        {MyType::Date, be16(0), "pg binary COPY: malformed date field in column c"},
        {MyType::Timestamp, be32(0), "pg binary COPY: malformed timestamp field in column c"},
        {MyType::Jsonb, "", "pg binary COPY: malformed jsonb version field in column c"},
        {MyType::Jsonb, "\x02{}", "pg binary COPY: malformed jsonb version field in column c"},
        {MyType::Uuid, "0123456789abcde", "pg binary COPY: malformed uuid field in column c"},
        {MyType::Decimal, "1234567", "pg binary COPY: malformed numeric header field in column c"},
        {MyType::Decimal, numeric_raw(2, 0, 0, 0, {1}), "pg binary COPY: malformed numeric digits field in column c"},
        {MyType::Decimal, numeric_raw(1, 0, 0, 0, {10000}),
         "pg binary COPY: malformed numeric digit field in column c"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_for(c.type, c.value), c.message) << c.message;
    EXPECT_EQ(bad("ts").message(), "pg binary COPY: malformed timestamp range field in column ts");
}

TEST(MyTsvTuple, RowsNullsAndCutBack) {
    const std::vector<MyColumn> cols{{MyType::Integer, "id"}, {MyType::Text, "a"}, {MyType::Text, "b"}};
    std::string tuple;
    quarry::testing::append_tuple({be32(1), std::nullopt, std::string("x\ty")}, tuple);
    std::string out = "keep";
    for (size_t n = 0; n < tuple.size(); ++n) {
        EXPECT_EQ(try_tuple_at(cols, tuple.substr(0, n), out).status, pgcopy::TupleStatus::Incomplete);
        EXPECT_EQ(out, "keep");
    }
    EXPECT_EQ(try_tuple_at(cols, tuple, out).consumed, tuple.size());
    EXPECT_EQ(out, "keep1\t\\N\tx\\ty\n");

    out.clear();
    std::string empty;
    quarry::testing::append_tuple({}, empty);
    EXPECT_EQ(try_tuple_at({}, empty, out).status, pgcopy::TupleStatus::Row);
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(try_tuple_at(cols, "\xff\xff", out).status, pgcopy::TupleStatus::Trailer);

    out = "keep";
    EXPECT_EQ(transfer_message([&] { (void)try_tuple_at(cols, be16(3) + be32(4) + be32(1) + be32(-7), out); }),
              "pg binary COPY: negative field length -7 in column a");
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(transfer_message([&] { (void)try_tuple_at(cols, be16(4), out); }),
              "pg binary COPY: tuple has 4 fields, expected 3");
}

TEST(MyTsvTranscoder, HeaderTrailerAndLaterInput) {
    const std::vector<MyColumn> cols{{MyType::Integer, "id"}};
    const std::string s = copy_stream({{be32(5)}, {std::nullopt}});
    const std::string ext = s.substr(0, 15) + be32(2) + "XX" + s.substr(19);
    for (const std::string& stream : {s, ext}) {
        Transcoder t(cols);
        std::string out;
        t.push(stream.substr(0, 3), out);
        t.push(stream.substr(3) + "ignored", out);
        t.push("ignored too", out);
        EXPECT_EQ(out, "5\n\\N\n");
        EXPECT_TRUE(t.finished());
    }
    Transcoder t(cols);
    std::string out;
    EXPECT_EQ(transfer_message([&] { t.push("PGCOPX\n\xff\r\n" + std::string(9, '\0'), out); }),
              "pg binary COPY: bad header");
}

TEST(MyTsvTranscoder, SplitInvariance) {
    using quarry::testing::GenCol;
    const std::vector<GenCol> gen_cols = {
        {"int2"},
        {"int4", {}, {}, false},
        {"int8"},
        {"float4"},
        {"float8"},
        {"bool"},
        {"date"},
        {"timestamp"},
        {"timestamptz"},
        {"numeric", 10, 2},
        {"numeric", 65, 30},
        {"numeric"},
        {"text"},
        {"varchar"},
        {"bpchar"},
        {"name"},
        {"json"},
        {"jsonb"},
        {"uuid"},
        {"bytea"},
    };
    std::vector<MyColumn> cols;
    for (const GenCol& g : gen_cols) cols.push_back({*my_tsv_type(g.udt, g.p, g.s), g.udt});
    quarry::testing::TupleGen gen(29);
    for (const bool huge : {false, true}) {
        std::vector<std::vector<Cell>> rows;
        for (int i = 0; i < (huge ? 500 : 150); ++i) rows.push_back(gen.row(gen_cols, huge));
        const std::string stream = copy_stream(rows);
        const auto run = [&](const std::vector<size_t>& cuts) {
            Transcoder t(cols);
            std::string out;
            quarry::testing::feed(stream, cuts, [&](std::string_view piece) { t.push(piece, out); });
            EXPECT_TRUE(t.finished());
            return out;
        };
        const std::string whole = run({});
        EXPECT_EQ(static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')), rows.size());
        if (!huge) {
            EXPECT_EQ(run(quarry::testing::one_byte_cuts(stream.size())), whole);
        }
        for (int round = 0; round < (huge ? 4 : 20); ++round) {
            EXPECT_EQ(run(quarry::testing::random_cuts(stream.size(), gen.rng())), whole) << round;
        }
    }
}

}  // namespace
}  // namespace quarry::wire::pgmytsv
