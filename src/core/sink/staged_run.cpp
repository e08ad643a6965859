#include "core/sink/staged_run.h"

#include "core/coord/lease.h"
#include "core/sink/marker_lease.h"

namespace quarry::sink {

StagedRun::StagedRun() = default;

StagedRun::~StagedRun() = default;

void StagedRun::renew_markers(std::unique_ptr<guard::GuardStore> store, std::vector<std::string> names,
                              std::string label) {
    renewal_ = MarkerRenewal::start(std::move(store), std::move(names), std::move(label), lease::ttl_secs());
}

void StagedRun::stop_renewal() noexcept { renewal_.reset(); }

void StagedRun::hold_markers(const platform::CancelToken& cancel) const {
    if (renewal_) renewal_->hold(cancel);
}

bool publishes_empty(uint64_t rows, Mode mode, bool nested) noexcept {
    return rows == 0 && mode == Mode::Replace && nested;
}

void StagedRun::look_again() noexcept {
    resumes_ = false;
    first_load_ = false;
    seen_watermark_.reset();
}

std::optional<std::string> StagedRun::resume_point(std::string_view key, std::string_view cursor,
                                                   const std::optional<naming::StateRow>& row) {
    std::optional<std::string> stored = naming::cursor_watermark(key, cursor, row);
    resumes_ = true;
    seen_watermark_ = row ? row->watermark : std::nullopt;
    return stored;
}

void StagedRun::recheck(std::string_view key, const std::optional<naming::StateRow>& now) const {
    if (!resumes_) return;
    const std::optional<std::string> watermark = now ? now->watermark : std::nullopt;
    if (watermark == seen_watermark_) return;
    throw naming::watermark_moved(key, seen_watermark_, watermark);
}

}  // namespace quarry::sink
