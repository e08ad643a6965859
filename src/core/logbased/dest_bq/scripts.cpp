/*
 * Assembles SQL statements into scripts that commit only while the run still holds its lease, and
 * runs them. Statements are gathered per table, packed into scripts by size without splitting a
 * table's group, and wrapped in one transaction that begins with a fence check. One script runs as
 * a single job, several run as jobs of one session sharing that transaction. Failures that mean
 * the lease is gone are turned into one common error. The remaining builders write the state,
 * identity and pending-table statements.
 */
#include "core/logbased/dest_bq/scripts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/common/error.h"
#include "core/common/debug.h"
#include "core/common/state_row.h"
#include "core/common/stderr.h"
#include "core/coord/lease.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/state_table.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_bq {

namespace {

using sink::bigquery::sql_str;

using sink::bigquery::kLeaseLost;

// Statements shown in a refusal are cut to this many bytes.
constexpr size_t kShownBytes = 120;

// Counts the statements' own bytes only; joining newlines and the fence and commit text are not
// included, so a packing limit needs room for them.
size_t group_bytes(const std::vector<std::string>& statements) noexcept {
    size_t n = 0;
    for (const std::string& s : statements) n += s.size();
    return n;
}

// The statements, one after another, a newline between two.
std::string lines_of(std::span<const std::string> statements) {
    std::string body;
    for (const std::string& s : statements) {
        if (!body.empty()) body += '\n';
        body += s;
    }
    return body;
}

}  // namespace

// The part after the last dot: "p.d.t" gives "t", and a name without a dot comes back whole. The
// result is a view into the argument.
std::string_view bare_name(std::string_view dest_table) noexcept {
    const size_t dot = dest_table.rfind('.');
    return dot == std::string_view::npos ? dest_table : dest_table.substr(dot + 1);
}

// Adds to the table's existing group or opens a new one at the end. Tables thus keep the order in
// which they first appeared, and statements their order within a table.
void append(Groups& groups, std::string_view table, std::vector<std::string> statements) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.table == table; });
    if (it == groups.end()) {
        groups.push_back(Group{std::string(table), std::move(statements)});
        return;
    }
    it->statements.insert(it->statements.end(), std::make_move_iterator(statements.begin()),
                          std::make_move_iterator(statements.end()));
}

// Each pair's statement goes behind those its table already has. Groups {A: a1} with pairs (A, s1)
// and (B, s2) become [a1, s1] and [s2]. Table names are dropped from the result, and so are groups
// without statements.
std::vector<std::vector<std::string>> close_groups(std::vector<std::pair<std::string, std::string>> pairs,
                                                   Groups groups) {
    for (auto& [table, statement] : pairs) {
        std::vector<std::string> one;
        one.push_back(std::move(statement));
        append(groups, table, std::move(one));
    }
    std::vector<std::vector<std::string>> out;
    for (Group& g : groups)
        if (!g.statements.empty()) out.push_back(std::move(g.statements));
    return out;
}

