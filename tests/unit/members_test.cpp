/*
 * Pins the order in which ddl_for tries a table's names as keys of a map, and that the fallback
 * comes back, set or nullopt, when none of them matches.
 */
#include "core/logbased/members.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarry::logbased::run {
namespace {

TEST(DdlFor, Precedence) {
    TableCtx m;
    m.table = "public.orders";
    m.qualified = "public.orders";
    // In m both names are equal, so it cannot show which is tried first; here they differ, and a
    // map holding "orders" and "public.orders" must give the value of "orders".
    TableCtx bare = m;
    bare.table = "orders";
    TableCtx nodot = m;
    nodot.table = "t";
    nodot.qualified = "t";
    const std::optional<std::string> dflt = "dflt";
    const struct {
        const char* name;
        // Bound to the contexts above, not copied, so they must outlive the array.
        const TableCtx& m;
        std::map<std::string, std::string> map;
        std::optional<std::string> fallback;
        std::optional<std::string> want;
    } cases[] = {
        {"empty map gives default", m, {}, dflt, dflt},
        {"empty map, no default", m, {}, std::nullopt, std::nullopt},
        {"last part hits", m, {{"orders", "o"}}, dflt, "o"},
        {"qualified wins over last part", m, {{"orders", "o"}, {"public.orders", "q"}}, dflt, "q"},
        {"table wins over qualified", bare, {{"orders", "t"}, {"public.orders", "q"}}, dflt, "t"},
        {"no hit gives default", m, {{"other", "x"}}, dflt, dflt},
        {"no hit, no default", m, {{"other", "x"}}, std::nullopt, std::nullopt},
        {"exact comparison", m, {{"Orders", "x"}, {"orders ", "y"}}, dflt, dflt},
        {"qualified without dot", nodot, {{"t", "whole"}}, dflt, "whole"},
    };
    for (const auto& c : cases) {
        // A failed expectation does not end the loop, so the later cases still run.
        EXPECT_EQ(ddl_for(c.m, c.map, c.fallback), c.want) << c.name;
    }
}

}  // namespace
}  // namespace quarry::logbased::run
