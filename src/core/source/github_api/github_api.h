#pragma once
// The GitHub REST API as a source: github+api://owner/repo offers ten fixed
// tables of one repository (issues, pull requests, commits, ...).
//
// Nothing about a table is discovered at run time: each is described once by
// a static `GhApiEntity` (the endpoint, its paging query, the columns and how
// each is read from an API object, the key, the incremental cursor), and
// probe, lane planning and span statements answer from that description
// without a request. The only request outside the page loop is the
// repository object, fetched at most once per source, for the catalog's row
// estimates.
//
// Every request goes through `send`: the API headers, three attempts for
// failures a later attempt may not meet, the service's rate-limit waits, and
// failures worded with a hint where a token would help. The token goes only
// to the API base's own origin: the HTTP client follows no redirect, and a
// next-page link on any other origin fails the table rather than being
// followed or taken for its end. No message carries it.
//
// The API pages its lists by offset, so an edit or a deletion between two
// pages moves objects across them. Each table is read so that it holds every
// object once, as last read, and an incremental read so that no change it
// may have missed lies at or below the watermark it stores (the page loop in
// github_api_pages.cpp).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/once_cell.h"
#include "core/net/http.h"
#include "core/net/retry.h"
#include "core/source/source.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::source::github_api {

// How a column's value is taken from an API object.
enum class GhValueKind : uint8_t {
    IntField = 0,     // the JSON integer at the path
    TextField = 1,    // the JSON string at the path
    TsField = 2,      // the RFC 3339 time stamp at the path, as an instant in UTC
    BoolField = 3,    // the JSON boolean at the path
    JsonField = 4,    // the JSON value at the path (object, array or scalar) as JSON text
    Raw = 5,          // the whole object as JSON text; the path is empty
    IssueNumber = 6,  // the integer after the last "/" of the URL string at the path
};

// Member names walked from an API object to a value, outermost first.
struct JsonPath {
    std::array<std::string_view, 3> names{};
    uint8_t depth = 0;

    [[nodiscard]] constexpr std::span<const std::string_view> view() const noexcept { return {names.data(), depth}; }
};

struct GhApiColumn {
    GhValueKind kind;
    JsonPath json_path;
    std::string_view name;
    // The PostgreSQL type name: int8, text, timestamptz, bool or jsonb.
    std::string_view pg_type;
    // A declared type with a length ("character varying(64)"), on the text
    // keys only; empty otherwise.
    std::string_view key_type;
    bool is_key;
};

struct GhQueryPair {
    std::string_view key;
    std::string_view value;
};

// One table. Empty texts stand for an absent value.
struct GhApiEntity {
    std::string_view name;
    // The list endpoint below the repository resource, without slashes around.
    std::string_view path;
    // Extra parameters of the first page request, after per_page.
    std::span<const GhQueryPair> query;
    std::span<const GhApiColumn> cols;
    // The member of a page object holding the rows; empty: the page is the array.
    std::string_view list_key;
    // The media type page requests ask for; empty: the API's default.
    std::string_view accept;
    // The column an incremental run compares with its watermark.
    std::string_view cursor;
    // An object in which this member is present and not null is not a row.
    std::string_view skip_key;
    // The endpoint takes a "since" filter; true exactly where `cursor` is set.
    bool incremental;
    // The query of the same list ordered by last change, newest first, which
    // the page loop reads again (github_api_pages.cpp); empty where the
    // endpoint offers no such order.
    std::span<const GhQueryPair> changed_query;
    // The column holding an object's last change: of two copies of one key,
    // the older is dropped. Empty: the copy read last is kept.
    std::string_view changed_at;
    // The list is a history: read from the head commit as it was at the
    // read's start, so a push during the read cannot shift its pages.
    bool pin_head;
};

// The ten tables in catalogue order (the catalog's order and the order the
// unknown-table refusal lists them in).
extern const std::array<GhApiEntity, 10> kEntities;

// The table of that exact name (no trimming, no case folding). Throws
// InvalidInput "unknown github+api table '{}' (tables: {})".
[[nodiscard]] const GhApiEntity& entity(std::string_view name);

// What a Link header says of the next page.
struct NextLink {
    // The first rel="next" URL on `api_base`'s own origin (scheme, host and port).
    std::optional<std::string> url;
    // Without one: the first rel="next" URL that was not accepted, as written.
    std::optional<std::string> refused;
};

// The next page of a Link header. A piece that is not accepted does not end
// the search.
[[nodiscard]] NextLink link_next(std::string_view link, std::string_view api_base);

// The objects of one page of the table's list: the page itself, or its
// `list_key` member. A page of any other shape, or a list holding anything
// but objects, even in a 200 answer, fails (Transfer "github+api {table}: a
// page came back as {shape} where the API sends {list}, …"): ending the read
// there would pass a part of the table off as all of it, and a member that
// is no object would load as a row of NULLs.
[[nodiscard]] const nlohmann::json& page_objects(const GhApiEntity& e, const nlohmann::json& page);

// An HTTP date in its fixed form ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds
// since 1970-01-01T00:00:00Z; none for any other text.
[[nodiscard]] std::optional<int64_t> http_date_secs(std::string_view text);

// An RFC 3339 date and time with its offset ("2024-05-01T10:00:00.5+02:00"),
// as microseconds since 1970-01-01T00:00:00Z; digits past the sixth are
// dropped. Throws Transfer "github+api timestamp '{}': {}".
[[nodiscard]] int64_t ts_micros(std::string_view text);

// "%Y-%m-%dT%H:%M:%SZ" of a second since the epoch, as the since filter takes it.
[[nodiscard]] std::string since_text(int64_t secs);

struct WatermarkParts {
    std::string since;  // "%Y-%m-%dT%H:%M:%SZ", rounded down to the second
    int64_t micros = 0;
};

