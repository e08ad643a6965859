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


def pattern(offset: int, length: int) -> bytes:
    """The bytes gcs_probe sends for [offset, offset + length)."""
    import numpy as np

    i = np.arange(offset, offset + length, dtype=np.uint64)
    return ((i * 7 + i // 4093) % 251).astype(np.uint8).tobytes()


@pytest.fixture
def probe(quarry_build_dir, gcs):
    """Runs tests/tools/gcs_probe on the peer (one connection, the actions in
    order) and returns its output lines; no line ever shows a secret."""
    import subprocess

    binary = quarry_build_dir / "gcs_probe"
    if not binary.exists():
        pytest.skip("gcs_probe not built")

    def run(*actions, url=None, env=None) -> list[str]:
        res = subprocess.run([str(binary), url or gcs.url(), *actions], capture_output=True, text=True,
                             timeout=120, env={**os.environ, **(env or {})})
        out = res.stdout + res.stderr
        for secret in gcs.oauth.issued + gcs.oauth.assertions:
            assert secret not in out
        assert "PRIVATE KEY" not in out and gcs.account.private_pem[40:80] not in out
        return res.stdout.splitlines()

    return run


def parts(peer, folder: str) -> list[str]:
    """The numbered Parquet parts directly in `folder` ("…/"), in part order."""
    import re

    return sorted(k for k in peer.objects() if re.fullmatch(re.escape(folder) + r"part-\d{5}\.parquet", k))


def manifest_parts(peer, folder: str) -> list[str] | None:
    """The names of the parts that the manifest of the table folder `folder`
    ("…/") names, in its order; None without a manifest."""
    import json

    body = peer.objects().get(folder + "_quarry_manifest.json")
    return None if body is None else [folder + name for name in json.loads(body)["files"]]


def read_parts(peer, folder: str):
    """The table in `folder` ("…/") as the README tells a reader to read it:
    the parts its manifest names, read by pyarrow from the peer's bytes; None
    without a manifest."""
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq

    objects = peer.objects()
    names = manifest_parts(peer, folder)
    if names is None:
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
