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
#include "core/logbased/pg_wal.h"
#include "core/logbased/resolve.h"
#include "core/logbased/slot_health.h"
#include "core/wire/codec/pgbindec.h"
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
        // The insert position, not the written one: a commit made with
        // synchronous_commit off has returned (and is visible) before the
        // WAL writer writes it out, and a run must take every change
        // committed before it started. The stream delivers it once flushed.
        platform::PgResult r = pool.exec("SELECT pg_current_wal_insert_lsn()::text", platform::check_of(cancel));
        if (r.rows() != 1 || r.columns() != 1 || !r.text(0, 0))
            throw platform::PgError(platform::PgErrorKind::Client, "expected one row with one text column");
        text = std::string(*r.text(0, 0));
    } catch (const platform::PgError& e) {
        if (cancel.cancelled()) throw_cancelled();
        throw Error::transfer(std::string("log_based: ") + e.what());
    }
    return wire::lsn_from_string(text);
}

namespace {

// The replication slot as a change source: each window ends at the next
// member's stored watermark above its start, and while the loop waits on the
// apply task the server keeps hearing from the stream.
class SlotSource final : public ChangeSource {
public:
    SlotSource(const LoopInput& input, wire::Walsender& walsender, platform::WatchReceiver& applied)
        : input_(input), walsender_(walsender), applied_(applied) {
        session_.dest_columns = &input.dest_columns;
        session_.type_fit = input.type_fit;
        session_.reloads = &input.reloads;
        if (input.seen) session_.truncates = &input.seen->truncates;
        session_.relation_ids = input.relation_ids;
        session_.spill_at = input.spill_at;
        session_.ramp = input.ramp;
        session_.land = input.ramp && !input.deadline;
        session_.collapses = !input.changelog;
        if (input.deadline) follow_ = drain::Follow{kMinFollowWindow, *input.deadline, input.idle};
    }

    DrainOutcome next_window(uint64_t from, uint64_t target, const platform::Interrupt* apply_gone) override {
        session_.cut_at.reset();
        for (const uint64_t m : input_.marks)
            if (m > from && (!session_.cut_at || m < *session_.cut_at)) session_.cut_at = m;
        return drain::drain(from, target, window_max_secs(), input_.budget, walsender_, session_, *input_.keys,
                            applied_, follow_, input_.changelog, input_.binary, apply_gone);
    }

    void window_read(const DrainOutcome&) override {
        if (!input_.seen || !input_.seen->on_truncates) return;
        size_t count = 0;
        for (const auto& [table, xids] : input_.seen->truncates) count += xids.size();
        if (count != truncates_seen_) input_.seen->on_truncates();
        truncates_seen_ = count;
    }

    bool hand_over(DrainOutcome window, const WindowSender& windows, const platform::CancelToken& cancel) override {
        return send_window(std::move(window), windows, walsender_, applied_, cancel, input_.keepalive);
    }

    bool confirm(uint64_t position, const platform::CancelToken& cancel) override {
        if (wait_for_apply(position, walsender_, applied_, cancel, input_.keepalive) == ApplyWait::Gone) return false;
        // The drain may have confirmed this window or a later one already:
        // the slot's position never goes back, nor is it told twice.
        const uint64_t at = applied_.latest();
        if (at > session_.told) {
            walsender_.standby_status(at, false);
            session_.told = at;
        }
        report_wal(cancel);
        return true;
    }

private:
    // While following, the WAL the slot holds now and then, so that a quiet
    // stretch shows it falling back as the position moves on.
    void report_wal(const platform::CancelToken& cancel) {
        if (input_.pool == nullptr || !input_.deadline || !input_.idle) return;
        const Clock::time_point now = Clock::now();
        if (now < next_report_) return;
        next_report_ = now + std::min(input_.idle->every, input_.idle->soon);
        slot_wal_report(*input_.pool, input_.slot, cancel, false);
    }

    const LoopInput& input_;
    wire::Walsender& walsender_;
    platform::WatchReceiver& applied_;
    DrainSession session_;
    std::optional<drain::Follow> follow_;
    size_t truncates_seen_ = 0;
    Clock::time_point next_report_ = Clock::now();
};

}  // namespace

void drain_loop(const LoopInput& input, wire::Walsender& walsender, WindowSender windows,
                platform::WatchReceiver applied, const platform::CancelToken& cancel) {
    SlotSource source(input, walsender, applied);
    FollowLoop loop;
    loop.resume = input.resume;
    loop.target = input.target;
    loop.deadline = input.deadline;
    loop.apply_gone = input.apply_gone;
    loop.debug = input.debug;
    loop.spent = input.spent;
    (void)follow_windows(source, loop, windows, cancel);
    if (input.seen) input.seen->reached = applied.latest();
    windows.close();
}

