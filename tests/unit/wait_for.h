#pragma once
// Bounded waits for tests that coordinate threads: a test that would hang
// fails after `limit` instead.

#include <chrono>
#include <thread>

namespace quarry::testing {

template <class Pred>
[[nodiscard]] bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace quarry::testing
