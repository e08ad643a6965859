#include "core/logbased/dest_my/store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "core/common/dialect.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_my/catalog.h"
#include "core/sink/my/engine.h"
#include "core/sink/my/lease.h"
#include "core/sink/my/lock_limit.h"
#include "core/sink/my/null_fill.h"
#include "core/sink/my/privileges.h"
#include "core/sink/my/sink.h"
#include "core/sink/my/state_table.h"
#include "platform/time_limit.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_my {

using platform::check_of;
using platform::MyError;
using sink::mysql::kNoSuchTable;

namespace {

constexpr std::string_view kStartTransaction = "START TRANSACTION";
constexpr std::string_view kDropTemps = "DROP TEMPORARY TABLE IF EXISTS _qy_del, _qy_up";
// On top of the destination's own session (UTC, its strict sql_mode), with
// every lock wait of the unit's statements at most `lock_wait` seconds
// (sink::mysql::follow_lock_wait); the unit's connection goes back to the
// pool with these undone (kSessionBack).
std::string unit_session(uint64_t lock_wait) {
    const std::string secs = std::to_string(lock_wait);
    return "SET foreign_key_checks=0, innodb_lock_wait_timeout = " + secs + ", lock_wait_timeout = " + secs;
}
// What a closed unit's connection goes back to the pool with: every setting
// the unit makes (unit_session) at the server's own value again, as on a
// connection the pool has just made.
constexpr std::string_view kSessionBack =
    "SET foreign_key_checks = DEFAULT, innodb_lock_wait_timeout = DEFAULT, lock_wait_timeout = DEFAULT";
// Where a table's part of a window begins in a unit that carries several.
constexpr std::string_view kSavepoint = "SAVEPOINT qy_part";
constexpr std::string_view kBackToSavepoint = "ROLLBACK TO SAVEPOINT qy_part";

// ER_LOCK_DEADLOCK: the server ended the transaction as a deadlock's victim.
constexpr unsigned kDeadlock = 1213;

// How long a dropped unit's rollback and clean-up may take before its
// connection is closed instead.
constexpr std::chrono::seconds kCleanUpLimit{5};

// ER_DUP_ENTRY: a window's rows go in only once the rows of their own keys
// are gone, so what refuses them (or makes a load skip one) is another row
// under another unique index, which the server's message names.
constexpr unsigned kDuplicate = 1062;

// The labels of the statements that move a working copy into its table,
// and of the one that inserts the final images from their working table.
constexpr std::string_view kMoveIn = "working copy";
constexpr std::string_view kBulkInsert = "bulk insert";

// "Drop that index at the destination", with the statement that does it
// where the server's text names the index. ALTER TABLE needs only the ALTER
// privilege a follow has already, where DROP INDEX would need INDEX too.
std::string drop_index(std::string_view said, std::string_view table) {
    std::string out = "Drop that index at the destination";
    const std::optional<std::string> key = table.empty() ? std::nullopt : duplicate_key(said, table);
    if (key) out += " with ALTER TABLE " + std::string(table) + " DROP INDEX " + dialect::mysql::my_ident(*key);
    return out;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string_view trim_leading_space(std::string_view s) {
    size_t at = 0;
    while (at < s.size()) {
        const size_t n = platform::unicode_space_len(s, at);
        if (n == 0) break;
        at += n;
    }
    return s.substr(at);
}

}  // namespace

std::vector<std::string> lock_order(std::span<const std::string> keys) {
    std::vector<std::string> sorted(keys.begin(), keys.end());
    // std::string compares like memcmp: byte-wise, the shorter first on a common prefix.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::string load_sql(uint64_t id, std::string_view table, std::span<const std::string> columns,
                     std::span<const uint32_t> types, Duplicates duplicates) {
    constexpr uint32_t kBytea = 17;
    std::string list;
    std::string set;
    const size_t n = std::min(columns.size(), types.size());
    for (size_t i = 0; i < n; ++i) {
        if (!list.empty()) list += ", ";
        if (types[i] == kBytea) {
            const std::string var = "@quarry_" + std::to_string(i);
            list += var;
            if (!set.empty()) set += ", ";
            set += dialect::mysql::my_ident(columns[i]) + " = UNHEX(" + var + ")";
        } else {
            list += dialect::mysql::my_ident(columns[i]);
        }
    }
    return "LOAD DATA LOCAL INFILE 'quarry:" + std::to_string(id) + "'" +
           (duplicates == Duplicates::Replace ? " REPLACE" : "") + " INTO TABLE " + std::string(table) +
           " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (" + list +
           ")" + (set.empty() ? "" : " SET " + set);
}

namespace {

// The last identifier of a quoted path (`db`.`t`: t), unquoted.
std::string last_ident(std::string_view path) {
    std::string ident;
    bool quoted = false;
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (!quoted) {
            if (c == '`') {
                quoted = true;
                ident.clear();
            }
            continue;
        }
        if (c != '`') {
            ident.push_back(c);
        } else if (i + 1 < path.size() && path[i + 1] == '`') {
            ident.push_back('`');
            ++i;
        } else {
            quoted = false;
        }
    }
    return ident;
}

}  // namespace

