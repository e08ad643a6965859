#include "core/pipeline/lane_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "fake_route.h"

namespace quarry::pipeline {
namespace {

using quarry::testing::RecSink;
using quarry::testing::RecSource;
using quarry::testing::RouteLog;
using quarry::testing::SinkScript;
using quarry::testing::SourceScript;
using Calls = std::vector<std::string>;
using D = LaneDialect;

constexpr std::string_view kTail =
    " Other causes: a column type excluded from a lane, or gcs:// without format=parquet — see \"Types by "
    "destination\" in the README";

class LaneForm : public ::testing::Test {
protected:
    LaneForm() {
        src.plan.source = "postgres";
        src.plan.columns = {
            ColumnPlan{"id", std::nullopt, "int8", std::nullopt, std::nullopt, false, true},
            ColumnPlan{"shape", std::nullopt, "polygon", std::nullopt, std::nullopt, true, false},
        };
    }

    Lane negotiate() {
        log = std::make_shared<RouteLog>();
        RecSource source(log, src);
        RecSink sink(log, dst);
        return negotiate_lane(source, sink, src.plan, "public.t");
    }
    // The negotiation's calls, without the fake's own drop.
    Calls asked() const {
        Calls c = log->calls();
        c.pop_back();
        return c;
    }

    std::shared_ptr<RouteLog> log;
    SourceScript src;
    SinkScript dst;
};

TEST_F(LaneForm, TheFirstOfferedFormBothSidesTakeIsPlanned) {
    struct Case {
        const char* name;
        std::vector<D> offered;
        std::set<D> vetoed;
        std::set<D> cannot;
        D chosen;
        Calls asked;
    };
    const Case cases[] = {
        {"one form",
         {D::BinaryCopy},
         {},
         {},
         D::BinaryCopy,
         {"sink.accepts", "sink.lane_ok(binary COPY)", "source.can_produce(binary COPY)",
          "source.plan_lane(binary COPY)"}},
        {"both pass: the destination's order wins",
         {D::RowBinary, D::PgText},
         {},
         {},
         D::RowBinary,
         {"sink.accepts", "sink.lane_ok(RowBinary)", "source.can_produce(RowBinary)", "source.plan_lane(RowBinary)"}},
        {"the source cannot produce the preferred form",
         {D::RowBinary, D::PgText},
         {},
         {D::RowBinary},
         D::PgText,
         {"sink.accepts", "sink.lane_ok(RowBinary)", "source.can_produce(RowBinary)", "sink.lane_ok(PG text)",
          "source.can_produce(PG text)", "source.plan_lane(PG text)"}},
        {"a veto spares the source the question",
         {D::BinaryCopy, D::PgText},
         {D::BinaryCopy},
         {},
         D::PgText,
         {"sink.accepts", "sink.lane_ok(binary COPY)", "sink.lane_ok(PG text)", "source.can_produce(PG text)",
          "source.plan_lane(PG text)"}},
        {"the fallback form",
         {D::PgText, D::BinaryCopy},
         {},
         {D::PgText},
         D::BinaryCopy,
         {"sink.accepts", "sink.lane_ok(PG text)", "source.can_produce(PG text)", "sink.lane_ok(binary COPY)",
          "source.can_produce(binary COPY)", "source.plan_lane(binary COPY)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dst.offered = c.offered;
        dst.vetoed = c.vetoed;
        src.cannot = c.cannot;
        const Lane lane = negotiate();
        EXPECT_EQ(lane.dialect, c.chosen);
        EXPECT_EQ(lane.cols.size(), 2u);
        EXPECT_EQ(asked(), c.asked);
    }
}

TEST_F(LaneForm, TheRefusalNamesEveryOfferedFormAndEachUncoveredColumnOnce) {
    struct Case {
        const char* name;
        std::string_view kind;
        std::vector<D> offered;
        std::set<D> vetoed;
        std::map<D, std::vector<source::UncoveredCol>> uncovered;
        std::string want;
        std::map<D, std::vector<std::string>> vetoed_cols;
    };
    const Case cases[] = {
        {"no column note",
         "mysql",
         {D::PgText, D::BinaryCopy},
         {D::BinaryCopy},
         {},
         "no common wire format for mysql → this destination (it accepts: PG text, binary COPY)." + std::string(kTail),
         {}},
        {"one form, one column",
         "postgres",
         {D::MySqlText},
         {},
         {{D::MySqlText, {{"shape", "polygon"}}}},
         "no common wire format for postgres → this destination (it accepts: MySQL text). Columns of public.t its "
         "wire format can't carry: shape (polygon) — cast them in a source view." +
             std::string(kTail),
         {}},
        {"a column reported by two forms is named once, with its first type",
         "postgres",
         {D::RowBinary, D::MySqlText},
         {},
         {{D::RowBinary, {{"shape", "polygon"}, {"geo", "geometry"}}},
          {D::MySqlText, {{"geo", "geography"}, {"tags", "_text"}}}},
         "no common wire format for postgres → this destination (it accepts: RowBinary, MySQL text). Columns of "
         "public.t its wire format can't carry: shape (polygon), geo (geometry), tags (_text) — cast them in a "
         "source view." +
             std::string(kTail),
         {}},
        {"the destination's veto names its columns, with their types, before the source's",
         "mysql",
         {D::BinaryCopy, D::PgText},
         {D::BinaryCopy},
         {{D::PgText, {{"shape", "set"}}}},
         "no common wire format for mysql → this destination (it accepts: binary COPY, PG text). Columns of "
         "public.t its wire format can't carry: shape (polygon) — cast them in a source view." +
             std::string(kTail),
         {{D::BinaryCopy, {"shape"}}}},
        {"a vetoed form is still named",
         "gsheets",
         {D::PgText},
         {D::PgText},
         {},
         "no common wire format for gsheets → this destination (it accepts: PG text)." + std::string(kTail),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        src.plan.source = c.kind;
        dst.offered = c.offered;
        dst.vetoed = c.vetoed;
        dst.vetoed_cols = c.vetoed_cols;
        src.cannot = {D::BinaryCopy, D::RowBinary, D::PgText, D::MySqlText};
        src.uncovered = c.uncovered;
        const Error e = quarry::testing::error_of([&] { return negotiate(); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), c.want);
        EXPECT_FALSE(log->has("source.plan_lane"));
        EXPECT_EQ(log->count("source.uncovered_cols"), c.offered.size());
    }
}

TEST_F(LaneForm, UncoveredColumnsAreAskedOnlyToWordARefusal) {
    dst.offered = {D::RowBinary, D::PgText};
    src.cannot = {D::RowBinary};
    src.uncovered = {{D::RowBinary, {{"shape", "polygon"}}}};
    EXPECT_EQ(negotiate().dialect, D::PgText);
    EXPECT_FALSE(log->has("source.uncovered_cols"));
}

}  // namespace
}  // namespace quarry::pipeline
