"""The replication stream against the scripted peer: what a real server will
not do on demand (refused options, silence, faulty frames, a half-open stop),
each with the client's exact outcome and never a hang."""
from __future__ import annotations

import struct
import time

import pytest

from support.pgpeer import (READY, PgPeer, error_body, finish_replication, keepalive, msg,
                            start_replication, xlog)

BINARY = ("""START_REPLICATION SLOT "s" LOGICAL 16/B374D848 ("proto_version" '2', "publication_names" 'p', """
          """"streaming" 'true', "binary" 'true')""")
STREAMING = ("""START_REPLICATION SLOT "s" LOGICAL 16/B374D848 ("proto_version" '2', "publication_names" 'p', """
             """"streaming" 'true')""")
PLAIN = """START_REPLICATION SLOT "s" LOGICAL 16/B374D848 ("proto_version" '1', "publication_names" 'p')"""
START = ("--start", "s", "p", "16/B374D848")
SILENT = ("log_based: replication stream silent for 1s — the source's keepalives stopped (half-open "
          "connection?); aborting at the last committed watermark")


def url(peer):
    return peer.url(sslmode="disable")


@pytest.mark.parametrize("binary,accepted,env,expected", [
    ("on", BINARY, {}, [BINARY]),
    ("on", STREAMING, {}, [BINARY, STREAMING]),
    ("on", PLAIN, {}, [BINARY, STREAMING, PLAIN]),
    ("off", PLAIN, {"QUARRY_DECODE_WORKMEM": "64kB"},
     ["SET logical_decoding_work_mem = '64kB'", STREAMING, PLAIN]),
])
def test_start_falls_back_one_option_set_at_a_time(pgrepl_probe, binary, accepted, env, expected):
    def dialogue(c):
        queries = start_replication(c, lambda q: q == accepted)
        finish_replication(c)
        return queries

    with PgPeer(dialogue) as peer:
        res = pgrepl_probe(url(peer), *START, binary, "--stop", env=env)
    peer.assert_clean()
    assert peer.results[0] == expected
    assert res.lines[1:] == [f"started binary={int(accepted == BINARY)}", "stopped"]


def test_refusal_of_the_plain_command_is_the_servers_error(pgrepl_probe):
    def dialogue(c):
        c.login_trust(ssl_answer=None)
        for _ in range(3):
            c.expect_query()
            c.send(msg(b"E", error_body("42704", 'replication slot "s" does not exist')) + READY)
        c.answer_select_one()

    with PgPeer(dialogue) as peer:
        res = pgrepl_probe(url(peer), *START, "on", "--query", "SELECT 1")
    peer.assert_clean()
    assert res.errors == ['server error 42704: replication slot "s" does not exist']
    assert res.rows == ["1"]


def test_events_frames_and_status(pgrepl_probe):
    payloads = [
        xlog(0x10, b"B" + b"\0" * 20),                                    # split across reads
        keepalive(0x20) + keepalive(0x21, reply=True),                    # two frames in one read
        msg(b"N", error_body("01000", "notice")),                         # skipped
        msg(b"d", b"w" + struct.pack("!QQq", 0x30, 0, 0)),                # 25 bytes: empty data
        msg(b"d", b"k" + struct.pack("!Q", 0x40)),                        # 9 bytes: no reply flag
        msg(b"d", b"k" + struct.pack("!Qq", 0x41, 0) + b"\2"),            # reply byte 2: no reply
    ]

    def dialogue(c):
        start_replication(c)
        first = payloads[0]
        c.send_split(first, [1, 3, 7, 30])
        for p in payloads[1:]:
            c.send(p)
        c.send(msg(b"c"))
        # The client sends its status update after the stream ended at our side.
        tag, body = c.read_msg()
        return tag, body

    with PgPeer(dialogue) as peer:
        before = time.time()
        res = pgrepl_probe(url(peer), *START, "off", "--events", "7", "--confirm", "--stop")
        after = time.time()
    peer.assert_clean()
    assert res.lines[2:] == ["xlog 0/10 21", "keepalive 0/20 0", "keepalive 0/21 1", "xlog 0/30 0",
                             "keepalive 0/40 0", "keepalive 0/41 0", "end", "confirmed 0/0", "stopped"]
    tag, body = peer.results[0]
    assert tag == b"d" and len(body) == 34 and body[:1] == b"r"
    w, f, a, clock = struct.unpack("!QQQq", body[1:33])
    # Received up to the furthest keep-alive (0/41); nothing flushed.
    assert w == 0x41 and f == a == 0 and body[33] == 0
    epoch_2000 = 946684800
    assert (before - epoch_2000) * 1e6 - 1e6 <= clock <= (after - epoch_2000) * 1e6 + 1e6


