// Throughput of the change-apply value escapers on one core: copy_escape and
// render_my_value over text with sparse and with dense special bytes, next
// to a plain byte-by-byte copy and memcpy of the same input, in one run.
// Then a window of row images rendered for ClickHouse, as RowBinary
// (render_ch_rows_rb, the whole window in one call as the apply renders it,
// and render_ch_row_rb row by row, binary images) and as TabSeparated
// (render_ch_row, text images), against render_copy_row of the same text
// images and memcpy of each output's size, with the heap allocations per
// row. The window is laid out as the drain leaves it (decoded from frames in
// the replication stream's read chunks and folded by the collapser); the
// same images each over a buffer of its own, and packed in one arena, show
// what the layout costs.
//
// Each window case runs ROUNDS times, each time after a memcpy of its output's
// size; the ratios reported are the median and the best of the rounds.
// MEGABYTES 0 leaves out the escapers, and a last argument `rb` leaves only
// the window rendered as RowBinary in one call.
//
// Usage: bench_rowtext [MEGABYTES] [ROWS] [ROUNDS] [rb]
//        (default 256 per case, 1000000 rows, 5 rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_count.h"
#include "core/logbased/collapse.h"
#include "core/logbased/layout.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/rowtext_ch.h"
#include "core/wire/codec/rowbinary.h"
#include "core/wire/pg/pgoutput.h"

namespace {

// Values of about 64 bytes: printable text, with a special byte at the given rate.
std::vector<std::string> make_values(size_t total, double special_rate) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    const char specials[] = {'\t', '\n', '\r', '\\', '\0', '\x1a'};
    std::vector<std::string> out;
    size_t have = 0;
    while (have < total) {
        std::string v(32 + rng() % 64, 'x');
        for (char& c : v) c = u(rng) < special_rate ? specials[rng() % 6] : char('a' + rng() % 26);
        have += v.size();
        out.push_back(std::move(v));
    }
    return out;
}

template <class F>
double gbps(const std::vector<std::string>& values, size_t bytes, F&& f) {
    std::string out;
    out.reserve(bytes * 2 + 1024);
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& v : values) f(v, out);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out.size() < bytes) std::abort();  // keeps the work observable
    return bytes / secs / 1e9;
}

namespace pgo = quarry::wire::pgoutput;
using quarry::wire::rowbinary::RbColumn;
using quarry::wire::rowbinary::RbKind;

// One row image over one buffer of its own, as the decoder leaves them.
pgo::Tuple image(const std::vector<std::string>& cells) {
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        spans.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(c.size())});
        buf += c;
    }
    return pgo::Tuple(std::move(spans), quarry::wire::SharedBytes::adopt(buf));
}

std::string be(uint64_t v, int bytes) {
    std::string s(bytes, '\0');
    for (int i = 0; i < bytes; ++i) s[bytes - 1 - i] = static_cast<char>(v >> (8 * i));
    return s;
}

