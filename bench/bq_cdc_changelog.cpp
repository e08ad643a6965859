// The BigQuery changelog append against a plain load of the same rows, on
// the local BigQuery peer:
//
//   bench_bq_cdc_changelog URL ROUNDS
//
// For windows of 10000 and 100000 inserts into one changelog table,
// alternating ROUNDS times: the engine's window (the staging rows encoded,
// the probe and the staging load, then the unit's fenced close) and the
// plain form (the same NDJSON body loaded by one load job into a table of
// its own, then one INSERT ... SELECT of it into a second table). Then the
// masked read-back of 100000 keys. Prints
//   "case=engine events=N encode_ms=E load_ms=L script_ms=S wall_ms=W"
//   "case=plain events=N load_ms=L insert_ms=I wall_ms=W"
//   "case=readback keys=K queries=Q max_bytes=B script_bytes=T"
//   "case=readback_run keys=K found=F wall_ms=W"
// (best of the rounds), then the peak RSS as "peak_rss_kib=K".

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/logbased/changelog.h"
#include "core/logbased/dest_bq/changelog.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "core/logbased/window.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/sink.h"
#include "platform/cancel.h"

namespace bq = quarry::sink::bigquery;
namespace db = quarry::logbased::dest_bq;
namespace lb = quarry::logbased;
namespace pgo = quarry::wire::pgoutput;

namespace {

using Clock = std::chrono::steady_clock;

double since_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

pgo::Tuple row(const std::vector<std::string>& cells) {
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        spans.push_back({pgo::CellKind::Value, static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(c.size())});
        buf += c;
    }
    return pgo::Tuple(std::move(spans), quarry::wire::SharedBytes::adopt(std::move(buf)));
}

