// The Google Sheets source: the two requests every read goes through, the
// catalog and the header probe, and the worker that reads a tab in pages of
// rows into the lane's text cells.

#include "core/source/gsheets/gsheets.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/run_context.h"
#include "core/net/percent.h"
#include "core/net/json_answer.h"
#include "core/net/shown.h"
#include "core/lane/pipe.h"
#include "core/source/csv_tables.h"
#include "core/wire/codec/textrow.h"
#include "platform/replace_all.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quarry::source::gsheets {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kScheme = "gsheets";
constexpr uint64_t kSlack = 65536;

std::string cell_text(const Json& cell) {
    if (cell.is_string()) return cell.get<std::string>();
    if (cell.is_null()) return {};
    return cell.dump();
}

// The grid's row count when it is a whole number of at least 1.
std::optional<uint64_t> row_count_of(const Json& props) {
    const auto grid = props.find("gridProperties");
    if (grid == props.end() || !grid->is_object()) return std::nullopt;
    const auto rc = grid->find("rowCount");
    if (rc == grid->end()) return std::nullopt;
    if (rc->is_number_unsigned()) {
        const auto v = rc->get<uint64_t>();
        if (v >= 1 && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return v;
        return std::nullopt;
    }
    if (rc->is_number_integer()) {
        const auto v = rc->get<int64_t>();
        return v >= 1 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
    }
    return std::nullopt;
}

// The parser's words may quote an answer that quoted the request back.
net::AnswerOf answer_of(std::string_view url, std::span<const std::string_view> secrets) {
    return {.label = "gsheets", .url = url, .secrets = secrets};
}

// Reads the rows of a values answer straight into texts, without the
// document in between: pages of many rows are most of a read's work. Gives
// up (and the caller reads the document) on what it would not render as the
// document does: a fractional number, a nested value, a malformed body.
class RowsReader final : public nlohmann::json_sax<Json> {
public:
    Rows rows;

    bool null() override { return cell(std::string()); }
    bool boolean(bool v) override { return cell(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return cell(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return cell(std::to_string(v)); }
    bool number_float(number_float_t /*v*/, const string_t& /*s*/) override { return false; }
    bool string(string_t& v) override { return cell(std::move(v)); }
    bool binary(binary_t& /*v*/) override { return false; }
    bool start_object(std::size_t /*n*/) override {
        if (depth_ != 0) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        in_values_ = depth_ == 1 && k == "values";
        // A second "values" member: the document keeps the last, so read that.
        if (in_values_ && seen_key_) return false;
        seen_key_ = seen_key_ || in_values_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t /*n*/) override {
        if (depth_ == 1 && in_values_) {
            depth_ = 2;
            return true;
        }
        if (depth_ == 2) {
            rows.emplace_back();
            depth_ = 3;
            return true;
        }
        if (depth_ == 1) {
            skip_ = true;  // another member's array: only nesting would matter, and none is read
            ++skipped_;
            return true;
        }
        return false;
    }
    bool end_array() override {
        if (skip_) {
            if (--skipped_ == 0) skip_ = false;
            return true;
        }
        depth_ = depth_ == 3 ? 2 : 1;
        if (depth_ == 1) in_values_ = false;
        return true;
    }
    bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*e*/) override {
        return false;
    }

private:
    bool cell(std::string v) {
        if (skip_) return true;
        if (depth_ == 3) {
            rows.back().push_back(std::move(v));
        } else if (depth_ == 2) {
            rows.emplace_back();  // a row that is not an array is an empty row
        } else if (depth_ == 1 && in_values_) {
            in_values_ = false;  // "values" that is not an array: no rows
        }
        return true;
    }

    int depth_ = 0;
    bool in_values_ = false;
    bool seen_key_ = false;
    bool skip_ = false;
    int skipped_ = 0;
};

std::optional<Rows> rows_fast(std::string_view body, const net::AnswerOf& from) {
    RowsReader reader;
    if (!net::read_answer(body, from, reader)) return std::nullopt;
    return std::move(reader.rows);
}

int64_t estimate_of(const Tab& tab) { return tab.row_count ? static_cast<int64_t>(*tab.row_count - 1) : -1; }

std::string titles_of(const std::vector<Tab>& tabs) {
    std::string out;
    for (const auto& t : tabs) out += (out.empty() ? "" : ", ") + t.title;
    return out;
}

// One tab's rows into the lane's cells, cut into buffers of about `chunk`
// bytes between rows.
class GsBody final : public PipeBody {
public:
    GsBody(GsheetsSource& source, const TablePlan& plan, const Lane& lane, uint64_t chunk, Spans spans)
        : source_(source),
          width_(plan.columns.size()),
          dialect_(lane.dialect),
          chunk_(chunk),
          spans_(std::move(spans)) {}

    RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override {
        const std::optional<std::string> tab = spans_.next();
        if (!tab) throw std::logic_error("one span statement");
        if (dialect_ == LaneDialect::PgText) throw std::logic_error("text sources never negotiate the PG text dialect");
        const wire::textrow::TextEnc enc(dialect_);
        std::string buf;
        buf.reserve(chunk_ + kSlack);
        enc.open(buf);

        const std::string empty;
        // Cells right of the header have no column to go to. The rows keep
        // their header's width, and the tab's one warning says what was cut.
        uint64_t dropped = 0;
        uint64_t first_cut = 0;  // the sheet row of the first, 0 for none
        uint64_t at_row = 1;
        const uint64_t rows = source_.read_tab(
            *tab,
            [&](const std::vector<std::string>& row) {
                ++at_row;
                for (size_t i = width_; i < row.size(); ++i) {
                    if (row[i].empty()) continue;
                    ++dropped;
                    if (first_cut == 0) first_cut = at_row;
                }
                enc.begin_row(width_, buf);
                for (size_t i = 0; i < width_; ++i) enc.cell(i, i < row.size() ? row[i] : empty, buf);
                enc.end_row(buf);
                if (buf.size() >= chunk_) {
                    std::string full = std::exchange(buf, std::string());
                    buf.reserve(chunk_ + kSlack);
                    pipe.send(std::move(full));
                }
            },
            cancel);
        if (dropped > 0)
            progress::warn_or_note("gsheets tab '" + *tab + "': " + std::to_string(dropped) + " cell" +
                                       (dropped == 1 ? "" : "s") + " right of its " + std::to_string(width_) +
                                       " header column" + (width_ == 1 ? "" : "s") +
                                       " dropped, the first in row " + std::to_string(first_cut) +
                                       " — name their columns in row 1 to load them",
                                   true);
        enc.close(buf);
        if (!buf.empty()) pipe.send(std::move(buf));
        return RowTally::loader_or_body(rows);
    }

private:
    GsheetsSource& source_;
    size_t width_;
    LaneDialect dialect_;
    uint64_t chunk_;
    Spans spans_;
};

}  // namespace

uint64_t page_rows_of(std::optional<std::string_view> value) noexcept {
    if (!value || !platform::is_valid_utf8(*value)) return kDefaultPageRows;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return kDefaultPageRows;
    uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return kDefaultPageRows;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultPageRows;
        n = n * 10 + digit;
    }
    return n == 0 ? kDefaultPageRows : n;
}

