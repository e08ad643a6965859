#pragma once
// The MySQL destination: one `MySqlSink` per destination table, all of a
// destination sharing one `MySqlShared` (pool, infile registry, stream ids).
//
// A run loads every lane with one LOAD DATA LOCAL INFILE into a staging table
// named from the table and the run token; the "file" is an in-memory stream
// the engine registered under "quarry:{id}", never a file on disk. At
// finalization a replace renames the staging table over the destination in
// one RENAME TABLE (the table is the old one or the new one at every instant,
// each with its keys), an append inserts its rows. The peer guard sees the
// run through its marker while `prepare` runs and through the staging table
// after that (my_guard.h).
//
// Every connection runs in UTC and speaks utf8mb4. Values of the state and
// lease rows are bound parameters; names reach SQL only through backtick
// quoting.

#include <atomic>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/common/state_row.h"
#include "core/coord/guard.h"
#include "core/sink/announce_slot.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"
#include "platform/cancel.h"
#include "platform/my_pool.h"

namespace quarry::sink {

// The streams waiting for the server's file request, by id. The lock is held
// only to enter, take out or withdraw one stream.
struct MyInfileRegistry {
    std::mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<platform::MyInfileStream>> streams;

    void put(uint64_t id, std::unique_ptr<platform::MyInfileStream> stream);
    [[nodiscard]] std::unique_ptr<platform::MyInfileStream> take(uint64_t id);
};

// The id a LOCAL INFILE file name names: the number of "quarry:{id}", else
// the largest 64-bit value, which no registration reaches.
[[nodiscard]] uint64_t my_infile_id(std::string_view file_name) noexcept;

// The shared handle of one MySQL destination. Copies share the pool, the
// registry and the id counter.
struct MySqlShared {
    std::shared_ptr<platform::MyPool> pool;
    std::shared_ptr<MyInfileRegistry> registry;
    std::shared_ptr<std::atomic<uint64_t>> next_id;
    std::string database;
    // Set only when TLS was chosen by default for a remote host.
    std::shared_ptr<const std::string> tls_hint;
    // The URL as the call gave it: what a connection failure scrubs from the
    // driver's text and reads for a password that breaks the URL.
    std::shared_ptr<const std::string> url;
    // Whether the server compares table names without regard to letter case
    // (lower_case_table_names 1 or 2), once read: 0 not yet, 1 no, 2 yes.
    std::shared_ptr<std::atomic<uint8_t>> names_fold;

