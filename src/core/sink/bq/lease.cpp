#include "core/sink/bq/lease.h"

namespace quarry::sink::bigquery {

Json lease_schema_fields() {
    return Json::array({{{"name", "dest_key"}, {"type", "STRING"}},
                        {{"name", "token"}, {"type", "STRING"}},
                        {{"name", "expires_at"}, {"type", "TIMESTAMP"}},
                        {{"name", "collected"}, {"type", "BOOL"}}});
}

std::string lease_key_match(std::string_view dest_key, std::string_view token) {
    return " WHERE dest_key = '" + sql_str(dest_key) + "' AND token = '" + sql_str(token) + "'";
}

std::string lease_open_script(std::string_view fence_fq, std::string_view lease_fq, std::string_view token,
                              std::span<const std::string> keys, uint64_t ttl_secs) {
    const std::string fence(fence_fq), lease(lease_fq), tok = sql_str(token);
    std::string rows;
    for (const std::string& key : keys) {
        if (!rows.empty()) rows += ", ";
        rows += "('" + sql_str(key) + "','" + tok + "', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " +
                std::to_string(ttl_secs) + " SECOND), FALSE)";
    }
    return "CREATE TABLE IF NOT EXISTS " + fence + " (claimed BOOL, n INT64);\nINSERT INTO " + fence +
           " (claimed, n) SELECT FALSE, 0 FROM UNNEST([1]) WHERE NOT EXISTS (SELECT 1 FROM " + fence +
           ");\nDELETE FROM " + lease + " WHERE token = '" + tok + "';\nINSERT INTO " + lease +
           " (dest_key, token, expires_at, collected) VALUES " + rows + ";";
}

std::string lease_renew_sql(std::string_view lease_fq, uint64_t ttl_secs, std::string_view token) {
    return "UPDATE " + std::string(lease_fq) + " SET expires_at = TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " +
           std::to_string(ttl_secs) + " SECOND) WHERE token = '" + sql_str(token) + "' AND NOT collected";
}

std::string lease_unclaimed_sql(std::string_view lease_fq, std::string_view token) {
    return "SELECT dest_key FROM " + std::string(lease_fq) + " WHERE token = '" + sql_str(token) +
           "' AND NOT collected";
}

void lease_open(const BqConn& conn, std::span<const std::string> keys, std::string_view token, uint64_t ttl_secs,
                const platform::CancelToken& cancel) {
    conn.ensure_dataset(cancel);
    if (!conn.table_get(kLeaseTable, cancel)) (void)conn.table_create(kLeaseTable, lease_schema_fields(), cancel);
    try {
        conn.cdc_script(lease_open_script(fence_fq(conn, token), conn.fq(kLeaseTable), token, keys, ttl_secs), cancel);
    } catch (const Error&) {
        try {
            conn.table_delete("_quarry_fence" + std::string(token), cancel);
        } catch (const Error&) {
            // The script's failure is the one to report.
        }
        throw;
    }
}

uint64_t lease_renew(const BqConn& conn, std::string_view token, uint64_t ttl_secs,
                     const platform::CancelToken& cancel) {
    conn.cdc_script(lease_renew_sql(conn.fq(kLeaseTable), ttl_secs, token), cancel);
    return 1;
}

std::vector<std::string> lease_unclaimed(const BqConn& conn, std::string_view token,
                                         const platform::CancelToken& cancel) {
    std::vector<std::string> keys;
    for (auto& row : conn.query(lease_unclaimed_sql(conn.fq(kLeaseTable), token), cancel))
        if (!row.empty() && row[0]) keys.push_back(std::move(*row[0]));
    return keys;
}

void close_run(const BqConn& conn, std::string_view token, const platform::CancelToken& cancel) {
    conn.table_delete("_quarry_fence" + std::string(token), cancel);
}

}  // namespace quarry::sink::bigquery
