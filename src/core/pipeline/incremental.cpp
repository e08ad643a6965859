#include "core/pipeline/incremental.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/sink/sink.h"
#include "core/source/source.h"

namespace quarry::pipeline {

std::optional<std::string> choose_cursor(const TablePlan& plan, const std::optional<std::string>& option) {
    if (option) return option;
    return plan.single_int_pk();
}

Increment increment(const source::Source& source, sink::Sink& sink, TablePlan& plan, Mode mode,
                    std::string_view source_id, const platform::CancelToken& cancel) {
    if (mode == Mode::Replace) return {Mode::Replace, std::nullopt};

    if (!plan.cursor) {
        throw Error::invalid_input(
            "append/merge needs a cursor column: pass cursor=... (integer or timestamp) or give the "
            "table a single-column integer primary key");
    }
    const std::string& cursor = *plan.cursor;
    const auto column =
        std::find_if(plan.columns.begin(), plan.columns.end(), [&](const ColumnPlan& c) { return c.name == cursor; });
    if (column == plan.columns.end()) {
        throw Error::invalid_input("cursor column '" + cursor + "' not in source table");
    }
    // The source's refusal of the type comes before the destination is asked anything.
    const bool quoted = source.cursor_quoted(column->udt);

    sink::DestState state = sink.dest_state(cursor, source_id, plan, mode, cancel);
    // A destination table that does not exist yet: the run is a full load.
    if (!state.incremental) return {Mode::Replace, std::nullopt};
    // The table exists but holds nothing to resume from: read the whole source.
    if (!state.watermark) return {mode, std::nullopt};

    std::string literal;
    if (quoted) {
        literal = source.cursor_literal(*state.watermark);
    } else {
        // Validated only: the text goes into the statement exactly as stored.
        if (!parse_watermark_int(*state.watermark)) {
            throw Error::invalid_input("destination watermark '" + *state.watermark +
                                       "' is not an integer — the cursor column's types have drifted; "
                                       "run once with mode='replace'");
        }
        literal = std::move(*state.watermark);
    }
    return {mode, Delta{cursor, std::move(literal), mode == Mode::Merge ? ">=" : ">"}};
}

}  // namespace quarry::pipeline
