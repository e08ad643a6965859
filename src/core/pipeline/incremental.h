#pragma once
// The cursor of a table run and, in append and merge, the incremental
// predicate that limits what the source reads.
//
// The cursor is chosen in every mode (the destination's adjust_plan and state
// row read it from the plan); the checks, the destination's stored watermark
// and the Delta exist only in append and merge. Every refusal here comes
// before the destination is prepared, so none needs a clean-up.

#include <optional>
#include <string>
#include <string_view>

#include "core/common/options.h"
#include "core/common/plan.h"
#include "platform/cancel.h"

namespace quarry::source {
class Source;
}
namespace quarry::sink {
class Sink;
}

namespace quarry::pipeline {

// The caller's cursor, unchanged (no trimming, no case folding, not checked
// against the columns), else the table's single integer key column, else none.
[[nodiscard]] std::optional<std::string> choose_cursor(const TablePlan& plan, const std::optional<std::string>& option);

// What the incremental step leaves for the rest of the run.
struct Increment {
    Mode mode = Mode::Replace;  // the effective mode: Replace once the destination table is missing
    std::optional<Delta> delta;
};

// Append and merge: checks the plan's cursor, asks the source how its
// watermarks are written and the destination for its state, and builds the
// Delta. Replace returns at once, asking nothing. Throws the first refusal:
// the driver's own (InvalidInput) or the source's or destination's, unchanged.
[[nodiscard]] Increment increment(const source::Source& source, sink::Sink& sink, TablePlan& plan, Mode mode,
                                  std::string_view source_id, const platform::CancelToken& cancel);

}  // namespace quarry::pipeline
