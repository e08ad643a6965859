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


def parts(peer, folder: str) -> list[str]:
    """The numbered Parquet parts directly in `folder` ("…/"), in part order."""
    import re

    return sorted(k for k in peer.objects() if re.fullmatch(re.escape(folder) + r"part-\d{5}\.parquet", k))


def read_parts(peer, folder: str):
    """The table that the numbered parts directly in `folder` hold, read by
    pyarrow from the peer's bytes, in part order; None without parts."""
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq

    objects = peer.objects()
    names = parts(peer, folder)
    if not names:
        return None
    return pa.concat_tables([pq.read_table(io.BytesIO(objects[k])) for k in names])


class GcsEndpoint:
    """The "gcs" endpoint of the route matrix (destination only): Parquet
    objects under the prefix "route/" of the peer's bucket; a table's rows
    are those of its parts."""

    def __init__(self, peer):
        self.peer = peer

    def url(self) -> str:
        return self.peer.url("route/", format="parquet")

    def rows(self, name: str) -> list[tuple]:
        table = read_parts(self.peer, f"route/{name}/")
        if table is None:
            return []
        return sorted(zip(*(c.to_pylist() for c in table.columns)), key=repr)


@pytest.fixture
def gcs_endpoint(gcs):
    return GcsEndpoint(gcs)
