#include "core/logbased/binlog_drain.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/shutdown.h"
#include "core/logbased/binlog_refusals.h"
#include "core/logbased/binlog_statement.h"
#include "core/logbased/my_schema_check.h"
#include "core/logbased/mysource.h"
#include "core/logbased/savepoint_match.h"
#include "core/logbased/sizing.h"
#include "core/wire/my/mybinlog.h"
#include "core/wire/my/mygtid.h"
#include "core/wire/pg/pgmsg.h"
#include "platform/ascii.h"
#include "platform/socket.h"
#include "platform/utf8.h"
#include "platform/watch.h"

namespace quarry::logbased::mysource {

namespace {

namespace mybinlog = wire::mybinlog;
using Clock = std::chrono::steady_clock;

// "db.table" cut at its first ".".
std::pair<std::string_view, std::string_view> split_qualified(std::string_view name) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return {{}, name};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// "log_based: {tables}: {what} " and the load afresh of every member, the
// one way past a transaction the follow cannot carry: a group's members are
// loaded together.
Error reload_refusal(const KeyMap& members, const std::string& what) {
    return Error::invalid_input("log_based: " + members_text(members) + ": " + what + " " +
                                (members.size() == 1 ? "Clear this table's quarry state on the destination and "
                                                       "re-run, which loads it afresh."
                                                     : "Clear these tables' quarry state on the destination and "
                                                       "re-run, which loads them afresh."));
}

// A transaction part of which went out in partial windows and that did
// `what` instead of committing as read. Its parts are not made durable, but
// a larger QUARRY_TX_BUF_BYTES would not keep them from going out again: a
// follow of one table sends its first and last windows' transactions in
// smaller parts, whatever the setting.
Error spilled_undone(const KeyMap& members, std::string_view what) {
    return reload_refusal(members,
                          "a transaction whose first changes had already gone to the destination in parts (a large "
                          "one, or one among a follow's first or last windows, which are smaller) " +
                              std::string(what) + "; nothing of it was kept, and the follow cannot pass over it.");
}

Error unreadable_truncate(std::string_view statement) {
    return Error::transfer("binlog: a TRUNCATE was seen but its table could not be read from the statement: " +
                           wire::walsender::quote_text(statement) +
                           ". Refusing rather than skipping it \u2014 a dropped TRUNCATE leaves the destination "
                           "holding rows the source no longer has, silently. Please report the statement text.");
}

class Window {
public:
    Window(BinlogDump& dump, MySession& session, const platform::MyPool& pool, uint64_t from, uint64_t target,
           uint64_t budget, bool changelog, const BinlogFollow* follow)
        : dump_(dump),
          session_(session),
          pool_(pool),
          from_(from),
          target_(target),
          pos_(from),
          budget_(budget),
          changelog_(changelog),
          follow_(follow),
          bytes_(add_sat(dump.tx_bytes, dump.xa.stretch_bytes)) {}

    // True when the event ends the window.
    bool event(std::span<const uint8_t> raw) {
        if (raw.size() > 4 && raw[4] != event_type::kHeartbeat) dump_.xa.quiet_heartbeats = 0;
        if (raw.size() >= kEventHeaderBytes && raw[4] == event_type::kFormatDescription) {
            dump_.checksum = announced_checksum(raw);
            dump_.announced = true;
        } else if (!dump_.announced && raw.size() >= kEventHeaderBytes && raw[4] == event_type::kRotate) {
            // The rotation that opens a dump is framed as the server's setting
            // was when the dump began, which may have changed since it was
            // read: its trailer tells, and a file name with four stray bytes
            // would misplace every position after it.
            dump_.checksum = has_crc_trailer(raw) ? Checksum::Crc32 : Checksum::None;
        }
        const BinlogEvent ev = split_event(raw, dump_.checksum);
        switch (kind_of(ev.type)) {
            case EventKind::Query: return query(ev);
            case EventKind::Rotate: {
                std::string next = mybinlog::parse_rotate(ev.body).second;
                if (!next.empty()) session_.file = std::move(next);
                return false;
            }
            // The one a dump opens with is sent with no position; the one
            // at the head of each file it moves on to ends that file's header.
            case EventKind::FormatDescription: return pass_over(ev.log_pos);
            case EventKind::Xid: return commit(ev.log_pos);
            case EventKind::TableMap: table_map(ev.body); return false;
            case EventKind::Rows: rows(ev); return spill(ev.log_pos);
            case EventKind::TransactionPayload:
                throw Error::invalid_input(
                    "log_based: compressed transaction payload \u2014 set binlog_transaction_compression=OFF");
            case EventKind::MariaGtid: gtid(ev); return false;
            case EventKind::XaPrepare: return xa_prepare(ev);
            case EventKind::PassedOver:
                if (ev.type == event_type::kHeartbeat) heartbeat();
                if (ev.type == event_type::kBinlogCheckpoint)
                    dump_.xa.checkpoint = pack_pos(mybinlog::parse_checkpoint(ev.body), 0) >> 32;
                return pass_over(ev.log_pos);
            case EventKind::Refused: break;
        }
        throw mybinlog::unhandled(ev.type);
    }

