#include "core/pipeline/grant.h"

#include <algorithm>
#include <stdexcept>

namespace quarry::pipeline {

std::optional<Grant> Grant::acquire(platform::Semaphore& budget, uint32_t n, const platform::CancelToken& cancel) {
    // A grant holds at least one permit from the moment it exists.
    const uint32_t want = std::max<uint32_t>(n, 1);
    if (!budget.acquire(want, cancel)) return std::nullopt;
    return Grant(budget, want);
}

Grant::Grant(Grant&& other) noexcept
    : budget_(other.budget_), holdings_(std::move(other.holdings_)), held_(other.held_) {
    other.holdings_.clear();
    other.held_ = 0;
}

Grant::~Grant() {
    if (held_ > 0) budget_->release(held_);
}

size_t Grant::resize(size_t k) {
    k = std::max<size_t>(k, 1);
    while (held_ > k) {
        if (holdings_.empty()) throw std::logic_error("grant holds at least one permit");
        const uint32_t newest = holdings_.back();
        const size_t surplus = held_ - k;
        if (surplus < newest) {
            holdings_.back() = static_cast<uint32_t>(newest - surplus);
            budget_->release(surplus);
            held_ = k;
            break;
        }
        holdings_.pop_back();
        if (newest > 0) budget_->release(newest);
        held_ -= newest;
    }
    while (held_ < k) {
        if (!budget_->try_acquire(1)) break;
        holdings_.push_back(1);
        ++held_;
    }
    return held_;
}

}  // namespace quarry::pipeline
