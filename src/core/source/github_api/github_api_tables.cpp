// The ten tables of the GitHub API source, described once.

#include <string>

#include "core/common/error.h"
#include "core/source/github_api/github_api.h"

namespace quarry::source::github_api {
namespace {

using K = GhValueKind;

constexpr JsonPath at(std::string_view a) { return {{a}, 1}; }
constexpr JsonPath at(std::string_view a, std::string_view b) { return {{a, b}, 2}; }
constexpr JsonPath at(std::string_view a, std::string_view b, std::string_view c) { return {{a, b, c}, 3}; }

constexpr GhApiColumn key(K kind, JsonPath path, std::string_view name, std::string_view pg_type,
                          std::string_view key_type = {}) {
    return {kind, path, name, pg_type, key_type, true};
}
constexpr GhApiColumn col(K kind, JsonPath path, std::string_view name) {
    std::string_view pg = "text";
    switch (kind) {
        case K::IntField:
        case K::IssueNumber: pg = "int8"; break;
        case K::TsField: pg = "timestamptz"; break;
        case K::BoolField: pg = "bool"; break;
        case K::JsonField:
        case K::Raw: pg = "jsonb"; break;
        case K::TextField: break;
    }
    return {kind, path, name, pg, {}, false};
}
constexpr GhApiColumn kRaw = col(K::Raw, {}, "raw");

// Lists are paged by offset: read in the order of creation, which no edit
// changes, then what changed during the read, newest change first.
constexpr GhQueryPair kIssuesQuery[] = {{"state", "all"}, {"sort", "created"}, {"direction", "asc"}};
constexpr GhQueryPair kIssuesChanged[] = {{"state", "all"}, {"sort", "updated"}, {"direction", "desc"}};
constexpr GhQueryPair kCommentsQuery[] = {{"sort", "created"}, {"direction", "asc"}};
constexpr GhQueryPair kCommentsChanged[] = {{"sort", "updated"}, {"direction", "desc"}};

constexpr GhApiColumn kIssues[] = {
    key(K::IntField, at("id"), "id", "int8"),
    col(K::IntField, at("number"), "number"),
    col(K::TextField, at("title"), "title"),
    col(K::TextField, at("state"), "state"),
    col(K::TextField, at("user", "login"), "author"),
    col(K::JsonField, at("labels"), "labels"),
    col(K::IntField, at("comments"), "comments"),
    col(K::TsField, at("created_at"), "created_at"),
    col(K::TsField, at("updated_at"), "updated_at"),
    col(K::TsField, at("closed_at"), "closed_at"),
    col(K::TextField, at("body"), "body"),
    kRaw,
};

constexpr GhApiColumn kPulls[] = {
    key(K::IntField, at("id"), "id", "int8"),
    col(K::IntField, at("number"), "number"),
    col(K::TextField, at("title"), "title"),
    col(K::TextField, at("state"), "state"),
    col(K::TextField, at("user", "login"), "author"),
    col(K::TextField, at("base", "ref"), "base_ref"),
    col(K::TextField, at("head", "ref"), "head_ref"),
    col(K::BoolField, at("draft"), "draft"),
    col(K::TsField, at("created_at"), "created_at"),
    col(K::TsField, at("updated_at"), "updated_at"),
    col(K::TsField, at("merged_at"), "merged_at"),
    col(K::TsField, at("closed_at"), "closed_at"),
    kRaw,
};

constexpr GhApiColumn kCommits[] = {
    key(K::TextField, at("sha"), "sha", "text", "character varying(64)"),
    col(K::TextField, at("commit", "author", "name"), "author_name"),
    col(K::TextField, at("author", "login"), "author_login"),
    col(K::TextField, at("commit", "message"), "message"),
    col(K::TsField, at("commit", "author", "date"), "authored_at"),
    col(K::TsField, at("commit", "committer", "date"), "committed_at"),
    kRaw,
};

constexpr GhApiColumn kStargazers[] = {
    key(K::IntField, at("user", "id"), "user_id", "int8"),
    col(K::TextField, at("user", "login"), "user_login"),
    col(K::TsField, at("starred_at"), "starred_at"),
    kRaw,
};

constexpr GhApiColumn kReleases[] = {
    key(K::IntField, at("id"), "id", "int8"),
    col(K::TextField, at("tag_name"), "tag_name"),
    col(K::TextField, at("name"), "name"),
    col(K::TextField, at("author", "login"), "author"),
    col(K::BoolField, at("draft"), "draft"),
    col(K::BoolField, at("prerelease"), "prerelease"),
    col(K::TsField, at("created_at"), "created_at"),
    col(K::TsField, at("published_at"), "published_at"),
    kRaw,
};

constexpr GhApiColumn kComments[] = {
    key(K::IntField, at("id"), "id", "int8"),        col(K::IssueNumber, at("issue_url"), "issue_number"),
    col(K::TextField, at("issue_url"), "issue_url"), col(K::TextField, at("user", "login"), "author"),
    col(K::TsField, at("created_at"), "created_at"), col(K::TsField, at("updated_at"), "updated_at"),
    col(K::TextField, at("body"), "body"),           kRaw,
};

constexpr GhApiColumn kRuns[] = {
    key(K::IntField, at("id"), "id", "int8"),          col(K::TextField, at("name"), "name"),
    col(K::TextField, at("event"), "event"),           col(K::TextField, at("status"), "status"),
    col(K::TextField, at("conclusion"), "conclusion"), col(K::TextField, at("head_branch"), "branch"),
    col(K::TextField, at("head_sha"), "sha"),          col(K::TsField, at("created_at"), "created_at"),
    col(K::TsField, at("updated_at"), "updated_at"),   kRaw,
};

constexpr GhApiColumn kBranches[] = {
    key(K::TextField, at("name"), "name", "text", "character varying(255)"),
    col(K::TextField, at("commit", "sha"), "sha"),
    col(K::BoolField, at("protected"), "protected"),
    kRaw,
};

constexpr GhApiColumn kTags[] = {
    key(K::TextField, at("name"), "name", "text", "character varying(255)"),
    col(K::TextField, at("commit", "sha"), "sha"),
    kRaw,
};

constexpr GhApiColumn kLabels[] = {
    key(K::IntField, at("id"), "id", "int8"),       col(K::TextField, at("name"), "name"),
    col(K::TextField, at("color"), "color"),        col(K::TextField, at("description"), "description"),
    col(K::BoolField, at("default"), "is_default"), kRaw,
};

}  // namespace

// name, path, query, cols, list_key, accept, cursor, skip_key, incremental,
// changed_query, changed_at, pin_head
const std::array<GhApiEntity, 10> kEntities{{
    {"issues", "issues", kIssuesQuery, kIssues, {}, {}, "updated_at", "pull_request", true, kIssuesChanged,
     "updated_at", false},
    {"pull_requests", "pulls", kIssuesQuery, kPulls, {}, {}, {}, {}, false, kIssuesChanged, "updated_at", false},
    {"commits", "commits", {}, kCommits, {}, {}, "committed_at", {}, true, {}, {}, true},
    {"stargazers", "stargazers", {}, kStargazers, {}, "application/vnd.github.star+json", {}, {}, false, {}, {},
     false},
    {"releases", "releases", {}, kReleases, {}, {}, {}, {}, false, {}, {}, false},
    {"issue_comments", "issues/comments", kCommentsQuery, kComments, {}, {}, "updated_at", {}, true, kCommentsChanged,
     "updated_at", false},
    {"workflow_runs", "actions/runs", {}, kRuns, "workflow_runs", {}, {}, {}, false, {}, "updated_at", false},
    {"branches", "branches", {}, kBranches, {}, {}, {}, {}, false, {}, {}, false},
    {"tags", "tags", {}, kTags, {}, {}, {}, {}, false, {}, {}, false},
    {"labels", "labels", {}, kLabels, {}, {}, {}, {}, false, {}, {}, false},
}};

const GhApiEntity& entity(std::string_view name) {
    for (const GhApiEntity& e : kEntities)
        if (e.name == name) return e;
    std::string names;
    for (const GhApiEntity& e : kEntities) {
        if (!names.empty()) names += ", ";
        names += e.name;
    }
    throw Error::invalid_input("unknown github+api table '" + std::string(name) + "' (tables: " + names + ")");
}

}  // namespace quarry::source::github_api
