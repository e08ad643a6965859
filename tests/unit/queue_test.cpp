#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/task.h"
#include "wait_for.h"

namespace quarry::platform {
namespace {

using quarry::testing::eventually;

TEST(BoundedQueue, FifoWithinCapacity) {
    BoundedQueue<int> q(2);
    CancelToken c;
    EXPECT_EQ(q.push(1, c), QueueStatus::Ok);
    EXPECT_EQ(q.try_push(2), QueueStatus::Ok);
    int three = 3;
    EXPECT_EQ(q.try_push(std::move(three)), QueueStatus::Full);
    EXPECT_EQ(q.pop(c), 1);
    EXPECT_EQ(q.try_pop(), 2);
    EXPECT_EQ(q.try_pop(), std::nullopt);
    EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

// A push waiting on a full queue ends by the cancel or by the receiver going
// away; either way the item stays with the caller.
TEST(BoundedQueue, BlockedPushIsReleased) {
    for (const bool by_cancel : {true, false}) {
        BoundedQueue<std::string> q(1);
        CancelToken filler;
        ASSERT_EQ(q.push("a", filler), QueueStatus::Ok);
        std::atomic<bool> returned{false};
        auto t = Task<std::pair<QueueStatus, std::string>>::spawn([&](const CancelToken& c) {
            std::string item = "b";
            const QueueStatus st = q.push(std::move(item), c);
            returned = true;
            return std::pair{st, item};
        });
        // The push is blocked until released.
        EXPECT_FALSE(eventually([&] { return returned.load(); }, std::chrono::milliseconds(20)));
        if (by_cancel) {
            t.request_stop();
        } else {
            q.close_receiving();
        }
        ASSERT_TRUE(eventually([&] { return returned.load(); }));
        auto r = t.join();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().first, by_cancel ? QueueStatus::Cancelled : QueueStatus::Closed);
        EXPECT_EQ(r.value().second, "b");
    }
}

TEST(BoundedQueue, CancelledCallerIsRefusedEvenWithRoom) {
    BoundedQueue<int> q(4);
    CancelToken c;
    c.cancel();
    EXPECT_EQ(q.push(1, c), QueueStatus::Cancelled);
    ASSERT_EQ(q.try_push(2), QueueStatus::Ok);
    EXPECT_EQ(q.pop(c), std::nullopt);
    EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, ClosingTheSendingSideDrainsThenEnds) {
    BoundedQueue<int> q(4);
    CancelToken c;
    ASSERT_EQ(q.push(1, c), QueueStatus::Ok);
    ASSERT_EQ(q.push(2, c), QueueStatus::Ok);
    auto waiter = Task<std::vector<int>>::spawn([&](const CancelToken& own) {
        std::vector<int> got;
        while (auto v = q.pop(own)) got.push_back(*v);
        return got;
    });
    q.close_sending();
    auto r = waiter.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (std::vector<int>{1, 2}));
    EXPECT_EQ(q.push(3, c), QueueStatus::Closed);
}

TEST(BoundedQueue, ClosingTheReceivingSideDropsQueuedItems) {
    BoundedQueue<std::shared_ptr<int>> q(4);
    CancelToken c;
    auto item = std::make_shared<int>(1);
    ASSERT_EQ(q.push(std::shared_ptr<int>(item), c), QueueStatus::Ok);
    EXPECT_EQ(item.use_count(), 2);
    q.close_receiving();
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_EQ(q.pop(c), std::nullopt);
}

TEST(Channel, EndsFollowTheirHandles) {
    CancelToken c;
    auto [tx, rx] = channel<int>(2);
    {
        Sender<int> copy = tx;
        ASSERT_EQ(copy.send(1, c), QueueStatus::Ok);
    }
    // One sender is still alive: the channel stays open.
    ASSERT_EQ(tx.send(2, c), QueueStatus::Ok);
    EXPECT_EQ(rx.recv(c), 1);
    tx = Sender<int>();  // the last sender goes
    EXPECT_EQ(rx.recv(c), 2);
    EXPECT_EQ(rx.recv(c), std::nullopt);
    EXPECT_FALSE(c.cancelled());

    auto [tx2, rx2] = channel<int>(1);
    { Receiver<int> gone = std::move(rx2); }
    EXPECT_EQ(tx2.send(1, c), QueueStatus::Closed);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kItems = 5000;
    auto [tx, rx] = channel<int>(8);
    BoundedQueue<int> results(kProducers * kItems);
    std::vector<Task<>> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(Task<>::spawn([tx = tx, p](const CancelToken& c) {
            for (int i = 0; i < kItems; ++i) ASSERT_EQ(tx.send(p * kItems + i, c), QueueStatus::Ok);
        }));
    }
    tx = Sender<int>();
    std::vector<Task<long>> consumers;
    for (int k = 0; k < 2; ++k) {
        consumers.push_back(Task<long>::spawn([&rx = rx](const CancelToken& c) {
            long sum = 0;
            while (auto v = rx.recv(c)) sum += *v;
            return sum;
        }));
    }
    for (auto& p : producers) EXPECT_TRUE(p.join().ok());
    long total = 0;
    for (auto& k : consumers) {
        auto r = k.join();
        ASSERT_TRUE(r.ok());
        total += r.value();
    }
    const long n = kProducers * kItems;
    EXPECT_EQ(total, n * (n - 1) / 2);
}

}  // namespace
}  // namespace quarry::platform
