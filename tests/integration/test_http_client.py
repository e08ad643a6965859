"""The engine's HTTP client against scripted local servers: time limits,
connection reuse, streamed bodies both ways, cancellation."""
import hashlib
import json
import subprocess

from support.fixtures_http import probe_env
from support.procs import free_port
from support.httppeer import HttpPeer, pattern


def test_requests_share_one_connection_and_bodies_arrive_whole(http_peer, http_probe):
    big = 3_000_000
    res = http_probe("--get", f"{http_peer.url}/bytes/10", "--stream", f"{http_peer.url}/bytes/{big}",
                     "--post", f"{http_peer.url}/sink", "hello")
    want = hashlib.sha256(pattern(big)).hexdigest()
    assert res.statuses[0].startswith("200 OK bytes=10 ")
    streamed = res.statuses[1]
    assert streamed.startswith(f"200 OK bytes={big} sha256={want} pieces=")
    assert int(streamed.rsplit("pieces=", 1)[1]) > 1, "the body came in one piece, not streamed"
    assert json.loads(res.lines[-1].removeprefix("body "))["bytes"] == 5
    assert http_peer.connections == 1


def test_pooled_connections_are_closed_after_the_idle_limit(http_probe_bin):
    """Two requests 6 s apart: a 5 s client connects twice, a 90 s client once."""
    peers = {5: HttpPeer(), 90: HttpPeer()}
    try:
        procs = {idle: subprocess.Popen([str(http_probe_bin), "--idle", str(idle),
                                         "--get", f"{peer.url}/bytes/1", "--sleep-ms", "6000",
                                         "--get", f"{peer.url}/bytes/1"],
                                        stdout=subprocess.PIPE, text=True, env=probe_env())
                 for idle, peer in peers.items()}
        for idle, proc in procs.items():
            out, _ = proc.communicate(timeout=60)
            assert out.count("status 200 OK") == 2, out
        assert peers[5].connections == 2
        assert peers[90].connections == 1
    finally:
        for peer in peers.values():
            peer.close()


def test_connect_limit_bounds_tcp_and_tls_set_up(http_probe, silent_port, mute_port):
    res = http_probe("--get", f"http://127.0.0.1:{silent_port}/", "--get", f"https://127.0.0.1:{mute_port}/",
                     env={"QUARRY_HTTP_CONNECT_TIMEOUT": "1"})
    assert res.errors == [f"GET http://127.0.0.1:{silent_port}: no connection within 1 s",
                          f"GET https://127.0.0.1:{mute_port}: no connection within 1 s"]


def test_read_limit_bounds_the_head_and_each_body_piece(http_peer, http_probe):
    u = http_peer.url
    res = http_probe("--get", f"{u}/stall-head", "--stream", f"{u}/stall-body",
                     "--stream", f"{u}/slow-body/4/700", env={"QUARRY_HTTP_READ_TIMEOUT": "2"})
    assert res.errors == [f"GET {u}: no response within 2 s", f"GET {u}: response body stalled for 2 s"]
    # 2.1 s in all, but never 2 s without a piece: the limit restarts with every piece.
    assert res.statuses == [f"200 OK bytes=4000 sha256={hashlib.sha256(pattern(1000) * 4).hexdigest()} pieces=4"]


def test_every_client_has_a_read_limit_and_a_slow_answer_within_it_is_awaited(http_peer, http_probe):
    # Unset or 0, the limit is the default: no request waits for an answer without end.
    for value in (None, "0"):
        res = http_probe("--settings", "--stream", f"{http_peer.url}/slow-body/2/1500",
                         env={"QUARRY_HTTP_READ_TIMEOUT": value} if value else None)
        assert res.first("settings") == "connect=15 read=60 idle=90"
        assert res.errors == [] and res.statuses[0].startswith("200 OK bytes=2000")


def test_a_body_held_in_memory_is_capped(http_peer, http_probe):
    u = http_peer.url
    cap = 64 << 20
    res = http_probe("--get", f"{u}/bytes/{cap}", "--get", f"{u}/bytes/{cap + 1}", "--stream", f"{u}/bytes/{cap + 1}")
    assert res.statuses[0].startswith(f"200 OK bytes={cap} ")
    assert res.errors == [f"GET {u}: response body past {cap} bytes"]
    # Handed over piece by piece, a body has no such limit.
    assert res.statuses[1].startswith(f"200 OK bytes={cap + 1} ")


