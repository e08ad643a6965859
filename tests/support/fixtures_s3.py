"""Fixtures of the S3 tests: one local S3 peer (support.s3: moto with
signature checking and the fault proxy in front of it) for the session."""
from __future__ import annotations

import pytest


@pytest.fixture(scope="session")
def s3_peer():
    """The peer (support.s3.S3Peer), in a process of its own."""
    from support.s3 import S3Peer

    peer = S3Peer().start()
    yield peer
    peer.stop()

