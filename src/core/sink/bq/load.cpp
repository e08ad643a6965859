// Multipart load jobs of newline-delimited JSON rows: the state rows of the
// bulk destination and the staging tables of the change capture.
//
// Every attempt of one load goes in under the same job id until BigQuery has
// run a job under it, so an answer lost on the way back is recovered by the
// resend, which meets 409 and adopts the job that exists when it loads the
// same table. A job that BigQuery ran and failed keeps its id; a transient
// failure of that kind is sent again under a fresh one.

#include <utility>

#include "core/net/retry.h"
#include "core/net/shown.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/sink.h"

namespace quarry::sink::bigquery {
namespace {

// How a failed attempt may be tried again.
enum class Retry : uint8_t {
    No,
    SameId,  // the job may exist: its id makes a resend safe
    NewId,   // the job ran and failed for a passing reason: a new job, under a new id
};

struct Attempt {
    Error error;
    Retry retry;
};

// A request that failed before or while BigQuery answered: tried again under
// the same id when the failure passes.
Attempt transport(Error e) {
    const std::string& m = e.message();
    const bool again = retryable(m) || m.find("error sending request") != std::string::npos;
    return Attempt{std::move(e), again ? Retry::SameId : Retry::No};
}

Json job_resource(const BqConn& conn, const NdjsonLoad& load, const std::string& job_id, const std::string& location) {
    Json config = {
        {"destinationTable", {{"projectId", conn.project}, {"datasetId", conn.dataset}, {"tableId", load.table}}},
        {"sourceFormat", "NEWLINE_DELIMITED_JSON"},
        {"writeDisposition", std::string(load.write)},
        {"maxBadRecords", 0}};
    if (load.fields) {
        config["createDisposition"] = "CREATE_IF_NEEDED";
        config["schema"] = {{"fields", *load.fields}};
    }
    return {{"jobReference", {{"projectId", conn.project}, {"jobId", job_id}, {"location", location}}},
            {"configuration", {{"load", std::move(config)}}}};
}

// One attempt: the multipart job under `job_id` and the wait for its end.
// None when the rows landed.
std::optional<Attempt> load_once(const BqConn& conn, const NdjsonLoad& load, const std::string& rows,
                                 const std::string& job_id, const platform::CancelToken& cancel) {
    const std::string label(load.label);
    std::string location;
    http::Request req;
    try {
        location = conn.job_location(cancel);
        req.headers.emplace_back("Authorization", "Bearer " + conn.bearer(cancel));
    } catch (const Error& e) {
        if (cancel.cancelled()) throw;
        return transport(e);
    }
    const std::string b(load.boundary);
    std::string body = "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                       job_resource(conn, load, job_id, location).dump() + "\r\n--" + b +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += rows;
    body += "\r\n--" + b + "--\r\n";
    req.method = "POST";
    req.url = conn.upload_root() + "/projects/" + url_part(conn.project) + "/jobs?uploadType=multipart";
    req.headers.emplace_back("Content-Type", "multipart/related; boundary=" + b);
    req.body = std::move(body);
    req.cancel = &cancel;
    http::Response resp;
    try {
        resp = conn.http().send(req);
    } catch (const Error& e) {
        if (cancel.cancelled()) throw Error::cancelled(label + ": cancelled");
        // The job may have been made all the same; its id finds it.
        return Attempt{Error::transfer(label + ": " + e.message()), Retry::SameId};
    }
    if (resp.status == 409) {
        // A job under this id exists: an earlier attempt's, whose answer was
        // lost, when it loads this same table.
        Json existing;
        try {
            existing =
                conn.api("GET", conn.project_url() + "/jobs/" + url_part(job_id) + "?location=" + url_part(location),
                         nullptr, cancel);
        } catch (const Error& e) {
            if (cancel.cancelled()) throw;
            return transport(e);
        }
        if (!adopt_existing_load(existing, conn.project, conn.dataset, load.table))
            return Attempt{Error::transfer("bigquery job id " + job_id + " belongs to another job"), Retry::No};
    } else if (!resp.ok()) {
        Error e = Error::transfer(label + " " + http::status_text(resp.status) + ": " + net::shown_body(resp.body, {}));
        const bool again = net::bigquery_job_rule().passing(resp) || retryable(e.message());
        return Attempt{std::move(e), again ? Retry::SameId : Retry::No};
    }
    const JobResult r = conn.poll(job_id, location, cancel);
    const auto* err = std::get_if<ScriptErr>(&r);
    if (err == nullptr) return std::nullopt;
    if (cancel.cancelled()) throw Error::cancelled(err->message);
    // A job that failed for a passing reason is run again as a new job; a
    // wait whose answer was lost asks again about the same one.
    if (err->ended) return Attempt{Error::transfer(err->message), retryable(err->message) ? Retry::NewId : Retry::No};
    if (err->kind == ScriptErr::Kind::Transport) return transport(Error::transfer(err->message));
    return Attempt{Error::transfer(err->message), Retry::No};
}

}  // namespace

void load_rows(const BqConn& conn, const NdjsonLoad& load, const std::string& rows,
               const platform::CancelToken& cancel) {
    const net::Retrier retry(net::bigquery_job_rule(), {load.wait, {}});
    std::string job_id = mint_job_id();
    for (size_t n = 0;; ++n) {
        std::optional<Attempt> failed = load_once(conn, load, rows, job_id, cancel);
        if (!failed) return;
        if (failed->retry == Retry::No || retry.last(n) ||
            failed->error.message().find(kLeaseLost) != std::string::npos)
            throw failed->error;
        if (failed->retry == Retry::NewId) job_id = mint_job_id();
        retry.pause_after(n, cancel);
    }
}

void load_rows(const BqConn& conn, std::string_view table, const std::string& rows,
               const platform::CancelToken& cancel) {
    NdjsonLoad load;
    load.table = std::string(table);
    load_rows(conn, load, rows, cancel);
}

}  // namespace quarry::sink::bigquery
