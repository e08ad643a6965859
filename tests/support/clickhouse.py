"""A local ClickHouse peer on 127.0.0.1: ClickHouse's own engine (the PyPI
package chdb) behind a threaded HTTP server that speaks the ClickHouse HTTP
interface the engine uses.

chdb loads its own copies of native libraries, so the peer always runs in a
process of its own (`python -m support.clickhouse BASE CONFIG`), never in the
process that loads _quarry. `ChPeer` starts it, with a reaper that stops it if
the test process dies, and talks to it over HTTP.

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
import fcntl
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import parse_qsl, quote, urlencode, urlsplit

from support import procs
from support.certs import TestCA
from support.served import BodyBroken, Holds, QuietHandler, Served

PREFIX = "quarry-ch-"
USER = "quarry"
PASSWORD = "pa:ss@w/rd%"
READER = "reader"
READER_PASSWORD = "reader-pw"
BOUNDED = "bounded"
BOUNDED_PASSWORD = "bounded-pw"
DATABASE = "quarry"
VERSION = "26.11.1.1"

# The HTTP status a server answers an exception with, by its name.
_STATUS_BY_NAME = {
    **{n: 401 for n in ("REQUIRED_PASSWORD",)},
    **{n: 403 for n in ("UNKNOWN_USER", "WRONG_PASSWORD", "AUTHENTICATION_FAILED", "SET_NON_GRANTED_ROLE")},
    **{n: 400 for n in (
        "BAD_ARGUMENTS", "CANNOT_COMPILE_REGEXP", "CANNOT_PARSE_TEXT", "CANNOT_PARSE_ESCAPE_SEQUENCE",
        "CANNOT_PARSE_QUOTED_STRING", "CANNOT_PARSE_DATE", "CANNOT_PARSE_DATETIME", "CANNOT_PARSE_NUMBER",
        "CANNOT_PARSE_DOMAIN_VALUE_FROM_STRING", "CANNOT_PARSE_IPV4", "CANNOT_PARSE_IPV6",
        "CANNOT_PARSE_INPUT_ASSERTION_FAILED", "CANNOT_PARSE_UUID", "DUPLICATE_COLUMN", "ILLEGAL_COLUMN",
        "UNKNOWN_ELEMENT_IN_AST", "UNKNOWN_TYPE_OF_AST_NODE", "THERE_IS_NO_COLUMN", "TOO_DEEP_AST", "TOO_BIG_AST",
        "UNEXPECTED_AST_STRUCTURE", "SYNTAX_ERROR", "INCORRECT_DATA", "TYPE_MISMATCH",
        "VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE")},
    **{n: 404 for n in (
        "UNKNOWN_TABLE", "UNKNOWN_FUNCTION", "UNKNOWN_IDENTIFIER", "UNKNOWN_TYPE", "UNKNOWN_STORAGE",
        "UNKNOWN_DATABASE", "UNKNOWN_SETTING", "UNKNOWN_DIRECTION_OF_SORTING", "UNKNOWN_AGGREGATE_FUNCTION",
        "UNKNOWN_FORMAT", "UNKNOWN_DATABASE_ENGINE", "UNKNOWN_TYPE_OF_QUERY", "UNKNOWN_ROLE")},
    "QUERY_IS_TOO_LARGE": 413,
    "NOT_IMPLEMENTED": 501,
    "SOCKET_TIMEOUT": 503,
    "CANNOT_OPEN_FILE": 503,
    "CANNOT_SCHEDULE_TASK": 503,
    "HTTP_LENGTH_REQUIRED": 411,
    "TIMEOUT_EXCEEDED": 408,
}
_KILL_QUERY = re.compile(r"(?is)^\s*KILL\s+QUERY\s+WHERE\s+query_id\s*=\s*'((?:[^'\\]|\\.)*)'\s+SYNC\s*$")
_EXCEPTION_NAME = re.compile(r"\(([A-Z][A-Z0-9_]*)\)")
_EXCEPTION_CODE = re.compile(r"Code: (\d+)\.")

_INSERT_FORMAT = re.compile(r"(?is)^\s*(INSERT\s+INTO\s+.*?)\s+FORMAT\s+([A-Za-z0-9_]+)\s*;?\s*$")
_TRAILING_FORMAT = re.compile(r"(?is)^(.*?)\s+FORMAT\s+([A-Za-z0-9_]+)\s*;?\s*$")
_INPUT = re.compile(r"(?i)\binput\(\s*'((?:[^'\\]|\\.)*)'\s*\)")
_SETTING_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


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
                [sys.executable, "-m", "support.clickhouse", str(self.base), json.dumps(config)],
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


# ---------------------------------------------------------------------------
# The server, in its own process.

@dataclass
class _Fault:
    mode: str
    args: dict[str, str]
    count: int = 1
    only: str | None = None


class _Shim:
    def __init__(self, base: Path, config: dict):
        from chdb.state import sqlitelike  # only ever imported in this process

        self._sqlitelike = sqlitelike
        self.base = base
        self.engine = base / "engine"
        self.spool = base / "spool"
        self.spool.mkdir(exist_ok=True)
        self.config = config
        self.users = {USER: PASSWORD, "default": "", READER: READER_PASSWORD, BOUNDED: BOUNDED_PASSWORD}
        # What each user's settings profile holds: readonly=1, or settings
        # its constraints keep as they are.
        self.profiles = {READER: {"readonly": True}, BOUNDED: {"const": ("insert_deduplicate",)}}
        self.lock = threading.Lock()
        self.faults: list[_Fault] = []
        # Counts the resets: a delayed body stops pausing once it moves on.
        self.resets = 0
        self.stalls = Holds()
        self.port_faults: dict[int, _Fault] = {}
        self.log: list[dict] = []
        self.connections: dict[int, int] = {}
        self.servers: list[Served] = []
        # Keeps the engine up between requests: chdb shuts it down when its
        # last connection closes.
        self.keeper = self.connect()
        self.keeper.query(f"CREATE DATABASE IF NOT EXISTS {ch_ident(DATABASE)} ENGINE = Atomic", "TabSeparated")

    def connect(self):
        return self._sqlitelike.Connection(str(self.engine))

    def listen(self, ctx: ssl.SSLContext | None, fault: _Fault | None = None) -> int:
        served = Served(_Handler, tls=ctx, shim=self)
        if fault is not None:
            with self.lock:
                self.port_faults[served.port] = fault
        self.servers.append(served)
        return served.port

    def take_fault(self, port: int, kind: str) -> _Fault | None:
        with self.lock:
            if port in self.port_faults:
                return self.port_faults[port]
            for f in self.faults:
                if f.only in (None, kind) and "match" not in f.args:
                    f.count -= 1
                    if f.count <= 0:
                        self.faults.remove(f)
                    return f
        return None

    def take_matching(self, sql: str) -> _Fault | None:
        """The first fault waiting for a statement that begins like `sql`."""
        with self.lock:
            for f in self.faults:
                if ("match" in f.args and sql.lstrip().startswith(f.args["match"])
                        and f.args.get("contains", "") in sql):
                    f.count -= 1
                    if f.count <= 0:
                        self.faults.remove(f)
                    return f
        return None

    def has_matching(self, sql: str) -> bool:
        """Whether a fault waits for a statement that begins like `sql`."""
        with self.lock:
            return any("match" in f.args and sql.lstrip().startswith(f.args["match"])
                       and f.args.get("contains", "") in sql for f in self.faults)

    def record(self, entry: dict) -> None:
        with self.lock:
            self.log.append(entry)


class _Progress:
    """The progress headers of one statement, as a server sends them with
    send_progress_in_http_headers=1: at the first interval the status line
    (200) goes out, then one X-ClickHouse-Progress header every interval while
    the statement runs. `stop` ends them; the answer then completes the head."""

    def __init__(self, handler: "_Handler", interval_ms: int):
        self.handler = handler
        self.interval = max(interval_ms, 1) / 1000
        self.head_sent = False
        self.lines = 0
        self.started = time.monotonic()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(self.interval):
            elapsed = int((time.monotonic() - self.started) * 1e9)
            line = b""
            if not self.head_sent:
                line += b"HTTP/1.1 200 OK\r\n"
            line += ("X-ClickHouse-Progress: " + json.dumps(
                {"read_rows": "0", "read_bytes": "0", "written_rows": "0", "written_bytes": "0",
                 "total_rows_to_read": "0", "result_rows": "0", "result_bytes": "0", "elapsed_ns": str(elapsed)},
                separators=(",", ":")) + "\r\n").encode()
            try:
                self.handler.wfile.write(line)
                self.handler.wfile.flush()
            except OSError:
                return
            self.head_sent = True
            self.lines += 1

    def stop(self) -> bool:
        """Ends the headers; whether the head already went out."""
        self.done.set()
        self.thread.join()
        return self.head_sent


class _Handler(QuietHandler):
    def setup(self):
        with self.server.shim.lock:
            self.server.shim.connections[self.server.port] = self.server.shim.connections.get(self.server.port, 0) + 1
        super().setup()

    # ---- plumbing ----
    def _send(self, status: int, body: bytes, headers: dict[str, str] | None = None, close: bool = False):
        if self._progress_stop():
            # The status line went out with the first progress header: the
            # rest of the head completes it, the status stays 200.
            lines = [f"{k}: {v}\r\n" for k, v in (headers or {}).items()]
            lines.append(f"Content-Length: {len(body)}\r\n")
            if close:
                lines.append("Connection: close\r\n")
                self.close_connection = True
            self.wfile.write(("".join(lines) + "\r\n").encode() + body)
            self.wfile.flush()
            return
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _progress_stop(self) -> bool:
        """Ends the progress headers of the request, if any; whether its head already went out."""
        progress, self._progress = getattr(self, "_progress", None), None
        return progress is not None and progress.stop()

    def _abort(self):
        """Closes the connection at once, without an answer or the rest of one."""
        self._progress_stop()
        try:
            self.wfile.flush()
        except OSError:
            pass
        self.hang_up()

    def _linger(self):
        """After an early answer: stop writing, and read what the client still
        sends until it closes, so the answer is not lost to a reset."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            self.connection.settimeout(5)
            while self.connection.recv(1 << 16):
                pass
        except OSError:
            pass

    def _body_chunks(self, delay_ms: int = 0):
        """The request body piece by piece as it arrives, each read after
        `delay_ms` until the next reset; BodyBroken when it ends early."""
        resets = self.server.shim.resets

        def pause():
            if self.server.shim.resets == resets:
                time.sleep(delay_ms / 1000)

        return self.body_blocks(pause if delay_ms else None)

    def _read_body(self, delay_ms: int = 0) -> bytes:
        return b"".join(self._body_chunks(delay_ms))

    # ---- entry ----
    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _serve(self, method: str):
        split = urlsplit(self.path)
        if split.path.startswith("/_shim/"):
            return self._control(split.path, dict(parse_qsl(split.query, keep_blank_values=True)))
        params = parse_qsl(split.query, keep_blank_values=True)
        query = next((v for k, v in params if k == "query"), None)
        if method == "GET" and query is None:
            self._send(200, b"Ok.\n")
            return
        streamed_insert = (method == "POST" and query is not None and _INSERT_FORMAT.match(query) is not None
                           and _INPUT.search(query) is None)
        kind = "insert" if query is not None and method == "POST" else "statement"
        entry = {"port": self.server.port, "kind": kind, "sql": query, "path": self.path,
                 "params": {k: v for k, v in params if k != "query"}, "user": None, "status": None,
                 "rows": None, "arrived": time.monotonic()}
        # Logged before the answer goes out, so a client that asks for the log
        # right after its answer finds its request there; `status` is filled in
        # before the answer is written.
        self.server.shim.record(entry)
        try:
            self._request(method, params, query, streamed_insert, kind, entry)
        finally:
            self._progress_stop()
            entry["done"] = time.monotonic()

    def _login(self) -> tuple[str, bool]:
        header = self.headers.get("Authorization", "")
        if not header:
            return "default", True
        try:
            scheme, value = header.split(" ", 1)
            user, _, password = base64.b64decode(value.strip(), validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            return "", False
        users = self.server.shim.users
        return user, scheme.lower() == "basic" and user in users and users[user] == password

    def _request(self, method, params, query, streamed_insert, kind, entry):
        shim = self.server.shim
        user, ok = self._login()
        entry["user"] = user
        if not ok:
            self._note_sql(entry, self._read_body())
            entry["status"] = 403
            self._send(403, (f"Code: 516. DB::Exception: {user}: Authentication failed: password is incorrect, "
                             f"or there is no user with such name. (AUTHENTICATION_FAILED) (version {VERSION})\n"
                             ).encode(), {"X-ClickHouse-Exception-Code": "516"})
            return
        fault = shim.take_fault(self.server.port, kind)
        mode = fault.mode if fault else None
        args = fault.args if fault else {}
        if mode == "discard":
            for _ in self._body_chunks():
                pass
            entry["status"] = 200
            self._send(200, b"", {"X-ClickHouse-Summary": _summary(0)})
            return
        if mode in ("status", "cut_answer"):
            self._note_sql(entry, self._read_body())
            status = int(args.get("status", "503" if mode == "status" else "200"))
            entry["status"] = status
            if mode == "status":
                self._send(status, args.get("body", "").encode(), {"Content-Type": "text/html"})
            else:
                self.send_response(status)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self._abort()
            return

        settings = [(k, v) for k, v in params if k not in ("query", "database", "wait_end_of_query", "query_id")]
        entry["query_id"] = next((v for k, v in params if k == "query_id"), None)
        database = next((v for k, v in params if k == "database"), None)
        streamed_answer = next((v for k, v in params if k == "wait_end_of_query"), "1") == "0"
        delay = int(args.get("ms", "0")) if mode == "delay" else 0
        block_rows = int(args.get("rows", "0")) if mode == "blocks" else 0
        if mode == "blocks":
            mode, args = None, {}
        profile = shim.profiles.get(user, {})
        conn = shim.connect()
        try:
            try:
                if database:
                    conn.query(f"USE {ch_ident(database)}", "TabSeparated")
                # The request's settings go to chdb in one SET statement: each
                # statement costs the engine about a millisecond of its own.
                assignments = []
                for name, value in settings:
                    if not _SETTING_NAME.match(name):
                        raise RuntimeError(f"Code: 115. DB::Exception: Unknown setting '{name}'. (UNKNOWN_SETTING)")
                    if profile.get("readonly"):
                        raise RuntimeError(f"Code: 164. DB::Exception: Cannot modify '{name}' setting in readonly "
                                           "mode. (READONLY)")
                    if name in profile.get("const", ()):
                        raise RuntimeError(f"Code: 452. DB::Exception: Setting {name} should not be changed. "
                                           "(SETTING_CONSTRAINT_VIOLATION)")
                    assignments.append(f"{name} = '{ch_str(value)}'")
                if profile.get("readonly"):
                    assignments.append("readonly = 1")
                if block_rows:
                    assignments += [f"{name} = {value}" for name, value in (
                        ("max_insert_block_size", block_rows), ("min_insert_block_size_rows", block_rows),
                        ("min_insert_block_size_bytes", 0), ("max_block_size", block_rows),
                        ("input_format_parallel_parsing", 0), ("max_insert_threads", 1))]
                if assignments:
                    conn.query("SET " + ", ".join(assignments), "TabSeparated")
            except Exception as e:  # noqa: BLE001 - chdb raises RuntimeError and ChdbError
                self._read_body()
                self._error(entry, e)
                return
            named = dict(settings)
            if named.get("send_progress_in_http_headers", "0") not in ("0", "") and not streamed_answer:
                self._progress = _Progress(self, int(named.get("http_headers_progress_interval_ms", "100")))
            if streamed_insert:
                self._insert(conn, query, entry, mode, args, delay, block_rows)
                return
            if (method == "POST" and query is not None and mode in (None, "delay", "no_summary")
                    and self._has_body() and not block_rows
                    and self._fenced_insert(conn, query, entry, mode, delay)):
                return
            if (block_rows and query is not None and self._has_body()
                    and self._fenced_insert(conn, query, entry, mode, delay, any_insert=True)):
                return
            if mode == "drop_body":
                self._drop_body(args)
                entry["status"] = "dropped"
                return
            body = self._read_body(delay)
            sql = self._statement(query, body, entry)
            if sql is None:
                return
            killed = _KILL_QUERY.match(sql)
            if killed:
                self._kill(killed.group(1), entry)
                return
            matched = shim.take_matching(sql)
            if matched is not None and matched.mode == "hold":
                self._hold(int(matched.args.get("ms", "1000")))
                matched = None
            if matched is not None and matched.mode in ("ran_then", "short_answer", "stream_error"):
                mode, args = matched.mode, matched.args
                matched = None
            if matched is not None and matched.mode == "stall":
                if matched.args.get("when", "before") == "after":
                    try:
                        conn.query(sql, "TabSeparated")
                    except Exception as e:  # noqa: BLE001 - what it did is what the test reads
                        entry["error"] = _exception_text(e)
                entry["status"] = "stalled"
                shim.stalls.wait()
                self._abort()
                return
            if matched is not None:
                status = int(matched.args.get("status", "503"))
                entry["status"] = status
                self._send(status, matched.args.get("body", "").encode(), {"Content-Type": "text/plain"})
                return
            if streamed_answer:
                self._stream(conn, sql, entry, mode, args)
                return
            try:
                res = conn.query(sql, "TabSeparated")
            except Exception as e:  # noqa: BLE001
                self._error(entry, e)
                return
            entry["rows"] = res.rows_written()
            if mode == "ran_then" and "then_sql" in args:
                try:
                    conn.query(args["then_sql"], "TabSeparated")
                except Exception as e:  # noqa: BLE001
                    self._error(entry, e)
                    return
            elif mode == "ran_then":
                status = int(args.get("status", "504"))
                entry["status"] = status
                self._send(status, args.get("body", "").encode(), {"Content-Type": "text/html"})
                return
            headers = {"Content-Type": "text/tab-separated-values; charset=UTF-8"}
            if mode != "no_summary":
                headers["X-ClickHouse-Summary"] = _summary(res.rows_written(), res)
            entry["status"] = 200
            self._send(200, res.bytes(), headers)
        finally:
            conn.close()

    @staticmethod
    def _note_sql(entry: dict, body: bytes) -> None:
        if entry["sql"] is None:
            entry["sql"] = body.decode("utf-8", "replace")[:4000]

    def _statement(self, query: str | None, body: bytes, entry: dict) -> str | None:
        """The SQL of a request that is not a streamed insert."""
        text = body.decode("utf-8", "surrogateescape")
        if query is None:
            entry["sql"] = text[:4000]
            return text
        if _INPUT.search(query) and body:
            m = _TRAILING_FORMAT.match(query)
            if m:
                path = self.server.shim.spool / uuid.uuid4().hex
                path.write_bytes(body)
                fmt = m.group(2)
                return _INPUT.sub(lambda i: f"file('{ch_str(str(path))}', '{fmt}', '{i.group(1)}')", m.group(1))
        return query + ("\n" + text if text else "")

    def _has_body(self) -> bool:
        return (self.headers.get("Transfer-Encoding", "").lower() == "chunked"
                or int(self.headers.get("Content-Length", "0") or "0") > 0)

    def _fenced_insert(self, conn, query, entry, mode, delay, any_insert: bool = False) -> bool:
        """An insert whose rows come from input() (with `any_insert` also an
        INSERT … FORMAT F): the statement runs while a thread pipes the body
        to it. False (nothing read) when the query is not one, or a matched
        fault waits for it."""
        m = _TRAILING_FORMAT.match(query)
        if not m or not (_INPUT.search(query) or (any_insert and _INSERT_FORMAT.match(query))):
            return False
        shim = self.server.shim
        fifo = shim.spool / uuid.uuid4().hex
        sql = self._on_file(conn, query, fifo)
        if shim.has_matching(sql):
            return False
        os.mkfifo(fifo)
        broken: list[bool] = []
        opened = threading.Event()

        def pipe_body():
            fd, z = None, zlib.compressobj(0, zlib.DEFLATED, 31)
            try:
                try:
                    fd = os.open(fifo, os.O_WRONLY)
                finally:
                    opened.set()
                try:
                    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
                except OSError:
                    pass  # the default pipe size
                for block in self._body_chunks(delay):
                    if "first_byte" not in entry:
                        entry["first_byte"] = time.monotonic()
                    if fd is not None:
                        try:
                            # Every piece readable at once: a body broken off
                            # after it leaves the rows before the break.
                            os.write(fd, z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH))
                        except BrokenPipeError:  # the statement stopped reading: the rest is dropped
                            os.close(fd)
                            fd = None
                if fd is not None:
                    os.write(fd, z.flush())
            except BodyBroken:
                broken.append(True)  # closed without the trailer: the statement fails
            except BrokenPipeError:
                pass
            finally:
                if fd is not None:
                    os.close(fd)

        writer = threading.Thread(target=pipe_body, daemon=True)
        writer.start()
        try:
            res, error = conn.query(sql, "TabSeparated"), None
        except Exception as e:  # noqa: BLE001
            res, error = None, e
        # A statement that never opened the pipe (refused, or a WHERE false
        # before any row was read) leaves the writer waiting: read to its end.
        # With this end open the writer's open returns at once; the reads
        # start once it has, or they could find no writer yet and end early,
        # leaving the writer to wait for a reader that never comes.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            opened.wait()
            os.set_blocking(fd, True)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)
        writer.join()
        os.unlink(fifo)
        if broken:
            entry["status"] = "broken"
            self.close_connection = True
            return True
        if error is not None:
            self._error(entry, error)
            return True
        entry["rows"] = res.rows_written()
        headers = {"Content-Type": "text/tab-separated-values; charset=UTF-8"}
        if mode != "no_summary":
            headers["X-ClickHouse-Summary"] = _summary(res.rows_written(), res)
        entry["status"] = 200
        entry["answered"] = time.monotonic()
        self._send(200, res.bytes(), headers)
        return True

    def _kill(self, query_id: str, entry: dict) -> None:
        """KILL QUERY WHERE query_id = '…' SYNC: the answer once that request has ended."""
        shim = self.server.shim

        def running():
            with shim.lock:
                return [e for e in shim.log if e is not entry and e.get("query_id") == query_id and "done" not in e]

        found = running()
        while running():
            time.sleep(0.02)
        entry["status"] = 200
        body = "".join(f"finished\t{ch_str(query_id)}\t{e['user']}\t{ch_str(e['sql'] or '')}\n" for e in found)
        self._send(200, body.encode(), {"X-ClickHouse-Summary": _summary(0)})

    def _hold(self, ms: int) -> None:
        """Waits `ms` milliseconds, or until a reset."""
        resets, until = self.server.shim.resets, time.monotonic() + ms / 1000
        while time.monotonic() < until and self.server.shim.resets == resets:
            time.sleep(min(0.05, max(0.0, until - time.monotonic())))

    def _on_file(self, conn, query: str, path: Path) -> str:
        """`query` (an INSERT … FORMAT F, or one reading input()) with its rows read from the file at `path`."""
        m = _TRAILING_FORMAT.match(query)
        fmt = m.group(2)
        if _INPUT.search(query):
            return _INPUT.sub(lambda i: f"file('{ch_str(str(path))}', '{fmt}', '{i.group(1)}', 'gzip')", m.group(1))
        head = _INSERT_FORMAT.match(query).group(1)
        target = re.match(r"(?is)^\s*INSERT\s+INTO\s+((?:`(?:[^`\\]|\\.)*`|[\w.]+))\s*(?:\((.*)\))?\s*$", head)
        table, listed = target.group(1), target.group(2)
        name = _unquote(table)
        types = dict(line.split("\t", 1) for line in conn.query(
            f"SELECT name, type FROM system.columns WHERE database = currentDatabase() AND table = '{ch_str(name)}' "
            "ORDER BY position", "TabSeparatedRaw").bytes().decode().splitlines() if line)
        if listed:
            cols = [_unquote(c.strip()) for c in re.findall(r"(`(?:[^`\\]|\\.)*`|[^,]+)", listed)]
        else:
            cols = list(types)
        structure = ", ".join(f"{ch_ident(c)} {types[c]}" for c in cols)
        listed_sql = ", ".join(ch_ident(c) for c in cols)
        return (f"INSERT INTO {table} ({listed_sql}) SELECT {listed_sql} FROM "
                f"file('{ch_str(str(path))}', '{fmt}', '{ch_str(structure)}', 'gzip')")

    def _drop_body(self, args):
        after = int(args.get("after", "65536"))
        got = 0
        for block in self._body_chunks():
            got += len(block)
            if got >= after:
                break
        self._abort()

    def _insert(self, conn, query, entry, mode, args, delay, block_rows=0):
        if block_rows and self._fenced_insert(conn, query, entry, mode, delay, any_insert=True):
            return
        m = _INSERT_FORMAT.match(query)
        try:
            inserter = conn.send_insert(m.group(1), m.group(2))
        except Exception as e:  # noqa: BLE001
            self._read_body()
            self._error(entry, e)
            return
        after = int(args.get("after", "65536")) if mode == "drop_body" else None
        got = 0
        try:
            for block in self._body_chunks(delay):
                if "first_byte" not in entry:
                    entry["first_byte"] = time.monotonic()
                inserter.append(block)
                got += len(block)
                if after is not None and got >= after:
                    inserter.cancel()
                    entry["status"] = "dropped"
                    self._abort()
                    return
        except BodyBroken:
            inserter.cancel()
            entry["status"] = "broken"
            self.close_connection = True
            return
        except Exception as e:  # noqa: BLE001 - the engine refused the data
            inserter.cancel()
            self._error(entry, e, early=True)
            return
        try:
            res = inserter.finish()
        except Exception as e:  # noqa: BLE001
            self._error(entry, e)
            return
        entry["rows"] = res.rows_written
        if mode == "ran_then":
            status = int(args.get("status", "504"))
            entry["status"] = status
            self._send(status, args.get("body", "").encode(), {"Content-Type": "text/html"})
            return
        headers = {}
        if mode != "no_summary":
            headers["X-ClickHouse-Summary"] = _summary(res.rows_written)
        entry["status"] = 200
        entry["answered"] = time.monotonic()
        self._send(200, b"", headers)

    def _stream(self, conn, sql, entry, mode, args=None):
        args = args or {}
        stream = conn.send_query(sql, "TabSeparated")
        try:
            first = stream.fetch()
        except Exception as e:  # noqa: BLE001
            self._error(entry, e)
            return
        # A streamed answer fails after `after` bytes under the fault, in
        # the way of `style`; any other failure in the way of a 26.x server.
        fail_after = int(args.get("after", "0")) if mode == "stream_error" else None
        style = args.get("style", "tagged") if mode == "stream_error" else "tagged"
        tag = "".join(chr(ord("a") + b % 26) for b in os.urandom(16))
        entry["status"] = 200
        self.send_response(200)
        self.send_header("Content-Type", "text/tab-separated-values; charset=UTF-8")
        self.send_header("Transfer-Encoding", "chunked")
        if style == "tagged":
            self.send_header("X-ClickHouse-Exception-Tag", tag)
        if mode != "no_summary":
            self.send_header("X-ClickHouse-Summary", _summary(0))
        self.end_headers()
        chunk = first
        drop = int(args.get("drop", "0")) if mode == "short_answer" else 0
        held = b""
        sent = 0

        def put(data: bytes) -> None:
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

        try:
            while chunk is not None:
                data = chunk.bytes()
                if drop:
                    held += data
                    data, held = held[:-drop], held[-drop:]
                if fail_after is not None and sent + len(data) >= fail_after:
                    put(data[:fail_after - sent])
                    raise RuntimeError(f"Code: {args.get('code', '241')}. DB::Exception: "
                                       f"{args.get('text', 'Memory limit (total) exceeded')}. "
                                       f"({args.get('name', 'MEMORY_LIMIT_EXCEEDED')}) (version {VERSION})")
                put(data)
                sent += len(data)
                chunk = stream.fetch()
        except Exception as e:  # noqa: BLE001 - the query failed after its head went out
            text = _exception_text(e).encode()
            if style == "tagged":
                put(b"\r\n__exception__\r\n%s\r\n%s\r\n%d %s\r\n__exception__\r\n"
                    % (tag.encode(), text, len(text), tag.encode()))
            else:
                put(text + b"\n")
            if style == "legacy":
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                entry["status"] = "failed"
                return
            entry["status"] = "broken"
            self._abort()
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _error(self, entry, e: Exception, early: bool = False):
        text = _exception_text(e)
        status = _exception_status(text)
        entry["status"] = status
        self._send(status, (text + "\n").encode(),
                   {"X-ClickHouse-Exception-Code": _exception_code(text),
                    "Content-Type": "text/plain; charset=UTF-8"}, close=early)
        if early:
            self._linger()

    # ---- control ----
    def _control(self, path: str, q: dict[str, str]):
        shim = self.server.shim
        body = self._read_body()
        if path == "/_shim/log":
            with shim.lock:
                data = json.dumps(shim.log).encode()
            self._send(200, data, {"Content-Type": "application/json"})
        elif path == "/_shim/stats":
            with shim.lock:
                data = json.dumps({"connections": shim.connections}).encode()
            self._send(200, data, {"Content-Type": "application/json"})
        elif path == "/_shim/reset":
            with shim.lock:
                shim.log.clear()
                shim.faults.clear()
                shim.resets += 1
                shim.stalls.reset()
            self._send(200, b"{}")
        elif path == "/_shim/held":
            data = json.dumps({"held": shim.stalls.held}).encode()
            self._send(200, data, {"Content-Type": "application/json"})
        elif path == "/_shim/release":
            shim.stalls.release()
            self._send(200, b"{}")
        elif path == "/_shim/sql":
            conn = shim.connect()
            try:
                conn.query(f"USE {ch_ident(q.get('database', DATABASE))}", "TabSeparated")
                res = conn.query(body.decode(), "TabSeparated")
                self._send(200, res.bytes())
            except Exception as e:  # noqa: BLE001
                self._send(500, _exception_text(e).encode())
            finally:
                conn.close()
        elif path in ("/_shim/fault", "/_shim/port"):
            args = {k: v for k, v in q.items() if k not in ("mode", "count", "only")}
            fault = _Fault(q["mode"], args, int(q.get("count", "1")), q.get("only"))
            if path == "/_shim/fault":
                with shim.lock:
                    shim.faults.append(fault)
                self._send(200, b"{}")
            else:
                self._send(200, json.dumps({"port": shim.listen(None, fault)}).encode())
        else:
            self._send(404, b"no such control path")


