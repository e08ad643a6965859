#include "core/common/conn_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/inherit.h"

namespace quarry {

namespace {

// The most `each` fits into `room` (none fit in a negative room).
int64_t fitting(int64_t room, int64_t each) { return room <= 0 ? 0 : room / each; }

}  // namespace

ConnBudget::ConnBudget(Reading reading, size_t groups, Costs costs)
    : groups_(std::max<size_t>(groups, 1)), costs_(costs), first_free_(groups_, true), held_(groups_) {
    std::vector<ConnEnd> ends;
    std::vector<bool> at_source;
    std::vector<uint64_t> held;
    if (reading.source) {
        ends.push_back({"source", *reading.source});
        at_source.push_back(true);
        held.push_back(reading.held.source);
    }
    if (reading.destination) {
        ends.push_back({"destination", *reading.destination});
        at_source.push_back(false);
        held.push_back(reading.held.destination);
        destination_total_ = reading.destination->server_free + reading.held.destination;
        if (reading.source && reading.source->server == reading.destination->server)
            destination_total_ += reading.held.source;
    }
    const std::vector<SharedLimit> shared = shared_limits(ends);
    for (const SharedLimit& l : shared) {
        Limit limit;
        int64_t total = static_cast<int64_t>(std::min<uint64_t>(l.free, std::numeric_limits<int32_t>::max()));
        for (const size_t end : l.ends) {
            total += static_cast<int64_t>(held[end]);
            (at_source[end] ? limit.source : limit.destination) = true;
        }
        limit.total = limit.free = total;
        limits_.push_back(limit);
    }

    // How many groups fit at once, and the most lanes a load takes within
    // its group's part, by the limit that allows the fewest.
    const std::vector<int64_t> running = amounts(plus(costs_.group, plus(costs_.load, costs_.lane)));
    const std::vector<int64_t> beside = amounts(plus(costs_.group, costs_.load));
    const std::vector<int64_t> lane = amounts(costs_.lane);
    int64_t at_once = static_cast<int64_t>(groups_);
    int64_t part = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < limits_.size(); ++i) {
        if (running[i] > 0 && fitting(limits_[i].total, running[i]) < at_once) {
            at_once = fitting(limits_[i].total, running[i]);
            crowded_ = shared[i].text;
        }
        const int64_t share = limits_[i].total / static_cast<int64_t>(groups_);
        if (lane[i] > 0 && fitting(share - beside[i], lane[i]) < part) {
            part = fitting(share - beside[i], lane[i]);
            deciding_ = shared[i].text;
        }
    }
    at_once_ = static_cast<size_t>(std::max<int64_t>(at_once, 1));
    part_lanes_ = static_cast<uint64_t>(std::max<int64_t>(part, 1));
}

ConnBudget::Need ConnBudget::plus(Need a, Need b) noexcept {
    return {a.source + b.source, a.destination + b.destination};
}

ConnBudget::Need ConnBudget::times(Need need, uint64_t n) noexcept {
    return {need.source * n, need.destination * n};
}

std::vector<int64_t> ConnBudget::amounts(Need need) const {
    std::vector<int64_t> out;
    out.reserve(limits_.size());
    for (const Limit& l : limits_) {
        out.push_back(static_cast<int64_t>((l.source ? need.source : 0) + (l.destination ? need.destination : 0)));
    }
    return out;
}

bool ConnBudget::fits(const std::vector<int64_t>& amounts) const {
    for (size_t i = 0; i < limits_.size(); ++i)
        if (amounts[i] > limits_[i].free) return false;
    return true;
}

void ConnBudget::take(const std::vector<int64_t>& amounts) {
    for (size_t i = 0; i < limits_.size(); ++i) limits_[i].free -= amounts[i];
}

void ConnBudget::give(const std::vector<int64_t>& amounts) {
    for (size_t i = 0; i < limits_.size(); ++i) limits_[i].free += amounts[i];
}

void ConnBudget::hold(size_t group, Need need, bool holds) {
    Need& held = held_[group];
    if (holds) {
        held = plus(held, need);
        return;
    }
    held.source -= std::min(held.source, need.source);
    held.destination -= std::min(held.destination, need.destination);
}

