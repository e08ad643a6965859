#include "core/logbased/myrun.h"

#include <algorithm>
#include <unordered_set>

#include "core/common/error.h"
#include "core/common/options.h"
#include "core/logbased/mysource.h"
#include "core/source/my/source.h"
#include "core/wire/my/myurl.h"
#include "platform/my_pool.h"

namespace quarry::logbased::myrun {

platform::MyPool control_pool(std::string_view source_url, const platform::CancelCheck& cancelled) {
    // The same reading of the URL as the engine's own binlog connection, so
    // that the password never travels over a weaker channel on this one.
    const wire::MyConnInfo info = wire::parse_my_url(source_url);
    try {
        return platform::MyPool::open(wire::my_pool_options(info), platform::source_pool_options(2, {}), cancelled);
    } catch (const platform::MyError& e) {
        if (e.kind() == platform::MyErrorKind::Cancelled) throw Error::cancelled(e.what());
        // As the bulk road's source says it: every database end that cannot
        // be reached or refuses the login reads alike.
        throw source::mysql::connect_failure(source::mysql::effective_url(source_url), e.what());
    }
}

std::string default_database(std::string_view source_url) {
    // The parser's path, not a cut at the last "/": a URL without a path
    // would otherwise name its user and password as the database, and a
    // query value holding a "/" would name a file.
    return wire::parse_my_url(source_url).database;
}

std::vector<MyCtx> resolve(const platform::MyPool& pool, std::string_view default_db,
                           std::span<const std::string> tables, const TransferOptions& options,
                           const platform::CancelCheck& cancelled) {
    std::vector<MyCtx> members;
    members.reserve(tables.size());
    for (const std::string& name : tables) {
        const size_t dot = name.find('.');
        const std::string db(dot == std::string::npos ? default_db : std::string_view(name).substr(0, dot));
        const std::string table = dot == std::string::npos ? name : name.substr(dot + 1);
        const mysource::CatalogTable catalog = mysource::fetch_table(pool, db, table, cancelled);
        const wire::mybinlog::TableSchema& schema = catalog.columns;
        MyCtx m;
        m.table = name;
        // The stored spelling: the one the server logs in its table maps.
        m.qualified = catalog.schema + "." + catalog.table;
        // The key as the table declares it, as a full load creates it.
        m.keys = schema.key_order;
        m.columns = schema.names;
        m.nullable = catalog.nullable;
        if (m.keys.empty()) {
            for (size_t i = 0; i < schema.names.size(); ++i)
                if (schema.keys[i]) m.keys.push_back(schema.names[i]);
        }
        if (m.keys.empty())
            throw Error::invalid_input("log_based: " + m.qualified +
                                       " has no primary key — updates/deletes need an identity. Add a PK first.");
        for (const std::string& k : m.keys) {
            const auto at = std::find(schema.names.begin(), schema.names.end(), k) - schema.names.begin();
            const auto of = [&](const std::vector<std::optional<std::string>>& v) {
                return static_cast<size_t>(at) < v.size() ? v[at] : std::nullopt;
            };
            m.source_keys.push_back(SourceKey{k, of(schema.charsets), of(schema.collations)});
        }
        m.dest = tables.size() == 1 && options.dest_table ? *options.dest_table : table;
        // The call's spelling, as the state rows of earlier runs have it.
        m.source_id = "mysql:" + db + "." + table;
        members.push_back(std::move(m));
    }
    // One table in two databases would land both in one destination table
    // under two state rows; refused before the lease, as for PostgreSQL.
    std::unordered_set<std::string_view> dests;
    for (const MyCtx& m : members)
        if (!dests.insert(m.dest).second)
            throw Error::invalid_input("log_based: two tables resolve to the same destination name");
    return members;
}

std::string identity_key(const MyCtx& member) { return "server-identity:" + member.source_id; }

std::vector<IdentityRow> identity_check(const ReadState& read_state, std::span<const MyCtx> members,
                                        uint64_t identity) {
    std::vector<IdentityRow> unstamped;
    for (const MyCtx& m : members) {
        std::string key = identity_key(m);
        const std::optional<uint64_t> stored = read_state(m.dest, key);
        if (!stored) {
            unstamped.emplace_back(m.dest, std::move(key));
        } else if (*stored != identity) {
            throw Error::invalid_input(
                "log_based: " + m.qualified +
                " was last drained from a DIFFERENT MySQL server than the one this URL now reaches. A binlog (file, "
                "position) is only meaningful on the server that wrote it, so resuming here would read unrelated "
                "changes at the stored coordinate and report success. If the source really did move — a promoted "
                "replica, a restored backup, a failover — clear this table's quarry state on the destination and "
                "re-run, which bootstraps it against the new server. If it did not, check that the URL still points "
                "where you think it does.");
        }
    }
    return unstamped;
}

std::string prefix_of(std::string_view file) {
    const size_t dot = file.rfind('.');
    if (dot == std::string_view::npos) return "binlog";
    return std::string(file.substr(0, dot));
}

}  // namespace quarry::logbased::myrun
