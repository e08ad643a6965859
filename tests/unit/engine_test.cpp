// The entry points' own refusals, which come before any path runs (the URLs
// here name no route, so reaching a path would refuse differently), and the
// ClickHouse options check.

#include "core/api/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/sink/ch/ddl.h"
#include "error_text.h"

namespace quarry {
namespace {

constexpr const char* kSlotsBulkText =
    "slots applies to mode=\"log_based\" only — bulk modes already parallelize through `parallel`";
constexpr const char* kSlotsSingleText =
    "slots needs a multi-table log_based run — one table cannot be split across replication slots";

using testing::invalid_input_message;

TransferOptions with(Mode mode, std::optional<uint64_t> slots, bool slots_auto = false) {
    TransferOptions opts;
    opts.mode = mode;
    opts.slots = slots;
    opts.slots_auto = slots_auto;
    return opts;
}

TEST(EntryPoints, TransferRefusesSlotsItCannotUse) {
    const auto one = [](const TransferOptions& o) {
        return invalid_input_message([&] { return transfer("x", "y", "t", o); });
    };
    EXPECT_EQ(one(with(Mode::LogBased, 0)), kSlotsSingleText);
    EXPECT_EQ(one(with(Mode::LogBased, 2)), kSlotsSingleText);
    EXPECT_EQ(one(with(Mode::Replace, 4)), kSlotsBulkText);
    EXPECT_EQ(one(with(Mode::Merge, 1)), kSlotsBulkText);
    // Passing the checks: the path runs (and says what it is).
    const std::string other_source =
        "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'x\u2026'";
    EXPECT_EQ(one(with(Mode::LogBased, 1)), other_source);
    EXPECT_EQ(one(with(Mode::LogBased, std::nullopt, true)), other_source);
    // "auto" would do nothing in a bulk mode either.
    EXPECT_EQ(one(with(Mode::Replace, std::nullopt, true)), kSlotsBulkText);
    EXPECT_TRUE(one(with(Mode::Replace, std::nullopt)).starts_with("unsupported route x:// → y://"));
}

TEST(EntryPoints, MultiTableRefusals) {
    const std::vector<std::string> tables = {"a"};
    EXPECT_EQ(invalid_input_message([&] { return transfer_many("x", "y", tables, with(Mode::Append, 3)); }),
              kSlotsBulkText);
    // log_based: the slot-group path runs (and refuses the source), an empty list never gets there.
    EXPECT_EQ(invalid_input_message([&] { return transfer_many("x", "y", tables, with(Mode::LogBased, 3)); }),
              "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'x\u2026'");
    EXPECT_EQ(invalid_input_message([&] { return transfer_many("x", "y", {}, with(Mode::LogBased, 3)); }),
              "tables list is empty");
    // Passing the checks: the multi-table path runs, and matches the route first.
    EXPECT_TRUE(invalid_input_message([&] {
                    return transfer_many("x", "y", {}, with(Mode::Replace, std::nullopt));
                }).starts_with("unsupported route x:// → y://"));

    EXPECT_EQ(invalid_input_message(
                  [&] { return transfer_schema("x", "y", std::nullopt, with(Mode::LogBased, std::nullopt)); }),
              "log_based over a whole schema isn't supported yet — pass the tables explicitly (tables=[…] shares "
              "ONE replication slot)");
    // A bulk schema or a map of bulk modes has no use for slots either.
    EXPECT_EQ(invalid_input_message([&] { return transfer_schema("x", "y", "s", with(Mode::Replace, 4)); }),
              kSlotsBulkText);
    EXPECT_TRUE(invalid_input_message([&] {
                    return transfer_schema("x", "y", "s", with(Mode::Replace, std::nullopt));
                }).starts_with("unsupported route x:// → y://"));

    using Specs = std::vector<std::pair<std::string, Mode>>;
    EXPECT_EQ(invalid_input_message([&] {
                  return transfer_tables("x", "y", Specs{{"a", Mode::Append}, {"b", Mode::Replace}}, with(Mode::Replace, 4));
              }),
              kSlotsBulkText);
    const TransferOptions plain = with(Mode::Replace, std::nullopt);
    EXPECT_EQ(invalid_input_message([&] { return transfer_tables("x", "y", Specs{}, plain); }), "tables list is empty");
    EXPECT_EQ(invalid_input_message([&] {
                  return transfer_tables("x", "y", Specs{{"a", Mode::Append}, {"b", Mode::Replace}, {"a", Mode::Merge}},
                                         plain);
              }),
              "the same table appears twice in the per-table mode map");
    EXPECT_TRUE(invalid_input_message([&] {
                    return transfer_tables("x", "y", Specs{{"A", Mode::Append}, {"a", Mode::Append}}, plain);
                }).starts_with("unsupported route x:// → y://"));
}

TEST(ClickHouseOptions, BelongToClickHouseDestinationsOnly) {
    const std::string only_ch = "engine/order_by/on_cluster only apply to ClickHouse destinations";
    TransferOptions opts;
    EXPECT_EQ(sink::ChDdl::from_opts(opts, false), sink::ChDdl{});
    opts.partition_by = "toYYYYMM(d)";  // not one of the three
    EXPECT_EQ(sink::ChDdl::from_opts(opts, false), sink::ChDdl{});
    for (auto set : {+[](TransferOptions& o) { o.engine = "MergeTree"; },
                     +[](TransferOptions& o) { o.order_by = "id"; }, +[](TransferOptions& o) { o.on_cluster = "c"; }}) {
        TransferOptions o;
        set(o);
        EXPECT_EQ(invalid_input_message([&] { return sink::ChDdl::from_opts(o, false); }), only_ch);
    }

    opts = {};
    opts.engine = "ReplacingMergeTree";
    opts.order_by = "id";
    opts.on_cluster = "c1";
    for (Mode mode : {Mode::Replace, Mode::Merge, Mode::LogBased}) {
        opts.mode = mode;
        EXPECT_EQ(sink::ChDdl::from_opts(opts, true), (sink::ChDdl{"ReplacingMergeTree", "id", "c1"}));
    }
    opts.mode = Mode::Append;
    EXPECT_EQ(invalid_input_message([&] { return sink::ChDdl::from_opts(opts, true); }),
              "mode='append' with on_cluster is not supported yet — its finalize attaches parts on whichever node "
              "answers, which behind a load balancer may be a replica missing some of them. Use mode='replace', or "
              "point quarry at one node instead of the balancer.");
    opts.on_cluster.reset();
    EXPECT_EQ(sink::ChDdl::from_opts(opts, true), (sink::ChDdl{"ReplacingMergeTree", "id", std::nullopt}));
}

}  // namespace
}  // namespace quarry
