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


def reset(peer, dataset: str) -> None:
    """Clears the peer's faults, log and jobs and drops `dataset` with its tables."""
    peer.handle("POST", "/_peer/reset", b"", "")
    with peer.lock:
        peer.jobs.clear()
        if dataset in peer.datasets:
            peer.db.execute(f'DROP SCHEMA "{dataset}" CASCADE')
            del peer.datasets[dataset]
            for key in [k for k in peer.tables if k[0] == dataset]:
                del peer.tables[key]


def dataset_url(peer, dataset: str) -> str:
    return f"bigquery://{peer.project}/{dataset}?credentials={peer.key_path}"


def query(peer, sql: str) -> None:
    """Runs `sql` (BigQuery's dialect) on the peer as a user's query job; a refusal raises."""
    peer._query(peer.project, {"query": sql})


def set_faults(peer, **doc) -> None:
    """Sets the peer's fault switches (see support.bqpeer)."""
    import json

    peer.handle("POST", "/_peer/fault", json.dumps(doc).encode(), "")


class BqEndpoint:
    """The "bigquery" endpoint of the route matrix: a dataset of the peer."""

    def __init__(self, peer, dataset: str):
        self.peer, self.dataset = peer, dataset

    def url(self) -> str:
        return dataset_url(self.peer, self.dataset)

    def rows(self, name: str) -> list[tuple]:
        return sorted(self.peer.fetch(f'SELECT * FROM "{self.dataset}"."{name}"'), key=repr)


@pytest.fixture
def bq_endpoint(bq_peer):
    reset(bq_peer, "route")
    return BqEndpoint(bq_peer, "route")


@pytest.fixture
def bq(bq_peer, request):
    """The peer with its faults cleared and the test module's dataset (its DS) emptied."""
    reset(bq_peer, request.module.DS)
    return bq_peer
