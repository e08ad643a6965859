#include "core/logbased/drain.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/common/error.h"
#include "core/common/run_context.h"
#include "core/common/shutdown.h"
#include "core/common/stderr.h"
#include "core/logbased/pg_shape.h"
#include "core/logbased/sizing.h"
#include "core/wire/pg/walsender.h"
#include "platform/socket.h"
#include "platform/watch.h"

namespace quarry::logbased::drain {
namespace {

namespace pgo = wire::pgoutput;
using Clock = std::chrono::steady_clock;

bool same_layout(const Layout& a, const Layout& b) {
    return a.columns == b.columns && a.type_ids == b.type_ids && a.key_columns == b.key_columns &&
           a.key_idx == b.key_idx;
}

bool debug_on() {
    // Set, even empty.
    return run_context::debug();
}

class Window {
public:
    Window(uint64_t start, uint64_t target, uint64_t budget, DrainSession& session, const KeyMap& tables,
           bool changelog, const std::optional<Follow>& follow, platform::WatchReceiver& applied)
        : start_(start),
          target_(target),
          end_(start),
          budget_(budget),
          session_(session),
          tables_(tables),
          changelog_(changelog),
          follow_(follow),
          applied_(applied),
          limit_(tx_buf_limit()),
          debug_(debug_on()),
          opened_(Clock::now()) {}

    // What the previous window set aside comes first; true when it already ends this one.
    bool replay_carried() {
        if (!session_.carried) return false;
        if (past_cut(session_.carried->end)) {
            // Nothing commits between this window's start and the mark: the
            // window ends there, empty, and the transaction waits once more.
            end_ = *session_.cut_at;
            budget_hit_ = true;
            return true;
        }
        CarriedTx carried = std::move(*session_.carried);
        session_.carried.reset();
        for (const TxEntry& e : carried.entries) window_bytes_ = add_sat(window_bytes_, weight(e.op, !changelog_));
        apply(std::move(carried.entries), carried.end);
        end_ = carried.end;
        last_commit_ = carried.end;
        // The last part of a transaction that went out in parts ends its window.
        if (std::exchange(session_.spilled, false)) {
            budget_hit_ = true;
            return true;
        }
        return reaches_target(end_);
    }

    // A transaction that an earlier window ended inside is still this window's weight.
    void count_open_transaction() { window_bytes_ = add_sat(window_bytes_, session_.tx_bytes); }

    // True when the window ends.
    bool keepalive(const wire::walsender::Keepalive& k, wire::Walsender& ws) {
        if (k.reply_requested) ws.standby_status(applied_.latest(), false);
        // No transaction half received: everything the server has sent up to
        // k.end is in hand, so the window may end there.
        if (!quiet()) return false;
        if (k.end > session_.sent) session_.sent = k.end;
        const Clock::time_point now = Clock::now();
        // Past the follow time any such keep-alive ends the window.
        const bool past_follow = follow_ && now >= follow_->until;
        if (!past_follow) {
            if (k.end < target_) return advance(now);
            // A lighter window is sealed once it is caught up and the apply
            // is free (`idle`), or goes on following.
            if (follow_ && add_sat(window_bytes_, session_.stream_bytes) < follow_->min_bytes) return advance(now);
        }
        const uint64_t reached = clamped(k.end, session_.cut_at);
        if (reached > end_) end_ = reached;
        return true;
    }

    // The stream had nothing to read until `wake_at` (or a wake descriptor
    // fired). True when the window ends: while following, once it may be
    // sealed (the reader has caught up), or, past the follow time, once the
    // server has told how far it has sent (asked for once) or not in time.
    bool idle(wire::Walsender& ws) {
        if (!follow_) return false;
        const Clock::time_point now = Clock::now();
        if (now < follow_->until) return sealable() || advance_idle(ws, now);
        // Inside a transaction that goes in parts the follow time is not
        // the end: the window waits for the rest of it (a part's size or
        // its commit ends it).
        if (reading_parts()) return false;
        if (pinged_) return now >= ping_until_;
        if (!quiet()) return true;
        ws.standby_status(applied_.latest(), true);
        pinged_ = true;
        ping_until_ = now + kFollowPing;
        return false;
    }

    // When `idle` has something to decide while nothing arrives; none
    // without following. A window that may be sealed only asks whether
    // anything is there to read now.
    [[nodiscard]] std::optional<Clock::time_point> wake_at() {
        if (!follow_) return std::nullopt;
        const Clock::time_point now = Clock::now();
        if (now < follow_->until) {
            if (sealable()) return now;
            if (!may_advance()) return follow_->until;
            return std::min(follow_->until, advance_pinged_ ? advance_ping_until_ : advance_due());
        }
        if (reading_parts()) return std::nullopt;
        return pinged_ ? ping_until_ : now;
    }

