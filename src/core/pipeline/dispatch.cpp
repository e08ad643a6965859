#include "core/pipeline/dispatch.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/scheme.h"
#include "core/common/source_identity.h"
#include "core/common/urlerr.h"
#include "core/pipeline/single.h"

namespace quarry::pipeline::dispatch {

namespace {

// k × n as a wrapping product, lo when it is 0, else at most hi.
constexpr uint64_t scaled(uint64_t n, uint64_t k, uint64_t lo, uint64_t hi) noexcept {
    const uint64_t m = k * n;
    return m == 0 ? lo : std::min(m, hi);
}

// The route table the records' layer handed in; empty until the library has loaded.
std::span<const Route> registered_routes;


// Table options apply only to a destination whose record parses them.
std::shared_ptr<const DestOptions> dest_options(std::string_view dst_scheme, const TransferOptions& opts) {
    const scheme::Record* dst = scheme::find(dst_scheme);
    if (dst != nullptr && dst->dest_ops != nullptr && dst->dest_ops->options != nullptr) {
        return dst->dest_ops->options(opts);
    }
    if (opts.engine || opts.order_by || opts.on_cluster) throw table_options_refused();
    return nullptr;
}

// A scheme as the refusal shows it. A URL without "://" is its own scheme,
// so a text like "user:secret@host/db" would put its password into the
// message: whatever lies between the scheme's first ":" and the URL's last
// "@" is shown only as its length.
std::string shown_scheme(std::string_view scheme, std::string_view url) {
    const size_t colon = scheme.find(':');
    const size_t at = url.rfind('@');
    if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
        return std::string(scheme);
    }
    const size_t end = std::min(at, scheme.size());
    std::string out(scheme.substr(0, colon + 1));
    out += urlerr::hidden_length(scheme.substr(colon + 1, end - colon - 1));
    if (end < scheme.size()) out += scheme.substr(end);
    return out;
}

std::string unsupported(std::string_view src_scheme, std::string_view src_url, std::string_view dst_scheme,
                        std::string_view dst_url) {
    return "unsupported route " + shown_scheme(src_scheme, src_url) + ":// → " + shown_scheme(dst_scheme, dst_url) +
           ":// (supported: " + supported_routes() + ")";
}

// The text after the last ".", or the whole name.
std::string_view last_part(std::string_view name) noexcept {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

naming::RunKind bulk_kind(Mode mode) {
    switch (mode) {
        case Mode::Replace: return naming::RunKind::Replace;
        case Mode::Append:
        case Mode::Merge: return naming::RunKind::Append;
        case Mode::LogBased: break;
    }
    throw Error::invalid_input("log_based reached the bulk dispatcher");
}

}  // namespace

Error table_options_refused() {
    std::vector<std::string> taking;
    for (const scheme::Record* r : scheme::listed([](const scheme::Record& r) {
             return r.dest_ops != nullptr && r.dest_ops->options != nullptr;
         })) {
        taking.emplace_back(r->title);
    }
    return Error::invalid_input("engine/order_by/on_cluster only apply to " + scheme::spoken(taking, "and") +
                                " destinations");
}

bool takes_table_options(std::string_view dst_scheme) noexcept {
    const scheme::Record* dst = scheme::find(dst_scheme);
    return dst != nullptr && dst->dest_ops != nullptr && dst->dest_ops->options != nullptr;
}

uint64_t pg_pg_parallel(uint64_t n) noexcept { return scaled(n, 1, 1, 8); }
uint64_t my_pg_parallel(uint64_t n) noexcept { return scaled(n, 4, 2, 8); }
uint64_t my_my_parallel(uint64_t n) noexcept { return scaled(n, 4, 2, 16); }
uint64_t to_ch_parallel(uint64_t n) noexcept { return scaled(n, 8, 2, 32); }
uint64_t to_bq_parallel(uint64_t n) noexcept { return scaled(n, 2, 2, 8); }
uint64_t github_parallel(uint64_t n) noexcept { return scaled(n, 2, 1, 16); }
uint64_t gsheets_parallel(uint64_t /*n*/) noexcept { return 1; }

naming::RunId mint_run(Mode mode, std::string_view src_url) {
    const naming::RunKind kind = bulk_kind(mode);
    return naming::RunId::mint_token(kind, source_origin(src_url));
}

naming::RunId mint_run_within(Mode mode, std::string_view src_url, const naming::RunId& parent) {
    // A load nested in a change-capture run lives under that run's claim: a
    // later run that collects the lapsed claim removes what the load left.
    if (mode != Mode::LogBased)
        if (std::optional<naming::RunId> nested = naming::RunId::nested_in(bulk_kind(mode), parent)) return *nested;
    naming::RunId run = mint_run(mode, src_url);
    run.parent = parent.token;
    return run;
}

std::function<uint64_t(uint64_t)> exact(uint64_t workers) {
    return [workers](uint64_t spans) { return std::max<uint64_t>(1, std::min(workers, spans)); };
}

RoutesRegistrar::RoutesRegistrar(std::span<const Route> routes) noexcept { registered_routes = routes; }

std::span<const Route> routes() noexcept { return registered_routes; }

const Route* find_route(std::string_view src_scheme, std::string_view dst_scheme) noexcept {
    for (const Route& route : registered_routes) {
        if (route.source == src_scheme && route.destination == dst_scheme) return &route;
    }
    return nullptr;
}

std::string supported_routes() {
    std::string out;
    for (const Route& route : registered_routes) {
        if (!out.empty()) out += ", ";
        out += route.source;
        out += "→";
        out += route.destination;
    }
    return out;
}

std::string_view url_scheme(std::string_view url) noexcept { return scheme::url_scheme(url); }

std::string_view fold_scheme(std::string_view scheme) noexcept { return scheme::fold(scheme); }

TableKey dest_table_key(std::string_view scheme) noexcept {
    const scheme::Record* r = scheme::find(scheme);
    return r == nullptr ? nullptr : r->canonical_table;
}

TransferReport route_single(RouteCall& call, std::string_view src_scheme, std::string_view dst_scheme) {
    const Route* route = find_route(src_scheme, dst_scheme);
    if (route == nullptr) throw Error::invalid_input(unsupported(src_scheme, call.src_url, dst_scheme, call.dst_url));
    return route->body(call, *route->policy);
}

TransferReport single(std::string_view src_url, std::string_view dst_url, std::string_view table,
                      const TransferOptions& opts, const naming::RunId* parent, const platform::CancelToken& cancel) {
    const Clock::time_point start = Clock::now();
    const std::string_view src_scheme = fold_scheme(url_scheme(src_url));
    const std::string_view dst_scheme = fold_scheme(url_scheme(dst_url));
    RouteCall call{dest_options(dst_scheme, opts), start, src_url, dst_url, table, opts, parent, cancel};
    return route_single(call, src_scheme, dst_scheme);
}

uint64_t many_source_connections(uint64_t parallel) noexcept {
    constexpr uint64_t kRoom = 8;
    if (parallel > (UINT64_MAX - kRoom) / 2) return UINT64_MAX;
    return 2 * parallel + kRoom;
}

std::vector<TableJob> jobs_for(source::Source& source, const TableSelection& selection, TableKey key,
                               const platform::CancelToken& cancel) {
    if (selection.kind == TableSelection::Kind::Tables && selection.tables.empty()) {
        throw Error::invalid_input("tables list is empty");
    }
    std::vector<source::CatalogEntry> entries = source.catalog(selection, cancel);
    if (entries.empty()) throw Error::invalid_input("no tables to transfer (empty schema?)");

    // In catalog order, so that the first offender is the one named.
    std::set<std::string> seen;
    std::vector<std::string> dest_names;
    for (const source::CatalogEntry& e : entries) {
        std::string dest = key != nullptr ? key(e.table) : std::string(last_part(e.table));
        if (!seen.insert(dest).second) {
            throw Error::invalid_input("two source tables land on the same destination table '" + dest +
                                       "' — transfer them in separate calls");
        }
        dest_names.push_back(std::move(dest));
    }
    for (const std::string& dest : dest_names) {
        if (naming::is_artifact(last_part(dest))) {
            throw Error::invalid_input("'" + dest +
                                       "' is one of quarry's own working tables, not a table to transfer — it "
                                       "holds a partial load or replication state, and its contents are "
                                       "meaningless outside the run that made it");
        }
    }
    std::vector<TableJob> jobs;
    jobs.reserve(entries.size());
    for (source::CatalogEntry& e : entries) jobs.push_back(TableJob{std::move(e.table), e.estimate});
    return jobs;
}

ManyOutcome route_multi(ManyRouteCall& call, std::string_view src_scheme, std::string_view dst_scheme) {
    const Route* route = find_route(src_scheme, dst_scheme);
    if (route == nullptr) throw Error::invalid_input(unsupported(src_scheme, call.src_url, dst_scheme, call.dst_url));
    return route->many(call, *route->policy);
}

void refuse_mode(std::string_view dst_url, Mode mode) {
    const scheme::Record* dst = scheme::of_url(dst_url);
    if (dst != nullptr && dst->dest_ops != nullptr && dst->dest_ops->refuse_mode != nullptr)
        dst->dest_ops->refuse_mode(mode);
}

MultiReport multi(const TableSelection& selection, std::string_view src_url, std::string_view dst_url,
                  const TransferOptions& opts, const platform::CancelToken& cancel) {
    refuse_mode(dst_url, opts.mode);
    const Clock::time_point start = Clock::now();
    const std::string_view src_scheme = fold_scheme(url_scheme(src_url));
    const std::string_view dst_scheme = fold_scheme(url_scheme(dst_url));
    if (opts.dest_table) {
        throw Error::invalid_input(
            "dest_table applies to single-table transfers — multi-table runs keep the source names");
    }
    ManyRouteCall call{dest_options(dst_scheme, opts), selection, src_url, dst_url, opts, cancel};
    ManyOutcome outcome = route_multi(call, src_scheme, dst_scheme);

    MultiReport report;
    report.tables = std::move(outcome.tables);
    for (const TableResult& t : report.tables) {
        if (!t.error) report.rows += t.rows;
    }
    report.elapsed_ms = elapsed_ms(start, Clock::now());
    report.budget = outcome.parallel;
    return report;
}

}  // namespace quarry::pipeline::dispatch
