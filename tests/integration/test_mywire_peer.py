"""The engine's own MySQL client against a scripted peer: the authentication
branches, greetings and result-set forms a real MariaDB cannot be made to
show, each with the bytes the client put on the wire, its exact error, and
never a password outside verified TLS, a hang or a crash."""
from __future__ import annotations

import hashlib
import struct

import pytest

from support.mypeer import (DEPRECATE_EOF, NONCE, OK, PLUGIN_AUTH, PROTOCOL_41, SECURE_CONNECTION,
                            SERVER_CAPS, SSL, MyPeer, err, greeting, native_scramble, sha2_scramble)

PASSWORD = "s3cret-Pass"
FULL_AUTH_PLAINTEXT = (
    "mysql wire: the server wants full caching_sha2_password authentication, which needs TLS (its "
    "authentication cache is cold and this connection is plaintext) — the pooled MySQL driver's lane is used "
    "instead")
FULL_AUTH_UNVERIFIED = (
    "mysql wire: the server wants full caching_sha2_password authentication, which sends the password itself; "
    "ssl-mode=required encrypts without verifying the certificate, so nothing proves the peer is the server — "
    "use ssl-mode=verify_identity, or let the connection use the pooled MySQL driver (whose RSA exchange does "
    "not send the password in clear)")
NO_TLS = ("mysql wire: mysql 127.0.0.1:{port} offers no TLS, and ssl-mode={mode} demands it — turn TLS on at the "
          "server (have_ssl), or use ssl-mode=disabled to send the login and the data in clear on purpose")


def never_sent(peer: MyPeer, secret: str = PASSWORD) -> bool:
    return not any(c.sent_anywhere(secret.encode()) for c in peer.conns)


# --- caching_sha2_password ------------------------------------------------------------------

def test_fast_auth_in_plaintext_and_the_handshake_response(my_probe):
    def dialogue(c):
        c.login(PASSWORD, caps=SERVER_CAPS)
        c.answer_exec(b"DO 1")

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, db="sales", **{"ssl-mode": "disabled"}), "--exec", "DO 1")
    peer.assert_clean()
    assert res.lines == ["connected", "done"], res.lines
    r = peer.conns[0].response
    # Only what the client speaks is echoed: no compression, multi-statements or attributes.
    assert r["flags"] == (SERVER_CAPS & 0x01288208) | 1
    assert (r["max_packet"], r["charset"], r["user"], r["database"]) == (16777216, 45, "u", "sales")
    assert r["plugin"] == "caching_sha2_password" and not r["tls"]
    assert never_sent(peer)


@pytest.mark.parametrize("mode,tls,outcome", [
    ("disabled", False, FULL_AUTH_PLAINTEXT),
    (None, False, FULL_AUTH_PLAINTEXT),   # loopback without a mode, server without TLS
    ("required", True, FULL_AUTH_UNVERIFIED),
    ("preferred", True, FULL_AUTH_UNVERIFIED),
    ("verify_identity", True, "connected"),
])
def test_full_auth_sends_the_password_only_over_verified_tls(my_probe, test_ca, mode, tls, outcome):
    def dialogue(c):
        c.send_greeting(caps=SERVER_CAPS | (SSL if tls else 0))
        r = c.read_response()
        assert r["tls"] == tls
        assert r["auth"] == sha2_scramble(PASSWORD, NONCE)
        c.write_packet(b"\x01\x04")
        if outcome != "connected":
            c.wait_closed()
            return
        assert c.read_packet() == PASSWORD.encode() + b"\x00"
        c.write_packet(OK)
        c.answer_exec(b"SET time_zone = '+00:00'")

    with MyPeer(dialogue, ca=test_ca) as peer:
        params = {"ssl-mode": mode} if mode else {}
        res = my_probe(peer.url(password=PASSWORD, host="localhost", **params),
                       env={"SSL_CERT_FILE": str(test_ca.ca_file)})
    peer.assert_clean()
    if outcome == "connected":
        assert res.lines == ["connected"], res.lines
    else:
        assert res.error == outcome
        assert res.error_kind == "Transfer"
        assert never_sent(peer)


