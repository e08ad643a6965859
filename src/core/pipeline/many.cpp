#include "core/pipeline/many.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/pipeline/grant.h"
#include "core/pipeline/single.h"
#include "core/common/source_identity.h"
#include "core/sink/sink.h"
#include "platform/join_set.h"
#include "platform/semaphore.h"

namespace quarry::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRowsPerPermit = 32768;

// No estimate sorts with the largest: such a table may be of any size.
int64_t admission_key(int64_t weight) noexcept { return weight < 0 ? std::numeric_limits<int64_t>::max() : weight; }

std::string display_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const Error& e) {
        return e.what();  // an Error's what() is its display form
    } catch (const std::exception& e) {
        return std::string("transfer: ") + e.what();
    } catch (...) {
        return "transfer: non-string payload";
    }
}

// One admitted table, on its own thread: from its grant to its result.
TableResult run_admitted(TableJob job, Grant grant, const ManyCall& call, progress::Counters* counters,
                         const platform::CancelToken& cancel) {
    const progress::Adopt adopt(counters);
    const uint64_t granted = grant.held();
    const Clock::time_point start = Clock::now();
    TableResult result;
    std::exception_ptr failure;
    try {
        const std::string source_id = source_identity(call.src_url, job.name);
        progress::set_label(job.name);
        std::unique_ptr<sink::Sink> dest = call.make_dest(job.name);
        const uint64_t budget = call.budget;
        const TransferReport report =
            pipeline::run(call.source, std::move(dest), call.opts,
                          TableRun{job.name, source_id, call.policy.spans_per_worker, call.chunk_bytes, granted, start,
                                   [&grant, budget](uint64_t spans) {
                                       return static_cast<uint64_t>(grant.resize(std::min(budget, spans)));
                                   },
                                   call.memory, call.opts.parallel.has_value()},
                          cancel);
        result = TableResult{job.name, report.rows, report.elapsed_ms, report.parallel, std::nullopt};
    } catch (...) {
        failure = std::current_exception();
    }
    if (counters) counters->tables_done.fetch_add(1);
    if (failure) {
        result = TableResult{std::move(job.name), 0, elapsed_ms(start, Clock::now()), granted,
                             display_text(std::move(failure))};
    }
    return result;
}

}  // namespace

void admission_order(std::vector<TableJob>& jobs) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const TableJob& a, const TableJob& b) {
        return admission_key(a.weight) > admission_key(b.weight);
    });
}

int64_t summed_estimate(std::span<const TableJob> jobs) noexcept {
    int64_t sum = 0;
    for (const TableJob& job : jobs) {
        if (job.weight < 0) return -1;
        // Saturates: a wrapped sum would show a negative, meaningless estimate.
        sum = job.weight > std::numeric_limits<int64_t>::max() - sum ? std::numeric_limits<int64_t>::max()
                                                                     : sum + job.weight;
    }
    return sum;
}

uint64_t permits_asked(int64_t weight, uint64_t cap, uint64_t budget) noexcept {
    const uint64_t most = std::max<uint64_t>(1, std::min(cap, budget));
    if (weight < 0) return most;
    const auto full = static_cast<uint64_t>(weight / kRowsPerPermit);
    return std::clamp<uint64_t>(full, 1, most);
}

std::vector<TableResult> run_many(std::vector<TableJob> jobs, const ManyCall& call,
                                  const platform::CancelToken& cancel) {
    admission_order(jobs);
    progress::publish_estimate(summed_estimate(jobs));

    const uint64_t budget_size = std::max<uint64_t>(1, call.budget);
    // Declared before the tables so that it outlives their grants.
    platform::Semaphore budget(budget_size);
    progress::Counters* const counters = progress::current();
    const ManyCall shared{call.source,    call.opts,        call.policy, call.src_url,
                          call.make_dest, call.chunk_bytes, budget_size, call.memory};

    std::vector<TableResult> results;
    results.reserve(jobs.size());
    // The tables spawned, so that a table whose thread could not start still
    // gets its result row under its own name.
    std::vector<std::string> spawned;
    spawned.reserve(jobs.size());
    // Joined before `budget` goes: dropping the set cancels and joins what still runs.
    platform::JoinSet<TableResult> tables(cancel);
    for (TableJob& job : jobs) {
        const uint64_t asked = permits_asked(job.weight, call.policy.worker_cap, budget_size);
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(asked, std::numeric_limits<uint32_t>::max()));
        std::optional<Grant> grant = Grant::acquire(budget, want, cancel);
        if (!grant) throw Error::cancelled("the run was cancelled before every table had started");
        spawned.push_back(job.name);
        tables.spawn([job = std::move(job), grant = std::move(*grant), &shared,
                      counters](const platform::CancelToken& token) mutable {
            return run_admitted(std::move(job), std::move(grant), shared, counters, token);
        });
    }
    std::vector<std::string> unstarted;
    while (std::optional<platform::TaskResult<TableResult>> ended = tables.join_next()) {
        if (ended->ok()) {
            results.push_back(std::move(ended->value()));
            continue;
        }
        // run_admitted catches everything; only a thread that could not start lands here.
        platform::JoinError& e = ended->error();
        unstarted.push_back(e.payload ? display_text(e.payload) : "transfer: " + e.reason);
    }
    // Such a task carries no name of its own: the tables spawned that gave no
    // result are the ones that never started (their errors are alike).
    for (const std::string& name : spawned) {
        if (unstarted.empty()) break;
        const bool reported =
            std::any_of(results.begin(), results.end(), [&](const TableResult& r) { return r.table == name; });
        if (reported) continue;
        results.push_back(TableResult{name, 0, 0, 0, std::move(unstarted.back())});
        unstarted.pop_back();
    }
    if (cancel.cancelled()) throw Error::cancelled("the run was cancelled before every table had ended");
    return results;
}

}  // namespace quarry::pipeline
