// The github+api scheme's record and its source adapter.

#include "core/schemes/github_api.h"

#include <optional>
#include <string>
#include <utility>

#include "core/common/scheme.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/web_urls.h"
#include "core/source/github_api/github_api.h"

namespace quarry::schemes {

std::unique_ptr<source::Source> GhApiFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                   const platform::CancelToken& /*cancel*/) {
    pipeline::dispatch::GithubApiUrl parsed = pipeline::dispatch::read_github_api_url(url);
    std::optional<std::string> token = pipeline::dispatch::github_token();
    std::string api = endpoints::base_url(endpoints::Service::GithubApi);
    // Built without a request: a wrong repository or a missing token shows
    // at the first one.
    return std::make_unique<source::github_api::GithubApiSource>(
        std::move(parsed.owner), std::move(parsed.repo), std::move(token), http::client_idle(90), std::move(api));
}

namespace github_api_record {

const scheme::Record kRecord{.name = "github+api",
                             .rank = 10,
                             .title = "GitHub API",
                             .source_ops = &kSourceOps<GhApiFrom>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace github_api_record
}  // namespace quarry::schemes
