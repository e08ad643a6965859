// The BigQuery destination's lifecycle: bind, lane choice, prepare, loaders,
// finalization (one copy job of every staging table, then the state rows)
// and discard.

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/common/debug.h"
#include "core/sink/bq/sink.h"
#include "core/sink/bq/guard.h"
#include "core/wire/codec/parquet_mapping.h"
#include "platform/time_limit.h"

namespace quarry::sink::bigquery {
namespace {

// How long a copy job may take to end once cancelled.
constexpr std::chrono::seconds kCancelWait{120};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

double secs_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Maps a delivered type to the column type in the load schema. An unsigned 8-byte integer can
// reach 18446744073709551615, beyond INT64, and so becomes NUMERIC.
std::string_view bq_type_of(const Delivered& d) noexcept {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int: return d.bytes == 8 && d.is_unsigned ? "NUMERIC" : "INT64";
        case Tag::Float32:
        case Tag::Float64: return "FLOAT64";
        case Tag::Decimal: {
            // Precision 0 stands for an unbounded decimal.
            if (d.p == 0) return "BIGNUMERIC";
            // Digits before the point decide along with the scale. (38,9) leaves 29 and fits
            // NUMERIC; (20,10) leaves 10, but its scale needs BIGNUMERIC; (50,5) leaves 45 and
            // falls back to STRING, which keeps the digits. A scale above the precision leaves no
            // integer digits, hence the 0.
            const int digits = d.s > d.p ? 0 : d.p - d.s;
            if (digits <= 29 && d.s <= 9) return "NUMERIC";
            if (digits <= 38 && d.s <= 38) return "BIGNUMERIC";
            return "STRING";
        }
        case Tag::Bool: return "BOOL";
        case Tag::Date: return "DATE";
        case Tag::DateTime: return d.utc ? "TIMESTAMP" : "DATETIME";
        case Tag::Uuid:
        case Tag::Json:
        case Tag::Text: return "STRING";
        case Tag::Bytes: return "BYTES";
    }
    return "STRING";
}

Delivered bq_load_delivered(const ColumnPlan& c, const Delivered& d) noexcept {
    // The zero precision leads `bq_type_of` to BIGNUMERIC. Other columns delivered as floats, such
    // as `float8`, pass through and stay FLOAT64.
    if (d.tag == Delivered::Tag::Float64 && c.udt == "numeric") return Delivered::decimal(0, 0);
    return d;
}

void check_col_name(std::string_view name) {
    // The empty test comes first because `name[0]` is read in the same expression. The loop can
    // then start at 1, where digits are allowed as well.
    bool ok = !name.empty() && name.size() <= 300 && (is_letter(name[0]) || name[0] == '_');
    for (size_t i = 1; ok && i < name.size(); ++i) {
        const char c = name[i];
        ok = is_letter(c) || (c >= '0' && c <= '9') || c == '_';
    }
    if (!ok)
        throw Error::invalid_input("column name '" + std::string(name) +
                                   "' is not a valid BigQuery column name ([A-Za-z_][A-Za-z0-9_]*) — rename it at "
                                   "the source (sheet header / CSV header), or alias it in a source view (database "
                                   "sources)");
}

BqSink::BqSink(BqConn c, std::string t, std::string s, naming::RunId r)
    : conn(std::move(c)), table(std::move(t)), staging(std::move(s)), run(std::move(r)) {}

BqSink::~BqSink() = default;

// Settles the names and the lane order without any request. The qualifier is dropped once it has
// been checked, so `table` and the staging name hold only the bare table name.
std::unique_ptr<BqSink> BqSink::bind(BqConn conn, std::string_view dest_table, size_t workers, RowGroupSize row_group,
                                     const naming::RunId& run) {
    bq_ident("table", dest_table);
    std::string_view name = dest_table;
    // The split is at the last dot: "sales.orders" gives the qualifier "sales" and the name
    // "orders". The qualifier can only confirm the connection's dataset, never choose another.
    if (const size_t dot = dest_table.rfind('.'); dot != std::string_view::npos) {
        const std::string_view qualifier = dest_table.substr(0, dot);
        if (qualifier != conn.dataset)
            throw Error::invalid_input("dest_table qualifier '" + std::string(qualifier) +
                                       "' doesn't match the url dataset '" + conn.dataset +
                                       "' — the dataset comes from the url");
        name = dest_table.substr(dot + 1);
    }
    refuse_own_table(dest_table, name);
    std::string staging = naming::artifact_ident_run(name, naming::Artifact::Staging, kNameLimit, run);
    // The constructor is private, so `std::make_unique` cannot be used here.
    std::unique_ptr<BqSink> s(new BqSink(std::move(conn), std::string(name), std::move(staging), run));
    // Both dialects are accepted in either case; the worker count changes only which is listed
    // first, binary from 4 workers up.
    s->lanes_ = workers >= 4 ? std::vector{LaneDialect::BinaryCopy, LaneDialect::PgText}
                             : std::vector{LaneDialect::PgText, LaneDialect::BinaryCopy};
    s->row_group_ = row_group;
    s->debug_ = progress::debug_enabled();
    return s;
}

bool BqSink::lane_ok(const TablePlan& plan, LaneDialect dialect) const { return vetoed_cols(plan, dialect).empty(); }

// Names the columns the binary lane cannot carry; `lane_ok` is true when there are none. Text
// lanes veto nothing. A negative precision is treated as none given.
std::vector<std::string> BqSink::vetoed_cols(const TablePlan& plan, LaneDialect dialect) const {
    std::vector<std::string> out;
    if (dialect != LaneDialect::BinaryCopy) return out;
    for (const ColumnPlan& c : plan.columns) {
        const std::optional<uint32_t> p =
            c.p && *c.p >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(*c.p)) : std::nullopt;
        if (!wire::parquet_col_ok(c.udt, p)) out.push_back(c.name);
    }
    return out;
}

