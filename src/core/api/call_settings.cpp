// The parser of a call's settings: each setting's text as the run context
// snapshots it, through the rules of the part that owns the setting, into
// the typed Settings. It runs once per call, on the calling thread, when the
// run context is built; it never throws: a refusal is kept in its setting.

#include <cstdint>
#include <optional>
#include <string>

#include "core/api/read_impl.h"
#include "core/common/cgroup.h"
#include "core/common/progress.h"
#include "core/common/run_context.h"
#include "core/common/size_text.h"
#include "core/coord/lease.h"
#include "core/logbased/run_sizing.h"
#include "core/logbased/slot_health.h"
#include "core/logbased/stream_op.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/sink/ch/loader.h"
#include "core/source/gsheets/gsheets.h"
#include "core/source/pg/worker.h"
#include "core/wire/pg/pgconn.h"
#include "core/wire/pg/replication.h"
#include "platform/utf8.h"

namespace quarry::run_context {
namespace {

// The text when it is valid UTF-8; other bytes count as unset.
std::optional<std::string> utf8(const std::optional<std::string>& v) {
    if (v && !platform::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The result points into `v` and owns nothing. Given a temporary, as in view(utf8(...)), it is
// valid only to the end of that full expression.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// A plain whole number of a UTF-8 text; none otherwise.
std::optional<uint64_t> whole(const std::optional<std::string>& v) {
    const std::optional<std::string> text = utf8(v);
    return text ? parse_whole(*text) : std::nullopt;
}

// The match is exact: "true" or "1 " does not count as "1".
bool is(const std::optional<std::string>& v, std::string_view text) { return v && *v == text; }

// A test-only divisor of waits: a positive whole number, else 1.
int64_t test_scale(const std::optional<std::string>& v) {
    // "10" gives 10, while "10x", "0" and "-3" give 1, so the divisor is never zero or negative. A
    // number too large for the type is clamped by strtoll to its maximum and accepted.
    if (!v || v->empty()) return 1;
    char* end = nullptr;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    return (*end == '\0' && n > 0) ? static_cast<int64_t>(n) : 1;
}

Checked<std::optional<std::string>> decode_workmem(const std::optional<std::string>& v) {
    // An Error is stored in the setting instead of leaving the parser, so one bad value does not
    // stop the others from being read.
    try {
        return Checked<std::optional<std::string>>(wire::walsender::decode_workmem_of(v));
    } catch (const Error& e) {
        return Checked<std::optional<std::string>>::refused(e);
    }
}

Checked<std::string> endpoint(endpoints::Service service, const std::optional<std::string>& value) {
    try {
        return Checked<std::string>(endpoints::base_of(service, value));
    } catch (const Error& e) {
        return Checked<std::string>::refused(e);
    }
}

std::optional<Secret> secret(const std::optional<std::string>& v) {
    // Works on a copy, which is then moved into the Secret. Empty text still makes a Secret; a
    // caller that wants it to count as unset must test for that first, as the GitHub loop does.
    std::optional<std::string> text = utf8(v);
    if (!text) return std::nullopt;
    return Secret(std::move(*text));
}

Endpoints endpoints_of(const RunContext& raw) {
    using endpoints::Service;
    // Looks up the variable that belongs to the service and keeps a refusal inside the result. The
    // list below fills Endpoints by position, so its order must follow the order of the fields.
    const auto at = [&](Service service) { return endpoint(service, raw.value(endpoints::env_name(service))); };
    return {at(Service::BigQuery), at(Service::Gcs), at(Service::Sheets), at(Service::GithubApi),
            at(Service::GithubRaw)};
}

Credentials credentials_of(const RunContext& raw) {
    // The written return type keeps the result a reference; without it the lambda would return a
    // copy of each text.
    auto v = [&raw](std::string_view name) -> const std::optional<std::string>& { return raw.value(name); };
    Credentials c;
    c.aws_access_key_id = secret(v("AWS_ACCESS_KEY_ID"));
    c.aws_secret_access_key = secret(v("AWS_SECRET_ACCESS_KEY"));
    c.aws_session_token = secret(v("AWS_SESSION_TOKEN"));
    // An empty region counts as unset.
    if (const auto& region = v("AWS_REGION"); region && !region->empty()) c.aws_region = region;
    c.google_key_file = utf8(v("GOOGLE_APPLICATION_CREDENTIALS"));
    // GITHUB_TOKEN wins over GH_TOKEN. An empty or non-UTF-8 value does not end the search, so
    // with GITHUB_TOKEN empty the value of GH_TOKEN is used.
    for (const std::string_view name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
        const auto& token = v(name);
        if (!token || token->empty()) continue;
        if (std::optional<Secret> t = secret(token)) {
            c.github_token = std::move(t);
            break;
        }
    }
    return c;
}

Settings parse(const RunContext& raw) {
    auto v = [&raw](std::string_view name) -> const std::optional<std::string>& { return raw.value(name); };
    Settings s;
    // Switches that allow something need exactly "1", and the `_off` switches exactly "0"; other
    // text leaves them false.
    s.allow_insecure_auth = is(v("QUARRY_ALLOW_INSECURE_AUTH"), "1");
    s.batch_bytes = read_impl::batch_bytes_setting(or_null(v("QUARRY_BATCH_BYTES")));
    s.bq_apply_lanes = whole(v("QUARRY_BQ_APPLY_LANES"));
    s.cdc_apply_lanes = logbased::run::apply_lanes_setting(utf8(v("QUARRY_CDC_APPLY_LANES")));
    s.cdc_window_bytes = whole(v("QUARRY_CDC_WINDOW_BYTES"));
    s.ch_cdc_allow_replicated = is(v("QUARRY_CH_CDC_ALLOW_REPLICATED"), "1");
    s.ch_max_body = sink::ch_max_body(or_null(v("QUARRY_CH_MAX_BODY")));
    s.decode_workmem = decode_workmem(v("QUARRY_DECODE_WORKMEM"));
    // Zero is dropped, so "0" leaves follow_secs as if the variable were not set.
    if (const std::optional<uint64_t> follow = whole(v("QUARRY_FOLLOW_SECS")); follow && *follow != 0) {
        s.follow_secs = follow;
    }
    // A value below 5 is ignored, not raised to 5: "4" leaves the default of Settings, "5" is
    // taken.
    if (const std::optional<uint64_t> max = whole(v("QUARRY_WINDOW_MAX_SECS")); max && *max >= 5) {
        s.window_max_secs = *max;
    }
    s.graceful_stop_off = is(v("QUARRY_GRACEFUL_STOP"), "0");
    s.gsheets_page_rows = source::gsheets::page_rows_of(view(v("QUARRY_GSHEETS_PAGE_ROWS")));
    // An unset variable leaves the default in place; set text, even empty, goes to the parser as
    // it is.
    if (const auto& t = v("QUARRY_HTTP_CONNECT_TIMEOUT")) s.http_connect_timeout = http::parse_secs(*t);
    if (const auto& t = v("QUARRY_HTTP_READ_TIMEOUT")) s.http_read_timeout = http::parse_secs(*t);
    s.lease_ttl_secs = lease::ttl_from(or_null(v("QUARRY_LEASE_TTL_SECS")));
    if (const auto& t = v("QUARRY_MEM_BUDGET")) s.mem_budget = parse_mem_budget(*t);
    s.my_arrow_off = is(v("QUARRY_MY_ARROW"), "0");
    s.my_raw_off = is(v("QUARRY_MY_RAW"), "0");
    s.patch_delete_off = is(v("QUARRY_PATCH_DELETE"), "0");
    s.pg_binary = wire::walsender::pg_binary_value(view(utf8(v("QUARRY_PG_BINARY"))));
    s.progress = progress::choice_setting(or_null(v("QUARRY_PROGRESS")));
    s.progress_interval = progress::interval_setting(or_null(v("QUARRY_PROGRESS_INTERVAL")));
    s.raw_copy = source::raw_copy_switch(or_null(v("QUARRY_RAW_COPY")));
    s.read_coalesce_us = wire::walsender::coalesce_value(view(utf8(v("QUARRY_READ_COALESCE_US"))));
    // The duration is reduced to its bare count, so the unit of silence_value must remain seconds
    // to fit the field.
    s.replication_silence_secs =
        static_cast<uint64_t>(wire::walsender::silence_value(view(utf8(v("QUARRY_REPLICATION_SILENCE_SECS")))).count());
    s.slot_wal_warn = logbased::run::slot_wal_warn_setting(utf8(v("QUARRY_SLOT_WAL_WARN")));
    // test_scale returns at least 1, so the cast to unsigned cannot wrap.
    s.test_idle_scale = static_cast<uint64_t>(test_scale(v("QUARRY_TEST_IDLE_SCALE")));
    s.test_sleep_scale = test_scale(v("QUARRY_TEST_SLEEP_SCALE"));
    s.tx_buf_bytes = logbased::tx_buf_limit_setting(utf8(v("QUARRY_TX_BUF_BYTES")));
    s.endpoints = endpoints_of(raw);
    s.credentials = credentials_of(raw);
    return s;
}

// Registers the parser while static objects are initialised, before a call can build a run
// context. The variable exists only for this side effect: the comma expression runs the call and
// yields true.
[[maybe_unused]] const bool kParserInstalled = (set_settings_parser(&parse), true);

}  // namespace
}  // namespace quarry::run_context