uint64_t fetch_rows() { return run_context::settings().gsheets_page_rows; }

std::string range_of(std::string_view tab, std::string_view reference) {
    std::string name(tab);
    platform::replace_all(name, "'", "''");
    return "'" + name + "'!" + std::string(reference);
}

Rows rows_of(const Json& doc) {
    Rows out;
    if (!doc.is_object()) return out;
    const auto values = doc.find("values");
    if (values == doc.end() || !values->is_array()) return out;
    out.reserve(values->size());
    for (const auto& row : *values) {
        std::vector<std::string> cells;
        if (row.is_array()) {
            cells.reserve(row.size());
            for (const auto& cell : row) cells.push_back(cell_text(cell));
        }
        out.push_back(std::move(cells));
    }
    return out;
}

std::vector<Tab> tabs_of(const Json& doc) {
    std::vector<Tab> out;
    if (!doc.is_object()) return out;
    const auto sheets = doc.find("sheets");
    if (sheets == doc.end() || !sheets->is_array()) return out;
    for (const auto& sheet : *sheets) {
        if (!sheet.is_object()) continue;
        const auto props = sheet.find("properties");
        if (props == sheet.end() || !props->is_object()) continue;
        const auto title = props->find("title");
        if (title == props->end() || !title->is_string()) continue;
        out.push_back({title->get<std::string>(), row_count_of(*props)});
    }
    return out;
}

