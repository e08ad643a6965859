#include "core/logbased/follow.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/common/error.h"
#include "core/common/run_context.h"
#include "core/common/shutdown.h"
#include "core/common/stderr.h"
#include "core/logbased/drain.h"
#include "core/logbased/drain_session.h"
#include "core/logbased/sizing.h"
#include "core/logbased/change_store.h"
#include "core/logbased/slot_health.h"
#include "core/wire/pg/replication.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/tls_reading.h"
#include "core/wire/pg/walsender.h"
#include "platform/pool.h"
#include "platform/sleep.h"
#include "platform/socket.h"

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
    const bool debug = input.debug;
    DrainSession session;
    session.dest_columns = &input.dest_columns;
    if (input.seen) session.truncates = &input.seen->truncates;
    session.relation_ids = input.relation_ids;
    size_t truncates_seen = 0;
    uint64_t position = input.resume;
    uint64_t target = input.target;
    std::optional<uint64_t> unconfirmed;
    uint32_t number = 0;
    std::optional<drain::Follow> follow;
    if (input.deadline)
        follow = drain::Follow{input.pool, kMinFollowWindow, *input.deadline, drain::kFollowGather, cancel};
    const auto apply_gone = [&] { return input.apply_gone != nullptr && input.apply_gone->fired(); };
    const auto deadline_passed = [&] { return input.deadline && Clock::now() >= *input.deadline; };

    while (!deadline_passed()) {
        const Clock::time_point started = Clock::now();
        session.cut_at.reset();
        for (const uint64_t m : input.marks)
            if (m > position && (!session.cut_at || m < *session.cut_at)) session.cut_at = m;
        DrainOutcome window =
            drain::drain(position, target, window_max_secs(), input.budget, walsender, session, *input.keys, applied,
                         follow, input.changelog, input.binary, input.apply_gone);
        // The apply task has ended (it failed: the channel is still open):
        // nothing more can be applied or confirmed.
        if (apply_gone()) break;
        if (input.seen && input.seen->on_truncates) {
            size_t count = 0;
            for (const auto& [table, xids] : input.seen->truncates) count += xids.size();
            if (count != truncates_seen) input.seen->on_truncates();
            truncates_seen = count;
        }
        ++number;
        if (debug) write_window_line(number, window, Clock::now() - started);
        const uint64_t end = window.end;
        const bool more = window.budget_hit;
        if (end > position) {
            // The apply task has gone; what it published before is still confirmed below.
            if (!send_window(std::move(window), windows, walsender, applied, cancel, input.keepalive)) break;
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

    if (unconfirmed &&
        wait_for_apply(*unconfirmed, walsender, applied, cancel, input.keepalive) == ApplyWait::Reached) {
        walsender.standby_status(*unconfirmed, false);
    }
    if (input.seen) input.seen->reached = applied.latest();
    windows.close();
}

MemberTotals run_overlapped(const std::function<void()>& drain, AbortOnDrop<ApplyResult> apply,
                            const platform::CancelToken& cancel) {
    std::optional<Error> drain_error;
    try {
        drain();
    } catch (const Error& e) {
        drain_error = e;
    }
    platform::TaskResult<ApplyResult> joined = std::move(apply).join(cancel);
    if (drain_error) throw *drain_error;
    if (!joined.ok()) throw apply_task_panicked(joined.error());
    if (Error* failed = std::get_if<Error>(&joined.value())) throw *failed;
    return std::move(std::get<MemberTotals>(joined.value()));
}

namespace {

// The server drops a replication connection it has not heard from for
// wal_sender_timeout; while waiting on the apply the loop writes well inside
// that, and never less often than every 10 s. The setting is advisory: a
// failed read keeps the 10 s.
std::chrono::milliseconds keepalive_period(const platform::PgPool& pool, const platform::CancelToken& cancel) {
    try {
        const platform::PgResult r =
            pool.exec("SELECT setting FROM pg_settings WHERE name = 'wal_sender_timeout'", platform::check_of(cancel));
        if (r.rows() == 1 && r.text(0, 0)) {
            const std::optional<uint64_t> ms = parse_whole(*r.text(0, 0));
            if (ms && *ms > 0)
                return std::clamp(std::chrono::milliseconds(*ms / 3), std::chrono::milliseconds(200), kKeepAlivePeriod);
        }
    } catch (const platform::PgError&) {
    }
    return kKeepAlivePeriod;
}

}  // namespace

GroupCounts drain_group(std::string_view src, std::string_view slot, std::string_view publication,
                        const std::vector<TableCtx>& members, uint64_t resume, size_t groups,
                        const platform::PgPool& pool, lease::Tenure<ChangeStore>& tenure,
                        const std::shared_ptr<ChangeStore>& dest, bool changelog, const platform::CancelToken& cancel,
                        StreamSeen* seen) {
    const shutdown::Guard guard = shutdown::Guard::install();
    slot_wal_report(pool, slot, cancel);
    check_slot(pool, slot, resume, cancel);
    LoopInput input;
    input.resume = resume;
    input.target = current_wal_position(pool, cancel);
    input.seen = seen;
    if (seen) seen->target = input.target;
    input.keepalive = keepalive_period(pool, cancel);
    KeyMap keys;
    for (const TableCtx& m : members) keys.insert_or_assign(m.qualified, m.keys);
    input.keys = &keys;
    input.budget = std::max<uint64_t>(dest->cdc_window_bytes() / std::max<size_t>(groups, 1), 1048576);
    input.pool = &pool;
    input.changelog = changelog;

    wire::walsender::ConnectControl control;
    control.cancel = cancel;
    // The stream checks the server as the run's other connections do.
    wire::Walsender walsender = wire::Walsender::connect(wire::own_url_as_strict(src), control);
    const std::optional<bool> forced = wire::walsender::pg_binary_setting();
    walsender.start_replication(slot, publication, resume, forced.value_or(false));

    auto [windows, windows_rx] = platform::channel<DrainOutcome>(1);
    auto [applied_tx, applied] = platform::watch_channel(resume);
    std::vector<Member> apply_members;
    for (const TableCtx& m : members) {
        apply_members.push_back(Member{m.dest, m.qualified, m.source_id, m.stored});
        input.marks.push_back(m.stored);
        input.dest_columns.insert_or_assign(m.qualified, dest->columns_of(m.dest, cancel));
        // A message of the table under another id is of a table made anew.
        if (m.relid != 0) input.relation_ids.insert_or_assign(m.qualified, m.relid);
    }
    const auto apply_gone = std::make_shared<platform::Interrupt>();
    input.apply_gone = apply_gone.get();
    input.debug = run_context::debug();
    AbortOnDrop<ApplyResult> apply = spawn_apply_task(std::move(apply_members), dest_target(tenure, dest),
                                                      std::move(windows_rx), std::move(applied_tx), apply_gone);
    input.deadline = follow_deadline(Clock::now());

    std::optional<Error> failure;
    MemberTotals totals;
    try {
        totals = run_overlapped([&] { drain_loop(input, walsender, std::move(windows), std::move(applied), cancel); },
                                std::move(apply), cancel);
    } catch (const Error& e) {
        failure = e;
    }
    try {
        walsender.stop_replication();
    } catch (const Error&) {
    }
    if (failure) throw *failure;
    GroupCounts out;
    for (const uint64_t n : totals) out.emplace_back(n, 1);
    return out;
}

}  // namespace quarry::logbased::run