def _summary(written: int, res=None) -> str:
    read_rows = res.rows_read() if res is not None else 0
    read_bytes = res.bytes_read() if res is not None else 0
    return json.dumps({"read_rows": str(read_rows), "read_bytes": str(read_bytes),
                       "written_rows": str(written), "written_bytes": "0", "total_rows_to_read": "0",
                       "result_rows": "0", "result_bytes": "0", "elapsed_ns": "0"}, separators=(",", ":"))


def _unquote(name: str) -> str:
    """A name as an INSERT writes it, backquoted (backslash escapes) or bare."""
    if not name.startswith("`"):
        return name
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "0": "\0"}.get(m.group(1), m.group(1)), name[1:-1])


def _exception_status(text: str) -> int:
    """The status a server answers the exception of `text` with (the last "(NAME)" in it)."""
    names = _EXCEPTION_NAME.findall(text)
    return _STATUS_BY_NAME.get(names[-1], 500) if names else 500


def _exception_code(text: str) -> str:
    code = _EXCEPTION_CODE.search(text)
    return code.group(1) if code else "1"


def _exception_text(e: Exception) -> str:
    """chdb's message from "Code: " on, without the wrappers of its Python layer."""
    text = str(e)
    at = text.find("Code: ")
    return text[at:] if at >= 0 else text


def _context(cert: str, key: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def main() -> None:
    base, config = Path(sys.argv[1]), json.loads(sys.argv[2])
    shim = _Shim(base, config)
    ports = {"plain": shim.listen(None),
             "tls": shim.listen(_context(config["cert"], config["key"])),
             "wrong": shim.listen(_context(config["wrong_cert"], config["wrong_key"]))}
    tmp = base / "ports.json.tmp"
    tmp.write_text(json.dumps(ports))
    os.replace(tmp, base / "ports.json")
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(0.5):
        pass
    for served in shim.servers:
        served.stop()
    shim.keeper.close()


if __name__ == "__main__":
    main()
