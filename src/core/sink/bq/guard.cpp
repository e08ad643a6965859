/*
 * Manages marker tables, run claims and leftover tables in one BigQuery dataset, all through the
 * shared connection. Listing maps raw table names back to artifact names, and creating a marker
 * tolerates one that exists. Taking over a claim follows a fixed order: collect it conditionally,
 * read the row back to learn the result, close the old run's fence, then drop the fence table.
 * Dropping a table that is already gone counts as success.
 */
#include "core/sink/bq/guard.h"

#include <algorithm>

#include "core/sink/bq/lease.h"

namespace quarry::sink::bigquery {
namespace {

// Matches Transfer errors only, so the Locked error that a script throws for a lost claim always
// passes through.
bool contains(const Error& e, std::string_view text) {
    return e.kind() == ErrorKind::Transfer && e.message().find(text) != std::string::npos;
}

void create_table_once(const BqConn& conn, std::string_view name, const platform::CancelToken& cancel) {
    // A marker that exists already is this run's own, from a resent request.
    (void)conn.table_create(name, lock_schema_fields(), cancel);
}

}  // namespace

// `Json::array` keeps the outer list an array; the inner braces become an object because each pair
// in them starts with a string.
Json lock_schema_fields() { return Json::array({{{"name", "t"}, {"type", "INT64"}}}); }

std::string BqGuard::dest_label(std::string_view table) const { return conn_.dataset + "." + std::string(table); }

// Gives the artifact name behind a table name, allowing a numeric suffix after the tail. With stem
// "a_" and tail "_cl", both "a_x_cl" and "a_x_cl_12" give "a_x_cl", while "a_x_cl_1b" gives
// nothing.
std::optional<std::string> listed_as(std::string_view name, std::string_view stem, std::string_view tail) {
    if (!name.starts_with(stem)) return std::nullopt;
    if (name.ends_with(tail)) return std::string(name);
    const size_t us = name.rfind('_');
    // A trailing underscore is refused here because `all_of` is true for an empty range.
    if (us == std::string_view::npos || us + 1 == name.size()) return std::nullopt;
    const std::string_view digits = name.substr(us + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const std::string_view head = name.substr(0, us);
    // Stripping can cut into the stem: with stem "a_1" and tail "a", "a_12" would otherwise pass
    // as "a".
    if (!head.ends_with(tail) || head.size() < stem.size()) return std::nullopt;
    return std::string(head);
}

std::vector<guard::Listed> BqGuard::list(std::string_view table, std::span<const naming::Artifact> kinds,
                                         const platform::CancelToken& cancel) {
    std::vector<std::pair<std::string, std::string_view>> matches;
    std::vector<std::string> stems;
    for (const naming::Artifact kind : kinds) {
        auto m = naming::artifact_match(table, kind, kNameLimit);
        stems.push_back(m.first);
        matches.emplace_back(std::move(m.first), m.second);
    }
    // Kinds that share a stem then cost one dataset listing instead of several.
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    std::vector<std::string> names;
    for (const auto& stem : stems) {
        auto found = conn_.tables_with_prefix(stem, cancel);
        names.insert(names.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    // One stem may be a prefix of another, so separate listings can return the same table.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<guard::Listed> out;
    for (const auto& name : names) {
        // The first matching kind in the caller's order wins, so a table is reported at most once.
        for (const auto& [stem, tail] : matches) {
            if (auto as = listed_as(name, stem, tail)) {
                out.push_back({std::move(*as), name});
                break;
            }
        }
    }
    return out;
}

void BqGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    try {
        create_table_once(conn_, name, cancel);
    } catch (const Error& e) {
        // Only a 404 leads to a second attempt; a failure of that attempt reaches the caller.
        if (!answered(e, 404)) throw;
        // The dataset does not exist yet.
        conn_.ensure_dataset(cancel);
        create_table_once(conn_, name, cancel);
    }
}

void BqGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    conn_.table_delete(name, cancel);
}

std::optional<guard::ClaimState> BqGuard::lease_get(std::string_view dest_key, std::string_view token,
                                                    const platform::CancelToken& cancel) {
    return LeaseTable::of(conn_).read(conn_, dest_key, token, cancel);
}

guard::ClaimOutcome BqGuard::lease_claim(std::string_view dest_key, std::string_view token,
                                         const platform::CancelToken& cancel) {
    const LeaseTable lease = LeaseTable::of(conn_);
    if (!lease.collect(conn_, dest_key, token, cancel)) return guard::ClaimOutcome::Absent;
    // The condition decided; reading the row back tells which way.
    const auto state = lease.read(conn_, dest_key, token, cancel);
    if (!state) return guard::ClaimOutcome::Absent;
    if (!state->collected) return guard::ClaimOutcome::Busy;
    // Close the collected run's fence before removing it, so its next fenced
    // write fails whichever it meets first.
    try {
        // BigQuery rejects an UPDATE without a WHERE clause, hence `WHERE TRUE`.
        conn_.cdc_script("UPDATE " + fence_fq(conn_, token) + " SET claimed = TRUE WHERE TRUE;", cancel);
    } catch (const Error& e) {
        // A fence that no longer exists has nothing left to close.
        if (!contains(e, "Not found")) throw;
    }
    conn_.table_delete("_quarry_fence" + std::string(token), cancel);
    return guard::ClaimOutcome::Taken;
}

// Best effort: catching everything, including a failure to obtain the lease table, keeps an
// exception from terminating the process through `noexcept`.
void BqGuard::lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept {
    try {
        LeaseTable::of(conn_).close(conn_, dest_key, token, cancel);
    } catch (...) {
        // A claim that survives lapses and is collected by a later run.
    }
}

// Tries both of the run's tables even if the first deletion fails, then throws the first error.
void BqGuard::sweep_run(std::string_view table, std::string_view token, const platform::CancelToken& cancel) {
    std::optional<Error> first;
    for (const naming::Artifact kind : {naming::Artifact::Cdc, naming::Artifact::Cl}) {
        const auto [stem, tail] = naming::artifact_match(table, kind, kNameLimit);
        try {
            conn_.table_delete(stem + std::string(token) + std::string(tail), cancel);
        } catch (const Error& e) {
            if (!first) first = e;
        }
    }
    if (first) throw *first;
}

}  // namespace quarry::sink::bigquery