    // While following: when the stream's silence has something to decide;
    // a window that may be sealed only asks whether anything is there to
    // read now. None without following.
    [[nodiscard]] std::optional<Clock::time_point> wake_at() {
        if (follow_ == nullptr) return std::nullopt;
        const Clock::time_point now = Clock::now();
        if (now >= follow_->until) return now;
        return sealable() ? now : follow_->until;
    }

    // The stream had nothing to read (outside a transaction): true when the
    // window ends, while following once it may be sealed, past the follow
    // time at once.
    bool idle() {
        if (follow_ == nullptr) return false;
        return Clock::now() >= follow_->until || sealable();
    }

    // How long the window may wait for a held transaction's outcome: while
    // following, until the follow time; otherwise not at all.
    [[nodiscard]] std::optional<Clock::time_point> wait_until() const {
        if (follow_ == nullptr) return std::nullopt;
        return follow_->until;
    }

    // While following: the window holds changes that an applied window may
    // let it seal. One that holds none has nothing to learn from the apply,
    // which need not wake the read then.
    [[nodiscard]] bool awaits_apply() const noexcept { return follow_ != nullptr && holds_changes(); }

    DrainOutcome seal() && {
        DrainOutcome out;
        out.tables = std::move(bodies_).seal(changelog_);
        out.start = from_;
        out.end = pos_;
        out.budget_hit = more_;
        out.binary = false;
        // A window that a stop ends inside a transaction whose first parts
        // went out is partial as well: those parts wait for its commit.
        out.partial = partial_ || dump_.spilled || dump_.xa.stretch_out;
        out.last_commit = last_commit_;
        out.waits = waits_;
        return out;
    }

    // The window ends while the server lists a held transaction as
    // prepared: it keeps what it holds from before the stretch, and the phase
    // ends. What of the stretch went out waits in units never closed.
    void give_up() {
        waits_ = true;
        if (dump_.xa.stretch_out) bodies_ = Bodies{};
    }

private:
    void begin(uint32_t log_pos) {
        drop_tx();
        dump_.in_tx = true;
        dump_.part_from = at(log_pos);
        dump_.xa.group = XaGroup::None;
    }

    // A MariaDB event group opens: a transaction, unless the group is one
    // statement that commits on its own (a DDL, an XA COMMIT).
    void gtid(const BinlogEvent& ev) {
        begin(ev.log_pos);
        dump_.in_tx = dump_.xa.open_group(ev.body);
    }

    // The end of an XA transaction's prepared group. Its changes of followed
    // tables are held until its outcome. While the server still lists it as
    // prepared, what the window holds from before the stretch goes at once,
    // in a window that ends where the stretch begins.
    bool xa_prepare(const BinlogEvent& ev) {
        const wire::mybinlog::XaPrepare p = dump_.xa.close_group(ev.body);
        if (p.one_phase) return commit(ev.log_pos);
        const uint64_t weight = std::exchange(dump_.tx_bytes, 0);
        dump_.in_tx = false;
        dump_.savepoints.clear();
        if (dump_.tx.empty()) return pass_over(ev.log_pos);
        bytes_ -= std::min(bytes_, weight);
        dump_.xa.held.push_back(HeldXa{p.xid, std::move(dump_.tx), weight, pack_pos(session_.file, 0) >> 32});
        dump_.tx.clear();
        await_xa(dump_.xa, first_listed(dump_.xa, pool_));
        if (!dump_.xa.awaited || dump_.xa.stretch_out) return false;
        more_ = true;
        return true;
    }

    // The outcome of a held transaction: it goes behind the stretch at its
    // XA COMMIT, or nowhere; the last one held ends the stretch, which goes
    // into the window, and the window reads on from there.
    bool xa_outcome(const std::string& statement, uint32_t log_pos) {
        const bool commits = xa_commits(statement, session_.gate);
        dump_.xa.group = XaGroup::None;
        std::optional<HeldXa> held = dump_.xa.release(dump_.xa.group_xid);
        // It changed no followed table.
        if (!held) return pass_over(log_pos);
        const uint64_t end = pack_pos(session_.file, log_pos);
        if (commits) {
            bytes_ = add_sat(bytes_, held->bytes);
            dump_.xa.add_to_stretch(held->changes, end, changelog_);
        }
        if (dump_.xa.blocked()) return false;
        fold_stretch(dump_.xa, changelog_, session_, pool_, bodies_);
        bytes_ -= std::min(bytes_, std::exchange(bodies_.freed, 0));
        pos_ = end;
        last_commit_ = end;
        return committed(std::exchange(dump_.xa.stretch_out, false));
    }

    // The end of the log while the stretch is open: its outcome is not in
    // the log yet. The server lists a held transaction as prepared (it has
    // come into the list since its prepare was read, or a restart brought it
    // back), or the outcome of one it has settled and no longer lists never
    // came. One not settled yet may still be on its way into the list.
    void heartbeat() {
        if (!dump_.xa.blocked() || dump_.xa.awaited) return;
        await_xa(dump_.xa, first_listed(dump_.xa, pool_));
        const HeldXa* settled = dump_.xa.awaited ? nullptr : first_settled(dump_.xa);
        if (settled == nullptr) {
            dump_.xa.quiet_heartbeats = 0;
            return;
        }
        if (++dump_.xa.quiet_heartbeats < kQuietHeartbeats) return;
        throw outcome_lost(session_.tracked, settled->xid);
    }