STREAM_FAULTS = {
    "xlog of 24 bytes": (msg(b"d", b"w" + b"\0" * 23), "walsender: truncated CopyData frame"),
    "keepalive of 8 bytes": (msg(b"d", b"k" + b"\0" * 7), "walsender: truncated CopyData frame"),
    "unknown payload": (msg(b"d", b"x123"), "walsender: unknown CopyData frame"),
    "empty payload": (msg(b"d"), "walsender: unknown CopyData frame"),
    "parameter status": (msg(b"S", b"a\0b\0"), "walsender copy: unexpected message 'S'"),
    "server error": (msg(b"E", error_body("57P01", "terminating connection")),
                     "walsender: server error 57P01: terminating connection"),
    "length 3": (b"d" + struct.pack("!I", 3), "walsender: bad message length"),
    "length past 1 GB": (b"d" + struct.pack("!I", 1073741825),
                         "walsender: message announces 1073741825 bytes, past the 1 GB protocol limit — the peer "
                         "on this socket is not answering the Postgres frontend protocol"),
    "closed": (b"", "walsender: stream ended unexpectedly"),
}


@pytest.mark.parametrize("name", list(STREAM_FAULTS))
def test_stream_faults(pgrepl_probe, name):
    frame, expected = STREAM_FAULTS[name]

    def dialogue(c):
        start_replication(c)
        c.send(keepalive(1) + frame)

    with PgPeer(dialogue) as peer:
        res = pgrepl_probe(url(peer), *START, "off", "--events", "2")
    assert res.lines[2:] == ["keepalive 0/1 0", f"error Transfer {expected}"]


def test_a_paused_consumer_is_not_silence_but_a_silent_peer_is(pgrepl_probe):
    def talking(c):
        start_replication(c)
        for i in range(16):
            c.send(keepalive(i))
            time.sleep(0.25)
        c.wait_closed()

    def silent(c):
        start_replication(c)
        c.wait_closed()

    env = {"QUARRY_REPLICATION_SILENCE_SECS": "1"}
    with PgPeer(talking) as peer:
        res = pgrepl_probe(url(peer), *START, "off", "--pause-ms", "3000", "--events", "14", env=env)
    assert "error" not in "\n".join(res.lines), res.lines
    assert res.lines[-1] == "keepalive 0/D 0"
    with PgPeer(silent) as peer:
        res = pgrepl_probe(url(peer), *START, "off", "--events", "1", env=env)
    assert res.lines[2:] == [f"error Transfer {SILENT}"]
    assert res.seconds < 20


def test_stop_outcomes(pgrepl_probe):
    def never_streamed(c):
        c.login_trust(ssl_answer=None)
        c.answer_select_one()  # a CopyDone first would fail this

    with PgPeer(never_streamed) as peer:
        res = pgrepl_probe(url(peer), "--stop", "--query", "SELECT 1")
    peer.assert_clean()
    assert res.lines[1:] == ["stopped", "row 1", "done"]

    def error_after_copy_done(c):
        start_replication(c)
        c.send(xlog(5, b"E"))
        assert c.read_msg()[0] == b"c"
        c.send(xlog(6, b"E") + msg(b"c") + msg(b"E", error_body("XX000", "late failure")) + READY)
        c.answer_select_one()

    with PgPeer(error_after_copy_done) as peer:
        res = pgrepl_probe(url(peer), *START, "off", "--stop", "--stop", "--query", "SELECT 1")
    peer.assert_clean()
    assert res.lines[2:] == ["error Transfer walsender: server error XX000: late failure", "stopped", "row 1",
                             "done"]


def test_half_open_stop_gives_up_after_thirty_seconds(pgrepl_probe):
    def dialogue(c):
        start_replication(c)
        assert c.read_msg()[0] == b"c"
        c.wait_closed(limit=60)

    with PgPeer(dialogue) as peer:
        res = pgrepl_probe(url(peer), *START, "off", "--stop", timeout=90)
    assert res.lines[2:] == [
        "error Transfer walsender: the server did not finish the replication conversation within 30s — the "
        "connection is half-open (a firewall or load balancer reaped it). The window's data is unaffected; "
        "re-run to continue from the watermark."]
    assert 29 < res.seconds < 60
