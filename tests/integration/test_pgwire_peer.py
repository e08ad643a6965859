"""The engine's own PostgreSQL client against a scripted peer: the faults a
real server cannot be made to show, each with the client's exact error and
never a hang or a crash."""
from __future__ import annotations

import hashlib
import struct
import time

import pytest

from support.pgpeer import (AUTH_OK, READY, PgPeer, data_row, error_body, msg)

MID_STREAM = ("postgres closed the connection mid-stream — a server restart, a              "
              "pg_terminate_backend, an idle/statement timeout, or a dropped              network path. "
              "Nothing was committed at the destination (bulk loads              swap only at the end, and a "
              "CDC watermark advances only with its              data), so re-running is safe and is the "
              "recovery.")
TOO_LARGE = ("message announces 1073741825 bytes, past the 1 GB protocol limit — the peer on this socket is "
             "not answering the Postgres frontend protocol")
DOWNGRADE = ("walsender: the server asked for a {}, which exposes the password on an unverified channel (a MITM "
             "can ask for cleartext, and MD5 is offline-crackable). Use sslmode=verify-full, or set "
             "QUARRY_ALLOW_INSECURE_AUTH=1 if the network is trusted")


def sha(data: bytes) -> str:
    return f"bytes={len(data)} sha256={hashlib.sha256(data).hexdigest()}"


# --- SSLRequest answers ---------------------------------------------------------------

@pytest.mark.parametrize("answer,sslmode,outcome", [
    (b"N", None, "connected"),
    (b"E", None, "connected"),
    (b"N", "prefer", "connected"),
    (b"N", "require", "refused"),
    (b"N", "verify-full", "refused"),
    (None, None, "closed"),
])
def test_ssl_request_answers(pgwire_probe, answer, sslmode, outcome):
    def dialogue(c):
        c.answer_ssl(answer)
        if answer is None:
            return
        if outcome == "connected":
            c.read_startup()
            c.send(AUTH_OK)
            c.ready()

    with PgPeer(dialogue) as peer:
        params = {"sslmode": sslmode} if sslmode else {}
        res = pgwire_probe(peer.url(**params), "--query", "select 1")
    if outcome == "connected":
        assert res.connected, res.lines
        warned = "refused TLS and sslmode=prefer permits cleartext" in res.stderr
        assert warned == (sslmode == "prefer"), res.stderr
        if warned:
            assert (f"postgres 127.0.0.1:{peer.port} refused TLS and sslmode=prefer permits cleartext — this "
                    "connection is NOT encrypted. sslmode=require makes that a failure instead.") in res.stderr
    elif outcome == "refused":
        assert res.error == (
            f"postgres 127.0.0.1:{peer.port} answered the SSLRequest with 'N': it is not built with TLS support, "
            f"or ssl is off in postgresql.conf. sslmode={sslmode} does not permit a cleartext fallback.")
    else:
        assert res.error == MID_STREAM


def test_failed_handshake_after_s_has_no_cleartext_retry(pgwire_probe):
    def dialogue(c):
        c.answer_ssl(b"S")
        c.send(b"this is not a TLS record\n" * 4)

    with PgPeer(dialogue, connections=2) as peer:
        res = pgwire_probe(peer.url(sslmode="prefer"), "--query", "select 1")
        time.sleep(0.3)
    assert res.error.startswith("postgres tls handshake: "), res.lines
    assert " — " not in res.error  # no hint without verification
    assert peer.accepted == 1


def record_startup(c):
    """Lets the client in without a password; returns what its StartupMessage held."""
    c.read_startup()
    c.send(AUTH_OK)
    c.ready()
    return c.startup_order, c.startup


def test_disable_sends_the_startup_message_first(pgwire_probe):
    with PgPeer(record_startup) as peer:
        res = pgwire_probe(peer.url(user="alice", password=None, db="my%20db", sslmode="disable"))
    peer.assert_clean()
    assert res.connected
    order, params = peer.results[0]
    assert order == ["user", "database", "client_encoding", "TimeZone", "DateStyle", "IntervalStyle",
                     "extra_float_digits"]
    assert params == {"user": "alice", "database": "my db", "client_encoding": "UTF8", "TimeZone": "UTC",
                      "DateStyle": "ISO", "IntervalStyle": "postgres", "extra_float_digits": "3"}


def test_replication_and_options_come_last_in_that_order(pgwire_probe):
    with PgPeer(record_startup) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--replication", "--options", "-c x=1")
    assert res.connected
    order, params = peer.results[0]
    assert order[-2:] == ["replication", "options"]
    assert params["replication"] == "database" and params["options"] == "-c x=1"


