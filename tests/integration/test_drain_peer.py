"""The change-stream drain against a scripted stream: exact timing that a real
server will not produce on demand (a pause inside a transaction or a stream
block, a keep-alive at the target with a transaction open), and bad input."""
from __future__ import annotations

import contextlib
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from support.pgpeer import READY, PgPeer, data_row, error_body, keepalive, msg, start_replication, xlog

START = ("--start", "s", "p", "0/1", "off")
TABLES = ("--tables", "public.t:id")


def url(peer):
    return peer.url(sslmode="disable")


def cstr(s: str) -> bytes:
    return s.encode() + b"\0"


def relation(rel: int, cols: list[str], xid: int | None = None) -> bytes:
    body = b"R" + (struct.pack("!I", xid) if xid is not None else b"") + struct.pack("!I", rel)
    body += cstr("public") + cstr("t") + b"d" + struct.pack("!H", len(cols))
    for i, c in enumerate(cols):
        body += bytes([1 if i == 0 else 0]) + cstr(c) + struct.pack("!Ii", 25 if i else 23, -1)
    return body


def tuple_data(cells: list[str]) -> bytes:
    out = struct.pack("!H", len(cells))
    for c in cells:
        out += b"t" + struct.pack("!I", len(c)) + c.encode()
    return out


def insert(rel: int, cells: list[str], xid: int | None = None) -> bytes:
    return b"I" + (struct.pack("!I", xid) if xid is not None else b"") + struct.pack("!I", rel) + b"N" + \
        tuple_data(cells)


def begin(xid: int = 700) -> bytes:
    return b"B" + struct.pack("!QqI", 0, 0, xid)


def commit(end: int) -> bytes:
    return b"C" + struct.pack("!BQQq", 0, end - 1, end, 0)


def stream_start(xid: int) -> bytes:
    return b"S" + struct.pack("!IB", xid, 1)


def stream_commit(xid: int, end: int) -> bytes:
    return b"c" + struct.pack("!IBQQq", xid, 0, end - 1, end, 0)


def frames(*payloads: bytes, at: int = 0x10) -> bytes:
    return b"".join(xlog(at, p) for p in payloads)


def window_lines(lines: list[str]) -> list[list[str]]:
    """Each window's lines, header first, up to its "done"."""
    out, cur = [], None
    for line in lines:
        if line.startswith("window "):
            cur = [line]
        elif cur is not None and line == "done":
            out.append(cur)
            cur = None
        elif cur is not None:
            cur.append(line)
        elif line.startswith("error "):
            out.append([line])
    return out


def run_peer(drain_probe, dialogue, *actions, env=None, timeout=60):
    def wrapped(c):
        start_replication(c)
        result = dialogue(c)
        c.wait_closed(limit=30)
        return result

    with PgPeer(wrapped) as peer:
        res = drain_probe(url(peer), *START, *TABLES, *actions, env=env, timeout=timeout)
    peer.assert_clean()
    return res, peer


def test_time_limit_inside_a_transaction_and_a_stream_block_loses_nothing(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"])))
        time.sleep(2.5)
        c.send(frames(insert(1, ["2", "b"]), commit(0x100), stream_start(9), insert(1, ["3", "c"], xid=9)))
        time.sleep(2.5)
        c.send(frames(insert(1, ["4", "d"], xid=9), b"E", stream_commit(9, 0x200)))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/100", "1", "100000000",
                      "--window", "0/100", "60", "100000000", "--window", "0/200", "1", "100000000",
                      "--window", "0/200", "60", "100000000")
    w = window_lines(res.lines)
    assert w[0] == ["window start=0/1 end=0/1 budget_hit=0 partial=0"]
    assert w[1] == ["window start=0/1 end=0/100 budget_hit=0 partial=0", "row public.t\t1\ta", "row public.t\t2\tb",
                    "residue public.t 0"]
    assert w[2] == ["window start=0/100 end=0/100 budget_hit=0 partial=0"]
    assert w[3] == ["window start=0/100 end=0/200 budget_hit=0 partial=0", "row public.t\t3\tc", "row public.t\t4\td",
                    "residue public.t 0"]