// Fills scripts greedily in the given order. With a limit of 10, groups of 4, 5 and 3 bytes become
// one script of 9 and one of 3. A group larger than the limit is not split: it gets a script that
// exceeds the limit.
std::vector<std::vector<std::string>> pack_whole_groups(std::vector<std::vector<std::string>> groups, size_t limit) {
    std::vector<std::vector<std::string>> scripts;
    std::vector<std::string> current;
    size_t bytes = 0;
    for (auto& group : groups) {
        const size_t n = group_bytes(group);
        // The emptiness test keeps an oversized first group from pushing an empty script ahead of
        // itself.
        if (!current.empty() && bytes + n > limit) {
            scripts.push_back(std::move(current));
            current.clear();
            bytes = 0;
        }
        current.insert(current.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
        bytes += n;
    }
    if (!current.empty()) scripts.push_back(std::move(current));
    return scripts;
}

// Statements are joined by a bare newline, so each must bring its own semicolon. The test looks at
// the last character after trimming, which means a comment behind the semicolon is refused too.
void check_terminated(std::span<const std::vector<std::string>> scripts) {
    for (const auto& script : scripts) {
        for (const std::string& s : script) {
            if (platform::trim_unicode(s).ends_with(';')) continue;
            throw Error::transfer(
                "log_based: a BigQuery statement is missing its ';' and would swallow the COMMIT that follows it: " +
                std::string(platform::utf8_prefix(s, kShownBytes)));
        }
    }
}

std::string fenced_script(std::string_view fence_fq, std::string_view token, std::span<const std::string> statements) {
    return fenced_open(fence_fq, token, statements) + "\nCOMMIT TRANSACTION;";
}

// The UPDATE must change exactly one fence row that is not claimed. If the row is missing or
// claimed, the RAISE stops the script before the first statement of the unit. The transaction is
// left open on purpose: the caller adds the COMMIT, in this script or in a later one of the
// session.
std::string fenced_open(std::string_view fence_fq, std::string_view token, std::span<const std::string> statements) {
    return "BEGIN TRANSACTION;\nUPDATE " + std::string(fence_fq) +
           " SET n = n + 1 WHERE NOT claimed;\nIF @@row_count <> 1 THEN RAISE USING MESSAGE = '" +
           std::string(kLeaseLost) + ": run " + sql_str(token) + " no longer holds its tables'; END IF;\n" +
           lines_of(statements);
}

// Of three scripts the first holds BEGIN and the fence check, the second only its statements, and
// the third ends with COMMIT. They must run in this order in one session. A single script gets
// both ends, and an empty list gives no scripts.
std::vector<std::string> fenced_session_scripts(std::string_view fence_fq, std::string_view token,
                                                std::span<const std::vector<std::string>> scripts) {
    std::vector<std::string> out;
    out.reserve(scripts.size());
    for (size_t i = 0; i < scripts.size(); ++i) {
        std::string text = i == 0 ? fenced_open(fence_fq, token, scripts[i]) : lines_of(scripts[i]);
        if (i + 1 == scripts.size()) text += "\nCOMMIT TRANSACTION;";
        out.push_back(std::move(text));
    }
    return out;
}

// The lease assertion stands ahead of the DDL in the same script, so a failed assertion keeps the
// DDL from running. There is no transaction around them, because BigQuery does not allow DDL on
// permanent tables inside one.
std::string guarded_ddl_script(std::string_view fence_fq, std::string_view lease_fq, std::string_view token,
                               std::span<const std::string> keys, uint64_t spare_secs, std::string_view ddl) {
    return sink::bigquery::LeaseTable(std::string(lease_fq)).held_assert_sql(fence_fq, token, keys, spare_secs) + "\n" +
           std::string(ddl);
}

std::string state_insert_sql(std::string_view state_fq, std::string_view bare, std::string_view source_id,
                             std::string_view watermark, uint64_t rows) {
    const sink::bigquery::StateWrite row{.dest_table = bare,
                                         .source_id = source_id,
                                         .cursor_col = "_lsn",
                                         .watermark = watermark,
                                         .mode = "log_based",
                                         .last_rows = rows};
    // The row is passed as a span of one over a local that only views the arguments, so it is
    // valid just for this call.
    return sink::bigquery::StateTable(std::string(state_fq)).insert_sql(std::span(&row, 1));
}

namespace {

// The table and filter shared by the read and the keep below, so both look at the same rows. The
// empty dest_table sets these rows apart from those of a named table, and `made` is matched
// through cursor_col.
std::string own_identity_rows(std::string_view state_fq, std::string_view made) {
    return std::string(state_fq) + " WHERE dest_table = '' AND source_id = '" + sql_str(naming::kIdentityKey) +
           "' AND cursor_col = '" + sql_str(made) + "'";
}

}  // namespace

std::string identity_read_sql(std::string_view state_fq, std::string_view made) {
    return "SELECT watermark FROM " + own_identity_rows(state_fq, made) + " ORDER BY synced_at DESC LIMIT 1";
}

// Adds the value only when no row for `made` exists, so an earlier value stays and this one is
// ignored. A caller that needs the value in force must read it back. The one-row subquery gives
// the WHERE something to filter.
std::string identity_keep_sql(std::string_view state_fq, std::string_view value, std::string_view made) {
    return "INSERT INTO " + std::string(state_fq) +
           " (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) SELECT '', '" +
           sql_str(naming::kIdentityKey) + "', '" + sql_str(made) + "', '" + sql_str(value) +
           "', 'identity', 0, CURRENT_TIMESTAMP() FROM (SELECT 1) WHERE NOT EXISTS (SELECT 1 FROM " +
           own_identity_rows(state_fq, made) + ");";
}

std::string state_clear_sql(std::string_view state_fq, std::string_view bare, std::string_view source_id) {
    return sink::bigquery::StateTable(std::string(state_fq)).clear_sql(bare, source_id);
}

// Removes the pending rows of this table and source pair only; other sources of the same table
// keep theirs.
std::string clear_pending_sql(std::string_view pending_fq, std::string_view bare, std::string_view source_id) {
    return "DELETE FROM " + std::string(pending_fq) + " WHERE dest_table = '" + sql_str(bare) + "' AND source_id = '" +
           sql_str(source_id) + "';";
}

// Two failures count as a lost lease: one of kind Locked, and a "Not found" naming this run's own
// fence table. A "Not found" for another table comes back unchanged, so a missing target is not
// mistaken for a lost lease.
Error owned_failure(const Error& failure, std::span<const std::string> keys, std::string_view token) {
    if (failure.kind() == ErrorKind::Locked) return lease::no_longer_holds(keys);
    const std::string& m = failure.message();
    if (failure.kind() == ErrorKind::Transfer && m.find("Not found") != std::string::npos &&
        m.find("_quarry_fence" + std::string(token)) != std::string::npos)
        return lease::no_longer_holds(keys);
    return failure;
}

void run_owned(const sink::bigquery::BqConn& conn, std::string_view script, std::span<const std::string> keys,
               std::string_view token, const platform::CancelToken& cancel) {
    try {
        conn.cdc_script(script, cancel);
    } catch (const Error& e) {
        throw owned_failure(e, keys, token);
    }
}

void run_fenced(const sink::bigquery::BqConn& conn, std::string_view token, std::span<const std::string> keys,
                std::span<const std::vector<std::string>> scripts, const platform::CancelToken& cancel) {
    // Done before anything is sent, so an unterminated statement in any script stops the whole
    // unit.
    check_terminated(scripts);
    const auto started = std::chrono::steady_clock::now();
    const std::string fence = sink::bigquery::fence_fq(conn, token);
    // A single script carries its whole transaction and needs no session.
    if (scripts.size() == 1) {
        run_owned(conn, fenced_script(fence, token, scripts[0]), keys, token, cancel);
    } else if (scripts.size() > 1) {
        // More than one script's worth: one transaction over the jobs of a
        // session, so the unit still commits whole or not at all.
        try {
            conn.cdc_session_scripts(fenced_session_scripts(fence, token, scripts), cancel);
        } catch (const Error& e) {
            throw owned_failure(e, keys, token);
        }
    }
    // With no scripts nothing was sent, not even the fence check, so there is nothing to report.
    if (scripts.empty() || !progress::debug_enabled()) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    char line[160];
    if (scripts.size() == 1)
        std::snprintf(line, sizeof line, "[bq apply] %zu table(s) committed in 1 fenced script job(s), %.1fs\n",
                      keys.size(), took.count());
    else
        std::snprintf(line, sizeof line,
                      "[bq apply] %zu table(s) committed in one transaction of %zu fenced script job(s) in a "
                      "session, %.1fs\n",
                      keys.size(), scripts.size(), took.count());
    progress::write_stderr(line);
}

}  // namespace quarry::logbased::dest_bq
