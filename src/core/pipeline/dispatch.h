#pragma once
// Single-table route dispatch: from the two URLs of a call to a running
// transfer.
//
// `single` takes the start instant, reads both URL schemes (the text before
// the first "://", the whole text without one), folds each through its
// scheme record (core/common/scheme.h), lets the destination's record parse
// its table options and looks the scheme pair up in the table of built
// routes. Each route pairs a source adapter with a destination adapter and a
// RoutePolicy, and runs the route body `one` (route_body.h) for that pair:
// sizing, run token, source, then destination, then the single-table driver.
// `multi` does the same for a multi-table call: it refuses a
// destination table name, matches the same table, and runs the route's
// multi-table body `many` (sizing, run token, source, table jobs, one shared
// destination, then the multi-table driver). The dispatch adds no message of
// its own but the refusal of an unknown scheme pair, the web-API URL
// refusals and the table checks of `jobs_for`; every callee's error travels
// up unchanged.
//
// Adapters are types without data, with static operations: a source adapter
// turns a URL into a connected Source, a destination adapter turns a URL, a
// table and the run's SinkCfg into a bound Sink. They receive the URL as the
// caller wrote it, alias included: the aliases only choose the route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/naming.h"
#include "core/common/options.h"
#include "core/pipeline/knobs.h"
#include "core/pipeline/many.h"
#include "core/sink/sink.h"
#include "core/source/source.h"
#include "platform/cancel.h"

namespace quarry::pipeline::dispatch {

using Clock = std::chrono::steady_clock;

// A RoutePolicy's worker_cap for "no cap".
inline constexpr uint64_t kUnboundedWorkers = UINT64_MAX;

// A destination's own table options, parsed by its scheme record before the
// route is looked up; only that destination's adapter reads them.
struct DestOptions {
    DestOptions() = default;
    DestOptions(const DestOptions&) = delete;
    DestOptions& operator=(const DestOptions&) = delete;
    virtual ~DestOptions() = default;
};

// The destination configuration of one run, built once by the route body and
// lent to the destination adapter; a destination copies what it keeps.
struct SinkCfg {
    std::shared_ptr<const DestOptions> options;  // null for a destination that takes none
    naming::RunId run;                           // names the run's working tables and markers
    Knobs knobs;                                 // `pipes` is the route's worker count
};

// What a multi-table call opens once at its destination and binds every
// table from (a pool, a parsed connection); each destination derives its own.
class SharedDest {
public:
    SharedDest() = default;
    SharedDest(const SharedDest&) = delete;
    SharedDest& operator=(const SharedDest&) = delete;
    virtual ~SharedDest() = default;
};

// ---- source adapters ------------------------------------------------------
// Each scheme declares its adapters in its own header (core/schemes/<scheme>.h)
// with the two forms below.
//
// connect(url, connections, cancel): the connected source. `connections`
// bounds the connections a pooled source may open (the route body offers its
// worker count + 1, a multi-table call many_source_connections); sources
// without a pool ignore it.

#define QUARRY_SRC_ADAPTER(Name, scheme)                                                                         \
    struct Name {                                                                                                \
        static constexpr std::string_view kScheme = scheme;                                                      \
        [[nodiscard]] static std::unique_ptr<source::Source> connect(std::string_view url, uint64_t connections, \
                                                                     const platform::CancelToken& cancel);       \
    }

// ---- destination adapters -------------------------------------------------
// mem_model(opts): the destination's memory per pipe, for the sizing.
// connect(url, table, cfg, cancel): the destination bound to one table.
// shared(url, cfg, cancel): the one connection of a multi-table call.
// bind(shared, table, cfg): one table's destination over what `shared` opened;
// no I/O, and callable from several tables' threads at once.

#define QUARRY_DST_ADAPTER(Name, scheme)                                                                       \
    struct Name {                                                                                              \
        static constexpr std::string_view kScheme = scheme;                                                    \
        [[nodiscard]] static MemModel mem_model(const TransferOptions& opts);                                  \
        [[nodiscard]] static std::unique_ptr<sink::Sink> connect(std::string_view url, std::string_view table, \
                                                                 const SinkCfg& cfg,                           \
                                                                 const platform::CancelToken& cancel);         \
        [[nodiscard]] static std::unique_ptr<SharedDest> shared(std::string_view url, const SinkCfg& cfg,      \
                                                                const platform::CancelToken& cancel);          \
        [[nodiscard]] static std::unique_ptr<sink::Sink> bind(SharedDest& shared, std::string_view table,      \
                                                              const SinkCfg& cfg);                             \
    }

// The memory models of the three kinds of destination.
inline constexpr MemModel kDatabaseModel{0, 0, 0};
inline constexpr MemModel kFileModel{11534336, 3, 2};          // 11 MiB
inline constexpr MemModel kIcebergMergeModel{22020096, 3, 2};  // 21 MiB: merge holds delete files too

// ---- what a scheme record holds of its adapters ---------------------------

// Table names in the form two names compare in, or null: as written.
using TableKey = std::string (*)(std::string_view name);

}  // namespace quarry::pipeline::dispatch

