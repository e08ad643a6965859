// The route table: which source adapter pairs with which destination
// adapter under which policy. It lives with the records, above the
// pipeline, and is handed to the dispatch when the library loads; so is the
// bulk driver log_based runs a member's full load through.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/source_identity.h"
#include "core/logbased/bootstrap.h"
#include "core/pipeline/dispatch.h"
#include "core/pipeline/knobs.h"
#include "core/pipeline/many.h"
#include "core/pipeline/route_body.h"
#include "core/pipeline/single.h"
#include "core/schemes/bigquery.h"
#include "core/schemes/clickhouse.h"
#include "core/schemes/gcs.h"
#include "core/schemes/github.h"
#include "core/schemes/github_api.h"
#include "core/schemes/gsheets.h"
#include "core/schemes/iceberg.h"
#include "core/schemes/mysql.h"
#include "core/schemes/postgres.h"
#include "core/schemes/s3.h"

namespace quarry::schemes {
namespace route_table {

using pipeline::Knobs;
using pipeline::LaneMemory;
using pipeline::ManyCall;
using pipeline::RoutePolicy;
using pipeline::TableJob;
using pipeline::TableRun;
using pipeline::dispatch::Clock;
using pipeline::dispatch::kGithub;
using pipeline::dispatch::kGsheets;
using pipeline::dispatch::kMyMy;
using pipeline::dispatch::kMyPg;
using pipeline::dispatch::kPgPg;
using pipeline::dispatch::kToBq;
using pipeline::dispatch::kToCh;
using pipeline::dispatch::Route;
using pipeline::dispatch::TableKey;

// What the route body calls beyond the adapters, as the engine runs it.
struct LiveSteps {
    // LiveSteps has no state: it is the type argument through which the route body reaches the
    // engine, so another type with the same static functions could stand in its place. The
    // quarry:: qualifier matters, because inside the struct the plain name finds this member and
    // the call would recurse.
    static std::string source_identity(std::string_view url, std::string_view table) {
        return quarry::source_identity(url, table);
    }
    // Qualified for the same reason as source_identity: the member hides the engine's function of
    // the same name.
    static Knobs knobs(const TransferOptions& opts, const RoutePolicy& policy, const MemModel& model) {
        return pipeline::knobs(opts, policy, model);
    }
    static naming::RunId mint_run(Mode mode, std::string_view src_url) {
        return pipeline::dispatch::mint_run(mode, src_url);
    }
    static naming::RunId mint_run_within(Mode mode, std::string_view src_url, const naming::RunId& parent) {
        return pipeline::dispatch::mint_run_within(mode, src_url, parent);
    }
    static std::vector<TableJob> jobs_for(source::Source& source, const TableSelection& selection, TableKey key,
                                          const platform::CancelToken& cancel) {
        return pipeline::dispatch::jobs_for(source, selection, key, cancel);
    }
    // Takes the jobs by value and moves them on, so a caller that moves in the list from jobs_for
    // pays for no copy.
    static std::vector<TableResult> run_many(std::vector<TableJob> jobs, const ManyCall& call,
                                             const platform::CancelToken& cancel) {
        return pipeline::run_many(std::move(jobs), call, cancel);
    }
    // The sink's ownership passes to the pipeline; the source is only borrowed and must stay alive
    // until this returns.
    static TransferReport run(std::unique_ptr<sink::Sink> sink, Clock::time_point start, source::Source& source,
                              std::string_view table, const TransferOptions& opts, const RoutePolicy& policy,
                              std::string_view source_id, uint64_t chunk_bytes, const LaneMemory& memory,
                              uint64_t workers, const std::function<uint64_t(uint64_t)>& lane_budget,
                              const platform::CancelToken& cancel) {
        // TableRun is filled by position, and chunk_bytes and workers are both passed as uint64_t,
        // so their order here must follow the struct's. The last value tells only whether the
        // caller set `parallel`; the worker count itself travels in `workers`.
        return pipeline::run(source, std::move(sink), opts,
                             TableRun{table, source_id, policy.spans_per_worker, chunk_bytes, workers, start,
                                      lane_budget, memory, opts.parallel.has_value()},
                             cancel);
    }
};

// Policy is a reference parameter, so the row can keep the address of the policy object itself,
// and rows naming the same policy share it.
template <class From, class To, const RoutePolicy& Policy>
constexpr Route row() {
    // Naming one and many with these arguments instantiates the route body for this pair, behind
    // plain function pointers. For example, row<MyFrom, PgTo, kMyPg>() holds the two adapters'
    // kScheme values, &kMyPg and the two functions built for MyFrom and PgTo.
    return Route{From::kScheme, To::kScheme, &Policy, &pipeline::dispatch::one<From, To, LiveSteps>,
                 &pipeline::dispatch::many<From, To, LiveSteps>};
}

// The route table: every pair the product runs, in the order of the
// supported list that the refusal of any other pair shows.
constexpr std::array kRoutes = {
    row<PgFrom, PgTo, kPgPg>(),         row<PgFrom, ChTo, kToCh>(),        row<PgFrom, MyTo, kMyMy>(),
    row<PgFrom, BqTo, kToBq>(),         row<MyFrom, ChTo, kToCh>(),        row<MyFrom, PgTo, kMyPg>(),
    row<MyFrom, MyTo, kMyMy>(),         row<GsFrom, PgTo, kGsheets>(),     row<GsFrom, ChTo, kGsheets>(),
    row<GsFrom, MyTo, kGsheets>(),      row<GhFrom, PgTo, kGithub>(),      row<GhFrom, ChTo, kGithub>(),
    row<GhFrom, MyTo, kGithub>(),       row<PgFrom, GcsTo, kToBq>(),       row<PgFrom, S3To, kToBq>(),
    row<PgFrom, IceTo, kToBq>(),        row<GhApiFrom, PgTo, kGithub>(),   row<GhApiFrom, ChTo, kGithub>(),
    row<GhApiFrom, MyTo, kGithub>(),    row<GhApiFrom, BqTo, kGithub>(),   row<GhApiFrom, GcsTo, kGithub>(),
    row<GhApiFrom, S3To, kGithub>(),    row<GhApiFrom, IceTo, kGithub>(),  row<MyFrom, BqTo, kToBq>(),
    row<MyFrom, GcsTo, kToBq>(),        row<MyFrom, S3To, kToBq>(),        row<MyFrom, IceTo, kToBq>(),
    row<GsFrom, BqTo, kGsheets>(),      row<GsFrom, GcsTo, kGsheets>(),    row<GsFrom, S3To, kGsheets>(),
    row<GsFrom, IceTo, kGsheets>(),     row<GhFrom, BqTo, kGithub>(),      row<GhFrom, GcsTo, kGithub>(),
    row<GhFrom, S3To, kGithub>(),       row<GhFrom, IceTo, kGithub>(),     row<ChFrom, ChTo, kToCh>(),
};
// Five sources (Pg, My, Gs, Gh, GhApi) each pair with seven destinations (Pg, Ch, My, Bq, Gcs, S3,
// Ice), which makes 35, and ChFrom to ChTo is the 36th. The array deduces its size from the rows,
// so a row added or dropped fails the build until this number is changed too.
static_assert(kRoutes.size() == 36);

// The constructor does the work during static initialization. kRoutes is constexpr, so its
// contents are ready before this runs.
const pipeline::dispatch::RoutesRegistrar kRoutesRegistered(kRoutes);
const logbased::run::BulkLoadRegistrar kBulkLoad(&pipeline::dispatch::single);

}  // namespace route_table
}  // namespace quarry::schemes
