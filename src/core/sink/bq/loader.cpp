// The loader of one lane into BigQuery.
//
// The lane's rows become files (Parquet, or one gzip member of CSV each);
// each file streams through a resumable upload whose last chunk starts a
// load job into the loader's own staging table. The encoding and the chunks
// are sink::ResumableFile's. Load jobs run in
// watcher tasks while later files are encoded; `finish` joins them and
// refuses unless BigQuery landed exactly the rows that were sent.

#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>

#include "core/common/progress.h"
#include "core/net/json_answer.h"
#include "core/net/resumable.h"
#include "core/net/shown.h"
#include "core/sink/bq/sink.h"
#include "core/sink/resumable_file.h"
#include "platform/task.h"
#include "platform/time_limit.h"

namespace quarry::sink::bigquery {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kSealBytes = 100663296;    // 96 MiB
constexpr uint64_t kSealOldBytes = 12582912;  // 12 MiB ...
constexpr std::chrono::seconds kSealAge{6};   // ... once the file is this old
// How long the clean-up of an aborted loader may take for each job and the upload.
constexpr std::chrono::seconds kQuiesceWait{60};

// A job record without `outputRows` counts as 0 landed rows, so for a file that had rows the
// comparison in the watcher task fails instead of passing unnoticed.
uint64_t output_rows(const Json& job) {
    return json_count(json_at(job, {"statistics", "load", "outputRows"})).value_or(0);
}

// Tab and the bytes 32 to 126 pass. CR, LF and bytes from 128 up are refused whether `char` is
// signed or not, so a URL that passes cannot break a header or request line.
bool visible_ascii(std::string_view s) {
    for (const char c : s)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

double secs(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A started load job and the task that waits for it. The id and location are kept beside the task
// because `quiesce` needs them to cancel the job on the server after the task has been given up.
struct PendingJob {
    std::string job_id;
    std::optional<std::string> location;
    platform::Task<uint64_t> task;
};

// Turns one lane into a series of files, each with its own upload session and load job, all
// appending to one staging table. `upload_url_`, `file_rows_` and `file_started_` belong to the
// file being written and are reset around each seal; `jobs_`, `total_rows_` and the two flags last
// as long as the loader. `send` may run many times, then `finish` or `abort` ends the lane.
class BqLoader final : public Loader {
public:
    // `file_` is built from `s_.file`, so `s_` must stay declared before it. The table name goes
    // into this loader's own copy of the configuration, which every session then sends as its
    // request body.
    explicit BqLoader(LoaderSetup s) : s_(std::move(s)), file_(s_.file) {
        s_.config["configuration"]["load"]["destinationTable"]["tableId"] = s_.staging_table;
        file_started_ = SteadyClock::now();
    }

    void send(std::string buf, const platform::CancelToken& cancel) override {
        // The callback runs for each chunk the encoder gives out during this call, so uploading
        // happens inside `send` and holds back the caller. The returned row count is what the
        // landed rows are later checked against.
        const uint64_t rows = file_.send(std::move(buf), [&](FileChunk c) {
            const auto t = SteadyClock::now();
            (void)put_chunk(std::move(c), cancel);
            upload_time_ += SteadyClock::now() - t;
        });
        file_rows_ += rows;
        total_rows_ += rows;
        const auto t2 = SteadyClock::now();
        const uint64_t size = file_.size();
        // Size alone seals a file at 96 MiB; from 12 MiB on, age can do it too. A 20 MiB file is
        // sealed at 7 s but not at 5.9 s, because the cast truncates that to 5. The test runs only
        // after a `send`, so an idle lane seals nothing.
        if (size >= kSealBytes || (size >= kSealOldBytes && std::chrono::duration_cast<std::chrono::seconds>(
                                                                SteadyClock::now() - file_started_) >= kSealAge)) {
            seal_file(cancel);
            // The clock restarts after the seal, so the time spent sending the last chunk does not
            // make the next file look old.
            file_started_ = SteadyClock::now();
        }
        upload_time_ += SteadyClock::now() - t2;
    }

    // Whatever stops the commit, a mismatch or a cancel included, the remaining jobs and the open
    // upload are wound down before the error leaves, so no load is left running behind a failed
    // lane.
    uint64_t finish(const platform::CancelToken& cancel) override {
        try {
            return commit(cancel);
        } catch (...) {
            quiesce();
            throw;
        }
    }

    Error abort(Error reason) override {
        quiesce();
        return reason;
    }

private:
    // Sends one chunk of the file; the last one's answer is the load job.
    std::optional<Json> put_chunk(FileChunk chunk, const platform::CancelToken& cancel) {
        // The session is opened by the first chunk that needs it. A lane that never yields a chunk
        // therefore makes no session, no job and no staging table.
        if (!upload_url_) begin_session(cancel);
        std::optional<http::Response> done =
            net::put_chunk(s_.conn.http(), *upload_url_, chunk.offset, chunk.bytes, chunk.total, chunk_rules(), cancel);
        // Nothing comes back while the file still has chunks to follow; only the answer to the
        // last one is parsed as a job.
        if (!done) return std::nullopt;
        // The session's URL is its own credential: the refusal shows it
        // without its query, which holds the session.
        return net::parse_answer(trim_blank(done->body), {.label = "bigquery job", .url = *upload_url_});
    }

    // BigQuery's chunks carry the token and ride out its rate limits (429,
    // 403) as well as 5xx, five times, 400 ms doubling.
    net::ChunkRules chunk_rules() {
        net::ChunkRules r(net::Retrier(net::bigquery_chunk_rule()));
        // The token is asked of the connection on each call, not stored once in the rules, so a
        // long upload is not tied to the token it began with.
        r.headers = [this](const platform::CancelToken& cancel) {
            return std::vector<http::Header>{{"Authorization", "Bearer " + s_.conn.bearer(cancel)}};
        };
        r.held = net::held_from_range;
        r.resume_last = true;
        r.send_failed = [](std::string_view why) {
            return Error::transfer("bigquery upload chunk: " + std::string(why));
        };
        r.refused = [](const http::Response& resp, bool) { return unexpected(resp); };
        r.no_range = [](const http::Response& resp, bool, uint64_t, uint64_t) { return unexpected(resp); };
        r.outside = [](uint64_t held, uint64_t start, uint64_t end) {
            return Error::transfer("bigquery upload chunk: the server holds " + std::to_string(held) +
                                   " bytes of the file, outside the chunk of bytes " + std::to_string(start) + "-" +
                                   std::to_string(end) + " being sent");
        };
        r.completed_early = [] {
            return Error::transfer("bigquery upload chunk: the upload completed before its last chunk");
        };
        return r;
    }

    static Error unexpected(const http::Response& r) {
        return Error::transfer("bigquery upload chunk unexpected status " + std::to_string(r.status) + ": " +
                               net::shown_body(r.body, {}));
    }

    // Opens a session, retrying only Transfer errors whose text `retryable` accepts. The decision
    // reads the message, so rewording the errors of `begin_session_once` can change what is
    // retried. `n` counts from 0, and `retry.last(n)` is tested before `waits[n]` is read; with
    // five attempts the first note would say "retry 1/4".
    void begin_session(const platform::CancelToken& cancel) {
        const net::Retrier retry(net::bigquery_job_rule());
        for (size_t n = 0;; ++n) {
            try {
                begin_session_once(cancel);
                return;
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::Transfer || retry.last(n) || !retryable(e.message())) throw;
            }
            progress::warn_or_note("bigquery throttled the load-job start, retry " + std::to_string(n + 1) + "/" +
                                       std::to_string(retry.attempts() - 1) + "                          in " +
                                       std::to_string(retry.rule().waits[n].count()) + "ms",
                                   false);
            retry.pause_after(n, cancel);
        }
    }

    void begin_session_once(const platform::CancelToken& cancel) {
        // Load jobs append, so rows left in a table of this name would add to the lane's own. The
        // delete happens once per loader: a second file's session must not remove what the first
        // file loaded. The flag is set only after success, so a failed delete is repeated on the
        // next attempt.
        if (!table_dropped_) {
            s_.conn.table_delete(s_.staging_table, cancel);
            table_dropped_ = true;
        }
        http::Request req;
        req.method = "POST";
        req.url = s_.conn.upload_root() + "/projects/" + url_part(s_.conn.project) + "/jobs?uploadType=resumable";
        req.headers.emplace_back("Authorization", "Bearer " + s_.conn.bearer(cancel));
        req.headers.emplace_back("X-Upload-Content-Type", "application/octet-stream");
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = s_.config.dump();
        req.cancel = &cancel;
        http::Response r;
        try {
            r = s_.conn.http().send(req);
        } catch (const Error& e) {
            // A cancellation passes through unchanged. Wrapped as a Transfer error it could be
            // taken for a network failure and retried.
            if (cancel.cancelled()) throw;
            throw Error::transfer("bigquery resumable begin: " + e.message());
        }
        if (!r.ok())
            throw Error::transfer("bigquery resumable begin " + http::status_text(r.status) + ": " +
                                  net::shown_body(r.body, {}));
        const auto loc = r.header("location");
        if (!loc || loc->empty() || !visible_ascii(*loc))
            throw Error::transfer("bigquery resumable begin: no session Location header");
        // The chunks carry the token: only to the endpoint's own origin.
        if (!s_.conn.on_own_origin(*loc))
            throw Error::transfer(
                "bigquery resumable begin: the session Location is not on the upload endpoint's origin — the "
                "access token is not sent there");
        upload_url_ = std::string(*loc);
    }

    void seal_file(const platform::CancelToken& cancel) {
        // The name is registered before the last chunk can start a job, so the sink's clean-up
        // knows of the table even if the answer to that chunk is lost. Later files find the flag
        // set and add no duplicate.
        if (!registered_) {
            std::lock_guard lock(s_.shared->mu);
            s_.shared->registry.push_back(s_.staging_table);
            registered_ = true;
        }
        std::optional<Json> job = put_chunk(file_.seal(), cancel);
        // An absent answer and an answer without a string id end the same way: without the id the
        // job could be neither polled nor cancelled.
        const Json* id = job ? json_at(*job, {"jobReference", "jobId"}) : nullptr;
        if (id == nullptr || !id->is_string()) throw Error::transfer("bigquery job response missing jobId");
        PendingJob pj;
        pj.job_id = id->get<std::string>();
        if (const Json* loc = json_at(*job, {"jobReference", "location"}); loc != nullptr && loc->is_string())
            pj.location = loc->get<std::string>();
        // The task gets copies of all it uses, so it never touches the loader's fields while later
        // files are being encoded. `rows` must be captured before `file_rows_` is reset below. If
        // 1000 rows were sent and 998 landed, the task throws.
        pj.task = platform::Task<uint64_t>::spawn([conn = s_.conn, job_id = pj.job_id, location = pj.location,
                                                   rows = file_rows_](const platform::CancelToken& token) -> uint64_t {
            const Json done = conn.poll_job(job_id, location, token);
            const uint64_t landed = output_rows(done);
            if (landed != rows)
                throw Error::transfer("bigquery load job " + job_id + " landed " + std::to_string(landed) +
                                      " rows, worker sent " + std::to_string(rows) +
                                      " — refusing to continue on a partial load");
            return landed;
        });
        jobs_.push_back(std::move(pj));
        // Cleared only once the job is in `jobs_`. If an earlier step throws, the URL is still set
        // and `quiesce` deletes the upload.
        upload_url_.reset();
        file_rows_ = 0;
    }

    uint64_t commit(const platform::CancelToken& cancel) {
        const uint64_t rest = file_.end_lines();
        file_rows_ += rest;
        total_rows_ += rest;
        // An open session is sealed even with no rows counted, so that it is not left unfinished.
        // With neither rows nor a session no job is started, and an empty lane returns 0.
        if (file_rows_ > 0 || upload_url_) seal_file(cancel);
        const auto t = SteadyClock::now();
        const size_t files = jobs_.size();
        uint64_t landed = 0;
        while (!jobs_.empty()) {
            platform::TaskResult<uint64_t> r = jobs_.front().task.join(cancel);
            // The joined job leaves the queue before its result is examined. If the second of
            // three failed, `quiesce` has only the third left to cancel.
            jobs_.pop_front();
            if (!r.ok()) {
                const platform::JoinError& je = r.error();
                // An exception thrown inside the watcher is rethrown as it was, so the caller sees
                // the row mismatch or BigQuery's message itself.
                if (je.kind == platform::JoinError::Kind::Panic && je.payload) std::rethrow_exception(je.payload);
                throw Error::transfer("bigquery job task: " + je.reason);
            }
            landed += r.value();
        }
        if (s_.debug)
            std::fprintf(stderr,
                         "[bq loader] rows=%llu files=%zu transcode=%.1fs gzip=%.1fs upload=%.1fs job_wait=%.1fs\n",
                         static_cast<unsigned long long>(total_rows_), files, secs(file_.transcode_time()),
                         secs(file_.gzip_time()), secs(upload_time_), secs(SteadyClock::now() - t));
        if (landed != total_rows_)
            throw Error::transfer("bigquery load jobs landed " + std::to_string(landed) + " rows, worker sent " +
                                  std::to_string(total_rows_) + " — refusing to continue on a partial load");
        std::optional<std::string> watermark = file_.watermark();
        // The shared watermark moves only after the row counts agree, so a failed lane cannot
        // advance it. The flag makes numeric cursors compare as numbers: 10 is above 9, where text
        // order would say the opposite.
        if (s_.file.cursor && watermark) {
            std::lock_guard lock(s_.shared->mu);
            s_.shared->watermark = wm_max(std::move(s_.shared->watermark), watermark, s_.file.cursor->second);
        }
        return landed;
    }

    // Cancels the started jobs and the open upload. Never fails.
    void quiesce() noexcept {
        while (!jobs_.empty()) {
            // Taking the job off the queue first guarantees that the loop ends even if a step
            // below throws. Each job has its own time limit, so a slow one does not use up the
            // next one's.
            PendingJob job = std::move(jobs_.front());
            jobs_.pop_front();
            try {
                const platform::TimeLimit limit(kQuiesceWait);
                std::string url = s_.conn.project_url() + "/jobs/" + url_part(job.job_id) + "/cancel";
                if (job.location) url += "?location=" + url_part(*job.location);
                try {
                    (void)s_.conn.api("POST", url, nullptr, limit.token());
                } catch (const Error&) {
                }
                // The stop request must precede the join, which would otherwise wait for the load
                // to run its course. It is sent even when the cancel call failed.
                job.task.request_stop();
                (void)job.task.join();
                // The job has ended before the next one is handled.
                (void)s_.conn.poll(job.job_id, job.location, limit.token());
            } catch (...) {
            }
        }
        if (upload_url_) {
            try {
                const platform::TimeLimit limit(kQuiesceWait);
                http::Request req;
                req.method = "DELETE";
                // The exchange clears the URL before the request, so a second call does not delete
                // the same session again.
                req.url = *std::exchange(upload_url_, std::nullopt);
                req.headers.emplace_back("Authorization", "Bearer " + s_.conn.bearer(limit.token()));
                req.cancel = &limit.token();
                (void)s_.conn.http().send(req);
            } catch (...) {
            }
        }
    }

    LoaderSetup s_;
    ResumableFile file_;
    std::deque<PendingJob> jobs_;
    std::optional<std::string> upload_url_;
    uint64_t file_rows_ = 0;
    uint64_t total_rows_ = 0;
    SteadyClock::time_point file_started_;
    SteadyClock::duration upload_time_{};
    bool registered_ = false;
    bool table_dropped_ = false;
};

}  // namespace

std::unique_ptr<Loader> open_loader(LoaderSetup setup) { return std::make_unique<BqLoader>(std::move(setup)); }

}  // namespace quarry::sink::bigquery
