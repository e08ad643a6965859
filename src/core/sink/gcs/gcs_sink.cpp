#include "core/sink/gcs/gcs_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/sink/file_columns.h"
#include "core/sink/object_keys.h"
#include "core/sink/resumable_file.h"
#include "core/wire/codec/csvout.h"
#include "platform/time_limit.h"

namespace quarry::sink::gcs {
namespace {

constexpr size_t kNameLimit = 1024;
// How long the cancellation of an aborted lane's upload may take.
constexpr std::chrono::seconds kCancelWait{60};

// "{folder}part-{n:05}.{ext}".
std::string part_name(std::string_view folder, uint64_t n, std::string_view ext) {
    char digits[24];
    const int len = std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(n));
    return std::string(folder) + "part-" + std::string(digits, static_cast<size_t>(len)) + "." + std::string(ext);
}

// One lane: its part object streamed into the run folder through one
// resumable upload. A lane without rows still stores a valid, empty file.
class GcsLoader final : public Loader {
public:
    GcsLoader(GcsConn conn, std::string session, FileSetup setup, std::shared_ptr<std::atomic<uint64_t>> stored)
        : conn_(std::move(conn)), session_(std::move(session)), file_(std::move(setup)), stored_(std::move(stored)) {}

    void send(std::string buf, const platform::CancelToken& cancel) override {
        rows_ += file_.send(std::move(buf), [&](FileChunk c) { put(c, cancel); });
    }
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override {
        rows_ += file_.end_lines();
        put(file_.seal(), cancel);
        stored_->fetch_add(1);
        return rows_;
    }
    [[nodiscard]] Error abort(Error reason) override {
        const platform::TimeLimit limit(kCancelWait);
        conn_.cancel_upload(session_, limit.token());
        return reason;
    }

private:
    void put(const FileChunk& c, const platform::CancelToken& cancel) {
        conn_.put_chunk(session_, c.offset, c.bytes, c.total.has_value(), c.total.value_or(0), cancel);
    }

    GcsConn conn_;
    std::string session_;
    ResumableFile file_;
    std::shared_ptr<std::atomic<uint64_t>> stored_;
    uint64_t rows_ = 0;
};

}  // namespace

GcsSink::GcsSink(GcsConn conn, std::string table, naming::RunId run, RowGroupSize row_group)
    : conn_(std::move(conn)), table_(std::move(table)), run_(std::move(run)), row_group_(row_group) {
    const auto [head, suffix] = naming::artifact_match(table_, naming::Artifact::Staging, kNameLimit);
    staging_dir_ = conn_.prefix() + head + std::string(suffix) + "/";
    run_dir_ = staging_dir_ + run_.token + "/";
    table_dir_ = conn_.prefix() + table_ + "/";
    csv_object_ = conn_.prefix() + table_ + ".csv.gz";
}

std::unique_ptr<GcsSink> GcsSink::bind(GcsConn conn, std::string_view dest_table, uint64_t pipes,
                                       RowGroupSize row_group, const naming::RunId& run) {
    if (conn.format() == Format::Csv && pipes >= kComposeLimit)
        throw Error::invalid_input("format=csv supports at most " + std::to_string(kComposeLimit - 1) +
                                   " pipes (GCS composes header + one part per pipe, 32-object limit) — lower "
                                   "parallel or use format=parquet");
    return std::unique_ptr<GcsSink>(new GcsSink(std::move(conn), object_table_name(dest_table), run, row_group));
}

std::vector<LaneDialect> GcsSink::accepts() const {
    return {parquet() ? LaneDialect::BinaryCopy : LaneDialect::PgText};
}

void GcsSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool /*durable*/,
                      const platform::CancelToken& cancel) {
    if (!parquet() && plan.columns.size() == 1 && plan.columns[0].nullable)
        throw Error::invalid_input("single nullable column '" + plan.columns[0].name +
                                   "' can't round-trip through CSV (a NULL row is a blank line, dropped by CSV "
                                   "readers) — use format=parquet, or a NOT NULL source column");
    FileColumns cols = file_columns(plan, lane, parquet(), " or use format=csv");
    columns_ = std::move(cols.names);
    kinds_ = std::move(cols.kinds);
    single_col_ = plan.columns.size() == 1;
    // From the announcement on, a failure leaves the marker for release_lock
    // to give back. A CSV run stores its header line first; the lanes store
    // the parts.
    staged_.prepare(
        *this, mode,
        [&] {
            if (parquet()) return;
            std::string line;
            for (size_t i = 0; i < plan.columns.size(); ++i) {
                if (i > 0) line += ',';
                wire::csvout::csv_quote_into(plan.columns[i].name, line);
            }
            line += '\n';
            FileSetup setup;
            ResumableFile header(std::move(setup));
            header.put_text(line);
            const FileChunk whole = header.seal();
            conn_.simple_upload(header_name(), {reinterpret_cast<const char*>(whole.bytes.data()), whole.bytes.size()},
                                cancel);
        },
        cancel);
}

