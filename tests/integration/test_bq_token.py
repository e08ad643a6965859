"""The BigQuery destination's access token against a token service that
takes the signed assertion and never answers: the fetch is bounded by the
client's read limit and ends at once when the caller presses Ctrl-C."""
from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

import _quarry
from support.httppeer import HttpPeer

CALL = """
import json, sys
sys.path.insert(0, sys.argv[1])
import _quarry
try:
    out = {"rows": _quarry.transfer(sys.argv[2], sys.argv[3], "small")[0]}
except BaseException as e:
    out = {"raised": type(e).__name__, "text": str(e)}
print(json.dumps(out), flush=True)
"""


@pytest.fixture
def stalled_key(bq_peer, tmp_path):
    """A key of the peer's account whose token service takes the assertion and goes silent."""
    peer = HttpPeer()
    key = bq_peer.account.key_file(tmp_path / "key.json", f"{peer.url}/stall-head")
    yield peer, key
    peer.close()


@pytest.fixture
def small(pg_road):
    src, _ = pg_road
    src.execute("DROP TABLE IF EXISTS small")
    src.execute("CREATE TABLE small (id bigint PRIMARY KEY, pad text)")
    src.execute("INSERT INTO small SELECT g, 'x' FROM generate_series(1, 10) g")
    return src


def wait_until(check, what: str, limit: float = 30.0) -> None:
    deadline = time.monotonic() + limit
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def test_a_silent_token_service_fails_the_run_at_the_read_limit(small, bq_peer, stalled_key, monkeypatch):
    peer, key = stalled_key
    monkeypatch.setenv("QUARRY_HTTP_READ_TIMEOUT", "1")
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(small.url(), f"bigquery://{bq_peer.project}/tok?credentials={key}", "small")
    assert str(failed.value) == f"transfer: google token exchange: POST {peer.url}: no response within 1 s"


def test_ctrl_c_during_a_stalled_token_fetch_ends_the_call_at_once(small, bq_peer, stalled_key, quarry_build_dir):
    peer, key = stalled_key
    env = {k: v for k, v in os.environ.items() if k != "QUARRY_HTTP_READ_TIMEOUT"}
    env.update(QUARRY_PROGRESS="0", QUARRY_BIGQUERY_URL=bq_peer.base)
    proc = subprocess.Popen([sys.executable, "-c", CALL, str(quarry_build_dir), small.url(),
                             f"bigquery://{bq_peer.project}/tok?credentials={key}"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: peer.stalled > 0 or proc.poll() is not None, "the token request never came")
        proc.send_signal(signal.SIGINT)
        # Far less than the client's 60 s read limit: the cancel ended the wait.
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        assert ready, "the call went on after SIGINT"
        assert json.loads(proc.stdout.readline()) == {"raised": "KeyboardInterrupt", "text": ""}
    finally:
        proc.kill()
        proc.wait()
