// The PostgreSQL destination's names, type mapping and watermark statements,
// which need no server.
#include "core/sink/pg/sink.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "fake_loader.h"

namespace quarry::sink {
namespace {

using platform::PgPool;
using platform::PgPoolOptions;

// Opens a pool without dialing, because connect_at_open is off. That lets bind run with no server,
// while a call that does need a connection fails on loopback port 1 instead of touching a real
// database.
PgPool offline_pool() {
    PgPoolOptions o;
    o.connect_at_open = false;
    return PgPool::open("postgres://nobody@127.0.0.1:1/none", o);
}

// The fixed token makes staging names predictable. It is 16 characters long, and the length
// arithmetic in the identifier limit test depends on that.
const naming::RunId kRun{"_0s44we8rkhsi3v9", std::nullopt};

TEST(PgSinkBind, NamesOfTheRecord) {
    struct Case {
        std::string name;
        // Apart from name, the input, these are expected results. staging_prefix is the quoted
        // qualifier with its trailing dot, and stays empty when the input has no dot.
        std::string table, schema, dest_key, target, staging_prefix;
        bool qualified;
    };
    // The last dot separates table from schema, and each dotted piece is quoted separately in
    // target. Empty pieces survive there as "" but drop out of schema and dest_key: "x..t" gives
    // schema x and key x.t, and ".t" falls back to public yet still counts as qualified.
    const Case cases[] = {
        {"orders", "orders", "public", "public.orders", "\"orders\"", "", false},
        {"sales.orders", "orders", "sales", "sales.orders", "\"sales\".\"orders\"", "\"sales\".", true},
        {"a.b.c", "c", "a.b", "a.b.c", "\"a\".\"b\".\"c\"", "\"a\".\"b\".", true},
        {"x..t", "t", "x", "x.t", "\"x\".\"\".\"t\"", "\"x\".\"\".", true},
        {".t", "t", "public", "public.t", "\"\".\"t\"", "\"\".", true},
        {"we\"ird.Or ders", "Or ders", "we\"ird", "we\"ird.Or ders", "\"we\"\"ird\".\"Or ders\"", "\"we\"\"ird\".",
         true},
    };
    for (const Case& c : cases) {
        auto s = PgSink::bind(offline_pool(), c.name, true, kRun);
        EXPECT_EQ(s->table, c.table) << c.name;
        EXPECT_EQ(s->schema, c.schema) << c.name;
        EXPECT_EQ(s->dest_key, c.dest_key) << c.name;
        EXPECT_EQ(s->target, c.target) << c.name;
        EXPECT_EQ(s->qualified, c.qualified) << c.name;
        // The staging name is built from the table part alone and kept unquoted. Quoting and the
        // schema prefix are added only in staging, which puts the staging table beside its target.
        const std::string bare = c.table + kRun.token + "__quarry_staging";
        EXPECT_EQ(s->staging_name(), bare) << c.name;
        EXPECT_EQ(s->staging, c.staging_prefix + dialect::postgres::quote_ident(bare)) << c.name;
        EXPECT_EQ(s->copy_sql, "COPY " + s->staging + " FROM STDIN (FORMAT binary)") << c.name;
        // bind works from the name alone, so everything that is learned later must still be unset
        // here.
        EXPECT_FALSE(s->schema_resolved);
        EXPECT_FALSE(s->merge_bootstrap);
        EXPECT_TRUE(s->carry.empty());
        EXPECT_FALSE(s->cursor_col || s->source_id || s->cursor_type);
        EXPECT_FALSE(s->holds_announcement());
    }
}

TEST(PgSinkBind, LongNamesStayWithinTheIdentifierLimit) {
    // 31 + 16 for the token + 16 for the suffix = 63, the longest identifier PostgreSQL keeps by
    // default. One more character would be cut off by the server.
    const std::string fits(31, 'n');
    auto s = PgSink::bind(offline_pool(), fits, false, kRun);
    EXPECT_EQ(s->staging_name(), fits + kRun.token + "__quarry_staging");
    EXPECT_EQ(s->staging_name().size(), 63u);

    const std::string longer(32, 'n');
    auto t = PgSink::bind(offline_pool(), "s." + longer, false, kRun);
    EXPECT_LE(t->staging_name().size(), 63u);
    // At 32 characters the full name would need 64, so the table part is shortened to its first 22
    // characters plus an underscore. The token and suffix must survive whole, since they mark the
    // table as this run's staging table.
    EXPECT_EQ(t->staging_name().substr(0, 23), std::string(22, 'n') + "_");
    EXPECT_NE(t->staging_name().find(kRun.token + "__quarry_staging"), std::string::npos);
}

TEST(PgSinkBind, QualifiedNamesKeepTheirSchemaAndAFailedNameCheckLeavesTheRecord) {
    // The pool cannot reach a server: the name check, which asks it what it
    // keeps of the name, fails, and the record stays as bind made it.
    auto s = PgSink::bind(offline_pool(), "sales.orders", false, kRun);
    // Copied before the call, so that a partial update by the failed check would show up in the
    // comparison.
    const std::string staging = s->staging;
    EXPECT_THROW(s->resolve_schema(platform::CancelToken()), Error);
    EXPECT_FALSE(s->schema_resolved);
    EXPECT_EQ(s->staging, staging);
    EXPECT_EQ(s->schema, "sales");
    EXPECT_EQ(s->state_table(), "\"sales\".\"_quarry_state\"");

    auto dotted = PgSink::bind(offline_pool(), "a.b.c", false, kRun);
    // The state table quotes the schema "a.b" as one identifier, unlike target, which quotes a and
    // b separately.
    EXPECT_EQ(dotted->state_table(), "\"a.b\".\"_quarry_state\"");
}

TEST(PgParts, SplitAndQualify) {
    EXPECT_FALSE(PgParts::split("orders"));
    // A trailing dot still splits and yields an empty table; only a name with no dot gives no
    // result.
    const auto x = PgParts::split("x.");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->schema, "x");
    EXPECT_EQ(x->table, "");
    const auto abc = PgParts::split("a.b.c");
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->schema, "a.b");
    EXPECT_EQ(abc->table, "c");
    EXPECT_EQ((PgParts{"s", "t"}).qualified(), "\"s\".\"t\"");
    // An embedded quote is doubled, and a dot inside a part stays within its quotes instead of
    // splitting again.
    EXPECT_EQ((PgParts{"s\"", "t.u"}).qualified(), "\"s\"\"\".\"t.u\"");
}

