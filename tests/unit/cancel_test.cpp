#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sleep.h"
#include "platform/task.h"
#include "platform/time_limit.h"
#include "wait_for.h"

namespace quarry::platform {
namespace {

using namespace std::chrono_literals;
using quarry::testing::eventually;

TEST(CancelToken, CancelIsSharedByCopiesAndReportedOnce) {
    CancelToken a;
    CancelToken b = a;
    EXPECT_FALSE(b.cancelled());
    EXPECT_TRUE(b.cancel());
    EXPECT_FALSE(a.cancel());
    EXPECT_TRUE(a.cancelled());
}

TEST(CancelToken, CallbacksRunOnceOnCancelAndAtOnceWhenLate) {
    CancelToken t;
    int early = 0;
    int dropped = 0;
    auto keep = t.on_cancel([&] { ++early; });
    {
        auto gone = t.on_cancel([&] { ++dropped; });
    }
    t.cancel();
    t.cancel();
    EXPECT_EQ(early, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto reg = t.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, ChildFollowsParentButNotTheOtherWay) {
    CancelToken parent;
    CancelToken child = parent.child();
    CancelToken grandchild = child.child();
    int fired = 0;
    auto reg = grandchild.on_cancel([&] { ++fired; });

    CancelToken lone = parent.child();
    EXPECT_TRUE(lone.cancel());
    EXPECT_FALSE(parent.cancelled());

    {
        // A child dropped before the parent's cancel is simply forgotten.
        CancelToken temp = parent.child();
    }
    parent.cancel();
    EXPECT_TRUE(child.cancelled());
    EXPECT_TRUE(grandchild.cancelled());
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(parent.child().cancelled());
}

TEST(CancelToken, DeregisteringWaitsForARunningCallback) {
    CancelToken t;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    auto reg = t.on_cancel([&] {
        entered = true;
        while (!release) std::this_thread::yield();
        left = true;
    });
    std::thread canceller([&] { t.cancel(); });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    reg.reset();
    // The callback finished before reset returned, so its state may now go.
    EXPECT_TRUE(left.load());
    canceller.join();
    releaser.join();
}

TEST(Sleep, FullTimeOrCutShortByCancel) {
    CancelToken t;
    EXPECT_TRUE(sleep_for(0ms, t));
    EXPECT_TRUE(sleep_for(5ms, t));

    std::atomic<bool> woke{false};
    auto task = Task<bool>::spawn([&](const CancelToken& own) {
        const bool full = sleep_for(std::chrono::hours(1), own);
        woke = true;
        return full;
    });
    task.request_stop();
    ASSERT_TRUE(eventually([&] { return woke.load(); }));
    auto result = task.join();
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result.value());

    t.cancel();
    EXPECT_FALSE(sleep_for(std::chrono::hours(1), t));
    EXPECT_FALSE(sleep_for(0ms, t));
}

TEST(TimeLimit, CancelsItsTokenOnceThePeriodHasPassedUnlessDroppedFirst) {
    const TimeLimit short_limit(20ms);
    EXPECT_TRUE(eventually([&] { return short_limit.token().cancelled(); }));

    // Dropping the limit ends its timer (else this waits an hour) and leaves the token live.
    CancelToken kept;
    {
        const TimeLimit long_limit(1h);
        kept = long_limit.token();
    }
    EXPECT_FALSE(kept.cancelled());
}

TEST(CancelToken, AbandoningCancelsAndReachesChildrenAndTheirCallbacks) {
    const CancelToken run;
    const CancelToken task = run.child();
    const CancelToken lane = task.child();
    std::atomic<int> abandoned{0};
    const CancelRegistration reg = lane.on_abandon([&] { ++abandoned; });
    // A cancel is not an abandonment.
    EXPECT_TRUE(run.cancel());
    EXPECT_TRUE(lane.cancelled());
    EXPECT_FALSE(lane.abandoned());
    EXPECT_EQ(abandoned.load(), 0);
    EXPECT_TRUE(run.abandon());
    EXPECT_FALSE(run.abandon());
    EXPECT_TRUE(lane.abandoned());
    EXPECT_EQ(abandoned.load(), 1);
    // A token abandoned first is cancelled as well.
    const CancelToken other;
    other.abandon();
    EXPECT_TRUE(other.cancelled());
}

TEST(CleanupToken, OutlivesTheRunsCancelEndsAtItsLimitAndAtOnceWhenAbandoned) {
    const CancelToken run;
    run.cancel();
    {
        // The run was cancelled: the clean-up still runs, for as long as its limit.
        const CleanupToken cleanup(run, 30ms);
        EXPECT_FALSE(cleanup.token().cancelled());
        EXPECT_TRUE(eventually([&] { return cleanup.token().cancelled(); }));
    }
    {
        const CleanupToken cleanup(run, 1h);
        std::thread second_stop([&] {
            std::this_thread::sleep_for(20ms);
            run.child().abandon();  // a child's abandonment does not reach the run
            run.abandon();
        });
        // Without the abandonment this sleep would take the hour.
        EXPECT_FALSE(sleep_for(1h, cleanup.token()));
        second_stop.join();
    }
    {
        // Made after the abandonment: ends at once.
        const CleanupToken late(run, 1h);
        EXPECT_TRUE(late.token().cancelled());
    }
    // No run reaches this one: only its limit ends it.
    const CleanupToken alone(20ms);
    EXPECT_TRUE(eventually([&] { return alone.token().cancelled(); }));
}

}  // namespace
}  // namespace quarry::platform
