#include "core/logbased/members.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/panic.h"

namespace quarry::logbased::run {
namespace {

constexpr char kOrigin[] = "postgres://10.0.0.9:5432/wh";

TableCtx member(std::string table, std::string dest) {
    TableCtx m;
    m.table = table;
    m.qualified = "public." + table;
    m.dest = std::move(dest);
    m.keys = {"id"};
    m.source_id = "postgres://127.0.0.1:5432/app::public." + table;
    return m;
}

TEST(HexPrefix, Md5Vectors) {
    EXPECT_EQ(hex_prefix("", 32), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex_prefix("abc", 12), "900150983cd2");
    EXPECT_EQ(hex_prefix("abc", 0), "");
    EXPECT_EQ(hex_prefix("abc", 40), "900150983cd24fb0d6963f7d28e17f72");
}

// Expected digests computed independently (Python's hashlib) over the joined
// member texts.
TEST(SlotNames, FixedVectors) {
    const auto one = slot_names({member("orders", "orders")}, true, kOrigin);
    EXPECT_EQ(one.with_origin, "quarry_72228823355b");
    EXPECT_EQ(one.without_origin, "quarry_8a3bceede810");

    const auto two = slot_names({member("orders", "orders"), member("items", "items")}, false, kOrigin);
    EXPECT_EQ(two.with_origin, "quarry_gfd5653134f1");
    EXPECT_EQ(two.without_origin, "quarry_g6d677eb5c98");
}

TEST(SlotNames, IndependentOfMemberOrderAndOnlyFirstNameSeesOrigin) {
    const std::vector<TableCtx> ab = {member("a", "a"), member("b", "b"), member("c", "x")};
    const std::vector<TableCtx> ba = {member("c", "x"), member("b", "b"), member("a", "a")};
    const auto n1 = slot_names(ab, false, kOrigin);
    EXPECT_EQ(n1.with_origin, slot_names(ba, false, kOrigin).with_origin);
    EXPECT_EQ(n1.without_origin, slot_names(ba, false, kOrigin).without_origin);

    const auto other = slot_names(ab, false, "mysql://10.0.0.10:3306/wh");
    EXPECT_NE(n1.with_origin, other.with_origin);
    EXPECT_EQ(n1.without_origin, other.without_origin);

    // The destination table name takes part in both.
    const auto renamed = slot_names({member("a", "a"), member("b", "b"), member("c", "y")}, false, kOrigin);
    EXPECT_NE(n1.with_origin, renamed.with_origin);
    EXPECT_NE(n1.without_origin, renamed.without_origin);
}

TEST(SlotNames, FormOfEveryName) {
    for (bool single : {true, false}) {
        const auto n = slot_names({member("a", "a"), member("b", "b")}, single, kOrigin);
        for (const auto& name : {n.with_origin, n.without_origin}) {
            EXPECT_EQ(name.size(), 19u) << name;
            EXPECT_TRUE(is_slot_name(name)) << name;
            EXPECT_EQ(name.starts_with("quarry_g"), !single) << name;
        }
    }
    // A single-table name uses only its first member.
    EXPECT_EQ(slot_names({member("a", "a"), member("b", "b")}, true, kOrigin).with_origin,
              slot_names({member("a", "a")}, true, kOrigin).with_origin);
    EXPECT_THROW((void)slot_names({}, false, kOrigin), Panic);
}

TEST(SlotNames, IsSlotNameRefusesEverythingElse) {
    for (const char* bad :
         {"", "quarry_", "quarry_72228823355", "quarry_72228823355bb", "quarry_72228823355B", "quarry_g6d677eb5c9",
          "quarry_g6d677eb5c98'", "Quarry_72228823355b", "quarry_7222882335;b", "quarry_gxd677eb5c98"}) {
        EXPECT_FALSE(is_slot_name(bad)) << bad;
    }
    EXPECT_TRUE(is_slot_name("quarry_g6d677eb5c98"));
    EXPECT_TRUE(is_slot_name("quarry_72228823355b"));
}

TEST(DdlFor, Precedence) {
    TableCtx m;
    m.table = "public.orders";
    m.qualified = "public.orders";
    TableCtx bare = m;
    bare.table = "orders";
    TableCtx nodot = m;
    nodot.table = "t";
    nodot.qualified = "t";
    const std::optional<std::string> dflt = "dflt";
    const struct {
        const char* name;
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
        EXPECT_EQ(ddl_for(c.m, c.map, c.fallback), c.want) << c.name;
    }
}

}  // namespace
}  // namespace quarry::logbased::run