std::optional<std::string> duplicate_key(std::string_view said, std::string_view table) {
    constexpr std::string_view kFor = " for key '";
    const size_t at = said.rfind(kFor);
    if (at == std::string_view::npos || !said.ends_with('\'')) return std::nullopt;
    std::string_view key = said.substr(at + kFor.size());
    key.remove_suffix(1);
    // MySQL 8 puts the table's bare name first; MariaDB names the index alone.
    const std::string bare = last_ident(table);
    if (!bare.empty() && key.size() > bare.size() && key.starts_with(bare) && key[bare.size()] == '.')
        key.remove_prefix(bare.size() + 1);
    if (key.empty() || key == "PRIMARY") return std::nullopt;
    return std::string(key);
}

Error step_error(std::string_view label, const std::exception& e, std::string_view table) {
    // ER_LOCK_TABLE_FULL: InnoDB keeps a transaction's row locks in its
    // buffer pool, and a unit holds a lock on every row it changes until it
    // commits, a source transaction's whole in one unit however many parts
    // it comes in.
    constexpr unsigned kLockTableFull = 1206;
    const auto* my = dynamic_cast<const MyError*>(&e);
    std::string hint;
    if (my != nullptr && my->code() == kLockTableFull)
        hint = " \u2014 the destination had no more room for the row locks of the source transaction, which it "
               "applies as one transaction; nothing of it was applied. Raise innodb_buffer_pool_size on the "
               "destination (its row locks take some tens of bytes per changed row out of it) and run again";
    if (my != nullptr && sink::my_local_infile_refused(*my))
        return Error::transfer("log_based: mysql " + std::string(label) + ": " + std::string(sink::kLocalInfileRemedy) +
                               " " + e.what());
    // The rows a window leaves in the table (a working copy moved in, the
    // final images inserted from their working table, whose one unique
    // index is the key) meet the table's other unique indexes all at once.
    if (my != nullptr && my->code() == kDuplicate && (label == kMoveIn || label == kBulkInsert))
        hint = " \u2014 as the window leaves the table, two of its rows hold that value under that unique index: a "
               "row the window writes and another row of the table, or two rows the window writes; nothing of the "
               "window was applied. " +
               drop_index(my->what(), table) + ", or change the other row there, and run again";
    else if (my != nullptr && my->code() == kDuplicate)
        hint = " \u2014 another row of the destination table already holds that value under that unique index; "
               "nothing of the window was applied. " +
               drop_index(my->what(), table) + ", or change that row there, and run again";
    return Error::transfer("log_based: mysql " + std::string(label) + ": " + e.what() + hint);
}

Error untransactional(std::string_view table, std::string_view fq, std::string_view engine, std::string_view done) {
    return Error::invalid_input("log_based: " + std::string(table) + ": " +
                                sink::mysql::cannot_roll_back(fq, engine,
                                                              "a window that failed part-way would stay applied in "
                                                              "part while the follow's position stayed behind it",
                                                              done));
}

// ---- the unit ------------------------------------------------------------------

MyTx::MyTx(sink::MySqlShared shared, std::vector<std::string> lease_keys, std::string token,
           platform::MyPooledConn conn, uint64_t lease_ttl, std::shared_ptr<UnitConns> home) noexcept
    : shared_(std::move(shared)),
      lease_keys_(std::move(lease_keys)),
      token_(std::move(token)),
      conn_(std::move(conn)),
      lease_ttl_(lease_ttl),
      home_(std::move(home)) {}