// A stored watermark's literal ("'2024-05-01 10:00:00.123456+00'") read as an
// instant: the since filter's text and the exact microseconds.
[[nodiscard]] WatermarkParts watermark_parts(std::string_view literal);

// ---- Rows ----
// Missing members, JSON nulls and values of another form are NULL (\N on
// MySQL text); a time stamp that is not RFC 3339 fails the row instead
// (ts_micros's error). A failed row may leave part of its bytes in `out`.

// Appends one binary COPY tuple of the table's columns.
void encode_row(const GhApiEntity& e, const nlohmann::json& obj, std::string& out);
// The key of an object as text that tells the key's kind apart (an integer
// and a text of the same digits are two keys); none when the object lacks it.
[[nodiscard]] std::optional<std::string> key_of(const GhApiEntity& e, const nlohmann::json& obj);
// Appends one MySQL text line. A key column whose value is missing or of
// another form is refused (Transfer "github+api {table}: object missing its
// key field '{column}' — refusing to load a coerced key").
void encode_row_tsv(const GhApiEntity& e, const nlohmann::json& obj, std::string& out);
// JSON text without its \u0000 escapes, which jsonb refuses; an escaped
// backslash followed by "u0000" is text, not an escape, and stays.
[[nodiscard]] std::string strip_json_nul(std::string text);
// The RowBinary columns of a plan, in plan order, with the plan's nullable
// flags. Throws Transfer "github+api: no RowBinary type for {udt}".
[[nodiscard]] std::vector<wire::rowbinary::RbColumn> rowbinary_columns(const TablePlan& plan);

// For tests: the waits and the clock that rate-limit waits are measured on.
struct GithubApiHooks {
    net::RetryWait wait;                // default: scaled_sleep "github+api"
    std::function<int64_t()> now_secs;  // seconds since the epoch; default: the system clock
};

class GithubApiSource final : public Source {
public:
    // `api_base` is the effective API base URL (the setting or the public
    // one), without a trailing "/". Sends nothing.
    GithubApiSource(std::string owner, std::string repo, std::optional<std::string> token, http::Client client,
                    std::string api_base, GithubApiHooks hooks = {});
    ~GithubApiSource() override;

    // One GET of `url` under the retry and rate-limit policy; the answer when
    // its status is 2xx. Throws Transfer naming `label`.
    [[nodiscard]] http::Response send(const std::string& url, std::string_view label, std::string_view accept,
                                      const platform::CancelToken& cancel) const;
    // The body of an answer of `url` parsed (net::parse_answer): refused
    // naming `label`, "{malformed}: {fault}" when it is no JSON, the token
    // never in what a refusal quotes.
    [[nodiscard]] nlohmann::json parsed(std::string_view body, std::string_view label, std::string_view url,
                                        std::string_view malformed) const;
    // The first page of a table, with the since filter when one is given,
    // listed from commit `head` when one is given.
    [[nodiscard]] std::string first_page_url(const GhApiEntity& entity, std::optional<std::string_view> since,
                                             std::optional<std::string_view> head = std::nullopt) const;
    // The first page of what changed in a table, newest change first, since
    // `since` when one is given and the endpoint filters so.
    [[nodiscard]] std::string changed_page_url(const GhApiEntity& entity,
                                               std::optional<std::string_view> since) const;
    // The newest commit of a history list (`entity` pins its head): the one
    // its first page starts with now; none when the list is empty.
    [[nodiscard]] std::optional<std::string> head_commit(const GhApiEntity& entity,
                                                         const platform::CancelToken& cancel) const;
    // Seconds since the epoch by the source's clock.
    [[nodiscard]] int64_t now_secs() const { return hooks_.now_secs(); }
    // The repository object, fetched on first use.
    [[nodiscard]] const nlohmann::json& meta(const platform::CancelToken& cancel);

    [[nodiscard]] const std::string& api_base() const noexcept { return api_base_; }

    TablePlan probe(std::string_view table, const platform::CancelToken& cancel) override;
    bool cursor_quoted(std::string_view udt) const override;
    bool can_produce(const TablePlan& plan, LaneDialect dialect) const override;
    std::vector<UncoveredCol> uncovered_cols(const TablePlan& plan, LaneDialect dialect) const override;
    Lane plan_lane(const TablePlan& plan, LaneDialect dialect) const override;
    std::vector<CatalogEntry> catalog(const TableSelection& selection, const platform::CancelToken& cancel) override;
    std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                        size_t spans_wanted, const std::optional<Delta>& delta,
                                        const platform::CancelToken& cancel) override;
    uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts, Pipes pipes,
                         uint64_t chunk, const platform::CancelToken& cancel) override;

private:
    // The repository's resource.
    [[nodiscard]] std::string repo_url() const;
    // The list endpoint of a table with the page size and `query`.
    [[nodiscard]] std::string list_url(const GhApiEntity& entity, std::span<const GhQueryPair> query) const;

    std::string owner_;
    std::string repo_;
    std::optional<std::string> token_;
    http::Client client_;
    std::string api_base_;
    GithubApiHooks hooks_;
    OnceCell<std::unique_ptr<nlohmann::json>> meta_;
};

// The failure text of a refused request: "github+api {label} ({status}){hint}: {excerpt}".
[[nodiscard]] std::string refusal_message(std::string_view label, uint16_t status, bool has_token,
                                          std::string_view body);

// The span statement of a table for an optional incremental predicate;
// `keeps_watermark`: the run stores a watermark (it has a cursor).
[[nodiscard]] std::string span_statement(std::string_view table, const std::optional<Delta>& delta,
                                         bool keeps_watermark);

}  // namespace quarry::source::github_api
