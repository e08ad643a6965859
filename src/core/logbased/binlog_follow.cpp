/*
 * Reads a MySQL or MariaDB binary log from a stored watermark and passes its changes on in
 * windows. drain_windows drives this: it checks the server and the position first, opens a dump on
 * a connection of its own, wraps it in BinlogSource and leaves the looping to run::follow_windows.
 * Ordinary queries go through the pool, because a connection that streams a dump takes no more
 * statements. A watermark is one 64-bit number with the file number in the high 32 bits and the
 * byte position in the low 32, so a plain comparison orders positions.
 */
#include "core/logbased/binlog_follow.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/progress_counters.h"
#include "core/common/run_context.h"
#include "core/common/shutdown.h"
#include "core/common/stderr.h"
#include "core/logbased/binlog_drain.h"
#include "core/logbased/binlog_xa.h"
#include "core/logbased/change_source.h"
#include "core/logbased/myrun.h"
#include "core/logbased/mysource.h"
#include "core/logbased/sizing.h"
#include "platform/my_pool.h"
#include "platform/sleep.h"

namespace quarry::logbased::myrun {

namespace {

using Clock = std::chrono::steady_clock;

// The dump's writes may wait on a window channel that a slow apply keeps
// full; the server must not drop the dump meanwhile.
constexpr std::string_view kDumpWriteTimeout = "SET @@session.net_write_timeout = 86400";

// Shared by drain_windows and open_side_dump. fetch_add gives concurrent callers different values,
// which feed the low bits of the server id; a server ends a running dump when another replica
// connects with the same id.
std::atomic<uint32_t> NEXT{0};

// 32-bit FNV-1a: the product wraps modulo 2^32 by design. The cast to uint8_t matters, since a
// signed char above 0x7F would otherwise sign-extend and flip the upper 24 bits of the hash.
uint32_t fnv1a(std::string_view key) noexcept {
    uint32_t h = 0x811C9DC5u;
    for (char c : key) h = (h ^ static_cast<uint8_t>(c)) * 0x01000193u;
    return h;
}

// The nanoseconds within the current second, so the result is below 1,000,000,000 and fits 32
// bits. A clock set before the epoch gives 0 rather than a negative remainder cast to unsigned.
uint32_t wall_nanos() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

// Lets MyError through, because its two callers treat a failure differently: drain_windows turns
// it into a transfer error, while report_retention drops its report.
std::vector<platform::MyTextRow> binary_logs(const platform::MyPool& pool, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    return pool.acquire(check)->query("SHOW BINARY LOGS", check);
}

// The algorithm of the events the dump sends before its first FORMAT_DESCRIPTION.
Checksum server_checksum(const platform::MyPool& pool, const platform::CancelToken& cancel) {
    std::vector<platform::MyTextRow> rows;
    const platform::CancelCheck check = platform::check_of(cancel);
    try {
        rows = pool.acquire(check)->query("SELECT @@global.binlog_checksum", check);
    } catch (const platform::MyError& e) {
        throw Error::transfer(std::string("SELECT @@global.binlog_checksum: ") + e.what());
    }
    // A missing row, a row without cells and a NULL all become an empty name here, so the cell is
    // not dereferenced unless it holds a value.
    const std::string value = !rows.empty() && !rows[0].empty() && rows[0][0] ? *rows[0][0] : std::string();
    if (const std::optional<Checksum> c = checksum_named(value)) return *c;
    throw Error::transfer("log_based: binlog_checksum=" + value +
                          " is neither CRC32 nor NONE \u2014 the binlog events cannot be framed");
}

// From the server's list of its binary logs, `listed` when the caller has
// read it already.
void report_retention(const platform::MyPool& pool, const platform::CancelToken& cancel, const std::string& resume,
                      std::optional<std::vector<platform::MyTextRow>> listed) {
    // Owns the rows for the rest of the function; `names` below points into them, so they must not
    // be changed or moved once it is filled.
    std::vector<platform::MyTextRow> rows;
    if (listed) {
        rows = std::move(*listed);
    } else {
        try {
            rows = binary_logs(pool, cancel);
        } catch (const platform::MyError&) {
            return;  // a report, never a reason to stop
        }
    }
    std::vector<const std::string*> names;
    uint64_t bytes = 0;
    for (const platform::MyTextRow& row : rows) {
        if (!row.empty() && row[0]) names.push_back(&*row[0]);
        if (row.size() > 1 && row[1]) {
            // A size that does not parse adds nothing to the sum, while its file still counts as
            // retained.
            if (const std::optional<uint64_t> n = run::parse_whole(*row[1])) bytes += *n;
        }
    }
    // The server lists its logs oldest first, so the index of the resume file is also the number
    // of older files. With files 5, 6 and 7 and a resume from 6, `at` is 1; a resume from 5 gives
    // 0, the purge edge.
    size_t at = 0;
    while (at < names.size() && *names[at] != resume) ++at;
    // A resume file that is not in the list ends the report quietly; refusing such a position is
    // the job of drain_windows, before it calls this.
    if (at == names.size()) return;
    progress::gauge("binlog.retention", {{"resume_file", resume},
                                         {"files_retained", std::to_string(names.size())},
                                         {"files_before_ours", std::to_string(at)},
                                         {"retained_bytes", std::to_string(bytes)},
                                         {"at_purge_edge", at == 0 ? "true" : "false"}});
    // A sole file is both the oldest and the current one, so being at index 0 is then no sign of
    // falling behind.
    if (at == 0 && names.size() != 1) {
        progress::warn_or_note(
            "binlog retention: this pipeline resumes from " + resume +
                ", which is the OLDEST binlog the server still has (" + std::to_string(names.size()) +
                " retained). The next rotation plus purge takes the position out from under it, and the "
                "recovery from that is a full re-bootstrap, not a retry. Either drain more often or raise the "
                "server's retention (binlog_expire_logs_seconds) above the longest gap between runs.",
            true);
    }
}

// The binary log as a change source: a dump of its own read in windows of at
// most the road's fixed time. Nothing is confirmed to the server, which
// keeps its log by its own retention: the stored watermarks are the only
// record of how far the group has read.
class BinlogSource final : public run::ChangeSource {
public:
    // Keeps references to `in`, `dump` and `pool`, which must outlive the source. The session is
    // set up completely here, members and server facts included, before the first window is
    // drained.
    BinlogSource(const FollowInputs& in, mysource::BinlogDump& dump, const platform::MyPool& pool,
                 const std::string& resume_file, const mysource::ServerFacts& server,
                 std::optional<mysource::BinlogFollow> follow)
        : in_(in), dump_(dump), pool_(pool), session_(resume_file), follow_(follow) {
        for (const MyCtx& m : in.members) session_.track(m.qualified, m.keys);
        session_.fold_case = server.fold_case;
        session_.zero_dates_null = in.zero_dates_null;
        session_.nul_refused = in.nul_refused;
        session_.gate = mysource::server_gate(server.version);
        session_.position_form = server.position_form;
        session_.dest_columns = in.dest_columns;
    }

