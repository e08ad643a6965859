#include "core/logbased/binlog_xa_scan.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/logbased/binlog_drain.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/binlog_statement.h"
#include "core/logbased/mysource.h"
#include "core/wire/my/mybinlog.h"
#include "core/wire/my/mywire.h"
#include "platform/cancel.h"
#include "platform/cancel_check.h"
#include "platform/my_pool.h"

namespace quarry::logbased::mysource {

namespace {

using wire::mybinlog::Xid;
using Clock = std::chrono::steady_clock;

// The number a binlog file name carries, for telling which of two files
// comes first; the names themselves where neither carries one.
bool file_before(const std::string& a, const std::string& b) {
    const uint64_t na = pack_pos(a, 0) >> 32;
    const uint64_t nb = pack_pos(b, 0) >> 32;
    if (na == 0 && nb == 0) return a < b;
    return na < nb;
}

// Reads the log from (`file`, `position`) on a dump of the load's own,
// handing each event to `take` until it returns true; `idle_at`: when a
// wait for the next event ends the read (none: the end of the stream fails).
// False when the read ended idle.
bool read_log(const LoadScan& scan, const std::string& file, uint32_t position,
              const std::function<bool(std::span<const uint8_t>)>& take, std::optional<Clock::time_point> idle_at,
              const platform::CancelToken& cancel) {
    wire::MyWire dump = myrun::open_side_dump(scan.source_url, scan.replica_key, "xa", file, position, cancel);
    for (;;) {
        const wire::MyBinlogRead r =
            dump.read_binlog_event(Clock::now() + std::chrono::seconds(kEventSilenceSecs), idle_at, -1);
        if (r.status == wire::MyEventStatus::Idle) return false;
        if (r.status == wire::MyEventStatus::Silent) throw silent_dump();
        if (r.status == wire::MyEventStatus::End)
            throw Error::transfer("log_based: the server ended the binary log dump from " + file +
                                  " while a first load read it; re-run");
        if (r.status == wire::MyEventStatus::Event && take(r.event)) return true;
    }
}

// The same, where a file the read needs that the server purges meanwhile
// fails the load with what happened.
bool read_needed(const LoadScan& scan, const std::string& file, uint32_t position,
                 const std::function<bool(std::span<const uint8_t>)>& take,
                 std::optional<Clock::time_point> idle_at, const platform::CancelToken& cancel) {
    try {
        return read_log(scan, file, position, take, idle_at, cancel);
    } catch (const Error& e) {
        if (std::optional<Error> purged = purged_under_load(e, scan.pool, file, cancel)) throw *purged;
        throw;
    }
}

// The server's binary log files and their sizes, in order.
std::vector<std::pair<std::string, uint32_t>> log_files(const platform::MyPool& pool,
                                                        const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    std::vector<std::pair<std::string, uint32_t>> out;
    try {
        for (const platform::MyTextRow& row : pool.acquire(check)->query("SHOW BINARY LOGS", check)) {
            if (row.size() < 2 || !row[0] || !row[1]) continue;
            out.emplace_back(*row[0], static_cast<uint32_t>(std::stoull(*row[1])));
        }
    } catch (const platform::MyError& e) {
        throw Error::transfer(std::string("SHOW BINARY LOGS: ") + e.what());
    } catch (const std::exception&) {
        throw Error::transfer("SHOW BINARY LOGS: the server answered a size that is no number");
    }
    return out;
}

// A transaction whose prepare the log read does not show; `ended`: those
// whose outcome it shows after the load's position.
PreparedAtLoad untold(const Xid& xid, std::span<const Xid> ended) {
    return PreparedAtLoad{xid, 0, {}, std::find(ended.begin(), ended.end(), xid) != ended.end()};
}

// Looks for the prepares of `unseen` (listed by the server, prepared before
// the stretch that starts at `from`) in the files before it, the latest
// first, into `log`. A transaction found nowhere, or whose file the server
// purges meanwhile, goes in with no start. `ended`: those whose outcome the
// stretch shows after the load's position.
void look_back(const LoadScan& scan, const std::string& from, std::vector<Xid> unseen, std::span<const Xid> ended,
               LoadLog& log, const platform::CancelToken& cancel) {
    const std::vector<std::pair<std::string, uint32_t>> files = log_files(scan.pool, cancel);
    auto at = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == from; });
    while (!unseen.empty() && at != files.begin() && at != files.end()) {
        --at;
        const auto& [file, size] = *at;
        XaLedger ledger(file, unseen, scan.session);
        const uint64_t end = pack_pos(file, size);
        try {
            (void)read_log(scan, file, 4, [&](std::span<const uint8_t> raw) { return ledger.event(raw, end, end); },
                           std::nullopt, cancel);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Cancelled || !purged_under_load(e, scan.pool, file, cancel)) throw;
            break;
        }
        log.redefined = std::max(log.redefined, ledger.redefined());
        const std::vector<Xid> still = ledger.unseen();
        for (const PreparedAtLoad& p : ledger.unsettled()) {
            if (std::find(unseen.begin(), unseen.end(), p.xid) == unseen.end()) continue;
            PreparedAtLoad found = p;
            found.ended = std::find(ended.begin(), ended.end(), p.xid) != ended.end();
            log.prepared.push_back(std::move(found));
        }
        // The file shows those not left unseen: prepared there (above), or
        // ended there, which leaves the prepare of the one listed untold.
        std::erase_if(unseen, [&](const Xid& x) {
            if (std::find(still.begin(), still.end(), x) != still.end()) return false;
            const bool placed = std::any_of(ledger.unsettled().begin(), ledger.unsettled().end(),
                                            [&](const PreparedAtLoad& p) { return p.xid == x; });
            if (!placed) log.prepared.push_back(untold(x, ended));
            return true;
        });
    }
    for (const Xid& x : unseen) log.prepared.push_back(untold(x, ended));
}

}  // namespace

