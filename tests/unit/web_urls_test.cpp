#include "core/pipeline/web_urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/source/github_path.h"
#include "error_text.h"
#include "scoped_env.h"

namespace quarry::pipeline::dispatch {
namespace {

using testing::invalid_input_message;

const std::string kNeedsId =
    "gsheets url needs a spreadsheet id: gsheets://<spreadsheet_id>?credentials=/path/key.json";
const std::string kNeedsOwner = "github url needs owner and repo: github://<owner>/<repo>[/dir]?ref=main";
const std::string kNeedsRepo = "github url needs a repo: github://<owner>/<repo>[/dir]?ref=main";
const std::string kApiNeedsOwner = "github+api url needs owner and repo: github+api://<owner>/<repo>";
const std::string kApiExactly = "github+api url needs exactly owner/repo: github+api://<owner>/<repo>";

TEST(GsheetsUrl, ReadsTheIdAndTheKeyFilePath) {
    auto u = read_gsheets_url("gsheets://sheet1");
    EXPECT_EQ(u.spreadsheet_id, "sheet1");
    EXPECT_FALSE(u.credentials);
    u = read_gsheets_url("gsheets://sheet1?credentials=/k.json#frag");
    EXPECT_EQ(u.spreadsheet_id, "sheet1");
    EXPECT_EQ(u.credentials, "/k.json");
    EXPECT_EQ(read_gsheets_url("gsheets://sheet1?credentials=/a.json&credentials=/b.json").credentials, "/b.json");
    EXPECT_EQ(read_gsheets_url("gsheets://sheet1?credentials=").credentials, "");       // empty counts
    EXPECT_EQ(read_gsheets_url("gsheets://me:pw@AbC_12:99").spreadsheet_id, "AbC_12");  // host as written

    EXPECT_EQ(invalid_input_message([] { (void)read_gsheets_url("gsheets://?credentials=/k.json"); }), kNeedsId);
    EXPECT_EQ(invalid_input_message([] { (void)read_gsheets_url("gsheets:sheet1"); }), kNeedsId);
    EXPECT_EQ(invalid_input_message([] { (void)read_gsheets_url("gsheets://abc?range=A1"); }),
              "unknown gsheets url parameter 'range' (supported: credentials)");
    // Dot ids would address another resource once in a request path.
    for (const char* id : {".", ".."}) {
        EXPECT_EQ(invalid_input_message([&] { (void)read_gsheets_url(std::string("gsheets://") + id); }),
                  std::string("gsheets url: '") + id + "' cannot be a spreadsheet id");
    }
    EXPECT_EQ(read_gsheets_url("gsheets://...").spreadsheet_id, "...");
    // A path names no tab: the table argument does.
    for (const char* url : {"gsheets://sheet1/Main", "gsheets://sheet1/", "gsheets://a/../b?credentials=/k.json",
                            "gsheets://a/b/..", "gsheets://a/%2E%2E"}) {
        EXPECT_EQ(invalid_input_message([&] { (void)read_gsheets_url(url); }),
                  "gsheets url takes no path after the spreadsheet id: the tab is the table argument — "
                  "gsheets://<spreadsheet_id>?credentials=/path/key.json")
            << url;
    }
    // The id is checked before the query.
    EXPECT_EQ(invalid_input_message([] { (void)read_gsheets_url("gsheets://?range=A1"); }), kNeedsId);
    EXPECT_TRUE(
        invalid_input_message([] { (void)read_gsheets_url("gsheets://a:b@[zz"); }).starts_with("gsheets url: "));
}

TEST(GithubUrl, ReadsOwnerRepoFolderAndRef) {
    struct Case {
        std::string url;
        std::string repo;
        std::string dir;
        std::optional<std::string> ref;
    };
    const std::vector<Case> cases = {
        {"github://octo/repo", "repo", "", std::nullopt},
        {"github://octo/repo/", "repo", "", std::nullopt},
        {"github://octo/repo//", "repo", "", std::nullopt},
        {"github://octo/repo/data/2024", "repo", "data/2024/", std::nullopt},
        {"github://octo/data/a/b", "data", "a/b/", std::nullopt},
        {"github://octo/data//a", "data", "/a/", std::nullopt},
        {"github://octo/data/a//b/", "data", "a//b/", std::nullopt},
        {"github://octo/da%20ta", "da ta", "", std::nullopt},
        {"github://octo/repo/da%20ta", "repo", "da ta/", std::nullopt},
        {"github://octo/repo/da ta", "repo", "da ta/", std::nullopt},
        {"github://octo/repo/caf%C3%A9", "repo", "café/", std::nullopt},
        {"github://octo/data?ref=main&ref=dev", "data", "", "dev"},
        {"github://octo/data?ref=v1%2B2", "data", "", "v1+2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const GithubUrl u = read_github_url(c.url);
        EXPECT_EQ(u.owner, "octo");
        EXPECT_EQ(u.repo, c.repo);
        EXPECT_EQ(u.dir, c.dir);
        EXPECT_EQ(u.ref, c.ref);
    }
}

TEST(GithubUrl, RefusesInReadingOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"github://", kNeedsOwner},
        {"github:///repo", kNeedsOwner},
        {"github:///repo?token=x", kNeedsOwner},  // the owner first
        {"github://octo", kNeedsRepo},
        {"github://octo/?ref=main", kNeedsRepo},
        {"github://octo/data%2Fx", "github url: refusing encoded '/' or NUL in path segment 'data%2Fx'"},
        {"github://octo/repo/a%00b", "github url: refusing encoded '/' or NUL in path segment 'a%00b'"},
        {"github://octo/repo/ok/bad%zz", "github url: invalid percent-escape in 'bad%zz'"},
        {"github://octo/repo/x%4", "github url: invalid percent-escape in 'x%4'"},
        {"github://octo/repo/%ff", "github url path is not UTF-8: invalid UTF-8 in '%ff'"},
        {"github://octo/data?ref",
         "github url: ?ref= is empty — pass a branch, tag, or commit SHA (or drop the parameter for the default "
         "branch)"},
        {"github://octo/data?token=x",
         "unknown github url parameter 'token' (supported: ref — auth goes in the GITHUB_TOKEN env var, never the "
         "url)"},
        {"github://octo/data%2Fx?token=x", "github url: refusing encoded '/' or NUL in path segment 'data%2Fx'"},
        {"github://./repo", "github url: '.' cannot be a repository owner"},
        {"github://../repo", "github url: '..' cannot be a repository owner"},
        // A dot segment, escaped or not, is resolved by the URL reading itself.
        {"github://octo/%2E", kNeedsRepo},
    };
    for (const auto& [url, want] : cases)
        EXPECT_EQ(invalid_input_message([&] { (void)read_github_url(url); }), want) << url;
}

TEST(GithubApiUrl, TakesExactlyOwnerAndRepoAsWritten) {
    auto u = read_github_api_url("github+api://octo/repo");
    EXPECT_EQ(u.owner, "octo");
    EXPECT_EQ(u.repo, "repo");
    EXPECT_EQ(read_github_api_url("github+api://octo/da%20ta").repo, "da%20ta");
    EXPECT_EQ(read_github_api_url("github+api://octo/repo/").repo, "repo");
    EXPECT_EQ(read_github_api_url("github+api://octo/repo?").repo, "repo");  // an empty query holds no pair

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"github+api://", kApiNeedsOwner},
        {"github+api:///repo", kApiNeedsOwner},
        {"github+api://octo", kApiExactly},
        {"github+api://octo/data/x", kApiExactly},
        {"github+api://./repo", "github+api url: '.' is not an owner or repository name: github+api://<owner>/<repo>"},
        {"github+api://../repo",
         "github+api url: '..' is not an owner or repository name: github+api://<owner>/<repo>"},
        // The URL grammar drops dot segments of the path, escaped ones too.
        {"github+api://octo/..", kApiExactly},
        {"github+api://octo/%2e%2E", kApiExactly},
        {"github+api://octo/.", kApiExactly},
        {"github+api://octo/repo?per_page=5",
         "unknown github+api url parameter 'per_page' (auth goes in the GITHUB_TOKEN env var, never the url)"},
        {"github+api://octo/repo?a%20b=1&c=2",
         "unknown github+api url parameter 'a b' (auth goes in the GITHUB_TOKEN env var, never the url)"},
    };
    for (const auto& [url, want] : cases)
        EXPECT_EQ(invalid_input_message([&] { (void)read_github_api_url(url); }), want) << url;
    EXPECT_TRUE(
        invalid_input_message([] { (void)read_github_api_url("github+api://o:p@[x/r"); }).starts_with("github url: "));
}

