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
"""
from __future__ import annotations

import base64
import gzip
import io
import itertools
import json
import re
import zlib
import tempfile
import threading
import time
import urllib.parse
import uuid
import warnings
from dataclasses import dataclass, field
from datetime import datetime
from decimal import ROUND_HALF_UP, Context, Decimal, InvalidOperation
from pathlib import Path

import duckdb
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as papq
import sqlglot
from sqlglot import exp

from support.oauthfake import OAuthFake, ServiceAccount
from support.resumable import ResumableUploads, UploadError
from support.served import Holds, QuietHandler, Served, deep_json

API = "/bigquery/v2"
UPLOAD = "/upload/bigquery/v2"
SCOPE = "https://www.googleapis.com/auth/bigquery"
PAGE = 1000
DEFAULT_LOCATION = "US"

TYPE_MAP = {"STRING": "VARCHAR", "INT64": "BIGINT", "INTEGER": "BIGINT", "FLOAT64": "DOUBLE",
            "FLOAT": "DOUBLE", "BOOL": "BOOLEAN", "BOOLEAN": "BOOLEAN", "TIMESTAMP": "TIMESTAMPTZ",
            "DATE": "DATE", "DATETIME": "TIMESTAMP", "TIME": "TIME", "NUMERIC": "DECIMAL(38,9)",
            "BIGNUMERIC": "VARCHAR", "BYTES": "BLOB", "JSON": "JSON"}
BQ_TYPE = {"VARCHAR": "STRING", "BIGINT": "INTEGER", "INTEGER": "INTEGER", "DOUBLE": "FLOAT",
           "BOOLEAN": "BOOLEAN", "TIMESTAMP WITH TIME ZONE": "TIMESTAMP", "DATE": "DATE",
           "TIMESTAMP": "DATETIME", "TIME": "TIME", "BLOB": "BYTES"}


def bq_type_of_duck(duck_type: str) -> str:
    """The BigQuery type the service reports for a column the peer holds as `duck_type`."""
    return BQ_TYPE.get(duck_type) or ("NUMERIC" if duck_type.startswith("DECIMAL") else "STRING")


BIGNUMERIC_END = Decimal(f"{2 ** 255}e-38")
BIGNUMERIC_CONTEXT = Context(prec=400, Emax=999999, Emin=-999999, rounding=ROUND_HALF_UP)


def bignumeric_text(text: str | None, safe: bool = False) -> str | None:
    """A text cast to BIGNUMERIC as BigQuery casts it: a fraction past 38
    digits rounds half away from zero; NaN, an infinity, no number or a value
    out of range fails the statement, or is NULL under SAFE_CAST. The peer
    keeps BIGNUMERIC as this text, written without trailing zeros."""
    if text is None:
        return None
    try:
        value = Decimal(text.strip(), context=BIGNUMERIC_CONTEXT)
    except InvalidOperation:
        value = None
    if value is not None and value.is_finite() and value.adjusted() < 40:
        value = value.quantize(Decimal(1).scaleb(-38), context=BIGNUMERIC_CONTEXT)
        if BIGNUMERIC_END.copy_negate() <= value < BIGNUMERIC_END:
            out = format(value, "f")
            out = out.rstrip("0").rstrip(".") if "." in out else out
            return "0" if out in ("-0", "") else out
    if safe:
        return None
    raise ValueError(f"Invalid BIGNUMERIC value: {text}")


class ScriptError(Exception):
    """A RAISE, a failed ASSERT, an ERROR() or a refused statement: the job fails with its text."""

    def __init__(self, message: str, reason: str = "invalidQuery"):
        super().__init__(message)
        self.message, self.reason = message, reason


def unescape(literal: str) -> str:
    """The text of a single-quoted BigQuery literal's inside."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), literal)


class Conflict(Exception):
    """A statement met a concurrent change of its table (`target`, "dataset.table")."""

    def __init__(self, target: str, in_tx: bool):
        super().__init__(target)
        self.target, self.in_tx = target, in_tx


class BqError(Exception):
    def __init__(self, status: int, reason: str, message: str):
        super().__init__(message)
        self.status, self.reason, self.message = status, reason, message

    def doc(self) -> dict:
        names = {400: "INVALID_ARGUMENT", 403: "PERMISSION_DENIED", 404: "NOT_FOUND", 409: "ALREADY_EXISTS",
                 500: "INTERNAL"}
        return {"error": {"code": self.status, "message": self.message,
                          "errors": [{"message": self.message, "domain": "global", "reason": self.reason}],
                          "status": names.get(self.status, "UNKNOWN")}}


def qi(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def cell(value, micros: bool = False) -> str | None:
    """A value as BigQuery's REST answers write it; with `micros` a TIMESTAMP
    as whole microseconds since the epoch (`formatOptions.useInt64Timestamp`)."""
    if value is None:
        return None
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (bytes, bytearray, memoryview)):
        # BYTES as base64, as the service writes them.
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, datetime) and value.tzinfo is not None:
        whole = int(value.replace(microsecond=0).timestamp()) * 1_000_000 + value.microsecond
        if micros:
            return str(whole)
        # Seconds since the epoch in scientific notation, as the service writes them.
        mantissa, exponent = f"{whole / 1_000_000:.15E}".split("E")
        mantissa = mantissa.rstrip("0").rstrip(".") if "." in mantissa else mantissa
        return f"{mantissa}E{int(exponent)}"
    if isinstance(value, Decimal):
        # NUMERIC as text, without trailing zeros.
        text = format(value, "f")
        return text.rstrip("0").rstrip(".") if "." in text else text
    return str(value)


# Marks where "%E*S" put its fraction, so the formatted text can be trimmed.
FULL_FRACTION = "\x1f"


def bq_format_to_strftime(fmt: str) -> str:
    # "%E6S": seconds with exactly six fractional digits; "%E*S": with as many
    # as the value needs (none for whole seconds), cut after the query runs.
    return fmt.replace("%E*S", "%S.%f" + FULL_FRACTION).replace("%E6S", "%S.%f")


def full_fraction(text: str) -> str:
    """The text of a "%E*S" format: the six digits the engine wrote, trimmed."""
    return re.sub(r"\.(\d+)" + FULL_FRACTION,
                  lambda m: "." + m.group(1).rstrip("0") if m.group(1).rstrip("0") else "", text)


def statement_type(tree) -> str:
    """The job's statementType for a statement, as the service names it."""
    kind = str(tree.args.get("kind") or "").upper()
    if isinstance(tree, exp.Query):
        return "SELECT"
    if isinstance(tree, exp.Create):
        if kind == "TABLE" and tree.expression is not None:
            return "CREATE_TABLE_AS_SELECT"
        return f"CREATE_{kind or 'TABLE'}"
    if isinstance(tree, (exp.Drop, exp.Alter)):
        return f"{tree.key.upper()}_{kind or 'TABLE'}"
    named = {exp.Insert: "INSERT", exp.Update: "UPDATE", exp.Delete: "DELETE", exp.Merge: "MERGE",
             exp.TruncateTable: "TRUNCATE_TABLE"}
    return next((name for cls, name in named.items() if isinstance(tree, cls)), tree.key.upper())


def temporary(tree) -> bool:
    """A CREATE or DROP of a temporary table or function: DDL a transaction allows."""
    props = tree.args.get("properties")
    return bool(tree.args.get("temporary")) or (
        props is not None and any(isinstance(p, exp.TemporaryProperty) for p in props.expressions))


DDL_IN_TRANSACTION = ("DDL statements are not supported in a transaction, except for those creating or "
                      "dropping temporary tables or temporary functions.")


JOB_SEQ = itertools.count()


