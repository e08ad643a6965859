#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/task.h"
#include "wait_for.h"

namespace quarry::platform {
namespace {

using quarry::testing::eventually;

TEST(Semaphore, AcquireManyTryAndRelease) {
    Semaphore s(3);
    CancelToken c;
    EXPECT_TRUE(s.acquire(2, c));
    EXPECT_FALSE(s.try_acquire(2));
    EXPECT_TRUE(s.try_acquire(1));
    EXPECT_EQ(s.available(), 0u);
    s.release(3);
    EXPECT_EQ(s.available(), 3u);
    EXPECT_TRUE(s.acquire(0, c));
    c.cancel();
    EXPECT_FALSE(s.acquire(1, c));
    EXPECT_EQ(s.available(), 3u);
}

// A waiter for many permits is served before later, smaller asks.
TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    Semaphore s(2);
    auto big = Task<bool>::spawn([&](const CancelToken& c) { return s.acquire(3, c); });
    ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
    EXPECT_FALSE(s.try_acquire(1));  // two are free, but the big waiter is first
    auto small = Task<bool>::spawn([&](const CancelToken& c) { return s.acquire(1, c); });
    ASSERT_TRUE(eventually([&] { return s.waiters() == 2; }));

    s.release(1);
    auto b = big.join();
    ASSERT_TRUE(b.ok() && b.value());
    EXPECT_EQ(s.available(), 0u);
    EXPECT_FALSE(small.finished());
    s.release(1);
    auto r = small.join();
    ASSERT_TRUE(r.ok() && r.value());
}

// Cancelling the head waiter takes nothing and lets the ones behind it in.
TEST(Semaphore, CancelledWaiterStepsAside) {
    Semaphore s(1);
    auto big = Task<bool>::spawn([&](const CancelToken& c) { return s.acquire(5, c); });
    ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
    auto small = Task<bool>::spawn([&](const CancelToken& c) { return s.acquire(1, c); });
    ASSERT_TRUE(eventually([&] { return s.waiters() == 2; }));
    big.request_stop();
    auto b = big.join();
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b.value());
    auto r = small.join();
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(s.available(), 0u);
    EXPECT_EQ(s.waiters(), 0u);
}

TEST(Semaphore, NeverMorePermitsInUseThanExist) {
    constexpr uint64_t kPermits = 4;
    Semaphore s(kPermits);
    std::atomic<uint64_t> in_use{0};
    std::atomic<bool> exceeded{false};
    std::vector<Task<>> workers;
    for (uint64_t w = 0; w < 6; ++w) {
        workers.push_back(Task<>::spawn([&, w](const CancelToken& c) {
            for (int i = 0; i < 300; ++i) {
                const uint64_t n = 1 + (w + i) % 3;
                ASSERT_TRUE(s.acquire(n, c));
                if (in_use.fetch_add(n) + n > kPermits) exceeded = true;
                in_use.fetch_sub(n);
                s.release(n);
            }
        }));
    }
    for (auto& w : workers) EXPECT_TRUE(w.join().ok());
    EXPECT_FALSE(exceeded.load());
    EXPECT_EQ(s.available(), kPermits);
}

}  // namespace
}  // namespace quarry::platform
