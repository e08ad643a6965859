/*
 * Tracks prepared XA transactions through a dump, with all that lasts between calls kept in one
 * XaState. open_group notes what kind of group begins, and close_group or xa_commits then reads
 * how that group ends. While a transaction is held, commits behind it queue through
 * add_to_stretch; release takes the held one out, and fold_stretch drains the queue in order.
 * Alongside this, first_listed compares the held transactions with the server's list, and
 * await_outcome repeats that check until none is listed or the wait is cut short.
 */
#include "core/logbased/binlog_xa.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/common/progress.h"
#include "core/common/shutdown.h"
#include "core/logbased/binlog_drain.h"
#include "core/logbased/binlog_refusals.h"
#include "core/logbased/mysource.h"
#include "core/wire/my/mybinlog.h"
#include "core/wire/pg/pgmsg.h"
#include "platform/ascii.h"
#include "platform/my_pool.h"
#include "platform/utf8.h"

namespace quarry::logbased::mysource {

namespace {

using wire::mybinlog::Xid;
using Clock = std::chrono::steady_clock;

// The number must fill the cell: "12x" parses as 12 but stops before the "x", so it gives none, as
// do an empty cell, a leading blank and a value beyond int64.
std::optional<int64_t> whole(const std::optional<std::string>& cell) {
    if (!cell) return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
    if (ec != std::errc() || end != cell->data() + cell->size()) return std::nullopt;
    return v;
}

std::vector<Xid> listed_now(const XaState& xa, const platform::MyPool& pool) {
    return xa.listed ? xa.listed() : prepared_xas(pool);
}

}  // namespace

bool XaState::open_group(std::span<const uint8_t> body) {
    namespace flag = wire::mybinlog::gtid_flag;
    wire::mybinlog::MariaGtid g = wire::mybinlog::parse_maria_gtid(body);
    // Reset first, so a group without an xid does not inherit the kind of the one before.
    // group_xid keeps its old value then and means something only while group is not None.
    group = XaGroup::None;
    if (g.xid) {
        group = (g.flags & flag::kPreparedXa) != 0 ? XaGroup::Prepared : XaGroup::Completed;
        group_xid = std::move(*g.xid);
    }
    return (g.flags & flag::kStandalone) == 0;
}

wire::mybinlog::XaPrepare XaState::close_group(std::span<const uint8_t> body) {
    if (group != XaGroup::Prepared) throw wire::mybinlog::unhandled(38);
    wire::mybinlog::XaPrepare p = wire::mybinlog::parse_xa_prepare(body);
    // Cleared before the xids are compared, so one prepared group accepts one XA_PREPARE event,
    // even when the comparison throws.
    group = XaGroup::None;
    if (p.xid != group_xid)
        throw Error::transfer("mysql binlog: an XA_PREPARE event names the xid " + wire::mybinlog::xid_text(p.xid) +
                              " in the group of " + wire::mybinlog::xid_text(group_xid) +
                              " \u2014 the stream is damaged");
    return p;
}

std::optional<HeldXa> XaState::release(const Xid& xid) {
    const auto it = std::find_if(held.begin(), held.end(), [&](const HeldXa& h) { return h.xid == xid; });
    if (it == held.end()) return std::nullopt;
    // An xid used again is another transaction, whose wait is reported anew.
    std::erase(announced, xid);
    HeldXa out = std::move(*it);
    // Erasing in place keeps the rest in the order of their prepares, which first_listed and
    // first_settled go by.
    held.erase(it);
    return out;
}

void XaState::add_to_stretch(TxEntries& entries, uint64_t commit, bool changelog) {
    uint64_t bytes = 0;
    // Weighed before the move below, which takes the entries away.
    for (const TxEntry& e : entries) bytes = add_sat(bytes, weight(e.op, !changelog));
    stretch_bytes = add_sat(stretch_bytes, bytes);
    stretch.push_back(StretchTx{std::move(entries), commit});
    // A moved-from container is valid but not promised to be empty, so it is emptied explicitly
    // for reuse.
    entries.clear();
}

std::vector<Xid> xids_of(std::span<const std::vector<std::optional<std::string>>> rows) {
    std::vector<Xid> out;
    for (const auto& row : rows) {
        const std::optional<int64_t> format = row.size() > 0 ? whole(row[0]) : std::nullopt;
        const std::optional<int64_t> gtrid = row.size() > 1 ? whole(row[1]) : std::nullopt;
        const std::optional<int64_t> bqual = row.size() > 2 ? whole(row[2]) : std::nullopt;
        const std::string* data = row.size() > 3 && row[3] ? &*row[3] : nullptr;
        // The signs are checked before the casts, and two non-negative int64 values cannot
        // overflow a uint64 sum. One bad row refuses the whole list, since a dropped row would
        // make a prepared transaction look finished.
        if (!format || !gtrid || !bqual || data == nullptr || *gtrid < 0 || *bqual < 0 ||
            static_cast<uint64_t>(*gtrid) + static_cast<uint64_t>(*bqual) != data->size())
            throw Error::transfer("XA RECOVER: the server answered a row this reader cannot take apart");
        Xid xid;
        xid.format_id = static_cast<int32_t>(*format);
        // The data is both parts run together: lengths 3 and 2 with "abcde" give "abc" and "de".
        // With a second length of 0, the next substr starts at the end and yields an empty part.
        xid.gtrid = data->substr(0, static_cast<size_t>(*gtrid));
        xid.bqual = data->substr(static_cast<size_t>(*gtrid));
        out.push_back(std::move(xid));
    }
    return out;
}

std::vector<Xid> prepared_xas(const platform::MyPool& pool) {
    std::vector<platform::MyTextRow> rows;
    try {
        rows = pool_query(pool)("XA RECOVER");
    } catch (const platform::MyError& e) {
        throw Error::transfer(std::string("XA RECOVER: ") + e.what());
    }
    return xids_of(rows);
}

std::optional<Xid> first_listed(XaState& xa, const platform::MyPool& pool) {
    if (!xa.blocked()) return std::nullopt;
    const std::vector<Xid> listed = listed_now(xa, pool);
    std::optional<Xid> first;
    // The loop runs on after the first match, because each listed transaction needs its mark. The
    // mark is not taken back when the server drops the transaction; first_settled relies on that.
    for (HeldXa& h : xa.held) {
        if (std::find(listed.begin(), listed.end(), h.xid) == listed.end()) continue;
        h.listed = true;
        if (!first) first = h.xid;
    }
    return first;
}

void await_xa(XaState& xa, std::optional<Xid> xid) {
    xa.awaited = std::move(xid);
    if (!xa.awaited || std::find(xa.announced.begin(), xa.announced.end(), *xa.awaited) != xa.announced.end())
        return;
    // Recorded even when a stop suppresses the notice. Waits that alternate between A, B and A
    // again give two notices, not three.
    xa.announced.push_back(*xa.awaited);
    // A stopping call says nothing of a wait it will not make.
    if (!shutdown::stop_requested()) progress::warn_or_note(xa_wait_notice(*xa.awaited), true);
}

const HeldXa* first_settled(const XaState& xa) {
    for (const HeldXa& h : xa.held)
        if (h.listed || (xa.checkpoint != 0 && h.file < xa.checkpoint)) return &h;
    return nullptr;
}

void fold_stretch(XaState& xa, bool changelog, MySession& session, const platform::MyPool& pool, Bodies& bodies) {
    const std::string* last = nullptr;
    // Layouts are fetched for the whole stretch before anything is drained, so a failure here
    // leaves the stretch intact. Only runs of one table are skipped: A, A, B, A makes three
    // lookups.
    for (const StretchTx& t : xa.stretch) {
        for (const TxEntry& e : t.entries) {
            if (last != nullptr && *last == *e.table) continue;
            (void)layout_for(session, pool, *e.table);
            last = e.table.get();
        }
    }
    for (StretchTx& t : xa.stretch) drain_tx(t.entries, changelog, session, bodies, t.commit);
    xa.stretch.clear();
    xa.stretch_bytes = 0;
}

bool xa_commits(std::string_view statement, Gate gate) {
    const std::string_view start = statement_start(statement, gate);
    // Both words must match whole, in either case; "XA END 'a'" passes this test but neither of
    // the next two, and is refused.
    if (starts_with_word(start, "xa")) {
        const std::string_view rest = platform::trim_unicode_start(start.substr(2));
        if (starts_with_word(rest, "commit")) return true;
        if (starts_with_word(rest, "rollback")) return false;
    }
    throw Error::transfer("mysql binlog: the group of an XA transaction's outcome holds " +
                          wire::walsender::quote_text(platform::trim_unicode_start(statement)) +
                          " instead of its XA COMMIT or XA ROLLBACK. Refusing rather than guessing which it was. "
                          "Please report the statement text.");
}

bool await_outcome(XaState& xa, const platform::MyPool& pool, std::optional<Clock::time_point> until, int stop_fd,
                   int gone_fd) {
    for (;;) {
        // The list is asked before the deadline is looked at, so a call without `until` still gets
        // one check.
        const std::optional<Xid> still = first_listed(xa, pool);
        if (!still) {
            xa.awaited.reset();
            return true;
        }
        // The listed transaction can differ from round to round, so `awaited` is renewed each
        // time; it stays set when the wait returns false.
        await_xa(xa, still);
        if (!until || shutdown::stop_requested()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= *until) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count();
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {gone_fd, POLLIN, 0}};
        // The cast above rounds down, so 1 is added: with 0.4 ms left, poll sleeps 1 ms instead of
        // spinning on 0. With 1200 ms left it sleeps 500. Taking the minimum in 64 bits keeps a
        // distant deadline from overflowing int.
        const int woken = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left + 1, kXaPollMillis)));
        // A timeout (0) or an interrupted poll (-1) goes round again, where the stop request and
        // the deadline are checked anew.
        if (woken > 0) return false;
    }
}

