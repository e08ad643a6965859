"""The change-stream drain against a scripted stream: exact timing that a real
server will not produce on demand (a pause inside a transaction or a stream
block, a keep-alive at the target with a transaction open), and bad input."""
from __future__ import annotations

import os
import resource
import signal
import socket
import struct
import subprocess
import time

import pytest

from support.pgpeer import PgPeer, keepalive, msg, start_replication, xlog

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


def read_up_to(c, end: int) -> int:
    """Asks for a reply and waits for it: once it comes, the client has read
    everything sent before (the stream is in order). The applied position it
    carries (flushed), after the position it says it has received (written)."""
    c.send(keepalive(end, reply=True))
    tag, body = c.read_msg()
    assert tag == b"d" and body[:1] == b"r", (tag, body)
    written, flushed, applied = struct.unpack("!QQQ", body[1:25])
    assert flushed == applied and written >= max(end, flushed), (written, flushed, end)
    return flushed


def idle_stretch() -> None:
    """Nothing comes for a moment: a window that would wrongly end on an idle
    stream has the time to do so. No outcome waits on it."""
    time.sleep(0.2)


def one_row_window(end: int) -> bytes:
    return frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), commit(end))


def sealed_when_caught_up(c, applied):
    # A commit and then nothing: the stream is idle, no keep-alive comes.
    c.send(one_row_window(0x80))


def gathers_while_the_apply_is_busy(c, applied):
    c.send(one_row_window(0x80))
    assert read_up_to(c, 0x80) == 0  # caught up, and the window before it not yet applied
    idle_stretch()
    c.send(frames(begin(), insert(1, ["2", "b"]), commit(0x100)))
    assert read_up_to(c, 0x100) == 0
    with open(applied, "w") as f:  # the apply is done up to the window's start
        f.write("0/1\n")


def never_splits_a_transaction(c, applied):
    c.send(one_row_window(0x80) + frames(begin(), insert(1, ["2", "b"])))
    assert read_up_to(c, 0x90) == 0
    with open(applied, "w") as f:  # the apply is done while the next transaction is only partly read
        f.write("0/1\n")
    while read_up_to(c, 0x90) != 1:
        pass
    idle_stretch()
    c.send(frames(insert(1, ["3", "c"]), commit(0x100)))


def heavy_ends_at_its_keepalive(c, applied):
    # A row ["1", n bytes] weighs its message (19 + n bytes) + 2 * 12 + 48: 8388608 together.
    c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a" * (4194304 - 91)]),
                  insert(1, ["2", "b" * (8388608 - 4194304 - 91)]), commit(0x80)))
    keepalives_until_closed(c, 0x100)


FOLLOW_SEALS = {
    "caught up with the apply free: sealed at the commit": (
        ("--applied", "0/1"), sealed_when_caught_up, "end=0/80", ["1"]),
    "the apply busy: what arrives meanwhile joins the window, sealed once the apply is done": (
        (), gathers_while_the_apply_is_busy, "end=0/100", ["1", "2"]),
    "the apply done inside a transaction: sealed at its commit, not before": (
        (), never_splits_a_transaction, "end=0/100", ["1", "2", "3"]),
    "8 MiB caught up: ends at its keep-alive however busy the apply is": (
        (), heavy_ends_at_its_keepalive, "end=0/100", ["1", "2"]),
}


@pytest.mark.parametrize("args, dialogue, end, ids", FOLLOW_SEALS.values(), ids=FOLLOW_SEALS.keys())
def test_follow_seals_a_window_once_caught_up_and_the_apply_is_free(drain_probe, tmp_path, args, dialogue, end,
                                                                     ids):
    """While following (for ten minutes here: the probe's time limit fails a window
    that waits for its end) from the target on, a window holding committed changes
    is sealed as soon as the stream has nothing more to read at a transaction
    boundary and every window before it is applied; never inside a transaction."""
    applied = tmp_path / "applied"
    os.mkfifo(applied)
    res, _ = run_peer(drain_probe, lambda c: dialogue(c, applied), "--applied-from", str(applied), *args,
                      "--follow", "8388608", "600", "--window", "0/1", "600", BIG)
    w = window_lines(res.lines)
    assert len(w) == 1, [x[:40] for x in res.lines]
    assert w[0][0] == f"window start=0/1 {end} budget_hit=0 partial=0"
    assert [line.split("\t")[1] for line in w[0][1:] if line.startswith("row ")] == ids


def quiet_follow(c):
    keepalives_until_closed(c, 0x40)


def held_change_follow(c):
    # A change the busy apply never lets be sealed: the window holds it until the follow time is over.
    c.send(one_row_window(0x80))
    keepalives_until_closed(c, 0x80)


@pytest.mark.parametrize("dialogue, rows", [(quiet_follow, []), (held_change_follow, ["row public.t\t1\ta"])],
                         ids=["nothing arrives", "a change held while the apply is busy"])
def test_a_follow_waits_without_spinning(drain_probe, dialogue, rows):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    res, _ = run_peer(drain_probe, dialogue, "--follow", "8388608", "3", "--window", "0/1", "60", BIG)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    w = window_lines(res.lines)
    assert len(w) == 1 and w[0][1:-1] == rows, res.lines
    # The follow time is waited out on the stream and the applied position, not by polling them.
    assert res.seconds >= 3
    assert cpu < res.seconds / 4, (cpu, res.seconds)
