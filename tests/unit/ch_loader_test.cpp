// The ClickHouse loader over a fake server: an INSERT runner that reads the
// request body the way the HTTP client does (piece by piece, as fast as a
// test lets it) and keeps what each request received.

#include "core/sink/ch/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::sink {
namespace {

using namespace std::chrono_literals;
using quarry::testing::invalid_input_message;
using quarry::testing::transfer_message;

TEST(ChMaxBody, Setting) {
    const struct {
        const char* raw;
        uint64_t want;
    } cases[] = {
        {nullptr, 0},
        {"0", 0},
        {"abc", 0},
        {"1.5M", 0},
        {"512KB", 0},
        {"-1", 0},
        {"512K", 524288},
        {" 64 m ", 67108864},
        {"2g", 2147483648ULL},
        {"+100", 100},
        {"100", 100},
        {"", 0},
        {"+", 0},
        {"\xff"
         "1K",
         0},
        {"99999999999999999999", 0},
        {"20000000000G", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_max_body(c.raw), c.want) << (c.raw ? c.raw : "(unset)");
}

// One request as the fake server saw it.
struct Seen {
    std::vector<std::string> pieces;
    bool clean = false;           // the body ended with its marker
    std::optional<Error> broken;  // the body's failure
};

// The fake server. Every request appends itself to `requests` and its
// events to `events` ("start 0", "piece 0.1", "answer 0"), reads the body
// as the stall and delay say, and answers as `answer` says.
class FakeServer {
public:
    enum class Answer : uint8_t { Rows, NoSummary, FailAfter, Panic, EndEarly };
    Answer answer = Answer::Rows;
    size_t fail_after = 0;  // FailAfter, EndEarly: pieces read first
    std::chrono::milliseconds delay{0};

    ChLoader::Insert insert() {
        return [this](http::BodyProducer body, const platform::CancelToken&) -> std::optional<uint64_t> {
            size_t index = 0;
            {
                std::lock_guard lock(mu);
                index = requests.size();
                requests.emplace_back();
                events.push_back("start " + std::to_string(index));
            }
            wait_gate();
            std::string piece;
            size_t n = 0;
            for (;;) {
                bool more = false;
                try {
                    more = body(piece);
                } catch (const Error& e) {
                    std::lock_guard lock(mu);
                    requests[index].broken = e;
                    events.push_back("broken " + std::to_string(index));
                    throw;
                }
                if (!more) break;
                {
                    std::lock_guard lock(mu);
                    requests[index].pieces.push_back(piece);
                    events.push_back("piece " + std::to_string(index) + "." + std::to_string(n));
                }
                consumed.fetch_add(1);
                ++n;
                if (delay.count() > 0) std::this_thread::sleep_for(delay);
                if (answer == Answer::FailAfter && n == fail_after)
                    throw Error::transfer("clickhouse 500 Internal Server Error: Code: 27. DB::Exception: bad row");
                if (answer == Answer::EndEarly && n == fail_after) break;
                if (answer == Answer::Panic) throw std::logic_error("reader blew up");
            }
            std::lock_guard lock(mu);
            requests[index].clean = answer != Answer::EndEarly;
            events.push_back("answer " + std::to_string(index));
            if (answer == Answer::NoSummary && index == 0) return std::nullopt;
            return requests[index].pieces.size() * 10;
        };
    }

    // Holds every reader before its first piece until `open_gate`.
    void close_gate() {
        std::lock_guard lock(mu);
        gated = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(mu);
            gated = false;
        }
        cv.notify_all();
    }

    std::mutex mu;
    std::condition_variable cv;
    bool gated = false;
    std::vector<Seen> requests;
    std::vector<std::string> events;
    std::atomic<size_t> consumed{0};

private:
    void wait_gate() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !gated; });
    }
};

class ChLoaderFake : public ::testing::Test {
protected:
    std::unique_ptr<ChLoader> open(uint64_t max_body = 0) {
        return ChLoader::open_with(server.insert(), max_body, acks, cancel);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(server.mu);
        return server.requests;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(server.mu);
        return server.events;
    }

    FakeServer server;
    std::shared_ptr<ChAcks> acks = std::make_shared<ChAcks>();
    platform::CancelToken cancel;
};

