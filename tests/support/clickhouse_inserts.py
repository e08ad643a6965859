"""The local ClickHouse peer's inserts whose rows come in the request body
(support.clickhouse), in its server's process: `INSERT INTO t FORMAT F` fed to
chdb's streaming inserter as the body arrives, and a statement reading
input('s') (or, under the blocks fault, any insert) run while a thread pipes
the body to it through a fifo as a stored gzip stream, so that a body that
breaks off fails the statement."""
from __future__ import annotations

import fcntl
import os
import re
import threading
import time
import uuid
import zlib
from pathlib import Path

from support.clickhouse import ch_ident, ch_str
from support.clickhouse_answers import _summary
from support.served import BodyBroken

_INSERT_FORMAT = re.compile(r"(?is)^\s*(INSERT\s+INTO\s+.*?)\s+FORMAT\s+([A-Za-z0-9_]+)\s*;?\s*$")
_TRAILING_FORMAT = re.compile(r"(?is)^(.*?)\s+FORMAT\s+([A-Za-z0-9_]+)\s*;?\s*$")
_INPUT = re.compile(r"(?i)\binput\(\s*'((?:[^'\\]|\\.)*)'\s*\)")


class BodyInserts:
    """The inserts of the server's request handler whose rows come in the body."""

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


def _unquote(name: str) -> str:
    """A name as an INSERT writes it, backquoted (backslash escapes) or bare."""
    if not name.startswith("`"):
        return name
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "0": "\0"}.get(m.group(1), m.group(1)), name[1:-1])