@dataclass
class Job:
    job_id: str
    project: str
    location: str
    config: dict
    created: float
    state: str = "PENDING"
    polls_left: int = 0
    error: dict | None = None
    rows: list = field(default_factory=list)
    fields: list = field(default_factory=list)
    affected: int = 0
    output_rows: int | None = None
    session_id: str | None = None
    # Set once the job's SQL has run: until then it is RUNNING, however often it is polled.
    ran: bool = True
    # statementType, and dmlStats of a DML statement (None for any other).
    stype: str | None = None
    dml: dict | None = None
    # A script's child jobs by id; a child's parent and its stack frame.
    children: list = field(default_factory=list)
    parent: str | None = None
    frame: dict | None = None
    seq: int = field(default_factory=lambda: next(JOB_SEQ))


@dataclass
class Stmt:
    """One DuckDB statement of a BigQuery statement. A refusal marks a
    pre-check: when its first cell is above 0 the statement fails with that
    text. Effects move a table's PARTITION BY and CLUSTER BY, and its
    schema, once the statement committed: ("opts", key, opts, (declared
    types, source key)), ("drop", key), ("rename", key, new key) or
    ("column", key, *the change of one column (`BqPeer._column_change`))."""
    query: bool
    duck: str
    refusal: str | None = None
    effects: list = field(default_factory=list)
    kind: str = ""
    target: str = ""
    ddl: bool = False
    # The result columns a query gives as BIGNUMERIC, which the peer holds as
    # text: those cast to it, and those named as a BIGNUMERIC column of a
    # table the query reads.
    bignumeric: frozenset = frozenset()


class Hold:
    """Keeps the next query job whose SQL contains `contains` from running
    until `release()`; `reached` is set once it waits (see BqPeer.hold)."""

    def __init__(self, contains: str):
        self.contains = contains
        self.reached, self.go = threading.Event(), threading.Event()

    def release(self):
        self.go.set()


@dataclass
class Session:
    project: str
    config: dict
    data: bytearray = field(default_factory=bytearray)
    received: int = 0
    chunks: int = 0
    tail: bytes = b""
    lines: int = 0
    inflate: object = None



