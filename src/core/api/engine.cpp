#include "core/api/engine.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/api/unused_options.h"
#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/scheme.h"
#include "core/logbased/group_run.h"
#include "core/logbased/slot_groups.h"
#include "core/pipeline/dispatch.h"
#include "core/pipeline/single.h"

namespace quarry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSlotsSingle =
    "slots needs a multi-table log_based run — one table cannot be split across replication slots";
constexpr std::string_view kSchemaLog =
    "log_based over a whole schema isn't supported yet — pass the tables explicitly (tables=[…] shares ONE "
    "replication slot)";
constexpr std::string_view kSpecsEmpty = "tables list is empty";
constexpr std::string_view kSpecsTwice = "the same table appears twice in the per-table mode map";

// One table's outcome in a change-capture group: rows and lanes.
struct GroupEntry {
    uint64_t rows = 0;
    uint64_t lanes = 0;
};

// The change capture's one-group run of `tables` with `groups` slot groups at once.
std::vector<GroupEntry> log_based_group(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                        uint64_t groups, const TransferOptions& opts,
                                        const platform::CancelToken& cancel) {
    std::vector<GroupEntry> out;
    for (const auto& [rows, lanes] :
         logbased::run::run_group(src, dst, tables, static_cast<size_t>(groups), opts, cancel))
        out.push_back(GroupEntry{rows, lanes});
    return out;
}

// The change capture's multi-table run.
MultiReport log_based_many(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                           const TransferOptions& opts, const platform::CancelToken& cancel) {
    if (tables.empty()) throw Error::invalid_input(std::string(kSpecsEmpty));
    return logbased::run::run_many(src, dst, tables, opts, cancel);
}

// The multi-table route dispatch of a replace, append or merge call.
MultiReport multi(const TableSelection& selection, std::string_view src, std::string_view dst,
                  const TransferOptions& opts, const platform::CancelToken& cancel) {
    return pipeline::dispatch::multi(selection, src, dst, opts, cancel);
}

uint64_t ms_since(Clock::time_point start) { return elapsed_ms(start, Clock::now()); }

uint64_t rows_of_all(const MultiReport& report) {
    uint64_t rows = 0;
    for (const TableResult& t : report.tables) rows += t.rows;  // failed entries included
    return rows;
}

// Runs `run` under a progress reporter (when progress output is on): a
// success prints the final line with `rows_of` of the result, a failure
// drops the reporter without one.
template <class Run, class RowsOf>
auto reported(std::string_view label, bool log_based, uint64_t tables_total, Run&& run, RowsOf&& rows_of) {
    std::optional<progress::Reporter> reporter = progress::Reporter::start(label, log_based, UINT64_MAX, tables_total);
    auto result = run();
    if (reporter) std::move(*reporter).finish(rows_of(result));
    return result;
}

uint64_t report_rows(const TransferReport& report) { return report.rows; }

}  // namespace

TransferReport transfer(std::string_view src_url, std::string_view dst_url, std::string_view table,
                        const TransferOptions& opts, const platform::CancelToken& cancel) {
    const std::string src = scheme::normalized_url(src_url);
    const std::string dst = scheme::normalized_url(dst_url);
    refuse_unused_options(dst, std::span<const Mode>(&opts.mode, 1), opts);
    if (opts.mode == Mode::LogBased) {
        if (opts.slots && *opts.slots != 1) throw Error::invalid_input(std::string(kSlotsSingle));
        return reported(
            table, true, 0,
            [&] {
                const Clock::time_point start = Clock::now();
                const std::vector<std::string> tables{std::string(table)};
                const std::vector<GroupEntry> entries = log_based_group(src, dst, tables, 1, opts, cancel);
                const GroupEntry last = entries.empty() ? GroupEntry{} : entries.back();
                return TransferReport{last.rows, ms_since(start), last.lanes};
            },
            report_rows);
    }
    if (opts.slots) throw Error::invalid_input(std::string(kSlotsBulk));
    return reported(
        table, false, 0, [&] { return pipeline::dispatch::single(src, dst, table, opts, nullptr, cancel); },
        report_rows);
}

