#pragma once
// One lane's writer into a ClickHouse staging table: the lane's buffers
// (whole rows in the INSERT's format) become the body of one long streamed
// INSERT, so the rows reach the server without being collected in memory.
//
// The INSERT runs in a request task of its own, fed through a channel that
// holds at most three buffers: the wait for room in it is the lane's
// back-pressure, so a slow server slows the worker and a lane holds three
// buffers plus the one being sent and the one being filled. The channel's end
// decides how the request ends: the finish marker lets the INSERT complete,
// a channel closed without it (abort, or a loader dropped unfinished) breaks
// the body off, and the server writes no more of that request (the blocks
// it already wrote stay in the staging table, which a failed run drops).
//
// With a body limit (QUARRY_CH_MAX_BODY, for a proxy that caps request
// bodies) the loader ends the current INSERT and starts the next whenever the
// next buffer would carry the body past the limit; each INSERT has been
// answered with success before the next receives data, so the requests of a
// lane carry its buffers in order. Rows of requests that completed before a
// later failure stay in the staging table, which the destination drops.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/common/error.h"
#include "core/coord/join_once.h"
#include "core/net/clickhouse.h"
#include "core/sink/finish_marked.h"
#include "core/sink/sink.h"
#include "platform/cancel.h"
#include "platform/queue.h"

namespace quarry::sink {

// QUARRY_CH_MAX_BODY as a body limit in bytes: a size as parse_size reads it;
// 0 (no limit) when unset (null), not UTF-8 or not such a size.
[[nodiscard]] uint64_t ch_max_body(const char* raw) noexcept;

// The rows the server acknowledged for the requests of one or more loaders:
// the sum of the written_rows of their summaries, and whether every request
// came back with one. Shared by the lanes of a run.
class ChAcks {
public:
    void add(std::optional<uint64_t> written) noexcept;
    [[nodiscard]] uint64_t rows() const noexcept { return rows_.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t requests() const noexcept { return requests_.load(std::memory_order_relaxed); }
    // False once a request's answer carried no usable summary: the sum then
    // says nothing about the rows stored.
    [[nodiscard]] bool complete() const noexcept { return !unsummarised_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> rows_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<bool> unsummarised_{false};
};

class ChLoader final : public Loader {
public:
    // Runs one INSERT whose rows are `body`; the written_rows of its answer.
    // Throws the insert's Error.
    using Insert = std::function<std::optional<uint64_t>(http::BodyProducer body, const platform::CancelToken& cancel)>;
    // What a request task ends with.
    using RequestResult = std::variant<std::optional<uint64_t>, Error>;

    // How many buffers may wait for the request.
    static constexpr size_t kQueued = 3;

    // Starts the first request at once (before any buffer exists): an INSERT
    // of `insert_sql` on a copy of `conn`. `max_body` 0 is no limit. The
    // requests are cancelled with `cancel`. Never fails: a request that cannot
    // start reaches the next send or the finish.
    [[nodiscard]] static std::unique_ptr<ChLoader> open(const clickhouse::ChConn& conn, std::string insert_sql,
                                                        uint64_t max_body, std::shared_ptr<ChAcks> acks,
                                                        const platform::CancelToken& cancel);
    // The same over any INSERT runner (each request calls a copy of `insert`).
    [[nodiscard]] static std::unique_ptr<ChLoader> open_with(Insert insert, uint64_t max_body,
                                                             std::shared_ptr<ChAcks> acks,
                                                             const platform::CancelToken& cancel);
    ~ChLoader() override;

    // Hands the buffer to the current request, first rolling over to the
    // next when it would carry the body past the limit; waits for room.
    // Throws InvalidInput for a buffer larger than the limit (nothing sent),
    // and the request's own error once it has ended.
    void send(std::string buf, const platform::CancelToken& cancel) override;
    // Ends the body and awaits the request; 0 rows of its own (the lane's
    // rows are counted by its worker). Throws the request's error.
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override;
    // Breaks the body off, awaits the request whatever it ends with, and
    // returns `reason` unchanged.
    [[nodiscard]] Error abort(Error reason) override;

private:
    struct Request {
        platform::Sender<Msg<std::string>> tx;
        JoinOnce<RequestResult> task;
    };

    ChLoader(Insert insert, uint64_t max_body, std::shared_ptr<ChAcks> acks, const platform::CancelToken& cancel);
    // A channel and a task that runs one INSERT fed from it.
    [[nodiscard]] Request spawn_request();
    // Starts the next request, then ends and awaits the current one.
    void roll(const platform::CancelToken& cancel);

    Insert insert_;
    uint64_t max_body_;
    std::shared_ptr<ChAcks> acks_;
    platform::CancelToken cancel_;  // the parent of every request's token
    uint64_t sent_ = 0;             // bytes handed to the current request
    Request current_;
};

}  // namespace quarry::sink