def test_workmem_override_falls_back_to_a_plain_second_attempt(pgwire_probe):
    def dialogue(c):
        c.read_startup()
        if "options" in c.startup:
            c.send(msg(b"E", error_body("42704", 'unrecognized configuration parameter "logical_decoding_work_mem"',
                                        "FATAL")))
            return dict(c.startup)
        c.send(AUTH_OK)
        c.ready()
        return dict(c.startup)

    with PgPeer(dialogue, connections=2) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--replication", env={"QUARRY_DECODE_WORKMEM": "64MB"})
    assert res.connected, res.lines
    assert [r.get("options") for r in peer.results] == ["-c logical_decoding_work_mem=64MB", None]


def test_workmem_refusal_sends_nothing(pgwire_probe):
    with PgPeer(lambda c: c.read_startup()) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--replication", env={"QUARRY_DECODE_WORKMEM": "1GB"})
        time.sleep(0.2)
    assert res.error_kind == "InvalidInput"
    assert res.error.startswith("QUARRY_DECODE_WORKMEM='1GB' exceeds the 256 MiB cap")
    assert peer.accepted == 0


# --- start-up faults ----------------------------------------------------------------

START_FAULTS = {
    "length 3": (b"S" + struct.pack("!I", 3), "walsender: bad message length"),
    "length past 1 GB": (b"S" + struct.pack("!I", 1073741825), "walsender: " + TOO_LARGE),
    "row description": (msg(b"T", b"\0\0"), "walsender startup: unexpected message 'T'"),
    "escaped tag": (msg(b"\x1b", b""), "walsender startup: unexpected message '\\u{1b}'"),
    "server error": (msg(b"E", error_body("28P01", 'password authentication failed for user "u"', "FATAL")),
                     'server error 28P01: password authentication failed for user "u"'),
    "end inside header": (b"S\0\0", MID_STREAM),
    "end inside body": (msg(b"S", b"client_encoding\0UTF8\0")[:-5], "walsender: stream ended inside a frame body"),
    "short auth request": (msg(b"R", b"\0\0"), "walsender: truncated authentication request"),
    "unsupported auth": (msg(b"R", struct.pack("!I", 7)), "walsender: unsupported auth method 7"),
    "kerberos": (msg(b"R", struct.pack("!I", 2)), "walsender: unsupported auth method 2"),
    "sasl without scram": (msg(b"R", struct.pack("!I", 10) + b"SCRAM-SHA-1\0\0"),
                           'walsender: server offers SASL "SCRAM-SHA-1\\0\\0", only SCRAM-SHA-256 is supported'),
    "sasl continue first": (msg(b"R", struct.pack("!I", 11) + b"r=x,s=eA==,i=1"), "walsender: malformed SCRAM exchange"),
}


@pytest.mark.parametrize("name", sorted(START_FAULTS))
def test_startup_faults(pgwire_probe, name):
    reply, expected = START_FAULTS[name]

    def dialogue(c):
        c.read_startup()
        # Notices, parameters and key data in any order are skipped first.
        c.send(msg(b"N", error_body("01000", "hello", "NOTICE")) + msg(b"S", b"a\0b\0") + msg(b"K", b"\0" * 8))
        c.send(reply)

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), timeout=30)
    assert res.error == expected
    assert not res.connected


@pytest.mark.parametrize("fault,expected", [
    (None, None),
    ("no_final", "walsender: the server completed SCRAM without ever sending its v= signature "
                 "(AuthenticationSASLFinal) — it never proved it knows the password. A man-in-the-middle "
                 "relaying the exchange looks exactly like this; refusing the connection."),
    ("e_final", "walsender: SCRAM server-final carries no v= signature — the peer never proved it knows the "
                "password. A man-in-the-middle relaying the exchange, or a wrong server, looks exactly like this; "
                "refusing to treat the connection as authenticated."),
    ("bad_signature", "walsender: SCRAM server signature mismatch — the peer does NOT know this user's password. "
                      "Either the connection is being intercepted (sslmode=require encrypts without verifying the "
                      "certificate, so TLS alone rules nothing out) or it reached a server with a different "
                      "password store."),
    ("nonce", "walsender: SCRAM nonce mismatch"),
    ("iterations", "walsender: SCRAM server-first demands i=1000001 PBKDF2 iterations, past the 1000000 cap. "
                   "Real servers use 4096–15000; a count this size is a misconfigured or hostile peer, and "
                   "obeying it would pin a core before authentication."),
])
def test_scram_dialogues(pgwire_probe, fault, expected):
    def dialogue(c):
        c.read_startup()
        iterations = 1000001 if fault == "iterations" else 4096
        proof_ok = c.scram("p@ss word", iterations=iterations, fault=None if fault == "iterations" else fault)
        c.ready()
        return proof_ok

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(password="p%40ss%20word", sslmode="disable"), "--query", "select 1")
    if expected is None:
        assert res.connected, res.lines
        peer.assert_clean()
        assert peer.results == [True]  # the server checked the client's proof
    else:
        assert res.error == expected
        assert not res.connected