    // A pooled connection within 30 s. Throws Connect "mysql destination: {}"
    // when the server cannot be reached or refuses the login (as every
    // database end says it), Cancelled when `cancel` fired.
    [[nodiscard]] platform::MyPooledConn conn(const platform::CancelToken& cancel) const;
    // Registers `data` as a one-buffer stream; the id to name as "quarry:{id}".
    [[nodiscard]] uint64_t register_infile(std::string data) const;
    // The same for a stream that produces its bytes as the server reads them.
    [[nodiscard]] uint64_t register_infile(std::unique_ptr<platform::MyInfileStream> stream) const;
    // Drops the stream of `id` when the server never asked for it.
    void forget_infile(uint64_t id) const noexcept;
    // Stops the statement the server runs for connection `conn_id`, from
    // another connection: a cancelled wait closes only the client's side, and
    // the server would run on, holding the statement's locks. Never fails;
    // says how it went.
    std::string kill_query(uint64_t conn_id) const noexcept;
    // Whether the server compares table names without regard to letter case,
    // as the keys of quarry's own tables do then (bookkeeping_keys.h): read
    // on `conn` the first time. Throws platform::MyError.
    [[nodiscard]] bool fold_case(platform::MyConn& conn, const platform::CancelToken& cancel) const;
    // What the server will still give this client (server_room.h), asked on
    // a pooled connection. Throws as `conn` does, Transfer when the question
    // fails.
    [[nodiscard]] ConnRoom conn_room(const platform::CancelToken& cancel) const;
};

// What every connection of a MySQL destination runs first: UTC, and a fixed
// strict sql_mode, whatever the server's own. A statement that would change
// a value to make it fit fails instead; backslash escapes stay on for
// sql_lit; a 0 stays a 0 in an AUTO_INCREMENT column. Dates with a zero
// month or day stay allowed: a MySQL source may hold them, and they travel
// as their text.
inline constexpr std::string_view kMySession =
    "SET time_zone = '+00:00', sql_mode = 'STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO,NO_ENGINE_SUBSTITUTION'";

// The first three diagnostics the last statement on `conn` left, as
// "Level Code: Message; …", or nothing. Notes count: a DECIMAL rounded to
// fit is a note. Only the notes that say nothing about values (a statement
// logged as unsafe for the binary log, a deprecation) are passed over.
// Throws MyError.
[[nodiscard]] std::optional<std::string> my_statement_warnings(platform::MyConn& conn,
                                                               const platform::CancelCheck& check);

// Whether `e` is the server refusing LOAD DATA LOCAL INFILE (local_infile off).
[[nodiscard]] bool my_local_infile_refused(const platform::MyError& e) noexcept;
// What to do about it, as one sentence: every load into MySQL goes through
// LOAD DATA LOCAL INFILE.
inline constexpr std::string_view kLocalInfileRemedy =
    "the server has local_infile off, and every load into MySQL goes through LOAD DATA LOCAL INFILE — turn it on "
    "at the server with SET GLOBAL local_infile = 1 (and local_infile = 1 under [mysqld] in its option file, so "
    "that it stays on after a restart).";

// The error of a statement that failed on `conn`: Transfer "{context}{error}",
// or Cancelled once the server was told to stop the statement the caller
// gave up on.
[[nodiscard]] Error statement_failed(const MySqlShared& shared, const platform::MyConn& conn, std::string context,
                                     const platform::MyError& e);

// The body of a single-quoted literal: backslashes doubled, then quotes doubled.
[[nodiscard]] std::string sql_lit(std::string_view text);
// `database`.`name`, backticks inside doubled.
[[nodiscard]] std::string my_fq(std::string_view database, std::string_view name);
// The state table of `database`, quoted, and its definition (its keys
// without regard to letter case where `fold_case`: bookkeeping_keys.h).
[[nodiscard]] std::string my_state_table(std::string_view database);
[[nodiscard]] std::string my_state_table_ddl(std::string_view database, bool fold_case);
// The MySQL column type of a delivered type. Throws Transfer.
[[nodiscard]] std::string my_type_of(const Delivered& d, std::string_view column);
// The n of "character varying(n)" or "character(n)".
[[nodiscard]] std::optional<uint32_t> bounded_char_len(const std::optional<std::string>& native);
// The column type a load stages a column of another source as: my_type_of,
// a bounded character type below 16384 as VARCHAR(n). Throws Transfer.
[[nodiscard]] std::string my_staged_type(const ColumnPlan& column, const Delivered& d);
// How a column type text reads when two are compared: lower case, an
// integer's display width (which MariaDB and older MySQL servers report,
// "bigint(20)") left out, MEDIUMTEXT as the LONGTEXT it takes the values of.
[[nodiscard]] std::string my_comparable_type(std::string_view type);
// Whether a type text copied from a source is exactly one MySQL column type
// (name, balanced arguments with quoted labels, UNSIGNED/ZEROFILL, CHARACTER
// SET and COLLATE), so that it cannot add clauses to a CREATE TABLE.
[[nodiscard]] bool my_column_type_ok(std::string_view type) noexcept;

namespace mysql {
struct TableEngine;
}  // namespace mysql

// One column of a destination table as its catalogue has it.
struct MyTableColumn {
    std::string name;
    std::string type;  // column_type: "bigint(20)", "timestamp(6)"
    // A NULL put into it is stored as a value of the server's own, with no
    // error (null_fill.h).
    bool fills_null = false;
};

// Refuses (InvalidInput) an append into `target` (quoted) that is a view, or
// whose engine cannot roll back: one that failed part-way would leave part
// of its rows there while its watermark stayed behind them. `done` says what
// has been done so far.
void refuse_append_into(std::string_view target, const mysql::TableEngine& engine, std::string_view done);

class MySqlSink final : public Sink {
public:
    // Parses the URL and builds the lazy pool: no I/O. Throws InvalidInput.
    [[nodiscard]] static MySqlShared shared_pool(std::string_view url);
    // The destination of `name` (the text after its last "."). No I/O.
    // Throws InvalidInput for a name of the engine's own tables.
    [[nodiscard]] static std::unique_ptr<MySqlSink> bind(MySqlShared shared, std::string_view name, naming::RunId run);
    ~MySqlSink() override;

