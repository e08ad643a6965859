#include "core/common/run_context.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/common/error.h"
#include "core/common/panic.h"
#include "platform/env.h"

namespace quarry::run_context {
namespace {

// Every environment setting any part of the engine consults. A new setting
// is added here; `setting` refuses a name that is missing.
constexpr std::string_view kNames[] = {
    "QUARRY_ALLOW_INSECURE_AUTH",
    "QUARRY_BATCH_BYTES",
    "QUARRY_BIGQUERY_URL",
    "QUARRY_BQ_APPLY_LANES",
    "QUARRY_BQ_CLUSTER",
    "QUARRY_CDC_APPLY_LANES",
    "QUARRY_CDC_WINDOW_BYTES",
    "QUARRY_CH_CDC_ALLOW_REPLICATED",
    "QUARRY_CH_MAX_BODY",
    "QUARRY_DEBUG",
    "QUARRY_DECODE_WORKMEM",
    "QUARRY_FOLLOW_SECS",
    "QUARRY_GCS_URL",
    "QUARRY_GITHUB_API_URL",
    "QUARRY_GITHUB_RAW_URL",
    "QUARRY_GRACEFUL_STOP",
    "QUARRY_GSHEETS_PAGE_ROWS",
    "QUARRY_HTTP_CONNECT_TIMEOUT",
    "QUARRY_HTTP_READ_TIMEOUT",
    "QUARRY_LEASE_TTL_SECS",
    "QUARRY_MEM_BUDGET",
    "QUARRY_MY_ARROW",
    "QUARRY_MY_RAW",
    "QUARRY_PATCH_DELETE",
    "QUARRY_PG_BINARY",
    "QUARRY_PROGRESS",
    "QUARRY_PROGRESS_INTERVAL",
    "QUARRY_RAW_COPY",
    "QUARRY_READ_COALESCE_US",
    "QUARRY_REPLICATION_SILENCE_SECS",
    "QUARRY_SHEETS_URL",
    "QUARRY_SLOT_WAL_WARN",
    "QUARRY_TEST_IDLE_SCALE",
    "QUARRY_TEST_SLEEP_SCALE",
    "QUARRY_TX_BUF_BYTES",
    "QUARRY_WINDOW_MAX_SECS",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_REGION",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GITHUB_TOKEN",
    "GH_TOKEN",
    "PGSSLMODE",
    "PGSSLROOTCERT",
    "HOME",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
};

size_t index_of(std::string_view name) {
    const auto it = std::find(std::begin(kNames), std::end(kNames), name);
    if (it == std::end(kNames)) {
        throw Error::transfer("internal: setting " + std::string(name) + " is not in the run context");
    }
    return static_cast<size_t>(it - std::begin(kNames));
}

std::atomic<SettingsParser> g_parser{nullptr};
std::atomic<bool> g_outside_calls{false};

const RunContext* installed() noexcept { return static_cast<const RunContext*>(platform::inherited().context.get()); }

// The thread's call's context; outside any call, a fresh snapshot where test
// programs allow one, else a panic.
const RunContext& current() {
    if (const RunContext* ctx = installed()) return *ctx;
    if (!g_outside_calls.load()) panic("run context: a setting was read outside any call (no run context installed)");
    std::shared_ptr<const RunContext> now = build();
    static std::mutex kept_lock;
    static std::vector<std::shared_ptr<const RunContext>> kept;
    const std::lock_guard<std::mutex> hold(kept_lock);
    if (kept.empty() || kept.back()->values != now->values) kept.push_back(std::move(now));
    return *kept.back();
}

std::optional<std::string> platform_reader(std::string_view name) {
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return std::nullopt;
    return setting(name);
}

// The platform layer reads its settings through the run context too.
[[maybe_unused]] const bool kReaderInstalled = (platform::set_env_reader(&platform_reader), true);

}  // namespace

std::span<const std::string_view> names() noexcept { return kNames; }

std::shared_ptr<const RunContext> build() { return build(platform::CancelToken()); }

std::shared_ptr<const RunContext> build(const platform::CancelToken& call) {
    auto ctx = std::make_shared<RunContext>();
    ctx->cancel = call;
    ctx->values.reserve(std::size(kNames));
    for (const std::string_view name : kNames) {
        const char* v = std::getenv(std::string(name).c_str());
        ctx->values.push_back(v == nullptr ? std::nullopt : std::optional<std::string>(v));
    }
    ctx->debug = ctx->values[index_of("QUARRY_DEBUG")].has_value();
    if (const SettingsParser parse = g_parser.load()) ctx->settings = parse(*ctx);
    return ctx;
}

const std::optional<std::string>& RunContext::value(std::string_view name) const { return values[index_of(name)]; }

void set_settings_parser(SettingsParser parser) noexcept { g_parser.store(parser); }

Scope::Scope(std::shared_ptr<const RunContext> context)
    : previous_(std::exchange(platform::inherited().context, std::move(context))) {}

Scope::~Scope() { platform::inherited().context = std::move(previous_); }

std::optional<std::string> setting(std::string_view name) {
    const size_t i = index_of(name);
    return current().values[i];
}

std::optional<std::string> nonempty(std::string_view name) {
    std::optional<std::string> v = setting(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

const Settings& settings() { return current().settings; }

bool debug() { return current().debug; }

void read_outside_calls(bool allowed) noexcept { g_outside_calls.store(allowed); }

platform::CancelToken call_cancel() {
    if (const RunContext* ctx = installed()) return ctx->cancel;
    return platform::CancelToken();
}

}  // namespace quarry::run_context
