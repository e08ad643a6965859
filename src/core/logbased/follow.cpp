#include "core/logbased/follow.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/common/error.h"
#include "core/common/shutdown.h"
#include "core/common/stderr.h"
#include "core/logbased/drain.h"
#include "core/logbased/drain_session.h"
#include "core/logbased/sizing.h"
#include "core/pipeline/pipe.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/walsender.h"
#include "platform/pool.h"
#include "platform/sleep.h"

namespace quarry::logbased::run {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_cancelled() { throw Error::cancelled("log_based: the follow was cancelled"); }

// Keep-alive status messages are best effort: a connection that cannot take
// one fails the next read or confirmation, which reports it.
void keep_alive(wire::Walsender& walsender, platform::WatchReceiver& applied) {
    try {
        walsender.standby_status(applied.latest(), false);
    } catch (const Error&) {
    }
}

uint64_t events_of(const Collapsed& body) { return body.events; }
uint64_t events_of(const changelog::Changes& body) { return body.count(); }

uint64_t event_count(const DrainOutcome& window) {
    return std::visit(
        [](const auto& mode) {
            uint64_t n = 0;
            for (const auto& [name, table] : mode.tables) n += events_of(table.body);
            return n;
        },
        window.tables);
}

size_t table_count(const DrainOutcome& window) {
    return std::visit([](const auto& mode) { return mode.tables.size(); }, window.tables);
}

}  // namespace

ApplyWait wait_for_apply(uint64_t position, wire::Walsender& walsender, platform::WatchReceiver& applied,
                         const platform::CancelToken& cancel, std::chrono::milliseconds period) {
    Clock::time_point tick = Clock::now();
    for (;;) {
        if (applied.latest() >= position) return ApplyWait::Reached;
        if (applied.closed()) return applied.latest() >= position ? ApplyWait::Reached : ApplyWait::Gone;
        if (cancel.cancelled()) throw_cancelled();
        if (Clock::now() >= tick) {
            keep_alive(walsender, applied);
            tick += period;
        }
        (void)applied.changed_until(cancel, tick);
    }
}

bool send_window(DrainOutcome window, const WindowSender& windows, wire::Walsender& walsender,
                 platform::WatchReceiver& applied, const platform::CancelToken& cancel,
                 std::chrono::milliseconds period) {
    // The first attempt does not wait: most windows find the channel empty.
    platform::QueueStatus status = windows.try_send(std::move(window));
    Clock::time_point tick = Clock::now();
    while (status == platform::QueueStatus::Full) {
        // The apply task is slower than the drain: the server hears from us
        // while we wait, or it drops the stream after wal_sender_timeout.
        if (Clock::now() >= tick) {
            keep_alive(walsender, applied);
            tick += period;
        }
        status = windows.send_until(std::move(window), cancel, tick);
    }
    if (status == platform::QueueStatus::Cancelled) throw_cancelled();
    return status == platform::QueueStatus::Ok;
}

uint64_t current_wal_position(const platform::PgPool& pool, const platform::CancelToken& cancel) {
    std::string text;
    try {
        platform::PgResult r = pool.exec("SELECT pg_current_wal_lsn()::text", platform::check_of(cancel));
        if (r.rows() != 1 || r.columns() != 1 || !r.text(0, 0))
            throw platform::PgError(platform::PgErrorKind::Client, "expected one row with one text column");
        text = std::string(*r.text(0, 0));
    } catch (const platform::PgError& e) {
        if (cancel.cancelled()) throw_cancelled();
        throw Error::transfer(std::string("log_based: ") + e.what());
    }
    return wire::lsn_from_string(text);
}

void drain_loop(const LoopInput& input, wire::Walsender& walsender, WindowSender windows,
                platform::WatchReceiver applied, const platform::CancelToken& cancel) {
    const bool debug = env_text("QUARRY_DEBUG").has_value();
    DrainSession session;
    uint64_t position = input.resume;
    uint64_t target = input.target;
    std::optional<uint64_t> unconfirmed;
    uint32_t number = 0;
    std::optional<drain::Follow> follow;
    if (input.deadline) follow = drain::Follow{input.pool, kMinFollowWindow, *input.deadline};
    const auto deadline_passed = [&] { return input.deadline && Clock::now() >= *input.deadline; };

    while (!deadline_passed()) {
        const Clock::time_point started = Clock::now();
        DrainOutcome window = drain::drain(position, target, window_max_secs(), input.budget, walsender, session,
                                           *input.keys, applied, follow, input.changelog, input.binary);
        ++number;
        if (debug) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f",
                          std::chrono::duration<double>(Clock::now() - started).count());
            progress::write_stderr("[log_based] window=" + std::to_string(number) + " tables=" +
                         std::to_string(table_count(window)) + " drain=" + secs +
                         "s events=" + std::to_string(event_count(window)) +
                         " budget_hit=" + (window.budget_hit ? "true" : "false") + "\n");
        }
        const uint64_t end = window.end;
        const bool more = window.budget_hit;
        if (end > position) {
            if (!send_window(std::move(window), windows, walsender, applied, cancel, input.keepalive)) {
                unconfirmed.reset();  // the apply task has gone: nothing more is confirmed
                break;
            }
        }
        if (unconfirmed) {
            const uint64_t p = *std::exchange(unconfirmed, std::nullopt);
            if (wait_for_apply(p, walsender, applied, cancel, input.keepalive) == ApplyWait::Gone) break;
            walsender.standby_status(p, false);
        }
        if (end > position) {
            unconfirmed = end;
            position = end;
        }
        // A stop cuts the window short; the phase ends once that window is confirmed.
        if (shutdown::stop_requested()) break;
        if (more) continue;
        if (!input.deadline || deadline_passed()) break;
        const uint64_t now = current_wal_position(*input.pool, cancel);
        if (now > target) {
            target = now;
        } else if (!platform::sleep_for(kQuietPause, cancel)) {
            throw_cancelled();
        }
    }

    if (unconfirmed && wait_for_apply(*unconfirmed, walsender, applied, cancel, input.keepalive) ==
                           ApplyWait::Reached)
        walsender.standby_status(*unconfirmed, false);
    windows.close();
}

MemberTotals run_overlapped(const std::function<void()>& drain, platform::Task<MemberTotals> apply) {
    std::optional<Error> drain_error;
    try {
        drain();
    } catch (const Error& e) {
        drain_error = e;
    }
    platform::TaskResult<MemberTotals> joined = apply.join();
    if (drain_error) throw *drain_error;
    if (!joined.ok()) {
        const platform::JoinError& failure = joined.error();
        if (failure.kind == platform::JoinError::Kind::Panic && failure.payload) {
            try {
                std::rethrow_exception(failure.payload);
            } catch (const Error& e) {
                throw;  // the apply task's own failure, unchanged
            } catch (...) {
            }
        }
        const std::string text = failure.kind == platform::JoinError::Kind::Panic
                                     ? panic_text(failure.payload)
                                     : failure.reason;
        throw Error::transfer("log_based: apply task panicked: " + text);
    }
    return std::move(joined.value());
}

}  // namespace quarry::logbased::run