std::string xa_wait_notice(const Xid& xid) {
    return "the follow waits for the outcome of the prepared XA transaction " + wire::mybinlog::xid_text(xid) +
           ", which changed a followed table: the binary log does not show its XA COMMIT or XA ROLLBACK yet, so "
           "nothing from its XA PREPARE on is applied until it does; a call that ends first keeps its position "
           "before that XA PREPARE, and the next call reads on from there";
}

// Built and returned, not thrown: raising it is left to the caller.
Error redefined_in_stretch(const KeyMap& members, const std::string& member, std::string_view statement,
                           const Xid& xid) {
    return Error::invalid_input(
        "log_based: " + member + ": the statement " + wire::walsender::quote_text(statement) +
        " changed its definition after the XA PREPARE of the transaction " + wire::mybinlog::xid_text(xid) +
        " and before that transaction's outcome; what lies between is applied as one at that outcome, and cannot "
        "be across a change of a followed table's definition. " +
        load_afresh(members));
}

// The text says the position stays before the prepare, so a caller must not have saved a later one
// when raising this.
Error outcome_lost(const KeyMap& members, const Xid& xid) {
    return Error::invalid_input(
        "log_based: " + members_text(members) + ": the XA transaction " + wire::mybinlog::xid_text(xid) +
        " was prepared with changes of a followed table, and the server no longer lists it as prepared (XA "
        "RECOVER), yet the binary log shows neither its XA COMMIT nor its XA ROLLBACK: what became of it cannot be "
        "told, and the position stays before it. Clear the follow's quarry state on the destination and re-run, "
        "which loads its tables afresh.");
}

}  // namespace quarry::logbased::mysource
