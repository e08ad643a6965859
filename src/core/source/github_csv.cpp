// The table operations of the github source: the catalog of CSV files, the
// header probe, the lane plan, the one span of a file and its worker.

#include <memory>
#include <utility>

#include "core/common/error.h"
#include "core/lane/pipe.h"
#include "core/source/csv_rows.h"
#include "core/source/github_files.h"

namespace quarry::source::github {
namespace {

// Thrown by the probe's consumer once the header is in: the rest of the body is not wanted.
struct HeaderDone {};

// A file below `dir` whose relative path lies in subdirectory `filter` or below it.
bool in_subdir(const csvfile::CsvFile& file, std::string_view dir, std::string_view filter) {
    std::string_view rel = file.repo_path;
    if (rel.starts_with(dir)) rel.remove_prefix(dir.size());
    return rel.size() > filter.size() && rel.starts_with(filter) && rel[filter.size()] == '/';
}

class GhBody final : public PipeBody {
public:
    GhBody(GithubSource& src, const TablePlan& plan, const Lane& lane, uint64_t chunk, Spans spans)
        : src_(src), plan_(plan), lane_(lane), chunk_(chunk), spans_(std::move(spans)) {}

    RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override {
        const std::optional<std::string> path = spans_.next();
        if (!path) throw std::logic_error("one span statement");
        std::vector<std::string> columns;
        columns.reserve(plan_.columns.size());
        for (const ColumnPlan& c : plan_.columns) columns.push_back(c.name);
        csvfile::RowWriter writer(*path, std::move(columns), lane_.dialect, chunk_,
                                  [&pipe](std::string buf) { pipe.send(std::move(buf)); });
        (void)src_.raw(
            *path, [&writer](std::string_view piece) { writer.feed(piece); }, cancel, "read");
        return RowTally::loader_or_body(writer.finish());
    }

private:
    GithubSource& src_;
    const TablePlan& plan_;
    const Lane& lane_;
    uint64_t chunk_;
    Spans spans_;
};

}  // namespace

std::vector<CatalogEntry> GithubSource::catalog(const TableSelection& selection, const platform::CancelToken& cancel) {
    const std::vector<csvfile::CsvFile> files = tables(cancel);
    const std::string& dir = where_.dir;
    std::vector<CatalogEntry> out;
    if (selection.kind == TableSelection::Kind::Tables) {
        const std::string where = label();
        for (const std::string& name : selection.tables) {
            const csvfile::CsvFile& file = csvfile::match_table(files, dir, name, where);
            out.push_back({csvfile::canonical_name(files, file, dir), file.weight});
        }
        return out;
    }
    std::optional<std::string_view> filter;
    if (selection.schema && !selection.schema->empty() && *selection.schema != "*") {
        std::string_view f = *selection.schema;
        while (!f.empty() && f.back() == '/') f.remove_suffix(1);
        filter = f;
    }
    for (const csvfile::CsvFile& file : files) {
        if (filter && !in_subdir(file, dir, *filter)) continue;
        out.push_back({csvfile::canonical_name(files, file, dir), file.weight});
    }
    return out;
}

TablePlan GithubSource::probe(std::string_view table, const platform::CancelToken& cancel) {
    const std::string path = resolve(table, cancel);
    csvfile::HeaderReader reader(path);
    std::optional<std::vector<std::string>> header;
    try {
        (void)raw(
            path,
            [&](std::string_view piece) {
                header = reader.feed(piece);
                if (header) throw HeaderDone{};
            },
            cancel, "github probe");
    } catch (const HeaderDone&) {
        // The header is all the probe reads; the rest of the body is dropped.
    }
    if (!header) header = reader.end();
    return csvfile::text_plan("github", path, *header);
}

bool GithubSource::cursor_quoted(std::string_view /*udt*/) const {
    throw Error::invalid_input(
        "github files carry no usable incremental cursor — append/merge are not supported; use mode='replace'");
}

bool GithubSource::can_produce(const TablePlan& /*plan*/, LaneDialect dialect) const {
    return dialect != LaneDialect::PgText;
}

Lane GithubSource::plan_lane(const TablePlan& plan, LaneDialect dialect) const {
    Lane lane;
    lane.dialect = dialect;
    lane.cols.reserve(plan.columns.size());
    for (const ColumnPlan& c : plan.columns) lane.cols.push_back({c.name, Delivered::of(Delivered::Tag::Text)});
    return lane;
}

std::vector<std::string> GithubSource::span_stmts(std::string_view table, const TablePlan& /*plan*/,
                                                  const Lane& /*lane*/, size_t /*spans_wanted*/,
                                                  const std::optional<Delta>& /*delta*/,
                                                  const platform::CancelToken& cancel) {
    return {resolve(table, cancel)};
}

uint64_t GithubSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts, Pipes pipes,
                                   uint64_t chunk, const platform::CancelToken& cancel) {
    return Pipes::run_inline(
        std::move(pipes), std::move(stmts),
        [&](const Spans& spans) { return std::make_unique<GhBody>(*this, plan, lane, chunk, spans); }, cancel);
}

}  // namespace quarry::source::github
