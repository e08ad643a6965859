// The BigQuery destination's pure rules: column types, column names, the
// data-watermark expression and the state-row times.

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.h"
#include "core/sink/bq/sink.h"

namespace quarry::sink::bigquery {
namespace {

TEST(BqSinkRules, DeliveredTypesMapToBigQueryTypes) {
    using Tag = Delivered::Tag;
    struct Case {
        Delivered d;
        std::string_view want;
    };
    const Case cases[] = {
        {Delivered::integer(8, true), "NUMERIC"},  {Delivered::integer(4, true), "INT64"},
        {Delivered::integer(8), "INT64"},          {Delivered::of(Tag::Float32), "FLOAT64"},
        {Delivered::decimal(38, 9), "NUMERIC"},    {Delivered::decimal(38, 10), "BIGNUMERIC"},
        {Delivered::decimal(40, 2), "BIGNUMERIC"}, {Delivered::decimal(41, 2), "STRING"},
        {Delivered::decimal(0, 0), "BIGNUMERIC"},  {Delivered::decimal(5, 7), "NUMERIC"},
        {Delivered::of(Tag::Bool), "BOOL"},        {Delivered::of(Tag::Date), "DATE"},
        {Delivered::datetime(true), "TIMESTAMP"},  {Delivered::datetime(false), "DATETIME"},
        {Delivered::of(Tag::Uuid), "STRING"},      {Delivered::of(Tag::Json), "STRING"},
        {Delivered::of(Tag::Bytes), "BYTES"},
    };
    for (const Case& c : cases) EXPECT_EQ(bq_type_of(c.d), c.want) << delivered_debug(c.d);
}

TEST(BqSinkRules, ColumnNames) {
    for (const std::string& ok : {std::string("_"), std::string("a1_b"), std::string(300, 'x')})
        EXPECT_NO_THROW(check_col_name(ok)) << ok;
    for (const std::string& bad :
         {std::string(""), std::string("1a"), std::string("a-b"), std::string("café"), std::string(301, 'x')}) {
        try {
            check_col_name(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(e.message(), "column name '" + bad +
                                       "' is not a valid BigQuery column name ([A-Za-z_][A-Za-z0-9_]*) — rename it "
                                       "at the source (sheet header / CSV header), or alias it in a source view "
                                       "(database sources)");
        }
    }
}

TEST(BqSinkRules, CursorExpressionFollowsTheSourceType) {
    const std::string stamp = "FORMAT_TIMESTAMP('%Y-%m-%d %H:%M:%E*S+00', MAX(`c`), 'UTC')";
    const std::string civil = "FORMAT_DATETIME('%Y-%m-%d %H:%M:%E*S', MAX(`c`))";
    const std::string cast = "CAST(MAX(`c`) AS STRING)";
    EXPECT_EQ(cursor_max_expr(TypeDialect::Postgres, "timestamptz", "c"), stamp);
    EXPECT_EQ(cursor_max_expr(TypeDialect::MySql, "timestamp", "c"), stamp);
    EXPECT_EQ(cursor_max_expr(TypeDialect::Postgres, "timestamp", "c"), civil);
    EXPECT_EQ(cursor_max_expr(TypeDialect::MySql, "datetime", "c"), civil);
    EXPECT_EQ(cursor_max_expr(TypeDialect::Postgres, "datetime", "c"), cast);
    EXPECT_EQ(cursor_max_expr(TypeDialect::Postgres, "int8", "c"), cast);
    EXPECT_EQ(cursor_max_expr(TypeDialect::Postgres, "", "c"), cast);
    EXPECT_THROW((void)cursor_max_expr(TypeDialect::Postgres, "int8", "a`b"), Error);
}

TEST(BqSinkRules, StateTimesRoundTripWithMicroseconds) {
    EXPECT_EQ(parse_rfc3339_micros("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_rfc3339_micros("2024-02-29T23:59:59.123456Z"), 1709251199123456);
    EXPECT_EQ(parse_rfc3339_micros("2024-03-01T01:59:59.123456+02:00"), 1709251199123456);
    // "%E*S" writes as many fractional digits as the value needs: none to nine.
    EXPECT_EQ(parse_rfc3339_micros("2024-02-29T23:59:59Z"), 1709251199000000);
    EXPECT_EQ(parse_rfc3339_micros("2024-02-29T23:59:59.5Z"), 1709251199500000);
    EXPECT_EQ(parse_rfc3339_micros("2024-02-29T23:59:59.1234567Z"), 1709251199123456);
    EXPECT_EQ(parse_rfc3339_micros("2024-02-29T23:59:59.123456789Z"), 1709251199123456);
    EXPECT_EQ(rfc3339_micros(1709251199123456), "2024-02-29T23:59:59.123456Z");
    // A barrier one millisecond before the epoch's second still prints six digits.
    EXPECT_EQ(rfc3339_micros(-1000), "1969-12-31T23:59:59.999000Z");
    for (const char* bad : {"", "2024-02-29", "2024-02-29T23:59:59", "2024-13-01T00:00:00Z", "x",
                            "2024-02-29T23:59:59.Z", "2024-02-29T23:59:59.1234567890Z"}) {
        try {
            (void)parse_rfc3339_micros(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_TRUE(e.message().starts_with("bigquery CURRENT_TIMESTAMP parse: ")) << e.message();
        }
    }
}

}  // namespace
}  // namespace quarry::sink::bigquery