    // True when the window ends.
    // Takes the row images out of `d` (they share its message buffer).
    bool message(pgo::Decoded& d) {
        return std::visit(
            [&](auto& m) -> bool {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, pgo::Begin>) {
                    // What went out of a transaction cannot be taken back by
                    // the stream: the units holding it are not made durable.
                    if (session_.spilled)
                        throw Error::transfer(
                            "log_based: a transaction whose first changes were already applied (it was larger than "
                            "QUARRY_TX_BUF_BYTES) was followed by another without its commit; nothing of it was "
                            "kept. Raise QUARRY_TX_BUF_BYTES above the transaction's size and run again");
                    session_.tx_xid = m.xid;
                    session_.tx_final_lsn = m.final_lsn;
                    session_.tx_ops.clear();
                    session_.tx_bytes = 0;
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::Commit>) {
                    TxEntries entries = std::move(session_.tx_ops);
                    session_.tx_ops.clear();
                    session_.tx_bytes = 0;
                    return commit(std::move(entries), m.end_lsn, std::nullopt);
                } else if constexpr (std::is_same_v<M, pgo::Relation>) {
                    relation(m);
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::Insert>) {
                    if (auto t = tracked(session_, m.relation_id))
                        return row(*t, stream_op::Insert{std::move(m.new_tuple)}, d);
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::Update>) {
                    if (auto t = tracked(session_, m.relation_id)) {
                        std::optional<pgo::Tuple> old;
                        if (m.old) old = std::move(m.old->tuple);
                        return row(*t, stream_op::Update{std::move(m.new_tuple), std::move(old)}, d);
                    }
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::Delete>) {
                    if (auto t = tracked(session_, m.relation_id))
                        return row(*t, stream_op::Delete{std::move(m.old.tuple)}, d);
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::Truncate>) {
                    for (uint32_t id : m.relation_ids) {
                        auto t = tracked(session_, id);
                        if (!t) continue;
                        if (session_.truncates)
                            (*session_.truncates)[**t].insert(session_.open_stream.value_or(session_.tx_xid));
                        (void)buffer(*t, stream_op::Truncate{}, d);
                    }
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::StreamStart>) {
                    session_.open_stream = m.xid;
                    session_.begin_stream(m.xid);
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::StreamStop>) {
                    session_.open_stream.reset();
                    return false;
                } else if constexpr (std::is_same_v<M, pgo::StreamCommit>) {
                    auto [entries, w] = session_.take_stream(m.xid);
                    return commit(std::move(entries), m.end_lsn, w);
                } else if constexpr (std::is_same_v<M, pgo::StreamAbort>) {
                    session_.abort_stream(m.xid, m.subxid, debug_);
                    return false;
                } else {
                    return false;  // Origin, Type
                }
            },
            d.message);
    }

    DrainOutcome seal(bool binary) && {
        WindowTables tables = std::move(bodies_).seal(changelog_);
        if (debug_) {
            progress::write_stderr("[events] decoded=" + std::to_string(decoded_) +
                                   " collapsed=" + std::to_string(window_events(tables)) + "\n");
        }
        DrainOutcome out{std::move(tables), start_, end_, budget_hit_, binary};
        // Inside a transaction that went out in parts, however the window
        // ended: its units stay open and the windows go on to its commit.
        out.partial = session_.spilled;
        if (out.partial) out.budget_hit = true;
        out.bytes = window_bytes_;
        out.last_commit = last_commit_;
        return out;
    }

    [[nodiscard]] bool in_stream() const noexcept { return session_.open_stream.has_value(); }

    // The window's time is up: one that took nothing of the followed tables
    // still moves the position on to where the server has sent everything.
    void time_up() {
        if (!may_advance()) return;
        if (const std::optional<uint64_t> to = quiet_end(*follow_->idle, quiet_window())) end_ = std::max(end_, *to);
    }

    // What the apply task has made durable since the slot last heard of it
    // is confirmed now, not with the next window.
    void confirm_applied(wire::Walsender& ws) {
        const uint64_t at = applied_.latest();
        if (at <= session_.told) return;
        ws.standby_status(at, false);
        session_.told = at;
    }

private:
    // A committed transaction is being read that goes, or may yet go, in
    // parts: the server sends such a transaction only after its commit, so
    // reading on to its end is bounded.
    [[nodiscard]] bool reading_parts() const noexcept {
        return session_.spilled || (session_.spill_at != 0 && !session_.tx_ops.empty());
    }

