#include "core/common/progress.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/common/stderr.h"
#include "core/common/text_stamp.h"

namespace quarry::progress {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex& label_mutex() {
    static std::mutex mu;
    return mu;
}
std::string& label_text() {
    static std::string label;
    return label;
}

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string fmt(const char* format, double value) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// For the bar and key=value forms: line breaks and tabs become spaces, every
// other C0 control character goes (no escape sequence reaches the terminal).
std::string inert(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r' || c == '\t') out.push_back(' ');
        else if (u >= 0x20) out.push_back(c);
    }
    return out;
}

// A JSON string body: double quotes turned into single quotes (as the
// other forms read), backslashes and control characters escaped.
std::string json_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out.push_back('\'');
        } else if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// True for text that is a JSON number as it stands, so it can be written bare.
bool json_number(std::string_view s) {
    size_t i = 0;
    const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (i < s.size() && s[i] == '-') ++i;
    if (!digit(i)) return false;
    if (s[i] == '0') ++i;
    else while (digit(i)) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == s.size();
}

std::string elapsed_clock(uint64_t secs) {
    char buf[64];
    if (secs >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(secs / 3600),
                      static_cast<unsigned long long>(secs / 60 % 60),
                      static_cast<unsigned long long>(secs % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(secs / 60),
                      static_cast<unsigned long long>(secs % 60));
    return buf;
}

double seconds_of(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e9;
}

uint64_t rate(double amount, double secs) {
    const double r = amount / secs;
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
}

std::optional<double> parse_f64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

double interval_secs(ProgressMode mode) {
    const double fallback = mode == ProgressMode::Bar ? 2.0 : 30.0;
    const char* raw = std::getenv("QUARRY_PROGRESS_INTERVAL");
    if (!raw) return fallback;
    const auto v = parse_f64(trim(raw));
    // An infinite or NaN interval counts as absent.
    if (!v || !std::isfinite(*v) || !(*v > 0.05)) return fallback;
    return *v;
}

// The reporter thread and whether an outermost reporter is live.
struct Hub {
    std::mutex mu;
    bool active = false;
    std::thread thread;
    std::mutex wake_mu;
    std::condition_variable wake;
};

Hub& hub() {
    static Hub h;
    return h;
}

void report_loop(double interval, Clock::time_point started, bool changes, ProgressMode mode) {
    Hub& h = hub();
    auto last = Clock::now();
    uint64_t last_rows = 0, last_bytes = 0;
    while (RUNNING.load()) {
        // Whole 200 ms steps until the interval is reached; a stop ends the
        // wait at once and prints nothing more.
        double waited = 0;
        while (waited < interval) {
            std::unique_lock lock(h.wake_mu);
            if (h.wake.wait_for(lock, std::chrono::milliseconds(200), [] { return !RUNNING.load(); }))
                return;
            waited += 0.2;
        }
        const auto now = Clock::now();
        const uint64_t rows = ROWS.load();
        const uint64_t bytes = BYTES.load();
        const double dt = std::max(seconds_of(now - last), 0.001);
        const std::string line =
            render(mode, changes, now - started, rows, bytes,
                   rate(static_cast<double>(rows) - static_cast<double>(last_rows), dt),
                   rate(static_cast<double>(bytes) - static_cast<double>(last_bytes), dt), false);
        write_stderr(mode == ProgressMode::Bar ? "\r\x1b[K" + line : line + "\n");
        last = now;
        last_rows = rows;
        last_bytes = bytes;
    }
}

// A note or warning in the form of `mode`.
std::string note_line(ProgressMode mode, std::string_view text) {
    switch (mode) {
        case ProgressMode::Bar: return "\r\x1b[Kquarry ▸ " + inert(text) + "\n";
        case ProgressMode::Json:
            return "{\"ts\":\"" + stamp() + "\",\"event\":\"transfer.note\",\"note\":\"" +
                   json_text(text) + "\"}\n";
        case ProgressMode::Lines:
        case ProgressMode::Off: break;
    }
    return stamp() + " quarry note=" + inert(text) + "\n";
}

}  // namespace

ProgressMode env_choice() {
    const char* raw = std::getenv("QUARRY_PROGRESS");
    if (raw) {
        std::string v(trim(raw));
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "0" || v == "no" || v == "off" || v == "false") return ProgressMode::Off;
        if (v == "json") return ProgressMode::Json;
    }
    return ::isatty(2) ? ProgressMode::Bar : ProgressMode::Lines;
}

