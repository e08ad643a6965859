// The GitHub API source's requests: the one sender with its retry and
// rate-limit policy, page URLs, next-page links, the repository object and
// the catalog built from it.

#include "core/source/github_api/github_api.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/common/civil_date.h"
#include "core/common/error.h"
#include "core/net/json_answer.h"
#include "core/net/origin.h"
#include "core/net/percent.h"
#include "core/net/shown.h"
#include "core/lane/pipe.h"
#include "core/source/github_http.h"
#include "platform/cancel.h"
#include "platform/utf8.h"

namespace quarry::source::github_api {
namespace {

using Json = nlohmann::json;

// The largest page GitHub's lists accept, which keeps the number of requests low.
constexpr uint64_t kPerPage = 100;
constexpr std::string_view kDefaultAccept = "application/vnd.github+json";

// A repository member's value as a row estimate: a JSON integer that fits
// a signed 64-bit value, else -1.
int64_t estimate_of(const Json& repo, std::string_view member) {
    if (!repo.is_object()) return -1;
    const auto it = repo.find(member);
    if (it == repo.end()) return -1;
    // The unsigned test must come first: the JSON library counts unsigned values as integers too,
    // and a value above the signed maximum would turn negative in the conversion below.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : -1;
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return -1;
}

// The repository object is asked for two counts only; the other tables answer -1, for no estimate.
// GitHub counts open pull requests in open_issues_count as well, so this number is a rough guide
// and must not be used as an exact row count.
int64_t estimate_for(const Json& repo, std::string_view table) {
    if (table == "issues") return estimate_of(repo, "open_issues_count");
    if (table == "stargazers") return estimate_of(repo, "stargazers_count");
    return -1;
}

}  // namespace

// The text quotes `body`, so the caller must take the token out first, as send does through
// net::redacted.
std::string refusal_message(std::string_view label, uint16_t status, bool has_token, std::string_view body) {
    return github::refusal_message(
        "github+api", label, status, has_token, body,
        " (this endpoint requires auth — set GITHUB_TOKEN; stargazers' starred_at media type is auth-only)");
}

// Cuts the header at its commas and looks at each piece in turn. A piece marked next is returned
// at once when its URL is on the API's origin; otherwise it is remembered and the search goes on.
// With neither member set there is no next page, so a caller can tell the end of a list from a
// link it must not follow.
NextLink link_next(std::string_view link, std::string_view api_base) {
    NextLink out;
    size_t start = 0;
    while (start <= link.size()) {
        const size_t comma = link.find(',', start);
        const std::string_view piece =
            link.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // After the last piece, start is set one past the size, which is what ends the loop; the
        // size itself would still pass the <= test.
        start = comma == std::string_view::npos ? link.size() + 1 : comma + 1;
        const size_t semi = piece.find(';');
        if (semi == std::string_view::npos) continue;
        if (piece.substr(semi + 1).find("rel=\"next\"") == std::string_view::npos) continue;
        std::string_view url = platform::trim_unicode(piece.substr(0, semi));
        while (url.starts_with('<')) url.remove_prefix(1);
        while (url.ends_with('>')) url.remove_suffix(1);
        // Only the API's own origin gets the token; GitHub pages through
        // other paths there (/repositories/{id}/...).
        if (net::same_origin(url, api_base)) return {std::string(url), std::nullopt};
        // Only the first foreign URL is kept. The return above builds a fresh NextLink, so
        // `refused` is never set together with `url`.
        if (!out.refused) out.refused = std::string(url);
    }
    return out;
}

std::optional<int64_t> http_date_secs(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": the form every server sends.
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The length test must stay first: the substr calls here and the digit reads below use fixed
    // positions and rely on all 29 characters being there. The weekday's three letters are not
    // compared.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    const auto number = [&](size_t at, size_t n) -> std::optional<int64_t> {
        int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // The position in the packed names gives the month: "Nov" is found at 30, and 30 / 3 + 1 is
    // 11. A hit that is no multiple of 3 straddles two names, such as "anF" at 1, and is refused
    // below.
    const size_t month = kMonths.find(text.substr(8, 3));
    const auto day = number(5, 2), year = number(12, 4), h = number(17, 2), m = number(20, 2), sec = number(23, 2);
    if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !h || !m || !sec ||
        text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    const auto mon = static_cast<unsigned>(month / 3 + 1);
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    // The calendar check comes before days_from_civil, so a day such as 31 February never gets
    // there.
    if (!is_calendar_date(*year, mon, static_cast<unsigned>(*day)) || *h > 23 || *m > 59 || *sec > 60)
        return std::nullopt;
    // For the date shown above this is 9075 days * 86400 + 31777 = 784111777.
    return days_from_civil(*year, mon, static_cast<unsigned>(*day)) * 86400 + *h * 3600 + *m * 60 + *sec;
}

GithubApiSource::GithubApiSource(std::string owner, std::string repo, std::optional<std::string> token,
                                 http::Client client, std::string api_base, GithubApiHooks hooks)
    : owner_(std::move(owner)),
      repo_(std::move(repo)),
      token_(std::move(token)),
      client_(std::move(client)),
      api_base_(std::move(api_base)),
      hooks_(std::move(hooks)) {}

// Defined here because the header only forward-declares the JSON type, and destroying the
// unique_ptr in meta_ needs the complete type.
GithubApiSource::~GithubApiSource() = default;

http::Response GithubApiSource::send(const std::string& url, std::string_view label, std::string_view accept,
                                     const platform::CancelToken& cancel) const {
    http::Request req;
    req.url = url;
    req.headers = github::request_headers(token_);
    // The accept header goes in second place, which requires request_headers to return at least
    // one header.
    req.headers.emplace(req.headers.begin() + 1, "accept", std::string(accept.empty() ? kDefaultAccept : accept));
    // The three attempts are shared by every kind of failure: a transport
    // failure and two rate limits use them all.
    const net::Retrier retry(net::github_api_rule(), {hooks_.wait, hooks_.now_secs});
    // The lambda hands out a copy of req each time it is called, so every attempt starts from the
    // same request.
    const std::string call = "github+api " + std::string(label);
    http::Response r = retry.send(client_, net::RetryCall(call, [&] { return req; }), cancel);
    if (r.ok()) return r;
    // A service that quotes the request back must not show the token.
    const std::array<std::string_view, 1> secrets{token_ ? std::string_view(*token_) : std::string_view()};
    throw Error::transfer(refusal_message(label, r.status, token_.has_value(), net::redacted(r.body, secrets)));
}

std::string GithubApiSource::repo_url() const {
    // Owner and repository as single path segments: a "/", "?" or "#" in
    // them must not address another resource.
    return api_base_ + "/repos/" + net::enc_seg(owner_, net::DotSegments::Escape) + "/" +
           net::enc_seg(repo_, net::DotSegments::Escape);
}

// Keys and values are appended without escaping, so the entity tables must hold them ready for a
// URL. per_page always opens the query, which is why everything added later, here or by the
// callers, starts with "&".
std::string GithubApiSource::list_url(const GhApiEntity& e, std::span<const GhQueryPair> query) const {
    std::string url = repo_url() + "/" + std::string(e.path) + "?per_page=" + std::to_string(kPerPage);
    for (const GhQueryPair& q : query) url += "&" + std::string(q.key) + "=" + std::string(q.value);
    return url;
}

std::string GithubApiSource::first_page_url(const GhApiEntity& e, std::optional<std::string_view> since,
                                            std::optional<std::string_view> head) const {
    std::string url = list_url(e, e.query);
    if (head) url += "&sha=" + net::enc_seg(*head);
    // Added as given, without looking at e.incremental as changed_page_url does, so the caller
    // must pass `since` only for a table whose endpoint filters by it. It is not escaped either
    // and must already be in the form since_text writes.
    if (since) url += "&since=" + std::string(*since);
    return url;
}

std::string GithubApiSource::changed_page_url(const GhApiEntity& e, std::optional<std::string_view> since) const {
    std::string url = list_url(e, e.changed_query);
    // An endpoint without the filter is asked for its whole changed list, even when `since` is
    // given.
    if (since && e.incremental) url += "&since=" + std::string(*since);
    return url;
}

Json GithubApiSource::parsed(std::string_view body, std::string_view label, std::string_view url,
                             std::string_view malformed) const {
    const std::array<std::string_view, 1> secrets{token_ ? std::string_view(*token_) : std::string_view()};
    return net::parse_answer(body, {.label = label, .url = url, .malformed = malformed, .secrets = secrets});
}

std::optional<std::string> GithubApiSource::head_commit(const GhApiEntity& e,
                                                       const platform::CancelToken& cancel) const {
    // Built by hand because list_url would ask for a full page, while only the newest commit is
    // needed.
    const std::string url = repo_url() + "/" + std::string(e.path) + "?per_page=1";
    http::Response r = send(url, e.name, e.accept, cancel);
    const std::string label = "github+api " + std::string(e.name);
    const Json page = parsed(r.body, label, url, label);
    // page_objects returns a reference to the page or to one of its members, so `page` must stay
    // alive as long as `commits` is used.
    const Json& commits = page_objects(e, page);
    if (commits.empty()) return std::nullopt;
    const Json& first = commits.front();
    if (first.is_object()) {
        const auto sha = first.find("sha");
        // The type test must come before get_ref, which throws the library's own exception on a
        // value that is no string.
        if (sha != first.end() && sha->is_string() && !sha->get_ref<const std::string&>().empty())
            return sha->get<std::string>();
    }
    // Thrown rather than returned as none, because none tells the caller that the history is
    // empty.
    throw Error::transfer("github+api " + std::string(e.name) +
                          ": the newest commit carries no sha, so its history cannot be read from a fixed head");
}

const Json& GithubApiSource::meta(const platform::CancelToken& cancel) {
    const auto fetch = [&] {
        http::Response r = send(repo_url(), "repo lookup", {}, cancel);
        return std::make_unique<Json>(
            parsed(r.body, "github+api repo lookup", repo_url(), "github+api repo response"));
    };
    // The cell runs `fetch` on first use and keeps the object, so the reference stays good only
    // while this source lives.
    return *meta_.get(fetch, cancel, "github+api repo lookup");
}

std::vector<CatalogEntry> GithubApiSource::catalog(const TableSelection& selection,
                                                   const platform::CancelToken& cancel) {
    // The repository first: an unreachable or unknown repository is the
    // failure to report even when a name is wrong as well.
    const Json& repo = meta(cancel);
    std::vector<CatalogEntry> out;
    // A whole-schema request lists the tables in kEntities order; named tables follow the order of
    // the request instead, and a name given twice appears twice.
    if (selection.kind == TableSelection::Kind::Schema) {
        for (const GhApiEntity& e : kEntities) out.push_back({std::string(e.name), estimate_for(repo, e.name)});
        return out;
    }
    for (const std::string& name : selection.tables) {
        // entity throws on an unknown name, so one wrong name refuses the whole catalog instead of
        // leaving a gap in it.
        const GhApiEntity& e = entity(name);
        out.push_back({std::string(e.name), estimate_for(repo, e.name)});
    }
    return out;
}

}  // namespace quarry::source::github_api