def test_verify_identity_refuses_a_certificate_the_system_does_not_trust(my_probe, test_ca):
    def dialogue(c):
        c.send_greeting(caps=SERVER_CAPS | SSL)
        try:
            c.read_response()
        except Exception:
            pass

    with MyPeer(dialogue, ca=test_ca) as peer:
        res = my_probe(peer.url(password=PASSWORD, host="localhost", **{"ssl-mode": "verify_identity"}))
    assert res.error.startswith("mysql wire: "), res.lines
    assert never_sent(peer)


@pytest.mark.parametrize("second,error", [
    (b"\x02-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n", "mysql wire: unexpected auth more-data"),
    (b"", "mysql wire: unexpected auth more-data"),
    (b"\x05", "mysql wire: unexpected auth more-data"),
])
def test_a_public_key_or_other_more_data_is_refused(my_probe, second, error):
    def dialogue(c):
        c.send_greeting()
        c.read_response()
        c.write_packet(b"\x01" + second)
        c.wait_closed()

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}))
    peer.assert_clean()
    assert res.error == error
    assert never_sent(peer)


# --- authentication switch and other plugins ----------------------------------------------

def test_auth_switch_to_native_with_a_21_byte_nonce(my_probe):
    fresh = bytes(range(0x41, 0x41 + 20))

    def dialogue(c):
        c.send_greeting()
        c.read_response()
        c.write_packet(b"\xfemysql_native_password\x00" + fresh + b"\x00")
        answer = c.read_packet()
        assert answer == native_scramble(PASSWORD, fresh), answer.hex()
        c.write_packet(OK)
        c.answer_exec(b"SET time_zone = '+00:00'")

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}))
    peer.assert_clean()
    assert res.lines == ["connected"]
    assert never_sent(peer)


@pytest.mark.parametrize("packet,error", [
    (b"\xfeclient_ed25519\x00" + NONCE + b"\x00",
     "mysql wire: the server asks for the authentication plugin 'client_ed25519', which the raw MySQL plane "
     "does not speak — the pooled MySQL driver's lane is used instead"),
    (b"\xfemysql_clear_password\x00",
     "mysql wire: the server asks for the authentication plugin 'mysql_clear_password', which the raw MySQL "
     "plane does not speak — the pooled MySQL driver's lane is used instead"),
    (b"\xfe", "mysql wire: unexpected auth switch packet"),
    (b"\xfenative-without-end", "mysql wire: unexpected auth switch packet"),
    (b"", "mysql wire: unexpected auth response"),
    (b"\x07", "mysql wire: unexpected auth response"),
    (err(1045, "Access denied for user 'u'", "28000"), "mysql [1045]: Access denied for user 'u'"),
])
def test_auth_answers_the_client_refuses(my_probe, packet, error):
    def dialogue(c):
        c.send_greeting()
        c.read_response()
        c.write_packet(packet)
        c.wait_closed()

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}))
    peer.assert_clean()
    assert res.error == error
    assert never_sent(peer)


# --- greetings ------------------------------------------------------------------------

@pytest.mark.parametrize("greet,password,outcome", [
    # Without SECURE_CONNECTION the nonce is part 1 alone; without PLUGIN_AUTH the plugin is native.
    (dict(caps=PROTOCOL_41 | PLUGIN_AUTH, plugin="caching_sha2_password"), PASSWORD, "sha2_8"),
    (dict(caps=PROTOCOL_41 | SECURE_CONNECTION, plugin="caching_sha2_password"), PASSWORD, "native20"),
    # Cut right after the lower capability flags: a 4.1 server of the oldest form.
    (dict(caps=PROTOCOL_41, cut=13 + 4 + 8 + 1 + 2), PASSWORD, "native8"),
    (dict(caps=PROTOCOL_41, cut=13 + 4 + 8), "", "mysql wire: unexpected short handshake"),
    (dict(caps=SECURE_CONNECTION), PASSWORD, "mysql wire: unexpected server without PROTOCOL_41"),
])
def test_greetings_of_older_or_broken_servers(my_probe, greet, password, outcome):
    def dialogue(c):
        c.send_greeting(**greet)
        if outcome.startswith("mysql wire"):
            c.wait_closed()
            return
        r = c.read_response()
        nonce = NONCE if outcome == "native20" else NONCE[:8]
        scramble = sha2_scramble if outcome == "sha2_8" else native_scramble
        assert r["auth"] == scramble(password, nonce), r["auth"].hex()
        assert r["plugin"] == ("caching_sha2_password" if outcome == "sha2_8" else "mysql_native_password")
        c.write_packet(OK)
        c.answer_exec(b"SET time_zone = '+00:00'")

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=password or None, **{"ssl-mode": "disabled"}))
    peer.assert_clean()
    if outcome.startswith("mysql wire"):
        assert res.error == outcome
    else:
        assert res.lines == ["connected"]


