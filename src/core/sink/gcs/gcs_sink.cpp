#include "core/sink/gcs/gcs_sink.h"

#include <chrono>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/sink/file_columns.h"
#include "core/sink/gcs/gcs_guard.h"
#include "core/sink/object_keys.h"
#include "core/sink/resumable_file.h"
#include "core/wire/codec/csvout.h"
#include "platform/time_limit.h"

namespace quarry::sink::gcs {
namespace {

// How long the cancellation of an aborted lane's upload may take.
constexpr std::chrono::seconds kCancelWait{60};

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
    : ObjectSink(Setup{.scheme = "gcs",
                       .bucket = conn.bucket(),
                       .prefix = conn.prefix(),
                       .table = table,
                       .run = std::move(run),
                       .store = std::make_unique<GcsObjects>(conn.clone()),
                       .run_folder = run_folder_text,
                       .form = conn.format() == Format::Parquet ? ObjectForm::Parts : ObjectForm::OneObject,
                       .one_object = conn.prefix() + table + ".csv.gz",
                       .staged_extra = conn.format() == Format::Parquet ? 0u : 1u}),
      conn_(std::move(conn)),
      row_group_(row_group) {}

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
    // The csv form takes the PG text lane alone.
    FileColumns cols = file_columns(plan, lane, parquet(), plan.gives_pg_text ? " or use format=csv" : "");
    columns_ = std::move(cols.names);
    kinds_ = std::move(cols.kinds);
    single_col_ = plan.columns.size() == 1;
    // From the announcement on, a failure leaves the marker for release_lock
    // to give back. A CSV run stores its header line first; the lanes store
    // the parts.
    stage(
        mode,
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
    std::string session = conn_.begin_resumable(part_key(run_dir(), n, parquet() ? "parquet" : "csv.gz"), cancel);
    FileSetup setup;
    setup.cols = columns_;
    setup.types = kinds_;
    setup.parquet = parquet();
    setup.single_col = single_col_;
    setup.row_group = row_group_;
    setup.target = wire::ParquetTarget{"Cloud Storage"};
    return std::make_unique<GcsLoader>(conn_.clone(), std::move(session), std::move(setup), stored());
}

}  // namespace quarry::sink::gcs
