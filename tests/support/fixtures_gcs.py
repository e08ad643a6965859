"""Fixtures of the Cloud Storage client: one local peer (support.gcs) for the
session, with QUARRY_GCS_URL pointing at it while a test uses it.

Outside those tests QUARRY_GCS_URL names a 127.0.0.1 port nothing listens on,
so a test that forgets the fixture fails at once and never reaches the real
service."""
from __future__ import annotations

import os

import pytest

from support.procs import free_port

os.environ["QUARRY_GCS_URL"] = f"http://127.0.0.1:{free_port()}"


@pytest.fixture(scope="session")
def gcs_peer():
    from support.gcs import GcsPeer

    peer = GcsPeer().start()
    yield peer
    peer.stop()


@pytest.fixture
def gcs(gcs_peer, monkeypatch):
    """The peer with no faults, an empty log and an empty bucket."""
    gcs_peer.reset()
    with gcs_peer.lock:
        for objects in gcs_peer.buckets.values():
            objects.clear()
        gcs_peer.uploads.sessions.clear()
        gcs_peer.page_size = 1000
    monkeypatch.setenv("QUARRY_GCS_URL", gcs_peer.base)
    return gcs_peer
