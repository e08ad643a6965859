/*
 * Runs the parallel lanes of one load. Each lane's body can draw statements from a shared queue
 * and push bytes through its pipe into a loader, which is finished on success and aborted
 * otherwise. The lanes share a latch: the first failure trips it, which stops the siblings and
 * settles whose error is reported. Every driven lane ends in an Outcome, and joining adds up the
 * rows or throws one error for all. Work without a loader takes the same route through SpanBody
 * and run_tasks.
 */
#include "core/lane/pipe.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/common/run_context.h"
#include "core/common/panic.h"
#include "core/common/progress_counters.h"

namespace quarry {

namespace {

// QUARRY_DEBUG counts as set with any value, the empty text included; the
// call's run context holds whether it was set when the call began.
bool debug_on() { return run_context::debug(); }

// One write per line, so that lines of concurrent workers do not interleave.
void debug_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void note_sibling_error(const Error& e) {
    if (!debug_on()) return;
    debug_line("[pipe] sibling error after the set failed: " + e.display());
}

Error worker_panicked(const std::exception_ptr& payload) {
    return Error::transfer("worker panicked: " + panic_text(payload));
}

// Cancels the latch's lanes with the run.
platform::CancelRegistration link_lanes(const platform::CancelToken& run, const Latch& latch) {
    // The callback captures its own copy of the lanes' token, so it does not refer back to the
    // latch object.
    return run.on_cancel([lanes = latch.lanes()] { lanes.cancel(); });
}

// `counted` is false for the pipes of Pipes::for_read, whose bytes stay out of the progress count.
void add_progress_bytes(bool counted, size_t n) {
    if (counted) progress::add_bytes(n);
}

}  // namespace

Error cancellation_error() { return Error::cancelled(std::string(kSiblingFailedFirst)); }

// ---- Spans ----

Latch::Latch() : Latch(run_context::call_cancel()) {}

// The queue sits behind a shared pointer, so copies of a Spans draw from one queue and each
// statement goes to a single taker.
Spans::Spans(std::vector<std::string> stmts, Latch latch)
    : queue_(std::make_shared<Queue>()), latch_(std::move(latch)) {
    queue_->stmts.assign(std::make_move_iterator(stmts.begin()), std::make_move_iterator(stmts.end()));
}

std::optional<std::string> Spans::next() const {
    // Checked before the queue, so that a lane stops at its next statement after a failure even
    // when statements remain. An empty result therefore means that the queue is drained, not that
    // the load was stopped.
    if (latch_.is_set()) throw cancellation_error();
    std::lock_guard lock(queue_->mu);
    if (queue_->stmts.empty()) return std::nullopt;
    std::string stmt = std::move(queue_->stmts.front());
    queue_->stmts.pop_front();
    return stmt;
}

// ---- RowTally ----

uint64_t RowTally::rows(uint64_t loader_rows) const noexcept {
    switch (kind_) {
        case Kind::ByLoader: return loader_rows;
        case Kind::ByBody: return body_rows_;
        // A loader count of 0 counts as no answer: loader 0 and body 42 give 42, but loader 40 and
        // body 42 give 40.
        case Kind::LoaderOrBody: return loader_rows != 0 ? loader_rows : body_rows_;
    }
    return loader_rows;
}

// ---- Pipe ----

Pipe::Pipe(std::unique_ptr<sink::Loader> loader, Latch latch, bool count_bytes)
    : loader_(std::move(loader)), latch_(std::move(latch)), count_bytes_(count_bytes) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    // Without this test a self-assignment would move the loader into the temporary below and
    // destroy it. The temporary runs the destructor on the old contents, so a replaced loader is
    // dropped with the same debug line as any undriven pipe.
    if (this != &other) {
        { Pipe dropped(std::move(*this)); }
        loader_ = std::move(other.loader_);
        latch_ = std::move(other.latch_);
        count_bytes_ = other.count_bytes_;
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

Pipe::~Pipe() {
    // A pipe that was driven or moved from has no loader left and goes silently. Otherwise the
    // loader is dropped with neither `finish` nor `abort`, which by its contract must not commit
    // anything.
    if (!loader_) return;
    if (debug_on()) debug_line("[pipe] dropped undriven — cancelled from above");
    loader_.reset();
}

sink::Loader& Pipe::loader_or_panic() {
    if (!loader_) panic("pipe consumed");
    return *loader_;
}

void Pipe::send(std::string buf) {
    if (latch_.is_set()) throw cancellation_error();
    // Counted before the loader sees it, so a send the loader refuses counts too.
    add_progress_bytes(count_bytes_, buf.size());
    loader_or_panic().send(std::move(buf), cancel_);
}

sink::FramedAnswer Pipe::send_framed(std::span<const uint8_t> frames) {
    if (latch_.is_set()) throw cancellation_error();
    const sink::FramedAnswer answer = loader_or_panic().send_framed(frames, cancel_);
    // Counted after the call, unlike in `send`, because the loader may take only part of the
    // frames. Of 1000 bytes with 900 consumed, 900 count now and the rest when the caller offers
    // them again; a call that throws adds nothing.
    add_progress_bytes(count_bytes_, answer.consumed);
    return answer;
}

bool Pipe::framed_capable() const { return loader_ && loader_->framed_capable(); }

std::optional<std::string> Pipe::spare_buffer() {
    if (!loader_) return std::nullopt;
    return loader_->spare_buffer();
}

// Runs the body, then ends the loader with `abort` if the body failed or the latch is set, else
// with `finish`. Only the lane whose `trip` returns true answers Failed; a lane that fails later
// answers Cancelled, so siblings do not compete over the reported error.
Outcome Pipe::drive(Pipe pipe, std::unique_ptr<PipeBody> body, const platform::CancelToken& cancel) {
    // The pipe's sends pass this token to the loader, so a send waiting for room ends when the
    // lane is cancelled.
    pipe.cancel_ = cancel;
    std::optional<RowTally> tally;
    std::optional<Error> failure;
    std::exception_ptr panicked;
    try {
        tally = body->run(pipe, cancel);
    } catch (const Error& e) {
        failure = e;
    } catch (...) {
        panicked = std::current_exception();
    }
    // The body's state goes first, as it would at the end of its run.
    body.reset();

    if (!pipe.loader_) panic("a pipe is consumed exactly once");
    std::unique_ptr<sink::Loader> loader = std::move(pipe.loader_);

    if (panicked || failure) {
        // Tripped before the abort, so the siblings stop while this loader
        // cleans up. The trip cancels this lane's own token too: its loader's
        // task stops at once instead of finishing a COPY nobody commits.
        const bool first = pipe.latch_.trip();
        Error reason = panicked ? worker_panicked(panicked) : std::move(*failure);
        panicked = nullptr;
        // Moving the error out above leaves the optional engaged, so this still tells an Error
        // from a panic.
        const bool was_panic = !failure.has_value();
        if (first) {
            Error reported = loader->abort(std::move(reason));
            loader.reset();
            return Outcome::failed(std::move(reported));
        }
        // A sibling failed first, and this lane's failure is most often the
        // cancel of that sibling's trip: the loader is told why the table
        // failed. A late panic is dropped silently; a late error is noted.
        (void)loader->abort(cancellation_error());
        loader.reset();
        if (!was_panic) note_sibling_error(reason);
        return Outcome::cancelled();
    }

    // The latch is read before finishing; a sibling that fails while this
    // loader finishes cancels the finish, and the lane ends as cancelled.
    if (pipe.latch_.is_set()) {
        (void)loader->abort(cancellation_error());
        return Outcome::cancelled();
    }
    uint64_t loader_rows = 0;
    try {
        loader_rows = loader->finish(cancel);
    } catch (const Error& e) {
        // The loader has already had its one ending call, so it is dropped here without an
        // `abort`. It goes before the trip, and the trip then decides between Failed and
        // Cancelled.
        loader.reset();
        if (pipe.latch_.trip()) return Outcome::failed(e);
        return Outcome::cancelled();
    }
    loader.reset();
    // `tally` is set on this path, since a body that threw has returned above.
    return Outcome::done(tally->rows(loader_rows));
}

// ---- Pipes ----

Pipes::~Pipes() {
    // The standard leaves the order in which a vector destroys its elements open; moving each pipe
    // out drops them in lane order.
    for (Pipe& p : pipes_) {
        Pipe dropped(std::move(p));
    }
}

Pipes Pipes::open(size_t lanes, const LoaderFactory& factory) { return open_over(lanes, factory, Latch()); }

Pipes Pipes::open(size_t lanes, const LaneLoaderFactory& factory, const platform::CancelToken& run) {
    // The latch is made first because the factory needs its token: each loader is opened with the
    // token that a sibling's failure cancels.
    const Latch latch(run);
    return open_over(
        lanes, [&] { return factory(latch.lanes()); }, latch);
}

// Opens all lanes or none. If the third of four fails to open, the first two are aborted in order,
// the fourth is not tried, and the caller gets the third's exception.
Pipes Pipes::open_over(size_t lanes, const LoaderFactory& factory, Latch latch) {
    std::vector<Pipe> pipes;
    pipes.reserve(lanes);
    for (size_t i = 0; i < lanes; ++i) {
        std::unique_ptr<sink::Loader> loader;
        try {
            loader = factory();
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            // What the open loaders started stops now rather than at its next wait.
            latch.lanes().cancel();
            for (Pipe& p : pipes) {
                // Taking the loader out leaves the pipe empty, so clearing the vector later writes
                // no "dropped undriven" lines.
                std::unique_ptr<sink::Loader> opened = std::move(p.loader_);
                // Clean-up only: what the abort answers (or throws) is dropped.
                try {
                    (void)opened->abort(Error::transfer("a sibling pipe failed to open"));
                } catch (...) {
                }
            }
            pipes.clear();
            std::rethrow_exception(failure);
        }
        pipes.emplace_back(std::move(loader), latch, true);
    }
    return Pipes(std::move(pipes), std::move(latch));
}

Pipes Pipes::for_read(std::vector<std::unique_ptr<sink::Loader>> loaders) {
    Latch latch;
    std::vector<Pipe> pipes;
    pipes.reserve(loaders.size());
    for (auto& loader : loaders) pipes.emplace_back(std::move(loader), latch, false);
    return Pipes(std::move(pipes), std::move(latch));
}

uint64_t Pipes::run(Pipes pipes, std::vector<std::string> stmts, const BodyFactory& bodies,
                    const platform::CancelToken& cancel) {
    // Without lanes the statements are not run at all, and the answer is 0 rather than an error.
    if (pipes.size() == 0) return 0;
    const Spans spans(std::move(stmts), pipes.latch_);
    // Lanes opened without the run's token still stop with it.
    const platform::CancelRegistration link = link_lanes(cancel, pipes.latch_);
    platform::JoinSet<Outcome> set(pipes.latch_.lanes());
    for (Pipe& lane : pipes.pipes_) {
        std::unique_ptr<PipeBody> body = bodies(spans);
        // The capture reads the counters on the calling thread, and the worker adopts them before
        // driving, so that its bytes are added to this call's progress.
        set.spawn([pipe = std::move(lane), body = std::move(body),
                   counters = progress::current()](const platform::CancelToken& token) mutable {
            const progress::Adopt call(counters);
            return Pipe::drive(std::move(pipe), std::move(body), token);
        });
    }
    return join_all(set, pipes.latch_);
}

// Drives a single lane on the caller's own thread, with no task and no counters to adopt, and
// turns its Outcome into a row count or an exception as `join_all` does for several.
uint64_t Pipes::run_inline(Pipes pipes, std::vector<std::string> stmts, const BodyFactory& bodies,
                           const platform::CancelToken& cancel) {
    Outcome outcome;
    try {
        if (pipes.size() != 1) panic("one span always yields one loader");
        const Spans spans(std::move(stmts), pipes.latch_);
        const platform::CancelRegistration link = link_lanes(cancel, pipes.latch_);
        std::unique_ptr<PipeBody> body = bodies(spans);
        // The lane gets the latch's token rather than `cancel`, so both a trip and, through the
        // link above, the run's cancel reach it.
        outcome = Pipe::drive(std::move(pipes.pipes_[0]), std::move(body), pipes.latch_.lanes());
    } catch (const Error&) {
        throw;
    } catch (...) {
        // No join stands between this lane and the caller: report its panic
        // the way a joined worker's panic is reported.
        throw worker_panicked(std::current_exception());
    }
    switch (outcome.kind) {
        case Outcome::Kind::Done: return outcome.rows;
        case Outcome::Kind::Failed: throw std::move(*outcome.error);
        case Outcome::Kind::Cancelled: break;
    }
    throw cancellation_error();
}

// ---- joining ----

uint64_t join_all(platform::JoinSet<Outcome>& set, const Latch& latch) {
    std::optional<Error> table_error;
    std::optional<Error> spare_error;
    bool cancelled = false;
    uint64_t rows = 0;
    while (std::optional<platform::TaskResult<Outcome>> ended = set.join_next()) {
        if (!ended->ok()) {
            Error e = join_failure(ended->error());
            // A task that ended without an Outcome may not have tripped the latch itself. Tripping
            // it here stops the siblings still running and makes this the reported error if
            // nothing failed earlier.
            if (latch.trip()) {
                table_error = std::move(e);
            } else if (!spare_error) {
                // The lane that tripped the latch may itself have died before answering Failed.
                // The first such error is kept, so that a failure is still thrown when no table
                // error arrives.
                spare_error = std::move(e);
            } else {
                note_sibling_error(e);
            }
            continue;
        }
        Outcome& outcome = ended->value();
        switch (outcome.kind) {
            case Outcome::Kind::Done: rows += outcome.rows; break;
            // Cannot overwrite an earlier table error: Failed is answered only after winning the
            // trip, as is the assignment above.
            case Outcome::Kind::Failed: table_error = std::move(outcome.error); break;
            case Outcome::Kind::Cancelled: cancelled = true; break;
        }
    }
    if (table_error) throw std::move(*table_error);
    if (spare_error) throw std::move(*spare_error);
    if (cancelled) throw cancellation_error();
    return rows;
}

Error join_failure(const platform::JoinError& failure) {
    switch (failure.kind) {
        case platform::JoinError::Kind::Panic: return worker_panicked(failure.payload);
        case platform::JoinError::Kind::Cancelled: break;
    }
    return Error::transfer("worker ended without finishing: " + failure.reason);
}

std::string panic_text(const std::exception_ptr& payload) {
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try. Rethrowing
    // is how the payload's type is recovered, since an exception_ptr cannot be inspected directly.
    if (!payload) return "non-string payload";
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text != nullptr ? text : "non-string payload";
    } catch (const std::string& text) {
        return text;
    } catch (...) {
    }
    return "non-string payload";
}

// The counterpart of Pipe::drive for work without a loader: nothing is finished or aborted, and
// the body's own count is the result. A body that returns normally is Done even if a sibling has
// failed meanwhile.
Outcome drive_span(std::unique_ptr<SpanBody> body, Spans spans, const Latch& latch,
                   const platform::CancelToken& cancel) {
    try {
        const uint64_t rows = body->run(std::move(spans), cancel);
        return Outcome::done(rows);
    } catch (const Error& e) {
        // A failure that loses the trip falls through to Cancelled, and its text is not written to
        // the debug output.
        if (latch.trip()) return Outcome::failed(e);
    } catch (...) {
        if (latch.trip()) return Outcome::failed(worker_panicked(std::current_exception()));
    }
    return Outcome::cancelled();
}

uint64_t run_tasks(std::vector<std::string> stmts, std::vector<std::unique_ptr<SpanBody>> bodies,
                   const platform::CancelToken& cancel) {
    // Built on the caller's token, so no separate link is needed as in Pipes::run.
    const Latch latch(cancel);
    const Spans spans(std::move(stmts), latch);
    platform::JoinSet<Outcome> set(latch.lanes());
    for (auto& body : bodies) {
        // `spans` is copied into each task, yet all copies share one queue, so the bodies split
        // the statements between them. With no bodies nothing runs and the result is 0.
        set.spawn([body = std::move(body), spans, latch,
                   counters = progress::current()](const platform::CancelToken& token) mutable {
            const progress::Adopt call(counters);
            return drive_span(std::move(body), std::move(spans), latch, token);
        });
    }
    return join_all(set, latch);
}

}  // namespace quarry
