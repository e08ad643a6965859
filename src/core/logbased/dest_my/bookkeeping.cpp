// The MySQL change store's statements on quarry's own tables outside its
// units: the state reads, the state table's making, the claims' opening,
// renewal and reading, the guard of a table and the take-back of what a
// failed first call made. Those a call sends at its start go on a session
// of the store's units, whose lock waits are a follow's (on_bookkeeping).

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/logbased/dest_my/store.h"
#include "core/sink/my/bookkeeping_wait.h"
#include "core/sink/my/guard.h"
#include "core/sink/my/lease.h"
#include "core/sink/my/privileges.h"
#include "core/sink/my/state_table.h"

namespace quarry::logbased::dest_my {

using platform::check_of;
using platform::MyError;
using sink::mysql::kNoSuchTable;

std::optional<naming::StateRow> MyDest::read_state(std::string_view table, std::string_view source_id,
                                                   const platform::CancelToken& cancel) {
    const std::string_view bare = short_name(table);
    std::optional<naming::StateRow> row;
    on_bookkeeping("log_based: mysql state read", sink::mysql::kStateTable, cancel, [&](platform::MyConn& conn) {
        try {
            row = sink::mysql::StateTable(shared_.database).read(conn, table, bare, source_id, cancel);
        } catch (const MyError& e) {
            if (sink::mysql::waited_out(e)) throw;
            if (e.code() != kNoSuchTable) throw Error::transfer("log_based: mysql state: " + std::string(e.what()));
            row.reset();
        }
    });
    return row;
}

std::optional<std::string> MyDest::kept_identity(std::string_view /*table*/, const platform::CancelToken& cancel) {
    const std::optional<naming::StateRow> row = read_state("", naming::kIdentityKey, cancel);
    return row ? row->watermark : std::nullopt;
}

std::string MyDest::clear_state_statement(std::span<const std::string> tables) const {
    return sink::mysql::StateTable(shared_.database).printed_clear(tables);
}

void MyDest::ensure_state_table(platform::MyConn& conn, const platform::CancelToken& cancel) {
    if (state_table_ready_.load()) return;
    try {
        // Made only where it is missing: a CREATE TABLE IF NOT EXISTS of a
        // table that is there waits for its metadata lock all the same.
        if (!sink::mysql::table_exists(conn, shared_.database, "_quarry_state", cancel)) {
            made_state_.store(true);
            sink::mysql::StateTable(shared_.database).create(shared_, conn, cancel);
        }
    } catch (const MyError& e) {
        throw Error::transfer("log_based: mysql state ddl: " + std::string(e.what()));
    }
    state_table_ready_.store(true);
}

void MyDest::on_bookkeeping(std::string_view step, std::string_view table, const platform::CancelToken& cancel,
                            const std::function<void(platform::MyConn&)>& body) {
    platform::MyPooledConn conn = unit_conn(cancel);
    try {
        sink::mysql::bounded_bookkeeping(shared_, *conn, step, table, sink::mysql::follow_lock_wait(lease_ttl_),
                                         cancel, [&] { body(*conn); });
    } catch (...) {
        // Its session's lock waits must not reach the pool.
        conn.discard();
        throw;
    }
    if (!conn->usable()) {
        conn.discard();
        return;
    }
    const std::lock_guard lock(unit_conns_->mu);
    unit_conns_->idle.push_back(std::move(conn));
}

lease::TableGuard MyDest::guard(std::string_view table) {
    return {std::make_unique<sink::MyGuard>(shared_, sink::mysql::follow_lock_wait(lease_ttl_)),
            std::string(short_name(table))};
}

std::string MyDest::lease_key(std::string_view table) const {
    return shared_.database + "." + std::string(short_name(table));
}

void MyDest::lease_open(std::span<const std::string> keys, std::string_view token,
                        const platform::CancelToken& cancel) {
    if (sink::mysql::ensure_lease_table(shared_, cancel)) made_lease_.store(true);
    on_bookkeeping("log_based: mysql claim", sink::mysql::kLeaseTable, cancel, [&](platform::MyConn& conn) {
        sink::mysql::lease_insert(conn, shared_.database, keys, token, lease_ttl_, cancel);
    });
}

void MyDest::take_back_made(const platform::CancelToken& cancel) noexcept {
    if (made_state_.exchange(false)) {
        state_table_ready_.store(false);
        sink::mysql::drop_if_empty(shared_, "_quarry_state", cancel);
    }
    if (made_lease_.exchange(false)) sink::mysql::drop_if_empty(shared_, "_quarry_lease", cancel);
}

uint64_t MyDest::lease_renew(std::span<const std::string> keys, std::string_view token,
                             const platform::CancelToken& cancel) {
    return sink::mysql::lease_renew(shared_, keys, token, lease_ttl_, cancel);
}

std::vector<std::string> MyDest::lease_unclaimed(std::string_view token, const platform::CancelToken& cancel) {
    return sink::mysql::lease_unclaimed(shared_, token, lease_ttl_, cancel);
}

void MyDest::close_run(std::string_view, const platform::CancelToken&) {
    // Nothing belongs to a MySQL run as a whole; its claims are closed table
    // by table through the guard store.
}

}  // namespace quarry::logbased::dest_my
