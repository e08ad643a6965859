/*
 * Builds and runs the SQL for a table of claims keyed by destination key and run token, where a
 * claim is live, lapsed or collected. A run creates the table, opens its claims and renews them
 * through the pool. A unit locks its claim with the hold query inside its own transaction, then
 * proves or extends it there. That row lock ties the two sides together: renewal skips a locked
 * row and collecting fails on it at once. Expiry is computed and compared by the server, so client
 * clocks play no part.
 */
#include "core/sink/pg/lease_table.h"

#include "core/common/dialect.h"
#include "core/sink/pg/sink.h"

namespace quarry::sink::postgres {

using platform::check_of;
using platform::PgError;

namespace {

// Packs the keys into one array literal, so a list of any length travels as a single parameter.
std::string text_array(std::span<const std::string> items) {
    std::vector<std::string_view> views(items.begin(), items.end());
    return platform::pg_text_array(views);
}

}  // namespace

// Schema and table are quoted separately, then joined: schema a.b gives "a.b"."_quarry_lease", not
// a three-part name. The statements splice this string in as it stands, because SQL cannot bind a
// table name as a parameter.
LeaseTable::LeaseTable(std::string_view schema)
    : name_(dialect::postgres::quote_ident(schema) + "." + dialect::postgres::quote_ident("_quarry_lease")) {}

void drop_if_empty(const platform::PgPool& pool, std::string_view name, const platform::CancelToken& cancel) noexcept {
    // One statement, so the lock, the look and the drop are one transaction;
    // a name that could end the block's quoting is left alone.
    constexpr std::string_view kTag = "$quarry_drop$";
    if (name.find(kTag) != std::string_view::npos) return;
    const std::string table(name);
    try {
        // DO takes no parameters, hence the spliced name. The exclusive lock keeps another session
        // from inserting a row between the look and the drop.
        pool.exec("DO " + std::string(kTag) + " BEGIN LOCK TABLE " + table +
                      " IN ACCESS EXCLUSIVE MODE NOWAIT; IF NOT EXISTS (SELECT 1 FROM " + table + ") THEN DROP TABLE " +
                      table + "; END IF; END " + std::string(kTag),
                  check_of(cancel));
    } catch (...) {
        // Kept: in use, or not ours to drop after all.
    }
}

bool LeaseTable::create(const platform::PgPool& pool, const platform::CancelToken& cancel) const {
    // Looked up first: the statement that finds it is no dearer than the
    // CREATE … IF NOT EXISTS it spares, and a start that fails knows it made it.
    const auto found = pool.exec("SELECT to_regclass($1) IS NOT NULL", {name_}, check_of(cancel));
    if (found.rows() == 1 && found.boolean(0, 0).value_or(false)) return false;
    try {
        pool.exec("CREATE TABLE IF NOT EXISTS " + name_ +
                      " (dest_key   text        NOT NULL, token      text        NOT NULL, "
                      "expires_at timestamptz NOT NULL, collected  boolean     NOT NULL "
                      "DEFAULT false, PRIMARY KEY (dest_key, token))",
                  check_of(cancel));
    } catch (const PgError& e) {
        // IF NOT EXISTS can still fail when two sessions create the same table at once, so that
        // error counts as the table being there.
        if (!created_meanwhile(e)) throw;
        return false;
    }
    return true;
}

void LeaseTable::open(const platform::PgPool& pool, std::span<const std::string> keys, std::string_view token,
                      std::string_view ttl, const platform::CancelToken& cancel) const {
    // The conflict clause also absorbs a key listed twice. A lapsed or collected claim of the same
    // token is not revived, and an empty list inserts nothing.
    pool.exec("INSERT INTO " + name_ +
                  " (dest_key, token, expires_at) SELECT unnest($1::text[]), $2, now() + "
                  "make_interval(secs => $3) ON CONFLICT (dest_key, token) DO NOTHING",
              {text_array(keys), token, ttl}, check_of(cancel));
}

uint64_t LeaseTable::renew(const platform::PgPool& pool, std::span<const std::string> keys, std::string_view token,
                           std::string_view ttl, const platform::CancelToken& cancel) const {
    // A plain UPDATE would wait for a row locked by a unit. The inner SELECT locks only the free
    // rows and hands their ctids to the UPDATE, so the count can be lower than the number of keys.
    return pool
        .exec("UPDATE " + name_ +
                  " SET expires_at = now() + make_interval(secs => $3) WHERE ctid IN (SELECT ctid FROM " + name_ +
                  " WHERE token = $2 AND dest_key = ANY($1) AND NOT collected FOR UPDATE SKIP LOCKED)",
              {text_array(keys), token, ttl}, check_of(cancel))
        .affected();
}

std::vector<std::string> LeaseTable::unclaimed(const platform::PgPool& pool, std::string_view token,
                                               const platform::CancelToken& cancel) const {
    // Expiry is not tested, so lapsed claims are listed as long as nobody has collected them.
    const auto res =
        pool.exec("SELECT dest_key FROM " + name_ + " WHERE token = $1 AND NOT collected", {token}, check_of(cancel));
    std::vector<std::string> out;
    for (int r = 0; r < res.rows(); ++r) out.emplace_back(res.text(r, 0).value_or(""));
    return out;
}

std::string LeaseTable::hold_sql() const {
    // clock_timestamp() moves on during a transaction, while now() stays at its start and would
    // overstate the time left in a long one. With 1.5 seconds left the answer is 1500; 0.2 seconds
    // after expiry it is -200.
    return "SELECT CAST(EXTRACT(EPOCH FROM (expires_at - clock_timestamp())) * 1000 AS bigint) FROM " + name_ +
           " WHERE dest_key = $1 AND token = $2 AND NOT collected FOR UPDATE";
}

std::optional<int64_t> LeaseTable::held_left(const platform::PgResult& answer) {
    if (answer.rows() == 0) return std::nullopt;
    // A NULL counts as no time left, which differs from having no claim.
    return answer.int64(0, 0).value_or(0);
}

std::string LeaseTable::proof_sql(bool extend, int first) const {
    // Numbering from `first` lets the proof sit in a larger statement: with 3, key is $3, token $4
    // and ttl $5. Without `extend` the ttl placeholder is absent, so only two values belong to it.
    const auto arg = [&](int i) { return "$" + std::to_string(first + i); };
    const std::string match = " WHERE dest_key = " + arg(0) + " AND token = " + arg(1) + " AND NOT collected";
    if (!extend) return "SELECT 1 FROM " + name_ + match;
    return "UPDATE " + name_ + " SET expires_at = clock_timestamp() + make_interval(secs => " + arg(2) + ")" + match +
           " RETURNING 1";
}

bool LeaseTable::prove(platform::PgConn& tx, std::string_view key, std::string_view token, bool extend,
                       std::string_view ttl, const platform::CancelToken& cancel) const {
    // The bool parameter hides the method of the same name, so the call needs `this->`.
    if (extend) return this->extend(tx, key, token, ttl, cancel);
    return tx.exec(proof_sql(false, 1), {key, token}, check_of(cancel)).rows() == 1;
}

bool LeaseTable::extend(platform::PgConn& tx, std::string_view key, std::string_view token, std::string_view ttl,
                        const platform::CancelToken& cancel) const {
    // The primary key allows at most one match, so the affected count is 1 or 0. A lapsed claim
    // can still be extended, provided it was not collected.
    return tx.exec("UPDATE " + name_ +
                       " SET expires_at = clock_timestamp() + make_interval(secs => $3) "
                       "WHERE dest_key = $1 AND token = $2 AND NOT collected",
                   {key, token, ttl}, check_of(cancel))
               .affected() == 1;
}

std::optional<guard::ClaimState> LeaseTable::read(const platform::PgPool& pool, std::string_view key,
                                                  std::string_view token, const platform::CancelToken& cancel) const {
    // Whole seconds left rounded up (guard::ClaimState), where a plain cast would round them to the nearest.
    const auto res = pool.exec("SELECT CAST(CEIL(EXTRACT(EPOCH FROM (expires_at - now()))) AS bigint), collected FROM " +
                                   name_ + " WHERE dest_key = $1 AND token = $2",
                               {key, token}, check_of(cancel));
    // CEIL keeps the sign meaningful: 0.2 seconds left reads as 1, while half a second past expiry
    // reads as 0, so only an unexpired claim is above 0.
    if (res.rows() == 0) return std::nullopt;
    const auto secs = res.int64(0, 0);
    const auto collected = res.boolean(0, 1);
    // A NULL in either column fails like the query would.
    if (!secs || !collected) throw PgError(platform::PgErrorKind::Client, "lease row holds NULL");
    return guard::ClaimState{*secs, *collected};
}

bool LeaseTable::collect(const platform::PgPool& pool, std::string_view key, std::string_view token,
                         const platform::CancelToken& cancel) const {
    // Accepting an already collected row makes a repeated call succeed again. False means there is
    // no such claim or it has not lapsed yet; a locked row throws instead.
    return pool.exec("UPDATE " + name_ + " SET collected = true WHERE ctid IN (SELECT ctid FROM " + name_ +
                         " WHERE dest_key = $1 AND token = $2 AND (expires_at <= now() OR collected) FOR "
                         "UPDATE NOWAIT) RETURNING 1",
                     {key, token}, check_of(cancel))
               .rows() > 0;
}

void LeaseTable::close(const platform::PgPool& pool, std::string_view key, std::string_view token,
                       const platform::CancelToken& cancel) const {
    // Deletes the row whatever its expiry or collected mark; a claim already gone is no error.
    pool.exec("DELETE FROM " + name_ + " WHERE dest_key = $1 AND token = $2", {key, token}, check_of(cancel));
}

}  // namespace quarry::sink::postgres
