"""The change-stream drain against a scripted stream: exact timing that a real
server will not produce on demand (a pause inside a transaction or a stream
block, a keep-alive at the target with a transaction open), and bad input."""
from __future__ import annotations

import struct
import time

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
    assert w[0] == ["window start=0/1 end=0/1 budget_hit=0"]
    assert w[1] == ["window start=0/1 end=0/100 budget_hit=0", "row public.t\t1\ta", "row public.t\t2\tb",
                    "residue public.t 0"]
    assert w[2] == ["window start=0/100 end=0/100 budget_hit=0"]
    assert w[3] == ["window start=0/100 end=0/200 budget_hit=0", "row public.t\t3\tc", "row public.t\t4\td",
                    "residue public.t 0"]


def test_keepalive_at_the_target_with_a_transaction_open_does_not_end_the_window(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"])) + keepalive(0x500))
        c.send(frames(insert(1, ["2", "b"]), commit(0x300)))
        c.send(keepalive(0x600))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/300", "60", "100000000",
                      "--window", "0/400", "60", "100000000")
    w = window_lines(res.lines)
    assert w[0][0] == "window start=0/1 end=0/300 budget_hit=0"
    assert w[0][1:3] == ["row public.t\t1\ta", "row public.t\t2\tb"]
    # Between transactions the keep-alive ends the window, raised to its WAL end.
    assert w[1] == ["window start=0/300 end=0/600 budget_hit=0"]


def test_reply_requested_keepalive_carries_the_applied_position(drain_probe):
    def dialogue(c):
        c.send(keepalive(0x20, reply=True))
        tag, body = c.read_msg()
        c.send(keepalive(0x900))
        return tag, body

    res, peer = run_peer(drain_probe, dialogue, "--applied", "0/ABC", "--window", "0/900", "60", "1000")
    assert window_lines(res.lines) == [["window start=0/1 end=0/900 budget_hit=0"]]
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
    assert w[0] == ["window start=0/1 end=0/20 budget_hit=1", "row public.t\t1\ta", "row public.t\t2\tb",
                    "residue public.t 0"]
    # Replayed first; at the target it ends without reading a frame.
    assert w[1] == ["window start=0/20 end=0/30 budget_hit=0", "row public.t\t3\tc\tx", "residue public.t 0"]


def test_copy_done_seals_and_the_ended_session_refuses(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), commit(0x10)) + msg(b"c"))

    res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100000000",
                      "--window", "0/FFFF", "60", "100000000")
    w = window_lines(res.lines)
    assert w[0] == ["window start=0/1 end=0/10 budget_hit=0", "row public.t\t1\ta", "residue public.t 0"]
    assert w[1] == ["error Transfer log_based: the replication stream has ended (the server sent CopyDone) \u2014 "
                    "this drain session cannot read another window; reconnect to continue"]


def test_budget_ends_at_a_commit_never_inside_a_transaction(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"]), insert(1, ["2", "b"]),
                      commit(0x10), begin(), insert(1, ["3", "c"]), commit(0x20)))

    # One row weighs 2 + 24 + 48 = 74: a budget of 100 is reached by the first transaction's second row.
    res, _ = run_peer(drain_probe, dialogue, "--window", "0/FFFF", "60", "100")
    w = window_lines(res.lines)
    assert w[0] == ["window start=0/1 end=0/10 budget_hit=1", "row public.t\t1\ta", "row public.t\t2\tb",
                    "residue public.t 0"]


def test_stop_request_on_an_idle_stream_seals_the_window(drain_probe):
    def dialogue(c):
        c.send(frames(relation(1, ["id", "v"]), begin(), insert(1, ["1", "a"])))

    # No time limit (a deadline past the clock's range) and a silent stream: only the stop can end the window.
    res, _ = run_peer(drain_probe, dialogue, "--stop-after-ms", "300",
                      "--window", "0/FFFF", "18446744073709551615", "100000000",
                      timeout=30)
    assert window_lines(res.lines) == [["window start=0/1 end=0/1 budget_hit=0"]]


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
