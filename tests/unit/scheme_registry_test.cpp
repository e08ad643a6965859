// The scheme records against what the product runs over each route: every
// route's two records hold its adapters, a route that log_based runs on
// finds its change source and its change store there, and a source the
// read path reads has its dialect there.
#include "core/common/scheme.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/read_impl.h"
#include "core/logbased/change_store.h"
#include "core/logbased/group_run.h"
#include "core/pipeline/dispatch.h"

namespace quarry::scheme {
namespace {

using read_impl::ReadDialect;

// What each scheme is to log_based and to the read path.
struct Abilities {
    bool change_source = false;  // log_based reads its changes
    bool change_store = false;   // log_based keeps changes in it
    std::optional<ReadDialect> read;
};

const std::map<std::string_view, Abilities> kAbilities = {
    {"postgres", {true, true, ReadDialect::Postgres}},
    {"mysql", {true, true, ReadDialect::MySql}},
    {"clickhouse", {false, true, std::nullopt}},
    {"bigquery", {false, true, std::nullopt}},
    {"iceberg", {false, true, std::nullopt}},
    {"gcs", {}},
    {"s3", {}},
    {"gsheets", {}},
    {"github", {}},
    {"github+api", {}},
};

TEST(SchemeRegistry, EveryRouteFindsWhatItRunsInItsRecords) {
    for (const pipeline::dispatch::Route& route : pipeline::dispatch::routes()) {
        SCOPED_TRACE(std::string(route.source) + "→" + std::string(route.destination));
        const Record* from = find(route.source);
        const Record* to = find(route.destination);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        // A scheme missing here is a kind whose abilities this table must state.
        ASSERT_EQ(kAbilities.count(route.source), 1u);
        ASSERT_EQ(kAbilities.count(route.destination), 1u);
        const Abilities& source = kAbilities.at(route.source);
        const Abilities& dest = kAbilities.at(route.destination);

        ASSERT_NE(from->source_ops, nullptr);
        EXPECT_NE(from->source_ops->connect, nullptr);
        ASSERT_NE(to->dest_ops, nullptr);
        EXPECT_NE(to->dest_ops->connect, nullptr);
        EXPECT_NE(to->dest_ops->mem_model, nullptr);

        // log_based runs where both ends take part (its bootstrap loads over
        // this very route); no record claims what its scheme cannot do.
        EXPECT_EQ(from->change_source != nullptr, source.change_source);
        EXPECT_EQ(to->change_store != nullptr, dest.change_store);
        if (source.change_source && dest.change_store) {
            EXPECT_NE(from->change_source->run_group, nullptr);
            EXPECT_NE(to->change_store->build, nullptr);
            EXPECT_EQ(logbased::run::change_source_of(std::string(route.source) + "://h/db"), from->change_source);
            EXPECT_EQ(logbased::change_store_of(route.destination), to->change_store);
        }

        EXPECT_EQ(from->read_dialect, source.read);
        if (source.read) {
            EXPECT_EQ(read_impl::read_dialect(std::string(route.source) + "://h/db"), *source.read);
        }
    }
    // Every change source reaches every change store over a bulk route, which
    // the bootstrap's full loads take.
    for (const auto& [from, source] : kAbilities) {
        for (const auto& [to, dest] : kAbilities) {
            if (source.change_source && dest.change_store) {
                EXPECT_NE(pipeline::dispatch::find_route(from, to), nullptr) << from << "→" << to;
            }
        }
    }
}

}  // namespace
}  // namespace quarry::scheme