TablePlan plan_of(std::string_view tab, const std::vector<std::string>& header) {
    if (header.empty())
        throw Error::invalid_input("tab '" + std::string(tab) +
                                   "' has an empty header row — row 1 must hold the column names");
    return csvfile::text_plan(kScheme, "tab '" + std::string(tab) + "'", header, "rename it in the sheet");
}

GsheetsSource::GsheetsSource(http::Client client, std::string access_token, std::string spreadsheet_id,
                             std::string api_base, uint64_t page_rows)
    : client_(std::move(client)),
      token_(std::move(access_token)),
      spreadsheet_id_(std::move(spreadsheet_id)),
      api_base_(std::move(api_base)),
      page_rows_(page_rows == 0 ? kDefaultPageRows : page_rows) {}

GsheetsSource::~GsheetsSource() = default;

GsheetsSource::Got GsheetsSource::get_body(std::string_view range, const std::vector<http::Header>& query,
                                    const platform::CancelToken& cancel) const {
    // The id is one segment with its dots escaped, so that no id reaches a
    // resource other than its own spreadsheet with the token.
    std::string url = api_base_ + "/v4/spreadsheets/" + net::enc_seg(spreadsheet_id_, net::DotSegments::Escape);
    if (auto parsed = platform::Url::parse(url); !parsed)
        throw Error::transfer("gsheets url build: " + std::string(platform::url_error_text(parsed.error())));
    if (!range.empty()) url += "/values/" + platform::percent_encode_path_segment(range);
    if (!query.empty()) url += "?" + http::form_encode(query);

    http::Request req;
    req.url = std::move(url);
    req.headers.emplace_back("authorization", "Bearer " + token_);
    req.cancel = &cancel;
    http::Response r;
    try {
        r = client_.send(req);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Cancelled) throw;
        throw Error::transfer("gsheets request: " + e.message());
    }
    if (!r.ok()) {
        // An answer that quotes the request back must not show the token.
        const std::array<std::string_view, 1> secrets{token_};
        throw Error::transfer("gsheets api (" + http::status_text(r.status) + "): " + net::shown_body(r.body, secrets));
    }
    return {std::move(req.url), std::move(r.body)};
}

Json GsheetsSource::get_json(std::string_view range, const std::vector<http::Header>& query,
                             const platform::CancelToken& cancel) const {
    const Got got = get_body(range, query, cancel);
    const std::array<std::string_view, 1> secrets{token_};
    return net::parse_answer(got.body, answer_of(got.url, secrets));
}

Rows GsheetsSource::values(std::string_view range, const platform::CancelToken& cancel) const {
    const Got got = get_body(range, {{"valueRenderOption", "FORMATTED_VALUE"}, {"majorDimension", "ROWS"}}, cancel);
    const std::array<std::string_view, 1> secrets{token_};
    const net::AnswerOf from = answer_of(got.url, secrets);
    if (auto rows = rows_fast(got.body, from)) return std::move(*rows);
    return rows_of(net::parse_answer(got.body, from));
}

const std::vector<Tab>& GsheetsSource::tabs(const platform::CancelToken& cancel) {
    return tabs_.get(
        [&] {
            return tabs_of(get_json("", {{"fields", "sheets(properties(title,gridProperties(rowCount)))"}}, cancel));
        },
        cancel, "gsheets catalog");
}

