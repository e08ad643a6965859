#include "core/pipeline/grant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wait_for.h"

namespace quarry::pipeline {
namespace {

using platform::CancelToken;
using platform::Semaphore;

TEST(Grant, ResizeRules) {
    Semaphore budget(5);
    CancelToken cancel;
    auto g = Grant::acquire(budget, 4, cancel);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->held(), 4u);
    EXPECT_EQ(budget.available(), 1u);
    // Shrinking lowers the one holding and returns the surplus.
    EXPECT_EQ(g->resize(3), 3u);
    EXPECT_EQ(budget.available(), 2u);
    // Growing takes free permits one at a time while there are any.
    ASSERT_TRUE(budget.try_acquire(1));  // someone else holds one: one left free
    EXPECT_EQ(g->resize(5), 4u);
    EXPECT_EQ(budget.available(), 0u);
    budget.release(1);
    // Holdings 3 and 1 (newest): down to 2 drops the newest, then lowers the first.
    EXPECT_EQ(g->resize(2), 2u);
    EXPECT_EQ(budget.available(), 3u);
    // Zero acts as one.
    EXPECT_EQ(g->resize(0), 1u);
    EXPECT_EQ(budget.available(), 4u);
    g.reset();
    EXPECT_EQ(budget.available(), 5u);
}

TEST(Grant, NewestHoldingsGoFirst) {
    Semaphore budget(6);
    CancelToken cancel;
    auto g = Grant::acquire(budget, 4, cancel);
    ASSERT_TRUE(g);
    ASSERT_TRUE(budget.try_acquire(1));
    EXPECT_EQ(g->resize(5), 5u);  // holdings 4 and 1
    EXPECT_EQ(budget.available(), 0u);
    EXPECT_EQ(g->resize(2), 2u);  // drops 1, lowers 4 to 2: 3 returned
    EXPECT_EQ(budget.available(), 3u);
    EXPECT_EQ(g->resize(2), 2u);
    EXPECT_EQ(budget.available(), 3u);
}

TEST(Grant, DroppingWakesWaitersAndCancelStopsTheWait) {
    Semaphore budget(3);
    CancelToken cancel;
    auto first = Grant::acquire(budget, 3, cancel);
    ASSERT_TRUE(first);
    std::atomic<size_t> got{0};
    std::thread waiter([&] {
        auto second = Grant::acquire(budget, 2, cancel);
        got = second ? second->held() : 99;
    });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiters() == 1; }));
    // Growing never takes permits from under a waiter.
    EXPECT_EQ(first->resize(3), 3u);
    first->resize(2);
    EXPECT_EQ(got.load(), 0u);  // one free permit is not enough for two
    first.reset();
    waiter.join();
    EXPECT_EQ(got.load(), 2u);
    EXPECT_EQ(budget.available(), 3u);

    CancelToken stop;
    auto all = Grant::acquire(budget, 3, stop);
    std::thread blocked([&] { got = Grant::acquire(budget, 1, stop).has_value() ? 1 : 0; });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiters() == 1; }));
    stop.cancel();
    blocked.join();
    EXPECT_EQ(got.load(), 0u);
}

}  // namespace
}  // namespace quarry::pipeline
