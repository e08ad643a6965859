#include "core/sink/pg/privileges.h"

#include <array>
#include <initializer_list>
#include <set>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/listed.h"
#include "core/common/state_row.h"
#include "core/sink/pg/state_table.h"

namespace quarry::sink::postgres {

using dialect::postgres::quote_ident;
using platform::check_of;
using platform::PgError;

namespace {

// The table privileges the checks read, in the order the query gives them.
enum Priv : uint8_t { Select, Insert, Update, Delete, Truncate, kPrivs };
constexpr std::array<std::string_view, kPrivs> kPrivNames = {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE"};
using Privs = std::array<bool, kPrivs>;

constexpr Privs privs(std::initializer_list<Priv> list) {
    Privs out{};
    for (Priv p : list) out[p] = true;
    return out;
}

// One query for every target: its schema's rights, the table's owner and
// rights, and quarry's own tables in that schema; then, the same on every
// row, the database's TEMPORARY right, its name and its owner.
// has_*_privilege counts what the login holds through its roles, as the
// server does; a superuser holds everything.
std::string facts_sql() {
    const auto rights = [](std::string_view rel) {
        std::string out;
        for (std::string_view p : kPrivNames)
            out += ", has_table_privilege(" + std::string(rel) + ".oid, '" + std::string(p) + "')";
        return out;
    };
    return "SELECT current_user::text, n.oid IS NOT NULL, has_schema_privilege(n.oid, 'USAGE'), "
           "has_schema_privilege(n.oid, 'CREATE'), pg_get_userbyid(n.nspowner)::text, c.oid IS NOT NULL, "
           "pg_get_userbyid(c.relowner)::text" +
           rights("c") + ", pg_has_role(c.relowner, 'USAGE'), s.oid IS NOT NULL, pg_get_userbyid(s.relowner)::text" +
           rights("s") +
           ", l.oid IS NOT NULL, pg_get_userbyid(l.relowner)::text" + rights("l") +
           ", has_database_privilege(current_database(), 'TEMPORARY'), current_database()::text, (SELECT "
           "pg_get_userbyid(datdba)::text FROM pg_database WHERE datname = current_database())"
           " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS t(nsp, rel, at) LEFT JOIN pg_namespace n ON "
           "n.nspname = t.nsp LEFT JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = t.rel LEFT JOIN "
           "pg_class s ON s.relnamespace = n.oid AND s.relname = '_quarry_state' LEFT JOIN pg_class l ON "
           "l.relnamespace = n.oid AND l.relname = '_quarry_lease' ORDER BY t.at";
}

// A table as the query reads it.
struct Rel {
    bool exists = false;
    std::string owner;
    Privs held{};
};

Rel rel_at(const platform::PgResult& r, int row, int at) {
    Rel rel;
    rel.exists = r.boolean(row, at).value_or(false);
    rel.owner = std::string(r.text(row, at + 1).value_or(""));
    for (size_t p = 0; p < kPrivs; ++p) rel.held[p] = r.boolean(row, at + 2 + static_cast<int>(p)).value_or(false);
    return rel;
}

struct Lack {
    std::string what;
    std::string remedy;
};

// The privileges of `need` that `rel` lacks, in GRANT order.
std::vector<std::string_view> lacking(const Privs& need, const Privs& held) {
    std::vector<std::string_view> out;
    for (size_t p = 0; p < kPrivs; ++p)
        if (need[p] && !held[p]) out.push_back(kPrivNames[p]);
    return out;
}

std::string grant_list(const std::vector<std::string_view>& privileges) {
    std::string out;
    for (std::string_view p : privileges) out += (out.empty() ? "" : ", ") + std::string(p);
    return out;
}

// Who may grant on a schema besides a superuser. Since PostgreSQL 15 the
// public schema belongs to pg_database_owner, whose one member is the
// database's owner.
std::string schema_granter(const std::string& owner) {
    return owner == "pg_database_owner" ? "the database's owner" : "the schema's owner " + quote_ident(owner);
}

// What the run makes in the schema, by use.
std::string_view made_in_schema(PgUse use) {
    switch (use) {
        case PgUse::Replace: return "the staging table and the run's marker table";
        case PgUse::Append:
        case PgUse::Merge: return "the staging table, the run's marker table and _quarry_state";
        case PgUse::LogBased: return "the first load's staging tables, the run's marker tables, _quarry_state and _quarry_lease";
    }
    return "";
}

// What the run needs on the table, and what for; none for a replace, which
// needs to act as its owner instead.
std::pair<Privs, std::string_view> table_needs(PgUse use) {
    switch (use) {
        case PgUse::Replace: break;
        case PgUse::Append: return {privs({Select, Insert}), "its watermark and the rows appended"};
        case PgUse::Merge: return {privs({Select, Insert, Update}), "its watermark and the rows upserted"};
        case PgUse::LogBased:
            return {privs({Select, Insert, Update, Delete, Truncate}), "the changes, and a TRUNCATE the source ran"};
    }
    return {Privs{}, ""};
}

// What the run needs on _quarry_state, and what for. A run that loads the
// table whole (a replace, a first append or merge, a first follow) clears
// the table's rows there.
std::pair<Privs, std::string_view> state_needs(PgUse use, bool loads_whole) {
    switch (use) {
        case PgUse::Replace: return {privs({Select, Delete}), "the table's rows, which a replace clears"};
        case PgUse::Append:
        case PgUse::Merge:
            return {loads_whole ? privs({Select, Insert, Update, Delete}) : privs({Select, Insert, Update}),
                    "the table's watermark"};
        case PgUse::LogBased: return {privs({Select, Insert, Update, Delete}), "the tables' positions"};
    }
    return {Privs{}, ""};
}

// Whether a change-capture member has a stored position, which makes this
// call follow it rather than load it afresh.
bool follows(const platform::PgPool& pool, const PgTarget& t, const platform::CancelToken& cancel) {
    const auto [bare, qualified] = naming::pg_state_keys(t.schema + "." + t.table);
    const auto found = pool.exec("SELECT EXISTS (SELECT 1 FROM " + StateTable(t.schema).name() +
                                     " WHERE dest_table IN ($1, $2) AND mode = 'log_based')",
                                 {bare, qualified}, check_of(cancel));
    return found.rows() == 1 && found.boolean(0, 0).value_or(false);
}

}  // namespace

void refuse_lacking(const platform::PgPool& pool, PgUse use, std::string_view asked,
                    std::span<const PgTarget> targets, const platform::CancelToken& cancel) {
    std::vector<std::string_view> schemas;
    std::vector<std::string_view> tables;
    for (const PgTarget& t : targets) {
        schemas.push_back(t.schema);
        tables.push_back(t.table);
    }
    std::string user;
    std::vector<Lack> lacks;
    std::vector<Lack> own_tables;  // quarry's, named after the targets'
    std::set<std::string_view> seen;
    try {
        const platform::PgResult r =
            pool.exec(facts_sql(), {platform::pg_text_array(schemas), platform::pg_text_array(tables)},
                      check_of(cancel));
        if (r.rows() > 0) user = quote_ident(r.text(0, 0).value_or(""));
        // Every window of changes goes through temporary tables; a database
        // hardened by revoking TEMPORARY from PUBLIC would take the first
        // load and then refuse each follow after it.
        constexpr int kDatabase = 12 + 3 * kPrivs;
        if (use == PgUse::LogBased && r.rows() > 0 && !r.boolean(0, kDatabase).value_or(false)) {
            const std::string database = quote_ident(r.text(0, kDatabase + 1).value_or(""));
            lacks.push_back({"TEMPORARY on database " + database +
                                 ", where each window of changes makes its working tables",
                             "have the database's owner " + quote_ident(r.text(0, kDatabase + 2).value_or("")) +
                                 " or a superuser run GRANT TEMPORARY ON DATABASE " + database + " TO " + user});
        }
        for (int row = 0; row < r.rows() && static_cast<size_t>(row) < targets.size(); ++row) {
            const PgTarget& t = targets[static_cast<size_t>(row)];
            // A schema that is not there fails the run with the server's
            // own words when the run first names it.
            if (!r.boolean(row, 1).value_or(false)) continue;
            const std::string schema = quote_ident(t.schema);
            const std::string target = schema + "." + quote_ident(t.table);
            const bool first_in_schema = seen.insert(t.schema).second;

            if (first_in_schema) {
                std::vector<std::string_view> on_schema;
                if (!r.boolean(row, 2).value_or(false)) on_schema.push_back("USAGE");
                if (!r.boolean(row, 3).value_or(false)) on_schema.push_back("CREATE");
                if (!on_schema.empty())
                    lacks.push_back({listed(on_schema) + " on schema " + schema + ", where the run makes " +
                                         std::string(made_in_schema(use)),
                                     "have " + schema_granter(std::string(r.text(row, 4).value_or(""))) +
                                         " or a superuser run GRANT " + grant_list(on_schema) + " ON SCHEMA " +
                                         schema + " TO " + user});
            }

            const Rel table = rel_at(r, row, 5);
            const bool as_owner = r.boolean(row, 7 + kPrivs).value_or(false);
            const Rel state = rel_at(r, row, 8 + kPrivs);
            const Rel lease = rel_at(r, row, 10 + 2 * kPrivs);
            // A change-capture member that is there and has no position is
            // loaded afresh: replaced, as a replace would.
            bool replaced = use == PgUse::Replace && table.exists;
            if (use == PgUse::LogBased && table.exists && !as_owner)
                replaced = !(state.exists && state.held[Select] && follows(pool, t, cancel));
            if (replaced && !as_owner) {
                lacks.push_back({"the ownership of " + target + ", which " + quote_ident(table.owner) +
                                     " has: a replace drops the old table, which only its owner may",
                                 "have a superuser run ALTER TABLE " + target + " OWNER TO " + user});
            } else if (table.exists) {
                const auto [need, what] = table_needs(use);
                const std::vector<std::string_view> missing = lacking(need, table.held);
                if (!missing.empty())
                    lacks.push_back({listed(missing) + " on " + target + " (" + std::string(what) + "), which " +
                                         quote_ident(table.owner) + " owns",
                                     "have " + quote_ident(table.owner) + " or a superuser run GRANT " +
                                         grant_list(missing) + " ON " + target + " TO " + user});
            }

            if (!first_in_schema) continue;
            const auto own = [&](const Rel& rel, std::string_view name, std::pair<Privs, std::string_view> needs) {
                if (!rel.exists) return;
                const std::vector<std::string_view> missing = lacking(needs.first, rel.held);
                if (missing.empty()) return;
                const std::string quoted = schema + "." + quote_ident(name);
                own_tables.push_back({listed(missing) + " on " + quoted + " (" + std::string(needs.second) +
                                          "), which " + quote_ident(rel.owner) + " made",
                                      "have " + quote_ident(rel.owner) + " or a superuser run GRANT " +
                                          grant_list(missing) + " ON " + quoted + " TO " + user});
            };
            own(state, "_quarry_state", state_needs(use, !table.exists || replaced));
            if (use == PgUse::LogBased)
                own(lease, "_quarry_lease", {privs({Select, Insert, Update, Delete}), "the run's claims"});
        }
    } catch (const PgError& e) {
        throw Error::transfer("privileges: " + std::string(e.what()));
    }
    lacks.insert(lacks.end(), own_tables.begin(), own_tables.end());
    if (lacks.empty()) return;
    std::string text = std::string(asked) + ": the login " + user +
                       " lacks what the run needs at the destination, and nothing has been created or copied yet:";
    for (size_t i = 0; i < lacks.size(); ++i) {
        text += lacks.size() > 1 ? " (" + std::to_string(i + 1) + ") " : " ";
        text += lacks[i].what + " \u2014 " + lacks[i].remedy + ".";
    }
    throw Error::invalid_input(std::move(text));
}

}  // namespace quarry::sink::postgres
