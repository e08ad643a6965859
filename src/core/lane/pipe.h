#pragma once
// The streaming pipe: the lanes that carry one table from source workers to
// destination loaders.
//
// Each lane (`Pipe`) has one worker on the source side and owns one loader on
// the destination side. The workers of a table pull span statements from one
// shared queue (`Spans`) and share one first-failure latch (`Latch`): the first
// worker whose failure trips it supplies the table's error; the trip cancels
// the others' waits (reads, sends, their loaders' tasks) at once, and they
// end as cancelled with their loaders aborted.
//
// `Pipes::run` drives one worker thread per lane and joins them;
// `Pipes::run_inline` drives a table's single lane in the calling thread.
// Every worker runs its body under a guard: an unexpected exception (a panic)
// becomes that worker's "worker panicked: {}" failure, never a crash.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/lane/loader.h"
#include "platform/cancel.h"
#include "platform/join_set.h"
#include "platform/task.h"

namespace quarry {

inline constexpr std::string_view kSiblingFailedFirst = "a sibling worker failed first — its error is the one reported";

// The error every lane of a table sees once a sibling's failure tripped the
// latch (Cancelled "a sibling worker failed first — …").
[[nodiscard]] Error cancellation_error();

// A table's first-failure latch. Copies share one flag and one token; once
// set the flag stays set. It carries no data: the failure itself travels in
// that worker's Outcome. Tripping it cancels the lanes' token, which every
// lane's worker and every loader task opened for the lanes is a child of, so
// siblings stop at once whatever they are waiting on; the run's own token
// (the parent) stays live for the clean-up.
class Latch {
public:
    // A latch whose lanes' token is also cancelled with the thread's call.
    Latch();
    // A latch whose lanes' token is also cancelled with `parent`.
    explicit Latch(const platform::CancelToken& parent)
        : flag_(std::make_shared<std::atomic<bool>>(false)), lanes_(parent.child()) {}

    [[nodiscard]] bool is_set() const noexcept { return flag_->load(); }
    // Sets the flag, then cancels the lanes; true only for the one call that
    // set the flag. A lane that fails from that cancel finds the flag set.
    bool trip() const noexcept {
        bool expected = false;
        const bool first = flag_->compare_exchange_strong(expected, true);
        lanes_.cancel();
        return first;
    }
    // The token of the table's lanes: cancelled by a trip or by the parent.
    [[nodiscard]] const platform::CancelToken& lanes() const noexcept { return lanes_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    platform::CancelToken lanes_;
};

// A table's shared queue of span statements. Copies share the queue and the
// latch; each worker holds its own copy.
class Spans {
public:
    Spans(std::vector<std::string> stmts, Latch latch);

    // The next statement, first come first served, each handed out once; none
    // when the queue is empty. Throws the cancellation error once the latch
    // is set, whatever is left in the queue.
    [[nodiscard]] std::optional<std::string> next() const;

    [[nodiscard]] const Latch& latch() const noexcept { return latch_; }

private:
    struct Queue {
        std::mutex mu;
        std::deque<std::string> stmts;
    };
    std::shared_ptr<Queue> queue_;
    Latch latch_;
};

class Pipe;

// What a lane body reports on success: where the lane's row count comes from.
class RowTally {
public:
    enum class Kind : uint8_t {
        ByLoader,      // the loader's count
        ByBody,        // the body's own count; the loader's is ignored
        LoaderOrBody,  // the loader's count unless it is 0, else the body's
    };
    [[nodiscard]] static RowTally by_loader() noexcept { return {Kind::ByLoader, 0}; }
    [[nodiscard]] static RowTally by_body(uint64_t rows) noexcept { return {Kind::ByBody, rows}; }
    [[nodiscard]] static RowTally loader_or_body(uint64_t rows) noexcept { return {Kind::LoaderOrBody, rows}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] uint64_t body_rows() const noexcept { return body_rows_; }
    // The lane's rows, given what the loader's finish counted.
    [[nodiscard]] uint64_t rows(uint64_t loader_rows) const noexcept;

private:
    RowTally(Kind kind, uint64_t rows) noexcept : kind_(kind), body_rows_(rows) {}
    Kind kind_;
    uint64_t body_rows_;
};

// The source side of one lane's worker. `run` is called once, with exclusive
// use of the lane's pipe: it takes statements from the Spans copy it was
// built with and hands every buffer to `pipe.send` (or `send_framed`). It
// never takes the pipe's loader. Failures are thrown as quarry::Error.
class PipeBody {
public:
    PipeBody() = default;
    PipeBody(const PipeBody&) = delete;
    PipeBody& operator=(const PipeBody&) = delete;
    virtual ~PipeBody() = default;