MyTx::MyTx(MyTx&& other) noexcept
    : shared_(std::move(other.shared_)),
      lease_keys_(std::move(other.lease_keys_)),
      token_(std::move(other.token_)),
      conn_(std::move(other.conn_)),
      lease_ttl_(other.lease_ttl_),
      began_(std::exchange(other.began_, false)),
      temps_(std::exchange(other.temps_, false)),
      closed_(std::exchange(other.closed_, false)),
      prepared_(std::exchange(other.prepared_, false)),
      slots_(std::exchange(other.slots_, std::vector<Slot>(1))),
      slot_(std::exchange(other.slot_, 0)),
      at_close_(std::move(other.at_close_)),
      writing_(std::move(other.writing_)),
      more_temps_(std::move(other.more_temps_)),
      home_(std::move(other.home_)),
      left_(std::move(other.left_)),
      held_at_(other.held_at_) {}

MyTx& MyTx::operator=(MyTx&& other) noexcept {
    if (this != &other) {
        clean_up();
        shared_ = std::move(other.shared_);
        lease_keys_ = std::move(other.lease_keys_);
        token_ = std::move(other.token_);
        conn_ = std::move(other.conn_);
        began_ = std::exchange(other.began_, false);
        temps_ = std::exchange(other.temps_, false);
        closed_ = std::exchange(other.closed_, false);
        prepared_ = std::exchange(other.prepared_, false);
        slots_ = std::exchange(other.slots_, std::vector<Slot>(1));
        slot_ = std::exchange(other.slot_, 0);
        at_close_ = std::move(other.at_close_);
        writing_ = std::move(other.writing_);
        more_temps_ = std::move(other.more_temps_);
        home_ = std::move(other.home_);
        left_ = std::move(other.left_);
        held_at_ = other.held_at_;
    }
    return *this;
}

void MyTx::clean_up() noexcept {
    if (!conn_) return;
    platform::MyPooledConn conn = std::move(conn_);
    if (std::exchange(closed_, false) && !began_ && !temps_) {
        // Committed, its temporary tables dropped: the connection goes back
        // to the store's next units as it is, else to the pool once the
        // unit's settings are undone, or is closed.
        if (home_ && conn->usable()) {
            const std::lock_guard lock(home_->mu);
            home_->idle.push_back(std::move(conn));
            return;
        }
        try {
            const platform::CleanupToken cleanup(kCleanUpLimit);
            (void)conn->exec(kSessionBack, check_of(cleanup.token()));
            return;
        } catch (...) {
            conn.discard();
            return;
        }
    }
    if (began_ || temps_) {
        // Not left to the pool: a pooled connection would keep the claim rows
        // locked and hand the temporary tables to the next unit.
        try {
            const platform::CleanupToken cleanup(kCleanUpLimit);
            const platform::CancelCheck late = check_of(cleanup.token());
            if (began_) (void)conn->exec("ROLLBACK", late);
            if (temps_) (void)conn->exec(drop_temps_sql(), late);
        } catch (...) {
            // Closing the connection rolls back and drops them on the server.
        }
        began_ = false;
        temps_ = false;
        prepared_ = false;
        forget_parts();
        at_close_.clear();
        more_temps_.clear();
    }
    // A unit that failed or was dropped before its close: its session
    // (foreign_key_checks off, its lock waits) must not reach whoever takes
    // the connection next.
    conn.discard();
}

void MyTx::carrying(std::string_view table) {
    const auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.table == table; });
    if (it != slots_.end()) {
        slot_ = static_cast<size_t>(it - slots_.begin());
        return;
    }
    // The unit's first table takes the place made with it.
    if (slots_.size() == 1 && slots_[0].table.empty()) {
        slots_[0].table = std::string(table);
        slot_ = 0;
        return;
    }
    slots_.push_back({std::string(table), false, false});
    slot_ = slots_.size() - 1;
}

std::string MyTx::temp_name(std::string_view base) const {
    return slot_ == 0 ? std::string(base) : std::string(base) + "_" + std::to_string(slot_);
}

void MyTx::forget_parts() noexcept {
    for (Slot& s : slots_) {
        s.in_parts = false;
        s.working_copy = false;
    }
}