std::optional<ConnBudget::Admitted> ConnBudget::admit(size_t group, const platform::CancelToken& cancel) {
    // The group's place counts its first lane, which only its own loads take.
    const std::vector<int64_t> place = amounts(plus(costs_.group, plus(costs_.load, costs_.lane)));
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, cancel.stop_token(), [&] { return running_ == 0 || fits(place); })) return std::nullopt;
    take(place);
    hold(group, costs_.group, true);
    ++running_;
    first_free_[group] = true;
    return Admitted(*this, group);
}

void ConnBudget::leave(size_t group) noexcept {
    {
        const std::lock_guard lock(mu_);
        give(amounts(plus(costs_.group, plus(costs_.load, costs_.lane))));
        hold(group, costs_.group, false);
        --running_;
    }
    changed_.notify_all();
}

std::optional<ConnBudget::Lanes> ConnBudget::lanes(size_t group, uint64_t wanted,
                                                    const platform::CancelToken& cancel) {
    const std::vector<int64_t> another = amounts(plus(costs_.load, costs_.lane));
    const std::vector<int64_t> lane = amounts(costs_.lane);
    const uint64_t most = std::max<uint64_t>(1, std::min(wanted, part_lanes_));
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, cancel.stop_token(), [&] { return first_free_[group] || fits(another); }))
        return std::nullopt;
    // The group's first lane is counted in its place already.
    const bool first = first_free_[group];
    first_free_[group] = false;
    if (!first) take(another);
    uint64_t count = 1;
    for (; count < most && fits(lane); ++count) take(lane);
    hold(group, plus(costs_.load, times(costs_.lane, count)), true);
    return Lanes(*this, group, count, first);
}

void ConnBudget::end_load(size_t group, uint64_t count, bool first) noexcept {
    {
        const std::lock_guard lock(mu_);
        give(amounts(times(costs_.lane, count - 1)));
        if (first) first_free_[group] = true;
        else give(amounts(plus(costs_.load, costs_.lane)));
        hold(group, plus(costs_.load, times(costs_.lane, count)), false);
    }
    changed_.notify_all();
}

std::string ConnBudget::held_at_destination() const {
    const std::lock_guard lock(mu_);
    uint64_t sum = 0;
    std::string each;
    for (size_t g = 0; g < groups_; ++g) {
        if (held_[g].destination == 0) continue;
        sum += held_[g].destination;
        each += (each.empty() ? "" : ", ") + ("group " + std::to_string(g + 1) + "/" + std::to_string(groups_)) +
                ": " + std::to_string(held_[g].destination);
    }
    if (sum == 0) return {};
    return ", up to " + std::to_string(sum) + " of them held by this call's own slot groups (" + each +
           "), which share the " + std::to_string(destination_total_) + " it had left when the call started";
}

ConnBudget::Admitted::Admitted(Admitted&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), group_(other.group_) {}

ConnBudget::Admitted& ConnBudget::Admitted::operator=(Admitted&& other) noexcept {
    if (this == &other) return *this;
    if (budget_ != nullptr) budget_->leave(group_);
    budget_ = std::exchange(other.budget_, nullptr);
    group_ = other.group_;
    return *this;
}

ConnBudget::Admitted::~Admitted() {
    if (budget_ != nullptr) budget_->leave(group_);
}

ConnBudget::Lanes::Lanes(Lanes&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), group_(other.group_), count_(other.count_),
      first_(other.first_) {}

ConnBudget::Lanes::~Lanes() {
    if (budget_ != nullptr) budget_->end_load(group_, count_, first_);
}

ConnShare::Scope::Scope(const ConnShare& share) noexcept
    : previous_(std::exchange(platform::inherited().conn_share, &share)) {}

ConnShare::Scope::~Scope() { platform::inherited().conn_share = previous_; }

const ConnShare* ConnShare::current() noexcept {
    return static_cast<const ConnShare*>(platform::inherited().conn_share);
}

}  // namespace quarry
