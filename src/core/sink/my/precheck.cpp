// What a MySQL destination refuses before any row moves: whatever would make
// the run fail only at its end, when the new rows may already be published
// or the working tables can no longer be removed.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/sink/my/sink.h"
#include "core/sink/refusal.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;

namespace {

// The privileges a run uses and what for: a privilege missing at the end
// would fail a replace after its swap (DELETE) or leave working tables no one
// may drop (DROP).
struct Need {
    std::string_view privilege;
    std::string_view what;
};
constexpr std::array<Need, 5> kReplaceNeeds = {{{"CREATE", "its staging table"},
                                                {"DROP", "the table it replaces"},
                                                {"INSERT", "the load"},
                                                {"ALTER", "the key and the swap"},
                                                {"DELETE", "the table's rows in _quarry_state"}}};
constexpr std::array<Need, 3> kAppendNeeds = {
    {{"CREATE", "its staging table"}, {"DROP", "its staging table once copied"}, {"INSERT", "the load"}}};

// The account as information_schema names grantees: 'user'@'host'.
constexpr std::string_view kGrantee =
    "CONCAT('''', LEFT(CURRENT_USER(), CHAR_LENGTH(CURRENT_USER()) - CHAR_LENGTH(SUBSTRING_INDEX(CURRENT_USER(), "
    "'@', -1)) - 1), '''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')";

std::string privileges_sql() {
    const std::string g(kGrantee);
    return "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = " + g +
           " UNION SELECT PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = " + g +
           " AND ? LIKE TABLE_SCHEMA UNION SELECT PRIVILEGE_TYPE FROM information_schema.TABLE_PRIVILEGES WHERE "
           "GRANTEE = " +
           g + " AND TABLE_SCHEMA = ? AND TABLE_NAME = '_quarry_state' AND PRIVILEGE_TYPE = 'DELETE'";
}

std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

void MySqlSink::refuse_before_load(Mode mode, const platform::CancelToken& cancel) const {
    const std::string target = fq(table);
    const std::string mode_text = mode == Mode::Replace ? "replace" : "append";
    platform::MyPooledConn conn = shared.conn(cancel);
    const platform::CancelCheck check = check_of(cancel);
    std::string step;
    try {
        // Privileges that come through a role are not in information_schema:
        // with a role enabled the server alone can tell, at each statement.
        step = "SELECT COUNT(*) FROM information_schema.ENABLED_ROLES WHERE ROLE_NAME IS NOT NULL";
        bool roles = false;
        try {
            const auto rows = conn->query(step, check);
            roles = !rows.empty() && !rows[0].empty() && rows[0][0].value_or("0") != "0";
        } catch (const MyError& e) {
            if (!e.from_server()) throw;  // a server without roles has no such table
        }
        if (!roles) {
            step = privileges_sql();
            std::vector<std::string> held;
            for (const auto& row : conn->query(step, {shared.database, shared.database}, check)) {
                if (!row.empty() && row[0]) held.push_back(*row[0]);
            }
            std::vector<std::string> lacking;
            std::string needs;
            const auto check_needs = [&](const auto& list) {
                for (const Need& n : list) {
                    needs += (needs.empty() ? "" : ", ") + std::string(n.privilege) + " (" + std::string(n.what) + ")";
                    if (std::find(held.begin(), held.end(), n.privilege) == held.end()) {
                        lacking.emplace_back(n.privilege);
                    }
                }
            };
            if (mode == Mode::Replace) {
                check_needs(kReplaceNeeds);
            } else {
                check_needs(kAppendNeeds);
            }
            if (!lacking.empty()) {
                const auto account = conn->query("SELECT CURRENT_USER()", check);
                const std::string who =
                    !account.empty() && !account[0].empty() ? account[0][0].value_or("this login") : "this login";
                std::string grants;
                for (const std::string& p : lacking) grants += (grants.empty() ? "" : ", ") + p;
                throw Error::invalid_input("mode='" + mode_text + "' into " + target +
                                           " needs these privileges on database " + shared.database + ": " + needs +
                                           "; " + who + " lacks " + listed(lacking) + "." +
                                           std::string(kNothingCopiedYet) + " Grant them (GRANT " + grants + " ON " +
                                           dialect::mysql::my_ident(shared.database) + ".* TO …) and run again.");
            }
        }
        if (mode != Mode::Replace || staged_.first_load()) return;

        step = "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
        const auto kind = conn->query(step, {shared.database, table}, check);
        if (kind.empty() || kind[0].empty()) return;  // no table yet: nothing to swap out
        if (kind[0][0].value_or("") == "VIEW") {
            throw Error::invalid_input(
                swap_refusal_head(target) +
                "it is a view, and a replace would rename the view away and publish a table under its name." +
                std::string(kNothingCopiedYet) +
                " Load into a table of another name (dest_table=…) and let the view read that, or drop the view "
                "first.");
        }

        step =
            "SELECT CONSTRAINT_NAME, CONSTRAINT_SCHEMA, TABLE_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS "
            "WHERE UNIQUE_CONSTRAINT_SCHEMA = ? AND REFERENCED_TABLE_NAME = ? AND NOT (CONSTRAINT_SCHEMA = ? AND "
            "TABLE_NAME = ?) ORDER BY 2, 3, 1";
        std::vector<std::string> fks;
        for (const auto& row : conn->query(step, {shared.database, table, shared.database, table}, check)) {
            if (row.size() < 3) continue;
            fks.push_back(dialect::mysql::my_ident(row[0].value_or("")) + " on " +
                          my_fq(row[1].value_or(""), row[2].value_or("")));
        }
        if (!fks.empty()) {
            throw Error::invalid_input(
                swap_refusal_head(target) + "foreign key " + listed(fks) + (fks.size() == 1 ? " refers" : " refer") +
                " to it, and no swap can keep a table that other tables check their rows against." +
                std::string(kNothingCopiedYet) +
                " Drop the foreign key(s) before the transfer and add them back after it (ALTER TABLE … ADD "
                "FOREIGN KEY), or use mode='append', which never drops the table.");
        }
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql query [" + step + "]: ", e);
    }
}

}  // namespace quarry::sink
