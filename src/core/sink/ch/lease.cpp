#include "core/sink/ch/lease.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/ch/stmt_text.h"
#include "platform/utf8.h"

namespace quarry::sink {

using clickhouse::ChConn;
using clickhouse::Idempotent;
using dialect::clickhouse::ch_str;

namespace {

// Servers and databases (base URL directly followed by the database) whose
// lease table was looked at for a TTL in this process.
struct TtlMemo {
    std::mutex mutex;
    std::set<std::string, std::less<>> seen;
};

TtlMemo& ttl_memo() {
    static TtlMemo memo;
    return memo;
}

const std::string& lease_table() {
    static const std::string quoted = dialect::clickhouse::ch_ident(kChLeaseTable);
    return quoted;
}

std::string pair_match(std::string_view key, std::string_view token) {
    return " WHERE dest_key = '" + ch_str(key) + "' AND token = '" + ch_str(token) + "'";
}

// The latest row of a claim's rows (aggregated by argMax over `seq`) is
// uncollected.
constexpr std::string_view kUncollected = "argMax(collected, seq) = 0";

// Over one claim's rows: held, with its expiry `spare_secs` past the server's
// now when given.
std::string held_condition(std::optional<uint64_t> spare_secs) {
    std::string out = "count() > 0 AND " + std::string(kUncollected);
    if (spare_secs)
        out += " AND argMax(expires_at, seq) > now64(6) + INTERVAL " + std::to_string(*spare_secs) + " SECOND";
    return out;
}

// A missing table, by the server's code name; by its wording only when the
// text carries no code name at all.
bool no_lease_table(const Error& e) {
    if (e.kind() != ErrorKind::Transfer) return false;
    if (const auto name = clickhouse::server_code_name(e.message())) return *name == "UNKNOWN_TABLE";
    return e.message().find("doesn't exist") != std::string::npos;
}

// Decimal digits only, after the sign the caller took off; none past 64 bits.
std::optional<uint64_t> digits_of(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint64_t> unsigned_of(std::string_view s) noexcept {
    s = platform::trim_unicode(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    return digits_of(s);
}

std::optional<int64_t> signed_of(std::string_view s) noexcept {
    s = platform::trim_unicode(s);
    const bool negative = s.starts_with('-');
    if (negative || s.starts_with('+')) s.remove_prefix(1);
    const auto v = digits_of(s);
    if (!v) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
        if (*v > kMax + 1) return std::nullopt;
        return *v == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(*v);
    }
    if (*v > kMax) return std::nullopt;
    return static_cast<int64_t>(*v);
}

}  // namespace

std::string ch_lease_key(const ChConn& conn, std::string_view table) {
    return conn.database() + "." + std::string(table);
}

void ensure_lease_table(const ChConn& conn, const platform::CancelToken& cancel) {
    (void)conn.exec("CREATE TABLE IF NOT EXISTS " + lease_table() +
                        " (dest_key String, token String, expires_at DateTime64(6, 'UTC'), collected UInt8, seq "
                        "UInt64) ENGINE = ReplacingMergeTree(seq) ORDER BY (dest_key, token)",
                    Idempotent::Yes, cancel);
}

void remove_lease_ttl(const ChConn& conn, const platform::CancelToken& cancel) {
    const std::string entry = conn.base_url() + conn.database();
    TtlMemo& memo = ttl_memo();
    {
        const std::lock_guard<std::mutex> lock(memo.mutex);
        if (memo.seen.contains(entry)) return;
    }
    // No lock while the statements run: two callers may both look, and both
    // then note the same entry.
    const std::string engine =
        conn.read("SELECT engine_full FROM system.tables WHERE database = currentDatabase() AND name = '" +
                      ch_str(kChLeaseTable) + "' FORMAT TabSeparatedRaw",
                  cancel);
    // Sent twice, the second REMOVE TTL fails on a table that has none left.
    if (engine.find(" TTL ") != std::string::npos)
        (void)conn.exec("ALTER TABLE " + lease_table() + " REMOVE TTL", Idempotent::No, cancel);
    const std::lock_guard<std::mutex> lock(memo.mutex);
    memo.seen.insert(entry);
}

void lease_write(const ChConn& conn, std::string_view key, std::string_view token, int64_t seconds, bool collected,
                 const platform::CancelToken& cancel) {
    ensure_lease_table(conn, cancel);
    remove_lease_ttl(conn, cancel);
    const std::string expiry = seconds >= 0 ? "now64(6) + INTERVAL " + std::to_string(seconds) + " SECOND"
                                            : std::string("toDateTime64(0, 6, 'UTC')");
    // A row sent twice is the same claim state: the newer duplicate wins.
    (void)conn.exec("INSERT INTO " + lease_table() + " (dest_key, token, expires_at, collected, seq) SELECT '" +
                        ch_str(key) + "', '" + ch_str(token) + "', " + expiry + ", " + (collected ? "1" : "0") +
                        ", toUnixTimestamp64Micro(now64(6)) + " + std::to_string(collected ? kChCollectedRank : 0),
                    Idempotent::Yes, cancel);
}

std::optional<guard::ClaimState> claim_of_answer(std::string_view answer) noexcept {
    answer = platform::trim_unicode(answer);
    const std::vector<std::string_view> fields = tab_fields(answer);
    const auto field = [&](size_t i, std::string_view missing) { return i < fields.size() ? fields[i] : missing; };
    const int64_t secs = signed_of(field(0, "")).value_or(0);
    const auto flag = unsigned_of(field(1, "0"));
    const bool collected = flag && *flag <= 255 && *flag != 0;
    const uint64_t rows = unsigned_of(field(2, "0")).value_or(0);
    if (rows == 0) return std::nullopt;
    return guard::ClaimState{secs, collected};
}

std::optional<guard::ClaimState> lease_get(const ChConn& conn, std::string_view key, std::string_view token,
                                           const platform::CancelToken& cancel) {
    std::string answer;
    // Whole seconds left rounded up (guard::ClaimState), where dateDiff would
    // count the second boundaries crossed.
    try {
        answer = conn.read(
            "SELECT toInt64(ceil((toUnixTimestamp64Micro(argMax(expires_at, seq)) - toUnixTimestamp64Micro(now64(6))) "
            "/ 1000000)), toUInt8(argMax(collected, seq)), count() FROM " +
                lease_table() + pair_match(key, token) + " FORMAT TabSeparated",
            cancel);
    } catch (const Error& e) {
        if (no_lease_table(e)) return std::nullopt;
        throw;
    }
    return claim_of_answer(answer);
}

std::optional<bool> lease_claim(const ChConn& conn, std::string_view key, std::string_view token, uint64_t ttl_secs,
                                const platform::CancelToken& cancel) {
    const auto state = lease_get(conn, key, token, cancel);
    if (!state) return std::nullopt;
    if (state->collected) return false;
    if (state->secs_left > 0) return true;
    lease_write(conn, key, token, static_cast<int64_t>(ttl_secs), true, cancel);
    return false;
}

std::optional<uint64_t> lease_renew(const ChConn& conn, std::string_view key, std::string_view token, uint64_t ttl_secs,
                                    const platform::CancelToken& cancel) {
    // The server decides whether the claim still holds, in the statement that
    // extends it; a retried renewal is one more row of the same state.
    return conn.exec_written(
        "INSERT INTO " + lease_table() + " (dest_key, token, expires_at, collected, seq) SELECT '" + ch_str(key) +
            "', '" + ch_str(token) + "', now64(6) + INTERVAL " + std::to_string(ttl_secs) +
            " SECOND, 0, toUnixTimestamp64Micro(now64(6)) WHERE " + lease_held_sql(key, token, std::nullopt),
        {}, Idempotent::Yes, cancel);
}

std::string lease_held_sql(std::string_view key, std::string_view token, std::optional<uint64_t> spare_secs) {
    return "1 IN (SELECT toUInt8(" + held_condition(spare_secs) + ") FROM " + lease_table() + pair_match(key, token) +
           ")";
}

std::string lease_held_keys_sql(std::string_view token, uint64_t spare_secs) {
    return "dest_key IN (SELECT dest_key FROM " + lease_table() + " WHERE token = '" + ch_str(token) +
           "' GROUP BY dest_key HAVING " + held_condition(spare_secs) + ")";
}

std::string lease_expiries_sql(std::span<const std::string> keys, std::string_view token) {
    std::string in;
    for (size_t i = 0; i < keys.size(); ++i) in += (i ? ", '" : "'") + ch_str(keys[i]) + "'";
    return "SELECT argMax(expires_at, seq) AS e FROM " + lease_table() + " WHERE token = '" + ch_str(token) +
           "' AND dest_key IN (" + in + ") GROUP BY dest_key HAVING " + std::string(kUncollected);
}

std::string lease_unclaimed_sql(std::string_view token) {
    return "SELECT dest_key FROM " + lease_table() + " WHERE token = '" + ch_str(token) +
           "' GROUP BY dest_key HAVING " + std::string(kUncollected) + " ORDER BY dest_key FORMAT TabSeparatedRaw";
}

}  // namespace quarry::sink
