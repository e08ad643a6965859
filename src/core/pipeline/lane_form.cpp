#include "core/pipeline/lane_form.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/sink/sink.h"

namespace quarry::pipeline {

std::string no_common_form(std::string_view source_kind, std::span<const LaneDialect> offered,
                           std::string_view table, std::span<const source::UncoveredCol> uncovered) {
    std::string msg = "no common wire format for ";
    msg.append(source_kind);
    msg += " → this destination (it accepts: ";
    for (size_t i = 0; i < offered.size(); ++i) {
        if (i > 0) msg += ", ";
        msg.append(dialect_name(offered[i]));
    }
    msg += ").";
    if (!uncovered.empty()) {
        msg += " Columns of ";
        msg.append(table);
        msg += " its wire format can't carry: ";
        for (size_t i = 0; i < uncovered.size(); ++i) {
            if (i > 0) msg += ", ";
            msg += uncovered[i].column;
            msg += " (";
            msg += uncovered[i].type;
            msg += ')';
        }
        msg += " — cast them in a source view.";
    }
    msg +=
        " Other causes: a column type excluded from a lane, or gcs:// without format=parquet — see "
        "\"Types by destination\" in the README";
    return msg;
}

Lane negotiate_lane(const source::Source& source, const sink::Sink& sink, const TablePlan& plan,
                    std::string_view table) {
    const std::vector<LaneDialect> offered = sink.accepts();
    // The destination's order is the only tie-break; its veto is asked first.
    for (const LaneDialect form : offered) {
        if (sink.lane_ok(plan, form) && source.can_produce(plan, form)) return source.plan_lane(plan, form);
    }

    std::vector<source::UncoveredCol> uncovered;
    auto note = [&](source::UncoveredCol col) {
        const bool seen = std::any_of(uncovered.begin(), uncovered.end(),
                                      [&](const source::UncoveredCol& u) { return u.column == col.column; });
        if (!seen) uncovered.push_back(std::move(col));
    };
    for (const LaneDialect form : offered) {
        for (const std::string& name : sink.vetoed_cols(plan, form)) {
            const auto c = std::find_if(plan.columns.begin(), plan.columns.end(),
                                        [&](const ColumnPlan& p) { return p.name == name; });
            note({name, c == plan.columns.end() ? std::string() : c->udt});
        }
        for (source::UncoveredCol& col : source.uncovered_cols(plan, form)) note(std::move(col));
    }
    throw Error::invalid_input(no_common_form(plan.source, offered, table, uncovered));
}

}  // namespace quarry::pipeline
