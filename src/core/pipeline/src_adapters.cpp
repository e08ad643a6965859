// The source adapters of the route table. The database adapters hand the URL,
// unchanged, to their source's own connect; the web-API adapters read their
// URL grammar (web_urls.h), find their credentials and build their source.

#include <algorithm>
#include <cstdint>

#include "core/common/pending.h"
#include "core/net/endpoints.h"
#include "core/pipeline/dispatch.h"
#include "core/pipeline/web_urls.h"
#include "core/source/github_api/github_api.h"
#include "core/source/github_files.h"
#include "core/source/mysql.h"
#include "core/source/postgres.h"

namespace quarry::pipeline::dispatch {

// PgSource::connect(url, connections): the pool of at most `connections`
// connections; it cuts the hidden "__quarry_snapshot=" key out of the URL
// itself, so the URL goes on byte for byte.
std::unique_ptr<source::Source> PgFrom::connect(std::string_view url, uint64_t connections,
                                                const platform::CancelToken& cancel) {
    const auto max_connections = static_cast<uint32_t>(std::min<uint64_t>(connections, UINT32_MAX));
    return source::PgSource::connect(url, max_connections, cancel);
}

// MySqlSource::connect(url, connections): the pool of at most `connections`
// connections, on the URL as given.
std::unique_ptr<source::Source> MyFrom::connect(std::string_view url, uint64_t connections,
                                                const platform::CancelToken& cancel) {
    const auto max_connections = static_cast<uint32_t>(std::min<uint64_t>(connections, UINT32_MAX));
    return source::MySqlSource::connect(url, max_connections, cancel);
}

// ChSource::connect(url): parse, one "SELECT 1", no pool.
std::unique_ptr<source::Source> ChFrom::connect(std::string_view /*url*/, uint64_t /*connections*/,
                                                const platform::CancelToken& /*cancel*/) {
    pending::source(kScheme);
}

std::unique_ptr<source::Source> GsFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& /*cancel*/) {
    const GsheetsUrl parsed = read_gsheets_url(url);
    // Then: the key file (gcp::read_credentials, label "gsheets"), the HTTP
    // client (idle 90 s) and one read-only token; the source keeps the token
    // and the spreadsheet id, never the key.
    const std::string api = endpoints::base_url(endpoints::Service::Sheets);
    (void)parsed;
    pending::source(kScheme);
}

std::unique_ptr<source::Source> GhFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& /*cancel*/) {
    const auto files = open_github_files(url);
    // The catalog, probe and file workers on top of the client come next.
    (void)files;
    pending::source(kScheme);
}

std::unique_ptr<source::Source> GhApiFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                   const platform::CancelToken& /*cancel*/) {
    GithubApiUrl parsed = read_github_api_url(url);
    std::optional<std::string> token = github_token();
    std::string api = endpoints::base_url(endpoints::Service::GithubApi);
    // Built without a request: a wrong repository or a missing token shows
    // at the first one. Its rows are not read yet, so the route stays refused.
    const auto built = std::make_unique<source::github_api::GithubApiSource>(
        std::move(parsed.owner), std::move(parsed.repo), std::move(token), http::client_idle(90), std::move(api));
    pending::source(kScheme);
}

}  // namespace quarry::pipeline::dispatch
