// The close of a BigQuery change-capture unit against one job per
// statement, on the local BigQuery peer:
//
//   bench_bq_cdc_close URL ROUNDS
//
// For units of 1, 20 and 200 member tables, each with one MERGE-sized data
// statement and its state row, alternating ROUNDS times: the fenced close
// (groups packed into scripts of at most 262144 bytes, each one fenced
// script job) and the naive form (each statement a script job of its own).
// Prints "case=NAME tables=N jobs=J bytes=B wall_ms=MIN groups_need=G" per
// case (G: the scripts whole groups need at the limit), then the process's
// peak RSS as "peak_rss_kib=K".

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/logbased/dest_bq/scripts.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/sink.h"
#include "platform/cancel.h"

namespace bq = quarry::sink::bigquery;
namespace db = quarry::logbased::dest_bq;

namespace {

struct Run {
    size_t jobs = 0;
    size_t bytes = 0;
    double ms = std::numeric_limits<double>::max();
};

double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One data statement of about the size of a member's MERGE, and its state row.
std::vector<std::pair<std::string, std::vector<std::string>>> work(const bq::BqConn& conn, size_t tables, int round) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const std::string pad(1400, 'x');
    for (size_t i = 0; i < tables; ++i) {
        const std::string t = "bench_t" + std::to_string(i);
        out.push_back({t,
                       {"INSERT INTO " + conn.fq(t) + " (v) SELECT " + std::to_string(round) +
                            " FROM UNNEST([1]) WHERE '" + pad + "' <> '';",
                        db::state_insert_sql(conn.state_fq(), t, "bench", 1000 + round, 1)}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_bq_cdc_close URL ROUNDS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[2]);
    quarry::platform::CancelToken cancel;
    try {
        const bq::BqConn conn = bq::BqConn::parse(argv[1], cancel);
        conn.ensure_dataset(cancel);
        (void)conn.table_create("_quarry_state", bq::StateTable::fields(), cancel);
        for (const size_t tables : {size_t{1}, size_t{20}, size_t{200}}) {
            std::vector<std::string> keys;
            for (size_t i = 0; i < tables; ++i) {
                const std::string t = "bench_t" + std::to_string(i);
                (void)conn.table_create(t, bq::Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
                keys.push_back("bench." + t);
            }
            const std::string tok = "benchtoken" + std::to_string(tables + 100000);  // 16 characters
            bq::LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
            Run fenced, naive;
            size_t need = 0;
            for (int r = 0; r < rounds; ++r) {
                // Fenced: whole groups packed, each script one job.
                db::Groups groups;
                for (auto& [t, statements] : work(conn, tables, r)) db::append(groups, t, std::move(statements));
                std::vector<std::vector<std::string>> lists = db::close_groups({}, std::move(groups));
                size_t total = 0;
                for (const auto& g : lists)
                    for (const auto& s : g) total += s.size();
                const auto scripts = db::pack_whole_groups(std::move(lists), db::kScriptLimit);
                need = (total + db::kScriptLimit - 1) / db::kScriptLimit;
                size_t bytes = 0;
                for (const auto& s : scripts) bytes += db::fenced_script(bq::fence_fq(conn, tok), tok, s).size();
                auto t0 = std::chrono::steady_clock::now();
                db::run_fenced(conn, tok, keys, scripts, cancel);
                fenced.ms = std::min(fenced.ms, since_ms(t0));
                fenced.jobs = scripts.size();
                fenced.bytes = bytes;

                // Naive: every statement a job of its own.
                const auto each = work(conn, tables, r + 1000);
                size_t jobs = 0;
                bytes = 0;
                t0 = std::chrono::steady_clock::now();
                for (const auto& [t, statements] : each) {
                    for (const auto& s : statements) {
                        conn.cdc_script(s, cancel);
                        ++jobs;
                        bytes += s.size();
                    }
                }
                naive.ms = std::min(naive.ms, since_ms(t0));
                naive.jobs = jobs;
                naive.bytes = bytes;
            }
            for (const auto& [name, run] : {std::pair{"fenced", fenced}, std::pair{"naive", naive}})
                std::printf("case=%s tables=%zu jobs=%zu bytes=%zu wall_ms=%.1f groups_need=%zu\n", name, tables,
                            run.jobs, run.bytes, run.ms, need);
            bq::close_run(conn, tok, cancel);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak_rss_kib=%ld\n", ru.ru_maxrss);
    return 0;
}
