#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/my_group.h"

namespace quarry::logbased::run {
namespace {

myrun::MyCtx member(const std::string& db, const std::string& table) {
    myrun::MyCtx m;
    m.table = table;
    m.qualified = db + "." + table;
    m.dest = table;
    m.keys = {"id"};
    m.source_id = "mysql:" + m.qualified;
    return m;
}

TEST(MyGroup, ClearingUndoesOnlyTheIdentityRowsTheBootstrapWrote) {
    const myrun::MyCtx a = member("shop", "a");
    const myrun::MyCtx b = member("shop", "b");
    // Only b lacked an identity row: a's was there before the run and stays.
    const std::vector<myrun::IdentityRow> unstamped = {{"b", myrun::identity_key(b)}};
    EXPECT_EQ(clearing_marks(a, unstamped), (std::vector{lease::Watermark::clear("a", "mysql:shop.a")}));
    EXPECT_EQ(clearing_marks(b, unstamped),
              (std::vector{lease::Watermark::clear("b", "mysql:shop.b"),
                           lease::Watermark::clear("b", "server-identity:mysql:shop.b")}));
    // Another database's table of the same destination name is not b.
    EXPECT_EQ(clearing_marks(member("other", "b"), unstamped).size(), 1u);
}

TEST(MyGroup, IdentityMarksHoldTheServersValue) {
    const std::vector<myrun::IdentityRow> unstamped = {{"a", "server-identity:mysql:shop.a"},
                                                       {"b", "server-identity:mysql:shop.b"}};
    const uint64_t value = 0xFFFFFFFFFFFFFFFFull;  // the whole unsigned range survives
    EXPECT_EQ(identity_marks(unstamped, value),
              (std::vector{lease::Watermark::set("a", "server-identity:mysql:shop.a", value, 0),
                           lease::Watermark::set("b", "server-identity:mysql:shop.b", value, 0)}));
    EXPECT_TRUE(identity_marks({}, value).empty());
}

TEST(MyGroup, TornGroupNamesTheMembersWithoutAWatermark) {
    const std::vector<std::string> missing = {"shop.b", "shop.c"};
    const Error e = torn_group(missing);
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(),
              "log_based: torn group — these members have no watermark: shop.b, shop.c. Clear the group's state "
              "rows to re-bootstrap all of them");
}

TEST(MyGroup, ReplicaKeyJoinsTheSourceKeysWithARecordSeparator) {
    const std::vector<myrun::MyCtx> members = {member("shop", "a"), member("shop", "b")};
    EXPECT_EQ(replica_key(members), "mysql:shop.a\x1emysql:shop.b");
    EXPECT_EQ(replica_key(std::span(members).first(1)), "mysql:shop.a");
}

}  // namespace
}  // namespace quarry::logbased::run
