// The staging rows of a BigQuery change-capture window:
//
//   bench_bq_cdc_stage ROWS ROUNDS OUT
//
// Builds a window of ROWS changed rows (twelve columns of mixed types as the
// change stream delivers them: integers, text with quotes and escapes,
// numerics, floats, booleans, dates, timestamps, bytea in hex, NULLs; every
// eighth row masked with two unchanged cells, every 32nd with a changed key)
// whose cells all point into one buffer, as a window's do, then encodes it
// into newline-delimited JSON ROUNDS times. Prints
// "rows=N bytes=B best_ms=MS window_bytes=W" (the best round), the peak RSS
// (VmHWM) as "peak_rss_kib=K", the RSS once the inputs are built and this
// program's own scaffolding is dropped as "inputs_rss_kib=I", and what the
// encoding added to it at its peak as "encode_peak_kib=E" (the high-water
// mark is reset after the inputs); writes the last round's body to OUT, which
// the Python side produces again with json.dumps and orjson and compares.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/dest_bq/staging.h"
#include "core/wire/pg/pgoutput.h"

namespace pgo = quarry::wire::pgoutput;
namespace db = quarry::logbased::dest_bq;

namespace {

constexpr size_t kColumns = 12;

// The text of column `c` of row `r`; empty for a NULL cell.
std::string value_of(size_t r, size_t c) {
    switch (c) {
        case 0: return std::to_string(r);
        case 1: return "customer \"" + std::to_string(r % 977) + "\" \\ tab\there";
        case 2: return std::to_string(r % 100000) + "." + std::to_string(r % 1000);
        case 3: return std::to_string(static_cast<double>(r) / 7.0);
        case 4: return r % 2 == 0 ? "t" : "f";
        case 5: return "2024-0" + std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10);
        case 6: return "2024-03-1" + std::to_string(r % 10) + " 12:34:56.789" + std::to_string(r % 10) + "+00";
        case 7: return "\\x" + std::string(16, "0123456789abcdef"[r % 16]);
        case 8: return r % 5 == 0 ? std::string() : "note " + std::to_string(r * 31);
        case 9: return std::to_string(r * 1000003ULL);
        case 10: return "élan " + std::to_string(r % 13);
        default: return r % 3 == 0 ? std::string() : std::string(40, 'a' + static_cast<char>(r % 26));
    }
}

// A "Vm…:" line of /proc/self/status in KiB, 0 when missing.
long status_kib(const char* field) {
    long kib = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::string format = std::string(field) + ": %ld kB";
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, format.c_str(), &kib) == 1) break;
        std::fclose(status);
    }
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_bq_cdc_stage ROWS ROUNDS OUT\n");
        return 2;
    }
    const size_t rows = std::strtoull(argv[1], nullptr, 10);
    const int rounds = std::atoi(argv[2]);

    std::vector<std::string> names;
    for (size_t c = 0; c < kColumns; ++c) names.push_back("col_" + std::to_string(c));
    names[0] = "id";

    // The window: every text in one buffer, cells pointing into it.
    auto buffer = std::make_shared<std::string>();
    std::vector<std::pair<size_t, size_t>> spans(rows * kColumns, {0, 0});
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < kColumns; ++c) {
            const std::string v = value_of(r, c);
            spans[r * kColumns + c] = {buffer->size(), v.size()};
            *buffer += v;
        }
    }
    std::vector<pgo::Cell> cells(rows * kColumns);
    const auto* base = reinterpret_cast<const uint8_t*>(buffer->data());
    for (size_t r = 0; r < rows; ++r) {
        const bool masked = r % 8 == 7;
        for (size_t c = 0; c < kColumns; ++c) {
            const auto [at, n] = spans[r * kColumns + c];
            pgo::Cell& cell = cells[r * kColumns + c];
            if (masked && (c == 8 || c == 11)) cell = pgo::UnchangedCell{};
            else if (n == 0) cell = pgo::NullCell{};
            else cell = quarry::wire::SharedBytes(buffer, base + at, n);
        }
    }
    const size_t window_bytes = buffer->size() + cells.size() * sizeof(pgo::Cell);
    // The old keys of the rows with a changed key, as the window holds them.
    std::vector<std::string> old_keys(rows / 32);
    for (size_t r = 31; r < rows; r += 32) old_keys[r / 32] = std::to_string(r + 1000000000ULL);
    std::string mask(kColumns, '0');
    mask[8] = mask[11] = '1';
    const std::string_view mask_view = mask;
    size_t key_bytes = 0;
    for (const std::string& k : old_keys) key_bytes += k.size();

    // What only this program needs is dropped, and the high-water mark is
    // set back to what is resident now: from here on it grows only by what
    // the encoding holds.
    spans.clear();
    spans.shrink_to_fit();
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const long inputs_kib = status_kib("VmRSS");

    std::string body;
    double best = std::numeric_limits<double>::max();
    db::RowEncoder encoder(names, 1, std::span<const std::string>(names.data(), 1));
    for (int round = 0; round < rounds; ++round) {
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        encoder.reserve(out, rows, buffer->size() + (rows / 8) * mask.size() + key_bytes);
        for (size_t r = 0; r < rows; ++r) {
            const std::span<const pgo::Cell> row(cells.data() + r * kColumns, kColumns);
            const std::span<const std::string> from =
                r % 32 == 31 ? std::span<const std::string>(&old_keys[r / 32], 1) : std::span<const std::string>();
            encoder.upsert(out, row, r % 8 == 7 ? &mask_view : nullptr, from);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms < best) best = ms;
        // Only the last round's body is kept: one body at a time, as a lane holds it.
        if (round + 1 == rounds) body = std::move(out);
    }
    std::printf("rows=%zu bytes=%zu best_ms=%.3f window_bytes=%zu\n", rows, body.size(), best, window_bytes);
    if (FILE* f = std::fopen(argv[3], "wb")) {
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
    // The high-water marks of this program's own memory (getrusage would
    // also count what the parent held when it forked): all of it, and what
    // the encoding added to the inputs.
    const long peak_kib = status_kib("VmHWM");
    std::printf("peak_rss_kib=%ld inputs_rss_kib=%ld encode_peak_kib=%ld\n", peak_kib, inputs_kib,
                peak_kib - inputs_kib);
    return 0;
}
