"""The MySQL destination's LOCAL INFILE hook against a scripted server that
asks for a file the engine never registered."""
from __future__ import annotations

import subprocess

import pytest

from support.mypeer import CONNECT_ATTRS, OK, SERVER_CAPS, MyPeer, MyPeerConn


def ask_for_passwd(conn: MyPeerConn) -> dict:
    conn.send_greeting(caps=SERVER_CAPS & ~CONNECT_ATTRS, plugin="mysql_native_password")
    conn.read_response()
    conn.write_packet(OK)
    while True:
        cmd = conn.expect_command()
        if cmd[:1] == b"\x01":  # quit
            return {}
        if cmd[:1] == b"\x03" and cmd[1:].startswith(b"LOAD DATA"):
            conn.write_packet(b"\xfb/etc/passwd")
            answer = conn.read_packet()
            conn.write_packet(OK)  # a real server takes the empty packet for an empty file
            return {"answer": answer}
        conn.write_packet(OK)


def test_a_file_the_engine_never_registered_is_refused_unread(quarry_build_dir):
    probe = quarry_build_dir / "my_sink_probe"
    if not probe.exists():
        pytest.skip("my_sink_probe not built")
    with MyPeer(ask_for_passwd) as peer:
        res = subprocess.run([str(probe), peer.url(), "LOAD DATA LOCAL INFILE 'quarry:0' INTO TABLE t"],
                             capture_output=True, text=True, timeout=60)
    peer.assert_clean()
    assert "quarry: no infile stream for id 18446744073709551615" in res.stdout, res.stdout + res.stderr
    # The client answered with the empty packet that ends a file: nothing of it was read or sent.
    assert peer.results == [{"answer": b""}]
    assert not peer.conns[0].sent_anywhere(b"root:")
