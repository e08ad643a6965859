#include "core/api/read_impl.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/common/run_context.h"
#include "core/common/sql_clause.h"
#include "core/common/debug.h"
#include "core/common/scheme.h"
#include "core/common/stderr.h"
#include "core/common/cgroup.h"
#include "core/pipeline/knobs.h"
#include "core/lane/pipe.h"
#include "core/source/source.h"
#include "platform/task.h"

namespace quarry::read_impl {

namespace {

using wire::arrowcol::ArrowBatch;
using wire::arrowcol::ColumnKind;
using wire::arrowcol::Kind;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kTuneBelow = 512 * kMiB;
constexpr int kMmapThreshold = 64 << 20;
constexpr size_t kMaxFitPipes = 8;
constexpr uint64_t kSpansPerPipe = 6;
constexpr uint64_t kSmallMemory = 128 * kMiB;
constexpr uint64_t kDefaultTarget = 16 * kMiB;
constexpr uint64_t kBatchReserve = 56 * kMiB;
constexpr uint64_t kTargetFloor = 1 * kMiB;
constexpr uint64_t kTargetCeiling = 32 * kMiB;

uint64_t read_default_parallel(uint64_t cpus) { return std::clamp<uint64_t>(cpus / 2, 4, 8); }

constexpr pipeline::RoutePolicy kReadPolicy{read_default_parallel, kSpansPerPipe, UINT64_MAX};
// Per pipe: 22 MiB (a builder's columns, one sealed batch waiting, the
// connection's buffers) after 16 MiB for the process.
constexpr pipeline::FitModel kReadFit{16 * kMiB, 0, 22 * kMiB, 0, 0};

Error refused_filter(std::string_view what) {
    return Error::invalid_input("read: push_where is refused — it holds " + std::string(what) +
                                "; pass one condition, as in a WHERE clause");
}

std::optional<uint64_t> positive_u64(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
}

}  // namespace

const ReadSourceOps& read_source(std::string_view src) {
    const scheme::Record* record = scheme::of_url(src);
    if (record != nullptr && record->read_source != nullptr) return *record->read_source;
    std::vector<std::string> read;
    for (const scheme::Record* r : scheme::listed([](const scheme::Record& r) { return r.read_source != nullptr; })) {
        read.push_back(std::string(r->name) + "://");
    }
    throw Error::invalid_input("read: unsupported source scheme '" + std::string(scheme::url_scheme(src)) + "' — " +
                               scheme::spoken(read, "and") + " today");
}

ReadDialect read_dialect(std::string_view src) { return read_source(src).filter; }

void check_push_where(std::string_view s, ReadDialect dialect) {
    if (const auto what = sql_clause::hazard(s, dialect)) throw refused_filter(*what);
}

Derived derive_fields(TablePlan& plan, Lane& lane, const ReadSourceOps& ops, bool rewrite) {
    Derived out;
    const size_t n = std::min(plan.columns.size(), lane.cols.size());
    for (size_t i = 0; i < n; ++i) {
        LaneCol& lc = lane.cols[i];
        const Delivered& d = lc.delivered;
        ColumnKind k{Kind::Text, 0, 0};
        bool fallback = false;
        switch (d.tag) {
            case Delivered::Tag::Int:
                k.kind = d.bytes == 1 || d.bytes == 2 ? Kind::Int16 : d.bytes == 4 ? Kind::Int32 : Kind::Int64;
                break;
            case Delivered::Tag::Float32: k.kind = Kind::Float32; break;
            case Delivered::Tag::Float64:
                // A numeric without a declared precision (or one too wide)
                // holds values no float or decimal keeps whole: its exact text.
                k.kind = Kind::Float64;
                fallback = ops.numeric_as_text != nullptr && ops.numeric_as_text(plan.columns[i]);
                break;
            case Delivered::Tag::Bool: k.kind = Kind::Bool; break;
            case Delivered::Tag::Decimal: {
                // A scale above the precision (numeric(3,5) holds 0.00123)
                // widens the precision, so no digit is cut off.
                const uint16_t width = std::max(d.p, d.s);
                if (d.p >= 1 && width <= 38) {
                    k = {Kind::Decimal, static_cast<uint8_t>(width), static_cast<int8_t>(d.s)};
                } else {
                    fallback = true;  // no decimal128 holds it: its exact text
                }
                break;
            }
            case Delivered::Tag::Date: k.kind = Kind::Date; break;
            case Delivered::Tag::DateTime: k.kind = d.utc ? Kind::TimestampUtc : Kind::Timestamp; break;
            case Delivered::Tag::Text: k.kind = Kind::Text; break;
            case Delivered::Tag::Bytes: k.kind = Kind::Binary; break;
            case Delivered::Tag::Uuid:
            case Delivered::Tag::Json: fallback = true; break;
        }
        if (fallback) k = {Kind::Text, 0, 0};
        // The binary lane selects columns as they are; where the server's
        // form is not the one the kind decodes, the read asks for the text.
        const bool asked = fallback || (d.tag == Delivered::Tag::Text && ops.text_asked != nullptr &&
                                        ops.text_asked(plan.columns[i]));
        if (rewrite && asked) {
            ops.ask_text(plan.columns[i], lc);
            lc.delivered = Delivered::of(Delivered::Tag::Text);
        }
        out.kinds.push_back(k);
        // A MySQL zero date reads as NULL, whatever the column declares.
        const bool nullable = plan.columns[i].nullable || plan.columns[i].zero_dates;
        out.fields.push_back({plan.columns[i].name, nullable, k.kind, k.precision, k.scale});
    }
    return out;
}

void select_columns(TablePlan& plan, Lane& lane, const std::vector<std::string>& wanted, std::string_view table) {
    std::vector<ColumnPlan> cols;
    std::vector<LaneCol> lane_cols;
    for (const std::string& name : wanted) {
        const auto it =
            std::find_if(plan.columns.begin(), plan.columns.end(), [&](const ColumnPlan& c) { return c.name == name; });
        if (it == plan.columns.end()) {
            std::string names;
            for (const ColumnPlan& c : plan.columns) names += (names.empty() ? "" : ", ") + c.name;
            throw Error::invalid_input("read: column '" + name + "' is not in " + std::string(table) +
                                       " (columns: " + names + ")");
        }
        const auto pos = static_cast<size_t>(it - plan.columns.begin());
        cols.push_back(*it);
        lane_cols.push_back(lane.cols.at(pos));
    }
    plan.columns = std::move(cols);
    lane.cols = std::move(lane_cols);
}

BatchSizing batch_sizing(std::optional<uint64_t> batch_bytes, std::optional<uint64_t> mem_limit, uint64_t lanes,
                         const char* env) {
    return batch_sizing(batch_bytes, mem_limit, lanes, batch_bytes_setting(env));
}

std::optional<uint64_t> batch_bytes_setting(const char* text) { return positive_u64(text); }

BatchSizing batch_sizing(std::optional<uint64_t> batch_bytes, std::optional<uint64_t> mem_limit, uint64_t lanes,
                         std::optional<uint64_t> setting) {
    if (batch_bytes) return {std::max<uint64_t>(*batch_bytes, 1), 1};
    const uint64_t capacity = mem_limit && *mem_limit < kSmallMemory ? 1 : 2;
    if (setting) return {*setting, capacity};
    if (!mem_limit) return {kDefaultTarget, capacity};
    const uint64_t room = *mem_limit > kBatchReserve ? *mem_limit - kBatchReserve : 0;
    const uint64_t target = room / ((lanes + capacity) * 4 + 4);
    return {std::clamp(target, kTargetFloor, kTargetCeiling), capacity};
}

size_t fit_pipes(uint64_t chunk, uint64_t mem_limit) {
    return pipeline::fit(kMaxFitPipes, chunk, mem_limit, kReadFit).pipes;
}

void tune_allocator() {
    static std::once_flag once;
    std::call_once(once, [] { (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold); });
}

// ---- the loader ----

ArrowLoader::ArrowLoader(std::vector<ColumnKind> kinds, uint64_t target, platform::Sender<read::BatchItem> tx)
    : builder_(std::move(kinds), target), tx_(std::move(tx)) {}

void ArrowLoader::deliver(ArrowBatch batch, const platform::CancelToken& cancel) {
    if (tx_.send(read::BatchItem(std::move(batch)), cancel) != platform::QueueStatus::Ok) {
        throw Error::transfer("read cancelled by consumer");
    }
}

void ArrowLoader::send_ready(const platform::CancelToken& cancel) {
    if (std::optional<ArrowBatch> ready = builder_.take_ready()) deliver(std::move(*ready), cancel);
}

void ArrowLoader::send(std::string buf, const platform::CancelToken& cancel) {
    builder_.push(buf);
    spare_ = std::move(buf);
    send_ready(cancel);
}

sink::FramedAnswer ArrowLoader::send_framed(std::span<const uint8_t> frames, const platform::CancelToken& cancel) {
    const sink::FramedAnswer answer = builder_.push_framed(frames);
    send_ready(cancel);
    return answer;
}

std::optional<std::string> ArrowLoader::spare_buffer() { return std::exchange(spare_, std::nullopt); }

uint64_t ArrowLoader::finish(const platform::CancelToken& cancel) {
    if (!builder_.input_complete()) throw Error::transfer("pg binary COPY: stream ended without the trailer");
    if (builder_.rows_pending() > 0) deliver(builder_.seal(), cancel);
    return builder_.rows_sealed();
}

Error ArrowLoader::abort(Error reason) { return reason; }

// ---- start ----

read::ReadHandle start(std::string_view src_url, std::string_view table, const read::ReadOptions& opts,
                       const platform::CancelToken& cancel) {
    const std::string src = scheme::normalized_url(src_url);
    const std::optional<uint64_t> first_limit = mem_limit_bytes();
    if (!(first_limit && *first_limit < kTuneBelow)) tune_allocator();
    if (opts.query) {
        throw Error::invalid_input("read: query= lands next — pass table= (and optionally cursor=) today");
    }
    const ReadSourceOps& ops = read_source(src);
    TransferOptions topts;
    topts.parallel = opts.parallel;
    topts.cursor = opts.cursor;
    const pipeline::Knobs knobs = pipeline::knobs(topts, kReadPolicy, pipeline::MemModel{});
    size_t pipes = knobs.pipes;
    if (!opts.parallel) {
        if (const std::optional<uint64_t> limit = mem_limit_bytes()) {
            pipes = fit_pipes(knobs.chunk_bytes, *limit);
        }
    }
    if (opts.push_where) check_push_where(*opts.push_where, ops.filter);

    const uint32_t pool_size = static_cast<uint32_t>(std::min<size_t>(pipes + 1, UINT32_MAX));
    std::unique_ptr<source::Source> source = ops.connect(src, pool_size, cancel);
    TablePlan plan = source->probe(table, cancel);
    plan.cursor = opts.cursor ? opts.cursor : plan.single_int_pk();
    Lane lane = source->plan_lane(plan, LaneDialect::BinaryCopy);
    lane.framed = ops.framed_lanes;
    lane.filter = opts.push_where;
    if (opts.columns) select_columns(plan, lane, *opts.columns, table);
    Derived derived = derive_fields(plan, lane, ops, true);
    std::vector<std::string> stmts =
        source->span_stmts(table, plan, lane, pipes >= 2 ? kSpansPerPipe * pipes : 1, std::nullopt, cancel);
    const uint64_t lanes = std::max<uint64_t>(1, std::min<uint64_t>(stmts.size(), pipes));
    const BatchSizing sizing =
        batch_sizing(opts.batch_bytes, mem_limit_bytes(), lanes, run_context::settings().batch_bytes);

    auto [tx, rx] = platform::channel<read::BatchItem>(static_cast<size_t>(sizing.capacity));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // QUARRY_MY_ARROW=0 sends the worker-built cells through the loader too.
    if (ops.worker_lanes != nullptr && !run_context::settings().my_arrow_off) {
        platform::Task<void> task = platform::Task<void>::spawn(
            [source = std::move(source), plan = std::move(plan), stmts = std::move(stmts), kinds = derived.kinds,
             tx = std::move(tx), done, lanes, run = ops.worker_lanes,
             target = sizing.target](const platform::CancelToken& token) mutable {
                std::optional<Error> failure;
                try {
                    (void)run(*source, plan, std::move(stmts), kinds, target, lanes, tx, token);
                } catch (const Error& e) {
                    failure = e;
                } catch (const std::exception& e) {
                    failure = Error::transfer("worker panicked: " + std::string(e.what()));
                }
                if (token.cancelled()) return;
                if (failure) (void)tx.send(read::BatchItem(std::move(*failure)), token);
                done->store(true);
                tx.close();
                source.reset();
            });
        return read::ReadHandle(std::move(derived.fields), std::move(rx), std::move(task), std::move(done));
    }

    std::vector<std::unique_ptr<sink::Loader>> loaders;
    for (uint64_t i = 0; i < lanes; ++i) {
        loaders.push_back(std::make_unique<ArrowLoader>(derived.kinds, sizing.target, tx));
    }
    const uint64_t chunk = knobs.chunk_bytes;
    platform::Task<void> task = platform::Task<void>::spawn([source = std::move(source), plan = std::move(plan),
                                                             lane = std::move(lane), stmts = std::move(stmts),
                                                             loaders = std::move(loaders), tx = std::move(tx), done,
                                                             chunk](const platform::CancelToken& token) mutable {
        std::optional<Error> failure;
        try {
            (void)source->run_workers(plan, lane, std::move(stmts), Pipes::for_read(std::move(loaders)), chunk, token);
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = Error::transfer("worker panicked: " + std::string(e.what()));
        }
        // A cancelled read reports nothing and never counts as complete.
        if (token.cancelled()) return;
        if (failure) (void)tx.send(read::BatchItem(std::move(*failure)), token);
        done->store(true);
        tx.close();
        source.reset();
    });
    return read::ReadHandle(std::move(derived.fields), std::move(rx), std::move(task), std::move(done));
}

}  // namespace quarry::read_impl