def test_keepalive_at_the_target_with_a_transaction_open_does_not_end_the_window(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"])) + keepalive(0x500))
        c.send(frames(insert(1, ["2", "b"]), commit(0x300)))
        c.send(keepalive(0x600))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/300", "60", "100000000",
                      "--window", "0/400", "60", "100000000")
    w = window_lines(res.lines)
    assert w[0][0] == "window start=0/1 end=0/300 budget_hit=0 partial=0"
    assert w[0][1:3] == ["row public.t\t1\ta", "row public.t\t2\tb"]
    # Between transactions the keep-alive ends the window, raised to its WAL end.
    assert w[1] == ["window start=0/300 end=0/600 budget_hit=0 partial=0"]


def test_reply_requested_keepalive_carries_the_applied_position(drain_probe):
    def dialogue(c):
        c.send(keepalive(0x20, reply=True))
        tag, body = c.read_msg()
        c.send(keepalive(0x900))
        return tag, body

    res, peer = run_peer(drain_probe, dialogue, "--applied", "0/ABC", "--window", "0/900", "60", "1000")
    assert window_lines(res.lines) == [["window start=0/1 end=0/900 budget_hit=0 partial=0"]]
    tag, body = peer.results[0]
    assert tag == b"d" and body[:1] == b"r"
    w, f, a, _clock = struct.unpack("!QQQq", body[1:33])
    assert w == f == a == 0xABC and body[33] == 0


def test_layout_change_carries_the_next_transaction(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), commit(0x10),
                      relation(1, ["id", "v"]),  # unchanged: nothing happens
                      begin(), insert(1, ["2", "b"]), commit(0x20),
                      relation(1, ["id", "v", "w"]), begin(), insert(1, ["3", "c", "x"]), commit(0x30)))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100000000",
                      "--window", "0/30", "60", "100000000")
    w = window_lines(res.lines)
    assert w[0] == ["window start=0/1 end=0/20 budget_hit=1 partial=0", "row public.t\t1\ta", "row public.t\t2\tb",
                    "residue public.t 0"]
    # Replayed first; at the target it ends without reading a frame.
    assert w[1] == ["window start=0/20 end=0/30 budget_hit=0 partial=0", "row public.t\t3\tc\tx", "residue public.t 0"]


def test_copy_done_seals_and_the_ended_session_refuses(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), commit(0x10)) + msg(b"c"))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100000000",
                      "--window", "0/FFFF", "60", "100000000")
    w = window_lines(res.lines)
    assert w[0] == ["window start=0/1 end=0/10 budget_hit=0 partial=0", "row public.t\t1\ta", "residue public.t 0"]
    assert w[1] == ["error Transfer log_based: the replication stream has ended (the server sent CopyDone) \u2014 "
                    "this drain session cannot read another window; reconnect to continue"]


def test_budget_ends_at_a_commit_never_inside_a_transaction(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), insert(1, ["2", "b"]),
                      commit(0x10), begin(), insert(1, ["3", "c"]), commit(0x20)))

    # One row weighs its 20-byte message + 24 + 48 = 92: a budget of 100 is reached by the first transaction's
    # second row.
    res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100")
    w = window_lines(res.lines)
    assert w[0] == ["window start=0/1 end=0/10 budget_hit=1 partial=0", "row public.t\t1\ta", "row public.t\t2\tb",
                    "residue public.t 0"]


