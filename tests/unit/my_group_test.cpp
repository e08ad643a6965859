/*
 * Checks in memory, with no server, the pieces a group bootstrap relies on: the marks that record
 * or undo server identities, the error for a group with partial state, and the key that joins its
 * members. The list of members lacking an identity row drives both the marking and the clearing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/group.h"
#include "core/logbased/my_group.h"

namespace quarry::logbased::run {
namespace {

// "shop" and "a" give source_id "mysql:shop.a" but the bare dest "a", so same-named tables of two
// databases differ only by source key.
myrun::MyCtx my_member(const std::string& db, const std::string& table) {
    myrun::MyCtx m;
    m.table = table;
    m.qualified = db + "." + table;
    m.dest = table;
    m.keys = {"id"};
    m.source_id = "mysql:" + m.qualified;
    return m;
}

TEST(MyGroup, ClearingUndoesOnlyTheIdentityRowsTheBootstrapWrote) {
    const myrun::MyCtx a = my_member("shop", "a");
    const myrun::MyCtx b = my_member("shop", "b");
    // Only b lacked an identity row: a's was there before the run and stays.
    const std::vector<myrun::IdentityRow> unstamped = {{"b", myrun::identity_key(b)}};
    EXPECT_EQ(clearing_marks(a, unstamped), (std::vector{lease::Watermark::clear("a", "mysql:shop.a")}));
    // The comparison is ordered: the position row comes first, then the identity row.
    EXPECT_EQ(clearing_marks(b, unstamped),
              (std::vector{lease::Watermark::clear("b", "mysql:shop.b"),
                           lease::Watermark::clear("b", "server-identity:mysql:shop.b")}));
    // Another database's table of the same destination name is not b.
    EXPECT_EQ(clearing_marks(my_member("other", "b"), unstamped).size(), 1u);
}

TEST(MyGroup, IdentityMarksHoldTheServersValue) {
    const std::vector<myrun::IdentityRow> unstamped = {{"a", "server-identity:mysql:shop.a"},
                                                       {"b", "server-identity:mysql:shop.b"}};
    const uint64_t value = 0xFFFFFFFFFFFFFFFFull;  // the whole unsigned range survives
    EXPECT_EQ(identity_marks(unstamped, value),
              (std::vector{lease::Watermark::set("a", "server-identity:mysql:shop.a", value, 0),
                           lease::Watermark::set("b", "server-identity:mysql:shop.b", value, 0)}));
    // When no identity row was missing there is nothing to write.
    EXPECT_TRUE(identity_marks({}, value).empty());
}

TEST(GroupState, TornGroupNamesTheMembersWithoutStateAndTheSlot) {
    // One position among three members makes the group neither fresh nor whole, hence "1 of 3" in
    // the message.
    const GroupState state{{7, std::nullopt, std::nullopt}, {"shop.b", "shop.c"}, 7};
    EXPECT_FALSE(state.fresh());
    EXPECT_FALSE(state.whole());
    const std::string head =
        "log_based: the group has state for 1 of 3 tables (missing: shop.b, shop.c) — group membership changed, or a "
        "bootstrap was interrupted. Clear the group's state rows";
    const struct {
        std::string_view remedy;
        std::string want;
    } cases[] = {
        {"", head + " to re-bootstrap"},  // a binary-log source has no slot
        {" (the next call drops slot quarry_g0123456789a and makes it anew)",
         head + " (the next call drops slot quarry_g0123456789a and makes it anew) to re-bootstrap"},
    };
    // The remedy is spliced in unchanged before " to re-bootstrap", so it must bring its own
    // leading space.
    for (const auto& c : cases) {
        const Error e = torn_group(state, c.remedy);
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), c.want);
    }
}

TEST(MyGroup, ReplicaKeyJoinsTheSourceKeysWithARecordSeparator) {
    const std::vector<myrun::MyCtx> members = {my_member("shop", "a"), my_member("shop", "b")};
    // The hex escape ends at 1e because "m" is no hex digit; a key starting with a to f would be
    // swallowed into it.
    EXPECT_EQ(replica_key(members), "mysql:shop.a\x1emysql:shop.b");
    EXPECT_EQ(replica_key(std::span(members).first(1)), "mysql:shop.a");
}

}  // namespace
}  // namespace quarry::logbased::run
