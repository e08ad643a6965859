/*
 * One function-local mutex, shared by all callers, stays held across both the write and the flush.
 */
#include "core/common/stderr.h"

#include <cstdio>
#include <mutex>

namespace quarry::progress {

void write_stderr(std::string_view text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quarry::progress
