#include "core/sink/my/bookkeeping_keys.h"

#include <algorithm>
#include <array>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/listed.h"
#include "core/common/my_grants.h"
#include "core/sink/my/bookkeeping_wait.h"
#include "core/sink/my/key_collation.h"
#include "core/sink/my/lease.h"
#include "core/sink/my/privileges.h"
#include "platform/ascii.h"

namespace quarry::sink::mysql {

using platform::check_of;
using platform::MyError;

namespace {

constexpr std::array<std::string_view, 2> kStateKeys = {"dest_table", "source_id"};
constexpr std::array<std::string_view, 1> kLeaseKeys = {"dest_key"};

// How long the conversion waits for the sessions that use a table: every
// statement on it waits behind the conversion meanwhile.
constexpr int kConvertWaitSecs = 5;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() > tail.size() && platform::ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

// "it" or "them", by how many.
std::string_view it(size_t n) { return n == 1 ? "it" : "them"; }

// What is wrong with the tables of `bring`, the head of every refusal.
std::string why(std::string_view database, std::span<const KeysToBring> bring, bool fold_case) {
    std::string said = "It keeps";
    for (size_t i = 0; i < bring.size(); ++i) {
        const KeysToBring& b = bring[i];
        const std::string under = b.collation.empty() ? std::string("no collation") : b.collation;
        const std::string_view what = b.table == kStateTable ? " its state rows in " : " its claims in ";
        said += std::string(i > 0 ? ", and" : "") + std::string(what) + my_fq(database, b.table) +
                ", whose keys compare table names under " + under;
    }
    return said + (fold_case ? ", where the server compares them without regard to letter case "
                               "(lower_case_table_names is 1 or 2): one table named in two spellings, such as "
                               "`Orders` and `orders`, would have two rows there."
                             : ", where the server tells them apart byte for byte (lower_case_table_names=0): two "
                               "tables whose names differ only in letter case, such as `Orders` and `orders`, would "
                               "share one row there.");
}

std::string joined(const std::vector<std::string>& statements) {
    std::string out;
    for (const std::string& s : statements) out += (out.empty() ? "" : "; ") + s;
    return out;
}

// The claims of other runs in the database's `_quarry_lease` that have not
// lapsed, by key; none where there is no such table.
std::vector<std::string> live_claims(platform::MyConn& conn, std::string_view database,
                                     const platform::CancelToken& cancel) {
    std::vector<std::string> keys;
    try {
        for (const auto& row : conn.query("SELECT DISTINCT dest_key FROM " + my_fq(database, kLeaseTable) +
                                              " WHERE collected = 0 AND expires_at > UTC_TIMESTAMP(6) ORDER BY 1",
                                          check_of(cancel)))
            if (!row.empty() && row[0]) keys.push_back(*row[0]);
    } catch (const MyError& e) {
        if (e.code() != kNoSuchTable) throw;
    }
    return keys;
}

}  // namespace

std::string_view names_collation(bool fold_case) noexcept { return fold_case ? "utf8mb4_general_ci" : "utf8mb4_bin"; }

bool compares_as_names(std::string_view collation, bool fold_case) noexcept {
    if (!platform::ascii_istarts_with(collation, "utf8mb4_")) return false;
    return fold_case ? ends_with(collation, "_ci") : ends_with(collation, "_bin");
}

std::span<const std::string_view> key_columns(std::string_view table) noexcept {
    if (table == kStateTable) return kStateKeys;
    if (table == kLeaseTable) return kLeaseKeys;
    return {};
}

std::string key_type(std::string_view column, bool fold_case) {
    const std::string_view type = column == "source_id" ? "VARCHAR(512)"
                                  : column == "dest_key" ? "VARCHAR(320)"
                                                         : "VARCHAR(255)";
    std::string out(type);
    out.append(" CHARACTER SET utf8mb4 COLLATE ").append(names_collation(fold_case)).append(" NOT NULL");
    return out;
}

std::string key_alter(std::string_view database, std::string_view table, std::string_view create,
                      std::span<const std::string> columns, bool fold_case) {
    std::string out = "ALTER TABLE " + my_fq(database, table);
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::optional<std::string> kept =
            with_collation(create, columns[i], "utf8mb4", names_collation(fold_case));
        out += (i > 0 ? ", MODIFY " : " MODIFY ") +
               kept.value_or(dialect::mysql::my_ident(columns[i]) + " " + key_type(columns[i], fold_case));
    }
    return out;
}