std::shared_ptr<const lb::Layout> shape() {
    auto l = std::make_shared<lb::Layout>();
    l->columns = {"id", "v", "n"};
    l->type_ids = {20, 25, 1700};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

lb::DrainOutcome window_of(uint64_t first, uint64_t events, uint64_t start) {
    const auto layout = shape();
    lb::changelog::Changes changes(layout);
    for (uint64_t i = first; i < first + events; ++i)
        changes.insert(row({std::to_string(i), "value of row " + std::to_string(i), std::to_string(i) + ".25"}));
    lb::ChangelogTables tables;
    tables.tables.emplace("s.t", lb::TableWindow<lb::changelog::Changes>{std::move(changes), layout});
    lb::DrainOutcome w;
    w.tables = std::move(tables);
    w.start = start;
    w.end = start + 1;
    return w;
}

struct Best {
    double encode = std::numeric_limits<double>::max(), load = encode, script = encode, wall = encode;
    void keep(double e, double l, double s, double w) {
        if (w < wall) encode = e, load = l, script = s, wall = w;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL ROUNDS\n", argv[0]);
        return 2;
    }
    const quarry::platform::CancelToken cancel;
    const int rounds = std::max(1, std::atoi(argv[2]));
    const auto store = db::BqStore::connect(argv[1], 600, cancel);
    const bq::BqConn& conn = store->conn();
    conn.ensure_dataset(cancel);
    const std::string tok = "7a7b7c7d7e7f7a7b";
    const std::vector<std::string> keys = {store->lease_key("t")};
    store->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE IF NOT EXISTS " + conn.fq("t") +
                         " (id INT64, v STRING, n NUMERIC, _quarry_op STRING, _quarry_lsn INT64, _quarry_seq INT64, "
                         "_quarry_at TIMESTAMP)",
                     cancel);
    (void)conn.query("CREATE TABLE IF NOT EXISTS " + conn.fq("plain") + " (id INT64, v STRING, n NUMERIC)", cancel);

    uint64_t stamp = 1000;
    for (const uint64_t events : {uint64_t{10000}, uint64_t{100000}}) {
        Best engine, plain;
        for (int r = 0; r < rounds; ++r) {
            const lb::DrainOutcome w = window_of(1, events, stamp);
            stamp += 10;
            // The encoding alone, as the stage does it.
            const auto e0 = Clock::now();
            const auto& part = std::get<lb::ChangelogTables>(w.tables).tables.at("s.t");
            std::string body;
            const std::vector<std::string> names = part.layout->columns;
            for (size_t i = 0; i < part.body.entries().size(); ++i)
                db::push_change(body, names, &*part.body.entries()[i].row, "I", static_cast<uint32_t>(i));
            const double encode = since_ms(e0);

            const auto w0 = Clock::now();
            lb::ChangeStore::Unit unit = store->open_unit(keys, tok, cancel);
            const lb::Applied applied = store->apply(*unit, "t", "s.t", "bench", w, cancel);
            const double staged = since_ms(w0);
            const auto s0 = Clock::now();
            const quarry::lease::Watermark marks[] = {applied.watermark};
            store->close_unit(std::move(unit), marks, tok, cancel);
            store->settle("t", "bench", true);
            const double script = since_ms(s0);
            engine.keep(encode, staged - encode, script, since_ms(w0));

            // The plain form: one load job of the same body, one INSERT ... SELECT.
            const auto p0 = Clock::now();
            bq::load_rows(
                conn,
                db::staging_load("plain_stage", bq::Json::array({{{"name", "_quarry_op"}, {"type", "STRING"}},
                                                                 {{"name", "_quarry_seq"}, {"type", "STRING"}},
                                                                 {{"name", "id"}, {"type", "STRING"}},
                                                                 {{"name", "v"}, {"type", "STRING"}},
                                                                 {{"name", "n"}, {"type", "STRING"}}})),
                body, cancel);
            const double load = since_ms(p0);
            const auto i0 = Clock::now();
            (void)conn.query("INSERT INTO " + conn.fq("plain") +
                                 " (id, v, n) SELECT CAST(id AS INT64), v, CAST(n AS NUMERIC) FROM " +
                                 conn.fq("plain_stage"),
                             cancel);
            plain.keep(0, load, since_ms(i0), since_ms(p0));
        }
        std::printf("case=engine events=%llu encode_ms=%.1f load_ms=%.1f script_ms=%.1f wall_ms=%.1f\n",
                    static_cast<unsigned long long>(events), engine.encode, engine.load, engine.script, engine.wall);
        std::printf("case=plain events=%llu load_ms=%.1f insert_ms=%.1f wall_ms=%.1f\n",
                    static_cast<unsigned long long>(events), plain.load, plain.script, plain.wall);
        std::fflush(stdout);
    }

    // The read-back of 100000 masked keys, over the rows appended above.
    const auto meta = conn.table_get("t", cancel);
    const auto layout = shape();
    const db::ApplyPlan plan =
        db::ApplyPlan::build("t", layout->columns, layout->type_ids, layout->key_columns, db::column_types(*meta));
    std::vector<lb::Key> masked;
    for (uint64_t i = 1; i <= 100000; ++i) masked.push_back({std::to_string(i)});
    const std::vector<size_t> positions = {1, 2};
    quarry::logbased::replay::ReplayPlan rp;
    rp.start = stamp;
    const auto sqls = db::read_base_sqls(conn.fq("t"), plan, masked, positions, rp);
    size_t max_bytes = 0, total = 0;
    for (const auto& s : sqls) max_bytes = std::max(max_bytes, s.size()), total += s.size();
    // The texts first: on the peer the queries themselves take long.
    std::printf("case=readback keys=%zu queries=%zu max_bytes=%zu script_bytes=%zu\n", masked.size(), sqls.size(),
                max_bytes, total);
    std::fflush(stdout);
    const db::BqUnit reader(*store, tok, keys);
    const auto r0 = Clock::now();
    const auto back = db::read_base(reader, conn.fq("t"), plan, masked, positions, rp, cancel);
    std::printf("case=readback_run keys=%zu found=%zu wall_ms=%.1f\n", masked.size(), back.size(), since_ms(r0));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak_rss_kib=%ld\n", ru.ru_maxrss);
    return 0;
}
