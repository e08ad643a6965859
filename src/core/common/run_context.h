#pragma once
// The run context of one call: built on the calling thread when the call
// starts, it holds a snapshot of every setting the engine reads, taken while
// the host's lock keeps other host threads from changing the environment, and
// the call's debug flag. The calling thread installs it (`Scope`) and every
// thread the call spawns (platform::Task, platform::JoinSet) inherits it, so
// a setting changed by another thread mid-call has no effect on the call and
// no engine thread ever reads the environment.
//
// The builder also parses every setting the engine interprets into one typed
// `Settings`, once, on the calling thread; code below the entry points reads
// the typed values (`settings()`) and never parses a setting's text. A value
// that a setting refuses is kept as its refusal and raised where the call
// first uses that setting, with the setting's own text: a call that never
// uses a setting (a change-capture setting in a bulk run) is not failed by it.
//
// The context also carries the call's cancel token: the caller's stop
// (Ctrl-C, a signal) cancels it, and every first-failure token of the call
// (a lane latch, the apply task) is derived from it, so that stop reaches
// every task of the call whichever thread started it.
//
// This file's builder is the engine's only reader of the environment. Reading
// a setting outside any call, with no context installed, is a programming
// error and panics; only test programs, which set the environment themselves
// and run the engine outside calls, allow it (`read_outside_calls`), and get
// a fresh snapshot at each read instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "platform/cancel.h"
#include "platform/inherit.h"

namespace quarry::run_context {

// A parsed setting that may hold the refusal of its text instead of a value;
// `get` raises the refusal.
template <class T>
class Checked {
public:
    Checked() = default;
    explicit Checked(T value) : value_(std::move(value)) {}
    [[nodiscard]] static Checked refused(Error why) {
        Checked c;
        c.refusal_ = std::move(why);
        return c;
    }
    [[nodiscard]] const T& get() const {
        if (refusal_) throw *refusal_;
        return value_;
    }

private:
    T value_{};
    std::optional<Error> refusal_;
};

// A credential's text: only the code that signs or sends it asks for it
// (`reveal`); it has no other way out, so no message or log line can carry it
// by accident.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] const std::string& reveal() const noexcept { return text_; }

private:
    std::string text_;
};

// The base URLs of the web services whose hosts are otherwise fixed, each
// checked once: the setting's URL without trailing "/", or the public one
// when it is unset or empty.
struct Endpoints {
    Checked<std::string> bigquery;    // QUARRY_BIGQUERY_URL
    Checked<std::string> gcs;         // QUARRY_GCS_URL
    Checked<std::string> sheets;      // QUARRY_SHEETS_URL
    Checked<std::string> github_api;  // QUARRY_GITHUB_API_URL
    Checked<std::string> github_raw;  // QUARRY_GITHUB_RAW_URL
};

// The credentials the environment offers. A value that is not UTF-8 counts
// as unset.
struct Credentials {
    std::optional<Secret> aws_access_key_id;      // AWS_ACCESS_KEY_ID
    std::optional<Secret> aws_secret_access_key;  // AWS_SECRET_ACCESS_KEY
    std::optional<Secret> aws_session_token;      // AWS_SESSION_TOKEN
    std::optional<std::string> aws_region;        // AWS_REGION, not empty (any bytes)
    std::optional<std::string> google_key_file;   // GOOGLE_APPLICATION_CREDENTIALS: a key file's path
    std::optional<Secret> github_token;           // GITHUB_TOKEN, else GH_TOKEN; not empty
};

// How QUARRY_PROGRESS chose the progress output; `Auto`: by whether standard
// error is a terminal.
enum class ProgressChoice : uint8_t { Auto, Off, Json };