// A slow server slows the worker: a reader that takes nothing lets exactly
// three buffers wait, and one that reads slowly gets all of them in order.
TEST_F(ChLoaderFake, AtMostThreeBuffersWait) {
    constexpr size_t kBuffers = 200;
    server.close_gate();
    server.delay = 1ms;
    auto loader = open();
    std::atomic<size_t> sent{0};
    std::atomic<size_t> widest{0};
    std::thread worker([&] {
        for (size_t i = 0; i < kBuffers; ++i) {
            loader->send("buffer " + std::to_string(i), cancel);
            const size_t waiting = sent.fetch_add(1) + 1 - server.consumed.load();
            for (size_t w = widest.load(); waiting > w && !widest.compare_exchange_weak(w, waiting);) {
            }
        }
    });
    // The reader holds none: three sends return, the fourth waits.
    while (sent.load() < ChLoader::kQueued) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent.load(), ChLoader::kQueued);
    server.open_gate();
    worker.join();
    EXPECT_EQ(loader->finish(cancel), 0u);

    const std::vector<Seen> got = seen();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].pieces.size(), kBuffers);
    for (size_t i = 0; i < kBuffers; ++i) EXPECT_EQ(got[0].pieces[i], "buffer " + std::to_string(i));
    EXPECT_TRUE(got[0].clean);
    // Three waiting, and at most one more between the channel and the reader's count.
    EXPECT_LE(widest.load(), ChLoader::kQueued + 1);
}

TEST_F(ChLoaderFake, RollsOverAtTheLimitAfterThePreviousAnswered) {
    auto loader = open(1000);
    loader->send(std::string(600, 'a'), cancel);
    loader->send(std::string(400, 'b'), cancel);  // exactly at the limit: same request
    loader->send(std::string(1, 'c'), cancel);    // past it: the next request
    loader->send(std::string(999, 'd'), cancel);
    loader->send(std::string(1000, 'e'), cancel);  // alone
    EXPECT_EQ(invalid_input_message([&] { loader->send(std::string(1001, 'f'), cancel); }),
              "QUARRY_CH_MAX_BODY is 1000 bytes but one pipeline buffer is 1001 bytes, and a request can only end "
              "between whole rows. Pass chunk_bytes=1000 (or smaller) to transfer() so each buffer fits the cap.");
    EXPECT_EQ(loader->finish(cancel), 0u);

    // Requests start their threads in any order: each is known by its rows.
    const std::vector<Seen> got = seen();
    ASSERT_EQ(got.size(), 3u);
    std::map<char, size_t> by_first;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_FALSE(got[i].pieces.empty());
        by_first[got[i].pieces[0][0]] = i;
        EXPECT_TRUE(got[i].clean);
    }
    ASSERT_EQ(by_first.size(), 3u);
    const size_t first = by_first['a'], second = by_first['c'], third = by_first['e'];
    EXPECT_EQ(got[first].pieces, (std::vector<std::string>{std::string(600, 'a'), std::string(400, 'b')}));
    EXPECT_EQ(got[second].pieces, (std::vector<std::string>{std::string(1, 'c'), std::string(999, 'd')}));
    EXPECT_EQ(got[third].pieces, (std::vector<std::string>{std::string(1000, 'e')}));
    // Each request was answered before the next received its first piece.
    const std::vector<std::string> ev = events();
    auto at = [&](const std::string& what, size_t request, std::string_view piece = "") {
        return std::find(ev.begin(), ev.end(), what + " " + std::to_string(request) + std::string(piece)) - ev.begin();
    };
    EXPECT_LT(at("answer", first), at("piece", second, ".0"));
    EXPECT_LT(at("answer", second), at("piece", third, ".0"));
    EXPECT_EQ(acks->requests(), 3u);
    EXPECT_EQ(acks->rows(), 50u);  // ten per piece
    EXPECT_TRUE(acks->complete());
}

TEST_F(ChLoaderFake, ALaneThatNeverSendsMakesOneEmptyInsert) {
    auto loader = open(1000);
    EXPECT_EQ(loader->finish(cancel), 0u);
    const std::vector<Seen> got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].pieces.empty());
    EXPECT_TRUE(got[0].clean);
}