// One case of the window: what it renders into `out`, run `rounds` times,
// each time after a memcpy of its output's size, so that the two meet the
// same load on a shared machine; each round's ratio is memcpy's time over
// the case's.
struct Case {
    explicit Case(std::function<void(std::string&)> f) : run(std::move(f)) {}
    std::function<void(std::string&)> run;
    size_t bytes = 0;
    double allocs_per_row = 0;
    std::vector<double> secs, ratios;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double secs_of(auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the cases round by round. The output buffer's and memcpy's pages are
// touched before any clock starts: an apply renders into a window buffer it
// keeps, and first-touch page faults would otherwise be most of what is
// measured.
void run_rounds(std::vector<Case*> cases, size_t rows, size_t rounds) {
    std::string out(256 * rows, '\0');
    size_t most = 0;
    for (Case* c : cases) {
        out.clear();
        const uint64_t a0 = g_allocs.load();
        c->run(out);  // a warm-up, which also gives the output's size
        c->allocs_per_row = double(g_allocs.load() - a0) / double(rows);
        c->bytes = out.size();
        most = std::max(most, c->bytes);
    }
    std::string src(most, 'm'), dst(most, '\0');
    for (size_t r = 0; r < rounds; ++r) {
        for (Case* c : cases) {
            const double mem = secs_of([&] { std::memcpy(dst.data(), src.data(), c->bytes); });
            if (dst[c->bytes / 2] != 'm') std::abort();
            out.clear();
            const double secs = secs_of([&] { c->run(out); });
            if (out.size() != c->bytes) std::abort();
            c->secs.push_back(secs);
            c->ratios.push_back(mem / secs);
        }
    }
}

// A window as the drain hands it to the apply: each row an insert message
// in the replication stream's read chunks (1 MiB each, a frame header before
// every message), decoded by the pgoutput decoder and folded by the
// collapser, so that every image's cells are one allocation of their own and
// its bytes are a view into the chunk it arrived in.
std::vector<pgo::Tuple> drained_window(const std::vector<std::vector<std::string>>& images,
                                       const std::vector<uint32_t>& oids, bool binary) {
    auto layout = std::make_shared<quarry::logbased::Layout>();
    for (size_t i = 0; i < oids.size(); ++i) layout->columns.push_back("c" + std::to_string(i));
    layout->type_ids = oids;
    layout->key_columns = {"c0"};
    layout->key_idx = {0};
    pgo::RelationTypes types;
    types[1] = std::make_shared<const std::vector<uint32_t>>(oids);
    quarry::logbased::Collapser fold(layout);
    fold.reserve(images.size(), images.size());
    constexpr size_t kChunk = 1 << 20;
    std::shared_ptr<uint8_t[]> chunk;
    size_t used = kChunk;
    std::string msg;
    for (const auto& cells : images) {
        msg.assign("I");
        msg += be(1, 4) + "N" + be(cells.size(), 2);
        for (const auto& c : cells) msg += (binary ? "b" : "t") + be(c.size(), 4) + c;
        // 'd', its length, then XLogData's 'w' and three 64-bit positions.
        const size_t frame = 1 + 4 + 25;
        if (used + frame + msg.size() > kChunk) {
            chunk = std::make_shared_for_overwrite<uint8_t[]>(kChunk);
            used = 0;
        }
        std::memset(chunk.get() + used, 'w', frame);
        used += frame;
        std::memcpy(chunk.get() + used, msg.data(), msg.size());
        const quarry::wire::SharedBytes bytes(chunk, chunk.get() + used, msg.size());
        used += msg.size();
        pgo::Decoded d = pgo::decode(bytes, false, types, true);
        fold.insert(std::move(std::get<pgo::Insert>(d.message).new_tuple));
    }
    return std::move(fold).finish().rows;
}

// id int8, n int4, price numeric(12,2), score float8, ok bool, at
// timestamptz, name text (with a tab now and then), tag uuid.
void clickhouse_window(size_t rows, size_t rounds, bool only_rb) {
    const std::vector<uint32_t> oids = {20, 23, 1700, 701, 16, 1184, 25, 2950};
    const std::vector<RbColumn> rb = {{RbKind::fixed(8), false, ""},
                                      {RbKind::fixed(4), true, ""},
                                      {RbKind::decimal(8, 2), true, ""},
                                      {RbKind::fixed(8), true, ""},
                                      {RbKind::of(RbKind::Tag::Bool), true, ""},
                                      {RbKind::of(RbKind::Tag::Timestamp), true, ""},
                                      {RbKind::of(RbKind::Tag::String), true, ""},
                                      {RbKind::of(RbKind::Tag::Uuid), true, ""}};
    std::mt19937_64 rng(7);
    std::vector<std::vector<std::string>> text_cells, binary_cells;
    text_cells.reserve(rows);
    binary_cells.reserve(rows);
    const std::string numeric_12345 = be(2, 2) + be(1, 2) + be(0, 2) + be(2, 2) + be(1, 2) + be(2345, 2);
    for (size_t i = 0; i < rows; ++i) {
        const uint64_t r = rng();
        std::string name = "customer " + std::to_string(r % 100000) + (r % 16 == 0 ? "\tvip" : "");
        text_cells.push_back({std::to_string(i), std::to_string(int32_t(r)), "12345.00", "0.1", r % 2 ? "t" : "f",
                              "2024-05-01 12:34:56.123456+00", name, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"});
        binary_cells.push_back({be(i, 8), be(uint32_t(r), 4), numeric_12345, be(0x3fb999999999999aULL, 8),
                                std::string(1, char(r % 2)), be(768314096123456ULL, 8), name, std::string(16, 'u')});
    }
    std::vector<pgo::Tuple> text;
    if (!only_rb) text = drained_window(text_cells, oids, false);
    const std::vector<pgo::Tuple> binary = drained_window(binary_cells, oids, true);
    text_cells.clear();
    text_cells.shrink_to_fit();
    // The same binary images, each over a buffer of its own.
    std::vector<pgo::Tuple> scattered;
    scattered.reserve(rows);
    if (!only_rb)
        for (const auto& cells : binary_cells) scattered.push_back(image(cells));
    // And over one arena holding only the values, back to back (each image's
    // bytes reaching to the arena's end): what the window would read with the
    // message framing and cell headers gone.
    std::vector<pgo::Tuple> packed;
    packed.reserve(rows);
    if (!only_rb) {
        size_t total = 0;
        for (const auto& cells : binary_cells)
            for (const auto& c : cells) total += c.size();
        auto arena = std::make_shared_for_overwrite<uint8_t[]>(total);
        size_t at = 0;
        for (const auto& cells : binary_cells) {
            std::vector<pgo::CellSpan> spans;
            spans.reserve(cells.size());
            const size_t first = at;
            for (const auto& c : cells) {
                std::memcpy(arena.get() + at, c.data(), c.size());
                spans.push_back({pgo::CellKind::Value, uint32_t(at - first), uint32_t(c.size())});
                at += c.size();
            }
            packed.emplace_back(std::move(spans), quarry::wire::SharedBytes(arena, arena.get() + first, total - first));
        }
    }
    binary_cells.clear();
    binary_cells.shrink_to_fit();

    // The window as the apply renders it, in one call; then row by row, and
    // row by row over the scattered images.
    std::printf("clickhouse window of %zu rows, %zu rounds:\n", rows, rounds);
    Case rbw{[&](std::string& out) { quarry::logbased::render_ch_rows_rb(binary, rb, {}, out); }};
    // What any renderer of this layout must move, with none of the cell
    // work: each row's object and cell spans read, and its values' bytes
    // (from its first cell on, as many as its cells hold) copied out.
    size_t floor_bytes = 0;
    for (const auto& row : binary)
        for (const auto& cell : row.cells()) floor_bytes += cell.len;
    Case floor{[&](std::string& out) {
        // The output grown as the renderer grows it, 64 KiB at a time.
        char* p = out.data() + out.size();
        char* room = p;
        const pgo::Tuple* const end = binary.data() + binary.size();
        for (const pgo::Tuple* row = binary.data(); row != end; ++row) {
            if (end - row > 16) {
                __builtin_prefetch(row[16].cells().data());
                __builtin_prefetch(row[16].buf().data());
                __builtin_prefetch(row[16].buf().data() + 64);
                __builtin_prefetch(row[16].buf().data() + 128);
            }
            uint32_t len = 0;
            for (const auto& cell : row->cells()) len += cell.len;
            if (size_t(room - p) < len) {
                const size_t at = p - out.data();
                out.resize(at + std::max<size_t>(len, 64 * 1024));
                p = out.data() + at;
                room = out.data() + out.size();
            }
            std::memcpy(p, row->buf().data() + row->cells()[0].start, len);
            p += len;
        }
        out.resize(p - out.data());
    }};
    const auto print_floor = [&] {
        std::printf(
            "  the layout's floor (each row's object and spans read, %.0f of its value bytes copied) %.2f Mrows/s "
            "(%.2fx memcpy, best %.2fx)\n",
            double(floor_bytes) / rows, rows / median(floor.secs) / 1e6, median(floor.ratios), best(floor.ratios));
    };
    if (only_rb) {
        run_rounds({&rbw, &floor}, rows, rounds);
        print_floor();
    } else {
        Case rbp{[&](std::string& out) { quarry::logbased::render_ch_rows_rb(packed, rb, {}, out); }};
        Case rbt{[&](std::string& out) {
            for (const auto& row : binary) quarry::logbased::render_ch_row_rb(row, rb, out);
        }};
        Case rbs{[&](std::string& out) {
            for (const auto& row : scattered) quarry::logbased::render_ch_row_rb(row, rb, out);
        }};
        Case tsv{[&](std::string& out) {
            for (const auto& row : text) quarry::logbased::render_ch_row(row, oids, out);
        }};
        Case copy{[&](std::string& out) {
            for (const auto& row : text) quarry::logbased::render_copy_row(row, out);
        }};
        run_rounds({&rbw, &floor, &rbp, &rbt, &rbs, &tsv, &copy}, rows, rounds);
        print_floor();
        if (rbw.bytes != rbt.bytes || rbp.bytes != rbt.bytes || rbs.bytes != rbt.bytes) std::abort();
        const auto mrows = [&](const Case& c) { return rows / median(c.secs) / 1e6; };
        std::printf("  render_ch_rows_rb over the values packed in one arena %.2f Mrows/s (%.2fx memcpy, best %.2fx)\n",
                    mrows(rbp), median(rbp.ratios), best(rbp.ratios));
        std::printf(
            "  render_ch_row_rb  %.2f Mrows/s (%.2fx memcpy, best %.2fx), %.3f allocs/row; over images each in a "
            "buffer of its own %.2f Mrows/s (%.2fx memcpy, best %.2fx)\n",
            mrows(rbt), median(rbt.ratios), best(rbt.ratios), rbt.allocs_per_row, mrows(rbs), median(rbs.ratios),
            best(rbs.ratios));
        std::printf(
            "  render_ch_row    %.2f Mrows/s, %.2f GB/s out (%.2fx memcpy of its output, best %.2fx), %.3f "
            "allocs/row\n",
            mrows(tsv), tsv.bytes / median(tsv.secs) / 1e9, median(tsv.ratios), best(tsv.ratios), tsv.allocs_per_row);
        std::vector<double> tsv_over_copy;
        for (size_t r = 0; r < rounds; ++r) tsv_over_copy.push_back(tsv.secs[r] / copy.secs[r]);
        std::printf("  render_copy_row  %.2f Mrows/s, %.3f allocs/row; render_ch_row at %.2fx its time (best %.2fx)\n",
                    mrows(copy), copy.allocs_per_row, median(tsv_over_copy), fastest(tsv_over_copy));
    }
    // The line bench_rowtext.py reads.
    std::printf(
        "  render_ch_rows_rb %.2f Mrows/s, %.2f GB/s out (%.2fx memcpy of its output, median of %zu; best %.2fx; "
        "goal 0.5x), %.3f allocs/row\n",
        rows / median(rbw.secs) / 1e6, rbw.bytes / median(rbw.secs) / 1e9, median(rbw.ratios), rounds, best(rbw.ratios),
        rbw.allocs_per_row);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const size_t rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
    const size_t rounds = std::max<size_t>(1, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5);
    const bool only_rb = argc > 4 && std::string_view(argv[4]) == "rb";
    for (double rate : {0.001, 0.1}) {
        if (mb == 0) break;
        auto values = make_values(mb << 20, rate);
        size_t bytes = 0;
        for (const auto& v : values) bytes += v.size();
        double loop = gbps(values, bytes, [](std::string_view v, std::string& out) {
            for (char c : v) out.push_back(c);
        });
        double copy = gbps(values, bytes, [](std::string_view v, std::string& out) { out.append(v); });
        double esc =
            gbps(values, bytes, [](std::string_view v, std::string& out) { quarry::logbased::copy_escape(v, out); });
        double my = gbps(values, bytes,
                         [](std::string_view v, std::string& out) { quarry::logbased::render_my_value(v, 25, out); });
        std::printf(
            "%s specials (%.1f%%): byte loop %.2f GB/s, memcpy %.2f GB/s, copy_escape %.2f GB/s "
            "(%.2fx memcpy), render_my_value %.2f GB/s (%.2fx memcpy)\n",
            rate < 0.01 ? "sparse" : "dense", rate * 100, loop, copy, esc, esc / copy, my, my / copy);
    }
    clickhouse_window(rows, rounds, only_rb);
    return 0;
}
