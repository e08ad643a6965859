#include "platform/watch.h"

#include <gtest/gtest.h>
#include <poll.h>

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

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(Watch, TheSignalTurnsReadableAtEachSendAndAtTheCloseUntilCleared) {
    auto [tx, rx] = watch_channel(1);
    const int fd = rx.signal_fd();
    EXPECT_EQ(rx.signal_fd(), fd);  // one per channel
    EXPECT_FALSE(readable(fd));
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(readable(fd));
    rx.clear_signal();
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(rx.latest(), 3u);
    tx.send(4);
    EXPECT_TRUE(readable(fd));
    rx.clear_signal();
    tx.close();
    EXPECT_TRUE(readable(fd));
}

}  // namespace
}  // namespace quarry::platform