std::vector<KeysToBring> keys_to_bring(platform::MyConn& conn, std::string_view database,
                                       std::span<const std::string> tables, bool fold_case,
                                       const platform::CancelToken& cancel) {
    std::vector<KeysToBring> out;
    if (tables.empty()) return out;
    std::string sql =
        "SELECT TABLE_NAME, COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
        "COLUMN_NAME IN ('dest_table', 'source_id', 'dest_key') AND TABLE_NAME IN (";
    std::vector<platform::MyParam> params = {database};
    for (size_t i = 0; i < tables.size(); ++i) {
        sql += i > 0 ? ", ?" : "?";
        params.emplace_back(tables[i]);
    }
    const auto rows = conn.query(sql + ")", params, check_of(cancel));
    // The state table first, whichever order the caller has them in.
    for (const std::string_view table : {kStateTable, kLeaseTable}) {
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) continue;
        KeysToBring bring{std::string(table), {}, {}};
        for (const std::string_view column : key_columns(table)) {
            // The catalogue compares names as the server does; these are
            // matched exactly, so that `_Quarry_State` is no stand-in.
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const platform::MyTextRow& r) {
                return r.size() >= 3 && r[0] && *r[0] == table && r[1] &&
                       platform::ascii_iequals(*r[1], column);
            });
            if (row == rows.end()) continue;  // not quarry's shape: its statements say so
            const std::string collation = (*row)[2].value_or("");
            if (compares_as_names(collation, fold_case)) continue;
            if (bring.columns.empty()) bring.collation = collation;
            bring.columns.emplace_back(column);
        }
        if (!bring.columns.empty()) out.push_back(std::move(bring));
    }
    return out;
}

void bring_keys(const MySqlShared& shared, platform::MyConn& conn, const MyLogin& login, std::string_view asked,
                std::span<const KeysToBring> bring, bool fold_case, const platform::CancelToken& cancel) {
    if (bring.empty()) return;
    const std::string& database = shared.database;
    const platform::CancelCheck check = check_of(cancel);
    const std::string head = std::string(asked) + " cannot go on. " + why(database, bring, fold_case) + " ";

    std::vector<std::string> alters;
    std::vector<std::string> names;
    std::string step;
    // On a session of its own, which never goes back to the pool: its lock
    // waits are bounded for the look at the claims and the conversion alone.
    platform::MyPooledConn own = shared.conn(cancel);
    own.discard();
    try {
        (void)own->exec("SET SESSION lock_wait_timeout = " + std::to_string(kConvertWaitSecs), check);
    } catch (const MyError& e) {
        throw statement_failed(shared, *own, "mysql exec [SET SESSION lock_wait_timeout]: ", e);
    }
    // Every statement on a table waits behind its conversion meanwhile.
    const auto held_too_long = [&](std::string_view name) {
        return Error::invalid_input(head + "Another session held " + std::string(name) +
                                    " longer than its conversion waits (" + std::to_string(kConvertWaitSecs) +
                                    " s), every statement on it waiting behind the conversion meanwhile. " +
                                    std::string(kNothingYet) + " Run again once that session is done.");
    };
    try {
        for (const KeysToBring& b : bring) {
            step = "SHOW CREATE TABLE " + my_fq(database, b.table);
            const auto rows = conn.query(step, check);
            const std::string create = !rows.empty() && rows[0].size() > 1 ? rows[0][1].value_or("") : "";
            alters.push_back(key_alter(database, b.table, create, b.columns, fold_case));
            names.push_back(my_fq(database, b.table));
        }
        std::vector<std::string> denied;
        for (const KeysToBring& b : bring)
            if (!login.grants.on_database("ALTER", database) && !login.grants.on_table("ALTER", database, b.table))
                denied.push_back(my_fq(database, b.table));
        if (!denied.empty())
            throw Error::invalid_input(head + "The login " + login.account + " may not convert " +
                                       std::string(it(bring.size())) + ": it lacks ALTER on " + listed(denied) +
                                       ". " + std::string(kNothingYet) + " Have an account that may alter " +
                                       std::string(it(bring.size())) + " run " + joined(alters) + " and run again.");
        step = "SELECT DISTINCT dest_key FROM " + my_fq(database, kLeaseTable);
        const std::vector<std::string> claims = live_claims(*own, database, cancel);
        if (!claims.empty())
            throw Error::invalid_input(
                head + (bring.size() == 1 ? "It is" : "They are") + " converted once, while no other run uses " +
                std::string(it(bring.size())) + ", and another run holds claims in " +
                my_fq(database, kLeaseTable) + " (on " + listed(claims) +
                "): a follow of an earlier release would stall or fail behind the conversion. " +
                std::string(kNothingYet) +
                " Run again once that run has ended (a run that ends removes its claims; a killed run's lapse on "
                "their own).");
    } catch (const MyError& e) {
        if (waited_out(e)) throw held_too_long(my_fq(database, kLeaseTable));
        throw statement_failed(shared, conn, "mysql query [" + step + "]: ", e);
    }

    for (size_t i = 0; i < alters.size(); ++i) {
        try {
            (void)own->exec(alters[i], check);
        } catch (const MyError& e) {
            if (e.kind() == platform::MyErrorKind::Cancelled || !e.from_server())
                throw statement_failed(shared, *own, "mysql exec [" + alters[i] + "]: ", e);
            if (e.code() == kLockWaitTimeout) throw held_too_long(names[i]);
            throw Error::invalid_input(head + "Its conversion failed: " + alters[i] + ": " + e.what() + ". " +
                                       std::string(kNothingYet) + " Mend what the server names, then run again.");
        }
    }
}

}  // namespace quarry::sink::mysql
