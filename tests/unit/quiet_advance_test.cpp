#include "core/logbased/quiet_advance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quarry::logbased::drain {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1048576;

TEST(IdleAdvance, PaceByDestinationWindowTimeAndScale) {
    const struct {
        const char* name;
        bool costly;
        uint64_t window;
        uint64_t scale;
        Clock::duration every;
        Clock::duration soon;
        uint64_t soon_bytes;
    } cases[] = {
        {"every 10 s", false, 3600, 1, seconds(10), seconds(10), UINT64_MAX},
        {"a shorter window's time", false, 5, 1, seconds(5), seconds(5), UINT64_MAX},
        {"a window time past a day counts as a day", false, UINT64_MAX, 1, seconds(10), seconds(10), UINT64_MAX},
        {"costly: 10 minutes, 10 s past 64 MiB", true, 3600, 1, seconds(600), seconds(10), 64 * kMiB},
        {"costly within a minute's window", true, 60, 1, seconds(60), seconds(10), 64 * kMiB},
        {"costly within the shortest window", true, 5, 1, seconds(5), seconds(5), 64 * kMiB},
        {"scaled for tests", true, 3600, 60, seconds(10), Clock::duration(seconds(10)) / 60, 64 * kMiB},
        {"scaled, the window's time still bounds", true, 5, 60, seconds(5), Clock::duration(seconds(10)) / 60, 64 * kMiB},
    };
    for (const auto& c : cases) {
        const IdleAdvance a = idle_advance(c.costly, c.window, c.scale, 4096);
        EXPECT_EQ(a.every, c.every) << c.name;
        EXPECT_EQ(a.soon, c.soon) << c.name;
        EXPECT_EQ(a.soon_bytes, c.soon_bytes) << c.name;
        EXPECT_EQ(a.segment, 4096u) << c.name;
    }
}

// A window opened at t0 from position 1000 that the server has sent up to
// 5000, quiet and due: each case changes one fact.
struct Case {
    const char* name;
    void (*change)(QuietWindow& w, IdleAdvance& idle, Clock::duration& age);
    std::optional<uint64_t> end;
};

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

QuietWindow quiet_one() {
    QuietWindow w;
    w.start = 1000;
    w.known = 5000;
    w.opened = t0;
    return w;
}

TEST(QuietAdvance, MovesOnOnlyWhenQuietDueAndSomewhereToGo) {
    const Case cases[] = {
        {"quiet and due: to where the server has sent everything", [](auto&, auto&, auto&) {}, 5000},
        {"a transaction half read", [](QuietWindow& w, auto&, auto&) { w.in_transaction = true; }, std::nullopt},
        {"a streamed transaction still flowing", [](QuietWindow& w, auto&, auto&) { w.streaming = true; },
         std::nullopt},
        {"inside a transaction that went out in parts", [](QuietWindow& w, auto&, auto&) { w.in_parts = true; },
         std::nullopt},
        {"holds a committed change", [](QuietWindow& w, auto&, auto&) { w.holds_changes = true; }, std::nullopt},
        {"a transaction set aside opens it", [](QuietWindow& w, auto&, auto&) { w.carried = true; }, std::nullopt},
        {"a layout change closed it", [](QuietWindow& w, auto&, auto&) { w.layout_cut = true; }, std::nullopt},
        {"the interval not yet due", [](auto&, auto&, Clock::duration& age) { age = seconds(9); }, std::nullopt},
        {"the position did not move", [](QuietWindow& w, auto&, auto&) { w.known = w.start; }, std::nullopt},
        {"an older keep-alive than the start", [](QuietWindow& w, auto&, auto&) { w.known = 900; }, std::nullopt},
        {"a member's mark on the way: ends there", [](QuietWindow& w, auto&, auto&) { w.cut_at = 3000; }, 3000},
        {"a mark past what was sent: not reached", [](QuietWindow& w, auto&, auto&) { w.cut_at = 9000; }, 5000},
        {"costly, below 64 MiB: not before the slow interval",
         [](auto&, IdleAdvance& idle, auto& age) {
             idle = idle_advance(true, 3600);
             age = seconds(599);
         },
         std::nullopt},
        {"costly, below 64 MiB, the slow interval passed",
         [](auto&, IdleAdvance& idle, auto& age) {
             idle = idle_advance(true, 3600);
             age = seconds(600);
         },
         5000},
        {"costly, 64 MiB past the start: at the 10 s pace",
         [](QuietWindow& w, IdleAdvance& idle, auto&) {
             idle = idle_advance(true, 3600);
             w.known = w.start + 64 * kMiB;
         },
         1000 + 64 * kMiB},
        {"costly, 64 MiB past the start, 10 s not yet",
         [](QuietWindow& w, IdleAdvance& idle, auto& age) {
             idle = idle_advance(true, 3600);
             w.known = w.start + 64 * kMiB;
             age = seconds(9);
         },
         std::nullopt},
        {"WAL shared with the destination, still in the start's file",
         [](QuietWindow& w, IdleAdvance& idle, auto&) {
             idle.segment = 4096;
             w.known = 4095;
         },
         std::nullopt},
        {"WAL shared with the destination, into a later file",
         [](QuietWindow& w, IdleAdvance& idle, auto&) {
             idle.segment = 4096;
             w.known = 4096;
         },
         4096},
        {"WAL shared, a mark inside the start's file on the way to a later one",
         [](QuietWindow& w, IdleAdvance& idle, auto&) {
             idle.segment = 4096;
             w.known = 8200;
             w.cut_at = 2000;
         },
         2000},
        {"WAL shared, a mark inside the start's file, nothing sent past it",
         [](QuietWindow& w, IdleAdvance& idle, auto&) {
             idle.segment = 4096;
             w.known = 4000;
             w.cut_at = 2000;
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        QuietWindow w = quiet_one();
        IdleAdvance idle = idle_advance(false, 3600);
        Clock::duration age = seconds(10);
        c.change(w, idle, age);
        EXPECT_EQ(advance_to(idle, w, t0 + age), c.end) << c.name;
    }
}

TEST(QuietAdvance, TheWindowsTimeUpMovesOnWheneverItMayWithoutThePace) {
    // At the window's time limit the pace does not count; the rest does.
    QuietWindow w = quiet_one();
    const IdleAdvance idle = idle_advance(true, 3600);
    EXPECT_EQ(quiet_end(idle, w), 5000u);
    w.cut_at = 3000;
    EXPECT_EQ(quiet_end(idle, w), 3000u);
    IdleAdvance shared = idle_advance(false, 3600, 1, 8192);
    EXPECT_EQ(quiet_end(shared, w), std::nullopt);
    w.known = 8192;
    w.cut_at.reset();
    EXPECT_EQ(quiet_end(shared, w), 8192u);
}

TEST(QuietAdvance, ClampsToTheCutOnlyPastIt) {
    EXPECT_EQ(clamped(10, std::nullopt), 10u);
    EXPECT_EQ(clamped(10, 20), 10u);
    EXPECT_EQ(clamped(20, 20), 20u);
    EXPECT_EQ(clamped(30, 20), 20u);
}

}  // namespace
}  // namespace quarry::logbased::drain
