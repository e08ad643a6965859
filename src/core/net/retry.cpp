#include "core/net/retry.h"

#include "core/net/scaled_sleep.h"

namespace quarry::net {

void Ladder::pause(size_t attempt, const platform::CancelToken& cancel) const {
    const std::chrono::milliseconds step = waits[attempt];
    if (wait) {
        wait(step, cancel);
    } else {
        scaled_sleep(step, cancel, label);
    }
}

}  // namespace quarry::net
