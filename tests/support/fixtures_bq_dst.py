"""Fixtures of the BigQuery destination: one local peer for the session and
the route-matrix endpoint of the "bigquery" kind (destination only)."""
from __future__ import annotations

import os

import pytest

# Poll and retry waits of the BigQuery client, a thousandth of their length.
# The engine reads the setting once per process, so it is set at import,
# before any test calls into it.
os.environ.setdefault("QUARRY_TEST_SLEEP_SCALE", "1000")


@pytest.fixture(scope="session")
def bq_peer():
    """The peer, with QUARRY_BIGQUERY_URL pointing at it while it runs."""
    from support.bqpeer import BqPeer

    peer = BqPeer().start()
    old = os.environ.get("QUARRY_BIGQUERY_URL")
    os.environ["QUARRY_BIGQUERY_URL"] = peer.base
    yield peer
    if old is None:
        os.environ.pop("QUARRY_BIGQUERY_URL", None)
    else:
        os.environ["QUARRY_BIGQUERY_URL"] = old
    peer.stop()


class BqEndpoint:
    """The "bigquery" endpoint of the route matrix: a dataset of the peer."""

    def __init__(self, peer, dataset: str):
        self.peer, self.dataset = peer, dataset

    def url(self) -> str:
        return f"bigquery://{self.peer.project}/{self.dataset}?credentials={self.peer.key_path}"

    def rows(self, name: str) -> list[tuple]:
        return sorted(self.peer.fetch(f'SELECT * FROM "{self.dataset}"."{name}"'), key=repr)


@pytest.fixture
def bq_endpoint(bq_peer):
    with bq_peer.lock:
        if "route" in bq_peer.datasets:
            bq_peer.db.execute('DROP SCHEMA "route" CASCADE')
            del bq_peer.datasets["route"]
            for key in [k for k in bq_peer.tables if k[0] == "route"]:
                del bq_peer.tables[key]
    return BqEndpoint(bq_peer, "route")
