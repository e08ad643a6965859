#include "core/sink/staged_run.h"

namespace quarry::sink {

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
