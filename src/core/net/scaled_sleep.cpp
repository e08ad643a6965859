#include "core/net/scaled_sleep.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "platform/cancel.h"
#include "platform/sleep.h"

namespace quarry::net {

void scaled_sleep(std::chrono::milliseconds wait, const platform::CancelToken& cancel, std::string_view label) {
    const int64_t scale = [] {
        const std::optional<std::string> setting = run_context::setting("QUARRY_TEST_SLEEP_SCALE");
        const char* v = run_context::or_null(setting);
        if (v == nullptr || *v == '\0') return int64_t{1};
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        return (*end == '\0' && n > 0) ? static_cast<int64_t>(n) : int64_t{1};
    }();
    if (!platform::sleep_for(wait / scale, cancel)) throw Error::cancelled(std::string(label) + " wait: cancelled");
}

}  // namespace quarry::net
