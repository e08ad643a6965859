#pragma once
// The URL grammars of the web-API sources, read before anything is built:
//   gsheets://<spreadsheet_id>?credentials=<key file>
//   github://<owner>/<repo>[/<dir>...]?ref=<ref>
//   github+api://<owner>/<repo>
// The host is taken as written, a port and user information are ignored, and
// the query is read as form-encoded pairs. Credentials never come from these
// URLs except the path of a Google key file; a GitHub token comes from the
// environment only. Every refusal is InvalidInput; a URL with several faults
// reports the first one in reading order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::source::github {
class GithubSource;
}

namespace quarry::pipeline::dispatch {

struct GsheetsUrl {
    std::string spreadsheet_id;
    // The "credentials" value (the last one wins, empty counts); none when absent.
    std::optional<std::string> credentials;
};

struct GithubUrl {
    std::string owner;
    std::string repo;
    std::string dir;  // empty, or ending in "/"
    std::optional<std::string> ref;
};

struct GithubApiUrl {
    std::string owner;
    std::string repo;  // as written: not percent-decoded
};

[[nodiscard]] GsheetsUrl read_gsheets_url(std::string_view url);
[[nodiscard]] GithubUrl read_github_url(std::string_view url);
[[nodiscard]] GithubApiUrl read_github_api_url(std::string_view url);

// GITHUB_TOKEN, else GH_TOKEN, each only when set, UTF-8 and not empty.
[[nodiscard]] std::optional<std::string> github_token();

// The repository-file client of a github:// URL: the URL read, the token
// from the environment, the API and raw-content roots from their settings, a
// client whose pooled connections idle for 90 s. Sends nothing.
[[nodiscard]] std::unique_ptr<source::github::GithubSource> open_github_files(std::string_view url);

}  // namespace quarry::pipeline::dispatch