TEST(GithubToken, GithubTokenThenGhTokenWhenSetAndNotEmpty) {
    testing::ScopedEnv a("GITHUB_TOKEN", nullptr);
    testing::ScopedEnv b("GH_TOKEN", nullptr);
    EXPECT_FALSE(github_token());
    {
        testing::ScopedEnv gh("GH_TOKEN", "gh-value");
        EXPECT_EQ(github_token(), "gh-value");
        testing::ScopedEnv empty("GITHUB_TOKEN", "");
        EXPECT_EQ(github_token(), "gh-value");
        testing::ScopedEnv bad("GITHUB_TOKEN", "\xff\xfe");
        EXPECT_EQ(github_token(), "gh-value");
        testing::ScopedEnv set("GITHUB_TOKEN", "primary");
        EXPECT_EQ(github_token(), "primary");
    }
}

TEST(DecodeComponent, DecodesEscapesAndKeepsEverythingElse) {
    EXPECT_EQ(source::github::decode_component("a%41%6a+b"), "aAj+b");
    EXPECT_EQ(source::github::decode_component(""), "");
    EXPECT_EQ(source::github::decode_component("%E2%82%AC"), "€");
    // Overlong forms and surrogates are not UTF-8.
    for (const char* bad : {"%C0%AF", "%ED%A0%80", "%F4%90%80%80", "%E2%82"}) {
        EXPECT_TRUE(invalid_input_message([&] {
                        (void)source::github::decode_component(bad);
                    }).starts_with("github url path is not UTF-8: "))
            << bad;
    }
}

}  // namespace
}  // namespace quarry::pipeline::dispatch