    // Drops the transaction being read, which ended without its commit.
    // What went out of it cannot be taken back by the stream: the units it
    // went into are not made durable, and the run stops here.
    void drop_tx() {
        if (dump_.spilled) throw spilled_undone(session_.tracked, "ended without its commit in the binary log");
        bytes_ -= std::min(bytes_, dump_.tx_bytes);
        dump_.tx.clear();
        dump_.tx_bytes = 0;
        dump_.savepoints.clear();
    }

    // A ROLLBACK in the log follows changes its transaction undid. The
    // server writes a transaction that rolled back where a replica may need
    // to see it (it made a temporary table, or changed a table that cannot
    // roll back, or was an XA transaction), but with row logging each change
    // of a table that cannot roll back (MyISAM, Aria) is written on its own
    // and committed, whatever transaction made it: every change held here is
    // of a table that undid it.
    bool rollback(uint32_t log_pos) {
        drop_tx();
        dump_.in_tx = false;
        return pass_over(log_pos);
    }

    void savepoint(const std::string& statement) {
        if (!dump_.in_tx) return;
        std::optional<std::string> name = savepoint_name(statement, session_.gate);
        if (!name) return;
        // A savepoint set again under its name replaces the older one; one
        // that may be the same is kept for the rollback to tell.
        std::erase_if(dump_.savepoints, [&](const auto& s) {
            return savepoint_names_match(s.first, *name, session_.gate) == NameMatch::Same;
        });
        dump_.savepoints.emplace_back(std::move(*name), dump_.tx.size());
    }

    // ROLLBACK TO: the changes held since the savepoint were undone at the
    // source (as for a ROLLBACK, none of a table that cannot roll back is
    // among them), and the savepoints set after it are gone.
    void rollback_to(const std::string& statement) {
        if (!dump_.in_tx) return;
        const std::optional<std::string> name = savepoint_name(statement, session_.gate);
        const SavepointPick pick = name ? pick_savepoint(dump_.savepoints, *name, session_.gate) : SavepointPick{};
        // Where the savepoints it may return to held different changes, it is
        // refused if any change is held; with none held, each undoes nothing.
        if (pick.kind == SavepointPick::Kind::Undecided) undecided_savepoint(statement);
        if (pick.kind == SavepointPick::Kind::None) {
            // The server writes a savepoint before any rollback to it: one
            // not seen leaves no telling which of the changes held it undid.
            if (dump_.spilled)
                throw spilled_undone(session_.tracked, "rolled back to a savepoint the binary log does not show");
            if (!dump_.tx.empty())
                throw reload_refusal(session_.tracked,
                                     "a transaction ran " +
                                         wire::walsender::quote_text(platform::trim_unicode_start(statement)) +
                                         " at the source, but the binary log shows no such savepoint before it, so "
                                         "which of its changes were undone cannot be told; the position stays "
                                         "before that transaction.");
            return;
        }
        const auto found = dump_.savepoints.begin() + static_cast<std::ptrdiff_t>(pick.index);
        if (found->second == BinlogDump::kGoneOut)
            throw spilled_undone(session_.tracked, "rolled back to a savepoint set before some of them");
        uint64_t undone = 0;
        for (size_t i = found->second; i < dump_.tx.size(); ++i)
            undone = add_sat(undone, weight(dump_.tx[i].op, !changelog_));
        dump_.tx.erase(dump_.tx.begin() + static_cast<std::ptrdiff_t>(found->second), dump_.tx.end());
        dump_.tx_bytes -= std::min(dump_.tx_bytes, undone);
        bytes_ -= std::min(bytes_, undone);
        dump_.savepoints.erase(std::next(found), dump_.savepoints.end());
    }

    // A ROLLBACK TO whose savepoint may be one of several that held
    // different changes: refused as a rollback to a savepoint not seen is.
    void undecided_savepoint(const std::string& statement) {
        const std::string why = unknown_match_reason(session_.gate);
        if (dump_.spilled)
            throw spilled_undone(session_.tracked,
                                 "rolled back to a savepoint that cannot be told for certain among those set "
                                 "before it (" + why + ")");
        if (!dump_.tx.empty())
            throw reload_refusal(session_.tracked,
                                 "a transaction ran " +
                                     wire::walsender::quote_text(platform::trim_unicode_start(statement)) +
                                     " at the source, and which of its savepoints the server took that name for "
                                     "cannot be told for certain: " + why +
                                     "; so which of its changes were undone cannot be told, and the position stays "
                                     "before that transaction.");
    }

