#pragma once
// The process settings the platform layer consults (trust-store paths,
// libpq's PGSSL* defaults), as the engine's run context holds them: the
// engine installs the reader once at load, and the platform never reads the
// environment itself, so a setting another thread changes mid-call cannot
// reach a call already running.

#include <optional>
#include <string>
#include <string_view>

namespace quarry::platform {

using EnvReader = std::optional<std::string> (*)(std::string_view name);

// Installs the reader (the engine's run context does, at load).
void set_env_reader(EnvReader reader) noexcept;
// The value of `name` for the calling thread's call; absent when unset or
// when no reader is installed.
[[nodiscard]] std::optional<std::string> env(std::string_view name);

}  // namespace quarry::platform
