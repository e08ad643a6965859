"""A local BigQuery peer on 127.0.0.1 for the engine's BigQuery client.

It keeps real state: datasets, tables and jobs live in the peer, and every
table is a table of an embedded DuckDB database (one schema per dataset), so
statements change and read real rows. SQL arrives in BigQuery's dialect and is
translated with sqlglot before it runs. Answers follow the REST API v2: the
resource shapes the engine reads, statistics as strings, 404 and 409 with
BigQuery's JSON error documents.

Query jobs run as the service runs them (see `BqPeer._run`): at the same time
as other jobs; a script's statements each commit on their own outside BEGIN
TRANSACTION, so a failing statement leaves those before it committed, and DDL
on a permanent table is refused inside a transaction; a single statement
reports its statementType, numDmlAffectedRows and dmlStats on its job, a script
(more than one statement) reports statementType SCRIPT and numChildJobs, and
each statement it ran is a child job (GET .../jobs?parentJobId=…) with its own
statistics and scriptStatistics. Query results page with maxResults and
pageToken and write TIMESTAMP values as integer microseconds when
formatOptions.useInt64Timestamp asks for them.

Beside the API the peer serves its own token endpoint (an OAuthFake) and a
control API under /_peer for tests, the C++ ones included:
  GET  /_peer/state  request log, token requests, how often each SQL ran
  POST /_peer/reset  clears the log and the counters (state stays)
  POST /_peer/fault  {"faults": [...], "job_errors": [...], "statement_errors": [...],
                     "running_polls": k,
                     "oauth_mode": a mode of the token endpoint (see OAuthFake)}
  POST /_peer/tables {"dataset": d, "names": [...]}: empty tables, for listings
Each log entry is [method, raw path, job id of a job insert (a multipart load's
included) or ""]. `job_errors` fail the next query, script or load jobs in
order, each as a job that ran and ended with that error. `statement_errors`
({"contains", "reason", "message"}) fail the first statement whose text
contains `contains`, after the statements before it ran. `BqPeer.hold` keeps a
query job from running until the test releases it.
A fault is {"method", "contains", "path", "body_contains", "when": "before"|"after",
"status", "body", "times", "skip", "hold", "echo", "deep"} (a body {"_raw": text} goes
out as that text): after `skip` of them pass, the first request whose method
matches, whose raw path contains `contains` (or is `path`, its query aside)
and whose body contains `body_contains` is answered with `status` and `body` (with "echo", an error
document that quotes the request's method and raw path, as some services and
proxies do; with "deep": "[" or "{", 200 and a JSON body nested 100,000 levels
deep, support.served.deep_json), or, without a status,
gets no answer at all (the connection is closed); "after" handles the
request first, so its effect is committed but its answer is lost. With
"hold" the request waits unanswered until released (POST /_peer/release
ends every hold, also those to come until a reset, which ends them too; GET
/_peer/held answers {"held": how many wait}), then gets no answer: a test
kills its client at that exact moment.

Uploads live under /upload/bigquery/v2: resumable sessions (support.resumable:
the session URL in `Location`, chunks of whole 256 KiB units at the offset the
peer holds, 308 with `Range`, the last chunk with the total, DELETE of a
session) and multipart loads. A finished upload runs its load job: Parquet, gzip CSV
(nullMarker, RFC 4180 quoting, BYTES in base64) or newline-delimited JSON,
read with pyarrow and cast into the table's schema. Copy jobs copy many
tables into one (WRITE_TRUNCATE, WRITE_APPEND, CREATE_IF_NEEDED). More fault
switches, set through POST /_peer/fault as keys:
  "chunk_faults", "short_range": the session faults of support.resumable
  "rows_off": n   the next load job reports n more outputRows than it loaded
  "load_polls", "copy_polls": k  load or copy jobs stay RUNNING for k polls
  "copy_error": {"reason", "message"}  the next copy job fails
  "session_origin": base  session URLs point there instead of at the peer
`discard` (a constructor argument or the "discard" key) keeps no uploaded
bytes: load jobs count the rows of the file (a Parquet footer, gzip CSV
lines) and load nothing, for the benchmark.

The peer is one object over these parts: bqpeer_store.py (datasets and
tables), bqpeer_jobs.py (jobs and their results), bqpeer_uploads.py (uploads,
loads and copies), bqpeer_sql.py (the SQL translation) and bqpeer_scripts.py
(a job's SQL run); this file holds its state, its life, the HTTP front, the
fault switches and the control API.
"""
from __future__ import annotations