    bool query(const BinlogEvent& ev) {
        auto [schema, statement] = mybinlog::parse_query(ev.body);
        if (dump_.xa.group == XaGroup::Completed) return xa_outcome(statement, ev.log_pos);
        switch (query_verb(statement, session_.gate)) {
            case QueryVerb::Begin: begin(ev.log_pos); return false;
            case QueryVerb::Commit: return commit(ev.log_pos);
            case QueryVerb::Rollback: return rollback(ev.log_pos);
            case QueryVerb::Savepoint: savepoint(statement); return pass_over(ev.log_pos);
            case QueryVerb::RollbackTo: rollback_to(statement); return pass_over(ev.log_pos);
            case QueryVerb::Ddl: return schema_change(schema, statement, ev.log_pos);
            case QueryVerb::Other:
                if (writes_rows(statement, session_.gate)) statement_write(schema, statement);
                // Outside a transaction the statement stands alone, and one
                // that may write a member was refused above: the window reads
                // on from after it. The end of the log is then reached here,
                // not at the next heartbeat: a GRANT, or the placeholders
                // MariaDB sends for the GTID list and checkpoints that open
                // each new binlog file, may be all that lies before the target.
                return pass_over(ev.log_pos);
        }
        return false;
    }

    // A statement that writes rows, logged as text: refused when it may
    // write a member. Only names are known here, so a member the statement
    // names in any role (a read, a column, a string taken for an
    // identifier) is refused too.
    void statement_write(const std::string& schema, const std::string& statement) const {
        for (const auto& [qualifier, table] : named_tables(statement)) {
            if (const std::string* member = session_.member(qualifier.empty() ? schema : qualifier, table))
                throw statement_logged(*member, platform::trim_unicode_start(statement));
        }
    }

    // The buffered transaction into the window's collectors. Changes folded
    // onto keys the window held already hold no more than their image.
    // `commit`: where the transaction commits; 0 for a part of one.
    void fold_tx(uint64_t commit) {
        // A committed transaction behind a held one waits with it.
        if (dump_.xa.blocked() && commit != 0) return dump_.xa.add_to_stretch(dump_.tx, commit, changelog_);
        drain_tx(dump_.tx, changelog_, session_, bodies_, commit);
        bytes_ -= std::min(bytes_, std::exchange(bodies_.freed, 0));
    }

    void settle_tx(uint64_t commit) {
        dump_.tx_bytes = 0;
        dump_.in_tx = false;
        dump_.spilled = false;
        dump_.savepoints.clear();
        fold_tx(commit);
    }

    bool commit(uint32_t log_pos) {
        const bool spilled = dump_.spilled;
        settle_tx(pack_pos(session_.file, log_pos));
        // Behind a held transaction no commit is a place to end.
        if (dump_.xa.blocked()) return false;
        pos_ = pack_pos(session_.file, log_pos);
        last_commit_ = pos_;
        return committed(spilled);
    }

    // Whether the window ends at the commit it has just moved to.
    bool committed(bool spilled) {
        if (reaches_target()) return true;
        // A transaction that went out in parts ends its window at its commit:
        // the units that hold its parts close with nothing after it.
        if (spilled) {
            more_ = true;
            return true;
        }
        const bool ramped = ramping() && bytes_ >= ramp_point();
        if (bytes_ >= budget_ || ramped || (dump_.land && lands(pos_ - from_, target_ - pos_, bytes_))) {
            if (ramped) ++dump_.ramp_step;
            more_ = true;
            return true;
        }
        // Past the follow time the phase only finishes what it has.
        return follow_ != nullptr && Clock::now() >= follow_->until;
    }

    [[nodiscard]] bool holds_changes() const noexcept {
        return !bodies_.collapsers.empty() || !bodies_.changes.empty();
    }

    // While following: the window holds committed changes outside a
    // transaction and the apply task has applied every window before it,
    // so that the window is sealed once the stream has nothing more to read.
    // While the apply is busy the window gathers what arrives meanwhile.
    [[nodiscard]] bool sealable() {
        return follow_ != nullptr && Clock::now() < follow_->until && holds_changes() && !dump_.in_tx &&
               dump_.tx.empty() && follow_->applied != nullptr && follow_->applied->latest() >= from_;
    }

    // The target ends a window that starts short of it; while following one
    // that starts at or past it ends by the rules of following.
    [[nodiscard]] bool reaches_target() const noexcept {
        return pos_ >= target_ && !(follow_ != nullptr && from_ >= target_);
    }

    // A window that has grown to the spill size inside a transaction takes
    // that transaction as it is so far and ends as a partial one; so does a
    // transaction that alone reaches the ramp's point. A transaction lighter
    // than that is never cut: a window of many small ones ends at a commit.
    bool spill(uint32_t log_pos) {
        // A prepared XA transaction's changes are held whole until its outcome.
        if (dump_.spill_at == 0 || dump_.tx.empty() || dump_.xa.group == XaGroup::Prepared) return false;
        const bool ramped = ramping() && dump_.tx_bytes >= ramp_point();
        const uint64_t now = at(log_pos);
        const bool landed = dump_.land && now < target_ && now > dump_.part_from &&
                            lands(now - dump_.part_from, target_ - now, dump_.tx_bytes);
        if (bytes_ < dump_.spill_at && !ramped && !landed) return false;
        if (ramped) ++dump_.ramp_step;
        if (dump_.xa.blocked() && !stretch_goes()) {
            more_ = true;
            return true;
        }
        // A savepoint with changes after it in this part can no longer be
        // rolled back to.
        for (auto& [name, held] : dump_.savepoints)
            held = held == dump_.tx.size() ? 0 : BinlogDump::kGoneOut;
        fold_tx(0);
        dump_.tx_bytes = 0;
        dump_.part_from = now;
        dump_.spilled = true;
        partial_ = true;
        more_ = true;
        return true;
    }