std::string MyTx::drop_temps_sql() const {
    std::string sql(kDropTemps);
    for (const std::string& name : more_temps_) sql += ", " + name;
    return sql;
}

std::string MyTx::fq(std::string_view table) const { return sink::my_fq(shared_.database, table); }

bool ended_on_lock(const MyError& e) {
    return e.from_server() && (e.code() == sink::mysql::kLockWaitTimeout || e.code() == kDeadlock);
}

void MyTx::failed(std::string_view label, const MyError& e, const platform::CancelToken& cancel,
                  std::initializer_list<std::string_view> on) {
    if (!ended_on_lock(e)) throw step_error(label, e, writing_);
    std::vector<std::string> tables;
    if (const std::string_view carried = short_name(slots_[slot_].table); !carried.empty())
        tables.emplace_back(carried);
    for (const std::string_view t : on) tables.emplace_back(t);
    std::string relation;
    for (const std::string& t : tables) relation += (relation.empty() ? "" : " or ") + fq(t);
    const std::string step = "log_based: mysql " + std::string(label);
    if (e.code() == kDeadlock)
        throw LockEnded(step + ": " + e.what() + " \u2014 the server ended the window's transaction as a deadlock's "
                            "victim; nothing of the window was applied",
                        step, relation, {}, {});
    // Asked now, while whoever held the lock most likely still does.
    std::string holders;
    try {
        holders = sink::my_lock_holders(*conn_, shared_.database, tables, check_of(cancel));
    } catch (const std::exception&) {
        // The failure does without them.
    }
    const std::string waited = std::to_string(sink::mysql::follow_lock_wait(lease_ttl_)) + "s";
    throw LockEnded(step + ": " + e.what() + " \u2014 waited " + waited + " for a lock on " + relation +
                        (holders.empty() ? "" : " (" + holders + ")") + "; nothing of the window was applied",
                    step, relation, waited, holders);
}

void MyTx::begin(const platform::CancelToken& cancel) {
    if (began_) return;
    const std::string hold = sink::mysql::LeaseTable(shared_.database).hold_left_sql();
    try {
        (void)conn_->exec(kStartTransaction, check_of(cancel));
    } catch (const MyError& e) {
        throw step_error("begin", e);
    }
    // From here a failure leaves the transaction for the drop to roll back.
    began_ = true;
    held_at_ = std::chrono::steady_clock::now();
    left_.clear();
    for (const auto& key : lock_order(lease_keys_)) {
        std::vector<platform::MyTextRow> rows;
        try {
            rows = conn_->query(hold, {std::string_view(key), std::string_view(token_)}, check_of(cancel));
        } catch (const MyError& e) {
            // No lease table: the claim is gone as surely as a missing row.
            if (e.code() == kNoSuchTable) throw lost();
            if (ended_on_lock(e)) failed("claim lock", e, cancel, {sink::mysql::kLeaseTable});
            throw Error::transfer("log_based: fence: " + std::string(e.what()));
        }
        if (rows.empty() || rows[0].empty()) throw lost();
        int64_t left = 0;
        try {
            left = std::stoll(rows[0][0].value_or("0"));
        } catch (const std::exception&) {
            left = 0;  // unreadable: extended at the close
        }
        left_.emplace_back(key, left);
    }
}

uint64_t MyTx::exec(std::string_view label, std::string_view sql, const platform::CancelToken& cancel) {
    begin(cancel);
    try {
        return conn_->exec(sql, check_of(cancel));
    } catch (const MyError& e) {
        failed(label, e, cancel);
    }
}

uint64_t MyTx::exec(std::string_view label, std::string_view sql, std::span<const platform::MyParam> params,
                    const platform::CancelToken& cancel) {
    begin(cancel);
    try {
        return conn_->exec(sql, params, check_of(cancel));
    } catch (const MyError& e) {
        failed(label, e, cancel);
    }
}

uint64_t MyTx::load(std::string_view label, std::string_view table, std::span<const std::string> columns,
                    std::span<const uint32_t> types, std::string content, const platform::CancelToken& cancel,
                    Duplicates duplicates) {
    begin(cancel);
    return load_registered(label, shared_.register_infile(std::move(content)), table, columns, types, cancel,
                           duplicates);
}

