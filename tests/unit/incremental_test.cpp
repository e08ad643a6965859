#include "core/pipeline/incremental.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

ColumnPlan col(std::string name, std::string udt, bool pk = false) {
    return ColumnPlan{std::move(name), std::nullopt, std::move(udt), std::nullopt, std::nullopt, true, pk};
}

TEST(ChooseCursor, TheOptionElseTheSingleIntegerKey) {
    TablePlan one_key;
    one_key.columns = {col("tenant", "text"), col("id", "int8", true), col("at", "timestamptz")};
    TablePlan two_keys = one_key;
    two_keys.columns[0].pk = true;
    TablePlan no_key = one_key;
    no_key.columns[1].pk = false;

    struct Case {
        const TablePlan& plan;
        std::optional<std::string> option;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {one_key, std::nullopt, "id"},
        {two_keys, std::nullopt, std::nullopt},
        {no_key, std::nullopt, std::nullopt},
        // Used exactly as given: not trimmed, not folded, not checked here.
        {one_key, "ID", "ID"},
        {no_key, " at", " at"},
        {two_keys, "missing", "missing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_cursor(c.plan, c.option), c.want) << c.option.value_or("(none)");
    }
}

class IncrementStep : public ::testing::Test {
protected:
    IncrementStep() {
        src.plan.source = "postgres";
        src.plan.columns = {col("id", "int8", true), col("note", "text"), col("at", "timestamptz"),
                            col("amount", "numeric")};
        src.plan.cursor = "id";
    }

    Increment step(Mode mode) {
        RecSource source(log, src);
        RecSink sink(log, dst);
        return increment(source, sink, src.plan, mode, "pg::orders", cancel);
    }

    Error refusal(Mode mode) {
        return quarry::testing::error_of([&] { return step(mode); });
    }

    std::shared_ptr<RouteLog> log = std::make_shared<RouteLog>();
    SourceScript src;
    SinkScript dst;
    platform::CancelToken cancel;
};

TEST_F(IncrementStep, ReplaceAsksNothing) {
    src.plan.cursor.reset();
    const auto inc = step(Mode::Replace);
    EXPECT_EQ(inc.mode, Mode::Replace);
    EXPECT_FALSE(inc.delta);
    EXPECT_EQ(log->with_prefix("s"), Calls{"sink.dropped"});
}

// The refusals come in a fixed order, each before the next question is asked.
TEST_F(IncrementStep, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> cursor;
        std::optional<std::string> refuse_every_cursor;
        std::optional<sink::DestState> state;  // none: the interface's default refusal
        std::optional<Error> dest_error;
        std::string want;
        Calls asked;
    };
    const std::string sheets =
        "google sheets carry no usable incremental cursor — append/merge are not supported; use mode='replace'";
    const Case cases[] = {
        {"no cursor",
         std::nullopt,
         std::nullopt,
         sink::DestState{},
         std::nullopt,
         "invalid input: append/merge needs a cursor column: pass cursor=... (integer or timestamp) or give the "
         "table a single-column integer primary key",
         {}},
        {"cursor differs in case",
         "ID",
         std::nullopt,
         sink::DestState{},
         std::nullopt,
         "invalid input: cursor column 'ID' not in source table",
         {}},
        {"cursor type refused",
         "amount",
         std::nullopt,
         sink::DestState{},
         std::nullopt,
         "invalid input: cursor type 'numeric' is not usable for append/merge — use an integer or timestamp column",
         {"source.cursor_quoted(numeric)"}},
        {"the source refuses every cursor",
         "note",
         sheets,
         std::nullopt,
         std::nullopt,
         "invalid input: " + sheets,
         {"source.cursor_quoted(text)"}},
        {"the destination keeps no state",
         "id",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "invalid input: append/merge are not supported by this destination yet — use mode='replace'",
         {"source.cursor_quoted(int8)", "sink.dest_state(id, pg::orders, Merge)"}},
        {"the destination refuses merge",
         "id",
         std::nullopt,
         sink::DestState{},
         Error::invalid_input("merge is not supported for ClickHouse destinations yet — use append, or replace "
                              "with a ReplacingMergeTree downstream"),
         "invalid input: merge is not supported for ClickHouse destinations yet — use append, or replace with a "
         "ReplacingMergeTree downstream",
         {"source.cursor_quoted(int8)", "sink.dest_state(id, pg::orders, Merge)"}},
        {"the state cannot be read",
         "id",
         std::nullopt,
         sink::DestState{},
         Error::transfer("state read: timeout"),
         "transfer: state read: timeout",
         {"source.cursor_quoted(int8)", "sink.dest_state(id, pg::orders, Merge)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<RouteLog>();
        src.plan.cursor = c.cursor;
        src.refuse_every_cursor = c.refuse_every_cursor;
        dst.state = c.state;
        dst.dest_state_error = c.dest_error;
        EXPECT_EQ(refusal(Mode::Merge).display(), c.want);
        Calls asked = log->calls();
        asked.pop_back();  // sink.dropped
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(IncrementStep, WhatTheDestinationHoldsDecidesTheDelta) {
    // Missing table: a replace, whatever watermark came with the answer.
    dst.state = sink::DestState{"42", false};
    for (Mode m : {Mode::Append, Mode::Merge}) {
        const auto inc = step(m);
        EXPECT_EQ(inc.mode, Mode::Replace);
        EXPECT_FALSE(inc.delta);
    }
    // An existing table without a watermark: the whole table, mode kept.
    dst.state = sink::DestState{std::nullopt, true};
    for (Mode m : {Mode::Append, Mode::Merge}) {
        const auto inc = step(m);
        EXPECT_EQ(inc.mode, m);
        EXPECT_FALSE(inc.delta);
    }
    dst.state = sink::DestState{"42", true};
    const auto append = step(Mode::Append);
    ASSERT_TRUE(append.delta);
    EXPECT_EQ(append.mode, Mode::Append);
    EXPECT_EQ(append.delta->cursor, "id");
    EXPECT_EQ(append.delta->literal, "42");
    EXPECT_EQ(append.delta->op, ">");
    const auto merge = step(Mode::Merge);
    ASSERT_TRUE(merge.delta);
    EXPECT_EQ(merge.delta->op, ">=");
    EXPECT_FALSE(log->has("source.cursor_literal")) << "an integer watermark is not quoted";
}

TEST_F(IncrementStep, IntegerWatermarksAreCheckedAndKeptAsStored) {
    const std::string max = "170141183460469231731687303715884105727";   // 2^127 - 1
    const std::string over = "170141183460469231731687303715884105728";  // 2^127
    for (const std::string& ok : std::vector<std::string>{"42", "0042", "+7", "-3", "0", max, "-" + over}) {
        dst.state = sink::DestState{ok, true};
        const auto inc = step(Mode::Append);
        ASSERT_TRUE(inc.delta) << ok;
        EXPECT_EQ(inc.delta->literal, ok);
    }
    for (const std::string& bad : std::vector<std::string>{"1.5", "", " 42", "42 ", "-", "+", "2024-01-01", "+-1", over,
                                                           "1000000000000000000000000000000000000000"}) {
        dst.state = sink::DestState{bad, true};
        EXPECT_EQ(refusal(Mode::Merge).display(),
                  "invalid input: destination watermark '" + bad +
                      "' is not an integer — the cursor column's types have drifted; run once with mode='replace'");
    }
}

TEST_F(IncrementStep, QuotedWatermarksGoThroughTheSourcesLiteral) {
    src.plan.cursor = "at";
    struct Case {
        std::string watermark;
        bool doubles_backslashes;
        std::string literal;
    };
    const Case cases[] = {
        {"2024-01-01 00:00:00", false, "'2024-01-01 00:00:00'"},
        {"it's", false, "'it''s'"},
        {"a\\'b", false, "'a\\''b'"},
        {"a\\'b", true, "'a\\\\''b'"},
        // Not checked as an integer: a quoted cursor takes any text.
        {"1.5", false, "'1.5'"},
    };
    for (const Case& c : cases) {
        log = std::make_shared<RouteLog>();
        src.doubles_backslashes = c.doubles_backslashes;
        dst.state = sink::DestState{c.watermark, true};
        const auto inc = step(Mode::Merge);
        ASSERT_TRUE(inc.delta) << c.watermark;
        EXPECT_EQ(inc.delta->literal, c.literal);
        EXPECT_EQ(inc.delta->cursor, "at");
        EXPECT_EQ(inc.delta->op, ">=");
        EXPECT_EQ(log->with_prefix("source.cursor_literal"), Calls{"source.cursor_literal(" + c.watermark + ")"});
    }
}

}  // namespace
}  // namespace quarry::pipeline