    // Where an event that ends at `log_pos` ends in the log (an event with
    // none: where the window stands).
    [[nodiscard]] uint64_t at(uint32_t log_pos) const { return log_pos == 0 ? pos_ : pack_pos(session_.file, log_pos); }

    [[nodiscard]] bool ramping() const noexcept {
        return dump_.ramp && dump_.spill_at != 0 && dump_.ramp_step < kRampSteps;
    }
    [[nodiscard]] uint64_t ramp_point() const noexcept { return logbased::ramp_point(dump_.spill_at, dump_.ramp_step); }

    // The stretch goes out with the part of the transaction being read.
    // What the window holds from before the stretch goes first, in a window
    // of its own that ends where the stretch begins (false).
    bool stretch_goes() {
        if (!dump_.xa.stretch_out && holds_changes()) return false;
        fold_stretch(dump_.xa, changelog_, session_, pool_, bodies_);
        bytes_ -= std::min(bytes_, std::exchange(bodies_.freed, 0));
        dump_.xa.stretch_out = true;
        return true;
    }

    bool pass_over(uint32_t log_pos) {
        // Inside a transaction, or behind a held one, a position is no place to resume from.
        if (log_pos == 0 || !dump_.tx.empty() || dump_.in_tx || dump_.xa.blocked()) return false;
        const uint64_t at = pack_pos(session_.file, log_pos);
        if (at > pos_) pos_ = at;
        return reaches_target() || (follow_ != nullptr && Clock::now() >= follow_->until);
    }

    bool schema_change(const std::string& schema, const std::string& statement, uint32_t log_pos) {
        const std::string_view start = statement_start(statement, session_.gate);
        if (!starts_with_word(start, "truncate") && !creates_if_missing(start)) {
            stale_catalog(schema, statement, log_pos);
            made_anew(schema, start);
            if (dump_.xa.blocked()) redefines_in_stretch(schema, start);
        }
        settle_tx(pack_pos(session_.file, log_pos));
        session_.binlog.schemas.clear();
        session_.read_at.clear();
        session_.named.clear();
        session_.layouts.clear();
        session_.binlog.tables.clear();
        map_bodies_.clear();
        before_cols_.clear();
        if (starts_with_word(start, "truncate")) {
            std::optional<std::string> name = truncate_target(start, schema, session_.gate);
            if (!name) throw unreadable_truncate(platform::trim_unicode_start(statement));
            const auto [db, table] = split_qualified(*name);
            if (const std::string* member = session_.member(db, table)) {
                (void)layout_for(session_, pool_, *member);
                dump_.tx.push_back(TxEntry{std::make_shared<const std::string>(*member), stream_op::Truncate{}});
                fold_tx(pack_pos(session_.file, log_pos));
            }
        }
        if (dump_.xa.blocked()) return false;
        // Nothing held: the window reads on from after the statement, which
        // commits on its own, as from a passed-over event; the end of the log
        // is reached here, not at the next heartbeat.
        if (bodies_.collapsers.empty() && bodies_.changes.empty()) return pass_over(log_pos);
        pos_ = pack_pos(session_.file, log_pos);
        more_ = pos_ < target_;
        return true;
    }

    // A statement that may redefine a member whose catalog was read after
    // the statement was logged: the changes before it, read under that
    // catalog, may have been given the wrong columns. (The server logs a
    // definition change before another session can read the new one.)
    void stale_catalog(const std::string& schema, const std::string& statement, uint32_t log_pos) const {
        const uint64_t at = pack_pos(session_.file, log_pos);
        for (const auto& [qualifier, table] : named_tables(statement)) {
            const std::string* member = session_.member(qualifier.empty() ? schema : qualifier, table);
            if (!member) continue;
            const auto read = session_.read_at.find(*member);
            // Every change of it read so far carried its column names, and
            // they matched: nothing was given a wrong column.
            const auto named = session_.named.find(*member);
            if (named != session_.named.end() && named->second) continue;
            if (read != session_.read_at.end() && read->second >= at)
                throw redefined(session_.tracked, *member,
                                "the statement " +
                                    wire::walsender::quote_text(platform::trim_unicode_start(statement)) +
                                    " changed it after changes of it were written");
        }
    }

    void redefines_in_stretch(const std::string& schema, std::string_view start) const {
        for (const auto& [qualifier, table] : named_tables(start)) {
            if (const std::string* member = session_.member(qualifier.empty() ? schema : qualifier, table))
                throw redefined_in_stretch(session_.tracked, *member, start, dump_.xa.held.front().xid);
        }
    }

