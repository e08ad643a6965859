"""A local ClickHouse peer on 127.0.0.1: ClickHouse's own engine (the PyPI
package chdb) behind a threaded HTTP server that speaks the ClickHouse HTTP
interface the engine uses.

chdb loads its own copies of native libraries, so the peer always runs in a
process of its own (`python -m support.clickhouse_shim BASE CONFIG`), never in
the process that loads _quarry. `ChPeer` starts it, with a reaper that stops
it if the test process dies, and talks to it over HTTP. The server is
clickhouse_shim.py (the requests, their faults, the control API), with
clickhouse_answers.py (answers and errors as a server writes them) and
clickhouse_inserts.py (inserts whose rows come in the request body).

One engine folder per peer. Each request gets a fresh chdb connection: the
`database` parameter becomes USE, every other parameter but `query` and
`wait_end_of_query` a SET, so settings never leak between requests.
  - a statement in the body: 200 with the answer and X-ClickHouse-Summary
    (written_rows from chdb, exact);
  - `query=INSERT INTO t (cols) FORMAT F` with a body: the FORMAT clause is
    cut off and the body fed to chdb's streaming inserter chunk by chunk as it
    arrives; a body that breaks off cancels the insert, which commits nothing;
  - `INSERT … SELECT … FROM input('s') … FORMAT F` with a body: input('s')
    is read as file(fifo, 'F', 's', 'gzip') while the body arrives, as a
    server streams it: the statement (its WHERE included) runs when the head
    is read and its rows come from the body through a pipe, wrapped in a
    stored gzip stream whose trailer only a complete body gets, so a body
    that breaks off fails the statement, which commits nothing. Under a
    fault other than delay and no_summary the body is first spooled to a
    file and the statement run on it afterwards;
  - `wait_end_of_query=0`: a chunked answer streamed as chdb produces it,
    with X-ClickHouse-Exception-Tag; an error after the head is written into
    the body as a 26.x server writes it (`__exception__`, the tag, the text,
    its length and the tag again) and the connection is broken off;
  - errors: chdb's text with the server's status for its exception (404
    UNKNOWN_TABLE, 400 SYNTAX_ERROR, 408 TIMEOUT_EXCEEDED, … else 500) and
    X-ClickHouse-Exception-Code; a wrong password: 403 AUTHENTICATION_FAILED;
  - send_progress_in_http_headers=1: while the statement runs, the head (200)
    and one X-ClickHouse-Progress header every http_headers_progress_interval_ms
    (default 100); an error after the head went out completes it with
    X-ClickHouse-Exception-Code, the status staying 200.
Logins: USER with PASSWORD (which holds ":", "@", "/" and "%"), "default"
without a password, READER (a profile with readonly=1: no setting may be
changed, nothing written) and BOUNDED (a profile whose constraint keeps
insert_deduplicate as it is). A plain port, a TLS port with the test CA's
certificate and one with its wrong-name certificate.

Control API (no login, never logged, never faulted):
  GET  /_shim/log          the request log, a JSON list of entries
                           {port, kind, sql, params, user, path, status, rows,
                           arrived, done} (the peer's monotonic seconds when
                           the request's head was read and when its handling
                           ended); a streamed insert also has `first_byte` and
                           `answered`, the peer's monotonic seconds when its
                           first body byte arrived and its answer went out
  GET  /_shim/stats        {"connections": {port: connections accepted}}
  POST /_shim/reset        clears the log and the counted faults, and ends
                           the delays and stalls of requests under way
  GET  /_shim/held         {"held": how many requests a stall keeps waiting}
  POST /_shim/release      ends every stall, also those to come until the reset
  POST /_shim/sql?database=d   runs the body as SQL, answers its TabSeparated text
  POST /_shim/fault?mode=M&count=N&only=insert|statement&...
                           the next N requests (of that kind) get fault M;
                           with match=TEXT, the next N statements whose SQL
                           begins with TEXT (modes status and ran_then),
                           and with contains=PART also holds PART
  POST /_shim/port?mode=M&...  a new plain port whose every request gets
                           fault M; answers {"port": p}
Faults (their arguments as further parameters):
  status     answer `status` with `body` without running anything
  ran_then   run the request, then answer `status` (504) with `body` instead;
             with `then_sql`, run that SQL right after it and answer as usual
             (something another client did between two requests)
  cut_answer a head with `status` promising 1000 bytes, 10 sent, then close
  drop_body  read `after` bytes of the body (65536), then close the connection
  no_summary leave out X-ClickHouse-Summary
  delay      wait `ms` milliseconds before reading each piece of the body
  discard    read and drop the body, answer 200 and written_rows 0 (benchmarks)
  stall      (with match=TEXT) the statement waits unanswered until released,
             then its connection closes without an answer: with when=before
             (the default) it never runs, with when=after it ran first (an
             insert's rows come from its whole body), so a test kills the
             client at that exact moment
  short_answer  (with match=TEXT) a streamed answer whose last `drop` bytes
             are left out, its chunked body ended cleanly: a reader sees a
             server that stopped early, inside a row or between rows
  hold       (with match=TEXT) the statement waits `ms` milliseconds before it
             runs (a reset ends the wait)
  stream_error  (with match=TEXT) a streamed answer fails after `after` bytes
             with `name` (code `code`, text `text`), written as `style` says:
             tagged (a 26.x server), broken (24.11 to 25.x: the text, then the
             connection broken off) or legacy (older: the text, then the
             chunked body ended cleanly)
  blocks     the insert forms blocks of `rows` rows, so that a body broken
             off keeps the blocks already written, as a server keeps its
             blocks of min_insert_block_size_rows
"""
from __future__ import annotations

