// The connections a call's slot groups share: how many groups run at once,
// how many lanes a load takes, who waits for whom, and what a refusal of the
// server says the groups held.

#include "core/common/conn_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/inherit.h"
#include "platform/task.h"

namespace quarry {
namespace {

using Need = ConnBudget::Need;

ConnRoom room(std::string server, uint64_t free, std::optional<uint64_t> role_free = std::nullopt) {
    ConnRoom r;
    r.server = std::move(server);
    r.role = "app";
    r.database = "db";
    r.server_free = free;
    r.server_text = "max_connections of " + r.server;
    r.role_free = role_free;
    if (role_free) r.role_text = "account app: max_user_connections";
    return r;
}

// A MySQL destination's store (3 beside its loads), the source's control pool
// (2), a load's snapshot and table connections, one connection a lane.
constexpr ConnBudget::Costs kCosts{{2, 3}, {1, 1}, {1, 1}};

ConnBudget budget(std::optional<ConnRoom> source, std::optional<ConnRoom> destination, size_t groups,
                  Need held = {1, 1}) {
    return ConnBudget(ConnBudget::Reading{std::move(source), std::move(destination), held}, groups, kCosts);
}

// A token cancelled already: what fits now is taken, what would wait is not.
platform::CancelToken now() {
    platform::CancelToken t;
    t.cancel();
    return t;
}

TEST(ConnBudget, GroupsRunAtOnceAsFarAsTheReadingHolds) {
    struct Case {
        const char* name;
        std::optional<ConnRoom> source, destination;
        size_t groups, at_once;
        uint64_t lanes;  // the most one load takes
        const char* deciding;
    };
    const Case cases[] = {
        // 12 free and the one the reading was asked on: two places of 5.
        {"a small destination", room("s", 200), room("d", 12), 8, 2, 1, "destination: max_connections of d"},
        // 121 / 4 = 30 each, less 3 and 1 beside the lanes.
        {"room for every group", room("s", 200), room("d", 120), 4, 4, 26, "destination: max_connections of d"},
        // Source and destination on one server: a place costs 9 there, a lane 2.
        {"one server", room("x", 40), room("x", 40), 2, 2, 7, "source: max_connections of x"},
        {"an account's own limit", room("s", 200), room("d", 100, 9), 4, 2, 1,
         "destination: account app: max_user_connections"},
        {"no limit at the destination", room("s", 30), std::nullopt, 8, 7, 1, "source: max_connections of s"},
    };
    for (const Case& c : cases) {
        ConnBudget b = budget(c.source, c.destination, c.groups);
        EXPECT_EQ(b.at_once(), c.at_once) << c.name;
        EXPECT_EQ(c.at_once < c.groups ? b.crowded() : b.deciding(), c.deciding) << c.name;
        const std::optional<ConnBudget::Admitted> place = b.admit(0, now());
        ASSERT_TRUE(place) << c.name;
        EXPECT_EQ(b.lanes(0, 64, now())->count(), c.lanes) << c.name;
        EXPECT_EQ(b.lanes(0, 1, now())->count(), 1u) << c.name;
    }
}

TEST(ConnBudget, AGroupWaitsForItsPlaceUntilOneEndsAndALoneGroupAlwaysRuns) {
    ConnBudget b = budget(room("s", 200), room("d", 12), 8);
    std::optional<ConnBudget::Admitted> first = b.admit(0, now());
    std::optional<ConnBudget::Admitted> second = b.admit(1, now());
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(b.admit(2, now()));
    first.reset();
    EXPECT_TRUE(b.admit(2, now()));

    // One connection left: the group whose check took it runs alone.
    ConnBudget tight = budget(room("s", 200), room("d", 0), 8);
    EXPECT_EQ(tight.at_once(), 1u);
    first = tight.admit(0, now());
    EXPECT_TRUE(first);
    EXPECT_FALSE(tight.admit(1, now()));
    first.reset();
    EXPECT_TRUE(tight.admit(1, now()));
}

TEST(ConnBudget, ALoadTakesItsGroupsFirstLaneThenWhatFits) {
    // 40 at the destination for 2 groups: 20 each, 3 and 1 beside the lanes.
    ConnBudget b = budget(room("s", 200), room("d", 39), 2);
    std::optional<ConnBudget::Admitted> one = b.admit(0, now());
    std::optional<ConnBudget::Admitted> two = b.admit(1, now());
    std::optional<ConnBudget::Lanes> first = b.lanes(0, 64, now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count(), 16u);
    std::optional<ConnBudget::Lanes> other = b.lanes(1, 64, now());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->count(), 16u);
    // Both places (10) and 30 lanes hold all 40: a second load of the first
    // group, whose first lane is out, waits until a load ends; then it
    // takes that lane and three of those given back.
    EXPECT_FALSE(b.lanes(0, 4, now()));
    first.reset();
    const std::optional<ConnBudget::Lanes> second = b.lanes(0, 4, now());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->count(), 4u);
}

TEST(ConnBudget, AWaitEndsWithTheCancel) {
    ConnBudget b = budget(room("s", 200), room("d", 0), 2);
    const std::optional<ConnBudget::Admitted> first = b.admit(0, now());
    const platform::CancelToken cancel;
    platform::Task<bool> waiting = platform::Task<bool>::spawn(
        [&](const platform::CancelToken&) { return b.admit(1, cancel).has_value(); });
    cancel.cancel();
    auto joined = waiting.join();
    ASSERT_TRUE(joined.ok());
    EXPECT_FALSE(joined.value());
}

TEST(ConnBudget, TheRefusalOfAFullServerSaysWhatEachGroupHeldThere) {
    ConnBudget b = budget(room("s", 200), room("d", 12), 4);
    EXPECT_EQ(b.held_at_destination(), "");
    std::optional<ConnBudget::Admitted> one = b.admit(0, now());
    const std::optional<ConnBudget::Admitted> three = b.admit(2, now());
    std::optional<ConnBudget::Lanes> lanes = b.lanes(2, 8, now());
    EXPECT_EQ(b.held_at_destination(),
              ", up to 8 of them held by this call's own slot groups (group 1/4: 3, group 3/4: 5), which share the "
              "13 it had left when the call started");
    lanes.reset();
    one.reset();
    EXPECT_EQ(b.held_at_destination(),
              ", up to 3 of them held by this call's own slot groups (group 3/4: 3), which share the 13 it had left "
              "when the call started");
}

TEST(ConnBudget, AThreadOfAGroupAndTheThreadsItStartsFindItsShare) {
    ConnBudget b = budget(room("s", 200), room("d", 12), 2);
    EXPECT_EQ(ConnShare::current(), nullptr);
    const ConnShare share{&b, 1};
    {
        const ConnShare::Scope scope(share);
        EXPECT_EQ(ConnShare::current(), &share);
        platform::Task<const ConnShare*> child =
            platform::Task<const ConnShare*>::spawn([](const platform::CancelToken&) { return ConnShare::current(); });
        auto joined = child.join();
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(joined.value(), &share);
    }
    EXPECT_EQ(ConnShare::current(), nullptr);
}

}  // namespace
}  // namespace quarry