BinlogEvent DumpFraming::split(std::span<const uint8_t> raw) {
    if (raw.size() >= kEventHeaderBytes && raw[4] == event_type::kFormatDescription) {
        checksum_ = announced_checksum(raw);
        announced_ = true;
    } else if (!announced_ && raw.size() >= kEventHeaderBytes && raw[4] == event_type::kRotate) {
        // The rotation that opens the dump is framed as the server's setting is.
        checksum_ = has_crc_trailer(raw) ? Checksum::Crc32 : Checksum::None;
    }
    return split_event(raw, checksum_);
}

XaLedger::XaLedger(std::string file, std::span<const Xid> watched, const MySession& session)
    : file_(std::move(file)),
      session_(session),
      watched_(watched.begin(), watched.end()),
      seen_(watched.size(), false) {}

bool XaLedger::event(std::span<const uint8_t> raw, uint64_t at, uint64_t until) {
    const BinlogEvent ev = framing_.split(raw);
    // The dump's opening rotation and format description carry no position
    // of their own (or one in the file they open): neither ends the stretch.
    const uint64_t end = ev.log_pos == 0 ? 0 : pack_pos(file_, ev.log_pos);
    if (end > until) return true;
    const bool before = end <= at;
    switch (ev.type) {
        case event_type::kRotate: {
            std::string next = wire::mybinlog::parse_rotate(ev.body).second;
            if (!next.empty()) file_ = std::move(next);
            break;
        }
        case event_type::kBinlogCheckpoint:
            if (before) checkpoint_ = wire::mybinlog::parse_checkpoint(ev.body);
            break;
        case event_type::kMariaGtid: {
            namespace flag = wire::mybinlog::gtid_flag;
            wire::mybinlog::MariaGtid g = wire::mybinlog::parse_maria_gtid(ev.body);
            group_.reset();
            if (!g.xid) break;
            if ((g.flags & flag::kPreparedXa) != 0) {
                const uint32_t size = static_cast<uint32_t>(std::min<size_t>(raw.size(), ev.log_pos));
                group_ = PreparedAtLoad{std::move(*g.xid), pack_pos(file_, ev.log_pos - size), {}, false};
            } else if (before) {
                std::erase_if(unsettled_, [&](const PreparedAtLoad& p) { return p.xid == *g.xid; });
                for (size_t i = 0; i < watched_.size(); ++i)
                    if (watched_[i] == *g.xid) seen_[i] = true;
            } else {
                for (PreparedAtLoad& p : unsettled_)
                    if (p.xid == *g.xid) p.ended = true;
                ended_.push_back(std::move(*g.xid));
            }
            break;
        }
        case event_type::kTableMap:
            if (group_) table_map(ev.body);
            break;
        case event_type::kQuery: query(ev.body, before ? end : 0); break;
        case event_type::kXaPrepare: {
            // A MySQL server's XA PREPARE is no MariaDB group's: its
            // transactions are not followed, and the follow refuses them.
            const wire::mybinlog::XaPrepare p = wire::mybinlog::parse_xa_prepare(ev.body);
            if (group_ && p.xid == group_->xid && !p.one_phase) {
                for (size_t i = 0; i < watched_.size(); ++i)
                    if (watched_[i] == p.xid) seen_[i] = true;
                if (before) unsettled_.push_back(std::move(*group_));
            }
            group_.reset();
            break;
        }
        default: break;
    }
    return end != 0 && end >= until;
}

void XaLedger::table_map(std::span<const uint8_t> body) {
    const wire::mybinlog::TableMap map = wire::mybinlog::parse_table_map(body);
    if (const std::string* member = session_.member(map.schema, map.table)) touched(*member);
}

