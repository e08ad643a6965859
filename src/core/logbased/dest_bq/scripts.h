#pragma once
// The texts of a BigQuery change-capture unit: the statement groups it
// collects per target table, their packing into script jobs, and the two
// script forms through which every write reaches a target — the fenced
// transaction, which first proves that the run still holds its claims, and
// the guarded DDL. Pure text: nothing here sends a request.
//
// Literals go through `sql_str`; full names are backquoted paths whose parts
// passed `bq_ident`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarry {
class Error;
}
namespace quarry::platform {
class CancelToken;
}
namespace quarry::sink::bigquery {
class BqConn;
}

namespace quarry::logbased::dest_bq {

// Statements queued for a unit's close, one group per target table, named by
// its bare destination name.
struct Group {
    std::string table;
    std::vector<std::string> statements;
};
using Groups = std::vector<Group>;

// What a script job holds at most, in statement bytes.
inline constexpr size_t kScriptLimit = 262144;

// The text after the last "." of a destination table name, or all of it.
[[nodiscard]] std::string_view bare_name(std::string_view dest_table) noexcept;

// Appends to the group named `table` (byte for byte), or adds a group at the
// end: groups keep the order in which their tables first got statements.
void append(Groups& groups, std::string_view table, std::vector<std::string> statements);

// The unit's groups with each (table, statement) pair appended, as the
// statement lists of the groups that hold any, in group order.
[[nodiscard]] std::vector<std::vector<std::string>> close_groups(std::vector<std::pair<std::string, std::string>> pairs,
                                                                 Groups groups);

// Whole groups into scripts of at most `limit` statement bytes, in order; a
// group is never split, and one larger than the limit is a script alone.
[[nodiscard]] std::vector<std::vector<std::string>> pack_whole_groups(std::vector<std::vector<std::string>> groups,
                                                                      size_t limit);

// Refuses (Transfer) a statement that does not end in ";" once trailing white
// space is ignored: inside a fenced script it would swallow the COMMIT.
void check_terminated(std::span<const std::vector<std::string>> scripts);

// One transaction: bump the fence row unless a collecting run claimed it,
// raise the lease-lost marker when that did not change exactly one row, then
// the statements and the commit.
[[nodiscard]] std::string fenced_script(std::string_view fence_fq, std::string_view token,
                                        std::span<const std::string> statements);

// `fenced_script` up to its statements, without the commit: the first job of
// a transaction that spans the jobs of a session.
[[nodiscard]] std::string fenced_open(std::string_view fence_fq, std::string_view token,
                                      std::span<const std::string> statements);

// Packed scripts as the jobs of one transaction in a session: the first
// opened as `fenced_open` opens it, the others only their statements, the
// last closed by the commit.
[[nodiscard]] std::vector<std::string> fenced_session_scripts(std::string_view fence_fq, std::string_view token,
                                                              std::span<const std::vector<std::string>> scripts);

// The lease table's claim check (`LeaseTable::held_assert_sql`) over the
// run's claims in `lease_fq`, then `ddl`.
[[nodiscard]] std::string guarded_ddl_script(std::string_view fence_fq, std::string_view lease_fq,
                                             std::string_view token, std::span<const std::string> keys,
                                             uint64_t spare_secs, std::string_view ddl);

// A member's new `_quarry_state` row, in the state table's one form.
[[nodiscard]] std::string state_insert_sql(std::string_view state_fq, std::string_view bare, std::string_view source_id,
                                           std::string_view watermark, uint64_t rows);
[[nodiscard]] inline std::string state_insert_sql(std::string_view state_fq, std::string_view bare,
                                                  std::string_view source_id, uint64_t position, uint64_t rows) {
    return state_insert_sql(state_fq, bare, source_id, std::to_string(position), rows);
}
// What the dataset keeps to be known by (ChangeStore::kept_identity): the
// row of `_quarry_state` under no table's name whose source is
// "quarry-destination", holding the address of the call that first kept
// change-capture state there. Its cursor_col records `made`, the state
// table's creation time: a copy of the table (into another dataset, or a
// table restored from its history) holds a row that is not its own, which
// is read as none and replaced. The read's one row holds the newest own
// row's value; the keep writes `value` where the table has none of its own.
[[nodiscard]] std::string identity_read_sql(std::string_view state_fq, std::string_view made);
[[nodiscard]] std::string identity_keep_sql(std::string_view state_fq, std::string_view value, std::string_view made);
// Deletes a member's `_quarry_state` rows.
[[nodiscard]] std::string state_clear_sql(std::string_view state_fq, std::string_view bare, std::string_view source_id);
// Deletes a member's `_quarry_cdc_pending` rows.
[[nodiscard]] std::string clear_pending_sql(std::string_view pending_fq, std::string_view bare,
                                            std::string_view source_id);

// What a unit's script failure becomes: a lost claim (kind Locked, or a
// missing fence table of this run) is the refusal naming the unit's keys;
// anything else stays as it is.
[[nodiscard]] Error owned_failure(const Error& failure, std::span<const std::string> keys, std::string_view token);

// Runs one script job of a unit through the connection's retries; a lost
// claim is thrown as `owned_failure` makes it.
void run_owned(const sink::bigquery::BqConn& conn, std::string_view script, std::span<const std::string> keys,
               std::string_view token, const platform::CancelToken& cancel);

// The close of a unit's packed scripts, in one transaction: every statement
// checked first; one script runs fenced as one job, several as the jobs of
// one session (`fenced_session_scripts`), so that a failure in any of them
// commits none. Under QUARRY_DEBUG a close that ran scripts writes its
// "[bq apply] " line.
void run_fenced(const sink::bigquery::BqConn& conn, std::string_view token, std::span<const std::string> keys,
                std::span<const std::vector<std::string>> scripts, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_bq