// Checks every column before `staged_` is asked to start, so a bad name or type is refused while
// there is no staging table to clean up. The schema and the encoder's types both come from the
// same `Delivered` value; changing one without the other would make files that do not match their
// load job.
void BqSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool /*durable*/,
                     const platform::CancelToken& cancel) {
    conn.ensure_dataset(cancel);
    const bool parquet = lane.dialect == LaneDialect::BinaryCopy;
    Json fields = Json::array();
    std::vector<std::string> cols;
    std::vector<Delivered> types;
    // Plan and lane columns are paired by position, and a surplus on either side is left out.
    const size_t n = std::min(plan.columns.size(), lane.cols.size());
    for (size_t i = 0; i < n; ++i) {
        const ColumnPlan& c = plan.columns[i];
        check_col_name(c.name);
        if (parquet) {
            const std::optional<uint32_t> p =
                c.p && *c.p >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(*c.p)) : std::nullopt;
            if (!wire::parquet_col_ok(c.udt, p))
                throw Error::invalid_input("column " + c.name + " has type " + c.udt +
                                           " — the binary lane can't decode it; cast it in a source view (e.g. " +
                                           c.name + "::text)");
        }
        const Delivered d = bq_load_delivered(c, lane.cols[i].delivered);
        fields.push_back({{"name", c.name}, {"type", std::string(bq_type_of(d))}, {"mode", "NULLABLE"}});
        cols.push_back(c.name);
        types.push_back(d);
    }
    // `cols_` and `parquet_` are set before the callback below, which reads `cols_`. The callback
    // moves `types` and `fields` away, so it can run only once for each `prepare`.
    cols_ = std::move(cols);
    parquet_ = parquet;

    staged_.prepare(
        *this, mode,
        [&] {
            // Stays empty when the plan has no cursor or the cursor is not among the loaded
            // columns; the loaders then track no watermark. Integers and decimals are marked for
            // numeric comparison. This must read `types` before they are moved below.
            cursor_.reset();
            if (plan.cursor) {
                for (size_t i = 0; i < cols_.size(); ++i) {
                    if (cols_[i] == *plan.cursor) {
                        const auto tag = types[i].tag;
                        cursor_ = std::pair{i, tag == Delivered::Tag::Int || tag == Delivered::Tag::Decimal};
                        break;
                    }
                }
            }
            types_ = std::move(types);
            // The template all loaders share. `tableId` is null until each loader writes its own
            // table into its copy. WRITE_APPEND lets the several files of one lane add up in that
            // table, and `maxBadRecords` 0 makes a single bad row fail the job. The null marker is
            // set only for one-column CSV, the same condition `loader` passes to the encoder as
            // `single_col`; the two must stay in step.
            Json load = {
                {"destinationTable", {{"projectId", conn.project}, {"datasetId", conn.dataset}, {"tableId", nullptr}}},
                {"schema", {{"fields", std::move(fields)}}},
                {"createDisposition", "CREATE_IF_NEEDED"},
                {"sourceFormat", parquet ? "PARQUET" : "CSV"},
                {"nullMarker", !parquet && cols_.size() == 1 ? Json("\\N") : Json(nullptr)},
                {"allowQuotedNewlines", !parquet},
                {"writeDisposition", "WRITE_APPEND"},
                {"maxBadRecords", 0}};
            job_template_ = {{"configuration", {{"load", std::move(load)}}}};
        },
        cancel);
}

