#include "platform/env.h"

#include <atomic>

namespace quarry::platform {
namespace {
std::atomic<EnvReader> g_reader{nullptr};
}  // namespace

void set_env_reader(EnvReader reader) noexcept { g_reader.store(reader); }

std::optional<std::string> env(std::string_view name) {
    const EnvReader reader = g_reader.load();
    return reader == nullptr ? std::nullopt : reader(name);
}

}  // namespace quarry::platform