    // CREATE [TEMPORARY] TABLE IF NOT EXISTS: it changes no table that
    // exists, and one that did not was dropped first, which is seen there.
    static bool creates_if_missing(std::string_view start) {
        std::string_view rest = start;
        const auto word = [&](std::string_view w) {
            if (!starts_with_word(rest, w)) return false;
            rest = platform::trim_unicode_start(rest.substr(w.size()));
            return true;
        };
        if (!word("create")) return false;
        (void)word("temporary");
        return word("table") && word("if") && word("not") && word("exists");
    }

    // A member dropped, renamed or created: the rows the destination holds
    // are of a table the source no longer has.
    void made_anew(const std::string& schema, std::string_view start) const {
        std::string_view rest = start;
        const auto word = [&](std::string_view w) {
            if (!starts_with_word(rest, w)) return false;
            rest = platform::trim_unicode_start(rest.substr(w.size()));
            return true;
        };
        std::vector<std::pair<std::string, std::string>> names;
        if (word("drop")) {
            (void)word("temporary");
            if (word("table")) names = named_tables(rest);
        } else if (word("rename")) {
            if (word("table")) names = named_tables(rest);
        } else if (word("create")) {
            if (word("or")) (void)word("replace");
            (void)word("temporary");
            if (word("table")) {
                // The new table's name only: a table it is made like or from stays.
                names = named_tables(rest);
                const bool qualified =
                    names.size() >= 3 && names[2].first == names[0].second && names[2].second == names[1].second;
                names.resize(std::min<size_t>(names.size(), qualified ? 3 : 1));
            }
        }
        for (const auto& [qualifier, table] : names) {
            if (const std::string* member = session_.member(qualifier.empty() ? schema : qualifier, table))
                throw Error::invalid_input(
                    "log_based: " + *member + ": the statement " + wire::walsender::quote_text(start) +
                    " dropped, renamed or created it at the source \u2014 the rows the destination holds are of "
                    "the table as it was, and the log cannot tell which of them the table of now lacks. " +
                    load_afresh(session_.tracked));
        }
    }

    void table_map(std::span<const uint8_t> body) {
        // The log maps a table again before every transaction that writes
        // it: a map byte for byte as the one its id was last given has been
        // read and checked already (a schema statement forgets them all).
        if (body.size() >= 6) {
            const auto seen = map_bodies_.find(table_id_of(body));
            if (seen != map_bodies_.end() && std::ranges::equal(seen->second, body)) return;
        }
        mybinlog::TableMap map = mybinlog::parse_table_map(body);
        const std::string* member = session_.member(map.schema, map.table);
        if (!member) return;
        std::string name = *member;
        auto known = session_.binlog.schemas.find(name);
        bool fetched = false;
        if (known == session_.binlog.schemas.end()) {
            known = session_.binlog.schemas.emplace(name, fetch_schema(pool_, map.schema, map.table)).first;
            // The catalog may already hold a definition that a statement
            // further on in the log made; what the log held when it was read
            // bounds where that statement can be.
            const auto [file, at] = master_position(pool_, session_.position_form);
            session_.read_at.insert_or_assign(name, pack_pos(file, at));
            fetched = true;
        }
        const mybinlog::TableSchema& schema = known->second;
        if (schema.names.size() != map.cols.size())
            throw column_count_mismatch(session_.tracked, name, schema.names.size(), map.cols.size());
        if (const auto bad = mybinlog::map_mismatch(map, schema)) {
            const size_t j = bad->first;
            throw redefined(session_.tracked, name,
                            "column \"" + schema.names[j] + "\" is " +
                                (j < schema.column_types.size() ? schema.column_types[j] : "?") +
                                " in the source catalog, but the binary log wrote it as " + bad->second);
        }
        for (size_t j = 0; j < map.names.size() && j < schema.names.size(); ++j) {
            if (!platform::ascii_iequals(map.names[j], schema.names[j]))
                throw redefined(session_.tracked, name,
                                "the binary log names column " + std::to_string(j + 1) + " \"" + map.names[j] +
                                    "\" where the source catalog has \"" + schema.names[j] + "\"");
        }
        const bool named_now = !map.names.empty();
        session_.named.insert_or_assign(name, fetched ? named_now : session_.named[name] && named_now);
        // Once per catalog read: the destination still takes what it says.
        if (fetched && session_.dest_columns != nullptr) {
            const auto dest = session_.dest_columns->find(name);
            if (dest != session_.dest_columns->end()) {
                if (auto misfit = dest_misfit(schema, dest->second)) throw schema_changed(name, *misfit);
            }
        }
        mybinlog::complete(map, schema);
        // A zero date is NULL there; a column that takes no NULL refuses its row.
        const std::vector<DestColumn>* dest = nullptr;
        if (session_.dest_columns != nullptr) {
            const auto found = session_.dest_columns->find(name);
            if (found != session_.dest_columns->end()) dest = &found->second;
        }
        for (size_t j = 0; j < map.cols.size(); ++j) {
            mybinlog::ColDef& c = map.cols[j];
            c.zero_dates_null = session_.zero_dates_null;
            c.null_refused = false;
            if (dest == nullptr || j >= schema.names.size()) continue;
            for (const DestColumn& d : *dest) {
                if (platform::ascii_iequals(d.name, schema.names[j])) c.null_refused = d.not_null;
            }
        }
        (void)layout_for(session_, pool_, name);
        const uint64_t id = map.table_id;
        names_.insert_or_assign(id, std::make_shared<const std::string>(std::move(name)));
        session_.binlog.tables.insert_or_assign(id, std::move(map));
        before_cols_.erase(id);
        if (body.size() >= 6 && table_id_of(body) == id)
            map_bodies_.insert_or_assign(id, std::vector(body.begin(), body.end()));
    }