std::vector<CatalogEntry> GsheetsSource::catalog(const TableSelection& selection, const platform::CancelToken& cancel) {
    const std::vector<Tab>& all = tabs(cancel);
    std::vector<CatalogEntry> out;
    if (selection.kind == TableSelection::Kind::Schema) {
        for (const auto& t : all) out.push_back({t.title, estimate_of(t)});
        return out;
    }
    std::unordered_map<std::string_view, const Tab*> by_title;
    // The first tab of a title wins, as the API's own range lookup does.
    for (const auto& t : all) by_title.emplace(t.title, &t);
    for (const auto& name : selection.tables) {
        const auto it = by_title.find(name);
        if (it == by_title.end())
            throw Error::invalid_input("tab '" + name + "' not found in the spreadsheet (tabs: " + titles_of(all) +
                                       ")");
        out.push_back({name, estimate_of(*it->second)});
    }
    return out;
}

TablePlan GsheetsSource::probe(std::string_view table, const platform::CancelToken& cancel) {
    // The tab is looked up first, so that a name that is no tab gets the
    // catalog's refusal listing the tabs rather than the API's range error;
    // the worker needs the metadata for the grid's row count anyway.
    (void)catalog(TableSelection::of_tables({std::string(table)}), cancel);
    const Rows rows = values(range_of(table, "1:1"), cancel);
    return plan_of(table, rows.empty() ? std::vector<std::string>() : rows.front());
}

bool GsheetsSource::cursor_quoted(std::string_view /*udt*/) const {
    throw Error::invalid_input(
        "google sheets carry no usable incremental cursor — append/merge are not supported; use mode='replace'");
}

bool GsheetsSource::can_produce(const TablePlan& /*plan*/, LaneDialect dialect) const {
    return dialect != LaneDialect::PgText;
}

std::vector<UncoveredCol> GsheetsSource::uncovered_cols(const TablePlan& /*plan*/, LaneDialect /*dialect*/) const {
    return {};
}

Lane GsheetsSource::plan_lane(const TablePlan& plan, LaneDialect dialect) const {
    Lane lane;
    lane.dialect = dialect;
    lane.cols.reserve(plan.columns.size());
    for (const auto& c : plan.columns) lane.cols.push_back({c.name, Delivered::of(Delivered::Tag::Text)});
    return lane;
}

std::vector<std::string> GsheetsSource::span_stmts(std::string_view table, const TablePlan& /*plan*/,
                                                   const Lane& /*lane*/, size_t /*spans_wanted*/,
                                                   const std::optional<Delta>& /*delta*/,
                                                   const platform::CancelToken& /*cancel*/) {
    return {std::string(table)};
}

uint64_t GsheetsSource::read_tab(std::string_view tab, const RowSink& emit, const platform::CancelToken& cancel) {
    // The grid bounds the reading: the API leaves trailing empty rows out of
    // every answer, so a short page says nothing about the rows below it.
    std::optional<uint64_t> grid;
    for (const auto& t : tabs(cancel))
        if (t.title == tab) {
            grid = t.row_count;
            break;
        }
    const std::vector<std::string> blank;
    uint64_t rows = 0;
    uint64_t held_blanks = 0;  // blank rows that count only if a row follows them
    uint64_t first = 2;
    for (;;) {
        if (grid && first > *grid) break;
        uint64_t last = page_rows_ - 1 > std::numeric_limits<uint64_t>::max() - first
                            ? std::numeric_limits<uint64_t>::max()
                            : first + page_rows_ - 1;
        if (grid && last > *grid) last = *grid;
        const uint64_t asked = last - first + 1;
        Rows page = values(range_of(tab, "A" + std::to_string(first) + ":ZZZ" + std::to_string(last)), cancel);
        if (!page.empty()) {
            for (; held_blanks > 0; --held_blanks, ++rows) emit(blank);
            for (const auto& row : page) {
                emit(row);
                ++rows;
            }
        }
        if (page.size() < asked) {
            if (!grid) break;
            held_blanks += asked - page.size();
        }
        if (last == std::numeric_limits<uint64_t>::max()) break;
        first = last + 1;
    }
    return rows;
}

uint64_t GsheetsSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                    Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) {
    return Pipes::run_inline(
        std::move(pipes), std::move(stmts),
        [&](const Spans& spans) { return std::make_unique<GsBody>(*this, plan, lane, chunk, spans); }, cancel);
}

}  // namespace quarry::source::gsheets
