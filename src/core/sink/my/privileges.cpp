#include "core/sink/my/privileges.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/listed.h"
#include "core/common/my_grants.h"
#include "core/sink/my/bookkeeping_keys.h"
#include "core/sink/my/engine.h"

namespace quarry::sink::mysql {

using platform::check_of;
using platform::MyError;

namespace {

// Where a privilege must hold: on the whole database, or (where the run uses
// it only on tables that are there before it starts) on each of those.
enum class On : uint8_t { Database, Tables };

struct Need {
    std::string_view privilege;
    std::string_view what;
    On on = On::Database;
};

// What each use sends, in GRANT order. A replace clears the table's state rows
// with a DELETE whose WHERE reads them (SELECT); an append reads the table's
// watermark and copies out of its staging table (SELECT) and upserts its state
// row (UPDATE); a first append loads the table as a replace does; a
// change-capture call makes its claim and state tables, loads each table first
// as a replace does, and then applies each window through temporary working
// tables, into the tables, the state rows and the claim rows.
constexpr std::array<Need, 6> kReplace = {{
    {"SELECT", "finding the table's rows in _quarry_state", On::Tables},
    {"INSERT", "the load into the staging table"},
    {"DELETE", "the table's rows in _quarry_state", On::Tables},
    {"CREATE", "the staging table, the run's marker table and _quarry_state"},
    {"DROP", "the table it replaces and the run's marker table"},
    {"ALTER", "the key and the swap"},
}};
constexpr std::array<Need, 5> kAppend = {{
    {"SELECT", "the table's watermark and the copy out of the staging table"},
    {"INSERT", "the load, the copy into the table and its row in _quarry_state"},
    {"UPDATE", "the table's row in _quarry_state", On::Tables},
    {"CREATE", "the staging table, the run's marker table and _quarry_state"},
    {"DROP", "the staging table and the run's marker table"},
}};
constexpr std::array<Need, 7> kAppendFirstLoad = {{
    {"SELECT", "the watermark of the rows loaded and the table's rows in _quarry_state"},
    {"INSERT", "the load and the table's row in _quarry_state"},
    {"UPDATE", "the table's row in _quarry_state", On::Tables},
    {"DELETE", "the table's rows in _quarry_state", On::Tables},
    {"CREATE", "the staging table, the run's marker table and _quarry_state"},
    {"DROP", "the staging table and the run's marker table"},
    {"ALTER", "the new table's key and its swap into place"},
}};
constexpr std::array<Need, 8> kLogBased = {{
    {"SELECT", "the tables, their rows in _quarry_state and the claims in _quarry_lease", On::Tables},
    {"INSERT", "the first load, the changes, the state rows and the claims"},
    {"UPDATE", "the changes, the state rows and the claims", On::Tables},
    {"DELETE", "the changes, the state rows and the claims", On::Tables},
    {"CREATE", "the first load's staging tables, the run's marker tables, _quarry_state and _quarry_lease"},
    {"DROP", "the tables a first load replaces, the run's marker tables and a TRUNCATE the source ran"},
    {"ALTER", "the first load's keys and swaps"},
    {"CREATE TEMPORARY TABLES", "the working tables each window of changes goes through"},
}};

std::span<const Need> needs_of(RunUse use) {
    switch (use) {
        case RunUse::Replace: return kReplace;
        case RunUse::Append: return kAppend;
        case RunUse::AppendFirstLoad: return kAppendFirstLoad;
        case RunUse::LogBased: return kLogBased;
    }
    return kReplace;
}

void refuse_unrollable(std::string_view database, std::string_view asked, RunUse use,
                       std::span<const std::string> views,
                       const std::vector<std::pair<std::string, std::string>>& bookkeeping) {
    const std::string head = std::string(asked) + " cannot go on. ";
    // The state table first, whichever order the server listed them in.
    for (const std::string_view name : {kStateTable, kLeaseTable})
        if (std::find(views.begin(), views.end(), name) != views.end())
            throw Error::invalid_input(head + bookkeeping_view(database, use, name, kNothingYet));
    const std::string said = unrollable_bookkeeping(database, use, bookkeeping, kNothingYet);
    if (!said.empty()) throw Error::invalid_input(head + said);
}

}  // namespace

std::string bookkeeping_view(std::string_view database, RunUse use, std::string_view name, std::string_view done) {
    const std::string fq = my_fq(database, name);
    const bool follow = use == RunUse::LogBased;
    const bool state = name == kStateTable;
    const std::string kept = state ? (follow ? "its position" : "its watermark") : "its claims";
    const std::string by = follow ? "a window" : "an append";
    std::string after = ".";
    if (state)
        after = follow ? ": with its state gone, each table followed into the database is loaded afresh by its next "
                         "call."
                       : ": with its state gone, the next append of each table into the database reads on from the "
                         "largest cursor value the table holds.";
    return "It keeps " + kept + " in " + fq + ", which is a view: what " + by +
           " writes through it lands in the tables the view reads, which need not roll back with the " +
           by.substr(by.find(' ') + 1) + ". " + std::string(done) + " Drop the view with DROP VIEW " + fq +
           " and run again" + after;
}

// An append's watermark and a follow's positions go into _quarry_state in
// the transaction of the rows they account for, and a follow's windows hold
// their claim rows in _quarry_lease locked to their commit: on an engine that
// cannot roll back, a call that failed or was killed before its commit
// would keep the new watermark or position while its rows were rolled back,
// and the next call would skip them for good; and no row lock would keep
// another call from taking the table over while a window went in. A
// replace writes its state row after its swap, in no transaction with it.
std::string unrollable_bookkeeping(std::string_view database, RunUse use,
                                   std::span<const std::pair<std::string, std::string>> bookkeeping,
                                   std::string_view done) {
    const std::string mark = use == RunUse::LogBased ? "position" : "watermark";
    std::string said;
    std::vector<std::string> remedies;
    // The state table first, whichever order the server listed them in.
    std::vector<std::pair<std::string, std::string>> ordered(bookkeeping.begin(), bookkeeping.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first == kStateTable && b.first != kStateTable; });
    for (const auto& [name, engine] : ordered) {
        if (engine.empty()) continue;
        const std::string fq = my_fq(database, name);
        const bool state = name == kStateTable;
        const std::string kept = state ? "its " + mark : std::string("its claims");
        const std::string risk =
            state ? "a call that failed or was stopped before its commit would keep its new " + mark +
                        " there while the rows it accounts for were rolled back, and the next call would skip them "
                        "for good"
                  : "no claim row would stay locked to a window's commit, and another call could take the table "
                    "over while a window of this one went in";
        if (!said.empty()) said += " ";
        said += "It keeps " + kept + " in " + fq + ": the table's engine is " + engine +
                ", which cannot roll back \u2014 " + risk + ".";
        remedies.push_back("ALTER TABLE " + fq + " ENGINE=InnoDB");
    }
    if (remedies.empty()) return {};
    std::string remedy;
    for (const std::string& r : remedies) remedy += (remedy.empty() ? "" : "; ") + r;
    return said + " " + std::string(done) + " Convert " + (remedies.size() == 1 ? "it" : "them") + " with " + remedy +
           " and run again.";
}