    [[nodiscard]] bool quiet() const noexcept {
        return session_.tx_ops.empty() && session_.streams.empty() && !session_.spilled;
    }

    // While following: the window holds committed changes at a transaction
    // boundary and the apply task has applied every window before it, so
    // that the window is sealed once the reader has caught up. While the
    // apply is busy the window gathers what arrives meanwhile.
    [[nodiscard]] bool sealable() {
        return follow_ && Clock::now() < follow_->until && holds_changes_ && quiet() &&
               applied_.latest() >= start_;
    }

    // The target ends a window that starts short of it; while following one
    // that starts at or past it ends by the rules of following.
    [[nodiscard]] bool reaches_target(uint64_t position) const noexcept {
        return position >= target_ && !(follow_ && start_ >= target_);
    }

    // A followed table whose relation does not fit the destination any more,
    // or that the source made anew under the same name, stops the window
    // before any of its rows is collected.
    void check_schema(const pgo::Relation& rel, const std::string& name) {
        const auto [at, fresh] = session_.relation_ids.try_emplace(name, rel.id);
        if (!fresh && at->second != rel.id)
            throw run::source_remade(name,
                                     "the table was dropped and created again at the source (its relation "
                                     "id changed from " +
                                         std::to_string(at->second) + " to " + std::to_string(rel.id) + ")");
        if (session_.dest_columns == nullptr) return;
        const auto dest = session_.dest_columns->find(name);
        if (dest == session_.dest_columns->end()) return;
        std::vector<SourceColumn> source;
        source.reserve(rel.columns.size());
        for (const auto& c : rel.columns) source.push_back({c.name, c.type_oid, c.type_modifier});
        if (auto misfit = column_change(source, dest->second, session_.type_fit)) {
            if (session_.reloads != nullptr) {
                if (const auto reload = session_.reloads->find(name); reload != session_.reloads->end())
                    throw schema_changed(name, reload_by(std::move(*misfit), reload->second));
            }
            throw schema_changed(name, *misfit);
        }
    }

    [[nodiscard]] bool past_cut(uint64_t position) const { return session_.cut_at && position > *session_.cut_at; }

    // How far the window knows the server has sent everything.
    [[nodiscard]] uint64_t known() const noexcept { return std::max(session_.sent, end_); }

    // What the quiet-advance rules decide on.
    [[nodiscard]] QuietWindow quiet_window() const noexcept {
        QuietWindow w;
        w.start = start_;
        w.known = known();
        w.cut_at = session_.cut_at;
        w.opened = opened_;
        w.holds_changes = holds_changes_;
        w.in_transaction = !session_.tx_ops.empty();
        w.streaming = !session_.streams.empty();
        w.in_parts = session_.spilled;
        w.carried = session_.carried.has_value();
        w.layout_cut = cut_;
        return w;
    }

    // While following with a quiet pace, by the rules of quiet_advance.h.
    [[nodiscard]] bool may_advance() const noexcept {
        return follow_ && follow_->idle && drain::may_advance(quiet_window());
    }
    [[nodiscard]] Clock::time_point advance_due() const { return drain::advance_due(*follow_->idle, quiet_window()); }

    // At a keep-alive (`session_.sent` is fresh): true when the window ends there.
    bool advance(Clock::time_point now) {
        if (!follow_ || !follow_->idle) return false;
        const std::optional<uint64_t> to = advance_to(*follow_->idle, quiet_window(), now);
        if (!to) return false;
        end_ = std::max(end_, *to);
        return true;
    }

    // Nothing to read: once due, the server is asked how far it has sent
    // (its keep-alive answer ends the window); with no answer in time the
    // window ends at what it knows, or waits for the next turn.
    bool advance_idle(wire::Walsender& ws, Clock::time_point now) {
        if (!may_advance() || now < advance_due()) return false;
        if (!advance_pinged_) {
            ws.standby_status(applied_.latest(), true);
            advance_pinged_ = true;
            advance_ping_until_ = now + kFollowPing;
            return false;
        }
        if (now < advance_ping_until_) return false;
        advance_pinged_ = false;
        if (const std::optional<uint64_t> to = quiet_end(*follow_->idle, quiet_window())) {
            end_ = std::max(end_, *to);
            return true;
        }
        opened_ = now;
        return false;
    }