uint64_t MyTx::load(std::string_view label, std::string_view table, std::span<const std::string> columns,
                    std::span<const uint32_t> types, std::unique_ptr<platform::MyInfileStream> content,
                    const platform::CancelToken& cancel, Duplicates duplicates) {
    begin(cancel);
    return load_registered(label, shared_.register_infile(std::move(content)), table, columns, types, cancel,
                           duplicates);
}

uint64_t MyTx::load_registered(std::string_view label, uint64_t id, std::string_view table,
                               std::span<const std::string> columns, std::span<const uint32_t> types,
                               const platform::CancelToken& cancel, Duplicates duplicates) {
    uint64_t affected = 0;
    try {
        affected = conn_->exec(load_sql(id, table, columns, types, duplicates), check_of(cancel));
    } catch (const MyError& e) {
        shared_.forget_infile(id);
        failed(label, e, cancel);
    }
    // The handler took the stream when the server asked for it; one the
    // server never asked for must not stay behind.
    shared_.forget_infile(id);
    return affected;
}

void MyTx::roll_back(const platform::CancelToken& cancel) {
    if (!began_) return;
    try {
        (void)conn_->exec("ROLLBACK", check_of(cancel));
    } catch (const MyError& e) {
        throw step_error("rollback", e);
    }
    began_ = false;
    prepared_ = false;
    // The working tables an apply in parts made are made again, and what
    // was to move into the table at the close is gone with the rest.
    forget_parts();
    at_close_.clear();
}

void MyTx::mark(const platform::CancelToken& cancel) {
    (void)exec("savepoint", kSavepoint, cancel);
    at_close_marked_ = at_close_.size();
}

void MyTx::back_to_mark(const platform::CancelToken& cancel) {
    (void)exec("rollback", kBackToSavepoint, cancel);
    slots_[slot_].in_parts = false;
    slots_[slot_].working_copy = false;
    at_close_.resize(std::min(at_close_.size(), at_close_marked_));
}

void MyTx::temp_ddl(std::string_view sql, const platform::CancelToken& cancel) {
    const std::string head = upper_ascii(trim_leading_space(sql));
    if (!head.starts_with("CREATE TEMPORARY TABLE") && !head.starts_with("DROP TEMPORARY TABLE"))
        throw Error::transfer("internal: temp_ddl given " + std::string(sql));
    // A unit of one table makes its working tables before its transaction;
    // one that carries several makes a later table's inside it, where the
    // earlier tables' parts already are.
    if (began_ && slots_.size() < 2) throw Error::transfer("internal: temporary DDL inside the unit's transaction");
    temps_ = true;
    // The fixed working tables are always in the drop; others are noted here.
    constexpr std::string_view kCreate = "CREATE TEMPORARY TABLE ";
    if (head.starts_with(kCreate)) {
        const std::string_view rest = trim_leading_space(sql).substr(kCreate.size());
        const std::string name(rest.substr(0, rest.find_first_of(" (")));
        if (name != "_qy_del" && name != "_qy_up" &&
            std::find(more_temps_.begin(), more_temps_.end(), name) == more_temps_.end())
            more_temps_.push_back(name);
    }
    try {
        (void)conn_->exec(sql, check_of(cancel));
    } catch (const MyError& e) {
        throw step_error("temp ddl", e);
    }
}