    static uint64_t table_id_of(std::span<const uint8_t> body) {
        uint64_t id = 0;
        for (size_t i = 6; i-- > 0;) id = (id << 8) | body[i];
        return id;
    }

    void rows(const BinlogEvent& ev) {
        if (ev.body.size() < 6) throw Error::transfer("mysql binlog: rows event shorter than its table id");
        const uint64_t id = table_id_of(ev.body);
        const auto map = session_.binlog.tables.find(id);
        if (map == session_.binlog.tables.end()) return;
        const TableName table = name_of(id, map->second);
        // The rows go straight into the transaction; a failing event leaves
        // none of its rows there.
        const size_t mark = dump_.tx.size();
        uint64_t weights = 0;
        bool full = false;
        const mybinlog::TableSchema* texts = nullptr;  // whose text columns to check for a NUL character
        if (session_.nul_refused) {
            const auto known = session_.binlog.schemas.find(*table);
            if (known != session_.binlog.schemas.end()) texts = &known->second;
        }
        try {
            (void)mybinlog::read_rows(
                ev.body, ev.type, map->second,
                [&](std::optional<wire::Tuple> before, std::optional<wire::Tuple> after) {
                    if (!full) throw partial_image(*table);
                    if (texts != nullptr) {
                        if (after) refuse_nul(*table, *texts, *after);
                        if (before) refuse_nul(*table, *texts, *before);
                    }
                    // An insert has only its after image, a delete only its before image.
                    StreamOp op = !after    ? StreamOp(stream_op::Delete{std::move(*before)})
                                  : !before ? StreamOp(stream_op::Insert{std::move(*after)})
                                            : StreamOp(stream_op::Update{std::move(*after), std::move(before)});
                    weights = add_sat(weights, weight(op, !changelog_));
                    dump_.tx.push_back(TxEntry{table, std::move(op)});
                },
                before_columns(id, *table, map->second.cols.size()), &full);
        } catch (const mybinlog::ZeroDateCell& zero) {
            dump_.tx.erase(dump_.tx.begin() + static_cast<std::ptrdiff_t>(mark), dump_.tx.end());
            const auto known = session_.binlog.schemas.find(*table);
            const std::vector<std::string> none;
            const std::vector<std::string>& names = known != session_.binlog.schemas.end() ? known->second.names : none;
            const auto tracked = session_.tracked.find(*table);
            const std::vector<std::string>& key = tracked != session_.tracked.end() ? tracked->second : none;
            throw zero_date_refused(*table,
                                    zero.column < names.size() ? names[zero.column] : std::to_string(zero.column + 1),
                                    row_by_key(zero.row, names, key), zero.text);
        } catch (...) {
            dump_.tx.erase(dump_.tx.begin() + static_cast<std::ptrdiff_t>(mark), dump_.tx.end());
            throw;
        }
        bytes_ = add_sat(bytes_, weights);
        dump_.tx_bytes = add_sat(dump_.tx_bytes, weights);
    }

    // Refuses a row image whose text column holds a NUL character.
    void refuse_nul(const std::string& table, const mybinlog::TableSchema& schema, const wire::Tuple& row) const {
        for (size_t j = 0; j < row.size() && j < schema.names.size(); ++j) {
            if (j < schema.binary.size() && schema.binary[j]) continue;
            const wire::CellView cell = row.cell(j);
            if (cell.kind != wire::CellKind::Value) continue;
            if (std::find(cell.bytes.begin(), cell.bytes.end(), uint8_t{0}) == cell.bytes.end()) continue;
            const auto tracked = session_.tracked.find(table);
            const std::vector<std::string> none;
            const std::vector<std::string>& key = tracked != session_.tracked.end() ? tracked->second : none;
            throw nul_refused(table, schema.names[j], row_by_key(row, schema.names, key));
        }
    }

    // The columns a before image is read for. A window that collapses its
    // changes takes only the key of a before image (where the row was; its
    // new image or its deletion says what it becomes), so the rest of that
    // image is passed over unread; a change log keeps whole images.
    std::span<const uint8_t> before_columns(uint64_t id, const std::string& table, size_t columns) {
        if (changelog_) return {};
        const auto known = before_cols_.find(id);
        if (known != before_cols_.end()) return known->second;
        const auto layout = session_.layouts.find(table);
        if (layout == session_.layouts.end() || layout->second->columns.size() != columns) return {};
        std::vector<uint8_t> read(columns, 0);
        for (const size_t k : layout->second->key_idx) {
            if (k >= columns) return {};
            read[k] = 1;
        }
        return before_cols_.emplace(id, std::move(read)).first->second;
    }