void XaLedger::query(std::span<const uint8_t> body, uint64_t end) {
    const auto [schema, statement] = wire::mybinlog::parse_query(body);
    // Inside a prepared group, a write logged as a statement names the
    // tables it may write; outside one, a statement that may redefine a
    // followed table marks where it ends.
    const bool write = group_ && writes_rows(statement, session_.gate);
    const bool ddl = !group_ && end != 0 && query_verb(statement, session_.gate) == QueryVerb::Ddl;
    if (!write && !ddl) return;
    for (const auto& [qualifier, table] : named_tables(statement)) {
        const std::string* member = session_.member(qualifier.empty() ? schema : qualifier, table);
        if (member == nullptr) continue;
        if (write) touched(*member);
        if (ddl) redefined_ = end;
    }
}

void XaLedger::touched(const std::string& member) {
    if (std::find(group_->members.begin(), group_->members.end(), member) == group_->members.end())
        group_->members.push_back(member);
}

std::vector<Xid> XaLedger::unseen() const {
    std::vector<Xid> out;
    for (size_t i = 0; i < watched_.size(); ++i)
        if (!seen_[i]) out.push_back(watched_[i]);
    return out;
}

LoadLog prepared_at_load(const LoadScan& scan, std::pair<std::string, uint32_t> at,
                         std::pair<std::string, uint32_t> until, std::span<const Xid> listed,
                         const platform::CancelToken& cancel) {
    const uint64_t at_pos = pack_pos(at.first, at.second);
    const uint64_t until_pos = std::max(at_pos, pack_pos(until.first, until.second));
    std::string from = at.first;
    for (;;) {
        XaLedger ledger(from, listed, scan.session);
        (void)read_needed(scan, from, 4,
                          [&](std::span<const uint8_t> raw) { return ledger.event(raw, at_pos, until_pos); },
                          std::nullopt, cancel);
        const std::string& checkpoint = ledger.checkpoint();
        if (checkpoint.empty())
            throw Error::transfer("log_based: the binary log from " + from + " up to the load's position (" + at.first +
                                  ", " + std::to_string(at.second) +
                                  ") names no binlog checkpoint, so which XA transactions were being prepared "
                                  "there cannot be told; re-run");
        // Recovery would start in an earlier file: the stretch starts there.
        if (file_before(checkpoint, from)) {
            from = checkpoint;
            continue;
        }
        LoadLog log{ledger.unsettled(), ledger.redefined()};
        if (std::vector<Xid> unseen = ledger.unseen(); !unseen.empty())
            look_back(scan, from, std::move(unseen), ledger.ended(), log, cancel);
        return log;
    }
}

void read_outcomes(const LoadScan& scan, std::pair<std::string, uint32_t> from, std::span<PreparedAtLoad> awaited,
                   Clock::time_point deadline, const platform::CancelToken& cancel) {
    const auto waiting = [&] {
        return std::any_of(awaited.begin(), awaited.end(), [](const PreparedAtLoad& p) { return !p.ended; });
    };
    if (!waiting()) return;
    DumpFraming framing;
    const auto take = [&](std::span<const uint8_t> raw) {
        const BinlogEvent ev = framing.split(raw);
        if (ev.type != event_type::kMariaGtid) return false;
        const wire::mybinlog::MariaGtid g = wire::mybinlog::parse_maria_gtid(ev.body);
        if (!g.xid || (g.flags & wire::mybinlog::gtid_flag::kPreparedXa) != 0) return false;
        for (PreparedAtLoad& p : awaited)
            if (p.xid == *g.xid) p.ended = true;
        return !waiting();
    };
    (void)read_needed(scan, from.first, from.second, take, deadline, cancel);
}

std::optional<Error> purged_under_load(const Error& e, const platform::MyPool& pool, std::string_view file,
                                       const platform::CancelToken& cancel) {
    // ER_MASTER_FATAL_ERROR_READING_BINLOG, as the engine's client words an ERR packet.
    constexpr std::string_view kFatal = "mysql [1236]: ";
    const std::string_view text = e.message();
    const size_t at = text.find(kFatal);
    if (e.kind() == ErrorKind::Cancelled || at == std::string_view::npos) return std::nullopt;
    std::vector<std::pair<std::string, uint32_t>> files;
    try {
        files = log_files(pool, cancel);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == file; })) return std::nullopt;
    return Error::transfer("log_based: the binary log file " + std::string(file) +
                           ", which this first load had to read, was purged (PURGE BINARY LOGS, or the server's "
                           "binlog retention) while the load was reading the log; the server said: " +
                           std::string(text.substr(at + kFatal.size())) +
                           ". Nothing was loaded. Run again: the next call reads the binary log the server holds "
                           "then.");
}

}  // namespace quarry::logbased::mysource