std::unique_ptr<Loader> GcsSink::loader(const platform::CancelToken& cancel) {
    const uint64_t n = next_part_.fetch_add(1);
    std::string session = conn_.begin_resumable(part_name(run_dir_, n, parquet() ? "parquet" : "csv.gz"), cancel);
    FileSetup setup;
    setup.cols = columns_;
    setup.types = kinds_;
    setup.parquet = parquet();
    setup.single_col = single_col_;
    setup.row_group = row_group_;
    return std::make_unique<GcsLoader>(conn_.clone(), std::move(session), std::move(setup), stored_);
}

void GcsSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void GcsSink::drop_unpublished(const platform::CancelToken& cancel) {
    // Nothing to publish: the table's objects stay as they were.
    for (const std::string& name : conn_.list(run_dir_, cancel)) conn_.remove(name, cancel);
}

void GcsSink::publish(uint64_t /*rows*/, Mode /*mode*/, const platform::CancelToken& cancel) {
    std::vector<std::string> staged = conn_.list(run_dir_, cancel);
    std::sort(staged.begin(), staged.end());
    // A listing that misses a lane's part would publish a part of the rows
    // and delete the earlier run's objects.
    const bool header = std::find(staged.begin(), staged.end(), header_name()) != staged.end();
    const uint64_t parts = staged.size() - (header ? 1 : 0);
    if (parts != stored_->load() || header == parquet())
        throw Error::transfer("gcs: the run folder lists " + std::to_string(parts) + " parts but " +
                              std::to_string(stored_->load()) + " lanes finished — nothing was published");
    if (parquet()) {
        publish_parquet(staged, cancel);
    } else {
        publish_csv(staged, cancel);
    }
}

void GcsSink::publish_parquet(const std::vector<std::string>& staged, const platform::CancelToken& cancel) {
    // Taken before any copy, so the new parts are told from the old ones.
    const std::vector<std::string> before = conn_.list(table_dir_, cancel);
    std::vector<std::string> written;
    written.reserve(staged.size());
    for (size_t i = 0; i < staged.size(); ++i) {
        std::string target = part_name(table_dir_, i, "parquet");
        conn_.rewrite(staged[i], target, cancel);
        written.push_back(std::move(target));
    }
    // Published: what follows only tidies, and its failures are left for
    // the next run.
    for (const std::string& name : stale_parts(before, table_dir_, written)) {
        try {
            conn_.remove(name, cancel);
        } catch (const Error&) {
        }
    }
    for (const std::string& name : staged) {
        try {
            conn_.remove(name, cancel);
        } catch (const Error&) {
        }
    }
    try {
        conn_.remove(csv_object_, cancel);
    } catch (const Error&) {
    }
}

void GcsSink::publish_csv(const std::vector<std::string>& staged, const platform::CancelToken& cancel) {
    if (staged.size() > kComposeLimit)
        throw Error::transfer("gcs compose: " + std::to_string(staged.size()) + " parts exceeds the " +
                              std::to_string(kComposeLimit) + "-object limit — lower parallel");
    conn_.compose(staged, csv_object_, cancel);
    for (const std::string& name : staged) {
        try {
            conn_.remove(name, cancel);
        } catch (const Error&) {
        }
    }
    try {
        const std::vector<std::string> listed = conn_.list(table_dir_, cancel);
        for (const std::string& name : stale_parts(listed, table_dir_, {})) {
            try {
                conn_.remove(name, cancel);
            } catch (const Error&) {
            }
        }
    } catch (const Error&) {
    }
}

void GcsSink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void GcsSink::drop_staging(const platform::CancelToken& cancel) {
    const std::vector<std::string> staged = conn_.list(run_dir_, cancel);
    std::optional<Error> first;
    for (const std::string& name : staged) {
        try {
            conn_.remove(name, cancel);
        } catch (const Error& e) {
            if (!first) first = e;
        }
    }
    if (first) throw *first;
}

}  // namespace quarry::sink::gcs
