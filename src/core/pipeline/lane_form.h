#pragma once
// The wire form of a table's lanes, agreed between the destination (which
// forms it takes, preferred first, and which it vetoes for these columns) and
// the source (which forms it can produce for them).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/plan.h"
#include "core/source/source.h"

namespace quarry::sink {
class Sink;
}

namespace quarry::pipeline {

// The first form of the destination's list that it does not veto and the
// source can produce, planned by the source. Throws InvalidInput with
// `no_common_form` when there is none; then the columns of every offered form
// that the destination vetoes it for or the source cannot carry in it, each
// column named once, word the refusal.
[[nodiscard]] Lane negotiate_lane(const source::Source& source, const sink::Sink& sink, const TablePlan& plan,
                                  std::string_view table);

// The refusal text: the source kind, every offered form in order and the
// columns of `table` no offered form can carry (already de-duplicated).
[[nodiscard]] std::string no_common_form(std::string_view source_kind, std::span<const LaneDialect> offered,
                                         std::string_view table, std::span<const source::UncoveredCol> uncovered);

}  // namespace quarry::pipeline
