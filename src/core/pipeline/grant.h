#pragma once
// One table's share of a multi-table call's permit budget.
//
// The tables of a call draw their workers from one counting semaphore. A
// table acquires its permits in one piece before its pipeline starts, resizes
// the grant once its span statements are known (giving back what it cannot
// use, taking free permits one at a time while any are free), and gives
// everything back when the grant is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/cancel.h"
#include "platform/semaphore.h"

namespace quarry::pipeline {

class Grant {
public:
    // Waits until `n` permits (at least 1) can be taken together from `budget`;
    // none when `cancel` fires first. The budget must outlive the grant.
    [[nodiscard]] static std::optional<Grant> acquire(platform::Semaphore& budget, uint32_t n,
                                                      const platform::CancelToken& cancel);

    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&&) = delete;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    // Returns every permit to the budget.
    ~Grant();

    // Brings the grant towards max(k, 1) permits without waiting: gives back
    // the newest permits first, or takes free ones one at a time while there
    // are any. Returns the permits now held.
    size_t resize(size_t k);

    [[nodiscard]] size_t held() const noexcept { return held_; }

private:
    Grant(platform::Semaphore& budget, uint32_t n) : budget_(&budget), holdings_{n}, held_(n) {}

    platform::Semaphore* budget_;
    std::vector<uint32_t> holdings_;  // oldest first
    size_t held_;
};

}  // namespace quarry::pipeline
