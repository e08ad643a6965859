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

#include "core/common/run_context.h"
#include "platform/inherit.h"
#include "core/common/stderr.h"
#include "core/common/text_stamp.h"

namespace quarry::progress {
namespace {

using Clock = std::chrono::steady_clock;

// The counters of the call the thread works for.
// The thread's call's counters live in the slot every spawned thread
// inherits (platform/inherit.h), so a thread the call starts counts for it
// without adopting them by hand.
Counters* counters_slot() noexcept { return static_cast<Counters*>(platform::inherited().counters); }
// Makes `c` the thread's; the previous ones.
Counters* swap_counters(Counters* c) noexcept {
    return static_cast<Counters*>(std::exchange(platform::inherited().counters, c));
}

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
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
    else
        while (digit(i)) ++i;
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
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(secs / 3600),
                      static_cast<unsigned long long>(secs / 60 % 60), static_cast<unsigned long long>(secs % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(secs / 60),
                      static_cast<unsigned long long>(secs % 60));
    return buf;
}

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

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
    return run_context::settings().progress_interval.value_or(fallback);
}

}  // namespace

// A call's counters and the thread that renders them.
struct Reporter::Live {
    Counters counters;
    Counters* previous = nullptr;  // the starting thread's counters before the call's
    std::thread thread;
    std::mutex wake_mu;
    std::condition_variable wake;
    bool running = true;  // under wake_mu
};

namespace {

void report_loop(Reporter::Live& live, double interval, Clock::time_point started, bool changes, ProgressMode mode) {
    auto last = Clock::now();
    uint64_t last_rows = 0, last_bytes = 0;
    for (;;) {
        // Whole 200 ms steps until the interval is reached; a stop ends the
        // wait at once and prints nothing more.
        double waited = 0;
        while (waited < interval) {
            std::unique_lock lock(live.wake_mu);
            if (live.wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return !live.running; })) return;
            waited += 0.2;
        }
        const auto now = Clock::now();
        const uint64_t rows = live.counters.rows.load();
        const uint64_t bytes = live.counters.bytes.load();
        const double dt = std::max(seconds_of(now - last), 0.001);
        const std::string line = render(live.counters, mode, changes, now - started, rows, bytes,
                                        rate(static_cast<double>(rows) - static_cast<double>(last_rows), dt),
                                        rate(static_cast<double>(bytes) - static_cast<double>(last_bytes), dt), false);
        write_stderr(mode == ProgressMode::Bar ? "\r\x1b[K" + line : line + "\n");
        last = now;
        last_rows = rows;
        last_bytes = bytes;
    }
}

// A note or warning in the form of `mode`: outside JSON, "quarry: {text}",
// the form the user's documentation quotes, so a search for it finds it.
std::string note_line(ProgressMode mode, std::string_view text) {
    switch (mode) {
        case ProgressMode::Bar: return "\r\x1b[Kquarry: " + inert(text) + "\n";
        case ProgressMode::Json:
            return "{\"ts\":\"" + stamp() + "\",\"event\":\"transfer.note\",\"note\":\"" + json_text(text) + "\"}\n";
        case ProgressMode::Lines:
        case ProgressMode::Off: break;
    }
    return stamp() + " quarry: " + inert(text) + "\n";
}

}  // namespace

std::optional<double> interval_setting(const char* raw) {
    if (!raw) return std::nullopt;
    const auto v = parse_f64(trim(raw));
    // An infinite or NaN interval counts as absent.
    if (!v || !std::isfinite(*v) || !(*v > 0.05)) return std::nullopt;
    return *v;
}

run_context::ProgressChoice choice_setting(const char* raw) {
    if (raw) {
        std::string v(trim(raw));
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "0" || v == "no" || v == "off" || v == "false") return run_context::ProgressChoice::Off;
        if (v == "json") return run_context::ProgressChoice::Json;
    }
    return run_context::ProgressChoice::Auto;
}

ProgressMode env_choice() {
    switch (run_context::settings().progress) {
        case run_context::ProgressChoice::Off: return ProgressMode::Off;
        case run_context::ProgressChoice::Json: return ProgressMode::Json;
        case run_context::ProgressChoice::Auto: break;
    }
    return ::isatty(2) ? ProgressMode::Bar : ProgressMode::Lines;
}

void Counters::set_label(std::string_view label) {
    std::lock_guard lock(label_mu_);
    label_.assign(label);
}

std::string Counters::label() const {
    std::lock_guard lock(label_mu_);
    return label_;
}

Counters* current() noexcept { return counters_slot(); }

Adopt::Adopt(Counters* counters) noexcept : previous_(swap_counters(counters)) {}

Adopt::~Adopt() { (void)swap_counters(previous_); }

void publish_estimate(int64_t estimate) noexcept {
    Counters* c = counters_slot();
    if (!c) return;
    int64_t unset = -2;
    c->est_rows.compare_exchange_strong(unset, estimate);
}

void add_rows(uint64_t n) noexcept {
    Counters* c = counters_slot();
    if (!c) return;
    c->rows.fetch_add(n, std::memory_order_relaxed);
    c->rows_exact.store(true, std::memory_order_relaxed);
}

void add_bytes(uint64_t n) noexcept {
    if (Counters* c = counters_slot()) c->bytes.fetch_add(n, std::memory_order_relaxed);
}

