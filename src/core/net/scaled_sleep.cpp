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
    const int64_t scale = run_context::settings().test_sleep_scale;
    if (!platform::sleep_for(wait / scale, cancel)) throw Error::cancelled(std::string(label) + " wait: cancelled");
}

}  // namespace quarry::net