void publish_estimate(int64_t estimate) noexcept {
    int64_t unset = -2;
    EST_ROWS.compare_exchange_strong(unset, estimate);
}

void add_rows(uint64_t n) noexcept {
    if (!ON.load(std::memory_order_relaxed)) return;
    ROWS.fetch_add(n, std::memory_order_relaxed);
    ROWS_EXACT.store(true, std::memory_order_relaxed);
}

void add_bytes(uint64_t n) noexcept {
    if (ON.load(std::memory_order_relaxed)) BYTES.fetch_add(n, std::memory_order_relaxed);
}

void set_label(std::string_view label) {
    if (!ON.load()) return;
    std::lock_guard lock(label_mutex());
    label_text().assign(label);
}

std::optional<Reporter> Reporter::start(std::string_view label, bool changes, uint64_t est_rows,
                                        uint64_t tables_total) {
    const ProgressMode mode = env_choice();
    if (mode == ProgressMode::Off) return std::nullopt;
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    const auto started = Clock::now();
    if (h.active) {
        set_label(label);
        return Reporter(false, changes, mode, started);
    }
    ROWS = 0;
    BYTES = 0;
    TABLES_DONE = 0;
    WINDOW = 0;
    PIPES = 0;
    TABLES_TOTAL = tables_total;
    EST_ROWS = est_rows < UINT64_MAX - 1
                   ? static_cast<int64_t>(std::min<uint64_t>(est_rows, INT64_MAX))
                   : -2;
    ROWS_EXACT = false;
    ON = true;
    {
        std::lock_guard label_lock(label_mutex());
        label_text().assign(label);
    }
    RUNNING = true;
    try {
        h.thread = std::thread(report_loop, interval_secs(mode), started, changes, mode);
    } catch (const std::system_error&) {
        // No thread: the call runs without periodic lines and still gets its final one.
    }
    h.active = true;
    return Reporter(true, changes, mode, started);
}

Reporter::Reporter(Reporter&& other) noexcept
    : outermost_(other.outermost_),
      changes_(other.changes_),
      mode_(other.mode_),
      started_(other.started_),
      live_(other.live_) {
    other.live_ = false;
}

Reporter::~Reporter() {
    if (live_) stop();
}

void Reporter::stop() {
    live_ = false;
    if (!outermost_) return;
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    {
        std::lock_guard wake_lock(h.wake_mu);
        RUNNING = false;
        ON = false;
    }
    h.wake.notify_all();
    if (h.thread.joinable()) h.thread.join();
    h.active = false;
}

void Reporter::finish(uint64_t rows) && {
    if (!live_) return;
    stop();
    if (!outermost_) return;
    auto elapsed = Clock::now() - started_;
    if (elapsed.count() < 0) elapsed = Clock::duration::zero();
    const double secs = std::max(seconds_of(elapsed), 0.001);
    const uint64_t bytes = BYTES.load();
    std::string out = mode_ == ProgressMode::Bar ? "\n" : "";
    out += render(mode_, changes_, elapsed, rows, bytes, rate(static_cast<double>(rows), secs),
                  rate(static_cast<double>(bytes), secs), true);
    out += "\n";
    write_stderr(out);
}

