#pragma once
// The Google Sheets source (gsheets://<spreadsheet_id>?credentials=key.json):
// every tab of one spreadsheet is an all-text table named by its title, row 1
// holding the column names. Reads go through the Sheets API v4 with one
// read-only token fetched when the source opens; nothing is retried and the
// token is never refreshed, so a transfer that outlives it fails with the
// API's own refusal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/once_cell.h"
#include "core/net/http.h"
#include "core/source/source.h"

namespace quarry::source::gsheets {

// The page size when QUARRY_GSHEETS_PAGE_ROWS is unset or unusable.
inline constexpr uint64_t kDefaultPageRows = 10000;

// The page size a setting's value gives: an optional "+" and decimal digits
// that fit 64 bits, not 0; anything else (unset included) gives the default.
[[nodiscard]] uint64_t page_rows_of(std::optional<std::string_view> value) noexcept;
// QUARRY_GSHEETS_PAGE_ROWS as the call's settings hold it.
[[nodiscard]] uint64_t fetch_rows();

// "'{name}'!{reference}", every "'" of the name doubled.
[[nodiscard]] std::string range_of(std::string_view tab, std::string_view reference);

// One tab as the spreadsheet's metadata describes it.
struct Tab {
    std::string title;
    // The grid's row count, empty rows included; none when the API gave no
    // usable number.
    std::optional<uint64_t> row_count;
};

using Rows = std::vector<std::vector<std::string>>;

// The rows of a values answer as text cells (strings as sent, null as "",
// anything else as compact JSON); no answer or no "values" is no rows.
[[nodiscard]] Rows rows_of(const nlohmann::json& doc);

// The tabs of a metadata answer, in order; a tab whose title is not a string
// is skipped.
[[nodiscard]] std::vector<Tab> tabs_of(const nlohmann::json& doc);

// The column plan of a header row. Throws InvalidInput naming `tab` for an
// empty header or a repeated name (compared in lower case).
[[nodiscard]] TablePlan plan_of(std::string_view tab, const std::vector<std::string>& header);

class GsheetsSource final : public Source {
public:
    // `api_base`: the spreadsheets endpoint's origin, without "/v4/..." and
    // without a trailing "/". Sends nothing.
    GsheetsSource(http::Client client, std::string access_token, std::string spreadsheet_id, std::string api_base,
                  uint64_t page_rows);
    ~GsheetsSource() override;

    // One authorised GET of the spreadsheet (`range` empty) or of one range's
    // values, with `query` in order. The parsed 2xx answer, else Transfer.
    [[nodiscard]] nlohmann::json get_json(std::string_view range, const std::vector<http::Header>& query,
                                          const platform::CancelToken& cancel) const;
    // The rows of one range as the sheet displays them.
    [[nodiscard]] Rows values(std::string_view range, const platform::CancelToken& cancel) const;
    // The spreadsheet's tabs, from one metadata request per source.
    [[nodiscard]] const std::vector<Tab>& tabs(const platform::CancelToken& cancel);

    [[nodiscard]] uint64_t page_rows() const noexcept { return page_rows_; }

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

    // Reads one tab page by page into `emit`, one call per row (a row may
    // be shorter or longer than the header); returns the rows. The tab's
    // grid row count bounds the reading where the metadata gave one: a page
    // that comes back short (the API leaves out trailing empty rows) then
    // does not end the tab, and blank rows that a later row follows arrive
    // as empty rows. Without it, the first short page ends the tab.
    using RowSink = std::function<void(const std::vector<std::string>& row)>;
    uint64_t read_tab(std::string_view tab, const RowSink& emit, const platform::CancelToken& cancel);

private:
    // The 2xx body of one GET and the URL that answered it, or the Transfer
    // error get_json reports.
    struct Got {
        std::string url;
        std::string body;
    };
    [[nodiscard]] Got get_body(std::string_view range, const std::vector<http::Header>& query,
                               const platform::CancelToken& cancel) const;

    http::Client client_;
    std::string token_;
    std::string spreadsheet_id_;
    std::string api_base_;
    uint64_t page_rows_;
    OnceCell<std::vector<Tab>> tabs_;
};

}  // namespace quarry::source::gsheets