class BqPeer:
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
                             "upload_errors": up.upload_errors, "log": self.log, "token_requests": self.oauth.requests, "sql_runs": self.sql_runs,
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
                        job.error = {"reason": "stopped", "message": "Job execution was cancelled: User requested cancellation"}
                    return 200, {"kind": "bigquery#jobCancelResponse", "job": self._job_doc(job)}
                case ("GET", ["queries", job_id]):
                    job = self._job(project, job_id, query)
                    return 200, self._results_doc(job, query)
        raise BqError(404, "notFound", f"Not found: URL {parsed.path}")

    # ---- datasets and tables ----
    def _dataset(self, project, ds):
        if ds not in self.datasets:
            raise BqError(404, "notFound", f"Not found: Dataset {project}:{ds}")
        return self.datasets[ds]

    def _dataset_doc(self, project, d):
        return {"kind": "bigquery#dataset", "id": f"{project}:{d['id']}",
                "datasetReference": {"projectId": project, "datasetId": d["id"]}, "location": d["location"]}

    def _dataset_insert(self, project, body):
        ref = body["datasetReference"]
        ds = ref["datasetId"]
        if ds in self.datasets:
            raise BqError(409, "duplicate", f"Already Exists: Dataset {project}:{ds}")
        self.db.execute(f"CREATE SCHEMA {qi(ds)}")
        self.datasets[ds] = {"id": ds, "location": body.get("location", DEFAULT_LOCATION)}
        return self._dataset_doc(project, self.datasets[ds])

    def fetch(self, sql: str) -> list[tuple]:
        """Rows of a DuckDB query, for tests: instants come back as aware datetimes."""
        with self.lock:
            cur = self.db.cursor()
            try:
                return [tuple(r.values()) for r in cur.sql(sql).to_arrow_table().to_pylist()]
            finally:
                cur.close()

    def hold(self, contains: str) -> Hold:
        """Holds the next query job whose SQL contains `contains` before it runs."""
        with self.lock:
            self.holds.append(Hold(contains))
            return self.holds[-1]

    def add_dataset(self, ds: str, location: str = DEFAULT_LOCATION):
        with self.lock:
            self._dataset_insert(self.project, {"datasetReference": {"datasetId": ds}, "location": location})

    def _table_insert(self, project, ds, body):
        self._dataset(project, ds)
        t = body["tableReference"]["tableId"]
        if self._exists(ds, t):
            raise BqError(409, "duplicate", f"Already Exists: Table {project}:{ds}.{t}")
        fields = (body.get("schema") or {}).get("fields", [])
        cols = ", ".join(f"{qi(f['name'])} {TYPE_MAP.get(f.get('type', 'STRING').upper(), 'VARCHAR')}"
                         for f in fields)
        self.db.execute(f"CREATE TABLE {qi(ds)}.{qi(t)} ({cols})" if cols else
                        f"CREATE TABLE {qi(ds)}.{qi(t)} (_peer_empty INTEGER)")
        self.tables[(ds, t)] = {"fields": fields, "created": int(time.time() * 1000)}
        return self._table_doc(project, ds, t)

    def _table_doc(self, project, ds, t):
        self._dataset(project, ds)
        if not self._exists(ds, t):
            raise BqError(404, "notFound", f"Not found: Table {project}:{ds}.{t}")
        meta = self.tables.get((ds, t)) or {"created": 0, "fields": [
            {"name": n, "type": bq_type_of_duck(str(ty)), "mode": "NULLABLE"}
            for n, ty in self.db.execute(
                "SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = ? AND table_name = ? "
                "ORDER BY column_index", [ds, t]).fetchall()]}
        n = self.db.execute(f"SELECT count(*) FROM {qi(ds)}.{qi(t)}").fetchone()[0]
        return {"kind": "bigquery#table", "id": f"{project}:{ds}.{t}",
                "tableReference": {"projectId": project, "datasetId": ds, "tableId": t},
                "schema": {"fields": meta["fields"]}, "numRows": str(n),
                "creationTime": str(meta["created"]), "type": "TABLE",
                "location": self.datasets[ds]["location"], **self.table_opts.get((ds, t), {})}

    def _tables_list(self, project, ds, query):
        self._dataset(project, ds)
        size = min(int(query.get("maxResults", PAGE)), PAGE)
        names = sorted((r[0] for r in self.db.execute(
            "SELECT table_name FROM duckdb_tables() WHERE schema_name = ?", [ds]).fetchall()),
            key=lambda n: n.encode())
        start = int(query["pageToken"]) if "pageToken" in query else 0
        page = names[start:start + size]
        doc = {"kind": "bigquery#tableList", "totalItems": len(names),
               "tables": [{"kind": "bigquery#table", "id": f"{project}:{ds}.{t}", "type": "TABLE",
                           "tableReference": {"projectId": project, "datasetId": ds, "tableId": t}}
                          for t in page]}
        if start + size < len(names):
            doc["nextPageToken"] = str(start + size)
        return doc

    def _exists(self, ds, t) -> bool:
        return self.db.execute("SELECT count(*) FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?",
                               [ds, t]).fetchone()[0] > 0

    # ---- jobs ----
    def _job(self, project, job_id, query) -> Job:
        job = self.jobs.get(job_id)
        loc = query.get("location")
        if job is None or (loc is not None and loc != job.location):
            raise BqError(404, "notFound", f"Not found: Job {project}:{loc or DEFAULT_LOCATION}.{job_id}")
        return job

    def _job_insert(self, project, body, data: bytes | None = None, counted: int | None = None):
        with self.lock:
            job, run = self._job_start(project, body, data, counted)
            if run is None:
                job.state = "RUNNING" if job.polls_left > 0 else "DONE"
                return self._job_doc(job)
            job.ran, job.state = False, "RUNNING"
        run()
        with self.lock:
            job.ran = True
            job.state = "RUNNING" if job.polls_left > 0 else "DONE"
            return self._job_doc(job)

    def _job_start(self, project, body, data: bytes | None, counted: int | None):
        """The job, and for a query job what runs it outside the lock (None
        once it is decided here). Called under the lock."""
        ref = body.get("jobReference") or {}
        config = body.get("configuration", {})
        job_id = ref.get("jobId") or ("job_" + uuid.uuid4().hex)
        dest = (config.get("load") or config.get("copy") or {}).get("destinationTable") or {}
        ds_loc = self.datasets.get(dest.get("datasetId", ""), {}).get("location", DEFAULT_LOCATION)
        location = ref.get("location") or ds_loc
        if job_id in self.jobs:
            raise BqError(409, "duplicate", f"Already Exists: Job {project}:{location}.{job_id}")
        job = Job(job_id, project, location, config, time.time())
        job.polls_left = self.running_polls
        self.jobs[job_id] = job
        if "load" in config and self.job_errors:
            # A load that BigQuery ran and failed: no row lands.
            job.polls_left = max(job.polls_left, self.load_polls)
            fault = self.job_errors.pop(0)
            job.error = {"reason": fault.get("reason", "backendError"), "message": fault.get("message", "fault")}
        elif "load" in config:
            job.polls_left = max(job.polls_left, self.load_polls)
            try:
                if counted is not None:
                    load = config["load"]
                    self._ensure_table(load["destinationTable"], load.get("createDisposition"),
                                       (load.get("schema") or {}).get("fields", []))
                job.output_rows = counted if counted is not None else self._load(config["load"], data or b"")
                job.output_rows += self.rows_off
                self.rows_off = 0
            except BqError as e:
                job.error = {"reason": e.reason, "message": e.message}
            except Exception as e:  # a file the reader refuses
                job.error = {"reason": "invalid", "message": f"Error while reading data: {e}"}
        elif "copy" in config:
            job.polls_left = max(job.polls_left, self.copy_polls)
            if self.copy_error is not None:
                job.error = {"reason": self.copy_error.get("reason", "backendError"),
                             "message": self.copy_error.get("message", "copy fault")}
                self.copy_error = None
            else:
                try:
                    self._copy(config["copy"])
                except BqError as e:
                    job.error = {"reason": e.reason, "message": e.message}
        elif "query" in job.config:
            return job, self._query_job(job)
        elif self.job_errors:
            fault = self.job_errors.pop(0)
            job.error = {"reason": fault.get("reason", "backendError"), "message": fault.get("message", "fault")}
        return job, None

    ABORT_SESSION = re.compile(r"\s*CALL\s+BQ\.ABORT_SESSION\s*\(\s*\)\s*;?\s*", re.I)

    def _query_job(self, job: Job):
        """A query job, in a session when it makes one (`createSession`) or
        names one (the `session_id` connection property): a transaction one
        of the session's jobs begins stays open for the next ones until a job
        commits it; a failing job rolls it back, as does
        `CALL BQ.ABORT_SESSION()`, which also ends the session. The jobs of
        one session run one after another. Called under the lock; answers
        what is to run outside it, or None when the job is decided here."""
        query = job.config["query"]
        props = {p.get("key"): p.get("value") for p in query.get("connectionProperties") or []}
        session = None
        if query.get("createSession"):
            job.session_id = "session_" + uuid.uuid4().hex
            session = self.query_sessions[job.session_id] = {"cur": self.db.cursor(), "in_tx": False,
                                                             "lock": threading.Lock()}
        elif props.get("session_id"):
            job.session_id = props["session_id"]
            session = self.query_sessions.get(job.session_id)
            if session is None:
                job.error = {"reason": "notFound", "message": f"Not found: Session {job.session_id}"}
                return None
        text = query.get("query", "")
        if self.job_errors:
            fault = self.job_errors.pop(0)
            job.error = {"reason": fault.get("reason", "backendError"), "message": fault.get("message", "fault")}
        elif session is not None and self.ABORT_SESSION.fullmatch(text):
            del self.query_sessions[job.session_id]
        else:
            return lambda: self._in_session(session, lambda: self._run(job, text, session))
        if session is None:
            return None

        def end():
            if session["in_tx"]:
                session["cur"].execute("ROLLBACK")
                session["in_tx"] = False
            if job.session_id not in self.query_sessions:
                session["cur"].close()

        return lambda: self._in_session(session, end)

    @staticmethod
    def _in_session(session, work):
        if session is None:
            return work()
        with session["lock"]:
            return work()

    # ---- uploads ----
    def _upload(self, method, raw, body, headers):
        parsed = urllib.parse.urlsplit(raw)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        segs = [urllib.parse.unquote(x) for x in parsed.path[len(UPLOAD) + 1:].split("/")]
        if len(segs) != 3 or segs[0] != "projects" or segs[2] != "jobs":
            raise BqError(404, "notFound", f"Not found: URL {parsed.path}")
        project = segs[1]
        with self.lock:
            kind = query.get("uploadType")
            if kind == "multipart" and method == "POST":
                doc, data = self._multipart(body, headers.get("Content-Type", ""))
                return 200, self._job_insert(project, doc, data)
            if kind != "resumable":
                raise BqError(400, "invalid", "uploadType must be resumable or multipart")
            if method == "POST" and "upload_id" not in query:
                sid = uuid.uuid4().hex
                self.uploads.sessions[sid] = Session(project, json.loads(body))
                origin = self.session_origin or self.base
                return 200, None, {"Location": f"{origin}{UPLOAD}/projects/{project}/jobs?uploadType=resumable"
                                               f"&upload_id={sid}"}
            session = self.uploads.sessions.get(query.get("upload_id", ""))
            if session is None:
                raise BqError(404, "notFound", "Not found: upload session")
            if method == "DELETE":
                self.uploads.delete(query["upload_id"])
                return 499, None
            if method == "PUT":
                return self._chunk(query["upload_id"], session, body, headers.get("Content-Range", ""))
        raise BqError(405, "invalid", "method not allowed")

    def _chunk(self, sid, session, body, content_range):
        try:
            status, extra, done = self.uploads.chunk(sid, session, body, content_range)
        except UploadError as e:
            raise BqError(e.status, "invalid", e.message)
        if done is None:
            if status >= 400:
                return status, {"error": {"code": status, "message": "fault"}}
            return status, None, extra
        counted = self._count(session) if self.discard else None
        return 200, self._job_insert(session.project, session.config, bytes(session.data), counted)

    @property
    def uploaded_bytes(self) -> int:
        return self.uploads.uploaded_bytes

    def _take(self, session, body):
        if not self.discard:
            session.data += body
            return
        # Discarding: keep what counting the rows needs, never the file.
        fmt = session.config.get("configuration", {}).get("load", {}).get("sourceFormat")
        if fmt == "PARQUET":
            session.tail = (session.tail + body)[-(1 << 20):]
        else:
            if session.inflate is None:
                session.inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
            session.lines += session.inflate.decompress(body).count(b"\n")

    def _count(self, session):
        fmt = session.config.get("configuration", {}).get("load", {}).get("sourceFormat")
        if fmt == "PARQUET":
            pad = io.BytesIO(bytes(session.received - len(session.tail)) + session.tail)
            return papq.ParquetFile(pad).metadata.num_rows
        return session.lines

    @staticmethod
    def _multipart(body: bytes, content_type: str):
        m = re.search(r'boundary="?([^";]+)"?', content_type)
        if not m:
            raise BqError(400, "invalid", "multipart body without a boundary")
        b = m.group(1).encode()
        parts = body.split(b"--" + b)
        payload = [p for p in parts[1:] if not p.startswith(b"--")]
        if len(payload) != 2:
            raise BqError(400, "invalid", "multipart load needs two parts")

        def content(part):
            head, _, rest = part.partition(b"\r\n\r\n")
            return rest[:-2] if rest.endswith(b"\r\n") else rest

        return json.loads(content(payload[0])), content(payload[1])

    # ---- load and copy ----
    def _ensure_table(self, dest, create, fields):
        ds, t = dest["datasetId"], dest["tableId"]
        self._dataset(self.project, ds)
        if self._exists(ds, t):
            return ds, t
        if create != "CREATE_IF_NEEDED":
            raise BqError(404, "notFound", f"Not found: Table {self.project}:{ds}.{t}")
        self._table_insert(self.project, ds, {"tableReference": {"tableId": t}, "schema": {"fields": fields}})
        return ds, t

    def _load(self, load, data: bytes) -> int:
        dest = load["destinationTable"]
        fields = (load.get("schema") or {}).get("fields")
        ds, t = dest["datasetId"], dest["tableId"]
        if fields is None:
            if not self._exists(ds, t):
                raise BqError(404, "notFound", f"Not found: Table {self.project}:{ds}.{t}")
            fields = self.tables.get((ds, t), {}).get("fields") or self._table_doc(self.project, ds, t)["schema"]["fields"]
        fmt = load.get("sourceFormat", "CSV")
        names = [f["name"] for f in fields]
        if fmt == "PARQUET":
            table = papq.read_table(io.BytesIO(data))
            texts = False
        elif fmt == "NEWLINE_DELIMITED_JSON":
            rows = [json.loads(line) for line in data.decode().splitlines() if line.strip()]
            table = pa.table({n: pa.array([None if r.get(n) is None else str(r[n]) for r in rows], pa.string())
                              for n in names})
            texts = True
        elif fmt == "CSV":
            if data[:2] == b"\x1f\x8b":
                data = gzip.decompress(data)
            marker = load.get("nullMarker")
            table = pacsv.read_csv(
                io.BytesIO(data),
                read_options=pacsv.ReadOptions(column_names=names),
                parse_options=pacsv.ParseOptions(newlines_in_values=bool(load.get("allowQuotedNewlines"))),
                convert_options=pacsv.ConvertOptions(
                    column_types={n: pa.string() for n in names}, strings_can_be_null=True,
                    quoted_strings_can_be_null=False, null_values=[marker if marker is not None else ""]))
            texts = True
        else:
            raise BqError(400, "invalid", f"sourceFormat {fmt} is not served here")
        if table.num_columns != len(names):
            raise BqError(400, "invalid", f"the file has {table.num_columns} columns, the schema {len(names)}")
        table = table.rename_columns(names)
        # WRITE_TRUNCATE replaces the rows, and the schema when the job gives
        # another one, in the load's own transaction.
        replace = truncate = False
        if load.get("writeDisposition") == "WRITE_TRUNCATE" and self._exists(ds, t):
            given = (load.get("schema") or {}).get("fields")
            have = self._table_doc(self.project, ds, t)["schema"]["fields"]
            shape = lambda fs: [(f["name"], f.get("type", "STRING").upper()) for f in fs]  # noqa: E731
            replace = given is not None and shape(given) != shape(have)
            truncate = not replace
        if not replace:
            ds, t = self._ensure_table(dest, load.get("createDisposition"), fields)
        target = {f["name"]: f.get("type", "STRING").upper() for f in fields}
        exprs = []
        for n in names:
            col, ty = qi(n), target.get(n, "STRING")
            if ty == "BYTES" and texts:
                exprs.append(f"from_base64({col})")
            elif ty == "BIGNUMERIC":
                exprs.append(f"_bq_bignumeric(CAST({col} AS VARCHAR))")
            elif ty == "STRING" and not texts:
                exprs.append(f"CAST({col} AS VARCHAR)")
            else:
                exprs.append(f"CAST({col} AS {TYPE_MAP.get(ty, 'VARCHAR')})")
        cur = self.db.cursor()
        try:
            cur.register("_peer_load", table)
            cur.execute("BEGIN")
            if replace:
                cols = ", ".join(f"{qi(f['name'])} {TYPE_MAP.get(f.get('type', 'STRING').upper(), 'VARCHAR')}"
                                 for f in fields)
                cur.execute(f"DROP TABLE {qi(ds)}.{qi(t)}")
                cur.execute(f"CREATE TABLE {qi(ds)}.{qi(t)} ({cols})")
            elif truncate:
                cur.execute(f"DELETE FROM {qi(ds)}.{qi(t)}")
            cur.execute(f"INSERT INTO {qi(ds)}.{qi(t)} ({', '.join(qi(n) for n in names)}) "
                        f"SELECT {', '.join(exprs)} FROM _peer_load")
            cur.execute("COMMIT")
        except duckdb.Error as e:
            cur.execute("ROLLBACK")
            raise BqError(400, "invalid", f"Error while reading data: {str(e).splitlines()[0]}")
        finally:
            cur.close()
        if replace:
            self.tables[(ds, t)] = {"fields": fields, "created": int(time.time() * 1000)}
            self.table_opts.pop((ds, t), None)
        return table.num_rows

    def _copy(self, copy):
        sources = copy.get("sourceTables") or [copy["sourceTable"]]
        dest = copy["destinationTable"]
        for src in sources:
            if not self._exists(src["datasetId"], src["tableId"]):
                raise BqError(404, "notFound", f"Not found: Table {self.project}:{src['datasetId']}.{src['tableId']}")
        first = sources[0]
        fields = self._table_doc(self.project, first["datasetId"], first["tableId"])["schema"]["fields"]
        ds, t = dest["datasetId"], dest["tableId"]
        cur = self.db.cursor()

        def exists():
            return cur.execute("SELECT count(*) FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?",
                               [ds, t]).fetchone()[0] > 0

        created = False
        try:
            cur.execute("BEGIN")
            if copy.get("writeDisposition") == "WRITE_TRUNCATE" and exists():
                cur.execute(f"DROP TABLE {qi(ds)}.{qi(t)}")
            if not exists():
                if copy.get("createDisposition", "CREATE_IF_NEEDED") != "CREATE_IF_NEEDED":
                    raise BqError(404, "notFound", f"Not found: Table {self.project}:{ds}.{t}")
                # Columns spelled out: DuckDB loses the rows of a large INSERT
                # into a table made by CREATE TABLE AS in the same transaction.
                cols = cur.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = ? "
                                   "AND table_name = ? ORDER BY column_index",
                                   [first["datasetId"], first["tableId"]]).fetchall()
                cur.execute(f"CREATE TABLE {qi(ds)}.{qi(t)} ({', '.join(f'{qi(n)} {ty}' for n, ty in cols)})")
                created = True
            for src in sources:
                cur.execute(f"INSERT INTO {qi(ds)}.{qi(t)} SELECT * FROM {qi(src['datasetId'])}.{qi(src['tableId'])}")
            cur.execute("COMMIT")
            if created:
                self.tables[(ds, t)] = {"fields": fields, "created": int(time.time() * 1000)}
        except duckdb.Error as e:
            cur.execute("ROLLBACK")
            raise BqError(400, "invalid", str(e).splitlines()[0])
        finally:
            cur.close()

    def _job_get(self, project, job_id, query, poll):
        job = self._job(project, job_id, query)
        if poll and job.state != "DONE" and job.ran:
            job.polls_left -= 1
            if job.polls_left < 0:
                job.state = "DONE"
        return self._job_doc(job)

    def _job_doc(self, job: Job):
        status = {"state": job.state}
        if job.state == "DONE" and job.error:
            status["errorResult"] = job.error
            status["errors"] = [job.error]
        stats = {"creationTime": str(int(job.created * 1000)), "startTime": str(int(job.created * 1000))}
        if job.session_id:
            stats["sessionInfo"] = {"sessionId": job.session_id}
        if job.children:
            stats["numChildJobs"] = str(len(job.children))
        if job.parent:
            stats["parentJobId"] = job.parent
            stats["scriptStatistics"] = {"evaluationKind": "STATEMENT", "stackFrames": [job.frame]}
        if job.state == "DONE":
            stats["endTime"] = str(int(time.time() * 1000))
            if "load" in job.config and not job.error:
                stats["load"] = {"outputRows": str(job.output_rows or 0), "inputFiles": "1"}
            if "query" in job.config and job.stype:
                stats["query"] = {"totalBytesProcessed": "0", "statementType": job.stype}
                if job.dml is not None and not job.error:
                    # A script's own job has none: its statements' are on its child jobs.
                    stats["query"].update(numDmlAffectedRows=str(job.affected), dmlStats=dict(job.dml))
        return {"kind": "bigquery#job", "id": f"{job.project}:{job.location}.{job.job_id}",
                "jobReference": {"projectId": job.project, "jobId": job.job_id, "location": job.location},
                "configuration": job.config, "status": status, "statistics": stats}

    def _jobs_list(self, project, query):
        """Top-level jobs, or with `parentJobId` a script's child jobs, newest first."""
        parent = query.get("parentJobId") or None
        jobs = sorted((j for j in self.jobs.values() if j.project == project and j.parent == parent),
                      key=lambda j: j.seq, reverse=True)
        size = min(int(query.get("maxResults", PAGE)), PAGE)
        start = int(query["pageToken"]) if "pageToken" in query else 0
        doc = {"kind": "bigquery#jobList", "jobs": []}
        for j in jobs[start:start + size]:
            item = dict(self._job_doc(j), state=j.state)
            if "errorResult" in item["status"]:
                item["errorResult"] = item["status"]["errorResult"]
            doc["jobs"].append(item)
        if start + size < len(jobs):
            doc["nextPageToken"] = str(start + size)
        return doc

    def _query(self, project, body):
        location = body.get("location") or DEFAULT_LOCATION
        with self.lock:
            job = Job("job_" + uuid.uuid4().hex, project, location,
                      {"query": {"query": body.get("query", ""), "useLegacySql": False}}, time.time())
            self.jobs[job.job_id] = job
            if self.job_errors:
                fault = self.job_errors.pop(0)
                raise BqError(400, fault.get("reason", "backendError"), fault.get("message", "fault"))
            job.ran, job.state = False, "RUNNING"
        self._run(job, body.get("query", ""))
        with self.lock:
            job.ran = True
            if job.error:
                job.state = "DONE"
                # The synchronous call answers a failed statement with the error itself.
                code = 404 if job.error["reason"] == "notFound" else 400
                raise BqError(code, job.error["reason"], job.error["message"])
            job.polls_left = self.running_polls
            job.state = "RUNNING" if job.polls_left > 0 else "DONE"
            options = body.get("formatOptions") or {}
            return self._results_doc(job, {"maxResults": body.get("maxResults"),
                                           "formatOptions.useInt64Timestamp": options.get("useInt64Timestamp")})

    def _results_doc(self, job: Job, params: dict):
        """A getQueryResults answer: a page of the rows (`maxResults`,
        `pageToken` or `startIndex`), TIMESTAMP values as microseconds when
        `formatOptions.useInt64Timestamp` asks for them."""
        if job.state != "DONE" and job.ran:
            job.polls_left -= 1
            if job.polls_left < 0:
                job.state = "DONE"
        doc = {"kind": "bigquery#queryResponse", "jobComplete": job.state == "DONE",
               "jobReference": {"projectId": job.project, "jobId": job.job_id, "location": job.location}}
        if job.state != "DONE":
            return doc
        if job.error:
            code = 404 if job.error["reason"] == "notFound" else 400
            raise BqError(code, job.error["reason"], job.error["message"])
        if job.fields:
            start = int(params.get("pageToken") or params.get("startIndex") or 0)
            size = params.get("maxResults")
            end = len(job.rows) if size is None else min(len(job.rows), start + int(size))
            micros = str(params.get("formatOptions.useInt64Timestamp")).lower() == "true"
            doc["schema"] = {"fields": job.fields}
            doc["totalRows"] = str(len(job.rows))
            if end > start:
                doc["rows"] = [{"f": [{"v": cell(v, micros)} for v in row]} for row in job.rows[start:end]]
            if end < len(job.rows):
                doc["pageToken"] = str(end)
        if job.dml is not None:
            doc["numDmlAffectedRows"] = str(job.affected)
            doc["dmlStats"] = dict(job.dml)
        return doc

    # ---- SQL ----
    def _translate(self, sql: str) -> list[Stmt]:
        """The DuckDB statements of one BigQuery statement: its pre-checks, then itself."""
        out = []
        for tree in sqlglot.parse(self._information_schema(sql), read="bigquery"):
            if tree is None:
                continue
            first = tree.find(exp.Table)
            main = Stmt(isinstance(tree, exp.Query), "", kind=statement_type(tree),
                        target=f"{first.db}.{first.name}" if first is not None else "")
            main.ddl = main.kind.split("_")[0] in ("CREATE", "DROP", "ALTER") and not temporary(tree)
            if isinstance(tree, exp.Drop) and main.kind == "DROP_TABLE" and first is not None:
                main.effects.append(("drop", (first.db, first.name)))
            elif isinstance(tree, exp.Alter) and first is not None:
                for action in tree.args.get("actions") or []:
                    if isinstance(action, exp.AlterRename) and action.find(exp.Table) is not None:
                        main.effects.append(("rename", (first.db, first.name),
                                             (first.db, action.find(exp.Table).name)))
                    elif (change := self._column_change((first.db, first.name), action)) is not None:
                        main.effects.append(("column", (first.db, first.name)) + change)
            for t in tree.find_all(exp.Table):
                # project.dataset.table: the dataset is the schema, the project is this peer.
                t.set("catalog", None)
            # BigQuery's COUNTIF counts 0 over no rows; DuckDB's COUNT_IF gives NULL.
            for c in list(tree.find_all(exp.CountIf)):
                c.replace(exp.Coalesce(this=c.copy(), expressions=[exp.Literal.number(0)]))
            for f in tree.find_all(exp.TimeToStr):
                fmt = f.args.get("format")
                if isinstance(fmt, exp.Literal):
                    f.set("format", exp.Literal.string(bq_format_to_strftime(fmt.this)))
            if main.query:
                main.bignumeric = self._bignumeric_results(tree)
            for c in list(tree.find_all(exp.Cast)):
                if c.to.this == exp.DataType.Type.BIGDECIMAL:
                    name = "_bq_safe_bignumeric" if isinstance(c, exp.TryCast) else "_bq_bignumeric"
                    text = exp.Cast(this=c.this.copy(), to=exp.DataType.build("VARCHAR"))
                    c.replace(exp.Anonymous(this=name, expressions=[text]))
            if isinstance(tree, exp.Create) and (opts := self._table_options(tree)) is not None:
                main.effects.append(("opts",) + opts + (self._declared_types(tree),))
            if isinstance(tree, exp.Merge):
                for check, message in self._merge_errors(tree):
                    out.append(Stmt(True, self._duck(check), message))
            main.duck = self._duck(tree)
            if main.kind == "MERGE":
                # Which way each row went, for the statement's dmlStats.
                main.duck += " RETURNING merge_action"
            out.append(main)
        return out

    # What ALTER COLUMN SET DATA TYPE takes besides the type itself: a type
    # the column's values coerce to.
    COERCIBLE = {"INT64": {"NUMERIC", "BIGNUMERIC", "FLOAT64"}, "NUMERIC": {"BIGNUMERIC", "FLOAT64"},
                 "BIGNUMERIC": {"FLOAT64"}, "DATE": {"DATETIME"}}
    STANDARD = {"INTEGER": "INT64", "FLOAT": "FLOAT64", "BOOLEAN": "BOOL"}

    def _column_change(self, key, action):
        """A column action of an ALTER TABLE as the change of the table's
        schema it commits: ("type", name, field), ("add", field), ("drop",
        name), ("rename", name, new name) or ("relax", name); None for any
        other action. A type the column's values do not coerce to is refused
        as the service refuses it; a BIGNUMERIC, which the peer keeps as
        text, is made text."""
        if isinstance(action, exp.ColumnDef) and action.args.get("kind") is not None:
            return ("add", self._field_of(action.name, action.args["kind"]))
        if isinstance(action, exp.Drop) and str(action.args.get("kind", "")).upper() == "COLUMN":
            return ("drop", action.find(exp.Column).name)
        if isinstance(action, exp.RenameColumn):
            return ("rename", action.this.name, action.args["to"].name)
        if not isinstance(action, exp.AlterColumn):
            return None
        name = action.this.name
        if action.args.get("drop") and action.args.get("allow_null"):
            return ("relax", name)
        if action.args.get("dtype") is None:
            return None
        field = self._field_of(name, action.args["dtype"])
        was = next((f for f in (self.tables.get(key) or {}).get("fields", []) if f["name"] == name), None)
        if was is not None:
            old = self.STANDARD.get(was["type"].upper(), was["type"].upper())
            if field["type"] != old and field["type"] not in self.COERCIBLE.get(old, ()):
                raise ScriptError(f"ALTER TABLE ALTER COLUMN SET DATA TYPE requires that the existing column type "
                                  f"({old}) is assignable to the new type ({field['type']})")
        if field["type"] == "BIGNUMERIC":
            action.set("dtype", exp.DataType.build("VARCHAR"))
            action.set("using", sqlglot.parse_one(f"_bq_bignumeric(CAST({qi(name)} AS VARCHAR))", read="duckdb"))
        return ("type", name, field)

    @staticmethod
    def _field_of(name: str, dtype) -> dict:
        """The schema field of a column declared `name dtype`, its type's parameters as the service shows them."""
        text = dtype.sql("bigquery").upper()
        base, _, params = text.partition("(")
        field = {"name": name, "type": BqPeer.STANDARD.get(base.strip(), base.strip()), "mode": "NULLABLE"}
        numbers = [p.strip() for p in params.rstrip(")").split(",") if p.strip()]
        if numbers and field["type"] in ("NUMERIC", "BIGNUMERIC"):
            field["precision"] = numbers[0]
            if len(numbers) > 1:
                field["scale"] = numbers[1]
        elif numbers and field["type"] in ("STRING", "BYTES"):
            field["maxLength"] = numbers[0]
        return field

    def _bignumeric_results(self, tree) -> frozenset:
        names = {e.alias_or_name for e in tree.selects
                 if isinstance(e.unalias(), exp.Cast) and e.unalias().to.this == exp.DataType.Type.BIGDECIMAL}
        for t in tree.find_all(exp.Table):
            names |= {f["name"] for f in (self.tables.get((t.db, t.name)) or {}).get("fields", [])
                      if f.get("type", "").upper() == "BIGNUMERIC"}
        return frozenset(names)

    @staticmethod
    def _duck(tree) -> str:
        text = tree.sql("duckdb")
        return text.replace("DECIMAL,", "DECIMAL(38,9),").replace("DECIMAL)", "DECIMAL(38,9))")

    @staticmethod
    def _declared_types(tree) -> tuple[dict[str, str], tuple[str, str] | None, bool]:
        """The BigQuery types a CREATE TABLE declares by name, and the table
        an AS SELECT reads first: the peer keeps BIGNUMERIC as text, so a
        column's type is taken from its declaration, or from a BIGNUMERIC
        column of that name in the table it is selected from; and whether it
        leaves a table already there (IF NOT EXISTS)."""
        declared = {}
        if isinstance(tree.this, exp.Schema):
            for c in tree.this.expressions:
                if isinstance(c, exp.ColumnDef) and c.args.get("kind") is not None:
                    declared[c.name] = c.args["kind"].sql("bigquery").split("(")[0].upper()
        query = tree.expression
        source = query.find(exp.Table) if isinstance(query, exp.Query) else None
        return (declared, ((source.db, source.name) if source is not None and source.db else None),
                bool(tree.args.get("exists")))

    def _sql_fields(self, key, declared, source) -> list[dict]:
        """The fields of a table made by SQL as the service reports them."""
        cur = self.db.cursor()
        try:
            cols = cur.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = ? "
                               "AND table_name = ? ORDER BY column_index", list(key)).fetchall()
        finally:
            cur.close()
        big = {f["name"] for f in (self.tables.get(source) or {}).get("fields", [])
               if f.get("type", "").upper() == "BIGNUMERIC"}
        fields = []
        for name, ty in cols:
            t = declared.get(name) or ("BIGNUMERIC" if ty == "VARCHAR" and name in big else bq_type_of_duck(ty))
            fields.append({"name": name, "type": t, "mode": "NULLABLE"})
        return fields

    @staticmethod
    def _table_options(tree):
        """(table, PARTITION BY and CLUSTER BY) of a CREATE TABLE, taken out of
        the statement: DuckDB has no use for them, the table's resource shows them."""
        table = tree.find(exp.Table)
        if str(tree.args.get("kind", "")).upper() != "TABLE" or table is None or not table.db:
            return None
        props = tree.args.get("properties")
        opts = {}
        for p in list(props.expressions) if props is not None else []:
            if isinstance(p, exp.ClusterProperty):
                opts["clustering"] = {"fields": [c.name for c in p.expressions]}
                p.pop()
            elif isinstance(p, exp.PartitionedByProperty):
                unit = p.this.args.get("unit") if p.this is not None else None
                part = {"type": (unit.name.upper() if unit is not None else "DAY")}
                cols = [c.name for c in p.find_all(exp.Column) if c.name.upper() != "_PARTITIONTIME"]
                if cols:
                    part["field"] = cols[0]
                opts["timePartitioning"] = part
                p.pop()
        if props is not None and not props.expressions:
            props.pop()
        return (table.db, table.name), opts

    def _merge_errors(self, tree):
        """The MERGE's `INSERT … VALUES (ERROR('…'))` clauses as pre-checks,
        taken out of the statement: DuckDB evaluates every clause's values for
        every source row, so the statement itself would always fail."""
        whens = tree.args.get("whens")
        if whens is None:
            return []
        target, source, on = tree.this, tree.args["using"], tree.args["on"]
        checks, earlier = [], []
        for w in list(whens.expressions):
            if w.args.get("matched") or w.args.get("source"):
                continue
            cond = w.args.get("condition")
            then = w.args.get("then")
            err = next((f for f in then.find_all(exp.Anonymous) if f.name.upper() == "ERROR"), None) \
                if isinstance(then, exp.Insert) else None
            if err is not None:
                parts = [f"NOT EXISTS (SELECT 1 FROM {target.sql('bigquery')} WHERE {on.sql('bigquery')})"]
                if cond is not None:
                    parts.append(f"COALESCE(({cond.sql('bigquery')}), FALSE)")
                reachable = True
                for prior in earlier:
                    if prior is None:
                        reachable = False
                    else:
                        parts.append(f"NOT COALESCE(({prior.sql('bigquery')}), FALSE)")
                if reachable:
                    check = sqlglot.parse_one(f"SELECT COUNT(*) FROM {source.sql('bigquery')} WHERE {' AND '.join(parts)}",
                                              read="bigquery")
                    checks.append((check, err.expressions[0].name if err.expressions else ""))
                w.pop()
            earlier.append(cond)
        return checks

    # Starts only where a name starts, so that long runs of name characters
    # are not tried from every position.
    # `project.dataset.INFORMATION_SCHEMA.TABLES`, `project.dataset`.INFORMATION_SCHEMA.TABLES or unquoted.
    INFO_TABLES = re.compile(r"(?<![\w.`-])`?(?:[\w-]+\.)?(\w+)`?\.INFORMATION_SCHEMA\.TABLES`?", re.I)

    def _information_schema(self, sql: str) -> str:
        if "information_schema" not in sql.lower():
            return sql
        return self.INFO_TABLES.sub(
            lambda m: f"(SELECT '{self.project}' AS table_catalog, schema_name AS table_schema, table_name, "
                      f"'BASE TABLE' AS table_type FROM duckdb_tables() WHERE schema_name = '{m.group(1)}' "
                      f"UNION ALL SELECT '{self.project}', schema_name, view_name, 'VIEW' FROM duckdb_views() "
                      f"WHERE schema_name = '{m.group(1)}' AND NOT internal)", sql)

    @staticmethod
    def _split(sql: str) -> list[tuple[str, int, int]]:
        """Statements at the semicolons outside quotes, backquotes and
        comments, each with where it starts and ends in the script."""
        out, cur, i, quote, first, last = [], [], 0, None, None, 0
        while i < len(sql):
            c = sql[i]
            if quote:
                cur.append(c)
                if c == "\\" and quote != "`" and i + 1 < len(sql):
                    cur.append(sql[i + 1])
                    i += 1
                elif c == quote:
                    quote = None
            elif c in "'\"`":
                quote = c
                cur.append(c)
            elif c == "-" and sql.startswith("--", i) or c == "#":
                end = sql.find("\n", i)
                i = len(sql) if end < 0 else end
                continue
            elif c == ";":
                out.append(("".join(cur).strip(), first, last))
                cur, first = [], None
            else:
                cur.append(c)
            if not c.isspace() and c != ";":
                first = i if first is None else first
                last = i
            i += 1
        out.append(("".join(cur).strip(), first, last))
        return [p for p in out if p[0]]

    SCRIPT_IF = re.compile(r"IF\s+(.*?)\s+THEN\b\s*(.*)", re.I | re.S)
    SCRIPT_ASSERT = re.compile(r"ASSERT\s+(.*)\s+AS\s+'((?:[^'\\]|\\.)*)'", re.I | re.S)
    SCRIPT_RAISE = re.compile(r"RAISE\s+USING\s+MESSAGE\s*=\s*'((?:[^'\\]|\\.)*)'", re.I | re.S)

    def _units(self, pieces: list[tuple[str, int, int]]) -> list[tuple]:
        """The script's statements, each a tuple of its kind, what the kind
        needs, and last the statement's piece (text, start, end): ("sql",
        piece) (("sql", its `Stmt`s, piece) once translated),
        ("if", condition, units, piece), ("assert", condition, message,
        piece), ("raise", message, piece), ("begin", piece), ("commit",
        piece), ("rollback", piece)."""
        units, i = [], 0
        while i < len(pieces):
            p = pieces[i]
            text = p[0]
            i += 1
            word = text.split(None, 1)[0].upper()
            if m := re.fullmatch(r"(BEGIN|COMMIT|ROLLBACK)(\s+TRANSACTION)?", text, re.I):
                units.append((m.group(1).lower(), p))
                continue
            if word == "IF" and (m := self.SCRIPT_IF.fullmatch(text)):
                body, depth = [(m.group(2), p[1], p[2])] if m.group(2).strip() else [], 1
                while i < len(pieces):
                    q = pieces[i]
                    i += 1
                    if re.fullmatch(r"END\s+IF", q[0], re.I):
                        depth -= 1
                        if depth == 0:
                            break
                    elif q[0].split(None, 1)[0].upper() == "IF":
                        depth += 1
                    body.append(q)
                units.append(("if", m.group(1), self._units(body), p))
            elif word == "ASSERT" and (m := self.SCRIPT_ASSERT.fullmatch(text)):
                units.append(("assert", m.group(1), unescape(m.group(2)), p))
            elif word == "RAISE" and (m := self.SCRIPT_RAISE.fullmatch(text)):
                units.append(("raise", unescape(m.group(1)), p))
            else:
                units.append(("sql", p))
        return units

    def _translated(self, units):
        return [("sql", self._translate(u[1][0]), u[1]) if u[0] == "sql" else
                ("if", u[1], self._translated(u[2]), u[3]) if u[0] == "if" else u for u in units]

    def _run(self, job: Job, sql: str, session: dict | None = None):
        """Runs a query job's SQL as the service does: a script (more than
        one statement) reports each statement it ran as a child job with
        its own statistics; a single statement reports its own on the job.
        Outside BEGIN TRANSACTION each statement commits on its own, so a
        failing statement leaves the ones before it committed; a transaction
        commits at COMMIT TRANSACTION, is rolled back by a failure, and one
        the script leaves open is rolled back at its end (in a session it
        stays open for the session's next job). Jobs run at the same time,
        each on its own connection: a statement that meets a concurrent
        change is run again up to three times, and then fails as the
        service's do; a transaction that meets one is aborted."""
        with self.lock:
            self.sql_runs[sql] = self.sql_runs.get(sql, 0) + 1
            cur = session["cur"] if session is not None else self.db.cursor()
            hold = next((h for h in self.holds if h.contains in sql), None)
            if hold is not None:
                self.holds.remove(hold)
        if hold is not None:
            hold.reached.set()
            hold.go.wait()
        state = {"row_count": 0, "cur": cur, "in_tx": session is not None and session["in_tx"], "effects": []}
        try:
            # Translated before anything runs, so that a syntax error fails the job whole.
            units = self._translated(self._units(self._split(sql)))
            state["script"] = len(units) != 1 or units[0][0] == "if"
            if state["script"]:
                job.stype, state["hex"] = "SCRIPT", uuid.uuid4().hex
            self._exec_units(job, units, state, sql)
            if state["in_tx"] and session is None:
                # A transaction the script did not commit ends with it.
                self._rollback(state)
        except (ScriptError, Conflict, duckdb.Error, sqlglot.errors.ParseError) as e:
            job.error = self._error(job, e)
            self._rollback(state)
        finally:
            if session is None:
                cur.close()
            else:
                session["in_tx"] = state["in_tx"]

    @staticmethod
    def _rollback(state):
        if state["in_tx"]:
            try:
                state["cur"].execute("ROLLBACK")
            except duckdb.Error:
                pass
        state["in_tx"], state["effects"] = False, []

    def _error(self, job: Job, e: Exception) -> dict:
        """A failure as the job's errorResult."""
        if isinstance(e, sqlglot.errors.ParseError):
            return {"reason": "invalidQuery", "message": f"Syntax error: {str(e).splitlines()[0]}"}
        if isinstance(e, ScriptError):
            return {"reason": e.reason, "message": e.message}
        if isinstance(e, Conflict):
            table = f"{job.project}:{e.target}" if e.target else "the table"
            return {"reason": "invalidQuery", "message":
                    f"Transaction is aborted due to concurrent update against table {table}." if e.in_tx else
                    f"Could not serialize access to table {table} due to concurrent update"}
        if isinstance(e, duckdb.CatalogException):
            m = re.search(r'(Table|Schema) with name (\S+) does not exist', str(e))
            what, name = (("Table" if m.group(1) == "Table" else "Dataset"), m.group(2)) if m else ("Table", "?")
            return {"reason": "notFound",
                    "message": f"Not found: {what} {job.project}:{name} was not found in location {job.location}"}
        return {"reason": "invalidQuery", "message": str(e).splitlines()[0]}

    def _apply_effects(self, effects):
        """A committed statement's moves of PARTITION BY and CLUSTER BY."""
        with self.lock:
            for effect in effects:
                if effect[0] == "opts":
                    self.table_opts[effect[1]] = effect[2]
                    # A table made by SQL has the schema its statement gives it.
                    declared, source, if_missing = effect[3]
                    if not (if_missing and effect[1] in self.tables):
                        self.tables[effect[1]] = {"fields": self._sql_fields(effect[1], declared, source),
                                                  "created": int(time.time() * 1000)}
                    continue
                if effect[0] == "column":
                    self._change_column(effect[1], effect[2:])
                    continue
                opts = self.table_opts.pop(effect[1], None)
                meta = self.tables.pop(effect[1], None)
                if effect[0] == "rename":
                    self.tables.pop(effect[2], None)
                    if opts is not None:
                        self.table_opts[effect[2]] = opts
                    if meta is not None:
                        self.tables[effect[2]] = meta

    def _change_column(self, key, change):
        """A committed column action in the table's schema (see `_column_change`)."""
        meta = self.tables.get(key)
        if meta is None:
            # A table without a kept schema reports its DuckDB columns as they are.
            return
        fields, what = meta["fields"], change[0]
        at = next((i for i, f in enumerate(fields) if what != "add" and f["name"] == change[1]), None)
        if what == "add":
            fields.append(change[1])
        elif at is None:
            return
        elif what == "drop":
            del fields[at]
        elif what == "rename":
            fields[at] = {**fields[at], "name": change[2]}
        elif what == "relax":
            fields[at] = {**fields[at], "mode": "NULLABLE"}
        else:
            fields[at] = {**change[2], "mode": fields[at].get("mode", "NULLABLE")}

    def _truth(self, cur, condition: str, state) -> bool:
        text = re.sub(r"@@row_count", str(state["row_count"]), condition, flags=re.I)
        [stmt] = self._translate(f"SELECT ({text})")
        return bool(cur.execute(stmt.duck).fetchone()[0])

    def _child(self, job: Job, state, piece, kind: str, sql: str) -> Job:
        """The child job of a script's statement, or the job itself for a single statement."""
        if not state["script"]:
            job.stype = kind
            return job
        text, start, end = piece

        def at(pos):
            return sql.count("\n", 0, pos) + 1, pos - sql.rfind("\n", 0, pos)

        (line, col), (end_line, end_col) = at(start), at(end)
        child = Job(f"script_job_{state['hex']}_{len(job.children)}", job.project, job.location,
                    {"query": {"query": text, "useLegacySql": False}}, time.time(), state="DONE",
                    stype=kind, parent=job.job_id,
                    frame={"startLine": line, "startColumn": col, "endLine": end_line, "endColumn": end_col,
                           "text": text})
        with self.lock:
            self.jobs[child.job_id] = child
            job.children.append(child.job_id)
        return child

    def _exec_units(self, job: Job, units, state, sql: str):
        for u in units:
            kind = u[0]
            if kind == "if":
                if self._truth(state["cur"], u[1], state):
                    self._exec_units(job, u[2], state, sql)
                continue
            if kind == "raise":
                raise ScriptError(u[1])
            names = {"assert": "ASSERT", "begin": "BEGIN_TRANSACTION", "commit": "COMMIT_TRANSACTION",
                     "rollback": "ROLLBACK_TRANSACTION"}
            target = self._child(job, state, u[-1], names.get(kind) or u[1][-1].kind, sql)
            try:
                if kind == "assert":
                    if not self._truth(state["cur"], u[1], state):
                        raise ScriptError(u[2])
                elif kind == "begin":
                    if state["in_tx"]:
                        raise ScriptError("Transaction already started; nested transactions are not supported")
                    state["cur"].execute("BEGIN")
                    state["in_tx"] = True
                elif kind in ("commit", "rollback"):
                    if not state["in_tx"]:
                        raise ScriptError(f"{kind.upper()} TRANSACTION without a transaction in progress")
                    if kind == "rollback":
                        self._rollback(state)
                    else:
                        try:
                            state["cur"].execute("COMMIT")
                        except duckdb.TransactionException as e:
                            # Another job dropped or changed a table the transaction changed.
                            raise Conflict(state.get("changed", ""), True) from e
                        effects, state["in_tx"], state["effects"] = state["effects"], False, []
                        self._apply_effects(effects)
                else:
                    with self.lock:
                        fault = next((f for f in self.statement_errors if f.get("contains", "") in u[-1][0]), None)
                        if fault is not None:
                            self.statement_errors.remove(fault)
                    if fault is not None:
                        raise ScriptError(fault.get("message", "fault"), fault.get("reason", "invalidQuery"))
                    self._statement(job, target, u[1], state)
            except (ScriptError, Conflict, duckdb.Error) as e:
                if target is not job:
                    target.error = self._error(job, e)
                raise

    # A statement that meets a concurrent change is run this often in all.
    CONFLICT_RUNS = 4

    def _statement(self, job: Job, target: Job, stmts: list[Stmt], state):
        """One BigQuery statement: in the transaction, or committed on its own."""
        main, cur = stmts[-1], state["cur"]
        if state["in_tx"] and main.ddl:
            raise ScriptError(DDL_IN_TRANSACTION)
        for run in range(1 if state["in_tx"] else self.CONFLICT_RUNS):
            try:
                if not state["in_tx"]:
                    cur.execute("BEGIN")
                out = self._exec_sql(cur, stmts)
                if not state["in_tx"]:
                    cur.execute("COMMIT")
                break
            except duckdb.Error as e:
                if not state["in_tx"]:
                    try:
                        cur.execute("ROLLBACK")
                    except duckdb.Error:
                        pass
                if isinstance(e, duckdb.TransactionException):
                    if not state["in_tx"] and run + 1 < self.CONFLICT_RUNS:
                        continue
                    raise Conflict(main.target, state["in_tx"]) from e
                raise
        if state["in_tx"]:
            state["effects"] += main.effects
            if main.kind != "SELECT":
                state.setdefault("changed", main.target)
        else:
            self._apply_effects(main.effects)
        rows, fields, dml = out
        if dml is not None:
            target.dml = dml
            target.affected = state["row_count"] = sum(int(v) for v in dml.values())
        if main.query:
            target.rows, target.fields = rows, fields
            # A script answers with the rows of its last query.
            job.rows, job.fields = rows, fields

    # dmlStats members a statement of each kind reports, by the action they count.
    DML_STATS = {"INSERT": {"INSERT": "insertedRowCount"}, "UPDATE": {"UPDATE": "updatedRowCount"},
                 "DELETE": {"DELETE": "deletedRowCount"},
                 "MERGE": {"INSERT": "insertedRowCount", "DELETE": "deletedRowCount", "UPDATE": "updatedRowCount"}}

    def _exec_sql(self, cur, stmts: list[Stmt]):
        """(rows, fields, dmlStats) of one BigQuery statement."""
        rows, fields, dml = [], [], None
        for s in stmts:
            cur.execute(s.duck)
            if s.refusal is not None:
                if (cur.fetchone() or [0])[0]:
                    raise ScriptError(s.refusal)
                continue
            if not cur.description:
                continue
            names = [d[0] for d in cur.description]
            types = [str(d[1]) for d in cur.description]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                table = cur.to_arrow_table()
            rows = [tuple(full_fraction(v) if isinstance(v, str) and FULL_FRACTION in v else v
                          for v in (r[c] for c in table.column_names)) for r in table.to_pylist()]
            if s.kind in self.DML_STATS:
                if s.kind == "MERGE":
                    done = {a: sum(1 for r in rows if r[0] == a) for a in self.DML_STATS["MERGE"]}
                else:
                    done = {s.kind: int(rows[0][0] or 0) if rows else 0}
                dml = {name: str(done[a]) for a, name in self.DML_STATS[s.kind].items()}
                rows = []
            elif s.query:
                # As the service types them: a decimal NUMERIC, BIGNUMERIC's text BIGNUMERIC.
                fields = [{"name": n, "type": "BIGNUMERIC" if n in s.bignumeric and (t == "VARCHAR" or t.startswith("DECIMAL"))
                           else bq_type_of_duck(t), "mode": "NULLABLE"} for n, t in zip(names, types)]
        return rows, fields, dml