// Every setting the engine interprets, parsed once per call. Each field keeps
// what its reader made of the text before; "unset" and "not valid" mean the
// reader's default unless said otherwise.
struct Settings {
    bool allow_insecure_auth = false;                    // QUARRY_ALLOW_INSECURE_AUTH is "1"
    std::optional<uint64_t> batch_bytes;                 // QUARRY_BATCH_BYTES, a positive count
    std::optional<uint64_t> bq_apply_lanes;              // QUARRY_BQ_APPLY_LANES, a whole number
    std::optional<size_t> cdc_apply_lanes;               // QUARRY_CDC_APPLY_LANES within 1 to 64
    std::optional<uint64_t> cdc_window_bytes;            // QUARRY_CDC_WINDOW_BYTES, a whole number
    bool ch_cdc_allow_replicated = false;                // QUARRY_CH_CDC_ALLOW_REPLICATED is "1"
    uint64_t ch_max_body = 0;                            // QUARRY_CH_MAX_BODY or its default
    Checked<std::optional<std::string>> decode_workmem;  // QUARRY_DECODE_WORKMEM as sent to the server
    std::optional<uint64_t> follow_secs;                 // QUARRY_FOLLOW_SECS above 0
    uint64_t window_max_secs = 3600;                     // QUARRY_WINDOW_MAX_SECS of at least 5
    bool graceful_stop_off = false;                      // QUARRY_GRACEFUL_STOP is "0"
    uint64_t gsheets_page_rows = 0;                      // QUARRY_GSHEETS_PAGE_ROWS or its default
    std::optional<uint64_t> http_connect_timeout;        // QUARRY_HTTP_CONNECT_TIMEOUT in seconds
    std::optional<uint64_t> http_read_timeout;           // QUARRY_HTTP_READ_TIMEOUT in seconds
    uint64_t lease_ttl_secs = 0;                         // QUARRY_LEASE_TTL_SECS, bounded, or its default
    std::optional<uint64_t> mem_budget;                  // QUARRY_MEM_BUDGET in bytes
    bool my_arrow_off = false;                           // QUARRY_MY_ARROW is "0"
    bool my_raw_off = false;                             // QUARRY_MY_RAW is "0"
    bool patch_delete_off = false;                       // QUARRY_PATCH_DELETE is "0"
    std::optional<bool> pg_binary;                       // QUARRY_PG_BINARY as on or off
    ProgressChoice progress = ProgressChoice::Auto;      // QUARRY_PROGRESS
    std::optional<double> progress_interval;             // QUARRY_PROGRESS_INTERVAL above 0.05 s
    std::optional<bool> raw_copy;                        // QUARRY_RAW_COPY "1" or "0"
    uint64_t read_coalesce_us = 0;                       // QUARRY_READ_COALESCE_US or its default
    uint64_t replication_silence_secs = 0;               // QUARRY_REPLICATION_SILENCE_SECS or its default
    uint64_t slot_wal_warn = 0;                          // QUARRY_SLOT_WAL_WARN or its default
    uint64_t test_idle_scale = 1;                        // QUARRY_TEST_IDLE_SCALE, positive
    int64_t test_sleep_scale = 1;                        // QUARRY_TEST_SLEEP_SCALE, positive
    uint64_t tx_buf_bytes = 0;                           // QUARRY_TX_BUF_BYTES or its default
    Endpoints endpoints;
    Credentials credentials;
};

struct RunContext {
    // Every setting in kNames order; absent when unset.
    std::vector<std::optional<std::string>> values;
    bool debug = false;            // QUARRY_DEBUG is set
    Settings settings;             // the parsed settings
    platform::CancelToken cancel;  // the call's: the caller's stop cancels it

    // The value of setting `name` (one of `names()`) in this snapshot.
    [[nodiscard]] const std::optional<std::string>& value(std::string_view name) const;
};

// Parses a snapshot's settings. The engine installs its parser once at load
// (it calls the parsers of the parts that own the settings).
using SettingsParser = Settings (*)(const RunContext& snapshot);
void set_settings_parser(SettingsParser parser) noexcept;

// The names of every environment setting the engine reads.
[[nodiscard]] std::span<const std::string_view> names() noexcept;

// A snapshot of the environment now, for a call whose stop cancels `call`.
// Call on the calling thread while the host's lock is held.
[[nodiscard]] std::shared_ptr<const RunContext> build(const platform::CancelToken& call);
// The same for a call with a token of its own.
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
// The parsed settings of the thread's call, held by its context, which
// lives as long as the call: a reference is valid while the call runs.
[[nodiscard]] const Settings& settings();
// Whether the thread's call runs with QUARRY_DEBUG set.
[[nodiscard]] bool debug();
// Whether a read of a setting outside any call takes a fresh snapshot of the
// environment (test programs set it at load) or panics (the default). A fresh
// snapshot is kept for the process's life, so that a reference into it stays
// valid; a read that finds the environment unchanged reuses the last one.
void read_outside_calls(bool allowed) noexcept;
// The thread's call's cancel token; a token of its own, never cancelled by
// anyone else, outside any call.
[[nodiscard]] platform::CancelToken call_cancel();

}  // namespace quarry::run_context