    void relation(const pgo::Relation& rel) {
        session_.type_oids[rel.id] = pgo::type_list(rel);
        std::string name = rel.namespace_name + "." + rel.name;
        std::shared_ptr<const Layout> layout = Layout::from_relation(rel, tables_);
        const bool followed = layout != nullptr;
        if (layout) check_schema(rel, name);
        if (layout) {
            const auto it = session_.layouts.find(name);
            if (it == session_.layouts.end() || !same_layout(*it->second, *layout)) {
                // One layout per table per window: the next commit waits for the next window.
                if (bodies_.collapsers.contains(name) || bodies_.changes.contains(name)) cut_ = true;
                session_.layouts.insert_or_assign(name, std::move(layout));
            }
        }
        session_.relations[rel.id] = {std::make_shared<const std::string>(std::move(name)), followed};
    }

    // True when the window ends.
    bool row(const TableName& table, StreamOp op, const pgo::Decoded& d) {
        ++decoded_;
        return buffer(table, std::move(op), d);
    }

    // True when the window ends.
    bool buffer(const TableName& table, StreamOp op, const pgo::Decoded& d) {
        if (session_.open_stream) {
            const uint32_t xid = *session_.open_stream;
            session_.buffer_streamed(xid, table, std::move(op), d.stream_xid.value_or(xid), limit_);
            return false;
        }
        const uint64_t w = weight(op, !changelog_);
        window_bytes_ = add_sat(window_bytes_, w);
        session_.tx_bytes = add_sat(session_.tx_bytes, w);
        if (session_.spill_at == 0 && session_.tx_bytes > limit_) throw tx_too_big(*table, session_.tx_bytes, limit_);
        session_.tx_ops.push_back(TxEntry{table, std::move(op)});
        return spill();
    }

    // A transaction that has grown to the spill size goes into the window as
    // it is so far, and the window ends as a partial one; the transaction's
    // later windows carry the rest. True when the window ends.
    bool spill() {
        const bool ramped = ramping() && session_.tx_bytes >= ramp_point();
        if (session_.spill_at == 0 || (session_.tx_bytes < session_.spill_at && !ramped)) return false;
        if (ramped) ++session_.ramp_step;
        budget_hit_ = true;
        // A member stopped before this transaction's commit, above the
        // window's start: the window ends at its mark first (this
        // transaction waits in the session), so that every member later
        // either holds the whole transaction or takes every part of it, and
        // none takes again what went before its mark.
        if (!session_.spilled && session_.cut_at && *session_.cut_at <= session_.tx_final_lsn) {
            end_ = std::max(end_, *session_.cut_at);
            return true;
        }
        // One layout per table per window: what arrived since the change waits.
        if (cut_) return true;
        TxEntries entries = std::move(session_.tx_ops);
        session_.tx_ops.clear();
        session_.tx_bytes = 0;
        apply(std::move(entries), 0);
        session_.spilled = true;
        return true;
    }

    // `streamed`: the weight of a streamed transaction, counted at its commit.
    bool commit(TxEntries entries, uint64_t end, std::optional<uint64_t> streamed) {
        // Marks lie on transaction boundaries: none inside one that went out in parts.
        if (session_.spilled && past_cut(end))
            throw Error::transfer(
                "log_based: a member's stored position lies inside a transaction that was applied "
                "in parts; nothing of it was kept");
        if (past_cut(end)) {
            // A member already holds everything up to the mark: the window
            // ends there, so that it either skips a window whole or takes
            // all of it, and this transaction opens the next one.
            session_.carried = CarriedTx{std::move(entries), end};
            if (*session_.cut_at > end_) end_ = *session_.cut_at;
            budget_hit_ = true;
            return true;
        }
        if (cut_) {
            session_.carried = CarriedTx{std::move(entries), end};
            budget_hit_ = true;
            return true;
        }
        if (streamed) window_bytes_ = add_sat(window_bytes_, *streamed);
        apply(std::move(entries), end);
        end_ = end;
        last_commit_ = end;
        // A transaction that went out in parts ends its window at its commit:
        // the units that hold its parts close with nothing after it.
        if (std::exchange(session_.spilled, false)) {
            budget_hit_ = true;
            return true;
        }
        if (reaches_target(end_)) return true;
        const bool ramped = ramping() && window_bytes_ >= ramp_point();
        if (add_sat(window_bytes_, session_.stream_bytes) >= budget_ || ramped ||
            (session_.land && lands(end_ - start_, target_ - end_, window_bytes_))) {
            if (ramped) ++session_.ramp_step;
            budget_hit_ = true;
            return true;
        }
        // Past the follow time the phase only finishes what it has.
        return follow_ && Clock::now() >= follow_->until;
    }

