#include "platform/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/join_set.h"
#include "platform/sleep.h"
#include "wait_for.h"

namespace quarry::platform {
namespace {

using namespace std::chrono_literals;
using quarry::testing::eventually;

std::string what_of(const JoinError& e) {
    try {
        std::rethrow_exception(e.payload);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "?";
    }
}

TEST(Task, JoinYieldsValueOrThePanicThatEndedIt) {
    auto ok = Task<int>::spawn([](const CancelToken&) { return 42; });
    auto r = ok.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 42);
    EXPECT_FALSE(ok.joinable());

    auto boom = Task<int>::spawn([](const CancelToken&) -> int { throw std::runtime_error("boom"); });
    auto e = boom.join();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, JoinError::Kind::Panic);
    EXPECT_EQ(what_of(e.error()), "boom");

    auto nothing = Task<>::spawn([](const CancelToken&) {});
    EXPECT_TRUE(nothing.join().ok());
}

TEST(Task, DroppingCancelsAndJoins) {
    std::atomic<bool> stopped{false};
    {
        auto t = Task<>::spawn([&](const CancelToken& c) {
            (void)sleep_for(std::chrono::hours(1), c);
            stopped = true;
        });
    }
    // The handle's drop joined the thread, so its last write is visible.
    EXPECT_TRUE(stopped.load());

    // Move-assigning over a live task stops and joins the old one first.
    std::atomic<bool> first_done{false};
    auto t = Task<>::spawn([&](const CancelToken& c) {
        (void)sleep_for(std::chrono::hours(1), c);
        first_done = true;
    });
    t = Task<>::spawn([](const CancelToken&) {});
    EXPECT_TRUE(first_done.load());
    EXPECT_TRUE(t.join().ok());
}

TEST(Task, ParentCancelReachesTheTask) {
    CancelToken parent;
    auto t = Task<bool>::spawn(parent, [](const CancelToken& c) { return sleep_for(std::chrono::hours(1), c); });
    EXPECT_FALSE(t.finished());
    parent.cancel();
    auto r = t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
}

TEST(Task, JoinWithCancelStopsTheTaskAndStillJoins) {
    CancelToken caller;
    std::atomic<bool> started{false};
    auto t = Task<int>::spawn([&](const CancelToken& c) {
        started = true;
        return sleep_for(std::chrono::hours(1), c) ? 1 : 2;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread canceller([&] {
        std::this_thread::sleep_for(10ms);
        caller.cancel();
    });
    auto r = t.join(caller);
    canceller.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 2);

    // An already-cancelled caller token still yields a finished task's value.
    auto quick = Task<int>::spawn([](const CancelToken&) { return 7; });
    ASSERT_TRUE(eventually([&] { return quick.finished(); }));
    auto q = quick.join(caller);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.value(), 7);
}

TEST(JoinSet, JoinsInTheOrderTasksEnd) {
    JoinSet<int> set;
    EXPECT_FALSE(set.join_next().has_value());

    std::atomic<int> go{0};
    for (int i = 0; i < 3; ++i) {
        set.spawn([&go, i](const CancelToken& c) {
            // Task i ends only when told, and the test tells them in reverse.
            while (go.load() != 3 - i && !c.cancelled()) std::this_thread::yield();
            return i;
        });
    }
    EXPECT_EQ(set.size(), 3u);
    for (int expect = 2; expect >= 0; --expect) {
        go = 3 - expect;
        auto r = set.join_next();
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok());
        EXPECT_EQ(r->value(), expect);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.join_next().has_value());
}

TEST(JoinSet, PanicOfOneTaskLeavesTheOthers) {
    JoinSet<int> set;
    set.spawn([](const CancelToken&) -> int { throw std::logic_error("bad"); });
    set.spawn([](const CancelToken&) { return 5; });
    int values = 0;
    int panics = 0;
    while (auto r = set.join_next()) {
        if (r->ok()) {
            values += r->value();
        } else {
            ++panics;
            EXPECT_EQ(r->error().kind, JoinError::Kind::Panic);
            EXPECT_EQ(what_of(r->error()), "bad");
        }
    }
    EXPECT_EQ(values, 5);
    EXPECT_EQ(panics, 1);
}

TEST(JoinSet, DropAndParentCancelStopEveryTask) {
    std::atomic<int> stopped{0};
    {
        JoinSet<> set;
        for (int i = 0; i < 4; ++i)
            set.spawn([&](const CancelToken& c) {
                (void)sleep_for(std::chrono::hours(1), c);
                ++stopped;
            });
    }
    EXPECT_EQ(stopped.load(), 4);

    CancelToken parent;
    JoinSet<bool> set(parent);
    for (int i = 0; i < 3; ++i) set.spawn([](const CancelToken& c) { return sleep_for(std::chrono::hours(1), c); });
    parent.cancel();
    int n = 0;
    while (auto r = set.join_next()) {
        ASSERT_TRUE(r->ok());
        EXPECT_FALSE(r->value());
        ++n;
    }
    EXPECT_EQ(n, 3);

    JoinSet<bool> own;
    own.spawn([](const CancelToken& c) { return sleep_for(std::chrono::hours(1), c); });
    own.cancel_all();
    auto r = own.join_next();
    ASSERT_TRUE(r && r->ok());
    EXPECT_FALSE(r->value());
}

}  // namespace
}  // namespace quarry::platform
