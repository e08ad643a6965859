#include "core/sink/ch/loader.h"

#include <chrono>
#include <utility>

#include "core/common/size_text.h"
#include "core/lane/pipe.h"
#include "platform/task.h"
#include "platform/utf8.h"

namespace quarry::sink {
namespace {

using platform::QueueStatus;
using LoadBuffer = std::string;

// How long an aborted request may take to end on its own before it is cancelled.
constexpr std::chrono::seconds kAbortGrace{2};

// What awaiting a request gave: whether there was a request to await, and
// the written_rows of its answer.
struct Awaited {
    bool held = false;
    std::optional<uint64_t> written;
};

Awaited await_request(JoinOnce<ChLoader::RequestResult>& task, const platform::CancelToken& cancel) {
    auto joined = task.join(cancel);
    if (!joined) return {};
    if (!joined->ok()) {
        const platform::JoinError& failure = joined->error();
        const std::string what =
            failure.kind == platform::JoinError::Kind::Panic ? panic_text(failure.payload) : failure.reason;
        throw Error::transfer("join: " + what);
    }
    ChLoader::RequestResult& result = joined->value();
    if (auto* err = std::get_if<Error>(&result)) throw std::move(*err);
    return {true, std::get<std::optional<uint64_t>>(result)};
}

}  // namespace

uint64_t ch_max_body(const char* raw) noexcept {
    if (raw == nullptr || !platform::is_valid_utf8(raw)) return 0;
    return parse_size(raw).value_or(0);
}

void ChAcks::add(std::optional<uint64_t> written) noexcept {
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (written) rows_.fetch_add(*written, std::memory_order_relaxed);
    else unsummarised_.store(true, std::memory_order_relaxed);
}

std::unique_ptr<ChLoader> ChLoader::open(const clickhouse::ChConn& conn, std::string insert_sql, uint64_t max_body,
                                         std::shared_ptr<ChAcks> acks, const platform::CancelToken& cancel) {
    Insert insert = [conn = conn.clone(), sql = std::move(insert_sql)](http::BodyProducer body,
                                                                       const platform::CancelToken& token) {
        return conn.insert_stream_summary(sql, {}, std::move(body), token);
    };
    return open_with(std::move(insert), max_body, std::move(acks), cancel);
}

std::unique_ptr<ChLoader> ChLoader::open_with(Insert insert, uint64_t max_body, std::shared_ptr<ChAcks> acks,
                                              const platform::CancelToken& cancel) {
    std::unique_ptr<ChLoader> loader(new ChLoader(std::move(insert), max_body, std::move(acks), cancel));
    loader->current_ = loader->spawn_request();
    return loader;
}

ChLoader::ChLoader(Insert insert, uint64_t max_body, std::shared_ptr<ChAcks> acks, const platform::CancelToken& cancel)
    : insert_(std::move(insert)), max_body_(max_body), acks_(std::move(acks)), cancel_(cancel) {}

ChLoader::~ChLoader() {
    // Without the finish marker the request's body breaks off and the
    // server writes no more of it; the task's handle then joins it.
    current_.tx.close();
}

ChLoader::Request ChLoader::spawn_request() {
    auto [tx, rx] = platform::channel<Msg<LoadBuffer>>(kQueued);
    auto task = platform::Task<RequestResult>::spawn(
        cancel_, [insert = insert_, rx = std::move(rx)](const platform::CancelToken& token) mutable -> RequestResult {
            // Shared with the body producer, which must be copyable; closed
            // as soon as the request has ended, so that a loader still
            // sending learns of it at once.
            auto stream = std::make_shared<std::optional<FinishMarked<LoadBuffer>>>(std::in_place, std::move(rx));
            http::BodyProducer body = [stream, token](std::string& piece) {
                // A broken stream fails the request instead of ending its
                // body: the server must not take a lane that did not finish
                // for a whole one.
                if (!*stream) throw Error::transfer(std::string(kStreamClosedWithoutFinish));
                std::optional<LoadBuffer> buf;
                try {
                    buf = (*stream)->next(token);
                } catch (const StreamBroken& broken) {
                    throw Error::transfer(broken.what());
                }
                if (!buf) return false;
                piece = std::move(*buf);
                return true;
            };
            RequestResult result;
            try {
                result = insert(std::move(body), token);
            } catch (const Error& e) {
                result = e;
            }
            stream->reset();
            return result;
        });
    return Request{std::move(tx), JoinOnce<RequestResult>(std::move(task))};
}

void ChLoader::send(std::string buf, const platform::CancelToken& cancel) {
    const uint64_t n = buf.size();
    if (max_body_ != 0) {
        if (n > max_body_) {
            throw Error::invalid_input(
                "QUARRY_CH_MAX_BODY is " + std::to_string(max_body_) + " bytes but one pipeline buffer is " +
                std::to_string(n) + " bytes, and a request can only end between whole rows. Pass chunk_bytes=" +
                std::to_string(max_body_) + " (or smaller) to transfer() so each buffer fits the cap.");
        }
        // A buffer that reaches the limit exactly still fits.
        if (n > max_body_ - sent_) roll(cancel);
        sent_ += n;
    }
    if (current_.tx) {
        const QueueStatus st = current_.tx.send(Msg<LoadBuffer>::data(std::move(buf)), cancel);
        if (st == QueueStatus::Ok) return;
        if (st == QueueStatus::Cancelled) throw Error::transfer("clickhouse insert: cancelled");
    }
    // The request let go of its body: it has ended, and its outcome says why.
    const Awaited out = await_request(current_.task, cancel);
    if (!out.held) throw Error::transfer("clickhouse insert closed early: no live request");
    throw Error::transfer("clickhouse insert closed early");
}

void ChLoader::roll(const platform::CancelToken& cancel) {
    // The next request exists (and may connect) while the previous completes.
    Request previous = std::exchange(current_, spawn_request());
    // Taken or not (a request that already ended), the marker ends the offer.
    if (previous.tx) (void)previous.tx.send(Msg<LoadBuffer>::finish(), cancel);
    previous.tx.close();
    const Awaited out = await_request(previous.task, cancel);
    if (!out.held) throw Error::transfer("clickhouse insert closed early: its request had already ended");
    if (acks_) acks_->add(out.written);
    sent_ = 0;
}

uint64_t ChLoader::finish(const platform::CancelToken& cancel) {
    if (current_.tx) (void)current_.tx.send(Msg<LoadBuffer>::finish(), cancel);
    current_.tx.close();
    const Awaited out = await_request(current_.task, cancel);
    if (!out.held) throw Error::transfer("clickhouse insert closed early");
    if (acks_) acks_->add(out.written);
    return 0;
}

Error ChLoader::abort(Error reason) {
    current_.tx.close();
    // Whatever the request ends with, the lane's error stands. A request
    // stuck sending to a server that stopped reading ends by its cancel.
    (void)current_.task.join_within(kAbortGrace);
    return reason;
}

}  // namespace quarry::sink
