"""The follow loop against a scripted stream and a stand-in apply task:
confirmations trail the apply by one window and never pass what the apply
made durable, waits keep the stream alive, a failing apply or drain ends the
phase with the right error, and a stop ends it after its window is confirmed."""
from __future__ import annotations

import struct

from support.pgpeer import READY, PgPeer, msg, start_replication, xlog

TABLES = "public.t:id"


def cstr(s: str) -> bytes:
    return s.encode() + b"\0"


def relation(rel: int = 1) -> bytes:
    body = b"R" + struct.pack("!I", rel) + cstr("public") + cstr("t") + b"d" + struct.pack("!H", 2)
    body += bytes([1]) + cstr("id") + struct.pack("!Ii", 23, -1)
    body += bytes([0]) + cstr("v") + struct.pack("!Ii", 25, -1)
    return body


def insert(i: int) -> bytes:
    cells = [str(i), f"v{i}"]
    out = b"I" + struct.pack("!I", 1) + b"N" + struct.pack("!H", len(cells))
    for c in cells:
        out += b"t" + struct.pack("!I", len(c)) + c.encode()
    return out


def begin() -> bytes:
    return b"B" + struct.pack("!QqI", 0, 0, 700)


def commit(end: int) -> bytes:
    return b"C" + struct.pack("!BQQq", 0, end - 1, end, 0)


def frames(*payloads: bytes) -> bytes:
    return b"".join(xlog(0x10, p) for p in payloads)


def transactions(*ends: int) -> bytes:
    """One two-row transaction per end position (each fills a 100-byte budget)."""
    out = [relation()]
    for n, end in enumerate(ends):
        out += [begin(), insert(2 * n), insert(2 * n + 1), commit(end)]
    return frames(*out)


def collect_statuses(c) -> list[int]:
    """Every status position the client sends, up to its CopyDone, then ends
    the conversation as a server does."""
    seen = []
    while True:
        tag, body = c.read_msg()
        if tag == b"c":
            break
        assert tag == b"d" and body[:1] == b"r", (tag, body)
        # Written is how far the stream was received; flushed (and applied)
        # is the position the slot may move on to.
        w, f, a = struct.unpack("!QQQ", body[1:25])
        assert f == a and w >= f, (w, f, a)
        seen.append(f)
    c.send(msg(b"c") + msg(b"C", b"START_REPLICATION\0") + READY)
    return seen


def run(follow_probe, stream: bytes, target: str, *options: str, end_stream: bool = True, timeout=60):
    def dialogue(c):
        start_replication(c)
        c.send(stream)
        if end_stream:
            return collect_statuses(c)
        c.wait_closed(limit=30)
        return []

    with PgPeer(dialogue) as peer:
        res = follow_probe(peer.url(sslmode="disable"), "s", "p", "0/1", target, TABLES, *options,
                           timeout=timeout)
    peer.assert_clean()
    return res, peer.results[0]


def applied_ends(lines: list[str]) -> list[int]:
    return [int(l.split()[1][4:].split("/")[1], 16) for l in lines if l.startswith("apply ")]


def test_confirmations_trail_the_apply_and_never_pass_it(follow_probe):
    res, statuses = run(follow_probe, transactions(0x100, 0x200, 0x300), "0/300", "--budget", "100",
                        "--apply-ms", "300")
    assert res.lines[-1] == "result 3"
    assert applied_ends(res.lines) == [0x100, 0x200, 0x300]
    # Keep-alives carry the applied position of their moment; the loop's own
    # confirmations name window ends. Both only ever move forward.
    assert statuses == sorted(statuses)
    assert set(statuses) <= {0x1, 0x100, 0x200, 0x300}
    assert {0x100, 0x200, 0x300} <= set(statuses)


def test_a_long_apply_is_covered_by_keepalives(follow_probe):
    res, statuses = run(follow_probe, transactions(0x100, 0x200), "0/200", "--budget", "100",
                        "--apply-ms", "1500", "--keepalive-ms", "200")
    assert res.lines[-1] == "result 2"
    # At least one message per period while each window's apply runs.
    assert len(statuses) >= 8
    assert statuses == sorted(statuses) and statuses[-1] == 0x200


def test_a_wait_for_room_in_the_channel_is_covered_by_keepalives(follow_probe):
    # The apply is slow to take windows: the second window waits for room
    # before any window is applied, so the messages carry the resume position.
    res, statuses = run(follow_probe, transactions(0x100, 0x200), "0/200", "--budget", "100",
                        "--take-ms", "1500", "--keepalive-ms", "200")
    assert res.lines[-1] == "result 2"
    assert statuses.count(0x1) >= 4
    assert statuses == sorted(statuses) and statuses[-1] == 0x200


def test_a_failing_apply_ends_the_phase_with_its_error_and_confirms_nothing_past_it(follow_probe):
    res, statuses = run(follow_probe, transactions(0x100, 0x200, 0x300), "0/300", "--budget", "100",
                        "--apply-fail", "2")
    assert res.lines[-1] == "error Transfer apply failed at window 2"
    assert applied_ends(res.lines) == [0x100]
    assert max(statuses, default=0) <= 0x100


def test_a_failing_drain_wins_and_confirms_nothing(follow_probe):
    bad = transactions(0x100) + frames(begin(), b"I" + struct.pack("!I", 7) + b"N" + struct.pack("!H", 0))
    res, statuses = run(follow_probe, bad, "0/FFFF", "--budget", "100", "--apply-fail", "1")
    assert res.lines[-1].startswith("error Transfer log_based: row event for unknown relation 7")
    assert statuses == []


def test_a_stop_ends_the_phase_once_its_window_is_confirmed(follow_probe):
    # A far target and a silent stream: only the stop ends the window.
    res, statuses = run(follow_probe, transactions(0x100), "0/FFFFFF", "--stop-after-ms", "500",
                        "--apply-ms", "200", timeout=30)
    assert res.lines[-1] == "result 1"
    assert applied_ends(res.lines) == [0x100]
    assert statuses[-1] == 0x100