import json
import tempfile
import threading
import urllib.parse
from pathlib import Path

import duckdb

from support.bqpeer_jobs import Hold, Job, Jobs
from support.bqpeer_scripts import ScriptRunner
from support.bqpeer_sql import SqlTranslation
from support.bqpeer_store import BqError, TableStore, bignumeric_text, qi
from support.bqpeer_uploads import UPLOAD, Uploads
from support.oauthfake import OAuthFake, ServiceAccount
from support.resumable import ResumableUploads
from support.served import Holds, QuietHandler, Served, deep_json

API = "/bigquery/v2"
SCOPE = "https://www.googleapis.com/auth/bigquery"


class BqPeer(TableStore, Jobs, Uploads, SqlTranslation, ScriptRunner):
    def __init__(self, project: str = "quarry-test", discard: bool = False):
        self.project = project
        self.discard = discard
        self.uploads = ResumableUploads(self._take)
        self.rows_off = 0
        self.load_polls = 0
        self.copy_polls = 0
        self.copy_error: dict | None = None
        self.session_origin: str | None = None
        self.lock = threading.RLock()
        # Requests a "hold" fault keeps waiting.
        self.holding = Holds()
        self.db = duckdb.connect(":memory:")
        self.db.execute("SET TimeZone = 'UTC'")
        # BIGNUMERIC is kept as text: its casts go through BigQuery's rules.
        self.db.create_function("_bq_bignumeric", lambda t: bignumeric_text(t), ["VARCHAR"], "VARCHAR",
                                null_handling="special")
        self.db.create_function("_bq_safe_bignumeric", lambda t: bignumeric_text(t, safe=True), ["VARCHAR"],
                                "VARCHAR", null_handling="special")
        self.datasets: dict[str, dict] = {}
        self.tables: dict[tuple[str, str], dict] = {}
        # PARTITION BY and CLUSTER BY of tables made by CREATE statements.
        self.table_opts: dict[tuple[str, str], dict] = {}
        self.jobs: dict[str, Job] = {}
        # Query sessions by id: their own DuckDB connection and whether a
        # transaction a job began is still open for the session's next job.
        self.query_sessions: dict[str, dict] = {}
        self.log: list[list[str]] = []
        self.sql_runs: dict[str, int] = {}
        self.faults: list[dict] = []
        self.job_errors: list[dict] = []
        self.running_polls = 0
        self.statement_errors: list[dict] = []
        self.holds: list[Hold] = []
        self.oauth = OAuthFake({SCOPE})
        self.account = ServiceAccount.generate("peer@quarry-test.iam.gserviceaccount.com")
        self.oauth.accounts[self.account.email] = self.account
        self._dir = tempfile.TemporaryDirectory(prefix="bqpeer-")

    # ---- life ----
    def start(self) -> "BqPeer":
        self.oauth.start()
        self.key_path = self.account.key_file(Path(self._dir.name) / "key.json", self.oauth.token_uri)
        peer = self

        class Handler(QuietHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                out = peer.handle(self.command, self.path, body, self.headers.get("Authorization", ""),
                                  self.headers)
                if out is None:
                    self.close_connection = True
                    try:
                        self.connection.shutdown(2)
                    except OSError:
                        pass
                    return
                status, doc, *extra = out
                if isinstance(doc, dict) and set(doc) == {"_raw"}:
                    data = doc["_raw"].encode()
                else:
                    data = b"" if doc is None else json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=UTF-8")
                self.send_header("Content-Length", str(len(data)))
                for name, value in (extra[0] if extra else {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_DELETE = do_PATCH = do_PUT = _serve

        self._served = Served(Handler)
        return self

    def stop(self):
        self._served.stop()
        self.oauth.stop()
        self._dir.cleanup()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self._served.port}"

    def env(self) -> dict[str, str]:
        return {"QUARRY_BIGQUERY_URL": self.base, "QUARRY_TEST_BQ_URL": self.base,
                "QUARRY_TEST_BQ_KEY": str(self.key_path), "QUARRY_TEST_BQ_PROJECT": self.project}

    # ---- dispatch ----
    def handle(self, method: str, raw: str, body: bytes, auth: str, headers=None):
        if raw.startswith("/_peer/"):
            return self._control(method, raw, body)
        job_id = ""
        if method == "POST" and urllib.parse.urlsplit(raw).path.endswith("/jobs"):
            try:
                if raw.startswith(UPLOAD):
                    doc = (self._multipart(body, (headers or {}).get("Content-Type", ""))[0]
                           if "uploadType=multipart" in raw else {})
                else:
                    doc = json.loads(body)
                job_id = str(doc.get("jobReference", {}).get("jobId", ""))
            except (ValueError, AttributeError, BqError):
                pass
        with self.lock:
            self.log.append([method, raw, job_id])
            fault = self._take_fault(method, raw, body)
        if fault and fault.get("when", "before") == "before":
            if fault.get("hold"):
                self.holding.wait()
                return None
            if "deep" in fault:
                return 200, {"_raw": deep_json(fault["deep"])}
            if "status" not in fault:
                return None
            if fault.get("echo"):
                return fault["status"], BqError(fault["status"], "invalid", f"{method} {raw}").doc()
            return fault["status"], fault.get("body")
        if not auth.startswith("Bearer ") or auth[7:] not in self.oauth.issued:
            out = 401, BqError(401, "unauthorized", "Request is missing valid authentication credential.").doc()
        else:
            try:
                if raw.startswith(UPLOAD + "/"):
                    out = self._upload(method, raw, body, headers or {})
                else:
                    out = self._route(method, raw, json.loads(body) if body.strip() else None)
            except BqError as e:
                out = e.status, e.doc()
        if fault:
            if fault.get("hold"):
                self.holding.wait()
                return None
            if "deep" in fault:
                return 200, {"_raw": deep_json(fault["deep"])}
            return None if "status" not in fault else (fault["status"], fault.get("body"))
        return out

    def _take_fault(self, method, raw, body=b""):
        for f in self.faults:
            if (f.get("method", method) == method and f.get("contains", "") in raw
                    and f.get("path", raw.split("?")[0]) == raw.split("?")[0]
                    and f.get("body_contains", "").encode() in body and f.get("times", 1) > 0):
                if f.get("skip", 0) > 0:
                    f["skip"] -= 1
                    return None
                f["times"] = f.get("times", 1) - 1
                return f
        return None



    def _control(self, method, raw, body):
        with self.lock:
            if raw.startswith("/_peer/state"):
                up = self.uploads
                return 200, {"sessions": len(up.sessions), "deleted_sessions": up.deleted_sessions,
                             "upload_errors": up.upload_errors, "log": self.log,
                             "token_requests": self.oauth.requests, "sql_runs": self.sql_runs,
                             "jobs": sorted(k for k, j in self.jobs.items() if j.parent is None)}
            if raw.startswith("/_peer/reset"):
                self.log.clear()
                self.sql_runs.clear()
                self.oauth.requests = 0
                self.faults, self.job_errors, self.running_polls = [], [], 0
                self.statement_errors = []
                self.oauth.mode = "ok"
                self.uploads.reset_faults()
                self.rows_off = 0
                self.load_polls = self.copy_polls = 0
                self.copy_error = self.session_origin = None
                self.uploads.upload_errors.clear()
                self.uploads.deleted_sessions = 0
                self.holding.reset()
                return 200, {}
            if raw.startswith("/_peer/fault"):
                doc = json.loads(body or b"{}")
                self.faults.extend(doc.get("faults", []))
                self.job_errors.extend(doc.get("job_errors", []))
                self.statement_errors.extend(doc.get("statement_errors", []))
                self.running_polls = doc.get("running_polls", self.running_polls)
                self.oauth.mode = doc.get("oauth_mode", self.oauth.mode)
                self.uploads.chunk_faults.extend(doc.get("chunk_faults", []))
                self.uploads.short_range.extend(doc.get("short_range", []))
                for key in ("rows_off", "load_polls", "copy_polls", "copy_error", "session_origin", "discard"):
                    if key in doc:
                        setattr(self, key, doc[key])
                return 200, {}
            if raw.startswith("/_peer/tables"):
                doc = json.loads(body)
                for name in doc["names"]:
                    self.db.execute(f"CREATE TABLE {qi(doc['dataset'])}.{qi(name)} (t BIGINT)")
                return 200, {}
            if raw.startswith("/_peer/held"):
                return 200, {"held": self.holding.held}
            if raw.startswith("/_peer/release"):
                self.holding.release()
                return 200, {}
        return 404, {}

    def _route(self, method, raw, body):
        parsed = urllib.parse.urlsplit(raw)
        if not parsed.path.startswith(API + "/"):
            raise BqError(404, "notFound", f"Not found: URL {parsed.path}")
        # Segments are split before decoding, so an escaped "/" stays inside its name.
        segs = [urllib.parse.unquote(s) for s in parsed.path[len(API) + 1:].split("/")]
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        if len(segs) < 2 or segs[0] != "projects":
            raise BqError(404, "notFound", "Not found: URL")
        project, rest = segs[1], segs[2:]
        if len(rest) >= 2 and rest[0] == "datasets":
            rest[1] = self._canon(rest[1])
        # Query jobs run outside the lock, at the same time as others.
        match (method, rest):
            case ("POST", ["jobs"]):
                return 200, self._job_insert(project, body)
            case ("POST", ["queries"]):
                return 200, self._query(project, body)
        with self.lock:
            match (method, rest):
                case ("GET", ["datasets", ds]):
                    return 200, self._dataset_doc(project, self._dataset(project, ds))
                case ("POST", ["datasets"]):
                    return 200, self._dataset_insert(project, body)
                case ("GET", ["datasets", ds, "tables"]):
                    return 200, self._tables_list(project, ds, query)
                case ("POST", ["datasets", ds, "tables"]):
                    return 200, self._table_insert(project, ds, body)
                case ("GET", ["datasets", ds, "tables", t]):
                    return 200, self._table_doc(project, ds, t)
                case ("DELETE", ["datasets", ds, "tables", t]):
                    self._table_doc(project, ds, t)
                    self.db.execute(f"DROP TABLE {qi(ds)}.{qi(t)}")
                    self.tables.pop((ds, t), None)
                    self.table_opts.pop((ds, t), None)
                    return 204, None
                case ("GET", ["jobs"]):
                    return 200, self._jobs_list(project, query)
                case ("GET", ["jobs", job_id]):
                    return 200, self._job_get(project, job_id, query, poll=True)
                case ("POST", ["jobs", job_id, "cancel"]):
                    job = self._job(project, job_id, query)
                    if not job.ran:
                        # Cancelling is best effort: a job whose SQL runs finishes.
                        return 200, {"kind": "bigquery#jobCancelResponse", "job": self._job_doc(job)}
                    job.state = "DONE"
                    if job.error is None:
                        job.error = {"reason": "stopped",
                                     "message": "Job execution was cancelled: User requested cancellation"}
                    return 200, {"kind": "bigquery#jobCancelResponse", "job": self._job_doc(job)}
                case ("GET", ["queries", job_id]):
                    job = self._job(project, job_id, query)
                    return 200, self._results_doc(job, query)
        raise BqError(404, "notFound", f"Not found: URL {parsed.path}")
