#pragma once
// The client of the repository-file source (github://owner/repo/dir?ref=…):
// the ref in use, the recursive tree listing of the directory, the CSV files
// in it as tables, and the raw bytes of one file as a stream.
//
// One source serves every table of a call from several threads; the ref and
// the listing are fetched at most once per source (a failed fetch is tried
// again by the next caller), so every table of the call sees one ref and one
// listing. Requests are single attempts: a refusal is worded with its status,
// a hint where a token would help and the start of GitHub's answer, never
// with the token.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/once_cell.h"
#include "core/net/http.h"
#include "core/source/csv_tables.h"
#include "core/source/source.h"
#include "platform/cancel.h"

namespace quarry::source::github {

// Where the tables live: owner and repository as the URL names them, the
// directory ("" for the root, else ending with "/") and the URL's ref.
struct RepoDir {
    std::string owner;
    std::string repo;
    std::string dir;
    std::optional<std::string> url_ref;
};

// The source of the github scheme: every CSV file under the directory is an
// all-text table, loaded in mode replace only, one file per lane. The table
// operations are in github_csv.cpp.
class GithubSource final : public Source {
public:
    // `api_base` and `raw_base`: the REST API and raw-content roots, without
    // a trailing "/". Sends nothing.
    GithubSource(RepoDir where, std::optional<std::string> token, http::Client client, std::string api_base,
                 std::string raw_base);

    [[nodiscard]] const RepoDir& where() const noexcept { return where_; }

    // A GET of `url` with the source's headers.
    [[nodiscard]] http::Request req(std::string url, const platform::CancelToken& cancel) const;
    // One attempt; the 2xx response with its body, or a Transfer error named
    // by `label`.
    [[nodiscard]] http::Response send(std::string url, std::string_view label,
                                      const platform::CancelToken& cancel) const;

    // The URL's ref, else the repository's default branch (one request).
    [[nodiscard]] const std::string& ref(const platform::CancelToken& cancel);
    // Every regular file at or below the directory, as (repository path,
    // size or -1), in tree order; from one recursive tree request.
    [[nodiscard]] const std::vector<csvfile::ListedFile>& listing(const platform::CancelToken& cancel);
    [[nodiscard]] std::vector<csvfile::CsvFile> tables(const platform::CancelToken& cancel);
    // The repository path of the file a table name selects.
    [[nodiscard]] std::string resolve(std::string_view table, const platform::CancelToken& cancel);
    // Fetches one file at the ref, handing its bytes to `consumer` as they
    // arrive. A redirect is not followed (the token stays with the host it
    // was meant for): it fails like any answer outside 2xx. An error thrown by
    // the consumer comes out unchanged. A body that breaks off after a 2xx
    // head fails as "{body_word} '{path}': …" when `body_word` is given.
    [[nodiscard]] http::Response raw(std::string_view path, const http::BodyConsumer& consumer,
                                     const platform::CancelToken& cancel, std::string_view body_word = {});

    // The Source operations.
    [[nodiscard]] TablePlan probe(std::string_view table, const platform::CancelToken& cancel) override;
    [[nodiscard]] bool cursor_quoted(std::string_view udt) const override;
    [[nodiscard]] bool can_produce(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] std::vector<CatalogEntry> catalog(const TableSelection& selection,
                                                    const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                                      size_t spans_wanted, const std::optional<Delta>& delta,
                                                      const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                       Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) override;

    // "github://owner/repo/dir/", naming the directory in messages.
    [[nodiscard]] std::string label() const;

private:
    [[nodiscard]] std::string repo_url() const;

    RepoDir where_;
    std::optional<std::string> token_;
    http::Client client_;
    std::string api_base_;
    std::string raw_base_;
    OnceCell<std::string> resolved_ref_;
    OnceCell<std::vector<csvfile::ListedFile>> listing_cell_;
};

// One URL path segment: letters, digits and "-._~" stay, every other byte
// becomes %XX ("/" included); "." and ".." alone are escaped too, so that no
// client resolves them away and the request names another resource.
[[nodiscard]] std::string encode_segment(std::string_view text);
// encode_segment over each "/"-separated piece, the "/" kept.
[[nodiscard]] std::string encode_path(std::string_view text);

}  // namespace quarry::source::github