    [[nodiscard]] virtual RowTally run(Pipe& pipe, const platform::CancelToken& cancel) = 0;
};

// Builds one lane's body from the table's Spans (called once per lane, in lane order).
using BodyFactory = std::function<std::unique_ptr<PipeBody>(const Spans& spans)>;

// How one worker ended.
struct Outcome {
    enum class Kind : uint8_t {
        Done,       // the body succeeded while the latch was clear and the loader finished
        Failed,     // this worker's failure tripped the latch: the table's error
        Cancelled,  // a sibling tripped the latch first; this worker's own error is dropped
    };
    Kind kind = Kind::Cancelled;
    uint64_t rows = 0;           // Done
    std::optional<Error> error;  // Failed

    [[nodiscard]] static Outcome done(uint64_t rows) { return {Kind::Done, rows, std::nullopt}; }
    [[nodiscard]] static Outcome failed(Error e) { return {Kind::Failed, 0, std::move(e)}; }
    [[nodiscard]] static Outcome cancelled() { return {Kind::Cancelled, 0, std::nullopt}; }
};

// One lane: its loader (until the worker's end takes it) and the table's latch.
class Pipe {
public:
    // `count_bytes`: the lane's sends count towards its call's progress bytes
    // (transfer lanes do, read lanes do not).
    Pipe(std::unique_ptr<sink::Loader> loader, Latch latch, bool count_bytes);
    Pipe(Pipe&&) noexcept = default;
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // A pipe dropped with its loader (an undriven lane) drops the loader
    // without finish or abort, noting it under QUARRY_DEBUG.
    ~Pipe();

    // Hands one buffer to the loader; may wait as long as the loader's send
    // waits (the lane's back-pressure). Throws the cancellation error, without
    // calling the loader, once the latch is set.
    void send(std::string buf);
    // Hands raw COPY OUT messages to the loader's framed send and returns its
    // answer; the caller keeps the bytes past `consumed`.
    [[nodiscard]] sink::FramedAnswer send_framed(std::span<const uint8_t> frames);
    // The loader's framed_capable and spare_buffer (false and none once the
    // loader is taken).
    [[nodiscard]] bool framed_capable() const;
    [[nodiscard]] std::optional<std::string> spare_buffer();

    [[nodiscard]] const Latch& latch() const noexcept { return latch_; }
    [[nodiscard]] bool count_bytes() const noexcept { return count_bytes_; }
    [[nodiscard]] bool has_loader() const noexcept { return loader_ != nullptr; }

    // Runs `body` on this lane, then finishes or aborts the loader, and says
    // how the worker ended. Only the body's run is guarded: a panic in the
    // loader's finish or abort escapes (the join reports it).
    [[nodiscard]] static Outcome drive(Pipe pipe, std::unique_ptr<PipeBody> body, const platform::CancelToken& cancel);

private:
    friend class Pipes;
    sink::Loader& loader_or_panic();

    std::unique_ptr<sink::Loader> loader_;
    Latch latch_;
    bool count_bytes_;
    // The worker's token while driven: every loader call of the lane observes it.
    platform::CancelToken cancel_;
};

// All lanes of one table and their common latch.
class Pipes {
public:
    using LoaderFactory = std::function<std::unique_ptr<sink::Loader>()>;
    // Opens one loader; whatever it starts observes the lanes' token it is given.
    using LaneLoaderFactory = std::function<std::unique_ptr<sink::Loader>(const platform::CancelToken& lanes)>;

