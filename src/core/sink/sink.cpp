#include "core/sink/sink.h"

namespace quarry::sink {

bool Sink::lane_ok(const TablePlan&, LaneDialect) const { return true; }

std::vector<std::string> Sink::vetoed_cols(const TablePlan&, LaneDialect) const { return {}; }

void Sink::adjust_plan(TablePlan&) const {}

void Sink::mark_not_null(TablePlan&) const {}

DestState Sink::dest_state(std::string_view, std::string_view, TablePlan&, Mode, const platform::CancelToken&) {
    throw Error::invalid_input("append/merge are not supported by this destination yet — use mode='replace'");
}

void refuse_merge(Mode mode, std::string_view kind, std::string_view advice) {
    if (mode == Mode::Merge)
        throw Error::invalid_input("merge is not supported for " + std::string(kind) + " destinations yet — " +
                                   std::string(advice));
}

uint64_t Sink::rows_staged(uint64_t rows, const platform::CancelToken&) { return rows; }

std::optional<ConnRoom> Sink::connection_room(const platform::CancelToken&) { return std::nullopt; }

}  // namespace quarry::sink