    // Session and dump are members, so their state carries over from one window to the next. The
    // follow settings are passed by pointer to the copy held here, or as null when there is no
    // follow time.
    DrainOutcome next_window(uint64_t from, uint64_t target, const platform::Interrupt* apply_gone) override {
        return mysource::drain_binlog(dump_, session_, pool_, from, target, in_.window_secs, in_.budget, in_.changelog,
                                      apply_gone, follow_ ? &*follow_ : nullptr);
    }

    // The window is moved into the channel. A closed channel means the receiving side is gone and
    // returns false, an ordinary end, whereas a cancel throws. The progress counter moves only
    // after the send got past both cases.
    bool hand_over(DrainOutcome window, const run::WindowSender& windows,
                   const platform::CancelToken& cancel) override {
        const platform::QueueStatus status = windows.send(std::move(window), cancel);
        if (status == platform::QueueStatus::Closed) return false;
        if (status == platform::QueueStatus::Cancelled) throw Error::cancelled("log_based: follow cancelled");
        if (progress::Counters* c = progress::current()) c->window.fetch_add(1);
        return true;
    }

    bool confirm(uint64_t, const platform::CancelToken&) override { return true; }

private:
    const FollowInputs& in_;
    mysource::BinlogDump& dump_;
    const platform::MyPool& pool_;
    mysource::MySession session_;
    std::optional<mysource::BinlogFollow> follow_;
};

// What the purge refusal adds while the server lists prepared XA
// transactions: a follow does not move its position past the XA PREPARE of
// one that changed a followed table until its outcome, however often it runs.
std::string held_back(std::span<const wire::mybinlog::Xid> prepared) {
    // Without prepared transactions the addition is empty, so purged() can append the result
    // unconditionally.
    if (prepared.empty()) return {};
    std::string list;
    std::string ends;
    for (const wire::mybinlog::Xid& x : prepared) {
        const std::string text = wire::mybinlog::xid_text(x);
        // Builds two lists in step: for transactions a and b, `list` reads "a, b" and `ends` reads
        // "XA COMMIT a; XA COMMIT b", ready to be copied as statements.
        list += (list.empty() ? "" : ", ") + text;
        ends += (ends.empty() ? "" : "; ") + ("XA COMMIT " + text);
    }
    const bool one = prepared.size() == 1;
    return std::string(" The server lists ") + (one ? "a prepared XA transaction (" : "prepared XA transactions (") +
           list + "), and that may be what kept the position back: while an XA transaction that changed a followed "
                  "table is prepared, every call keeps the position at its XA PREPARE, however often it runs. A "
                  "longer gap between runs is then not the cause, and more frequent runs do not help: end such a "
                  "transaction (" +
           ends + ", or XA ROLLBACK instead of XA COMMIT) before the server's retention reaches its XA PREPARE, or "
                  "keep binlog retention longer than such a transaction stays prepared.";
}

}  // namespace

wire::MyWire open_side_dump(std::string_view source_url, std::string_view replica_key, std::string_view role,
                            std::string_view file, uint32_t position, const platform::CancelToken& cancel) {
    wire::MyConnectControl control;
    control.cancel = cancel;
    wire::MyWire dump = wire::MyWire::connect(source_url, control);
    // The 0x1E byte keeps key and role apart in the hash input: key "ab" with role "c" and key "a"
    // with role "bc" would otherwise be the same bytes.
    const uint32_t server_id = replica_server_id(std::string(replica_key) + "\x1e" + std::string(role),
                                                 NEXT.fetch_add(1), static_cast<uint32_t>(::getpid()), wall_nanos());
    dump.binlog_dump(file, position, server_id, mysource::kHeartbeatSecs);
    return dump;
}

std::optional<std::string> log_access_refused(std::string_view source_url, std::string_view replica_key,
                                              std::string_view file, uint32_t position,
                                              const platform::CancelToken& cancel) {
    // The connect lies inside the try as well, so its failures pass through the same filter:
    // whatever does not carry the denied text is rethrown.
    try {
        wire::MyWire dump = open_side_dump(source_url, replica_key, "probe", file, position, cancel);
        // A refused dump answers with its error first; an allowed one with
        // the rotation to the file asked for.
        (void)dump.read_binlog_event(Clock::now() + std::chrono::seconds(mysource::kEventSilenceSecs), std::nullopt,
                                     -1);
    } catch (const Error& e) {
        // The server's refusal of a privilege (ER_SPECIFIC_ACCESS_DENIED_ERROR),
        // as the engine's client words an ERR packet.
        constexpr std::string_view kDenied = "mysql [1227]: ";
        const std::string_view text = e.what();
        // Searches the whole message, since other words may stand before the marker. From "x:
        // mysql [1227]: Access denied" the caller gets "Access denied". The result is copied into
        // a string because `text` points into the exception, which ends with the handler.
        const size_t at = text.find(kDenied);
        if (e.kind() == ErrorKind::Cancelled || at == std::string_view::npos) throw;
        return std::string(text.substr(at + kDenied.size()));
    }
    return std::nullopt;
}

// The result lies between 0x40000000 and 0x7FFFFFFF, so it is never 0, which a replica may not
// use. The key settles the upper half, the other inputs the lower: a hash of 0xABCD1234 gives
// 0x6BCD0000, and n = 1, pid = 0x1234, nanos = 0x5678 give 0x444D, together 0x6BCD444D.
uint32_t replica_server_id(std::string_view replica_key, uint32_t n, uint32_t pid, uint32_t nanos) noexcept {
    const uint32_t high = 0x40000000u | (fnv1a(replica_key) & 0x3FFF0000u);
    return high | ((n ^ pid ^ nanos) & 0xFFFFu);
}

Error ahead_of_server(std::string_view stored_file, uint32_t stored_pos, std::string_view current_file,
                      uint32_t current_pos) {
    return Error::invalid_input(
        "log_based: the stored position (" + std::string(stored_file) + ", " + std::to_string(stored_pos) +
        ") is AHEAD of the server's current one (" + std::string(current_file) + ", " + std::to_string(current_pos) +
        "). A binlog only grows, so this server's log was reset or rebuilt (RESET MASTER, a restored backup, a "
        "re-created replica), or this URL now points at a different server. Either way the changes in between are "
        "not on this server and cannot be drained \u2014 resuming would report success while skipping them. "
        "Recovery is a fresh bootstrap: clear this table's quarry state on the destination and re-run.");
}

Error purged(std::string_view resume_file, uint32_t resume_pos, std::span<const wire::mybinlog::Xid> prepared) {
    // These fourteen spaces are part of the message wherever `gap` is inserted, so anything that
    // matches on the text must expect runs of spaces between some words.
    const std::string gap(14, ' ');
    return Error::invalid_input("log_based: the binlog this run must resume from (" + std::string(resume_file) + "," +
                                gap + "position " + std::to_string(resume_pos) +
                                ") is no longer on the server \u2014 it was purged" + gap +
                                "by the server's own retention (binlog_expire_logs_seconds /" + gap +
                                "expire_logs_days / PURGE BINARY LOGS) while this table was not" + gap +
                                "being drained. Every change between that position and now is gone" + gap +
                                "from the log, so resuming would skip them silently. Recovery is a" + gap +
                                "fresh bootstrap: clear this table's quarry state on the" + gap +
                                "destination and re-run. To prevent it, keep binlog retention" + gap +
                                "longer than the longest gap between runs." + held_back(prepared));
}

// The order of the steps matters: the position is compared with the head, then the resume file is
// looked up, and only then is a dump opened. A lost position thus ends in a refusal that names the
// recovery instead of an error from the dump.
uint64_t drain_windows(const FollowInputs& in, const platform::MyPool& pool,
                       const platform::Sender<DrainOutcome>& windows, const platform::CancelToken& cancel,
                       const platform::Interrupt* apply_gone, run::SpentWindows* spent,
                       platform::WatchReceiver* applied) {
    const platform::CancelCheck check = platform::check_of(cancel);
    mysource::ServerFacts server = mysource::precheck(pool, check);
    const auto [current_file, current_pos] = mysource::master_position(pool, server.position_form, check);
    uint64_t head = mysource::pack_pos(current_file, current_pos);
    // The deadline is fixed here, so listing the logs and connecting already use up follow time.
    // No value means that no follow time is set.
    const std::optional<Clock::time_point> until = run::follow_deadline(Clock::now());

    // The watermark holds a file number without a name, so file names are rebuilt with the prefix
    // of the server's current file.
    const std::string prefix = prefix_of(current_file);
    // Compares file number first and position second: a start in file 7 at 512 is ahead of a head
    // in file 7 at 300, but behind one in file 8 at 4.
    if (in.start > head) {
        throw ahead_of_server(mysource::file_name(prefix, in.start >> 32), static_cast<uint32_t>(in.start),
                              current_file, current_pos);
    }
    // A follow time holds on a quiet log too: the dump waits at the head.
    if (in.start == head && !until) return in.start;

    // A start without a file number, such as 0, reads from file 1.
    const uint64_t number = (in.start >> 32) != 0 ? in.start >> 32 : 1;
    const std::string resume_file = mysource::file_name(prefix, number);
    const uint32_t low = static_cast<uint32_t>(in.start);
    // The first event of a binlog file begins at byte 4, after the magic number, so lower
    // positions are raised to it: 0 becomes 4, while 5 and 512 stay as they are.
    const uint32_t resume_pos = low < 5 ? 4 : low;
    std::optional<std::vector<platform::MyTextRow>> listed;
    // A start of 0 skips the presence check, and `listed` stays unset, so report_retention fetches
    // the list itself.
    if (in.start != 0) {
        try {
            listed = binary_logs(pool, cancel);
        } catch (const platform::MyError& e) {
            throw Error::transfer(std::string("SHOW BINARY LOGS: ") + e.what());
        }
        // An empty list proves nothing about the file, so it counts as present and the dump
        // request goes ahead.
        bool present = listed->empty();
        for (const platform::MyTextRow& row : *listed) present = present || (!row.empty() && row[0] == resume_file);
        if (!present) {
            std::vector<wire::mybinlog::Xid> prepared;
            try {
                // Prepared transactions are looked up on MariaDB alone; elsewhere the refusal goes
                // out without the note about them.
                if (mysource::server_gate(server.version).mariadb) prepared = mysource::prepared_xas(pool);
            } catch (const Error&) {
                // The refusal stands without its note.
            }
            throw purged(resume_file, resume_pos, prepared);
        }
    }
    const Checksum checksum = server_checksum(pool, cancel);

    wire::MyConnectControl control;
    control.cancel = cancel;
    mysource::BinlogDump dump(wire::MyWire::connect(in.source_url, control));
    dump.checksum = checksum;
    dump.spill_at = in.spill_at;
    dump.ramp = in.ramp;
    // Set only when the ramp is on and no follow time is given.
    dump.land = in.ramp && !until;
    report_retention(pool, cancel, resume_file, std::move(listed));
    const uint32_t server_id =
        replica_server_id(in.replica_key, NEXT.fetch_add(1), static_cast<uint32_t>(::getpid()), wall_nanos());
    // Must come before binlog_dump, after which this connection carries the event stream and
    // accepts no further statement.
    dump.wire.exec(kDumpWriteTimeout);
    dump.wire.binlog_dump(resume_file, resume_pos, server_id, mysource::kHeartbeatSecs);

    std::optional<mysource::BinlogFollow> follow;
    if (until) follow = mysource::BinlogFollow{*until, applied};
    // The source borrows `in`, `dump` and `pool`; that holds because follow_windows runs to its
    // end inside this frame.
    BinlogSource source(in, dump, pool, resume_file, server, follow);
    run::FollowLoop loop;
    loop.resume = in.start;
    // The head read at the start of the phase, before the dump was opened; it is not read again
    // here.
    loop.target = head;
    loop.deadline = until;
    loop.apply_gone = apply_gone;
    loop.debug = run_context::debug();
    loop.spent = spent;
    return run::follow_windows(source, loop, windows, cancel);
}

}  // namespace quarry::logbased::myrun
