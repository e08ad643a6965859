#pragma once
// The wait between the polls and retries of the engine's web clients
// (BigQuery, ClickHouse, S3): one helper, so every client shortens its waits
// the same way under test and every wait ends at once on a cancel.

#include <chrono>
#include <string_view>

namespace quarry::platform {
class CancelToken;
}

namespace quarry::net {

// Sleeps `wait` divided by QUARRY_TEST_SLEEP_SCALE (a test-only setting, read
// once: a positive whole number, 1 otherwise). Throws Cancelled
// "{label} wait: cancelled" when `cancel` fires first.
void scaled_sleep(std::chrono::milliseconds wait, const platform::CancelToken& cancel, std::string_view label);

}  // namespace quarry::net