namespace quarry {

struct SourceOps {
    std::unique_ptr<source::Source> (*connect)(std::string_view url, uint64_t connections,
                                               const platform::CancelToken& cancel);
};

struct DestOps {
    pipeline::MemModel (*mem_model)(const TransferOptions& opts);
    // Null: the destination takes no table options of its own.
    std::shared_ptr<const pipeline::dispatch::DestOptions> (*options)(const TransferOptions& opts);
    std::unique_ptr<sink::Sink> (*connect)(std::string_view url, std::string_view table,
                                           const pipeline::dispatch::SinkCfg& cfg,
                                           const platform::CancelToken& cancel);
    // Refuses (InvalidInput) a mode the destination takes from no source.
    // Null: the destination's tables judge every mode themselves.
    void (*refuse_mode)(Mode mode) = nullptr;
    // Whether durable=False changes what a replace makes (an unlogged
    // table), and so what a change-capture call's first load makes.
    bool takes_durable = false;
};

}  // namespace quarry

namespace quarry::pipeline::dispatch {

template <class From>
inline constexpr SourceOps kSourceOps{&From::connect};
template <class To>
inline constexpr DestOps kDestOps{&To::mem_model, nullptr, &To::connect};

// The refusal of engine=, order_by= and on_cluster= for a destination whose
// record parses no table options: the destinations whose records do.
[[nodiscard]] Error table_options_refused();
// Whether the destination of `dst_scheme` (folded) parses table options.
[[nodiscard]] bool takes_table_options(std::string_view dst_scheme) noexcept;

// ---- policies ---------------------------------------------------------------
// Default worker counts for n CPUs: k × n (wrapping) kept within [lo, hi].
[[nodiscard]] uint64_t pg_pg_parallel(uint64_t n) noexcept;    // n in 1..8
[[nodiscard]] uint64_t my_pg_parallel(uint64_t n) noexcept;    // 4n in 2..8
[[nodiscard]] uint64_t my_my_parallel(uint64_t n) noexcept;    // 4n in 2..16
[[nodiscard]] uint64_t to_ch_parallel(uint64_t n) noexcept;    // 8n in 2..32
[[nodiscard]] uint64_t to_bq_parallel(uint64_t n) noexcept;    // 2n in 2..8
[[nodiscard]] uint64_t github_parallel(uint64_t n) noexcept;   // 2n in 1..16
[[nodiscard]] uint64_t gsheets_parallel(uint64_t n) noexcept;  // always 1

// The two database-to-PostgreSQL policies open each lane's load in a task of its own.
inline constexpr RoutePolicy kPgPg{&pg_pg_parallel, 6, kUnboundedWorkers, true};
inline constexpr RoutePolicy kMyPg{&my_pg_parallel, 6, kUnboundedWorkers, true};
inline constexpr RoutePolicy kMyMy{&my_my_parallel, 6, kUnboundedWorkers};
inline constexpr RoutePolicy kToCh{&to_ch_parallel, 6, kUnboundedWorkers};
inline constexpr RoutePolicy kToBq{&to_bq_parallel, 6, kUnboundedWorkers};
inline constexpr RoutePolicy kGithub{&github_parallel, 1, 1};
inline constexpr RoutePolicy kGsheets{&gsheets_parallel, 1, 1};

// ---- run tokens and lane grant ----------------------------------------------
// A fresh token of kind 'r' (replace) or 'a' (append, merge) for the source's
// origin. Throws InvalidInput "log_based reached the bulk dispatcher".
[[nodiscard]] naming::RunId mint_run(Mode mode, std::string_view src_url);
// The same, nested in `parent`: the new run carries the parent's token.
[[nodiscard]] naming::RunId mint_run_within(Mode mode, std::string_view src_url, const naming::RunId& parent);

// The lane grant of a single-table run: for n span statements, max(1, min(workers, n)),
// at once and from no shared budget.
[[nodiscard]] std::function<uint64_t(uint64_t)> exact(uint64_t workers);

// ---- the call -------------------------------------------------------------

// One matched single-table call as the route body receives it. The texts and
// the options are borrowed for the call; the destination's own options are
// shared with the SinkCfg.
struct RouteCall {
    std::shared_ptr<const DestOptions> dest_options;
    Clock::time_point start;
    std::string_view src_url;
    std::string_view dst_url;
    std::string_view table;
    const TransferOptions& opts;
    const naming::RunId* parent;  // set only for a load nested in another run
    const platform::CancelToken& cancel;
};

using RouteBody = TransferReport (*)(RouteCall& call, const RoutePolicy& policy);

// One matched multi-table call as its route body receives it; borrowed like RouteCall.
struct ManyRouteCall {
    std::shared_ptr<const DestOptions> dest_options;
    const TableSelection& selection;
    std::string_view src_url;
    std::string_view dst_url;
    const TransferOptions& opts;
    const platform::CancelToken& cancel;
};

// What a multi-table route body returns: the call's worker count and one
// result per table, in the order the tables ended.
struct ManyOutcome {
    uint64_t parallel = 0;
    std::vector<TableResult> tables;
};

using ManyBody = ManyOutcome (*)(ManyRouteCall& call, const RoutePolicy& policy);

// One row of the route table.
struct Route {
    std::string_view source;       // the source adapter's scheme
    std::string_view destination;  // the destination adapter's scheme
    const RoutePolicy* policy;
    RouteBody body;
    ManyBody many;
};

// Takes the route table (kept by reference, so it must be static). The
// records' layer, which pairs the adapters, hands it in when the library
// loads; the pipeline names no scheme's adapter itself.
struct RoutesRegistrar {
    explicit RoutesRegistrar(std::span<const Route> routes) noexcept;
};

// The routes, in the order of the supported list.
[[nodiscard]] std::span<const Route> routes() noexcept;
// The route of a folded scheme pair (exact, case-sensitive), or nullptr.
[[nodiscard]] const Route* find_route(std::string_view src_scheme, std::string_view dst_scheme) noexcept;
// "postgres→postgres, postgres→clickhouse, …": every route, in order.
[[nodiscard]] std::string supported_routes();

// The text before the first "://", or the whole text.
[[nodiscard]] std::string_view url_scheme(std::string_view url) noexcept;
// A scheme's name for any of its spellings (its record's); else unchanged.
[[nodiscard]] std::string_view fold_scheme(std::string_view scheme) noexcept;
// The table-name form of the destination scheme `scheme` (folded), or null.
[[nodiscard]] TableKey dest_table_key(std::string_view scheme) noexcept;

// Runs the route of the folded scheme pair; else refuses with InvalidInput
// "unsupported route {}:// → {}:// (supported: {})".
[[nodiscard]] TransferReport route_single(RouteCall& call, std::string_view src_scheme, std::string_view dst_scheme);

// The single-table entry of the dispatcher. `parent` is set only for a load
// nested in another run (a change-capture bootstrap).
[[nodiscard]] TransferReport single(std::string_view src_url, std::string_view dst_url, std::string_view table,
                                    const TransferOptions& opts, const naming::RunId* parent,
                                    const platform::CancelToken& cancel);

// ---- multi-table calls ----------------------------------------------------

// The source connections of a multi-table call of `parallel` workers: one per
// lane, one more per running table (a table read over several spans holds a
// connection for its snapshot while its lanes run, and up to `parallel`
// tables run at once), and room for the catalog queries.
[[nodiscard]] uint64_t many_source_connections(uint64_t parallel) noexcept;

// The call's tables from the source's catalog, in its order, after the checks
// that no two land on one destination table and that none is one of the
// engine's own working tables. `key`: the destination's table-name form (as
// its record gives it); null: names compare by their last part.
[[nodiscard]] std::vector<TableJob> jobs_for(source::Source& source, const TableSelection& selection, TableKey key,
                                             const platform::CancelToken& cancel);

// Runs the multi-table route of the folded scheme pair, or refuses as route_single does.
[[nodiscard]] ManyOutcome route_multi(ManyRouteCall& call, std::string_view src_scheme, std::string_view dst_scheme);

// Refuses (InvalidInput) a mode that the destination of `dst_url` takes from
// no source, before anything connects: a multi-table call ends at once.
void refuse_mode(std::string_view dst_url, Mode mode);

// The multi-table entry of the dispatcher (modes replace, append, merge).
[[nodiscard]] MultiReport multi(const TableSelection& selection, std::string_view src_url, std::string_view dst_url,
                                const TransferOptions& opts, const platform::CancelToken& cancel);

}  // namespace quarry::pipeline::dispatch
