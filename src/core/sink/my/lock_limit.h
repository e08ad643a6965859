#pragma once
// The MySQL destination's lock time limit: the statements that publish a
// load (the swap's RENAME TABLE and DROP TABLE, the append's INSERT) wait for
// the table's metadata lock and for row locks at most lock_wait::kWait per
// try (or the server's own lock_wait_timeout when it is shorter), for
// lock_wait::kTries tries; then the run fails with Locked, naming the
// sessions that hold the table. Without it they would wait for the server's
// lock_wait_timeout (a day by default), and every new reader of the table
// would queue behind them.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/sink/lock_wait.h"
#include "core/sink/my/sink.h"
#include "platform/cancel.h"
#include "platform/my_pool.h"

namespace quarry::sink {

// The sessions that hold a lock on any of `tables` (bare names in
// `database`), as lock_wait::holders_text names them (three at most): those
// the server says hold their metadata locks, else, where it does not say,
// those with a transaction open that are not waiting for a lock themselves,
// introduced as such; empty when none is found or the server could not be
// asked.
[[nodiscard]] std::string my_lock_holders(platform::MyConn& conn, std::string_view database,
                                          std::span<const std::string> tables, const platform::CancelCheck& check);

class MyLockLimited {
public:
    // A connection of the destination with the limit set. Throws Transfer.
    MyLockLimited(const MySqlShared& shared, const platform::CancelToken& cancel);
    // Sets the server's limits back, or closes a connection that failed.
    ~MyLockLimited();
    MyLockLimited(const MyLockLimited&) = delete;
    MyLockLimited& operator=(const MyLockLimited&) = delete;

    // Runs `unit` (its statements through `exec`, or others on `conn`). A lock
    // wait that runs out rolls back what the unit did and tries it again;
    // after the last try throws Locked for `step` on `table` (a bare table of
    // the destination's database). Any other failure: Transfer "mysql exec
    // [{}]: {}" for the statement, or Cancelled once the server was told to
    // stop it; the connection is then closed, and an open transaction with it.
    // `outcome` ends the Locked message: what the run leaves behind.
    void run(std::string_view step, std::string_view table, const std::function<void()>& unit,
             std::string_view outcome = lock_wait::kNothingPublished);

    // One statement of the unit.
    void exec(const std::string& sql);
    [[nodiscard]] platform::MyConn& conn() noexcept { return *conn_; }

private:
    [[nodiscard]] std::string holders(std::string_view table);

    const MySqlShared& shared_;
    platform::CancelToken cancel_;
    platform::MyPooledConn conn_;
    std::string restore_;  // the statement that sets the server's limits back
    std::string waited_;   // one try's limit, as the failure shows it
    std::string last_;     // the statement running, for its failure
};

}  // namespace quarry::sink