@pytest.mark.parametrize("mode,outcome", [
    ("required", NO_TLS), ("verify_identity", NO_TLS), ("preferred", "connected"), (None, "connected"),
])
def test_a_server_without_tls(my_probe, mode, outcome):
    def dialogue(c):
        c.send_greeting(caps=SERVER_CAPS)
        if outcome != "connected":
            c.wait_closed()
            return
        c.read_response()
        c.write_packet(b"\x01\x03")
        c.write_packet(OK)
        c.answer_exec()

    with MyPeer(dialogue) as peer:
        params = {"ssl-mode": mode} if mode else {}
        res = my_probe(peer.url(password=PASSWORD, **params))
    peer.assert_clean()
    warned = "offers no TLS and ssl-mode=preferred permits cleartext" in res.stderr
    if outcome == "connected":
        assert res.lines == ["connected"]
        assert warned == (mode == "preferred"), res.stderr
        if warned:
            assert (f"mysql 127.0.0.1:{peer.port} offers no TLS and ssl-mode=preferred permits cleartext — this "
                    "connection is NOT encrypted. ssl-mode=required makes that a failure instead.") in res.stderr
    else:
        assert res.error == outcome.format(port=peer.port, mode=mode) and res.error_kind == "Connect"
        # Refused before any credential went out.
        assert peer.conns[0].received == []


# --- the packet layer ----------------------------------------------------------------------

def test_a_skipped_sequence_id(my_probe):
    def dialogue(c):
        c.send_greeting()
        c.read_response()
        c.write_packet(OK, seq=c.seq + 1)
        c.wait_closed()

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}))
    peer.assert_clean()
    assert res.error == "mysql wire: unexpected packet sequence"


def test_a_stalled_server_times_out_after_ten_seconds(my_probe):
    def dialogue(c):
        c.send_greeting()
        c.read_response()
        c.wait_closed(limit=20)  # stalls in the middle of authentication

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}))
    assert res.error == "mysql wire: connect timed out (10s)" and res.error_kind == "Connect", res.lines
    assert 9 < res.seconds < 20


def test_a_connect_blocked_in_io_ends_when_cancelled(my_probe):
    def dialogue(c):
        c.wait_closed(limit=20)  # never greets

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}), "--cancel-after-ms", "300")
    assert res.error.startswith("mysql wire: "), res.lines
    assert res.seconds < 5


# --- result sets ---------------------------------------------------------------------------

ROW = b"\x00\x00" + struct.pack("<q", 42) + b"\x03abc" + b"\x01"


@pytest.mark.parametrize("caps,end,outcome", [
    (SERVER_CAPS, None, "rows"),                                    # DEPRECATE_EOF: a 7-byte OK ends
    (SERVER_CAPS & ~DEPRECATE_EOF, None, "rows"),                   # a 5-byte EOF ends
    (SERVER_CAPS & ~DEPRECATE_EOF, b"\xfe\x00\x00\x02\x00\x00\x00", "mysql wire: unexpected row packet header"),
    (SERVER_CAPS, b"\x07\x00", "mysql wire: unexpected row packet header"),
    (SERVER_CAPS, err(1317, "Query execution was interrupted", "70100"),
     "mysql [1317]: Query execution was interrupted"),
])
def test_prepared_rows_with_and_without_deprecate_eof(my_probe, caps, end, outcome):
    def dialogue(c):
        c.login(PASSWORD, caps=caps)
        assert c.response["flags"] & DEPRECATE_EOF == caps & DEPRECATE_EOF
        sql = c.answer_prepare(3)
        assert sql == b"SELECT a, b, c FROM t"
        c.answer_execute(3, [ROW, ROW], end=end)
        if outcome != "rows":
            c.wait_closed()
            return
        close = c.expect_command()
        assert close == b"\x19" + struct.pack("<I", 5)
        # After the close the next statement starts again at sequence 0.
        c.answer_prepare(1, stmt_id=6)
        c.answer_execute(1, [])

    with MyPeer(dialogue) as peer:
        more = ["--rows", "SELECT 1"] if outcome == "rows" else []
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}),
                       "--rows", "SELECT a, b, c FROM t", *more)
    peer.assert_clean()
    if outcome == "rows":
        assert res.lines == ["connected", "prepared id=5 columns=3", f"row {ROW.hex()}", f"row {ROW.hex()}",
                             "done", "prepared id=6 columns=1", "done"], res.lines
    else:
        assert res.lines[:4] == ["connected", "prepared id=5 columns=3", f"row {ROW.hex()}", f"row {ROW.hex()}"]
        assert res.error == outcome


