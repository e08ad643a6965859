"""The BigQuery peer's jobs (support.bqpeer): a job inserted runs its load,
copy or query (a query in its session, outside the peer's lock, at the same
time as other jobs), and is read, polled, listed and cancelled as the REST
API shows it; query results page and write their values as the service
does. A `Hold` keeps a query job from running until a test releases it."""
from __future__ import annotations

import base64
import itertools
import re
import threading
import time
import uuid
from dataclasses import dataclass, field
from datetime import datetime
from decimal import Decimal

from support.bqpeer_store import DEFAULT_LOCATION, PAGE, BqError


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


class Hold:
    """Keeps the next query job whose SQL contains `contains` from running
    until `release()`; `reached` is set once it waits (see BqPeer.hold)."""

    def __init__(self, contains: str):
        self.contains = contains
        self.reached, self.go = threading.Event(), threading.Event()

    def release(self):
        self.go.set()


class Jobs:
    """Jobs, for BqPeer."""

    def hold(self, contains: str) -> Hold:
        """Holds the next query job whose SQL contains `contains` before it runs."""
        with self.lock:
            self.holds.append(Hold(contains))
            return self.holds[-1]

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
        job_config = config.get("load") or config.get("copy") or {}
        for table in [job_config.get("destinationTable") or {}, job_config.get("sourceTable") or {},
                      *(job_config.get("sourceTables") or [])]:
            if "datasetId" in table:
                table["datasetId"] = self._canon(table["datasetId"])
        dest = job_config.get("destinationTable") or {}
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