std::unique_ptr<Loader> BqSink::loader(const platform::CancelToken& /*cancel*/) {
    // The atomic counter gives loaders opened at the same time different tables: with the staging
    // name `x` they use `x_0`, `x_1` and so on. All of them report to the same `shared_`.
    const uint64_t n = next_loader_.fetch_add(1);
    FileSetup file;
    file.cols = cols_;
    file.types = types_;
    file.parquet = parquet_;
    file.single_col = !parquet_ && cols_.size() == 1;
    file.cursor = cursor_;
    file.row_group = row_group_;
    file.target = wire::ParquetTarget{"BigQuery"};
    LoaderSetup setup{conn, job_template_, staging + "_" + std::to_string(n), shared_, std::move(file), debug_};
    return open_loader(std::move(setup));
}

std::unique_ptr<guard::GuardStore> BqSink::guard() const { return std::make_unique<BqGuard>(conn); }

void BqSink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void BqSink::drop_staging(const platform::CancelToken& cancel) {
    // Every staging table is tried, the first failure reported.
    std::optional<Error> first;
    for (const std::string& name : stagings()) {
        try {
            conn.table_delete(name, cancel);
        } catch (const Error& e) {
            if (!first) first = e;
        }
    }
    if (first) throw *first;
}

// `staged_` runs the finalization and calls back into this class for its steps, such as `publish`
// and `drop_unpublished`.
void BqSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

// Returns a copy, so callers can send one delete per name without holding the lock that the
// loaders need.
std::vector<std::string> BqSink::stagings() const {
    std::lock_guard lock(shared_->mu);
    return shared_->registry;
}

void BqSink::drop_unpublished(const platform::CancelToken& cancel) {
    // A genuinely empty source publishes nothing: the final table stays as it was.
    for (const std::string& name : stagings()) conn.table_delete(name, cancel);
}

