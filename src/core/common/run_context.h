#pragma once
// The run context of one call: built on the calling thread when the call
// starts, it holds a snapshot of every setting the engine reads, taken while
// the host's lock keeps other host threads from changing the environment, and
// the call's debug flag. The calling thread installs it (`Scope`) and every
// thread the call spawns (platform::Task, platform::JoinSet) inherits it, so
// a setting changed by another thread mid-call has no effect on the call and
// no engine thread ever reads the environment.
//
// This file's builder is the engine's only reader of the environment. Code
// running outside any call (the C++ tests, which set the environment
// themselves) gets a fresh snapshot at each read instead.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inherit.h"

namespace quarry::run_context {

struct RunContext {
    // Every setting in kNames order; absent when unset.
    std::vector<std::optional<std::string>> values;
    bool debug = false;  // QUARRY_DEBUG is set
};

// The names of every environment setting the engine reads.
[[nodiscard]] std::span<const std::string_view> names() noexcept;

// A snapshot of the environment now. Call on the calling thread while the
// host's lock is held.
[[nodiscard]] std::shared_ptr<const RunContext> build();

// Installs `context` as the calling thread's for the scope's lifetime;
// threads spawned meanwhile inherit it.
class Scope {
public:
    explicit Scope(std::shared_ptr<const RunContext> context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::shared_ptr<const void> previous_;
};

// The value of setting `name` (one of `names()`) for the thread's call, as a
// copy. A name the builder does not snapshot is a programming error: it throws.
[[nodiscard]] std::optional<std::string> setting(std::string_view name);
// The same, with a set-but-empty value counted as unset.
[[nodiscard]] std::optional<std::string> nonempty(std::string_view name);
// The value as C text for the parsers that take one, null when absent; valid
// while `v` lives.
[[nodiscard]] inline const char* or_null(const std::optional<std::string>& v) noexcept {
    return v ? v->c_str() : nullptr;
}
// Whether the thread's call runs with QUARRY_DEBUG set.
[[nodiscard]] bool debug();

}  // namespace quarry::run_context