def test_stop_request_on_an_idle_stream_seals_the_window(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"])))

    # No time limit (a deadline past the clock's range) and a silent stream: only the stop can end the window.
    res, _ = run_peer(drain_probe, dialogue, "--stop-after-ms", "300",
                      "--window", "0/FFFF", "18446744073709551615", "100000000",
                      timeout=30)
    assert window_lines(res.lines) == [["window start=0/1 end=0/1 budget_hit=0 partial=0"]]


@pytest.mark.parametrize("graceful", [True, False], ids=["graceful", "QUARRY_GRACEFUL_STOP=0"])
def test_sigterm_to_a_process_draining_an_idle_stream(quarry_build_dir, graceful):
    """A SIGTERM while the drain waits on a silent stream seals the window at
    once; with the graceful stop switched off it ends the process instead."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUARRY_")}
    if not graceful:
        env["QUARRY_GRACEFUL_STOP"] = "0"

    def dialogue(c):
        start_replication(c)
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"])))
        c.wait_closed(limit=30)

    with PgPeer(dialogue) as peer:
        proc = subprocess.Popen([str(quarry_build_dir / "drain_probe"), url(peer), *START, *TABLES,
                                 "--window", "0/FFFF", "18446744073709551615", "100000000"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            assert proc.stdout.readline().startswith("connected")
            assert proc.stdout.readline().startswith("started")
            time.sleep(0.5)  # well inside the wait for the next frame
            signalled = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=20)
            took = time.monotonic() - signalled
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    if graceful:
        assert proc.returncode == 0, err
        assert out.splitlines() == ["window start=0/1 end=0/1 budget_hit=0 partial=0", "done"]
        assert took < 5, took  # seen through the stop descriptor, not at a later frame
    else:
        assert proc.returncode == -signal.SIGTERM and out == ""
    peer.assert_clean()


BAD = {
    "unknown relation": (frames(begin(), insert(7, ["1", "a"])),
                         "log_based: row event for unknown relation 7 \u2014 pgoutput must send Relation first; "
                         "protocol desync?"),
    "unknown CopyData": (msg(b"d", b"x123"), "walsender: unknown CopyData frame"),
    "truncated keep-alive": (msg(b"d", b"k" + b"\0" * 7), "walsender: truncated CopyData frame"),
    "truncated XLogData": (msg(b"d", b"w" + b"\0" * 23), "walsender: truncated CopyData frame"),
    "unexpected message": (msg(b"S", b"a\0b\0"), "walsender copy: unexpected message 'S'"),
}


def test_bad_input_ends_the_call_with_its_text(drain_probe):
    for name, (frame, expected) in BAD.items():
        def dialogue(c, frame=frame):
            c.send(frames(relation(1, ["id", "v"])) + frame)

        res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100000000")
        assert res.errors == [expected], name


def test_transaction_over_the_buffer_limit_is_refused(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a" * 600000]),
                      insert(1, ["2", "b" * 600000])))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100000000",
                      env={"QUARRY_TX_BUF_BYTES": "1M"})
    assert res.errors[0].startswith("log_based: one transaction's changes for public.t have buffered 1 MiB "
                                    "(QUARRY_TX_BUF_BYTES = 1 MiB)")


# --- following -------------------------------------------------------------------------

BIG = "100000000"
FOLLOW_QUERY = "SELECT pg_current_wal_lsn()::text"


class FollowPeer:
    """The server the follow pool asks for its WAL position: each query gets
    the next of `answers` (the last one repeats): an LSN text, None for a NULL,
    ("rows", []) for no row, or ("error", message). Records when each came."""

    def __init__(self, *answers):
        self.answers = answers
        self.times: list[float] = []

    def _answer(self, c, answer) -> None:
        head = msg(b"T", b"\0\1pg_current_wal_lsn\0" + struct.pack("!IhIhih", 0, 0, 25, -1, -1, 0))
        if isinstance(answer, tuple) and answer[0] == "error":
            c.send(msg(b"E", error_body("42501", answer[1])) + READY)
        elif isinstance(answer, tuple):
            c.send(head + msg(b"C", b"SELECT 0\0") + READY)
        else:
            cell = None if answer is None else answer.encode()
            c.send(head + data_row(cell) + msg(b"C", b"SELECT 1\0") + READY)

    def dialogue(self, c) -> None:
        c.login_trust(ssl_answer=None)
        while True:
            try:
                tag, body = c.read_msg()
            except (EOFError, OSError):
                return
            if tag == b"X":
                return
            query = body.rstrip(b"\0").decode()
            assert tag == b"Q", (tag, body)
            if query == "":  # the pool's test before reuse
                c.send(msg(b"I") + READY)
                continue
            assert query == FOLLOW_QUERY, query
            self.times.append(time.monotonic())
            self._answer(c, self.answers[min(len(self.times), len(self.answers)) - 1])

    @contextlib.contextmanager
    def serving(self):
        with PgPeer(self.dialogue) as peer:
            yield url(peer)
        peer.assert_clean()


def keepalives_until_closed(c, end: int, every: float = 0.25) -> None:
    """A caught-up server: a keep-alive every `every` seconds until the client hangs up."""
    c.sock.settimeout(every)
    while True:
        try:
            c.send(keepalive(end))
            if c.sock.recv(65536) == b"":
                return
        except socket.timeout:
            continue
        except OSError:
            return


def test_follow_pauses_while_nothing_is_new_then_raises_its_target(drain_probe):
    lsns = FollowPeer("0/100", "0/300")

    def dialogue(c):
        # Caught up at the target twice: first the server has nothing new, then it has.
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), commit(0x80)) +
               keepalive(0x100) + keepalive(0x100) + frames(begin(), insert(1, ["2", "b"]), commit(0x300)))

    with lsns.serving() as follow_url:
        res, _ = run_peer(drain_probe, dialogue, "--follow", follow_url, "8388608", "60",
                          "--window", "0/100", "60", BIG)
    assert window_lines(res.lines) == [["window start=0/1 end=0/300 budget_hit=0 partial=0", "row public.t\t1\ta",
                                        "row public.t\t2\tb", "residue public.t 0"]]
    assert len(lsns.times) == 2
    assert lsns.times[1] - lsns.times[0] >= 0.2  # the pause when the position had not moved


@pytest.mark.parametrize("weight", [8388607, 8388608])
def test_follow_seals_a_light_window_once_its_first_change_has_waited(drain_probe, weight):
    """While following, a caught-up window below 8 MiB that holds a change is
    sealed once that change has waited its time, long before `until` (a
    minute here); one of exactly 8 MiB ends at its first caught-up keep-alive
    without asking for the position."""
    lsns = FollowPeer("0/100")
    # A row ["1", n bytes] weighs its message (19 + n bytes) + 2 * 12 + 48.
    rows = [insert(1, ["1", "a" * (4194304 - 91)]), insert(1, ["2", "b" * (weight - 4194304 - 91)])]

    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), *rows, commit(0x80)))
        keepalives_until_closed(c, 0x100)

    with lsns.serving() as follow_url:
        res, _ = run_peer(drain_probe, dialogue, "--follow", follow_url, "8388608", "60",
                          "--window", "0/100", "60", BIG)
    w = window_lines(res.lines)
    assert len(w) == 1, [x[:40] for x in res.lines]
    assert [line[:15] for line in w[0][1:3]] == ["row public.t\t1\t", "row public.t\t2\t"]
    assert res.seconds < 20
    if weight == 8388608:
        assert w[0][0] == "window start=0/1 end=0/100 budget_hit=0 partial=0"
        assert lsns.times == []
    else:
        # At the commit when the stream was idle, or at a keep-alive's position.
        assert w[0][0] in ("window start=0/1 end=0/80 budget_hit=0 partial=0", "window start=0/1 end=0/100 budget_hit=0 partial=0")


FOLLOW_FAULTS = {
    "server error": (("error", "permission denied for function pg_current_wal_lsn"),
                     "log_based: follow lsn read: permission denied for function pg_current_wal_lsn"),
    "no row": (("rows", []), "log_based: follow lsn read: expected one row with one text column"),
    "null": (None, "log_based: follow lsn read: expected one row with one text column"),
    "not a position": ("soon", "bad LSN 'soon'"),
}


@pytest.mark.parametrize("answer, expected", FOLLOW_FAULTS.values(), ids=FOLLOW_FAULTS.keys())
def test_follow_position_read_failures(drain_probe, answer, expected):
    lsns = FollowPeer(answer)

    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), commit(0x80)) + keepalive(0x100))

    with lsns.serving() as follow_url:
        res, _ = run_peer(drain_probe, dialogue, "--follow", follow_url, "8388608", "60",
                          "--window", "0/100", "60", BIG)
    assert res.errors == [expected]