// Puts the staged rows into the final table, then deletes the staging tables, then writes state.
// The order matters: the copy reads the staging tables, and a watermark recorded before the rows
// were in place would make a later run skip them.
void BqSink::publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    const std::vector<std::string> names = stagings();
    const auto drop_all = [&] {
        for (const std::string& name : names) conn.table_delete(name, cancel);
    };
    std::optional<std::string> wm;
    {
        std::lock_guard lock(shared_->mu);
        wm = shared_->watermark;
    }
    const auto start = std::chrono::steady_clock::now();
    switch (mode) {
        case Mode::Replace:
            if (names.empty()) {
                // An empty source inside a larger run (a change-capture
                // bootstrap) still leaves its table, empty and typed: a copy
                // job of no tables cannot make it, a load of no rows can.
                NdjsonLoad empty;
                empty.table = table;
                empty.write = "WRITE_TRUNCATE";
                // The schema comes from the template that `prepare` built, so the empty table has
                // the same column types a loaded one would.
                empty.fields = job_template_["configuration"]["load"]["schema"]["fields"];
                empty.label = "bigquery load";
                load_rows(conn, empty, std::string(), cancel);
            } else {
                // A single copy job takes every staging table as a source. With WRITE_TRUNCATE,
                // one job per table would leave only the rows of the last.
                copy_stagings_into_final(names, "WRITE_TRUNCATE", cancel);
            }
            if (debug_) std::fprintf(stderr, "[bq finalize] copy=%.1fs\n", secs_since(start));
            drop_all();
            write_barrier_and_state(rows, wm, cancel);
            if (debug_) std::fprintf(stderr, "[bq finalize] total=%.1fs\n", secs_since(start));
            return;
        case Mode::Append:
            copy_stagings_into_final(names, "WRITE_APPEND", cancel);
            drop_all();
            write_state(rows, wm, cancel);
            return;
        case Mode::Merge: throw Error::invalid_input("merge is not supported for BigQuery destinations yet");
        case Mode::LogBased:
            throw Error::transfer(
                "log_based reached the BigQuery bulk sink — the CDC path is logbased::dest_bq (internal invariant "
                "broken)");
    }
}

// Starts one copy job and returns only when it has succeeded. An insert whose outcome is unknown
// is settled by looking the job up under its id: found, it is waited for; absent, the same body is
// sent once more.
void BqSink::copy_stagings_into_final(const std::vector<std::string>& names, std::string_view disposition,
                                      const platform::CancelToken& cancel) const {
    Json sources = Json::array();
    for (const std::string& name : names)
        sources.push_back({{"projectId", conn.project}, {"datasetId", conn.dataset}, {"tableId", name}});
    // The id is the engine's, so a resent insert or a lookup after a lost
    // answer finds this copy and never starts a second one.
    const std::string job_id = mint_job_id();
    const std::string location = conn.job_location(cancel);
    const Json body = {
        {"jobReference", {{"projectId", conn.project}, {"jobId", job_id}, {"location", location}}},
        {"configuration",
         {{"copy",
           {{"sourceTables", std::move(sources)},
            {"destinationTable", {{"projectId", conn.project}, {"datasetId", conn.dataset}, {"tableId", table}}},
            {"writeDisposition", std::string(disposition)},
            {"createDisposition", "CREATE_IF_NEEDED"}}}}}};
    const std::string job_url = conn.project_url() + "/jobs/" + url_part(job_id) + "?location=" + url_part(location);

    // From the insert on, a failure (of the request, of the wait, or a
    // cancel) ends the job before it is reported: a copy that lands after
    // the run failed would publish rows that nothing accounts for.
    const auto end_job = [&] {
        // The clean-up requests get a token of their own, limited by `kCancelWait`, because
        // `cancel` may already be set when this runs.
        const platform::CleanupToken cleanup(cancel, kCancelWait);
        try {
            (void)conn.api("POST",
                           conn.project_url() + "/jobs/" + url_part(job_id) + "/cancel?location=" + url_part(location),
                           nullptr, cleanup.token());
        } catch (const Error&) {
            // No such job (the insert never took), or the answer was lost: the wait below tells.
        }
        // The cancel call only asks for an end; polling waits until the job has in fact stopped.
        // Failures are swallowed so that the caller's error is the one reported.
        try {
            (void)conn.poll(job_id, location, cleanup.token());
        } catch (const Error&) {
        }
    };

    try {
        (void)conn.api("POST", conn.project_url() + "/jobs", &body, cancel);
    } catch (const Error& e) {
        // A cancel can interrupt the request after BigQuery has accepted it, so the job is ended
        // although no answer was seen.
        if (cancel.cancelled()) {
            end_job();
            throw;
        }
        // A refusal of the request itself (a 4xx other than 409) made no job.
        if (const auto* refused = dynamic_cast<const BqStatusError*>(&e);
            refused != nullptr && refused->status() >= 400 && refused->status() < 500 && refused->status() != 409)
            throw;
        // The answer did not come back (a dropped connection, a 5xx) or says
        // the id is taken: BigQuery may hold the job all the same. Its own
        // record decides.
        std::optional<Json> found;
        try {
            // For a 409 or a lost answer there are three outcomes: the lookup fails, and the job
            // is ended and the insert's error reported; nothing is found, and the insert is
            // resent; or a job is found and must be this copy.
            found = conn.api_opt("GET", job_url, nullptr, cancel);
        } catch (const Error&) {
            end_job();
            throw e;
        }
        if (!found) {
            // Not there: the insert never took, and sending it again is safe.
            try {
                (void)conn.api("POST", conn.project_url() + "/jobs", &body, cancel);
            } catch (const Error&) {
                end_job();
                throw;
            }
        } else if (!same_copy(*found)) {
            throw Error::transfer("bigquery job id " + job_id + " belongs to another job");
        }
    }
    JobResult r = conn.poll(job_id, location, cancel);
    const auto* err = std::get_if<ScriptErr>(&r);
    if (err == nullptr) return;
    // An error can mean that the job failed or merely that the wait broke off. Only in the second
    // case may it still be running and need ending.
    if (!err->ended) end_job();
    if (cancel.cancelled()) throw Error::cancelled(err->message);
    throw Error::transfer(err->message);
}