    [[nodiscard]] bool ramping() const noexcept {
        return session_.ramp && session_.spill_at != 0 && session_.ramp_step < kRampSteps;
    }
    [[nodiscard]] uint64_t ramp_point() const noexcept {
        return logbased::ramp_point(session_.spill_at, session_.ramp_step);
    }

    // `commit`: where the transaction commits; 0 for a part of one.
    void apply(TxEntries entries, uint64_t commit) {
        if (!entries.empty()) holds_changes_ = true;
        bodies_.add(
            std::move(entries), changelog_,
            [this](const std::string& name) -> std::shared_ptr<const Layout> {
                const auto it = session_.layouts.find(name);
                return it == session_.layouts.end() ? nullptr : it->second;
            },
            commit);
        // Changes folded onto keys the window held already hold no more than their image.
        window_bytes_ -= std::min(window_bytes_, std::exchange(bodies_.freed, 0));
    }

    uint64_t start_;
    uint64_t target_;
    uint64_t end_;
    uint64_t budget_;
    DrainSession& session_;
    const KeyMap& tables_;
    bool changelog_;
    const std::optional<Follow>& follow_;
    platform::WatchReceiver& applied_;
    uint64_t limit_;
    bool debug_;
    Clock::time_point opened_;
    // The server was asked how far it has sent, for a position to move on to.
    bool advance_pinged_ = false;
    Clock::time_point advance_ping_until_;
    // The window took a committed change.
    bool holds_changes_ = false;
    // Past the follow time: the server was asked how far it has sent.
    bool pinged_ = false;
    Clock::time_point ping_until_;
    Bodies bodies_;
    uint64_t window_bytes_ = 0;
    uint64_t last_commit_ = 0;
    uint64_t decoded_ = 0;
    bool cut_ = false;
    bool budget_hit_ = false;
};

}  // namespace

std::optional<TableName> tracked(const DrainSession& session, uint32_t relation_id) {
    const auto it = session.relations.find(relation_id);
    if (it == session.relations.end())
        throw Error::transfer("log_based: row event for unknown relation " + std::to_string(relation_id) +
                              " \u2014 pgoutput must send Relation first; protocol desync?");
    if (!it->second.followed) return std::nullopt;
    return it->second.table;
}

DrainOutcome drain(uint64_t start, uint64_t target, uint64_t max_secs, uint64_t budget, wire::Walsender& walsender,
                   DrainSession& session, const KeyMap& tables, platform::WatchReceiver& applied,
                   const std::optional<Follow>& follow, bool changelog, bool binary,
                   const platform::Interrupt* apply_gone) {
    const std::optional<Clock::time_point> deadline = run::deadline_after(max_secs);
    Window w(start, target, budget, session, tables, changelog, follow, applied);
    if (w.replay_carried()) return std::move(w).seal(binary);
    w.count_open_transaction();
    // While following, an applied window may let this one be sealed.
    const std::array<int, 3> wake_fds = {shutdown::stop_fd(), apply_gone ? apply_gone->fd() : -1,
                                         follow ? applied.signal_fd() : -1};
    for (;;) {
        if (deadline && Clock::now() > *deadline) {
            w.time_up();
            break;
        }
        if (shutdown::stop_requested()) break;
        // Nothing of this window could be applied any more.
        if (apply_gone && apply_gone->fired()) break;
        if (session.ended || !walsender.streaming())
            throw Error::transfer(
                "log_based: the replication stream has ended (the server sent CopyDone) \u2014 this drain session "
                "cannot read another window; reconnect to continue");
        // Cleared before the applied position is read, so that a window
        // applied after the read still wakes the wait.
        if (follow) {
            applied.clear_signal();
            w.confirm_applied(walsender);
        }
        std::optional<Clock::time_point> limit = w.wake_at();
        if (deadline && (!limit || *deadline < *limit)) limit = deadline;
        bool ended = false;
        std::optional<wire::walsender::ReplEvent> ev = walsender.next_event_until(limit, wake_fds, ended);
        if (ended) {
            session.ended = true;
            break;
        }
        if (!ev) {
            // A limit or a wake descriptor: the loop's checks decide the rest.
            if (w.idle(walsender)) break;
            continue;
        }
        if (const auto* k = std::get_if<wire::walsender::Keepalive>(&*ev)) {
            if (w.keepalive(*k, walsender)) break;
            continue;
        }
        const auto& x = std::get<wire::walsender::XLogData>(*ev);
        pgo::Decoded d = pgo::decode(x.data, w.in_stream(), session.type_oids, binary);
        if (w.message(d)) break;
    }
    return std::move(w).seal(binary);
}

}  // namespace quarry::logbased::drain
