// Thousands of tables opened and run while lanes fail, panic, fail to open or
// are cancelled from above at random moments: every loader ends exactly once
// (finished or aborted), every thread is joined, nothing is left alive and no
// run hangs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/coord/join_once.h"
#include "core/lane/pipe.h"
#include "core/sink/finish_marked.h"
#include "core/sink/sink.h"
#include "platform/queue.h"
#include "platform/sleep.h"
#include "platform/task.h"

namespace quarry {
namespace {

using platform::CancelToken;
using Bytes = std::string;
using Msg = sink::Msg<Bytes>;

// Counters the loaders share across threads. They run on over all cycles, so a per-cycle check
// either compares totals or subtracts a snapshot taken before the run.
struct Census {
    std::atomic<int> live{0};
    std::atomic<int> opened{0};
    std::atomic<int> ended{0};
    // Without this count, one loader ended twice and another never ended would still leave ended
    // equal to opened.
    std::atomic<int> ended_twice{0};
    std::atomic<int> committed{0};
};

// Streams its lane to a background task over a bounded channel, the way the
// destinations' loaders do: the task counts rows and commits only on a clean,
// finish-marked end.
class StreamLoader final : public sink::Loader {
public:
    explicit StreamLoader(Census& census) : census_(census) {
        ++census_.live;
        ++census_.opened;
        // A lane can send up to 16 buffers (8 statements, 2 each) into a channel of 4, so sends
        // can block on the consumer and a cancel can land in the middle of one.
        auto [tx, rx] = platform::channel<Msg>(4);
        tx_ = std::move(tx);
        // The task takes over the receiving end and captures nothing of the loader itself.
        task_ = JoinOnce<uint64_t>(platform::Task<uint64_t>::spawn(
            [body = sink::FinishMarked<Bytes>(std::move(rx))](const CancelToken& c) mutable -> uint64_t {
                uint64_t rows = 0;
                while (body.next(c)) ++rows;
                return rows;
            }));
    }
    ~StreamLoader() override { --census_.live; }

    void send(Bytes buf, const CancelToken& cancel) override {
        if (tx_.send(Msg::data(std::move(buf)), cancel) != platform::QueueStatus::Ok)
            throw Error::transfer("stream loader: send failed");
    }
    uint64_t finish(const CancelToken& cancel) override {
        end();
        // The mark must go in before the close, because the task accepts only a marked end. The
        // result is kept rather than thrown at once, so the task is joined even when the mark
        // could not be sent.
        const bool marked = tx_.send(Msg::finish(), cancel) == platform::QueueStatus::Ok;
        tx_.close();
        auto r = task_.join(cancel);
        if (!marked || !r || !r->ok()) throw Error::transfer("stream loader: upload failed");
        ++census_.committed;
        return r->value();
    }
    Error abort(Error reason) override {
        // Closing with no finish mark makes the task see a broken-off stream. The join gets a
        // fresh token, so the wait does not depend on the caller's cancelled state.
        end();
        tx_.close();
        (void)task_.join(CancelToken());
        return reason;
    }

private:
    // Both finish and abort call this before anything that can throw, so a finish that fails still
    // counts as an end.
    void end() {
        if (ended_) ++census_.ended_twice;
        ended_ = true;
        ++census_.ended;
    }

