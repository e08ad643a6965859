/*
 * Checks two parts of the sink layer: what the Sink and Loader base classes do for an
 * implementation that overrides only the required operations, and how FinishMarked reads a body
 * from a channel. Messages go in through the sending end and come out of next as plain buffers. A
 * body ends cleanly only if the finish marker arrived; a closed channel or a stop request without
 * it raises StreamBroken.
 */
#include "core/sink/sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sink/finish_marked.h"
#include "platform/task.h"

namespace quarry::sink {
namespace {

using platform::CancelToken;

// Implements only the required operations, to reach the defaults.
class PlainLoader final : public Loader {
public:
    void send(std::string, const CancelToken&) override {}
    uint64_t finish(const CancelToken&) override { return 0; }
    Error abort(Error reason) override { return reason; }
};

class PlainSink final : public Sink {
public:
    std::vector<LaneDialect> accepts() const override { return {LaneDialect::BinaryCopy}; }
    void prepare(const TablePlan&, const Lane&, Mode, bool, const CancelToken&) override {}
    std::unique_ptr<Loader> loader(const CancelToken&) override { return std::make_unique<PlainLoader>(); }
    void finalize(uint64_t, Mode, const CancelToken&) override {}
    void discard(const CancelToken&) override {}
    void release_lock(const CancelToken&) override {}
};

TEST(Sink, DefaultsOfTheInterfaces) {
    CancelToken c;
    PlainSink sink;
    TablePlan plan;
    plan.columns.push_back(ColumnPlan{"id", std::nullopt, "int8", std::nullopt, std::nullopt, true, true});
    const TablePlan before = plan;
    sink.adjust_plan(plan);
    EXPECT_EQ(plan.columns[0].nullable, before.columns[0].nullable);
    // The sink's accepts() lists only BinaryCopy, yet RowBinary passes, so the default lane_ok
    // does not consult that list.
    EXPECT_TRUE(sink.lane_ok(plan, LaneDialect::RowBinary));
    // The default hands back the count it was given: 17 in, 17 out.
    EXPECT_EQ(sink.rows_staged(17, c), 17u);
    for (Mode m : {Mode::Append, Mode::Merge}) {
        try {
            (void)sink.dest_state("id", "src", plan, m, c);
            ADD_FAILURE() << "default dest_state accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(e.message(), "append/merge are not supported by this destination yet — use mode='replace'");
        }
    }

    auto loader = sink.loader(c);
    EXPECT_FALSE(loader->framed_capable());
    EXPECT_FALSE(loader->spare_buffer().has_value());
    const std::vector<uint8_t> frames(16, 0);
    try {
        (void)loader->send_framed(frames, c);
        ADD_FAILURE() << "default send_framed accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "transfer: send_framed on a loader that is not framed_capable");
    }
}

using Bytes = std::vector<uint8_t>;
using Stream = FinishMarked<Bytes>;

// The length stops before the terminating zero, so "bb" gives two bytes.
Bytes bytes(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// Reads a body to its end: the buffers it yielded and whether it ended cleanly.
std::pair<std::vector<Bytes>, bool> read_all(Stream& body, const CancelToken& c) {
    // Declared outside the try so that buffers read before a break are still returned, along with
    // false.
    std::vector<Bytes> got;
    try {
        while (auto b = body.next(c)) got.push_back(std::move(*b));
    } catch (const StreamBroken& e) {
        EXPECT_STREQ(e.what(), "quarry: stream closed without Finish — discarded, never committed");
        return {got, false};
    }
    return {got, true};
}

TEST(FinishMarked, CleanEndOnlyAfterTheMarker) {
    CancelToken c;
    for (const bool finished : {true, false}) {
        // At most four messages are sent, so eight slots let every send finish on this thread
        // before any reading starts.
        auto [tx, rx] = platform::channel<Msg<Bytes>>(8);
        Stream body(std::move(rx));
        for (const char* s : {"a", "bb", "ccc"}) {
            ASSERT_EQ(tx.send(Msg<Bytes>::data(bytes(s)), c), platform::QueueStatus::Ok);
        }
        if (finished) {
            ASSERT_EQ(tx.send(Msg<Bytes>::finish(), c), platform::QueueStatus::Ok);
        }
        // Dropping the sender closes the channel. Without this the unfinished case would leave
        // next waiting for a fourth message.
        tx = {};  // the loader is gone either way

        auto [got, clean] = read_all(body, c);
        EXPECT_EQ(got, (std::vector<Bytes>{bytes("a"), bytes("bb"), bytes("ccc")}));
        EXPECT_EQ(clean, finished);
        // Once ended, the body stays at its end: the failure is not repeated.
        EXPECT_TRUE(body.ended());
        EXPECT_EQ(body.next(c), std::nullopt);
    }
}

TEST(FinishMarked, CancelWhileWaitingBreaksTheBody) {
    auto [tx, rx] = platform::channel<Msg<SharedBytes>>(1);
    FinishMarked<> body(std::move(rx));
    auto reader = platform::Task<bool>::spawn([&](const CancelToken& c) {
        try {
            // Buffers are thrown away; the task returns true only if next reports a clean end, and
            // false if the body breaks.
            while (body.next(c)) {
            }
            return true;
        } catch (const StreamBroken&) {
            return false;
        }
    });
    CancelToken c;
    ASSERT_EQ(tx.send(Msg<SharedBytes>::data(std::make_shared<const Bytes>(bytes("x"))), c), platform::QueueStatus::Ok);
    // The sender is still alive and no marker was sent, so the stop request is what ends the wait.
    // Whether or not "x" was read first, the result is false.
    reader.request_stop();
    auto r = reader.join();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    // The reader is gone, so the loader's next send fails instead of waiting.
    EXPECT_EQ(tx.send(Msg<SharedBytes>::finish(), c), platform::QueueStatus::Closed);
}

}  // namespace
}  // namespace quarry::sink