void MyTx::no_warnings(std::string_view label, const platform::CancelToken& cancel, uint64_t enum_errors) {
    std::string count;
    // The statement's own answer carries its warning count: asked again
    // only when it is not at hand.
    if (const std::optional<unsigned> told = conn_->answered_warnings()) {
        if (*told == enum_errors) return;
        count = std::to_string(*told);
    }
    if (count.empty()) {
        try {
            const auto rows = conn_->query("SELECT @@warning_count", check_of(cancel));
            if (!rows.empty() && !rows[0].empty()) count = rows[0][0].value_or("0");
        } catch (const MyError& e) {
            throw Error::transfer("log_based: mysql warning probe: " + std::string(e.what()));
        }
    }
    if (count.empty() || count == std::to_string(enum_errors)) return;
    std::string said;
    try {
        const auto rows = conn_->query("SHOW WARNINGS", check_of(cancel));
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto cell = [&](size_t c) { return c < rows[i].size() ? rows[i][c].value_or("") : std::string(); };
            // A line skipped for its duplicate: the load's rows have distinct
            // keys, so two of them hold one value under another unique
            // index, which the source's rows do not have.
            if (cell(1) == std::to_string(kDuplicate))
                throw Error::transfer("log_based: mysql " + std::string(label) + ": " + cell(2) +
                                      " \u2014 two rows of the window hold that value under that unique index of "
                                      "the destination table, which the source does not have; nothing of the window "
                                      "was applied. " +
                                      drop_index(cell(2), writing_) + " and run again");
            if (i >= 3) continue;
            if (!said.empty()) said += "; ";
            said += cell(0) + " " + cell(1) + ": " + cell(2);
        }
    } catch (const MyError& e) {
        throw Error::transfer("log_based: mysql SHOW WARNINGS: " + std::string(e.what()));
    }
    throw Error::transfer("log_based: the " + std::string(label) + " raised " + count +
                          " warning(s), and a warning here means a value was CHANGED to fit — LOAD DATA LOCAL "
                          "cannot refuse a row, it can only report afterwards. Refusing the window rather than "
                          "leaving a value the source never had. MySQL said: " +
                          said);
}

// ---- the store -----------------------------------------------------------------

std::shared_ptr<MyDest> MyDest::connect(std::string_view url, uint64_t lease_ttl) {
    return std::make_shared<MyDest>(sink::MySqlSink::shared_pool(url), lease_ttl != 0 ? lease_ttl : lease::ttl_secs());
}

void MyDest::reach(const platform::CancelToken& cancel) { (void)shared_.conn(cancel); }

void MyDest::refuse_lacking(std::span<const std::string> tables, const platform::CancelToken& cancel) {
    std::vector<std::string> bare;
    std::string targets;
    for (const std::string& t : tables) {
        bare.emplace_back(short_name(t));
        targets += (targets.empty() ? "" : ", ") + sink::my_fq(shared_.database, bare.back());
    }
    const std::string asked = "mode='log_based' into " + targets;
    const sink::mysql::Found found =
        sink::mysql::refuse_lacking(shared_, sink::mysql::RunUse::LogBased, asked, bare, cancel);
    // Before anything is made at either end: a first load would be refused
    // only once the source's slot was made, and a follow would write
    // through the view.
    if (!found.views.empty())
        throw through_view(asked + " cannot follow: ", shared_.database, found.views,
                           found.state_table ? tables : std::span<const std::string>{},
                           "Nothing has been created or copied yet.");
}

std::vector<DestColumn> MyDest::columns_of(std::string_view table, const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = shared_.conn(cancel);
    std::vector<DestColumn> out;
    std::optional<sink::mysql::TableEngine> engine;
    try {
        engine = sink::mysql::table_engine(*conn, shared_.database, short_name(table), cancel);
    } catch (const MyError& e) {
        throw Error::transfer("log_based: mysql catalog: " + std::string(e.what()));
    }
    // Asked at the start of each follow: a table converted since the last
    // one, or a view put in its place, is refused before its first window,
    // as that window would be.
    if (engine)
        refuse_untransactional(table, shared_.database, sink::my_fq(shared_.database, short_name(table)), *engine,
                               "Nothing was applied.");
    try {
        for (const auto& row : conn->query(
                 "SELECT column_name, column_type, is_generated <> 'NEVER', collation_name, is_nullable = 'NO', " +
                     std::string(sink::mysql::kFillsNullSql) +
                     " FROM information_schema.columns WHERE table_schema = ? AND table_name = ? ORDER BY "
                     "ordinal_position",
                 {std::string_view(shared_.database), short_name(table)}, check_of(cancel))) {
            if (row.size() < 6) continue;
            DestColumn c;
            c.name = row[0].value_or("");
            c.type_text = row[1].value_or("");
            c.generated = row[2].value_or("0") == "1";
            c.collation = row[3];
            c.not_null = row[4].value_or("0") == "1";
            c.fills_null = row[5].value_or("0") == "1";
            c.table = sink::my_fq(shared_.database, short_name(table));
            out.push_back(std::move(c));
        }
    } catch (const MyError& e) {
        throw Error::transfer("log_based: mysql catalog: " + std::string(e.what()));
    }
    return out;
}