    // ---- Sink ----
    [[nodiscard]] std::vector<LaneDialect> accepts() const override { return {LaneDialect::MySqlText}; }
    // Refuses (InvalidInput) a mode this destination takes from no source:
    // a multi-table call refuses it before any table moves.
    static void refuse_mode(Mode mode);
    [[nodiscard]] DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan, Mode mode,
                                       const platform::CancelToken& cancel) override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel) override;
    // The one the statement's stream is reading (MySqlLoader::kQueuedBytes).
    [[nodiscard]] uint64_t wide_buffers() const noexcept override { return 1; }
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { release(cancel); }

    // ---- statements ----
    [[nodiscard]] std::string fq(std::string_view name) const { return my_fq(shared.database, name); }
    // Throws Transfer "mysql exec [{}]: {}".
    void exec(const std::string& sql, const platform::CancelToken& cancel) const;
    // The first column of the first row. Throws Transfer "mysql query [{}]: {}".
    [[nodiscard]] std::optional<std::string> scalar(const std::string& sql, const platform::CancelToken& cancel) const;
    // The same with `?` parameters bound.
    [[nodiscard]] std::optional<std::string> scalar(const std::string& sql,
                                                    std::initializer_list<platform::MyParam> params,
                                                    const platform::CancelToken& cancel) const;
    void ensure_state_table(const platform::CancelToken& cancel) const;
    void write_state(std::string_view watermark, uint64_t rows, const platform::CancelToken& cancel) const;
    // The state upsert on `conn`, inside the caller's transaction.
    void write_state_on(platform::MyConn& conn, std::string_view watermark, uint64_t rows,
                        const platform::CancelToken& cancel) const;
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const;
    // Gives the run's announcement back when held. Never fails.
    void release(const platform::CancelToken& cancel) noexcept { staged_.release(*this, cancel); }

    MySqlShared shared;
    std::string table;
    std::string staging_name;
    std::string old_name;
    naming::RunId run;
    std::vector<std::string> staged;  // the staging table's columns, in the lanes' order
    // Which of them are enums whose empty value is the error value (index 0),
    // which a load stores for an empty field with a warning of its own.
    std::vector<bool> enum_errors;
    std::string key_clause;           // "PRIMARY KEY (...)" a replace adds before its swap; empty: none
    bool keyed_load = false;          // the staging table has key_clause while the lanes load
    std::optional<std::string> source_id;
    std::optional<std::string> cursor_col;
    std::string state_mode = "replace";

private:
    friend class StagedRun;
    MySqlSink() = default;

    // ---- the staging sequence's steps (staged_run.h) ----
    static constexpr bool kStagingMarksRun = true;
    static constexpr bool kPublishesEmpty = true;
    [[nodiscard]] std::string_view guarded_table() const noexcept { return table; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return run; }
    [[nodiscard]] std::string state_key() const { return shared.database + "." + table; }
    [[nodiscard]] std::optional<naming::StateRow> read_state_row(const platform::CancelToken& cancel) const {
        return state_row(source_id.value_or(""), cancel);
    }
    // The mode's publication and state row, without giving the run marker back.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    void drop_unpublished(const platform::CancelToken& cancel);
    void drop_staging(const platform::CancelToken& cancel);
    [[nodiscard]] std::optional<naming::StateRow> state_row(std::string_view source,
                                                            const platform::CancelToken& cancel) const;
    [[nodiscard]] std::vector<MyTableColumn> dest_columns(const platform::CancelToken& cancel) const;
    // Refuses (InvalidInput) an append into the table whose `dest` columns
    // (as dest_columns read them, in the plan's order) store something else
    // for a NULL where the source's column may hold one, with the ALTER
    // TABLE that makes them take it.
    void refuse_null_filled(std::span<const MyTableColumn> dest, const TablePlan& plan,
                            const platform::CancelToken& cancel) const;
    [[nodiscard]] bool table_exists(std::string_view name, const platform::CancelToken& cancel) const;
    // Whether the destination table's `column` carries MariaDB's JSON check.
    [[nodiscard]] bool json_checked(std::string_view column, const platform::CancelToken& cancel) const;
    // Before anything is announced or staged: what the run would fail on
    // only after it moved rows (a privilege it lacks, a view under the
    // table's name, foreign keys that refer to the table a replace drops).
    // Throws InvalidInput with what to do.
    void refuse_before_load(Mode mode, const platform::CancelToken& cancel);
    // The privileges and server settings a run asked as `asked` needs
    // (mysql::refuse_lacking), checked once, before the run's first request
    // that needs any: a first load (`first_load`) needs what a replace does.
    void refuse_lacking(Mode asked, bool first_load, const platform::CancelToken& cancel);
    // The replace's swap over an existing table, then the old table's drop.
    void swap_in(const platform::CancelToken& cancel);
    // Refuses (InvalidInput) an append whose insert met a row already there
    // under a unique key, naming the table's unique keys and the remedy.
    [[noreturn]] void refuse_key_met(const platform::CancelToken& cancel) const;
    // What the table has that the staging table a replace swaps in for it
    // lacks (partitioning, indexes, system versioning, …), in words; empty
    // when nothing, or when the catalogue cannot be read.
    [[nodiscard]] std::string not_kept(const platform::CancelToken& cancel) const;
    // The collation a follow's first load gives the text key column
    // `column`: the server's utf8mb4 collation that compares bytes without
    // padding (key_collation.h). Throws InvalidInput where it has none.
    [[nodiscard]] std::string byte_key_collation(std::string_view column, const platform::CancelToken& cancel) const;

    StagedRun staged_;
    // refuse_lacking has passed.
    bool lacking_checked_ = false;
};

}  // namespace quarry::sink
