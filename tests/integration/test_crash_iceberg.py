"""kill -9 during an Iceberg follow of a transaction larger than
QUARRY_TX_BUF_BYTES, which goes to the table in parts: at each moment of the
follow (a case table keyed by moment), the process is killed, the table read
by pyiceberg (its equality deletes applied) is as before or whole, never
part of the transaction, and the next run lands the transaction whole with
no repair.

The kills are set off by what the process asks of the catalog and the S3
peer, so each lands at its moment: a load of the table starts the apply of
each part, the commit request is the transaction's one commit."""
from __future__ import annotations

import os
import signal
import urllib.request
import uuid
from dataclasses import dataclass
from typing import Callable

import pytest

from support import follower, procs
from support.fixtures_iceberg import IcebergEndpoint, big_table, big_transaction, drop_namespace, live_files

BUFFER = {"QUARRY_TX_BUF_BYTES": str(1 << 20)}


def quarry():
    import _quarry
    return _quarry


@pytest.fixture
def ns(catalog):
    name = "crash_" + uuid.uuid4().hex[:10]
    yield name
    drop_namespace(catalog, name)
    drop_namespace(catalog, name + "_fresh")


def watermark(catalog, ns: str, table: str) -> int:
    props = catalog.catalog.load_table((ns, table)).properties
    [mark] = [int(v) for k, v in props.items() if k.startswith("quarry.watermark.")]
    return mark


def data_objects(s3_peer, ns: str, table: str) -> set[str]:
    """The keys in the table's data folder."""
    pages = s3_peer.client().get_paginator("list_objects_v2").paginate(
        Bucket="quarry-bkt", Prefix=f"iceberg-wh/{ns}/{table}/data/")
    return {o["Key"] for page in pages for o in page.get("Contents", [])}


@dataclass
class Kill:
    """Where a case kills the follow: `arm` sets the peers' switches before
    it starts (given the table and a function that kills it); `ready`, when
    set, is polled instead and the process killed once it holds. `landed`:
    the commit may land after the kill, whole."""
    arm: Callable[..., None] | None = None
    ready: Callable[..., bool] | None = None
    landed: bool = False


def kill_at_load(n: int):
    """Kills the follow when it loads the table for the n-th time: the first
    load reads its state, each later one starts the apply of a part."""
    def arm(catalog, s3_peer, table, kill):
        seen = []

        def count():
            seen.append(1)
            if len(seen) == n:
                kill()

        catalog.fault(method="GET", contains=f"/tables/{table}", mode="pass", times=n, run=count)
    return arm


def kill_at_commit(mode: str):
    """Kills the follow when its commit reaches the catalog, which then drops
    the request ("drop") or applies it after the next load ("late")."""
    def arm(catalog, s3_peer, table, kill):
        catalog.fault(method="POST", contains=f"/tables/{table}", mode=mode, run=kill)
    return arm


def part_stored(catalog, s3_peer, ns, table) -> bool:
    return any(e[0] == "PUT" and e[1].endswith("-cdc.parquet") for e in s3_peer.log())


MOMENTS = {
    # The first part is being applied: nothing of it is stored yet.
    "before-the-first-row": Kill(arm=kill_at_load(2)),
    # A part's files are going to the bucket.
    "mid-load": Kill(ready=part_stored),
    # Two parts stored, the next one applied.
    "between-parts": Kill(arm=kill_at_load(5)),
    # The commit of the whole transaction is on its way and never lands.
    "during-the-commit": Kill(arm=kill_at_commit("drop")),
    # The commit lands after the process died.
    "commit-landed-after-the-kill": Kill(arm=kill_at_commit("late"), landed=True),
}


def fresh_load(catalog, src_url: str, ns: str, table: str) -> list[tuple]:
    fresh = ns + "_fresh"
    drop_namespace(catalog, fresh)
    quarry().transfer(src_url, catalog.url(fresh), table)
    return IcebergEndpoint(catalog, fresh).rows(table)


@pytest.mark.parametrize("moment", sorted(MOMENTS))
def test_a_follow_killed_in_a_transaction_in_parts(cdc_src, catalog, s3_peer, ns, quarry_build_dir, monkeypatch,
                                                  moment):
    kill = MOMENTS[moment]
    table, src_url = big_table(cdc_src, catalog, ns, "kill" + uuid.uuid4().hex[:6])
    dst = catalog.url(ns, endpoint=s3_peer.proxy)
    endpoint = IcebergEndpoint(catalog, ns)
    before, booted = endpoint.rows(table), watermark(catalog, ns, table)
    snapshot = catalog.catalog.load_table((ns, table)).current_snapshot().snapshot_id
    big_transaction(cdc_src, table)

    catalog.reset()
    s3_peer.reset()
    proc = follower.start(quarry_build_dir, src_url, dst, table, **BUFFER)
    if kill.arm is not None:
        kill.arm(catalog, s3_peer, table, lambda: os.kill(proc.pid, signal.SIGKILL))
        try:
            _out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    else:
        procs.kill_once(proc, lambda: kill.ready(catalog, s3_peer, ns, table), timeout=300)
        err = ""
    assert proc.returncode == -signal.SIGKILL, f"the follow ended by itself before its moment: {err[-3000:]}"

    # A reader sees the table as it was: no part of the transaction.
    table_now = catalog.catalog.load_table((ns, table))
    assert table_now.current_snapshot().snapshot_id == snapshot
    assert endpoint.rows(table) == before and watermark(catalog, ns, table) == booted
    if moment == "between-parts":
        # The parts stored so far are in the bucket, named by no snapshot.
        assert any(k.endswith("-cdc.parquet") for k in data_objects(s3_peer, ns, table))
    if kill.landed:
        # The commit lands now, all of it: the transaction whole, with its
        # watermark, in one step of the table's history.
        urllib.request.urlopen(f"{catalog.base}/v1/namespaces/{ns}/tables/{table}").read()
        landed = catalog.catalog.load_table((ns, table))
        assert len(landed.history()) == len(table_now.history()) + 1
        assert watermark(catalog, ns, table) > booted
        assert endpoint.rows(table) == fresh_load(catalog, src_url, ns, table)

    # The next run lands the transaction whole, with no repair.
    catalog.reset()
    for k, v in BUFFER.items():
        monkeypatch.setenv(k, v)
    follower.once_slot_free(src_url, dst, table)
    assert watermark(catalog, ns, table) > booted
    assert endpoint.rows(table) == fresh_load(catalog, src_url, ns, table)
    # Every file the table names is there.
    named = {f["path"].split("/", 3)[3] for f in live_files(catalog.catalog.load_table((ns, table)))}
    assert named <= data_objects(s3_peer, ns, table)