void MyDest::check_keys(std::string_view table, std::span<const DestColumn> columns, std::span<const SourceKey> key,
                        const platform::CancelToken& cancel) {
    std::vector<ColumnCollation> collations;
    for (const DestColumn& c : columns) collations.emplace_back(c.name, c.collation);
    const std::vector<LooseKey> loose = loose_keys(key, collations);
    if (loose.empty()) {
        facts_.keys.keep(table, std::vector<SourceKey>(key.begin(), key.end()));
        return;
    }
    platform::MyPooledConn conn = shared_.conn(cancel);
    throw loose_key_error(*conn, shared_.database, table, short_name(table), loose, "Nothing was applied.", true,
                          cancel);
}

platform::MyPooledConn MyDest::unit_conn(const platform::CancelToken& cancel) {
    platform::MyPooledConn conn;
    for (;;) {
        {
            const std::lock_guard lock(unit_conns_->mu);
            if (unit_conns_->idle.empty()) break;
            conn = std::move(unit_conns_->idle.back());
            unit_conns_->idle.pop_back();
        }
        // As the pool would before lending it: a session the server ended
        // while it waited gives way to another.
        if (conn->usable() && conn->alive(check_of(cancel))) break;
        conn.discard();
        conn = platform::MyPooledConn{};
    }
    if (!conn) {
        conn = shared_.conn(cancel);
        try {
            (void)conn->exec(unit_session(sink::mysql::follow_lock_wait(lease_ttl_)), check_of(cancel));
        } catch (const MyError& e) {
            conn.discard();
            throw step_error("session", e);
        }
        // A follow sends the claim and state statements on every window.
        conn->keep_statements(true);
    }
    return conn;
}

MyTx MyDest::open_tx(std::span<const std::string> keys, std::string_view token, const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = unit_conn(cancel);
    try {
        ensure_state_table(*conn, cancel);
    } catch (...) {
        conn.discard();
        throw;
    }
    return MyTx(shared_, std::vector<std::string>(keys.begin(), keys.end()), std::string(token), std::move(conn),
                lease_ttl_, unit_conns_);
}

void MyDest::bootstrap_finish(ChangeUnit& any, std::string_view table, std::span<const std::string> key_columns,
                              const platform::CancelToken& cancel) {
    MyTx& unit = unit_as<MyTx>(any);
    const std::string_view bare = short_name(table);
    std::vector<std::string> existing;
    try {
        const auto rows = unit.conn().query(
            "SELECT column_name FROM information_schema.key_column_usage WHERE table_schema = ? AND table_name = ? "
            "AND constraint_name = 'PRIMARY' ORDER BY ordinal_position",
            {std::string_view(shared_.database), bare}, check_of(cancel));
        for (const auto& row : rows) existing.push_back(row.empty() ? std::string() : row[0].value_or(""));
    } catch (const MyError& e) {
        throw step_error("catalog", e);
    }
    const std::vector<std::string> wanted(key_columns.begin(), key_columns.end());
    if (existing == wanted) return;
    if (!existing.empty()) {
        // The apply matches rows by this key: another one would update and
        // delete the wrong rows.
        throw other_primary_key(table, existing, wanted);
    }
    std::string cols;
    for (const auto& c : key_columns) {
        if (!cols.empty()) cols += ", ";
        cols += dialect::mysql::my_ident(c);
    }
    unit.owned_ddl("ALTER TABLE " + unit.fq(bare) + " ADD PRIMARY KEY (" + cols + ")", cancel);
}

void MyDest::prepare_close(ChangeUnit& unit, std::span<const lease::Watermark> marks, std::string_view,
                           const platform::CancelToken& cancel) {
    prepare_tx(unit_as<MyTx>(unit), marks, cancel);
}