    // One shared name per table map, not one per rows event.
    TableName name_of(uint64_t id, const mybinlog::TableMap& map) {
        const auto it = names_.find(id);
        if (it != names_.end()) return it->second;
        const std::string* member = session_.member(map.schema, map.table);
        auto name = std::make_shared<const std::string>(member ? *member : map.schema + "." + map.table);
        names_.emplace(id, name);
        return name;
    }

    BinlogDump& dump_;
    MySession& session_;
    const platform::MyPool& pool_;
    uint64_t from_;
    uint64_t target_;
    uint64_t pos_;
    uint64_t budget_;
    bool changelog_;
    const BinlogFollow* follow_;
    uint64_t bytes_;
    bool more_ = false;
    bool partial_ = false;
    bool waits_ = false;
    uint64_t last_commit_ = 0;
    Bodies bodies_;
    std::unordered_map<uint64_t, TableName> names_;
    // Per table id, the map event it was last given, as read.
    std::unordered_map<uint64_t, std::vector<uint8_t>> map_bodies_;
    // Per table id, the columns its before images are read for (its key).
    std::unordered_map<uint64_t, std::vector<uint8_t>> before_cols_;
};

}  // namespace

Error silent_dump() {
    return Error::transfer("mysql binlog: no event and no heartbeat for " + std::to_string(kEventSilenceSecs) +
                           "s \u2014 the stream asks the server for a heartbeat every " +
                           std::to_string(kHeartbeatSecs) +
                           "s, so this is a peer that is gone rather than a source that is quiet (half-open "
                           "socket: NAT or firewall reaped the flow, or the host vanished without closing). "
                           "Re-run: the drain resumes from its stored position.");
}

void drain_tx(TxEntries& buffer, bool changelog, const MySession& session, Bodies& bodies, uint64_t commit) {
    TxEntries entries = std::move(buffer);
    buffer.clear();
    bodies.add(
        std::move(entries), changelog,
        [&](const std::string& table) -> std::shared_ptr<const Layout> {
            const auto it = session.layouts.find(table);
            return it == session.layouts.end() ? nullptr : it->second;
        },
        commit);
}

DrainOutcome drain_binlog(BinlogDump& dump, MySession& session, const platform::MyPool& pool, uint64_t from,
                          uint64_t target, uint64_t max_secs, uint64_t budget, bool changelog,
                          const platform::Interrupt* apply_gone, const BinlogFollow* follow) {
    if (dump.ended)
        throw Error::transfer(
            "mysql binlog: the server ended the binlog dump \u2014 this session cannot read another window; "
            "re-run to resume from the stored position");
    const std::optional<Clock::time_point> deadline = run::deadline_after(max_secs);
    const int stop_fd = shutdown::stop_fd();
    const int gone_fd = apply_gone != nullptr ? apply_gone->fd() : -1;
    platform::WatchReceiver* applied = follow != nullptr ? follow->applied : nullptr;
    // While following, an applied window may let this one be sealed.
    const int applied_fd = applied != nullptr ? applied->signal_fd() : -1;
    Window w(dump, session, pool, from, target, budget, changelog, follow);
    for (;;) {
        if (shutdown::stop_requested()) break;
        // Nothing more can be applied: the window is dropped, even inside a transaction.
        if (apply_gone != nullptr && apply_gone->fired()) break;
        // Nothing is read past a prepare whose outcome the log does not show.
        if (dump.xa.awaited && !await_outcome(dump.xa, pool, w.wait_until(), stop_fd, gone_fd)) {
            w.give_up();
            break;
        }
        // The time limit never ends a window inside a transaction (or behind
        // a held one): the window reads on to its commit, so that a
        // transaction that takes longer than the limit to read still lands
        // in one window.
        const bool inside = dump.in_tx || !dump.tx.empty() || dump.xa.blocked();
        const bool timed = deadline && !inside;
        if (timed && Clock::now() > *deadline) break;
        std::optional<Clock::time_point> idle_at = timed ? deadline : std::nullopt;
        if (!inside) {
            // Cleared before the applied position is read, so that a window
            // applied after the read still wakes the wait.
            if (applied != nullptr) applied->clear_signal();
            const std::optional<Clock::time_point> wake = w.wake_at();
            if (wake && (!idle_at || *wake < *idle_at)) idle_at = wake;
        }
        const Clock::time_point silent_at = Clock::now() + std::chrono::seconds(kEventSilenceSecs);
        const wire::MyBinlogRead r =
            dump.wire.read_binlog_event(silent_at, idle_at, stop_fd, gone_fd, w.awaits_apply() ? applied_fd : -1);
        if (r.status == wire::MyEventStatus::Idle) {
            if (!inside && w.idle()) break;
            continue;  // the checks above decide
        }
        if (r.status == wire::MyEventStatus::Silent) throw silent_dump();
        if (r.status == wire::MyEventStatus::End) {
            dump.ended = true;
            break;
        }
        if (w.event(r.event)) break;
    }
    return std::move(w).seal();
}

}  // namespace quarry::logbased::mysource