void set_label(std::string_view label) {
    if (Counters* c = counters_slot()) c->set_label(label);
}

std::optional<Reporter> Reporter::start(std::string_view label, bool changes, uint64_t est_rows,
                                        uint64_t tables_total) {
    const ProgressMode mode = env_choice();
    if (mode == ProgressMode::Off) return std::nullopt;
    const auto started = Clock::now();
    if (Counters* call = counters_slot()) {
        call->set_label(label);
        return Reporter(nullptr, changes, mode, started);
    }
    auto live = std::make_unique<Live>();
    Counters& c = live->counters;
    c.tables_total = tables_total;
    c.est_rows = est_rows < UINT64_MAX - 1 ? static_cast<int64_t>(std::min<uint64_t>(est_rows, INT64_MAX)) : -2;
    c.set_label(label);
    try {
        live->thread = std::thread(report_loop, std::ref(*live), interval_secs(mode), started, changes, mode);
    } catch (const std::system_error&) {
        // No thread: the call runs without periodic lines and still gets its final one.
    }
    live->previous = swap_counters(&c);
    return Reporter(std::move(live), changes, mode, started);
}

Reporter::Reporter(std::unique_ptr<Live> live, bool changes, ProgressMode mode, Clock::time_point started)
    : live_(std::move(live)), changes_(changes), mode_(mode), started_(started) {}

Reporter::Reporter(Reporter&& other) noexcept
    : live_(std::move(other.live_)),
      changes_(other.changes_),
      mode_(other.mode_),
      started_(other.started_),
      running_(std::exchange(other.running_, false)) {}

Reporter::~Reporter() {
    if (running_) stop();
}

void Reporter::stop() {
    running_ = false;
    if (!live_) return;
    {
        std::lock_guard wake_lock(live_->wake_mu);
        live_->running = false;
    }
    live_->wake.notify_all();
    if (live_->thread.joinable()) live_->thread.join();
    // The call is over on the thread that started it: later work there is no part of it.
    (void)swap_counters(live_->previous);
}

void Reporter::finish(uint64_t rows) && {
    if (!running_) return;
    stop();
    if (!live_) return;
    auto elapsed = Clock::now() - started_;
    if (elapsed.count() < 0) elapsed = Clock::duration::zero();
    const double secs = std::max(seconds_of(elapsed), 0.001);
    const uint64_t bytes = live_->counters.bytes.load();
    std::string out = mode_ == ProgressMode::Bar ? "\n" : "";
    out += render(live_->counters, mode_, changes_, elapsed, rows, bytes, rate(static_cast<double>(rows), secs),
                  rate(static_cast<double>(bytes), secs), true);
    out += "\n";
    write_stderr(out);
}

std::string render(const Counters& counters, ProgressMode mode, bool changes, std::chrono::nanoseconds elapsed,
                   uint64_t rows, uint64_t bytes, uint64_t rows_per_s, uint64_t bytes_per_s, bool done) {
    const std::string label = counters.label();
    const uint64_t tables_done = counters.tables_done.load();
    const uint64_t tables_total = counters.tables_total.load();
    const int64_t est = counters.est_rows.load();
    const bool exact = counters.rows_exact.load();
    const uint64_t window = counters.window.load();
    const uint64_t pipes = counters.pipes.load();

    const std::string unit = changes ? "changes" : "rows";
    const bool show_pct = exact && est > 0;
    const double pct = show_pct ? std::min(static_cast<double>(rows) / static_cast<double>(est) * 100.0, 99.9) : 0;
    const double secs = seconds_of(elapsed);
    const auto whole_secs =
        static_cast<uint64_t>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0));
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
            out = stamp() + " quarry " + (done ? "done" : "progress") + " table=" + inert(label) + " " + unit + "=" +
                  n(rows) + " bytes=" + n(bytes) + " " + unit + "_per_s=" + n(rows_per_s) +
                  " bytes_per_s=" + n(bytes_per_s) + " elapsed_s=" + fmt("%.1f", secs);
            if (!exact && !done) out += " rows_live=no";
            if (tables_total > 0) out += " tables=" + n(tables_done) + "/" + n(tables_total);
            if (window > 0) out += " window=" + n(window);
            if (pipes > 0) out += " pipes=" + n(pipes);
            if (show_pct) out += " percent_est=" + fmt("%.1f", pct);
            break;
        }
        case ProgressMode::Json: {
            out = "{\"ts\":\"" + stamp() + "\",\"event\":\"" + (done ? "transfer.done" : "transfer.progress") +
                  "\",\"table\":\"" + json_text(label) + "\",\"" + unit + "\":" + n(rows) +
                  ",\"rows_exact\":" + (exact || done ? "true" : "false") + ",\"bytes\":" + n(bytes) + ",\"" + unit +
                  "_per_s\":" + n(rows_per_s) + ",\"bytes_per_s\":" + n(bytes_per_s) +
                  ",\"elapsed_s\":" + fmt("%.1f", secs);
            if (tables_total > 0) out += ",\"tables_done\":" + n(tables_done) + ",\"tables_total\":" + n(tables_total);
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
    if (mode == ProgressMode::Bar) write_stderr("\r\x1b[Kquarry ▸ " + inert(event) + " " + joined + "\n");
    else write_stderr(stamp() + " quarry " + inert(event) + " " + joined + "\n");
}

}  // namespace quarry::progress