def test_a_request_in_flight_ends_when_cancelled(http_peer, http_probe):
    # Without the cancel the stalled server would hold the probe past its 60 s limit.
    for path in ("stall-head", "stall-body"):
        res = http_probe("--cancel-after-ms", "300", "--stream", f"{http_peer.url}/{path}", timeout=20)
        assert res.errors == [f"GET {http_peer.url}: cancelled"]


def test_connection_lost_before_the_answer_is_an_error(http_peer, http_probe):
    res = http_probe("--get", f"{http_peer.url}/close")
    assert len(res.errors) == 1 and res.errors[0].startswith(f"GET {http_peer.url}: ")


def test_streamed_upload_keeps_memory_flat(http_peer, http_probe):
    """400 MiB sized and 20 MiB chunked, produced a mebibyte at a time."""
    res = http_probe("--upload", f"{http_peer.url}/sink", "400", "--upload-chunked", f"{http_peer.url}/sink", "20",
                     "--peak-memory", timeout=120)
    sent = [line for line in res.lines if line.startswith("sent ")]
    answers = [json.loads(s.split("body=", 1)[1]) for s in res.statuses]
    for line, answer, mib, chunked in zip(sent, answers, (400, 20), (False, True)):
        assert line == f"sent bytes={mib << 20} sha256={answer['sha256']}"
        assert answer["bytes"] == mib << 20 and answer["chunked"] == chunked
    assert int(res.first("peak_rss_kb")) < 64 * 1024, res.lines


def test_a_connection_never_made_is_told_from_a_request_that_went_out(http_peer, http_probe, silent_port):
    """Refused and timed-out connects fail before a byte is sent; a peer that
    drops the request, or breaks off an answer, failed after."""
    closed = free_port()
    u = http_peer.url
    res = http_probe("--get", f"http://127.0.0.1:{closed}/", "--get", f"http://127.0.0.1:{silent_port}/",
                     "--get", f"{u}/close",
                     "--get", f"{u}/cut-body/502", "--stream", f"{u}/cut-body/200",
                     env={"QUARRY_HTTP_CONNECT_TIMEOUT": "1"})
    failed = [line for line in res.lines if line.startswith(("error ", "failed "))]
    kinds = [failed[i + 1] if i + 1 < len(failed) and failed[i + 1].startswith("failed ") else "failed after"
             for i, line in enumerate(failed) if line.startswith("error ")]
    assert kinds == ["failed before-sending", "failed before-sending", "failed after",
                     "failed body-broken 502", "failed body-broken 200"], res.lines
    assert res.errors[1] == f"GET http://127.0.0.1:{silent_port}: no connection within 1 s"


def test_a_streamed_error_answer_never_reaches_the_consumer(http_peer, http_probe):
    res = http_probe("--stream", f"{http_peer.url}/status/500", "--stream", f"{http_peer.url}/status/200")
    assert res.statuses[0].startswith("500 Internal Server Error bytes=0 ")
    assert res.first("kept") == str(len("status 500"))
    assert res.statuses[1].startswith(f"200 OK bytes={len('status 200')} ")


def test_a_pooled_connection_the_server_closed_takes_the_request_again(http_peer, http_probe):
    """The peer closes each kept-alive connection under the next request on it,
    unanswered. A body held in memory goes again, whole, on a new connection; a
    produced body whose bytes were taken cannot, and the failure is told apart
    for the retry rule."""
    http_peer.served.drop_reused = True
    u = http_peer.url
    res = http_probe("--post", f"{u}/sink", "hello", "--post", f"{u}/sink", "again!", "--get", f"{u}/bytes/7",
                     "--upload", f"{u}/sink", "2")
    bodies = [json.loads(line.removeprefix("body ")) for line in res.lines if line.startswith("body {")]
    assert [b["bytes"] for b in bodies] == [5, 6]
    assert bodies[1]["sha256"] == hashlib.sha256(b"again!").hexdigest()
    assert res.statuses[2].startswith("200 OK bytes=7 ")
    assert res.errors == [f"PUT {u}: the server had closed the pooled connection, and the streamed request body "
                          "could not be sent again on a new one"]
    assert res.lines[-1] == "failed stale"
    # The second post, the get and the upload each met a connection closed under them.
    assert http_peer.served.dropped == 3