MultiReport transfer_many(std::string_view src_url, std::string_view dst_url, std::span<const std::string> tables,
                          const TransferOptions& opts, const platform::CancelToken& cancel) {
    const std::string src = scheme::normalized_url(src_url);
    const std::string dst = scheme::normalized_url(dst_url);
    refuse_unused_options(dst, std::span<const Mode>(&opts.mode, 1), opts);
    const std::string_view label = tables.empty() ? std::string_view("(none)") : std::string_view(tables.front());
    if (opts.mode == Mode::LogBased) {
        return reported(
            label, true, tables.size(), [&] { return log_based_many(src, dst, tables, opts, cancel); }, rows_of_all);
    }
    if (opts.slots) throw Error::invalid_input(std::string(kSlotsBulk));
    const TableSelection selection = TableSelection::of_tables({tables.begin(), tables.end()});
    return reported(
        label, false, tables.size(), [&] { return multi(selection, src, dst, opts, cancel); }, rows_of_all);
}

MultiReport transfer_tables(std::string_view src_url, std::string_view dst_url,
                            std::span<const std::pair<std::string, Mode>> specs, const TransferOptions& opts,
                            const platform::CancelToken& cancel) {
    const std::string src = scheme::normalized_url(src_url);
    const std::string dst = scheme::normalized_url(dst_url);
    const Clock::time_point start = Clock::now();
    if (specs.empty()) throw Error::invalid_input(std::string(kSpecsEmpty));
    for (size_t i = 0; i < specs.size(); ++i) {
        for (size_t j = i + 1; j < specs.size(); ++j) {
            if (specs[i].first == specs[j].first) throw Error::invalid_input(std::string(kSpecsTwice));
        }
    }
    std::vector<Mode> modes;
    for (const auto& spec : specs) modes.push_back(spec.second);
    refuse_unused_options(dst, modes, opts);
    // A mode the destination refuses ends the call before any group moves.
    for (const auto& [table, table_mode] : specs) pipeline::dispatch::refuse_mode(dst, table_mode);
    MultiReport out;
    for (const Mode mode : {Mode::Replace, Mode::Append, Mode::Merge, Mode::LogBased}) {
        std::vector<std::string> group;
        for (const auto& [table, table_mode] : specs) {
            if (table_mode == mode) group.push_back(table);
        }
        if (group.empty()) continue;
        TransferOptions copy = opts;
        copy.mode = mode;
        MultiReport part = mode == Mode::LogBased
                               ? log_based_many(src, dst, group, copy, cancel)
                               : multi(TableSelection::of_tables(std::move(group)), src, dst, copy, cancel);
        for (TableResult& entry : part.tables) out.tables.push_back(std::move(entry));
        out.budget = std::max(out.budget, part.budget);
    }
    for (const TableResult& entry : out.tables) {
        if (!entry.error) out.rows += entry.rows;
    }
    out.elapsed_ms = ms_since(start);
    return out;
}

MultiReport transfer_schema(std::string_view src_url, std::string_view dst_url, std::optional<std::string_view> schema,
                            const TransferOptions& opts, const platform::CancelToken& cancel) {
    const std::string src = scheme::normalized_url(src_url);
    const std::string dst = scheme::normalized_url(dst_url);
    if (opts.mode == Mode::LogBased) throw Error::invalid_input(std::string(kSchemaLog));
    refuse_unused_options(dst, std::span<const Mode>(&opts.mode, 1), opts);
    const TableSelection selection =
        TableSelection::of_schema(schema ? std::optional<std::string>(*schema) : std::nullopt);
    return multi(selection, src, dst, opts, cancel);
}

}  // namespace quarry
