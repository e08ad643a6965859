"""The local ClickHouse peer's answers (support.clickhouse), in its server's
process: an exception's status, code and text as a server writes them, the
X-ClickHouse-Summary of a request, the progress headers of a statement, and
a streamed answer (wait_end_of_query=0) that fails after its head went out
in the way of the server version a fault names."""
from __future__ import annotations

import json
import os
import re
import threading
import time

from support.clickhouse import VERSION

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
_EXCEPTION_NAME = re.compile(r"\(([A-Z][A-Z0-9_]*)\)")
_EXCEPTION_CODE = re.compile(r"Code: (\d+)\.")


class _Progress:
    """The progress headers of one statement, as a server sends them with
    send_progress_in_http_headers=1: at the first interval the status line
    (200) goes out, then one X-ClickHouse-Progress header every interval while
    the statement runs. `stop` ends them; the answer then completes the head."""

    def __init__(self, handler: "Answers", interval_ms: int):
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


class Answers:
    """The streamed answers and the errors of the server's request handler."""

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


def _summary(written: int, res=None) -> str:
    read_rows = res.rows_read() if res is not None else 0
    read_bytes = res.bytes_read() if res is not None else 0
    return json.dumps({"read_rows": str(read_rows), "read_bytes": str(read_bytes),
                       "written_rows": str(written), "written_bytes": "0", "total_rows_to_read": "0",
                       "result_rows": "0", "result_bytes": "0", "elapsed_ns": "0"}, separators=(",", ":"))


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
