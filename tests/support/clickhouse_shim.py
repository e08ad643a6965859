"""The local ClickHouse peer's server (support.clickhouse describes it), in a
process of its own: `python -m support.clickhouse_shim BASE CONFIG`. A
threaded HTTP server in front of chdb: each request's login, settings and
faults, the statement run on a fresh chdb connection, the control API under
/_shim/; the answers are clickhouse_answers.py's, the inserts whose rows come
in the body clickhouse_inserts.py's."""
from __future__ import annotations

import base64
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from support.clickhouse import (BOUNDED, BOUNDED_PASSWORD, DATABASE, PASSWORD, READER, READER_PASSWORD, USER, VERSION,
                                ch_ident, ch_str)
from support.clickhouse_answers import Answers, _exception_text, _Progress, _summary
from support.clickhouse_inserts import _INPUT, _INSERT_FORMAT, _TRAILING_FORMAT, BodyInserts
from support.served import Holds, QuietHandler, Served

_KILL_QUERY = re.compile(r"(?is)^\s*KILL\s+QUERY\s+WHERE\s+query_id\s*=\s*'((?:[^'\\]|\\.)*)'\s+SYNC\s*$")
_SETTING_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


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


class _Handler(Answers, BodyInserts, QuietHandler):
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