@pytest.mark.parametrize("method", ["cleartext", "md5"])
@pytest.mark.parametrize("allow", [None, "1", "true", "1 "])
def test_password_downgrade_needs_the_opt_in(pgwire_probe, method, allow):
    salt = b"\x01\x02\x03\x04"

    def dialogue(c):
        c.read_startup()
        answer = c.password(3) if method == "cleartext" else c.password(5, salt)
        c.send(AUTH_OK)
        c.ready()
        return answer

    env = {"QUARRY_ALLOW_INSECURE_AUTH": allow} if allow is not None else {}
    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(user="alice", password="s3cret", sslmode="disable"), env=env)
    if allow == "1":
        assert res.connected, res.lines
        inner = hashlib.md5(b"s3cretalice").hexdigest().encode()
        want = b"s3cret" if method == "cleartext" else b"md5" + hashlib.md5(inner + salt).hexdigest().encode()
        assert peer.results == [want]
    else:
        assert res.error == DOWNGRADE.format("cleartext password" if method == "cleartext" else "MD5 password")
        assert "s3cret" not in res.stderr + "\n".join(res.lines)


# --- time limit and cancellation --------------------------------------------------------

def test_silent_server_hits_the_start_up_time_limit(pgwire_probe):
    with PgPeer(lambda c: (c.read_startup(), c.wait_closed())) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--limit-ms", "300")
    assert res.error == "postgres wire io: Connection timed out (os error 110)"
    assert res.seconds < 2.5


def test_cancel_wakes_a_blocked_start_up_and_a_blocked_copy(pgwire_probe):
    with PgPeer(lambda c: (c.read_startup(), c.wait_closed())) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--cancel-after-ms", "200")
    assert res.error == "postgres wire io: Operation canceled (os error 125)"
    assert res.seconds < 2.5

    def stalls_in_copy(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()
        c.send(c.copy_out_response() + msg(b"d", b"some"))
        c.wait_closed()

    for reader in ("--copy", "--copy-window"):
        with PgPeer(stalls_in_copy) as peer:
            res = pgwire_probe(peer.url(sslmode="disable"), "--cancel-after-ms", "300", reader, "COPY t TO STDOUT")
        assert res.connected
        assert res.error == "postgres wire io: Operation canceled (os error 125)"
        assert res.seconds < 2.5


# --- simple query -------------------------------------------------------------------------

def test_simple_query_dialogues(pgwire_probe):
    def dialogue(c):
        c.login_trust(ssl_answer=None)
        # Two statements: the rows of both; a NULL; invalid UTF-8 replaced.
        c.expect_query()
        c.send(msg(b"T", b"\0\0") + data_row(b"a", None) + msg(b"C", b"SELECT 1\0") +
               data_row(b"b\xff", b"") + msg(b"C", b"SELECT 1\0") + READY)
        # An empty query.
        c.expect_query()
        c.send(msg(b"I") + READY)
        # Two errors: the second is reported, the rows dropped, the connection usable.
        c.expect_query()
        c.send(data_row(b"x") + msg(b"E", error_body("42000", "first")) + msg(b"E", b"Msecond\0\0") + READY)
        c.answer_select_one()
        # A notification during a query.
        c.expect_query()
        c.send(msg(b"A", b"\0\0\0\1chan\0\0"))

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--query", "q1; q2", "--query", "",
                           "--query", "q3", "--query", "select 1", "--query", "q5")
    peer.assert_clean()
    assert res.lines == ["connected", "row a\t\\N", "row b\ufffd\t", "done", "done",
                         "error Transfer server error : second", "row 1", "done",
                         "error Transfer walsender query: unexpected message 'A'"]


