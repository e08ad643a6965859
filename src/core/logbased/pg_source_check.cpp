#include "core/logbased/pg_source_check.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/common/dialect.h"
#include "core/logbased/pg_error.h"
#include "core/logbased/source_check.h"
#include "core/wire/pg/tls_reading.h"
#include "platform/cancel_check.h"
#include "platform/pool.h"

namespace quarry::logbased::run {
namespace {

using dialect::postgres::quote_ident;
using platform::PgError;

// One row: the facts of the server and the login that no member changes.
constexpr std::string_view kServerSql =
    "SELECT current_setting('wal_level'), current_user::text, r.rolsuper, current_database()::text, "
    "has_database_privilege(current_database(), 'CREATE'), current_setting('max_replication_slots')::int, "
    "(SELECT count(*) FROM pg_replication_slots)::int, current_setting('server_version_num')::int FROM pg_roles r "
    "WHERE r.rolname = current_user";


// Per member: whether the login may read it and whether it owns it (directly
// or through a role it belongs to), which adding it to a publication needs,
// and who does.
constexpr std::string_view kMembersSql =
    "SELECT c.oid::text, has_table_privilege(c.oid, 'SELECT'), pg_has_role(c.relowner, 'USAGE'), "
    "pg_get_userbyid(c.relowner)::text FROM pg_class c WHERE c.oid = ANY($1::oid[])";

// Slots not in use that might be given up for this group's, named in the
// refusal; a handful is enough to show what is there.
constexpr std::string_view kIdleSlotsSql =
    "SELECT slot_name::text FROM pg_replication_slots WHERE NOT active ORDER BY slot_name LIMIT 5";

// The group's publication, when it is there: whether the login owns it
// (directly or through a role it belongs to), which commenting on it and
// altering it need, and who does.
constexpr std::string_view kPublicationSql =
    "SELECT pg_has_role(pubowner, 'USAGE'), pg_get_userbyid(pubowner)::text FROM pg_publication WHERE pubname = $1";
constexpr std::string_view kCarriedSql =
    "SELECT schemaname::text, tablename::text FROM pg_publication_tables WHERE pubname = $1";

struct ServerFacts {
    std::string wal_level;
    std::string user;
    bool superuser = false;
    std::string database;
    bool may_create = false;
    int64_t max_slots = 0;
    int64_t slots = 0;
    int64_t version = 0;
};

ServerFacts server_facts(const platform::PgPool& pool, const platform::CancelCheck& check) {
    try {
        const platform::PgResult r = pool.exec(kServerSql, check);
        if (r.rows() != 1) throw PgError(platform::PgErrorKind::Client, "the login's own role did not read back");
        ServerFacts facts;
        facts.wal_level = r.text(0, 0).value_or("");
        facts.user = r.text(0, 1).value_or("");
        facts.superuser = r.boolean(0, 2).value_or(false);
        facts.database = r.text(0, 3).value_or("");
        facts.may_create = r.boolean(0, 4).value_or(false);
        facts.max_slots = r.int64(0, 5).value_or(0);
        facts.slots = r.int64(0, 6).value_or(0);
        facts.version = r.int64(0, 7).value_or(0);
        return facts;
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

// The SQLSTATE of an error the server sent ("server error {code}: …"), or
// empty.
std::string_view server_code(std::string_view text) {
    constexpr std::string_view kHead = "server error ";
    const size_t at = text.find(kHead);
    if (at == std::string_view::npos || text.size() < at + kHead.size() + 6) return {};
    const std::string_view code = text.substr(at + kHead.size(), 5);
    return text[at + kHead.size() + 5] == ':' ? code : std::string_view();
}

// The server's message without the client's framing around it.
std::string server_words(std::string_view text) {
    const std::string_view code = server_code(text);
    if (code.empty()) return std::string(text);
    const size_t at = text.find(code);
    std::string_view rest = text.substr(at + code.size() + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
}

// What the refusal of a replication connection says the login lacks; none
// for a failure that is no refusal of this login (the server unreachable, a
// TLS problem), which is thrown as it came.
std::optional<SourceLack> replication_lack(const Error& e, const ServerFacts& facts) {
    const std::string_view text = e.what();
    const std::string_view code = server_code(text);
    const std::string role = quote_ident(facts.user);
    if (code == "42501")
        return SourceLack{"the login " + role + " may not open a replication connection",
                          "run ALTER ROLE " + role +
                              " REPLICATION as a superuser (on a managed service, grant the login the service's "
                              "replication role)",
                          server_words(text)};
    if (code == "28000")
        return SourceLack{"the server's pg_hba.conf lets the login " + role +
                              " in, but not for a replication connection",
                          "add a line for it, matched by database name as logical replication is (host " +
                              facts.database + " " + facts.user +
                              " <client address> scram-sha-256), and reload the server (SELECT pg_reload_conf())",
                          server_words(text)};
    if (code == "53300" && text.find("max_wal_senders") != std::string_view::npos)
        return SourceLack{"every WAL sender of the server is in use",
                          "stop a replication client that is no longer needed, or raise max_wal_senders in the "
                          "server's settings and restart the server",
                          server_words(text)};
    return std::nullopt;
}

}  // namespace

wire::Walsender check_pg_source(const platform::PgPool& pool, std::string_view src, const ProbedGroup& group,
                                const GroupSlot::Foreseen& slot, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    const ServerFacts facts = server_facts(pool, check);
    const std::string role = quote_ident(facts.user);
    std::vector<SourceLack> lacks;

    if (facts.wal_level != "logical")
        lacks.push_back({"the server's wal_level is " + facts.wal_level + ", and change capture needs logical",
                         "set wal_level = logical in the server's settings (postgresql.conf, or ALTER SYSTEM SET "
                         "wal_level = logical as a superuser) and restart the server",
                         ""});

    // The group's own slot, when it is there, is what the run goes on with;
    // only a group without one needs room for another.
    if (!slot.exists && facts.slots >= facts.max_slots) {
        std::string idle;
        try {
            const platform::PgResult r = pool.exec(kIdleSlotsSql, check);
            for (int i = 0; i < r.rows(); ++i)
                idle += (idle.empty() ? "" : ", ") + std::string(r.text(i, 0).value_or(""));
        } catch (const PgError& e) {
            throw db_err(e);
        }
        lacks.push_back({"the server has no replication slot free for this group (" + std::to_string(facts.slots) +
                             " of max_replication_slots = " + std::to_string(facts.max_slots) + " in use)",
                         (idle.empty() ? std::string("drop a slot that is no longer needed")
                                       : "drop a slot that is no longer needed (not in use now: " + idle + ")") +
                             " with SELECT pg_drop_replication_slot('name'), or raise max_replication_slots in the "
                             "server's settings and restart the server",
                         ""});
    }

    // Each member: readable (its load and the read-backs of unchanged
    // values), and owned where the publication is still to carry it.
    std::vector<std::string> oids;
    for (const TableCtx& m : group.members) oids.push_back(std::to_string(m.relid));
    const std::vector<std::string_view> views(oids.begin(), oids.end());
    std::vector<size_t> unreadable;
    std::vector<bool> owned(group.members.size(), true);
    std::vector<std::string> owners(group.members.size());
    const std::string publication = publication_of(slot.slot);
    bool publication_exists = false;
    bool publication_owned = false;
    std::string publication_owner;
    std::set<std::pair<std::string, std::string>> carried;
    try {
        const platform::PgResult r = pool.exec(kMembersSql, {platform::pg_text_array(views)}, check);
        for (int i = 0; i < r.rows(); ++i) {
            const std::string_view oid = r.text(i, 0).value_or("");
            for (size_t m = 0; m < group.members.size(); ++m) {
                if (oids[m] != oid) continue;
                if (!r.boolean(i, 1).value_or(false)) unreadable.push_back(m);
                owned[m] = r.boolean(i, 2).value_or(false);
                owners[m] = std::string(r.text(i, 3).value_or(""));
            }
        }
        if (!facts.superuser) {
            const platform::PgResult p = pool.exec(kPublicationSql, {publication}, check);
            publication_exists = p.rows() > 0;
            if (publication_exists) {
                publication_owned = p.boolean(0, 0).value_or(false);
                publication_owner = std::string(p.text(0, 1).value_or(""));
                const platform::PgResult c = pool.exec(kCarriedSql, {publication}, check);
                for (int i = 0; i < c.rows(); ++i)
                    carried.emplace(c.text(i, 0).value_or(""), c.text(i, 1).value_or(""));
            }
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    const auto ref = [&](size_t m) {
        return quote_ident(group.pub_tables[m].schema) + "." + quote_ident(group.pub_tables[m].name);
    };
    if (!unreadable.empty()) {
        std::string names;
        std::string grants;
        for (const size_t m : unreadable) {
            names += (names.empty() ? "" : ", ") + group.members[m].qualified;
            grants += (grants.empty() ? "" : "; ") + ("GRANT SELECT ON " + ref(m) + " TO " + role);
        }
        lacks.push_back({"the login " + role + " may not read " + names, "run " + grants, ""});
    }
    // What the run does to the publication: creates it where it is missing
    // (CREATE on the database, and each table's ownership), adds a table it
    // lacks (that table's ownership), comments on it (every first call, and
    // later ones) and alters it (its own ownership). One a superuser made
    // is the login's only once handed over.
    if (!facts.superuser) {
        std::vector<size_t> unowned;
        for (size_t m = 0; m < group.members.size(); ++m) {
            const PubTable& t = group.pub_tables[m];
            if (!carried.contains({t.schema, t.name}) && !owned[m]) unowned.push_back(m);
        }
        std::string names;
        std::string refs;
        std::set<std::string> owner_set;
        std::string owner_roles;
        for (const size_t m : unowned) {
            names += (names.empty() ? "" : ", ") + group.members[m].qualified;
            refs += (refs.empty() ? "ONLY " : ", ONLY ") + ref(m);
            if (owner_set.insert(owners[m]).second)
                owner_roles += (owner_roles.empty() ? "" : ", ") + quote_ident(owners[m]);
        }
        const std::string quoted = quote_ident(publication);
        const std::string hand_over = "ALTER PUBLICATION " + quoted + " OWNER TO " + role;
        const std::string as_owner = "follow as the tables' owner (or a role that is a member of it), or ";
        if (!publication_exists && !unowned.empty()) {
            // The owner makes the publication itself only with CREATE on the
            // database, which a member that inherits its rights then has too.
            const std::string owner_route =
                facts.may_create ? as_owner
                                 : "follow as the tables' owner (or a role that is a member of it) once the "
                                   "database's owner or a superuser has run GRANT CREATE ON DATABASE " +
                                       quote_ident(facts.database) + " TO " + owner_roles + ", or ";
            lacks.push_back(
                {"the login " + role + " may not create the group's publication " + publication +
                     ": it does not own " + names +
                     (facts.may_create ? "" : ", and it has no CREATE on database " + facts.database),
                 owner_route + "have a superuser run CREATE PUBLICATION " + quoted + " FOR TABLE " + refs +
                     (facts.version >= kRootPublishing ? " WITH (publish_via_partition_root = true)" : "") + "; " +
                     hand_over,
                 ""});
        } else if (!publication_exists && !facts.may_create) {
            lacks.push_back({"the login " + role + " may not create the group's publication " + publication +
                                 ": it has no CREATE on database " + facts.database,
                             "run GRANT CREATE ON DATABASE " + quote_ident(facts.database) + " TO " + role, ""});
        } else if (publication_exists && !publication_owned) {
            lacks.push_back({"the login " + role + " may not comment on or alter the group's publication " +
                                 publication + ", which " + quote_ident(publication_owner) + " owns" +
                                 (unowned.empty() ? "" : ", nor add to it " + names + ", which it does not own"),
                             "have a superuser run " +
                                 (unowned.empty() ? "" : "ALTER PUBLICATION " + quoted + " ADD TABLE " + refs + "; ") +
                                 hand_over,
                             ""});
        } else if (publication_exists && !unowned.empty()) {
            lacks.push_back({"the login " + role + " may not add its tables to the group's publication " +
                                 publication + ": it does not own " + names,
                             as_owner + "have a superuser run ALTER PUBLICATION " + quoted + " ADD TABLE " + refs,
                             ""});
        }
    }

    // Last: the connection the group goes on with, when nothing else is missing.
    wire::walsender::ConnectControl control;
    control.cancel = cancel;
    std::optional<wire::Walsender> stream;
    try {
        stream.emplace(wire::Walsender::connect(wire::own_url_as_strict(src), control));
    } catch (const Error& e) {
        std::optional<SourceLack> lack = e.kind() == ErrorKind::Cancelled ? std::nullopt : replication_lack(e, facts);
        if (!lack) throw;
        lacks.push_back(std::move(*lack));
    }
    if (!lacks.empty()) throw source_not_ready(lacks);
    return std::move(*stream);
}

}  // namespace quarry::logbased::run
