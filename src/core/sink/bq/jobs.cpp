// Jobs, queries and scripts on top of `BqConn::api`.
//
// Script jobs go in under ids the engine mints, so a resend after a lost
// answer meets 409 and adopts the job that exists instead of running the SQL
// a second time; a job that failed at BigQuery is only retried under a new id.

#include <charconv>
#include <variant>

#include "core/common/uuid4.h"
#include "core/net/json_answer.h"
#include "core/net/retry.h"
#include "core/net/scaled_sleep.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/lease.h"

namespace quarry::sink::bigquery {
namespace {

constexpr int kMaxPolls = 900;
constexpr int kShortPolls = 24;
// How much of a job's error a message quotes: past any error BigQuery words,
// so that the reason the retry rule reads stays in it.
constexpr size_t kErrorChars = 2000;

const Json* member(const Json& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

const Json* path(const Json& v, std::initializer_list<std::string_view> names) { return json_at(v, names); }

bool text_is(const Json* v, std::string_view want) {
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
}

std::string text_or_empty(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

}  // namespace

const Json* json_at(const Json& v, std::initializer_list<std::string_view> names) {
    const Json* cur = &v;
    for (const auto n : names) {
        cur = member(*cur, n);
        if (cur == nullptr) return nullptr;
    }
    return cur;
}

std::optional<uint64_t> json_count(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string_view t = v->get_ref<const std::string&>();
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

ScriptErr ScriptErr::transport(const Error& e) {
    return {Kind::Transport, e.kind() == ErrorKind::Transfer ? e.message() : e.display()};
}

std::string mint_job_id() { return "quarry_cdc_" + uuid4_hex("bigquery job id"); }

Json script_body(std::string_view sql, std::string_view project, std::string_view job_id, std::string_view location,
                 const JobSession& session) {
    Json body = {
        {"jobReference",
         {{"projectId", std::string(project)}, {"jobId", std::string(job_id)}, {"location", std::string(location)}}},
        {"configuration", {{"query", {{"query", std::string(sql)}, {"useLegacySql", false}}}}}};
    Json& query = body["configuration"]["query"];
    if (session.create) query["createSession"] = true;
    if (!session.id.empty())
        query["connectionProperties"] = Json::array({Json{{"key", "session_id"}, {"value", session.id}}});
    return body;
}

// What a script's failure text becomes: a lost claim is Locked, a cancelled
// run Cancelled, anything else Transfer.
Error script_failure(const std::string& m, const platform::CancelToken& cancel) {
    if (m.find(kLeaseLost) != std::string::npos)
        return Error::locked(
            ": this drain no longer holds the table — another run collected its claim, so it is not allowed "
            "to write. Nothing more was written. Re-run; the other run either finished or will be collected "
            "in turn.");
    if (cancel.cancelled()) return Error::cancelled(m);
    return Error::transfer(m);
}

bool adopt_existing(const Json& job, std::string_view sql) {
    return text_is(path(job, {"configuration", "query", "query"}), sql);
}

bool adopt_existing_load(const Json& job, std::string_view project, std::string_view dataset, std::string_view table) {
    const Json* dest = path(job, {"configuration", "load", "destinationTable"});
    return dest != nullptr && text_is(member(*dest, "projectId"), project) &&
           text_is(member(*dest, "datasetId"), dataset) && text_is(member(*dest, "tableId"), table);
}

Rows rows_of(const Json& answer) {
    Rows out;
    const Json* rows = member(answer, "rows");
    if (rows == nullptr || !rows->is_array()) return out;
    for (const Json& row : *rows) {
        auto& cells = out.emplace_back();
        const Json* f = member(row, "f");
        if (f == nullptr || !f->is_array()) continue;
        for (const Json& c : *f) {
            const Json* v = member(c, "v");
            cells.push_back(v != nullptr && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt);
        }
    }
    return out;
}

JobResult BqConn::run_job(std::string_view sql, std::string_view job_id, const platform::CancelToken& cancel,
                          const JobSession& session) const {
    std::string loc;
    try {
        loc = job_location(cancel);
    } catch (const Error& e) {
        return ScriptErr::transport(e);
    }
    const Json body = script_body(sql, project, job_id, loc, session);
    try {
        (void)api("POST", project_url() + "/jobs", &body, cancel);
    } catch (const Error& e) {
        if (!answered(e, 409)) return ScriptErr::transport(e);
        // A job under this id exists: ours, when an earlier insert's answer was lost.
        Json existing;
        try {
            existing =
                api("GET", project_url() + "/jobs/" + url_part(job_id) + "?location=" + url_part(loc), nullptr, cancel);
        } catch (const Error& e2) {
            return ScriptErr::transport(e2);
        }
        if (!adopt_existing(existing, sql))
            return ScriptErr::failed("bigquery job id " + std::string(job_id) + " belongs to another query");
    }
    return poll(job_id, loc, cancel);
}

JobResult BqConn::poll(std::string_view job_id, const std::optional<std::string>& loc,
                       const platform::CancelToken& cancel) const {
    std::string url = project_url() + "/jobs/" + url_part(job_id);
    if (loc) url += "?location=" + url_part(*loc);
    for (int i = 0; i < kMaxPolls; ++i) {
        Json job;
        try {
            job = api("GET", url, nullptr, cancel);
        } catch (const Error& e) {
            return ScriptErr::transport(e);
        }
        if (text_is(path(job, {"status", "state"}), "DONE")) {
            const Json* err = path(job, {"status", "errorResult"});
            if (err != nullptr && err->is_object())
                return ScriptErr::ended_with("bigquery job " + std::string(job_id) +
                                             " failed: " + net::shown_json(*err, kErrorChars));
            return job;
        }
        try {
            net::scaled_sleep(std::chrono::milliseconds(i < kShortPolls ? 500 : 2000), cancel, "bigquery");
        } catch (const Error& e) {
            return ScriptErr::transport(e);
        }
    }
    return ScriptErr::failed("bigquery job " + std::string(job_id) + " still running after 30 minutes");
}

Json BqConn::poll_job(std::string_view job_id, const std::optional<std::string>& loc,
                      const platform::CancelToken& cancel) const {
    JobResult r = poll(job_id, loc, cancel);
    if (auto* err = std::get_if<ScriptErr>(&r)) {
        if (cancel.cancelled()) throw Error::cancelled(err->message);
        throw Error::transfer(err->message);
    }
    return std::get<Json>(std::move(r));
}

Rows BqConn::query(std::string_view sql, const platform::CancelToken& cancel) const {
    Json body = {{"query", std::string(sql)}, {"useLegacySql", false}, {"timeoutMs", 60000}};
    if (location) body["location"] = *location;
    const Json first = api("POST", project_url() + "/queries", &body, cancel);
    const Json* done = member(first, "jobComplete");
    if (done != nullptr && done->is_boolean() && done->get<bool>()) return rows_of(first);
    const std::string id = text_or_empty(path(first, {"jobReference", "jobId"}));
    const std::string loc = text_or_empty(path(first, {"jobReference", "location"}));
    const Json second =
        api("GET", project_url() + "/queries/" + url_part(id) + "?timeoutMs=60000&location=" + url_part(loc), nullptr,
            cancel);
    done = member(second, "jobComplete");
    if (done != nullptr && done->is_boolean() && done->get<bool>()) return rows_of(second);
    throw Error::transfer("bigquery query did not complete in time: " + std::string(sql));
}

void BqConn::cdc_script(std::string_view sql, const platform::CancelToken& cancel) const {
    const net::Retrier retry(net::bigquery_script_rule());
    std::string job_id = mint_job_id();
    for (size_t attempt = 0;; ++attempt) {
        const JobResult r = run_job(sql, job_id, cancel);
        const auto* err = std::get_if<ScriptErr>(&r);
        if (err == nullptr) return;
        const std::string& m = err->message;
        if (m.find(kLeaseLost) != std::string::npos || cancel.cancelled()) throw script_failure(m, cancel);
        if (retry.last(attempt)) throw Error::transfer(m);
        if (err->kind == ScriptErr::Kind::Failed) {
            if (!retryable(m)) throw Error::transfer(m);
            job_id = mint_job_id();  // the failed job keeps its id
        } else if (!retryable(m) && m.find("error sending request") == std::string::npos) {
            throw Error::transfer(m);
        }
        // A transport failure keeps the id: the job may exist, and the next
        // insert then meets 409 and adopts it.
        retry.pause_after(attempt, cancel);
    }
}

void BqConn::cdc_session_scripts(std::span<const std::string> scripts, const platform::CancelToken& cancel) const {
    JobSession session{.create = true, .id = {}};
    // Ends the session: whatever it left open is rolled back with it, and a
    // job still running in it (its answer lost) is stopped. Best effort: a
    // session nobody uses ends on its own, its transaction undone.
    const auto end_session = [&] {
        if (session.id.empty()) return;
        const platform::CancelToken uncancelled;
        (void)run_job("CALL BQ.ABORT_SESSION();", mint_job_id(), uncancelled,
                      JobSession{.create = false, .id = session.id});
    };
    for (const std::string& sql : scripts) {
        const JobResult r = run_job(sql, mint_job_id(), cancel, session);
        if (const auto* err = std::get_if<ScriptErr>(&r)) {
            end_session();
            throw script_failure(err->message, cancel);
        }
        if (session.create) {
            session.id = text_or_empty(path(std::get<Json>(r), {"statistics", "sessionInfo", "sessionId"}));
            session.create = false;
            if (session.id.empty())
                throw Error::transfer(
                    "bigquery: the job that was to open a session names none; nothing of the "
                    "transaction was committed");
        }
    }
    end_session();
}

}  // namespace quarry::sink::bigquery
