#pragma once
// What a MariaDB source's binary log shows of two-phase XA transactions
// around a first load's position: those prepared before it whose outcome is
// not there, where each one's prepare begins, and which followed tables it
// changed.
//
// A first load reads the log's position and then the tables. It cannot see
// the changes of a transaction that is prepared then, and the log after its
// position holds only that transaction's outcome. The server's list of
// prepared transactions (XA RECOVER) does not tell them all: the server
// writes a prepare to its log, and its position moves past it, before the
// engines have prepared the transaction and the list shows it. The log
// tells. Its latest binlog checkpoint names the file from which the server's
// crash recovery would start: no transaction whose prepare the engines have
// not settled lies in a file before it. From there up to the position every
// such prepare is in the log; one before that file that is still prepared is
// settled, and the list shows it: the files before are read for its prepare.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/binlog_event.h"
#include "core/wire/my/mygtid.h"

namespace quarry::platform {
class CancelToken;
class MyPool;
}  // namespace quarry::platform

namespace quarry::logbased::mysource {

struct MySession;

// A transaction prepared before a first load's position, without an outcome there.
struct PreparedAtLoad {
    wire::mybinlog::Xid xid;
    // Where its prepared group begins, packed as pack_pos packs it; 0 where
    // the binary log the server holds does not show its prepare.
    uint64_t start = 0;
    // The followed tables it changed (their tracked names), each once.
    std::vector<std::string> members;
    // Its outcome is in the log after the position.
    bool ended = false;

    // It changed a followed table, or which tables it changed cannot be told.
    [[nodiscard]] bool holds_load() const noexcept { return start == 0 || !members.empty(); }
};

// The checksum the events of a dump are framed with, as its opening
// rotation and each file's format description announce it.
class DumpFraming {
public:
    // One event, framed as the dump sends it, without its trailer.
    [[nodiscard]] BinlogEvent split(std::span<const uint8_t> raw);

private:
    Checksum checksum_ = Checksum::Crc32;
    bool announced_ = false;
};

// The XA transactions of a stretch of the log, read event by event as a
// binlog dump sends them, around a position `at` and up to `until`.
class XaLedger {
public:
    // `file`: the one the dump starts in; `watched`: transactions to tell
    // whether the stretch shows their prepare; `session`: the followed
    // tables, compared as the follow compares their names, and the server's
    // executable comments.
    XaLedger(std::string file, std::span<const wire::mybinlog::Xid> watched, const MySession& session);

    // One event, framed as the dump sends it. True once the event that ends
    // at `until` (a position packed as pack_pos packs it; at or past `at`)
    // or past it came; an event that ends past it counts for nothing.
    [[nodiscard]] bool event(std::span<const uint8_t> raw, uint64_t at, uint64_t until);

    // Prepared up to `at` and without an outcome up to it, in prepare order;
    // `ended` where the outcome comes before `until`.
    [[nodiscard]] const std::vector<PreparedAtLoad>& unsettled() const noexcept { return unsettled_; }
    // The watched transactions whose prepare the stretch does not show, and
    // that did not end up to `at`.
    [[nodiscard]] std::vector<wire::mybinlog::Xid> unseen() const;
    // The XA transactions whose outcome the stretch shows after `at`.
    [[nodiscard]] std::span<const wire::mybinlog::Xid> ended() const noexcept { return ended_; }
    // The file the latest binlog checkpoint up to `at` names; empty without one.
    [[nodiscard]] const std::string& checkpoint() const noexcept { return checkpoint_; }
    // Where the latest statement up to `at` that may change a followed
    // table's definition ends; 0 without one.
    [[nodiscard]] uint64_t redefined() const noexcept { return redefined_; }

private:
    void table_map(std::span<const uint8_t> body);
    void query(std::span<const uint8_t> body, uint64_t end);
    void touched(const std::string& member);

    std::string file_;
    const MySession& session_;
    DumpFraming framing_;
    // The prepared group being read, where it began and what it touched.
    std::optional<PreparedAtLoad> group_;
    std::vector<PreparedAtLoad> unsettled_;
    std::vector<wire::mybinlog::Xid> watched_;
    // Per watched transaction: its prepare was read, or it ended up to `at`.
    std::vector<bool> seen_;
    std::vector<wire::mybinlog::Xid> ended_;
    std::string checkpoint_;
    uint64_t redefined_ = 0;
};

// What the log tells of a first load at `at` (a position read before the
// server's list of prepared transactions `listed`, and `until` read after
// that list).
struct LoadLog {
    // Prepared before `at` and without an outcome there: those the log
    // shows from its checkpoint on, then those of `listed` that it does not,
    // looked for in the files before (none found: `start` 0), each once.
    std::vector<PreparedAtLoad> prepared;
    // Where the latest statement up to `at` that may change a followed
    // table's definition ends, in the log read (which holds every statement
    // from the earliest prepare found on); 0 without one.
    uint64_t redefined = 0;
};

// Where a first load of `session`'s tables reads the log: on dumps of its
// own (`replica_key` draws their server ids), with `pool` for the server's
// list of its files.
struct LoadScan {
    std::string_view source_url;
    std::string_view replica_key;
    const platform::MyPool& pool;
    const MySession& session;
};

// Reads the log for a first load at `at`: from the start of the file that
// the latest binlog checkpoint up to `at` names, up to `until`, then the
// files before it for the prepares of `listed` that it does not show. A
// file of the first read that the server purges meanwhile fails the load
// (purged_under_load).
[[nodiscard]] LoadLog prepared_at_load(const LoadScan& scan, std::pair<std::string, uint32_t> at,
                                       std::pair<std::string, uint32_t> until,
                                       std::span<const wire::mybinlog::Xid> listed,
                                       const platform::CancelToken& cancel);

// Reads the log from `from` on until the outcome of each of `awaited` comes
// (each is marked `ended`), `deadline` or a cancel.
void read_outcomes(const LoadScan& scan, std::pair<std::string, uint32_t> from, std::span<PreparedAtLoad> awaited,
                   std::chrono::steady_clock::time_point deadline, const platform::CancelToken& cancel);

// A dump of a first load's own failed (`e`): where the server no longer
// holds `file`, the refusal that says it was purged meanwhile and that
// running again loads (Transfer); none for any other failure.
[[nodiscard]] std::optional<Error> purged_under_load(const Error& e, const platform::MyPool& pool,
                                                      std::string_view file, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::mysource
