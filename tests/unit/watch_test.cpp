#include "platform/watch.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarry::platform {
namespace {

TEST(Watch, ReadersSeeOnlyTheNewestValue) {
    auto [tx, rx] = watch_channel(7);
    WatchReceiver other = rx;
    EXPECT_EQ(rx.latest(), 7u);
    tx.send(8);
    tx.send(9);
    EXPECT_EQ(rx.latest(), 9u);
    EXPECT_EQ(other.latest(), 9u);
}

TEST(Watch, WaitEndsOnChangeOnCloseAndOnCancel) {
    CancelToken never;
    {
        auto [tx, rx] = watch_channel(0);
        (void)rx.latest();
        std::thread writer([&tx] { tx.send(42); });
        EXPECT_TRUE(rx.changed(never));
        EXPECT_EQ(rx.latest(), 42u);
        writer.join();
    }
    {
        auto [tx, rx] = watch_channel(5);
        (void)rx.latest();
        std::thread writer([sender = std::move(tx)]() mutable { sender.close(); });
        EXPECT_FALSE(rx.changed(never));
        EXPECT_TRUE(rx.closed());
        EXPECT_EQ(rx.latest(), 5u);  // the last value outlives the writer
        writer.join();
    }
    {
        auto [tx, rx] = watch_channel(0);
        (void)rx.latest();
        CancelToken cancel;
        std::thread canceller([&cancel] { cancel.cancel(); });
        EXPECT_FALSE(rx.changed(cancel));
        canceller.join();
        EXPECT_FALSE(rx.closed());
    }
}

TEST(Watch, AnUnseenValueEndsTheWaitAtOnce) {
    auto [tx, rx] = watch_channel(0);
    tx.send(3);  // sent before the reader waits: not lost
    EXPECT_TRUE(rx.changed(CancelToken()));
    EXPECT_EQ(rx.latest(), 3u);
}

}  // namespace
}  // namespace quarry::platform
