#include "core/net/scaled_sleep.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/error.h"
#include "platform/cancel.h"
#include "platform/sleep.h"

namespace quarry::net {

void scaled_sleep(std::chrono::milliseconds wait, const platform::CancelToken& cancel, std::string_view label) {
    static const int64_t scale = [] {
        const char* v = std::getenv("QUARRY_TEST_SLEEP_SCALE");
        if (v == nullptr || *v == '\0') return int64_t{1};
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        return (*end == '\0' && n > 0) ? static_cast<int64_t>(n) : int64_t{1};
    }();
    if (!platform::sleep_for(wait / scale, cancel)) throw Error::cancelled(std::string(label) + " wait: cancelled");
}

}  // namespace quarry::net