    Census& census_;
    platform::Sender<Msg> tx_;
    JoinOnce<uint64_t> task_;
    bool ended_ = false;
};

// ThreadSanitizer slows every handoff between threads several times over.
#if defined(__SANITIZE_THREAD__)
constexpr int kCycles = 1000;
#else
constexpr int kCycles = 2000;
#endif

enum class Fate : uint8_t { Normal, Fail, Panic };

class StressBody final : public PipeBody {
public:
    StressBody(Spans spans, Fate fate) : spans_(std::move(spans)), fate_(fate) {}
    RowTally run(Pipe& pipe, const CancelToken&) override {
        if (fate_ != Fate::Normal) {
            // One buffer first (when a span is left), so the failure meets a loader mid-stream.
            if (auto stmt = spans_.next()) pipe.send(Bytes(stmt->size(), '\x01'));
            if (fate_ == Fate::Fail) throw Error::transfer("lane failed");
            throw 42;
        }
        // Two buffers per statement make the total independent of how lanes split the queue: 5
        // statements give 10 rows in any split.
        while (auto stmt = spans_.next()) {
            for (int i = 0; i < 2; ++i) pipe.send(Bytes(stmt->size(), '\x01'));
        }
        return RowTally::by_loader();
    }

private:
    Spans spans_;
    Fate fate_;
};

TEST(PipeStress, ThousandsOfOpenAndCancelCycles) {
    Census census;
    // The fixed seed repeats the same parameters on each run; only the thread timing varies.
    std::mt19937 rng(20240611);
    int completed = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const int lanes = 1 + static_cast<int>(rng() % 4);
        const int stmts = 1 + static_cast<int>(rng() % 8);
        // One cycle in ten picks an opening to fail, from 0 to lanes - 1. The value -1 never
        // matches the opening counter.
        const int open_fails_at = rng() % 10 == 0 ? static_cast<int>(rng() % lanes) : -1;
        std::vector<Fate> fates;
        bool injected = false;
        for (int i = 0; i < lanes; ++i) {
            const unsigned roll = rng() % 20;
            fates.push_back(roll == 0 ? Fate::Fail : roll == 1 ? Fate::Panic : Fate::Normal);
            injected = injected || fates.back() != Fate::Normal;
        }
        const bool cancel = rng() % 3 == 0;
        const auto cancel_after = std::chrono::microseconds(rng() % 300);

        CancelToken caller;
        platform::Task<> canceller;
        if (cancel) {
            // The token is captured by copy, and cancelling the copy reaches the run. If the sleep
            // itself is cut short, the caller is left uncancelled.
            canceller = platform::Task<>::spawn([caller, cancel_after](const CancelToken& own) {
                if (platform::sleep_for(cancel_after, own)) caller.cancel();
            });
        }
        const int opened_before = census.opened.load();
        const int committed_before = census.committed.load();
        std::optional<uint64_t> rows;
        try {
            int next = 0;
            Pipes pipes = Pipes::open(lanes, [&]() -> std::unique_ptr<sink::Loader> {
                if (next++ == open_fails_at) throw Error::connect("no room");
                return std::make_unique<StreamLoader>(census);
            });
            // A plain counter, so bodies have to be built one after another, in lane order, to get
            // their own fate.
            size_t lane = 0;
            rows = Pipes::run(
                std::move(pipes), std::vector<std::string>(stmts, "span"),
                [&](const Spans& spans) { return std::make_unique<StressBody>(spans, fates[lane++]); }, caller);
        } catch (const Error&) {
        }
        canceller = platform::Task<>();  // joined

        ASSERT_EQ(census.live.load(), 0) << "cycle " << cycle;
        ASSERT_EQ(census.ended.load(), census.opened.load()) << "cycle " << cycle;
        if (open_fails_at >= 0) {
            ASSERT_FALSE(rows.has_value());
            // Failing at index 2 means loaders 0 and 1 were opened, and the check above has shown
            // that both were ended.
            ASSERT_EQ(census.opened.load() - opened_before, open_fails_at);
        } else if (injected) {
            ASSERT_FALSE(rows.has_value()) << "cycle " << cycle;
        } else if (!cancel) {
            // A cancelled cycle without faults may finish or fail depending on timing, so its
            // outcome is left open here.
            ASSERT_EQ(rows, std::optional<uint64_t>(2 * stmts)) << "cycle " << cycle;
        }
        if (rows) {
            // Every lane committed, and the rows are what the lanes sent.
            ASSERT_EQ(census.committed.load() - committed_before, lanes);
            ASSERT_EQ(*rows, static_cast<uint64_t>(2 * stmts));
            ++completed;
        }
    }
    EXPECT_EQ(census.ended_twice.load(), 0);
    // The mix exercised both ends.
    EXPECT_GT(completed, kCycles / 20);
    // Injected faults rule out a full score, while the lower bound (100 of 2000 cycles) shows that
    // runs do get through.
    EXPECT_LT(completed, kCycles);
}

}  // namespace
}  // namespace quarry