Found refuse_lacking(const MySqlShared& shared, RunUse use, std::string_view asked,
                     std::span<const std::string> tables, const platform::CancelToken& cancel) {
    // The tables a grant on single tables can cover: quarry's own, and in a
    // change-capture call the followed tables.
    std::vector<std::string> objects;
    if (use == RunUse::LogBased) objects.assign(tables.begin(), tables.end());
    objects.emplace_back(kStateTable);
    if (use == RunUse::LogBased) objects.emplace_back(kLeaseTable);

    platform::MyPooledConn conn = shared.conn(cancel);
    const platform::CancelCheck check = check_of(cancel);
    MyLogin login;
    std::vector<std::string> present;
    // Of quarry's own tables that are there: each one's engine, emptied
    // where it rolls back.
    std::vector<std::pair<std::string, std::string>> bookkeeping;
    // Of quarry's own tables, those that are views.
    std::vector<std::string> bookkeeping_views;
    Found found;
    bool local_infile = true;
    std::string step = "SELECT @@local_infile";
    try {
        const std::vector<platform::MyTextRow> infile = conn->query(step, check);
        local_infile = infile.empty() || infile[0].empty() || infile[0][0].value_or("1") != "0";
        step = "SHOW GRANTS";
        login = read_my_login(*conn, check);
        step = "SELECT TABLE_NAME, ENGINE, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
               "TABLE_NAME IN (";
        std::vector<platform::MyParam> params = {std::string_view(shared.database)};
        for (size_t i = 0; i < objects.size(); ++i) {
            step += i > 0 ? ", ?" : "?";
            params.emplace_back(objects[i]);
        }
        step += ")";
        for (const platform::MyTextRow& row : conn->query(step, params, check)) {
            if (row.empty() || !row[0]) continue;
            present.push_back(*row[0]);
            const bool own = *row[0] == kStateTable || *row[0] == kLeaseTable;
            const bool view = row.size() > 2 && row[2] == std::optional<std::string>("VIEW");
            if (own && view) bookkeeping_views.push_back(*row[0]);
            if (own && !view && row.size() > 1 && row[1]) bookkeeping.emplace_back(*row[0], *row[1]);
            if (*row[0] == kStateTable) found.state_table = true;
            if (view && std::find(tables.begin(), tables.end(), *row[0]) != tables.end())
                found.views.push_back(*row[0]);
        }
        step = "SELECT TRANSACTIONS FROM information_schema.ENGINES";
        for (auto& [name, engine] : bookkeeping)
            if (engine_rolls_back(*conn, engine, cancel)) engine.clear();
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql privileges [" + step + "]: ", e);
    }
    const auto there = [&](const std::string& name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };

    std::vector<std::string> all;
    std::vector<std::string> lacking;
    std::vector<std::string> lacking_why;
    for (const Need& need : needs_of(use)) {
        all.emplace_back(need.privilege);
        bool held = login.grants.on_database(need.privilege, shared.database);
        if (!held && need.on == On::Tables) {
            held = std::all_of(objects.begin(), objects.end(), [&](const std::string& name) {
                return there(name) && login.grants.on_table(need.privilege, shared.database, name);
            });
        }
        if (held) continue;
        lacking.emplace_back(need.privilege);
        lacking_why.push_back(std::string(need.privilege) + " (" + std::string(need.what) + ")");
    }
    if (lacking.empty() && local_infile) {
        if (use != RunUse::Replace) refuse_unrollable(shared.database, asked, use, bookkeeping_views, bookkeeping);
        // Quarry's own tables that the call writes, and that are there.
        std::vector<std::string> own;
        for (const auto& [name, engine] : bookkeeping) own.push_back(name);
        bool fold_case = false;
        std::vector<KeysToBring> bring;
        try {
            step = "SELECT @@lower_case_table_names";
            fold_case = shared.fold_case(*conn, cancel);
            step = "SELECT TABLE_NAME, COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS";
            bring = keys_to_bring(*conn, shared.database, own, fold_case, cancel);
        } catch (const MyError& e) {
            throw statement_failed(shared, *conn, "mysql privileges [" + step + "]: ", e);
        }
        bring_keys(shared, *conn, login, asked, bring, fold_case, cancel);
        return found;
    }

    // Every load goes through LOAD DATA LOCAL INFILE, which the server
    // refuses with local_infile off.
    if (lacking.empty()) {
        throw Error::invalid_input(std::string(asked) + " cannot load: " + std::string(kLocalInfileRemedy) + " " +
                                   std::string(kNothingYet));
    }
    std::string grant;
    for (const std::string& p : lacking) grant += (grant.empty() ? "" : ", ") + p;
    // Onto the account's database grant that holds here, if it has one: a
    // grant on another pattern would be a second one, of which the server
    // takes only the more specific.
    const MyGrants::Line* own = login.grants.database_line(login.account, shared.database);
    grant = "GRANT " + grant + " ON " + dialect::mysql::my_ident(own != nullptr ? own->database : shared.database) +
            ".* TO " + login.account;
    throw Error::invalid_input(std::string(asked) + " needs " + listed(all) + " on database " + shared.database +
                               ", and " + login.account + " lacks " + listed(lacking_why) + " — grant " +
                               (lacking.size() == 1 ? "it" : "them") + " with " + grant + " and run again." +
                               (local_infile ? "" : " Also, " + std::string(kLocalInfileRemedy)) + " " +
                               std::string(kNothingYet));
}

}  // namespace quarry::sink::mysql
