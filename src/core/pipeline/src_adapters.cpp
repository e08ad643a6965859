// The source adapters of the route table. The database adapters hand the URL,
// unchanged, to their source's own connect; the web-API adapters read their
// URL grammar (web_urls.h), find their credentials and build their source.

#include <algorithm>
#include <cstdint>

#include "core/net/endpoints.h"
#include "core/net/gcp.h"
#include "core/net/http.h"
#include "core/pipeline/dispatch.h"
#include "core/pipeline/web_urls.h"
#include "core/source/github_api/github_api.h"
#include "core/source/github_files.h"
#include "core/source/gsheets/gsheets.h"
#include "core/source/my/source.h"
#include "core/source/pg/source.h"

namespace quarry::pipeline::dispatch {

namespace {
// Google's read-only scope of the Sheets API.
constexpr std::string_view kSheetsReadOnly = "https://www.googleapis.com/auth/spreadsheets.readonly";
}  // namespace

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

// The key file is read here and dropped once the one read-only token is
// fetched: the source keeps the token and the spreadsheet id, never the key.
std::unique_ptr<source::Source> GsFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& cancel) {
    GsheetsUrl parsed = read_gsheets_url(url);
    std::string api = endpoints::base_url(endpoints::Service::Sheets);
    const uint64_t page_rows = source::gsheets::fetch_rows();
    const gcp::KeyFile key = gcp::read_key_file(parsed.credentials, "gsheets");
    gcp::check_key(key);
    http::Client client = http::client_idle(90);
    std::string token = gcp::fetch_access_token(client, key.text, kSheetsReadOnly, cancel);
    return std::make_unique<source::gsheets::GsheetsSource>(
        std::move(client), std::move(token), std::move(parsed.spreadsheet_id), std::move(api), page_rows);
}

std::unique_ptr<source::Source> GhFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& /*cancel*/) {
    // Built without a request: a wrong repository or a missing token shows
    // at the first one.
    return open_github_files(url);
}

std::unique_ptr<source::Source> GhApiFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                   const platform::CancelToken& /*cancel*/) {
    GithubApiUrl parsed = read_github_api_url(url);
    std::optional<std::string> token = github_token();
    std::string api = endpoints::base_url(endpoints::Service::GithubApi);
    // Built without a request: a wrong repository or a missing token shows
    // at the first one.
    return std::make_unique<source::github_api::GithubApiSource>(
        std::move(parsed.owner), std::move(parsed.repo), std::move(token), http::client_idle(90), std::move(api));
}

}  // namespace quarry::pipeline::dispatch