std::string render(ProgressMode mode, bool changes, std::chrono::nanoseconds elapsed,
                   uint64_t rows, uint64_t bytes, uint64_t rows_per_s, uint64_t bytes_per_s,
                   bool done) {
    std::string label;
    {
        std::lock_guard lock(label_mutex());
        label = label_text();
    }
    const uint64_t tables_done = TABLES_DONE.load();
    const uint64_t tables_total = TABLES_TOTAL.load();
    const int64_t est = EST_ROWS.load();
    const bool exact = ROWS_EXACT.load();
    const uint64_t window = WINDOW.load();
    const uint64_t pipes = PIPES.load();

    const std::string unit = changes ? "changes" : "rows";
    const bool show_pct = exact && est > 0;
    const double pct = show_pct ? std::min(static_cast<double>(rows) / static_cast<double>(est) * 100.0, 99.9) : 0;
    const double secs = seconds_of(elapsed);
    const auto whole_secs = static_cast<uint64_t>(std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0));
    const auto n = [](uint64_t v) { return std::to_string(v); };

    std::string out;
    switch (mode) {
        case ProgressMode::Bar: {
            const std::string shown = inert(label);
            if (done) out = "quarry ▸ done · " + shown;
            else if (tables_total > 0)
                out = "quarry ▸ " + n(tables_done) + "/" + n(tables_total) + " tables · " + shown;
            else out = "quarry ▸ " + shown;
            if (done || exact) out += " · " + commas(rows) + " " + unit;
            out += " · " + human_bytes(bytes);
            if (show_pct) out += " · ≈" + fmt("%.0f", pct) + "% (est)";
            if (done) {
                out += " · " + elapsed_clock(whole_secs) + " · avg " + short_count(rows_per_s) + "/s";
                break;
            }
            out += " · " + (exact ? short_count(rows_per_s) : human_bytes(bytes_per_s)) + "/s";
            out += " · " + elapsed_clock(whole_secs);
            if (window > 0) out += " · window " + n(window);
            if (pipes > 0) out += " · " + n(pipes) + " pipes";
            break;
        }
        case ProgressMode::Lines:
        case ProgressMode::Off: {
            out = stamp() + " quarry " + (done ? "done" : "progress") + " table=" + inert(label) +
                  " " + unit + "=" + n(rows) + " bytes=" + n(bytes) + " " + unit +
                  "_per_s=" + n(rows_per_s) + " bytes_per_s=" + n(bytes_per_s) +
                  " elapsed_s=" + fmt("%.1f", secs);
            if (!exact && !done) out += " rows_live=no";
            if (tables_total > 0) out += " tables=" + n(tables_done) + "/" + n(tables_total);
            if (window > 0) out += " window=" + n(window);
            if (pipes > 0) out += " pipes=" + n(pipes);
            if (show_pct) out += " percent_est=" + fmt("%.1f", pct);
            break;
        }
        case ProgressMode::Json: {
            out = "{\"ts\":\"" + stamp() + "\",\"event\":\"" +
                  (done ? "transfer.done" : "transfer.progress") + "\",\"table\":\"" +
                  json_text(label) + "\",\"" + unit + "\":" + n(rows) +
                  ",\"rows_exact\":" + (exact || done ? "true" : "false") + ",\"bytes\":" +
                  n(bytes) + ",\"" + unit + "_per_s\":" + n(rows_per_s) +
                  ",\"bytes_per_s\":" + n(bytes_per_s) + ",\"elapsed_s\":" + fmt("%.1f", secs);
            if (tables_total > 0)
                out += ",\"tables_done\":" + n(tables_done) + ",\"tables_total\":" + n(tables_total);
            if (window > 0) out += ",\"window\":" + n(window);
            if (pipes > 0) out += ",\"pipes\":" + n(pipes);
            if (show_pct) out += ",\"percent_est\":" + fmt("%.1f", pct);
            out += "}";
            break;
        }
    }
    return out;
}

void warn_or_note(std::string_view text, bool warning) {
    const ProgressMode mode = env_choice();
    if (mode == ProgressMode::Off && !warning) return;
    write_stderr(note_line(mode, text));
}

void gauge(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields) {
    const ProgressMode mode = env_choice();
    if (mode == ProgressMode::Off) return;
    if (mode == ProgressMode::Json) {
        std::string out = "{\"ts\":\"" + stamp() + "\",\"event\":\"" + json_text(event) + "\"";
        for (const auto& [key, value] : fields) {
            out += ",\"" + json_text(key) + "\":";
            // Only what is a JSON number as written goes out bare, so the line
            // stays valid JSON whatever the value ("inf", "1.", "+5" are quoted).
            out += json_number(value) ? value : "\"" + json_text(value) + "\"";
        }
        write_stderr(out + "}\n");
        return;
    }
    std::string joined;
    for (const auto& [key, value] : fields) {
        if (!joined.empty()) joined += ' ';
        joined += inert(key) + "=" + inert(value);
    }
    if (mode == ProgressMode::Bar)
        write_stderr("\r\x1b[Kquarry ▸ " + inert(event) + " " + joined + "\n");
    else
        write_stderr(stamp() + " quarry " + inert(event) + " " + joined + "\n");
}

}  // namespace quarry::progress
