#pragma once
// The claim operations of a destination that keeps no leases (the object
// stores): a bulk run's marker stands until the run gives it back, and one
// left by a dead run blocks later runs, whose refusal names it, until someone
// removes it. Nothing is ever collected as lapsed; only a run that had
// recorded its publication is finished by the next one (object_sink.h).

#include <optional>
#include <string>
#include <string_view>

#include "core/coord/guard.h"

namespace quarry::sink {

class LeaselessStore : public guard::GuardStore {
public:
    // No claim row, at once and without a request.
    [[nodiscard]] std::optional<guard::ClaimState> lease_get(std::string_view /*dest_key*/, std::string_view /*token*/,
                                                             const platform::CancelToken& /*cancel*/) final {
        return std::nullopt;
    }
    [[nodiscard]] guard::ClaimOutcome lease_claim(std::string_view /*dest_key*/, std::string_view /*token*/,
                                                  const platform::CancelToken& /*cancel*/) final {
        return guard::ClaimOutcome::Absent;
    }
    void lease_close(std::string /*dest_key*/, std::string /*token*/,
                     const platform::CancelToken& /*cancel*/) noexcept final {}
};

}  // namespace quarry::sink