void MyDest::prepare_tx(MyTx& unit, std::span<const lease::Watermark> marks, const platform::CancelToken& cancel) {
    if (unit.prepared_) throw Error::transfer("internal: a unit's close prepared twice");
    const platform::CancelCheck check = check_of(cancel);
    unit.begin(cancel);
    for (auto& [table, sql] : std::exchange(unit.at_close_, {})) {
        unit.writing(std::move(table));
        (void)unit.exec(kMoveIn, sql, cancel);
    }
    platform::MyConn& conn = unit.conn();
    const sink::mysql::StateTable state(shared_.database);
    const sink::mysql::LeaseTable lease(shared_.database);
    // The claim rows have been locked since `begin` found them uncollected,
    // so no run can have collected them meanwhile; the commit still proves
    // them uncollected (the unit's own statements could have touched them)
    // in one statement each, which extends the claim once it is due for its
    // renewal and only reads it otherwise.
    const auto held_for = std::chrono::steady_clock::now() - unit.held_at_;
    const auto due = [&](const std::string& key) {
        const auto it =
            std::find_if(unit.left_.begin(), unit.left_.end(), [&](const auto& l) { return l.first == key; });
        return it == unit.left_.end() || lease::extend_due(it->second, held_for, unit.lease_ttl_);
    };
    // A unit of one claim with its state row (a follow's window) whose claim
    // is not due: the row is written only while the claim holds, and that
    // it was written is the proof.
    std::optional<size_t> beside;
    if (unit.lease_keys_.size() == 1 && !due(unit.lease_keys_[0])) {
        for (size_t i = 0; i < marks.size() && !beside; ++i)
            if (marks[i].kind == lease::Watermark::Kind::Set && lease_key(marks[i].dest_table) == unit.lease_keys_[0])
                beside = i;
    }
    for (size_t i = 0; i < marks.size(); ++i) {
        const lease::Watermark& mark = marks[i];
        try {
            if (mark.kind == lease::Watermark::Kind::Clear) {
                state.clear(conn, mark.dest_table, std::string_view(mark.source_id), cancel);
                continue;
            }
            if (mark.kind == lease::Watermark::Kind::Keep) {
                state.keep(conn, mark.source_id, mark.text, cancel);
                continue;
            }
            const std::string position = lease::stored_value(mark);
            const sink::mysql::StateWrite row{mark.dest_table, mark.source_id, "_lsn", position, "log_based",
                                              mark.rows};
            if (beside != i) {
                state.upsert(conn, row, cancel);
            } else if (!state.upsert_held(conn, row, lease.held_from(), unit.lease_keys_[0], unit.token_, cancel)) {
                throw unit.lost();
            }
        } catch (const MyError& e) {
            unit.failed("state write", e, cancel, {sink::mysql::kStateTable, sink::mysql::kLeaseTable});
        }
    }
    const std::string extend = lease.extend_sql();
    const std::string read = lease.collected_sql();
    for (const auto& key : beside ? std::span<const std::string>{} : std::span<const std::string>(unit.lease_keys_)) {
        bool held = false;
        try {
            if (due(key)) {
                // Only an uncollected claim is extended: none extended, none held.
                const std::string ttl = std::to_string(unit.lease_ttl_);
                held = conn.exec(extend, {std::string_view(ttl), std::string_view(key), std::string_view(unit.token_)},
                                 check) != 0;
            } else {
                const auto rows = conn.query(read, {std::string_view(key), std::string_view(unit.token_)}, check);
                held = !rows.empty() && !rows[0].empty() && rows[0][0] == std::optional<std::string>("0");
            }
        } catch (const MyError& e) {
            unit.failed("lease renew", e, cancel, {sink::mysql::kLeaseTable});
        }
        if (!held) throw unit.lost();
    }
    unit.prepared_ = true;
}

void MyDest::close_tx(MyTx unit, std::span<const lease::Watermark> marks, std::string_view,
                      const platform::CancelToken& cancel) {
    // A unit prepared ahead wrote these marks then.
    if (!unit.prepared_) prepare_tx(unit, marks, cancel);
    const platform::CancelCheck check = check_of(cancel);
    platform::MyConn& conn = unit.conn();
    try {
        (void)conn.exec("COMMIT", check);
    } catch (const MyError& e) {
        throw step_error("commit", e);
    }
    unit.began_ = false;
    unit.prepared_ = false;
    if (unit.temps_) {
        try {
            (void)conn.exec(unit.drop_temps_sql(), check);
        } catch (const MyError& e) {
            throw step_error("temp cleanup", e);
        }
        unit.temps_ = false;
        unit.forget_parts();
        unit.more_temps_.clear();
    }
    unit.closed_ = true;
}

}  // namespace quarry::logbased::dest_my