namespace {

// The member's key columns whose values are text the source compares: a
// PostgreSQL key is held apart from another by its bytes at the most (a
// deterministic collation tells two keys apart exactly when their bytes
// differ, a nondeterministic one less often). A key of a built-in type that
// is not text (a number, a date, a uuid) arrives in one canonical text per
// value, which no collation takes as another's.
std::vector<SourceKey> source_keys(const TableCtx& m) {
    constexpr uint32_t kFirstUserOid = 16384;
    constexpr uint32_t kText[] = {18, 19, 25, 1042, 1043};  // "char", name, text, bpchar, varchar
    std::vector<SourceKey> out;
    for (const std::string& k : m.keys) {
        const auto at = std::find(m.columns.begin(), m.columns.end(), k) - m.columns.begin();
        const uint32_t type = static_cast<size_t>(at) < m.column_types.size() ? m.column_types[at] : 0;
        const bool builtin = type != 0 && type < kFirstUserOid;
        const bool text = std::find(std::begin(kText), std::end(kText), type) != std::end(kText);
        if (!builtin || text) out.push_back(SourceKey{k, std::nullopt, std::nullopt});
    }
    return out;
}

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

// The size of the source's WAL files when the destination writes into that
// same WAL, else 0 (drain::IdleAdvance::segment). Read once per follow: the
// answer sets only how soon a quiet position moves on, never what a window
// holds, and were it to go stale (the destination's name moved to another
// server) the slot would hold at most one WAL file more, or the follow would
// write its state at every interval as it does into any other server.
uint64_t shared_segment(const platform::PgPool& pool, ChangeStore& dest, const platform::CancelToken& cancel) {
    const std::optional<std::string> theirs = dest.wal_system(cancel);
    if (!theirs) return 0;
    const std::optional<PgWal> ours = pg_wal(pool, cancel);
    return ours && ours->system == *theirs ? ours->segment : 0;
}

}  // namespace

GroupCounts drain_group(std::string_view src, std::string_view slot, std::string_view publication,
                        const std::vector<TableCtx>& members, uint64_t resume, size_t groups,
                        const platform::PgPool& pool, lease::Tenure& tenure, const std::shared_ptr<ChangeStore>& dest,
                        bool changelog, wire::Walsender walsender, const platform::CancelToken& cancel,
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
    input.changelog = changelog;
    // Only a follow waits on a quiet stream.
    if (follow_secs())
        input.idle = drain::idle_advance(dest->marks_alone_cost(), window_max_secs(),
                                         run_context::settings().test_idle_scale, shared_segment(pool, *dest, cancel));
    input.pool = &pool;
    input.slot = std::string(slot);

    const std::optional<bool> forced = wire::walsender::pg_binary_setting();
    // A destination that takes a unit's changes in parts is given a big
    // transaction as it is read, so memory stays bounded by the setting.
    // Such a transaction then comes after its commit, whole and in order
    // (the server keeps it on its own disk meanwhile): a still-running one
    // could not be applied ahead of its outcome.
    if (dest->applies_in_parts()) input.spill_at = tx_spill_size();
    input.ramp = follow_ramps(input.spill_at, changelog, members.size(), dest->applies_parts_in_place());
    // A member with a type whose binary values have no text here sends the
    // group's stream as text.
    const bool renders = std::all_of(members.begin(), members.end(), [](const TableCtx& m) {
        return std::all_of(m.column_types.begin(), m.column_types.end(), wire::pgbindec::renders);
    });
    walsender.start_replication(slot, publication, resume, forced.value_or(dest->takes_binary_values() && renders),
                                input.spill_at == 0);
    // A stream that went binary is decoded to text for every other
    // destination; a change log takes it as it came too.
    input.binary = dest->takes_binary_values() && walsender.binary_stream();

    input.type_fit = dest->pg_type_fit();
    std::vector<Member> apply_members;
    for (const TableCtx& m : members) {
        apply_members.push_back(Member{m.dest, m.qualified, m.source_id, m.stored});
        input.marks.push_back(m.stored);
        const auto at = input.dest_columns.insert_or_assign(m.qualified, dest->columns_of(m.dest, cancel)).first;
        input.reloads.insert_or_assign(m.qualified, dest->refit_reload(m.dest));
        dest->check_keys(m.dest, at->second, source_keys(m), cancel);
        dest->check_nulls(m.dest, at->second, m.nullable, cancel);
        // A message of the table under another id is of a table made anew.
        if (m.relid != 0) input.relation_ids.insert_or_assign(m.qualified, m.relid);
    }
    input.debug = run_context::debug();
    input.deadline = follow_deadline(Clock::now());
    // The read-backs of the apply lanes have connections of their own, made
    // when first needed: the source pool above serves the drain's reads.
    struct ReadBack {
        ChangeStore& dest;
        explicit ReadBack(ChangeStore& d, std::string_view url) : dest(d) {
            if (dest.reads_back())
                dest.read_back_from(std::make_shared<const resolve::Source>(url, dest.apply_lanes()));
        }
        ~ReadBack() { dest.read_back_from(nullptr); }
        ReadBack(const ReadBack&) = delete;
        ReadBack& operator=(const ReadBack&) = delete;
    };
    const ReadBack read_back(*dest, src);

    std::optional<Error> failure;
    GroupCounts out;
    try {
        out = follow_group(
            std::move(apply_members), std::make_shared<RunWrites>(tenure, dest), resume,
            [&](FollowChannels& ch) {
                input.apply_gone = ch.apply_gone;
                input.spent = ch.spent.get();
                drain_loop(input, walsender, std::move(ch.windows), std::move(ch.applied), cancel);
            },
            cancel);
    } catch (const Error& e) {
        failure = e;
    }
    try {
        walsender.stop_replication();
    } catch (const Error&) {
    }
    if (failure) throw *failure;
    return out;
}

}  // namespace quarry::logbased::run
