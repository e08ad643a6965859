// The one follow loop over a scripted change source: the order in which
// windows are read, handed over and confirmed, and how the loop ends.

#include "core/logbased/change_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/queue.h"

namespace quarry::logbased::run {
namespace {

struct Step {
    uint64_t end = 0;
    bool more = false;      // the window ended at its budget
    bool taken = true;      // the apply task takes it (false: it has gone)
    bool confirmed = true;  // the apply task makes it durable
    bool partial = false;   // it ends inside a transaction that goes in parts
    bool late = false;      // the follow time has passed once it is read
    bool waits = false;     // it ends before a transaction whose outcome the log does not show
};

class ScriptedSource final : public ChangeSource {
public:
    explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

    DrainOutcome next_window(uint64_t from, uint64_t target, const platform::Interrupt*) override {
        log.push_back("read " + std::to_string(from) + ".." + std::to_string(target));
        DrainOutcome w;
        w.start = from;
        w.end = at_ < steps_.size() ? steps_[at_].end : from;
        w.budget_hit = at_ < steps_.size() && steps_[at_].more;
        if (at_ < steps_.size() && steps_[at_].partial) {
            // A part carries changes while its end stays at the last commit.
            w.partial = true;
            std::get<ReplicaTables>(w.tables).tables.emplace("t", TableWindow<Collapsed>{});
        }
        w.waits = at_ < steps_.size() && steps_[at_].waits;
        if (at_ < steps_.size() && steps_[at_].late && loop != nullptr)
            loop->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        ++at_;
        return w;
    }
    bool hand_over(DrainOutcome window, const WindowSender&, const platform::CancelToken&) override {
        log.push_back("hand " + std::to_string(window.end));
        return steps_[at_ - 1].taken;
    }
    bool confirm(uint64_t position, const platform::CancelToken&) override {
        log.push_back("confirm " + std::to_string(position));
        for (const Step& s : steps_)
            if (s.end == position) return s.confirmed;
        return true;
    }

    std::vector<std::string> log;
    FollowLoop* loop = nullptr;  // its follow time is moved by a late step

private:
    std::vector<Step> steps_;
    size_t at_ = 0;
};

TEST(FollowWindows, HandsOverInOrderAndConfirmsEachWindowOnceTheNextIsHandedOver) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t last;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"one window up to the target", {{30}}, 30, {"read 5..30", "hand 30", "confirm 30"}},
        {"windows cut at their budget follow at once",
         {{10, true}, {20, true}, {30}},
         30,
         {"read 5..30", "hand 10", "read 10..30", "hand 20", "confirm 10", "read 20..30", "hand 30", "confirm 20",
          "confirm 30"}},
        {"an empty window is neither handed over nor confirmed", {{5}}, 5, {"read 5..30"}},
        {"an apply task that has gone ends the loop; what it took before is still confirmed",
         {{10, true}, {20, true, false}},
         10,
         {"read 5..30", "hand 10", "read 10..30", "hand 20", "confirm 10"}},
        {"an apply task that ends short of a window ends the loop",
         {{10, true, true, false}, {20, true}, {30}},
         20,
         {"read 5..30", "hand 10", "read 10..30", "hand 20", "confirm 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.steps);
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        FollowLoop loop;
        loop.resume = 5;
        loop.target = 30;
        const platform::CancelToken cancel;
        EXPECT_EQ(follow_windows(source, loop, tx, cancel), c.last);
        EXPECT_EQ(source.log, c.log);
    }
}

TEST(FollowWindows, TheFollowTimeEndsTheLoopOnlyOutsideATransactionThatGoesInParts) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t last;
        std::vector<std::string> log;
    };
    // Every step ends at its budget: only the follow time ends the loop.
    const std::vector<Case> cases = {
        {"passed after a whole window: no window more",
         {{10, true, true, true, false, true}, {20, true}},
         10,
         {"read 5..30", "hand 10", "confirm 10"}},
        {"passed inside the parts: read on to the commit, then stop",
         {{10, true}, {10, true, true, true, true, true}, {10, true, true, true, true}, {25, true}, {30, true}},
         25,
         {"read 5..30", "hand 10", "read 10..30", "hand 10", "confirm 10", "read 10..30", "hand 10", "read 10..30",
          "hand 25", "confirm 25"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.steps);
        auto [tx, rx] = platform::channel<DrainOutcome>(8);
        FollowLoop loop;
        loop.resume = 5;
        loop.target = 30;
        loop.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        source.loop = &loop;
        const platform::CancelToken cancel;
        EXPECT_EQ(follow_windows(source, loop, tx, cancel), c.last);
        EXPECT_EQ(source.log, c.log);
    }
}

TEST(FollowWindows, AWindowThatWaitsForAnOutcomeEndsTheLoopWhateverTheFollowTime) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t last;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"with what came before the prepare: handed over and confirmed",
         {{10, true}, {20, true, true, true, false, false, true}, {30}},
         20,
         {"read 5..30", "hand 10", "read 10..30", "hand 20", "confirm 10", "confirm 20"}},
        {"inside parts: nothing more is read, and the parts stay unconfirmed",
         {{10, true}, {10, true, true, true, true}, {10, false, true, true, false, false, true}, {30}},
         10,
         {"read 5..30", "hand 10", "read 10..30", "hand 10", "confirm 10", "read 10..30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.steps);
        auto [tx, rx] = platform::channel<DrainOutcome>(8);
        FollowLoop loop;
        loop.resume = 5;
        loop.target = 30;
        loop.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        const platform::CancelToken cancel;
        EXPECT_EQ(follow_windows(source, loop, tx, cancel), c.last);
        EXPECT_EQ(source.log, c.log);
    }
}

}  // namespace
}  // namespace quarry::logbased::run