    // Opens `lanes` loaders one after another. When one fails to open, the
    // ones already open are aborted in lane order ("a sibling pipe failed to
    // open"; their answers are dropped), no further loader is opened, and the
    // factory's failure is rethrown unchanged.
    [[nodiscard]] static Pipes open(size_t lanes, const LoaderFactory& factory);
    // The same over a latch whose lanes' token is a child of `run`: the
    // factory gets that token, so a first failure (or `run`) also cancels
    // the tasks the loaders started.
    [[nodiscard]] static Pipes open(size_t lanes, const LaneLoaderFactory& factory, const platform::CancelToken& run);
    // The read path's lanes: one pipe per loader, in order, not counted as
    // transfer bytes.
    [[nodiscard]] static Pipes for_read(std::vector<std::unique_ptr<sink::Loader>> loaders);

    // One worker thread per lane, each built by `bodies`, all spawned before
    // any is joined; then `join_all`. Returns the table's rows or throws its
    // error. Every worker's token is a child of the latch's lanes' token;
    // cancelling `cancel` cancels that too.
    [[nodiscard]] static uint64_t run(Pipes pipes, std::vector<std::string> stmts, const BodyFactory& bodies,
                                      const platform::CancelToken& cancel);
    // The table's single lane, driven in the calling thread. Any other lane
    // count is an internal fault. A panic outside the body becomes "worker
    // panicked: {}" here too.
    [[nodiscard]] static uint64_t run_inline(Pipes pipes, std::vector<std::string> stmts, const BodyFactory& bodies,
                                             const platform::CancelToken& cancel);

    Pipes(Pipes&&) noexcept = default;
    Pipes& operator=(Pipes&&) noexcept = default;
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;
    // Drops the pipes in lane order.
    ~Pipes();

    [[nodiscard]] size_t size() const noexcept { return pipes_.size(); }
    [[nodiscard]] Pipe& operator[](size_t lane) { return pipes_[lane]; }
    [[nodiscard]] const Latch& latch() const noexcept { return latch_; }

private:
    Pipes(std::vector<Pipe> pipes, Latch latch) : pipes_(std::move(pipes)), latch_(std::move(latch)) {}
    [[nodiscard]] static Pipes open_over(size_t lanes, const LoaderFactory& factory, Latch latch);
    std::vector<Pipe> pipes_;
    Latch latch_;
};

// Waits for every task of the set, in the order they end, and picks the
// table's result: the error of the failure that tripped the latch; else the
// first join failure that found it tripped (the "spare" error, when the
// winner's outcome never arrived); else the cancellation error when any
// worker ended cancelled; else the sum of the lanes' rows. Never cancels a task.
[[nodiscard]] uint64_t join_all(platform::JoinSet<Outcome>& set, const Latch& latch);

// A task that did not return: "worker panicked: {}" or "worker ended without finishing: {}".
[[nodiscard]] Error join_failure(const platform::JoinError& failure);

// The text of a panic: an exception's what(), a thrown C string or
// std::string, else "non-string payload".
[[nodiscard]] std::string panic_text(const std::exception_ptr& payload);

// A worker body without a loader (it delivers what it reads itself).
class SpanBody {
public:
    SpanBody() = default;
    SpanBody(const SpanBody&) = delete;
    SpanBody& operator=(const SpanBody&) = delete;
    virtual ~SpanBody() = default;

    // Returns the rows it delivered; failures are thrown as quarry::Error.
    [[nodiscard]] virtual uint64_t run(Spans spans, const platform::CancelToken& cancel) = 0;
};

// Runs a span body under the same guard as Pipe::drive.
[[nodiscard]] Outcome drive_span(std::unique_ptr<SpanBody> body, Spans spans, const Latch& latch,
                                 const platform::CancelToken& cancel);

// One worker thread per body over a new latch and queue of `stmts`; joined by join_all.
[[nodiscard]] uint64_t run_tasks(std::vector<std::string> stmts, std::vector<std::unique_ptr<SpanBody>> bodies,
                                 const platform::CancelToken& cancel);

}  // namespace quarry
