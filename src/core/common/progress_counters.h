#pragma once
// The process-wide progress counters that the lanes bump and the progress
// reporter reads. Counters move only while ON is set (a reporter is active).

#include <atomic>
#include <cstdint>

namespace quarry::progress {

// A reporter is active.
inline std::atomic<bool> ON{false};
// Bytes sent through the lanes of transfers.
inline std::atomic<uint64_t> BYTES{0};

}  // namespace quarry::progress
