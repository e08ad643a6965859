// One window of the MySQL change apply: UPSERTS final images and DELETES
// deleted keys applied to table `win` through a unit of the change-capture
// store (loads, DELETE join, INSERT ... SELECT, state row, commit). The
// window is built before the clock starts, as the drain would hand it over.
//
// Usage: bench_my_window_apply apply URL UPSERTS DELETES   prints the seconds
//        bench_my_window_apply dump DIR UPSERTS DELETES    writes the same
//                                                          streams as keys.tsv
//                                                          and rows.tsv

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/logbased/dest_my/apply.h"
#include "core/logbased/rowtext.h"
#include "core/wire/pg/pgoutput.h"

namespace {

using quarry::logbased::Collapsed;
using quarry::logbased::Layout;
using quarry::logbased::TableWindow;
namespace pgo = quarry::wire::pgoutput;

pgo::Tuple image(uint64_t id) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2024-01-%02d 12:34:56.123456+00", int(1 + id % 28));
    char raw[24];
    std::snprintf(raw, sizeof raw, "\\x%016llx", static_cast<unsigned long long>(id * 2654435761ull));
    const std::string cells[] = {std::to_string(id), std::to_string(id % 1000),
                                 "name " + std::to_string(id) + " with some text\tand a tab", ts, raw};
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        spans.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(c.size())});
        buf += c;
    }
    return pgo::Tuple(std::move(spans), quarry::wire::SharedBytes::adopt(std::move(buf)));
}

TableWindow<Collapsed> window(uint64_t upserts, uint64_t deletes) {
    auto layout = std::make_shared<Layout>();
    layout->columns = {"id", "i", "t", "ts", "raw"};
    layout->type_ids = {20, 23, 25, 1184, 17};
    layout->key_columns = {"id"};
    layout->key_idx = {0};
    Collapsed body;
    body.rows.reserve(upserts);
    for (uint64_t id = 1; id <= upserts; ++id) body.rows.push_back(image(id));
    for (uint64_t id = upserts + 1; id <= upserts + deletes; ++id) body.deletes.push_back({std::to_string(id)});
    body.events = upserts + deletes;
    return {std::move(body), std::move(layout)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s apply URL|dump DIR UPSERTS DELETES\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string where = argv[2];
    const auto w = window(std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    const Layout& layout = *w.layout;
    const std::vector<uint32_t> key_types = layout.key_oids();
    if (mode == "dump") {
        std::string keys, rows;
        for (const auto& k : w.body.deletes)
            quarry::logbased::render_my_key(std::span<const std::string>(k), key_types, keys);
        for (const auto& r : w.body.rows) {
            const auto refs = quarry::logbased::row_key_refs(r, layout.key_idx);
            quarry::logbased::render_my_key(std::span<const std::string_view>(refs), key_types, keys);
            quarry::logbased::render_my_row(r, layout.type_ids, rows);
        }
        std::ofstream(where + "/keys.tsv", std::ios::binary) << keys;
        std::ofstream(where + "/rows.tsv", std::ios::binary) << rows;
        return 0;
    }
    try {
        const quarry::platform::CancelToken cancel;
        auto dest = quarry::logbased::dest_my::MyDest::connect(where);
        const std::vector<std::string> keys = {dest->lease_key("win")};
        dest->lease_open(keys, "bench", cancel);
        const auto t0 = std::chrono::steady_clock::now();
        auto unit = dest->open_tx(keys, "bench", cancel);
        const auto applied = quarry::logbased::dest_my::apply_unit(unit, "win", "bench", &w, 1, false, cancel);
        const quarry::lease::Watermark marks[] = {applied.watermark};
        dest->close_tx(std::move(unit), marks, "bench", cancel);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%.3f %llu\n", secs, static_cast<unsigned long long>(applied.events));
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.display().c_str());
        return 1;
    }
    return 0;
}
