/*
 * Decides when a quiet window ends and at which position, from its arguments alone. idle_advance
 * fixes the pace; advance_to then consults may_advance, advance_due and quiet_end in that order,
 * and gives none at the first that objects.
 */
#include "core/logbased/quiet_advance.h"

#include <algorithm>

namespace quarry::logbased::drain {

using Clock = std::chrono::steady_clock;

IdleAdvance idle_advance(bool costly, uint64_t window_max_secs, uint64_t scale, uint64_t segment) noexcept {
    // Capped at a day, so a huge setting cannot overflow the clock's ticks.
    const Clock::duration window = std::chrono::seconds(std::min<uint64_t>(window_max_secs, 86400));
    const auto scaled = [scale](Clock::duration d) { return scale > 1 ? d / static_cast<int64_t>(scale) : d; };
    IdleAdvance out;
    out.soon = std::min(scaled(kIdleAdvance), window);
    out.every = costly ? std::min(scaled(kCostlyIdleAdvance), window) : out.soon;
    out.soon_bytes = costly ? kCostlyIdleBytes : UINT64_MAX;
    out.segment = segment;
    return out;
}

uint64_t clamped(uint64_t position, std::optional<uint64_t> cut_at) noexcept {
    return cut_at && position > *cut_at ? *cut_at : position;
}

bool may_advance(const QuietWindow& w) noexcept {
    return !w.holds_changes && !w.layout_cut && !w.in_transaction && !w.streaming && !w.in_parts && !w.carried;
}

Clock::time_point advance_due(const IdleAdvance& idle, const QuietWindow& w) noexcept {
    // The first test keeps the unsigned subtraction from wrapping when known lies before start.
    const bool heavy = w.known > w.start && w.known - w.start >= idle.soon_bytes;
    return w.opened + (heavy ? std::min(idle.soon, idle.every) : idle.every);
}

std::optional<uint64_t> quiet_end(const IdleAdvance& idle, const QuietWindow& w) noexcept {
    const uint64_t to = clamped(w.known, w.cut_at);
    if (to <= w.start) return std::nullopt;
    // Tests known, not the clamped position: with 16 MiB files, start 5 and cut 10, known 20 gives
    // 10, known 12 none.
    if (idle.segment != 0 && w.known / idle.segment == w.start / idle.segment) return std::nullopt;
    return to;
}

std::optional<uint64_t> advance_to(const IdleAdvance& idle, const QuietWindow& w, Clock::time_point now) noexcept {
    if (!may_advance(w) || now < advance_due(idle, w)) return std::nullopt;
    return quiet_end(idle, w);
}

}  // namespace quarry::logbased::drain
