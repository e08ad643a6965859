#include "core/pipeline/web_urls.h"

#include <vector>

#include "core/common/error.h"
#include "core/common/run_context.h"
#include "core/common/urlerr.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/source/github_files.h"
#include "core/source/github_path.h"
#include "platform/url.h"

namespace quarry::pipeline::dispatch {

namespace {

platform::Url parse_or_refuse(std::string_view context, std::string_view url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url(context, url, parsed.error());
    return std::move(parsed).url();
}

// The host as written; refuses with `missing` when there is none or it is empty.
std::string host_or_refuse(const platform::Url& url, const char* missing) {
    if (url.host_missing() || url.host()->empty()) throw Error::invalid_input(missing);
    return std::string(*url.host());
}

// "." and ".." name no account or repository, and in a request path they
// would move the request to another resource.
void refuse_dots(const std::string& name, const char* what) {
    if (name == "." || name == "..")
        throw Error::invalid_input("github url: '" + name + "' cannot be a repository " + what);
}

std::string_view strip_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

GsheetsUrl read_gsheets_url(std::string_view text) {
    const platform::Url url = parse_or_refuse("gsheets url", text);
    GsheetsUrl out{host_or_refuse(url,
                                  "gsheets url needs a spreadsheet id: "
                                  "gsheets://<spreadsheet_id>?credentials=/path/key.json"),
                   std::nullopt};
    // "." and ".." would move the request off the spreadsheet's own resource.
    if (out.spreadsheet_id == "." || out.spreadsheet_id == "..")
        throw Error::invalid_input("gsheets url: '" + out.spreadsheet_id + "' cannot be a spreadsheet id");
    // A path would be read past silently ("gsheets://<id>/Sales" reading the
    // whole spreadsheet, "gsheets://a/../b" spreadsheet a): none is taken.
    // It is not quoted: a password holding "/" can end up there.
    if (!url.path().empty())
        throw Error::invalid_input(
            "gsheets url takes no path after the spreadsheet id: the tab is the table argument — "
            "gsheets://<spreadsheet_id>?credentials=/path/key.json");
    for (auto& [key, value] : url.query_pairs()) {
        if (key != "credentials") {
            throw Error::invalid_input("unknown gsheets url parameter '" + key + "' (supported: credentials)");
        }
        out.credentials = std::move(value);
    }
    return out;
}

GithubUrl read_github_url(std::string_view text) {
    const platform::Url url = parse_or_refuse("github url", text);
    GithubUrl out;
    out.owner = host_or_refuse(url, "github url needs owner and repo: github://<owner>/<repo>[/dir]?ref=main");
    refuse_dots(out.owner, "owner");

    const std::string_view path = strip_slashes(url.path());
    const size_t cut = path.find('/');
    const std::string_view repo_part = path.substr(0, cut);
    const std::string_view dir_part = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);

    out.repo = source::github::decode_component(repo_part);
    if (out.repo.empty()) {
        throw Error::invalid_input("github url needs a repo: github://<owner>/<repo>[/dir]?ref=main");
    }
    refuse_dots(out.repo, "name");
    // Empty segments stay: "a//b" names the folder "a//b/".
    size_t start = 0;
    while (true) {
        const size_t slash = dir_part.find('/', start);
        const size_t len = slash == std::string_view::npos ? std::string_view::npos : slash - start;
        const std::string_view segment = dir_part.substr(start, len);
        if (start > 0) out.dir += '/';
        out.dir += source::github::decode_component(segment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!out.dir.empty() && out.dir.back() != '/') out.dir += '/';

    for (auto& [key, value] : url.query_pairs()) {
        if (key != "ref") {
            throw Error::invalid_input("unknown github url parameter '" + key +
                                       "' (supported: ref — auth goes in the GITHUB_TOKEN env var, never the url)");
        }
        if (value.empty()) {
            throw Error::invalid_input(
                "github url: ?ref= is empty — pass a branch, tag, or commit SHA (or drop the parameter for "
                "the default branch)");
        }
        out.ref = std::move(value);
    }
    return out;
}

GithubApiUrl read_github_api_url(std::string_view text) {
    const platform::Url url = parse_or_refuse("github url", text);
    std::string owner = host_or_refuse(url, "github+api url needs owner and repo: github+api://<owner>/<repo>");
    const std::string_view repo = strip_slashes(url.path());
    if (repo.empty() || repo.find('/') != std::string_view::npos) {
        throw Error::invalid_input("github+api url needs exactly owner/repo: github+api://<owner>/<repo>");
    }
    const auto pairs = url.query_pairs();
    if (!pairs.empty()) {
        throw Error::invalid_input("unknown github+api url parameter '" + pairs.front().first +
                                   "' (auth goes in the GITHUB_TOKEN env var, never the url)");
    }
    // A client resolves a "." or ".." segment away, so such a name would
    // address another resource of the API than the repository.
    for (const std::string_view name : {std::string_view(owner), repo}) {
        if (name == "." || name == "..")
            throw Error::invalid_input("github+api url: '" + std::string(name) +
                                       "' is not an owner or repository name: github+api://<owner>/<repo>");
    }
    return {std::move(owner), std::string(repo)};
}

std::optional<std::string> github_token() {
    const std::optional<run_context::Secret> token = run_context::settings().credentials.github_token;
    if (!token) return std::nullopt;
    return token->reveal();
}

std::unique_ptr<source::github::GithubSource> open_github_files(std::string_view url) {
    GithubUrl parsed = read_github_url(url);
    std::optional<std::string> token = github_token();
    std::string api = endpoints::base_url(endpoints::Service::GithubApi);
    std::string raw = endpoints::base_url(endpoints::Service::GithubRaw);
    return std::make_unique<source::github::GithubSource>(
        source::github::RepoDir{std::move(parsed.owner), std::move(parsed.repo), std::move(parsed.dir),
                                std::move(parsed.ref)},
        std::move(token), http::client_idle(90), std::move(api), std::move(raw));
}

}  // namespace quarry::pipeline::dispatch