// Compares the destination table and dataset, not the sources. A job of another kind has no `copy`
// section and so gives false.
bool BqSink::same_copy(const Json& job) const {
    const Json* dest = json_at(job, {"configuration", "copy", "destinationTable"});
    const Json* id = dest == nullptr ? nullptr : json_at(*dest, {"tableId"});
    const Json* ds = dest == nullptr ? nullptr : json_at(*dest, {"datasetId"});
    return id != nullptr && id->is_string() && *id == table && ds != nullptr && ds->is_string() && *ds == conn.dataset;
}

void BqSink::write_barrier_and_state(uint64_t rows, const std::optional<std::string>& wm,
                                     const platform::CancelToken& cancel) const {
    const bool has_state = conn.table_get(kStateTable, cancel).has_value();
    // With no state table there are no old rows to shut out, and without a source id there is none
    // to add, so the table is not created for nothing.
    if (!has_state && !source_id_) return;
    StateTable::create(conn, cancel);
    std::vector<StateWrite> writes = {state_write("*", std::nullopt, "replace-barrier", 0)};
    // Readers count only rows after the newest barrier, so the barrier must come before this run's
    // own row or it would hide that too. Without a watermark the barrier goes in alone, and
    // earlier watermarks stop counting.
    writes.back().before = true;
    if (source_id_ && wm) writes.push_back(state_write(*source_id_, wm, mode_label_, rows));
    StateTable::of(conn).append(conn, writes, cancel);
}

void BqSink::write_state(uint64_t rows, const std::optional<std::string>& wm,
                         const platform::CancelToken& cancel) const {
    // Both a watermark and a source id are needed for a row worth reading back. No barrier is
    // written here: an append keeps the existing rows, so the state of other sources must go on
    // counting.
    if (!wm || !source_id_) return;
    StateTable::create(conn, cancel);
    const StateWrite write = state_write(*source_id_, wm, mode_label_, rows);
    StateTable::of(conn).append(conn, std::span(&write, 1), cancel);
}

}  // namespace quarry::sink::bigquery