import base64
import http.client
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote, urlencode

from support import procs
from support.certs import TestCA

PREFIX = "quarry-ch-"
USER = "quarry"
PASSWORD = "pa:ss@w/rd%"
READER = "reader"
READER_PASSWORD = "reader-pw"
BOUNDED = "bounded"
BOUNDED_PASSWORD = "bounded-pw"
DATABASE = "quarry"
VERSION = "26.11.1.1"


def ch_ident(name: str) -> str:
    return "`" + name.replace("\\", "\\\\").replace("`", "\\`") + "`"


def ch_str(text: str) -> str:
    return text.replace("\\", "\\\\").replace("'", "\\'")


class ChError(RuntimeError):
    """A request the peer answered outside 2xx."""

    def __init__(self, status: int, text: str):
        super().__init__(f"{status}: {text}")
        self.status = status
        self.text = text


# ---------------------------------------------------------------------------
# The controller, in the test process.

@dataclass
class ChPeer:
    ca: TestCA
    tz: str | None = None  # the server's time zone (the process's TZ); UTC without
    base: Path | None = None
    ports: dict[str, int] = field(default_factory=dict)
    process: subprocess.Popen | None = None
    reaper: subprocess.Popen | None = None

    def start(self) -> "ChPeer":
        for old in procs.leftovers(PREFIX):
            stop_leftover(old)
            procs.remove_tree(old)
        self.base = procs.make_base(PREFIX)
        self.reaper = procs.start_reaper("clickhouse", self.base)
        config = {"cert": str(self.ca.server_cert), "key": str(self.ca.server_key),
                  "wrong_cert": str(self.ca.wrong_cert), "wrong_key": str(self.ca.wrong_key)}
        log = open(self.base / "shim.log", "wb")
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "support.clickhouse_shim", str(self.base), json.dumps(config)],
                cwd=str(Path(__file__).resolve().parent.parent), stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                env={**os.environ, "TZ": self.tz or "UTC"})
        finally:
            log.close()
        (self.base / "shim.pid").write_text(str(self.process.pid))
        ports_file = self.base / "ports.json"
        try:
            procs.wait_until(lambda: ports_file.exists() or self.process.poll() is not None, 60,
                             "the ClickHouse peer")
            if not ports_file.exists():
                raise RuntimeError("the ClickHouse peer exited: " + (self.base / "shim.log").read_text()[-4000:])
            self.ports = json.loads(ports_file.read_text())
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.base is not None:
            procs.remove_tree(self.base)

    # ---- addresses ----
    @property
    def http_base(self) -> str:
        return f"http://127.0.0.1:{self.ports['plain']}"

    def url(self, db: str = DATABASE, user: str = USER, password: str | None = None, kind: str = "plain",
            port: int | None = None) -> str:
        pw = PASSWORD if password is None and user == USER else (password or "")
        auth = quote(user, safe="") + (":" + quote(pw, safe="") if pw else "")
        scheme = "clickhouse" if kind == "plain" else "clickhouse+https"
        return f"{scheme}://{auth}@127.0.0.1:{port or self.ports[kind]}/{db}"

    def env(self) -> dict[str, str]:
        return {
            "QUARRY_TEST_CH_URL": self.url(),
            "QUARRY_TEST_CH_HTTP": self.http_base,
            "QUARRY_TEST_CH_TLS_URL": self.url(kind="tls"),
            "QUARRY_TEST_CH_WRONG_TLS_URL": self.url(kind="wrong"),
            "QUARRY_TEST_CH_CA": str(self.ca.ca_file),
        }

    # ---- control ----
    def _call(self, method: str, path: str, body: bytes = b"", timeout: float = 120) -> bytes:
        conn = http.client.HTTPConnection("127.0.0.1", self.ports["plain"], timeout=timeout)
        try:
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            data = resp.read()
            if resp.status // 100 != 2:
                raise ChError(resp.status, data.decode("utf-8", "replace").strip())
            return data
        finally:
            conn.close()

    def sql(self, text: str, database: str = DATABASE) -> str:
        """Runs SQL on the engine directly: no login, log or fault."""
        return self._call("POST", "/_shim/sql?" + urlencode({"database": database}), text.encode()).decode()

    def create_database(self, name: str) -> None:
        self.sql(f"DROP DATABASE IF EXISTS {ch_ident(name)} SYNC", "default")
        self.sql(f"CREATE DATABASE {ch_ident(name)} ENGINE = Atomic", "default")

    def fault(self, mode: str, count: int = 1, only: str | None = None, **args) -> None:
        params = {"mode": mode, "count": str(count), **{k: str(v) for k, v in args.items()}}
        if only:
            params["only"] = only
        self._call("POST", "/_shim/fault?" + urlencode(params))

    def fault_port(self, mode: str, **args) -> int:
        params = {"mode": mode, **{k: str(v) for k, v in args.items()}}
        return json.loads(self._call("POST", "/_shim/port?" + urlencode(params)))["port"]

    def log(self) -> list[dict]:
        return json.loads(self._call("GET", "/_shim/log"))

    def connections(self, port: int) -> int:
        """The connections the peer accepted on `port`."""
        return json.loads(self._call("GET", "/_shim/stats"))["connections"].get(str(port), 0)

    def wait_idle(self, limit: float = 60) -> None:
        """Waits until every logged request has ended. A killed client's
        statements still in the server end long before its claim lapses (they
        run under half the lease time); a test that lapses a claim by hand
        waits here first, as the lease time would (after a reset, which ends
        the delays of bodies still being read)."""
        deadline = time.monotonic() + limit
        while any("done" not in e for e in self.log()):
            assert time.monotonic() < deadline, [e for e in self.log() if "done" not in e]
            time.sleep(0.05)

    def reset(self) -> None:
        self._call("POST", "/_shim/reset")

    def held(self) -> int:
        """How many requests a stall fault keeps waiting now."""
        return json.loads(self._call("GET", "/_shim/held"))["held"]

    def release(self) -> None:
        """Ends every stall, also those to come until the next reset."""
        self._call("POST", "/_shim/release")

    def post(self, params: dict[str, str], body: bytes | None = b"", user: str = USER,
             password: str | None = None, port: int | None = None) -> "ChAnswer":
        """One request of the HTTP interface with these query parameters, as a
        client sends it; `body` may be an iterable of pieces (sent chunked)."""
        pw = PASSWORD if password is None and user == USER else (password or "")
        auth = base64.b64encode(f"{user}:{pw}".encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", port or self.ports["plain"], timeout=120)
        try:
            headers = {"Authorization": "Basic " + auth}
            if body is not None and not isinstance(body, (bytes, bytearray)):
                headers["Transfer-Encoding"] = "chunked"
            conn.request("POST", "/?" + urlencode(params), body=body, headers=headers,
                         encode_chunked=not isinstance(body, (bytes, bytearray)))
            resp = conn.getresponse()
            return ChAnswer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
        finally:
            conn.close()

    def query(self, text: str, database: str = DATABASE, user: str = USER, password: str | None = None,
              **settings: str) -> str:
        """One statement through the HTTP interface; its answer as text."""
        answer = self.post({"database": database, **settings}, text.encode(), user, password)
        if answer.status // 100 != 2:
            raise ChError(answer.status, answer.text.strip())
        return answer.text


@dataclass
class ChAnswer:
    status: int
    headers: dict[str, str]
    body: bytes

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    @property
    def written_rows(self) -> int | None:
        summary = self.headers.get("x-clickhouse-summary")
        return int(json.loads(summary)["written_rows"]) if summary else None


def stop_leftover(base: Path) -> None:
    procs.kill_pidfile(base / "shim.pid")


def start(ca: TestCA) -> ChPeer:
    return ChPeer(ca).start()
