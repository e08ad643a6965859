#pragma once
// Helpers shared by the PostgreSQL destination's statements (internal).

#include <string>
#include <string_view>

#include "core/common/error.h"
#include "platform/cancel_check.h"
#include "platform/pq.h"

namespace quarry::sink::postgres {

// Transfer "{step}: {driver error}"; Cancelled when the caller's cancel ended the wait.
[[nodiscard]] inline Error step_failed(std::string_view step, const platform::PgError& e) {
    std::string msg(step);
    msg += ": ";
    msg += e.what();
    if (e.kind() == platform::PgErrorKind::Cancelled) return Error::cancelled(std::move(msg));
    return Error::transfer(std::move(msg));
}

// The items joined by `sep`.
template <class Items, class F>
[[nodiscard]] std::string join_mapped(const Items& items, std::string_view sep, F&& render) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        first = false;
        out += render(item);
    }
    return out;
}

}  // namespace quarry::sink::postgres