TEST_F(ChLoaderFake, AnAnswerWithoutSummaryMakesTheSumIncomplete) {
    server.answer = FakeServer::Answer::NoSummary;
    auto loader = open(10);
    loader->send("0123456789", cancel);
    loader->send("0123456789", cancel);
    EXPECT_EQ(loader->finish(cancel), 0u);
    EXPECT_EQ(acks->requests(), 2u);
    EXPECT_EQ(acks->rows(), 10u);  // only the second request's
    EXPECT_FALSE(acks->complete());
}

TEST_F(ChLoaderFake, TheServersRefusalReachesTheNextSend) {
    server.answer = FakeServer::Answer::FailAfter;
    server.fail_after = 2;
    auto loader = open();
    std::string message = "no error";
    for (int i = 0; i < 50 && message == "no error"; ++i)
        message = transfer_message([&] { loader->send("row " + std::to_string(i), cancel); });
    EXPECT_EQ(message, "clickhouse 500 Internal Server Error: Code: 27. DB::Exception: bad row");
    // The request is over: finish and abort add nothing of their own.
    EXPECT_EQ(transfer_message([&] { (void)loader->finish(cancel); }), "clickhouse insert closed early");
}

TEST_F(ChLoaderFake, TheServersRefusalReachesTheFinish) {
    server.answer = FakeServer::Answer::FailAfter;
    server.fail_after = 1;
    server.close_gate();
    auto loader = open();
    loader->send("row", cancel);
    server.open_gate();
    EXPECT_EQ(transfer_message([&] { (void)loader->finish(cancel); }),
              "clickhouse 500 Internal Server Error: Code: 27. DB::Exception: bad row");
    EXPECT_EQ(acks->requests(), 0u);
}

TEST_F(ChLoaderFake, ARequestThatEndsBeforeItsBodyFailsTheNextSend) {
    server.answer = FakeServer::Answer::EndEarly;
    server.fail_after = 1;
    auto loader = open();
    std::string message = "no error";
    for (int i = 0; i < 50 && message == "no error"; ++i)
        message = transfer_message([&] { loader->send("row", cancel); });
    EXPECT_EQ(message, "clickhouse insert closed early");
    EXPECT_EQ(transfer_message([&] { loader->send("row", cancel); }),
              "clickhouse insert closed early: no live request");
}

TEST_F(ChLoaderFake, AbortBreaksTheBodyOffAndReturnsItsReason) {
    auto loader = open();
    loader->send("a", cancel);
    loader->send("b", cancel);
    const Error reason = Error::transfer("the worker's own failure");
    const Error got = loader->abort(reason);
    EXPECT_EQ(got.kind(), reason.kind());
    EXPECT_EQ(got.message(), reason.message());
    const std::vector<Seen> seen_now = seen();
    ASSERT_EQ(seen_now.size(), 1u);
    EXPECT_FALSE(seen_now[0].clean);
    ASSERT_TRUE(seen_now[0].broken);
    EXPECT_EQ(seen_now[0].broken->message(), "quarry: stream closed without Finish — discarded, never committed");
}

TEST_F(ChLoaderFake, AbortReturnsItsReasonWhateverTheRequestDid) {
    for (const auto answer : {FakeServer::Answer::FailAfter, FakeServer::Answer::Panic, FakeServer::Answer::EndEarly}) {
        FakeServer local;
        local.answer = answer;
        local.fail_after = 1;
        auto loader = ChLoader::open_with(local.insert(), 0, nullptr, cancel);
        loader->send("a", cancel);
        while (local.consumed.load() == 0) std::this_thread::sleep_for(1ms);
        const Error got = loader->abort(Error::invalid_input("as given"));
        EXPECT_EQ(got.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(got.message(), "as given");
    }
}

TEST_F(ChLoaderFake, ARequestThatPanickedIsAJoinFailure) {
    server.answer = FakeServer::Answer::Panic;
    auto loader = open();
    loader->send("a", cancel);
    EXPECT_EQ(transfer_message([&] { (void)loader->finish(cancel); }), "join: reader blew up");
}

TEST_F(ChLoaderFake, ALoaderDroppedUnfinishedBreaksItsBodyOff) {
    {
        auto loader = open();
        loader->send("a", cancel);
    }
    const std::vector<Seen> got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].clean);
    EXPECT_TRUE(got[0].broken);
}

}  // namespace
}  // namespace quarry::sink
