#include "core/source/github_files.h"

#include <array>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/net/percent.h"
#include "core/net/json_answer.h"
#include "core/net/shown.h"
#include "core/source/github_http.h"

namespace quarry::source::github {
namespace {

constexpr std::string_view kWord = "github";

[[noreturn]] void cancelled() { throw Error::cancelled("github: cancelled"); }

nlohmann::json parse_json(const std::string& body, const char* what, std::string_view url,
                          const std::optional<std::string>& token) {
    const std::string label = std::string("github ") + what + " response";
    const std::array<std::string_view, 1> secrets{token ? std::string_view(*token) : std::string_view()};
    return net::parse_answer(body, {.label = label, .url = url, .malformed = label, .secrets = secrets});
}

// The entry's size when it is an integer within 64 signed bits, else -1.
int64_t size_of(const nlohmann::json& entry) {
    const auto it = entry.find("size");
    if (it == entry.end()) return -1;
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : -1;
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return -1;
}

// An answer that quotes the request back must not show the token.
std::string without_token(std::string_view body, const std::optional<std::string>& token) {
    const std::array<std::string_view, 1> secrets{token ? std::string_view(*token) : std::string_view()};
    return net::redacted(body, secrets);
}

}  // namespace

GithubSource::GithubSource(RepoDir where, std::optional<std::string> token, http::Client client, std::string api_base,
                           std::string raw_base)
    : where_(std::move(where)),
      token_(std::move(token)),
      client_(std::move(client)),
      api_base_(std::move(api_base)),
      raw_base_(std::move(raw_base)) {}

std::string GithubSource::label() const { return "github://" + where_.owner + "/" + where_.repo + "/" + where_.dir; }

std::string GithubSource::repo_url() const {
    return api_base_ + "/repos/" + encode_segment(where_.owner) + "/" + encode_segment(where_.repo);
}

http::Request GithubSource::req(std::string url, const platform::CancelToken& cancel) const {
    http::Request r;
    r.url = std::move(url);
    r.headers = request_headers(token_);
    r.cancel = &cancel;
    return r;
}

http::Response GithubSource::send(std::string url, std::string_view label, const platform::CancelToken& cancel) const {
    http::Response res;
    try {
        res = client_.send(req(std::move(url), cancel));
    } catch (const Error& e) {
        if (cancel.cancelled()) cancelled();
        throw Error::transfer("github " + std::string(label) + ": " + e.message());
    }
    if (!res.ok()) throw Error::transfer(refusal_message(kWord, label, res.status, token_.has_value(), without_token(res.body, token_)));
    return res;
}

const std::string& GithubSource::ref(const platform::CancelToken& cancel) {
    return resolved_ref_.get(
        [&]() -> std::string {
            if (where_.url_ref) return *where_.url_ref;
            const http::Response res = send(repo_url(), "repo lookup", cancel);
            const nlohmann::json repo = parse_json(res.body, "repo", repo_url(), token_);
            const auto it = repo.is_object() ? repo.find("default_branch") : repo.end();
            if (it == repo.end() || !it->is_string())
                throw Error::transfer("github repo response missing default_branch");
            return it->get<std::string>();
        },
        cancel, kWord);
}

const std::vector<csvfile::ListedFile>& GithubSource::listing(const platform::CancelToken& cancel) {
    return listing_cell_.get(
        [&]() -> std::vector<csvfile::ListedFile> {
            std::string tree_ish = ref(cancel);
            std::string_view dir = where_.dir;
            while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
            if (!where_.dir.empty()) tree_ish += ":" + std::string(dir);
            const std::string url = repo_url() + "/git/trees/" + encode_segment(tree_ish) + "?recursive=1";
            const http::Response res = send(url, "tree listing", cancel);
            const nlohmann::json tree = parse_json(res.body, "tree", url, token_);
            if (tree.is_object() && tree.value("truncated", nlohmann::json()) == true)
                throw Error::invalid_input(label() +
                                           " lists too many files for one tree call — point the url at a narrower "
                                           "directory");
            std::vector<csvfile::ListedFile> out;
            const auto entries = tree.is_object() ? tree.find("tree") : tree.end();
            if (entries == tree.end() || !entries->is_array()) return out;
            for (const nlohmann::json& e : *entries) {
                if (!e.is_object()) continue;
                const auto type = e.find("type");
                const auto mode = e.find("mode");
                const auto path = e.find("path");
                // Regular and executable files; links and submodules carry other modes.
                if (type == e.end() || *type != "blob" || mode == e.end() || !mode->is_string() || path == e.end() ||
                    !path->is_string())
                    continue;
                const auto& m = mode->get_ref<const std::string&>();
                if (m.size() < 3 || !m.starts_with("100")) continue;
                out.emplace_back(where_.dir + path->get<std::string>(), size_of(e));
            }
            return out;
        },
        cancel, kWord);
}

std::vector<csvfile::CsvFile> GithubSource::tables(const platform::CancelToken& cancel) {
    return csvfile::csv_tables(listing(cancel), where_.dir);
}

std::string GithubSource::resolve(std::string_view table, const platform::CancelToken& cancel) {
    const std::vector<csvfile::CsvFile> files = tables(cancel);
    return csvfile::match_table(files, where_.dir, table, label()).repo_path;
}

http::Response GithubSource::raw(std::string_view path, const http::BodyConsumer& consumer,
                                 const platform::CancelToken& cancel, std::string_view body_word) {
    const std::string url = raw_base_ + "/" + encode_segment(where_.owner) + "/" + encode_segment(where_.repo) + "/" +
                            encode_path(ref(cancel)) + "/" + encode_path(path);
    // The consumer's own failure (a closed pipe, a cancelled run) is the
    // caller's and passes unchanged; only the client's is worded here.
    std::exception_ptr from_consumer;
    const http::BodyConsumer guarded = [&](std::string_view piece) {
        try {
            consumer(piece);
        } catch (...) {
            from_consumer = std::current_exception();
            throw;
        }
    };
    http::Response res;
    try {
        res = client_.send(req(url, cancel), guarded);
    } catch (const http::BodyBroken& e) {
        if (from_consumer) std::rethrow_exception(from_consumer);
        if (cancel.cancelled()) cancelled();
        if (!body_word.empty() && e.head().ok())
            throw Error::transfer(std::string(body_word) + " '" + std::string(path) + "': " + e.message());
        throw Error::transfer("github raw fetch: " + e.message());
    } catch (const Error& e) {
        if (from_consumer) std::rethrow_exception(from_consumer);
        if (cancel.cancelled()) cancelled();
        throw Error::transfer("github raw fetch: " + e.message());
    }
    if (!res.ok())
        throw Error::transfer(refusal_message(kWord, "raw fetch", res.status, token_.has_value(), without_token(res.body, token_)));
    return res;
}

std::string encode_segment(std::string_view text) { return net::enc_seg(text, net::DotSegments::Escape); }

std::string encode_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const size_t slash = text.find('/');
        out += encode_segment(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out += '/';
        text.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace quarry::source::github
