#pragma once
// The lanes a load of a slot group takes of the connections that the call's
// groups share (conn_budget.h).

#include <cstdint>
#include <optional>

#include "core/common/conn_budget.h"
#include "platform/cancel.h"

namespace quarry::pipeline {

// In a thread working for a slot group: between 1 and `workers` lanes of the
// group's share, held until dropped, with a note (a warning where
// `parallel` was given: `asked`) when they are fewer than `workers`. None
// outside a slot group. Throws Cancelled when `cancel` fires while it waits.
[[nodiscard]] std::optional<ConnBudget::Lanes> shared_lanes(uint64_t workers, bool asked,
                                                            const platform::CancelToken& cancel);

}  // namespace quarry::pipeline
