#include "core/logbased/my_source_check.h"

#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/my_grants.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/binlog_statement.h"
#include "core/logbased/binlog_xa_scan.h"
#include "core/logbased/mysource.h"
#include "core/logbased/source_check.h"
#include "platform/cancel_check.h"
#include "platform/my_pool.h"

namespace quarry::logbased::myrun {
namespace {

using dialect::mysql::my_ident;
using platform::MyError;

constexpr unsigned kSpecificDenied = 1227;  // ER_SPECIFIC_ACCESS_DENIED_ERROR
constexpr unsigned kTableDenied = 1142;     // ER_TABLEACCESS_DENIED_ERROR
// MariaDB 10.5.2 split BINLOG MONITOR out of REPLICATION CLIENT.
constexpr uint32_t kBinlogMonitorFrom = 100502;

// The account the server matched the login to, as a GRANT names it
// ('user'@'host'); the URL's user alone when the server does not say.
std::string account(const platform::MyPool& pool, std::string_view src, const platform::CancelCheck& check) {
    try {
        const auto rows = pool.acquire(check)->query("SELECT CURRENT_USER()", check);
        if (!rows.empty() && !rows.front().empty() && rows.front()[0]) {
            const std::string& who = *rows.front()[0];
            if (who.rfind('@') != std::string::npos) return my_account_literal(who);
        }
    } catch (const MyError&) {
        // Named by the URL's user below.
    }
    const size_t scheme = src.find("://");
    std::string_view rest = scheme == std::string_view::npos ? src : src.substr(scheme + 3);
    const size_t at = rest.rfind('@', rest.find('/'));
    std::string_view user = at == std::string_view::npos ? std::string_view("the login") : rest.substr(0, at);
    user = user.substr(0, user.find(':'));
    return my_account_literal(std::string(user) + "@%");
}

// The server's own words of an error: its message without the client's
// "ERROR {code} ({state}): " before it.
std::string server_words(const MyError& e) {
    const std::string_view text = e.what();
    const size_t at = text.find("): ");
    return std::string(text.starts_with("ERROR ") && at != std::string_view::npos ? text.substr(at + 3) : text);
}

}  // namespace

void check_my_source(const platform::MyPool& pool, std::string_view src, std::span<const MyCtx> members,
                     std::string_view replica_key, bool first_load, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    // The settings first: no privilege helps a log that is off or unreadable.
    mysource::ServerFacts server = mysource::precheck(pool, check);
    const std::optional<mysource::Gate> gate = mysource::gate_of(server.version);
    const std::string_view monitor =
        gate && gate->mariadb && gate->version >= kBinlogMonitorFrom ? "BINLOG MONITOR" : "REPLICATION CLIENT";
    std::vector<SourceLack> lacks;
    std::string who;
    const auto grantee = [&] {
        if (who.empty()) who = account(pool, src, check);
        return who;
    };

    // The log's position: read by every run, the first one's load included.
    std::optional<std::string> denied;
    const mysource::Query base = mysource::pool_query(pool, check);
    const mysource::Query watched = [&](std::string_view sql) {
        try {
            return base(sql);
        } catch (const MyError& e) {
            if (e.from_server() && e.code() == kSpecificDenied) denied = server_words(e);
            throw;
        }
    };
    std::optional<std::pair<std::string, uint32_t>> position;
    try {
        position = mysource::master_position(watched, server.position_form);
    } catch (const Error&) {
        if (!denied) throw;
        lacks.push_back({"the login " + grantee() + " may not read the binary log's position, which needs " +
                             std::string(monitor),
                         "run GRANT " + std::string(monitor) + " ON *.* TO " + grantee(), *denied});
    }

    if (first_load) {
        // The log itself, tried before the load that would be of no use without it.
        std::optional<std::string> refused;
        try {
            refused = log_access_refused(src, replica_key,
                                         position ? std::string_view(position->first) : std::string_view(),
                                         position ? position->second : 4, cancel);
        } catch (const Error& e) {
            if (position) {
                if (std::optional<Error> purged = mysource::purged_under_load(e, pool, position->first, cancel))
                    throw *purged;
            }
            throw;
        }
        if (refused)
            lacks.push_back({"the login " + grantee() + " may not read the binary log, which needs REPLICATION SLAVE",
                             "run GRANT REPLICATION SLAVE ON *.* TO " + grantee(), *refused});
        std::vector<std::string> unreadable;
        std::string words;
        for (const MyCtx& m : members) {
            const size_t dot = m.qualified.find('.');
            const std::string ref = my_ident(m.qualified.substr(0, dot)) + "." + my_ident(m.qualified.substr(dot + 1));
            try {
                (void)pool.acquire(check)->query("SELECT 1 FROM " + ref + " LIMIT 0", check);
            } catch (const MyError& e) {
                if (!e.from_server() || e.code() != kTableDenied)
                    throw Error::transfer("probe " + m.qualified + ": " + e.what());
                unreadable.push_back(ref);
                if (words.empty()) words = server_words(e);
            }
        }
        if (!unreadable.empty()) {
            std::string names;
            std::string grants;
            for (const std::string& ref : unreadable) {
                names += (names.empty() ? "" : ", ") + ref;
                grants += (grants.empty() ? "" : "; ") + ("GRANT SELECT ON " + ref + " TO " + grantee());
            }
            lacks.push_back({"the login " + grantee() + " may not read " + names, "run " + grants, words});
        }
    }
    if (!lacks.empty()) throw source_not_ready(lacks);
}

}  // namespace quarry::logbased::myrun