def test_prepare_answers_the_client_refuses(my_probe):
    def dialogue(c):
        c.login(PASSWORD)
        c.expect_command()
        c.write_packet(b"\x00" + struct.pack("<IHHB", 5, 3, 0, 0))  # 10 bytes: short
        c.expect_command()
        c.write_packet(b"\x01")

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}),
                       "--rows", "SELECT 1", "--rows", "SELECT 2")
    assert res.errors == ["mysql wire: unexpected short prepare-ok", "mysql wire: unexpected prepare response"]


def test_binlog_dump_request_and_events(my_probe):
    def dialogue(c):
        c.login(PASSWORD)
        c.answer_exec(b"SET @master_binlog_checksum = @@global.binlog_checksum")
        c.answer_exec(b"SET @master_heartbeat_period = 1000000000")  # 0 seconds counts as 1
        c.answer_exec(b"SET @mariadb_slave_capability = 4")  # GTID events as the server wrote them
        dump = c.expect_command()
        assert dump == b"\x12" + b"\x04\x00\x00\x00" + b"\x00\x00" + b"\x4d\x00\x00\x00" + b"binlog.000001"
        c.write_packet(b"\x00")                        # an empty event
        c.write_packet(b"\x00" + b"E" * 30)
        c.write_packet(b"\xfe\x00\x00\x02\x00")        # the end of the stream

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}), "--binlog", "binlog.000001:4")
    peer.assert_clean()
    assert res.lines == ["connected", "event ", "event " + (b"E" * 30).hex(), "done"], res.lines


def test_a_binlog_stream_closed_mid_event(my_probe):
    def dialogue(c):
        c.login(PASSWORD)
        c.answer_exec()
        c.answer_exec()
        c.answer_exec()
        c.expect_command()
        c.sock.sendall((100).to_bytes(3, "little") + bytes([c.seq]) + b"\x00" + b"E" * 10)

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}), "--binlog", "binlog.000001:4")
    assert res.error == "mysql wire: unexpected binlog stream closed mid-packet"


@pytest.mark.parametrize("size,chunks", [
    (0xFFFFFF - 1, [0xFFFFFF, 0]),   # a payload of exactly the largest chunk: an empty one follows
    (0xFFFFFF, [0xFFFFFF, 1]),
])
def test_packets_across_the_largest_chunk_both_ways(my_probe, size, chunks):
    big_row = b"\x00\x00" + b"\xfe" + (0xFFFFFF - 11).to_bytes(8, "little") + b"r" * (0xFFFFFF - 11)
    assert len(big_row) == 0xFFFFFF

    def dialogue(c):
        c.login(PASSWORD)
        c.chunks.clear()
        sql = c.answer_prepare(1)
        assert len(sql) == size and sql.startswith(b"SELECT 1")
        assert c.chunks == chunks
        # The row goes out as 0xFFFFFF bytes and an empty packet, then 300
        # small rows run the sequence id past 255.
        c.answer_execute(1, [big_row] + [b"\x00\x00\x01x"] * 300)
        c.expect_command()

    with MyPeer(dialogue) as peer:
        res = my_probe(peer.url(password=PASSWORD, **{"ssl-mode": "disabled"}), "--rows-padded", str(size))
    peer.assert_clean()
    assert res.lines[:3] == ["connected", "prepared id=5 columns=1",
                             f"row bytes={len(big_row)} sha256={hashlib.sha256(big_row).hexdigest()}"]
    assert res.lines[3:] == ["row 00000178"] * 300 + ["done"]