def test_truncated_data_row(pgwire_probe):
    def dialogue(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()
        c.send(msg(b"D", b"\0\3\0\0\0\1a\0\0\0\1b") + READY)

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--query", "q")
    assert res.error == "walsender: truncated DataRow"


# --- COPY OUT -------------------------------------------------------------------------------

READERS = ["--copy", "--copy-window"]


@pytest.mark.parametrize("reader", READERS)
def test_copy_headers_split_across_reads_and_messages_between_data(pgwire_probe, reader):
    payload = [bytes([i]) * (1000 + 37 * i) for i in range(40)]

    def dialogue(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()
        stream = c.copy_out_response(binary=True)
        for i, p in enumerate(payload):
            stream += msg(b"d", p)
            if i == 10:
                stream += msg(b"N", error_body("01000", "a notice in the data", "NOTICE"))
            if i == 20:
                stream += msg(b"S", b"application_name\0x\0")
            if i == 30:
                stream += msg(b"A", b"\0\0\0\1chan\0\0")
        stream += c.copy_end()
        # Cut inside headers (2 bytes, then 3) and inside bodies.
        header_at = len(c.copy_out_response(binary=True)) + 5 + len(payload[0])
        c.send_split(stream, [header_at + 2, header_at + 5, header_at + 300, len(stream) - 9, len(stream) - 7])
        c.answer_select_one()

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--want", "5000", reader, "COPY x TO STDOUT",
                           "--query", "select 1")
    peer.assert_clean()
    assert res.copies == [sha(b"".join(payload))]
    assert res.rows == ["1"]


@pytest.mark.parametrize("reader", READERS)
def test_copy_error_mid_stream_is_reported_after_ready_and_the_connection_stays_usable(pgwire_probe, reader):
    def dialogue(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()
        err = msg(b"E", error_body("57014", "canceling statement due to user request"))
        stream = c.copy_out_response() + msg(b"d", b"row1\n") + msg(b"d", b"row2\n") + err + READY
        # The error body arrives in pieces.
        cut = len(stream) - len(READY) - len(err) + 9
        c.send_split(stream, [cut, cut + 7])
        c.answer_select_one()

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), reader, "COPY x TO STDOUT", "--query", "select 1")
    peer.assert_clean()
    assert res.errors == ["server error 57014: canceling statement due to user request"]
    assert res.rows == ["1"]


COPY_FAULTS = {
    "bad length": (b"d" + struct.pack("!I", 3), "copy_out: bad message length", "copy_out: bad message length"),
    "unexpected tag": (msg(b"T"), "copy_out: unexpected message 'T'", "copy_out: unexpected message 'T'"),
    "closed": (b"", "copy_out: connection closed mid-stream", "copy_out: connection closed mid-stream"),
    # The copying reader passes over a control message of any length (here
    # until the peer closes); only the window reader gathers it whole.
    "control past 1 GB": (b"N" + struct.pack("!I", 1073741825), "copy_out: connection closed mid-stream",
                          "copy_out: " + TOO_LARGE),
    "error past 1 GB": (b"E" + struct.pack("!I", 1073741825), "copy_out: " + TOO_LARGE, "copy_out: " + TOO_LARGE),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", sorted(COPY_FAULTS))
def test_copy_framing_faults(pgwire_probe, reader, name):
    tail, copy_error, window_error = COPY_FAULTS[name]
    expected = copy_error if reader == "--copy" else window_error

    def dialogue(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()
        c.send(c.copy_out_response() + msg(b"d", b"abc") + tail)
        if name != "closed":
            c.send(READY)  # what the copying reader drains to, after the bad header

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), reader, "COPY x TO STDOUT", timeout=30)
    assert res.error == expected


def test_copy_start_answers(pgwire_probe):
    def dialogue(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()  # a statement that is not a COPY
        c.send(msg(b"T", b"\0\0"))
        return

    with PgPeer(dialogue) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--copy", "SELECT 1")
    assert res.error == "copy_out: unexpected message 'T'"

    def refused(c):
        c.login_trust(ssl_answer=None)
        c.expect_query()
        c.send(msg(b"N", error_body("01000", "n", "NOTICE")) + msg(b"E", error_body("42P01", 'relation "x" does not exist')) + READY)
        c.expect_query()  # an empty table
        c.send(c.copy_out_response() + c.copy_end())
        c.expect_query()
        c.send(c.copy_out_response() + c.copy_end())

    with PgPeer(refused) as peer:
        res = pgwire_probe(peer.url(sslmode="disable"), "--copy", "COPY x TO STDOUT", "--copy", "COPY e TO STDOUT",
                           "--copy-window", "COPY e TO STDOUT")
    peer.assert_clean()
    assert res.lines == ["connected", 'error Transfer server error 42P01: relation "x" does not exist',
                         "copy " + sha(b""), "copy " + sha(b"")]
