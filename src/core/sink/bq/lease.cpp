#include "core/sink/bq/lease.h"

#include <algorithm>
#include <charconv>

namespace quarry::sink::bigquery {
namespace {

// " WHERE dest_key = '{key}' AND token = '{token}'": one claim's row.
std::string key_match(std::string_view dest_key, std::string_view token) {
    return " WHERE dest_key = '" + sql_str(dest_key) + "' AND token = '" + sql_str(token) + "'";
}

}  // namespace

Json LeaseTable::fields() {
    return Json::array({{{"name", "dest_key"}, {"type", "STRING"}},
                        {{"name", "token"}, {"type", "STRING"}},
                        {{"name", "expires_at"}, {"type", "TIMESTAMP"}},
                        {{"name", "collected"}, {"type", "BOOL"}}});
}

std::string LeaseTable::open_script(std::string_view fence_fq, std::string_view token,
                                    std::span<const std::string> keys, uint64_t ttl_secs) const {
    const std::string fence(fence_fq), tok = sql_str(token);
    std::string rows;
    for (const std::string& key : keys) {
        if (!rows.empty()) rows += ", ";
        rows += "('" + sql_str(key) + "','" + tok + "', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " +
                std::to_string(ttl_secs) + " SECOND), FALSE)";
    }
    return "CREATE TABLE IF NOT EXISTS " + fence + " (claimed BOOL, n INT64);\nINSERT INTO " + fence +
           " (claimed, n) SELECT FALSE, 0 FROM UNNEST([1]) WHERE NOT EXISTS (SELECT 1 FROM " + fence +
           ");\nDELETE FROM " + name_ + " WHERE token = '" + tok + "';\nINSERT INTO " + name_ +
           " (dest_key, token, expires_at, collected) VALUES " + rows + ";";
}

std::string LeaseTable::renew_sql(uint64_t ttl_secs, std::string_view token) const {
    return "UPDATE " + name_ + " SET expires_at = TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " +
           std::to_string(ttl_secs) + " SECOND) WHERE token = '" + sql_str(token) + "' AND NOT collected";
}

std::string LeaseTable::unclaimed_sql(std::string_view token) const {
    return "SELECT dest_key FROM " + name_ + " WHERE token = '" + sql_str(token) + "' AND NOT collected";
}

std::string LeaseTable::read_sql(std::string_view key, std::string_view token) const {
    // Whole seconds left rounded up (guard::ClaimState), where SECOND would cut them down.
    return "SELECT CAST(CEIL(TIMESTAMP_DIFF(expires_at, CURRENT_TIMESTAMP(), MICROSECOND) / 1000000) AS INT64) AS e, "
           "collected AS c FROM " +
           name_ +
           key_match(key, token);
}

std::string LeaseTable::collect_sql(std::string_view key, std::string_view token) const {
    return "UPDATE " + name_ + " SET collected = TRUE" + key_match(key, token) +
           " AND (expires_at <= CURRENT_TIMESTAMP() OR collected);";
}

std::string LeaseTable::close_sql(std::string_view key, std::string_view token) const {
    return "DELETE FROM " + name_ + key_match(key, token);
}

std::string LeaseTable::held_assert_sql(std::string_view fence_fq, std::string_view token,
                                        std::span<const std::string> keys, uint64_t spare_secs) const {
    std::vector<std::string> distinct(keys.begin(), keys.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::string quoted, listed;
    for (const std::string& k : distinct) {
        if (!quoted.empty()) {
            quoted += ", ";
            listed += ", ";
        }
        quoted += "'" + sql_str(k) + "'";
        listed += k;
    }
    const std::string tok = sql_str(token), spare = std::to_string(spare_secs);
    return "ASSERT (SELECT COUNT(*) FROM " + std::string(fence_fq) +
           " WHERE NOT claimed) = 1\nAND (SELECT COUNT(*) FROM " + name_ + " WHERE token = '" + tok +
           "' AND dest_key IN (" + quoted +
           ")\nAND NOT collected\nAND expires_at > TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " + spare +
           " SECOND)) = " + std::to_string(distinct.size()) + "\nAS '" + std::string(kLeaseLost) + ": run " + tok +
           " no longer holds " + sql_str(listed) + " with " + spare + "s to spare';";
}

void LeaseTable::open(const BqConn& conn, std::span<const std::string> keys, std::string_view token, uint64_t ttl_secs,
                      const platform::CancelToken& cancel) const {
    conn.ensure_dataset(cancel);
    if (!conn.table_get(kLeaseTable, cancel)) (void)conn.table_create(kLeaseTable, fields(), cancel);
    try {
        conn.cdc_script(open_script(fence_fq(conn, token), token, keys, ttl_secs), cancel);
    } catch (const Error&) {
        try {
            conn.table_delete("_quarry_fence" + std::string(token), cancel);
        } catch (const Error&) {
            // The script's failure is the one to report.
        }
        throw;
    }
}

uint64_t LeaseTable::renew(const BqConn& conn, std::string_view token, uint64_t ttl_secs,
                           const platform::CancelToken& cancel) const {
    conn.cdc_script(renew_sql(ttl_secs, token), cancel);
    return 1;
}

std::vector<std::string> LeaseTable::unclaimed(const BqConn& conn, std::string_view token,
                                               const platform::CancelToken& cancel) const {
    std::vector<std::string> keys;
    for (auto& row : conn.query(unclaimed_sql(token), cancel))
        if (!row.empty() && row[0]) keys.push_back(std::move(*row[0]));
    return keys;
}

std::optional<guard::ClaimState> LeaseTable::read(const BqConn& conn, std::string_view key, std::string_view token,
                                                  const platform::CancelToken& cancel) const {
    Rows rows;
    try {
        rows = conn.query(read_sql(key, token), cancel);
    } catch (const Error& e) {
        // The lease table does not exist yet: no run has claimed anything.
        if (answered(e, 404)) return std::nullopt;
        throw;
    }
    if (rows.empty()) return std::nullopt;
    const auto& row = rows.front();
    guard::ClaimState state;
    if (!row.empty() && row[0]) {
        std::string_view t = *row[0];
        if (t.starts_with('+')) t.remove_prefix(1);
        int64_t v = 0;
        const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) state.secs_left = v;
    }
    state.collected = row.size() > 1 && row[1] && (*row[1] == "true" || *row[1] == "1");
    return state;
}

bool LeaseTable::collect(const BqConn& conn, std::string_view key, std::string_view token,
                         const platform::CancelToken& cancel) const {
    try {
        conn.cdc_script(collect_sql(key, token), cancel);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Transfer && e.message().find("Not found") != std::string::npos) return false;
        throw;
    }
    return true;
}

void LeaseTable::close(const BqConn& conn, std::string_view key, std::string_view token,
                       const platform::CancelToken& cancel) const {
    conn.cdc_script(close_sql(key, token), cancel);
}

void close_run(const BqConn& conn, std::string_view token, const platform::CancelToken& cancel) {
    conn.table_delete("_quarry_fence" + std::string(token), cancel);
}

}  // namespace quarry::sink::bigquery