TEST(PgSinkTypes, DeliveredTypesMapToColumnTypes) {
    using D = Delivered;
    // Integers take a byte width and an unsigned flag. Unsigned values move to a wider type when
    // the signed one is too small: two bytes reach 65535, past smallint's 32767, and eight bytes
    // need 20 digits, hence numeric(20,0). Widths other than 1, 2, 4 and 8 become bigint. A
    // decimal of precision 0 becomes plain numeric, and its scale is dropped.
    const std::pair<D, std::string> cases[] = {
        {D::integer(1, false), "smallint"},
        {D::integer(1, true), "smallint"},
        {D::integer(2, false), "smallint"},
        {D::integer(2, true), "integer"},
        {D::integer(4, false), "integer"},
        {D::integer(4, true), "bigint"},
        {D::integer(8, false), "bigint"},
        {D::integer(8, true), "numeric(20,0)"},
        {D::integer(3, false), "bigint"},
        {D::integer(0, true), "bigint"},
        {D::integer(9, true), "bigint"},
        {D::of(D::Tag::Float32), "real"},
        {D::of(D::Tag::Float64), "double precision"},
        {D::decimal(0, 4), "numeric"},
        {D::decimal(10, 2), "numeric(10,2)"},
        {D::decimal(1000, 0), "numeric(1000,0)"},
        {D::of(D::Tag::Bool), "boolean"},
        {D::of(D::Tag::Date), "date"},
        {D::datetime(true), "timestamptz(6)"},
        {D::datetime(false), "timestamp(6)"},
        {D::of(D::Tag::Uuid), "uuid"},
        {D::of(D::Tag::Json), "jsonb"},
        {D::of(D::Tag::Text), "text"},
        {D::time_of_day_micros(), "time"},
        {D::of(D::Tag::Bytes), "bytea"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(postgres::pg_type_of(d), want) << delivered_debug(d);
}

TEST(PgSinkTypes, TheSchemaOfATypeText) {
    // Only a dot outside quotes ends the schema, so the one in "My ""Sch." does not, and the
    // doubled quote does not close the identifier. Array marks, modifiers and the type's own
    // quotes are kept. An unclosed quote, an empty schema or a missing dot gives no result.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"public.citext", "citext"},
        {"public.citext[]", "citext[]"},
        {"ext.vector(3)", "vector(3)"},
        {"\"My \"\"Sch.\".\"Mood\"", "\"Mood\""},
        {"s1.\"a.b\"", "\"a.b\""},
        {"citext", std::nullopt},
        {"numeric(12,2)", std::nullopt},
        {"double precision", std::nullopt},
        {"timestamp(3) with time zone", std::nullopt},
        {"\"Mood\"", std::nullopt},
        {"\"open.", std::nullopt},
        {".x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [type, want] : cases) EXPECT_EQ(postgres::type_without_schema(type), want) << type;
}

TEST(PgSinkBind, TheEnginesOwnTablesAreNoDestination) {
    for (const char* name : {"_quarry_state", "public._quarry_state", "s._quarry_lease", "orders__quarry_staging",
                             "_quarry_fence_orders", "x.orders__quarry_lock"}) {
        const Error e = quarry::testing::error_of([&] { (void)PgSink::bind(offline_pool(), name, false, kRun); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << name;
        // The message repeats the destination as it was given, schema included.
        EXPECT_EQ(e.message(),
                  "dest_table '" + std::string(name) +
                      "' names one of quarry's own tables (its "
                      "incremental state, run markers or working tables): choose another destination table");
    }
    // Names that only look alike stay the user's.
    for (const char* name : {"quarry_state", "_quarry_state.t", "orders__current", "_QUARRY_STATE"}) {
        EXPECT_NO_THROW((void)PgSink::bind(offline_pool(), name, false, kRun)) << name;
    }
}

TEST(PgSinkState, WatermarkStatementByCursorType) {
    // Only timestamptz is shifted to UTC, so its text does not depend on the session's time zone.
    // US keeps all six fractional digits.
    EXPECT_EQ(postgres::wm_expr("timestamptz", "\"at\"", "\"s\".\"t\""),
              "SELECT to_char(max(\"at\") AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM \"s\".\"t\"");
    EXPECT_EQ(postgres::wm_expr("timestamp", "\"at\"", "\"t\""),
              "SELECT to_char(max(\"at\"), 'YYYY-MM-DD HH24:MI:SS.US') FROM \"t\"");
    EXPECT_EQ(postgres::wm_expr("datetime", "\"at\"", "\"t\""),
              "SELECT to_char(max(\"at\"), 'YYYY-MM-DD HH24:MI:SS.US') FROM \"t\"");
    EXPECT_EQ(postgres::wm_expr("int8", "\"id\"", "\"t\""), "SELECT max(\"id\")::text FROM \"t\"");
    // Type names match exactly, so the capitalised spelling falls through to the plain text cast.
    EXPECT_EQ(postgres::wm_expr("Timestamptz", "\"id\"", "\"t\""), "SELECT max(\"id\")::text FROM \"t\"");
}

TEST(PgSinkState, NothingToRecordWithoutACursor) {
    // Neither needs the server when dest_state never ran.
    auto s = PgSink::bind(offline_pool(), "sales.orders", false, kRun);
    // The offline pool would make a query fail, so an empty result also shows that none was sent.
    EXPECT_FALSE(s->table_watermark(s->staging, platform::CancelToken()));
    EXPECT_EQ(s->accepts(), std::vector<LaneDialect>{LaneDialect::BinaryCopy});
}

}  // namespace
}  // namespace quarry::sink
