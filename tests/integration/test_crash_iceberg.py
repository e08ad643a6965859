"""kill -9 of an Iceberg run: a bulk run killed mid-load or at its commit (one
that lands after the kill included), and a follow killed in a transaction
that goes to the table in parts. A reader finds one snapshot or the other
whole, and the next run lands the rest with no repair. The runs and their
kills: support/fixtures_crash.py."""
from __future__ import annotations

import urllib.request
import uuid
from dataclasses import dataclass
from typing import Callable

import pytest

from support.fixtures_crash import OLD_ROWS, Run, _change, _lapsed_and_collected, _src, _want, quarry
from support.fixtures_iceberg import (IcebergEndpoint, big_table, big_transaction, drop_namespace, live_files,
                                      stored_position)


# Each test's replication slots go with it.
pytestmark = pytest.mark.usefixtures("cdc_slots_dropped")


@pytest.fixture
def ns(catalog):
    name = "crash_" + uuid.uuid4().hex[:10]
    yield name
    drop_namespace(catalog, name)
    drop_namespace(catalog, name + "_fresh")


def _bucket_keys(s3_peer, prefix: str) -> set[str]:
    pages = s3_peer.client().get_paginator("list_objects_v2").paginate(Bucket="quarry-bkt", Prefix=prefix)
    return {o["Key"] for page in pages for o in page.get("Contents", [])}


def _landed(catalog, ns: str, table: str) -> None:
    """A load of the table, after which a commit the catalog held back lands."""
    urllib.request.urlopen(f"{catalog.base}/v1/namespaces/{ns}/tables/{table}").read()


@dataclass
class IceKill:
    """Where a case kills an Iceberg run: `arm` sets the peers' switches
    before it starts (given the table and a function that kills it); `held`
    instead has the S3 peer hold requests (step, skip) and the run killed
    once one is held. `landed`: the commit lands after the kill, whole."""
    arm: Callable[..., None] | None = None
    held: tuple[str, int] | None = None
    landed: bool = False


def kill_at_load(n: int):
    """Kills the run when it loads the table for the n-th time: a follow's
    first four loads read its state (its position, and the property that
    names its slot, before the run's claim and again under it), each later
    one starts the apply of a part."""
    def arm(catalog, table, kill):
        seen = []

        def count():
            seen.append(1)
            if len(seen) == n:
                kill()

        catalog.fault(method="GET", contains=f"/tables/{table}", mode="pass", times=n, run=count)
    return arm


def kill_at_commit(mode: str):
    """Kills the run when its commit reaches the catalog, which then drops
    the request ("drop") or applies it after the next load ("late")."""
    def arm(catalog, table, kill):
        catalog.fault(method="POST", contains=f"/tables/{table}", mode=mode, run=kill)
    return arm


def _ice_killed(kill: IceKill, run: Run, catalog, s3_peer, table: str) -> None:
    if kill.arm is not None:
        kill.arm(catalog, table, run.kill)
        run.killed_by_hook()
        return
    step, skip = kill.held
    contains = {"stored": "?uploadId=", "cdc-part": "-cdc.parquet"}[step]
    s3_peer.fault("hold", times=99, method="POST" if step == "stored" else "PUT", contains=contains, skip=skip)
    run.killed_when(lambda: s3_peer.held() > 0, s3_peer.reset)


ICEBERG_BULK_KILLS = {
    # One lane's data file is stored, the others' held.
    "mid-load": IceKill(held=("stored", 1)),
    # The commit is on its way and never lands.
    "during-the-commit": IceKill(arm=kill_at_commit("drop")),
    # The commit lands after the process died.
    "commit-landed-after-the-kill": IceKill(arm=kill_at_commit("late"), landed=True),
}


@pytest.mark.parametrize("moment", sorted(ICEBERG_BULK_KILLS))
def test_an_iceberg_bulk_run_killed_is_whole_and_the_next_run_converges(
        crash_pgdb, catalog, s3_peer, ns, quarry_build_dir, tmp_path, capfd, moment):
    kill = ICEBERG_BULK_KILLS[moment]
    dst = catalog.url(ns, endpoint=s3_peer.proxy)
    endpoint = IcebergEndpoint(catalog, ns)

    def run():
        return quarry().transfer(_src(crash_pgdb), dst, "t", parallel=3)

    assert run()[0] == OLD_ROWS
    before = catalog.catalog.load_table((ns, "t")).current_snapshot().snapshot_id
    _change(crash_pgdb)
    catalog.reset()
    s3_peer.reset()
    _ice_killed(kill, Run(quarry_build_dir, tmp_path, _src(crash_pgdb), dst, "t", parallel=3), catalog, s3_peer, "t")

    if kill.landed:
        _landed(catalog, ns, "t")
    else:
        assert catalog.catalog.load_table((ns, "t")).current_snapshot().snapshot_id == before
    # One snapshot or the other, whole.
    assert sorted(endpoint.rows("t")) == _want("new" if kill.landed else "old")

    catalog.reset()
    _lapsed_and_collected(run, s3_peer.elapse, capfd)
    assert sorted(endpoint.rows("t")) == _want("new")
    assert not any("/metadata/quarry-runs/" in k for k in _bucket_keys(s3_peer, "iceberg-wh/" + ns + "/"))
    # Every file the table names is there.
    named = {f["path"].split("/", 3)[3] for f in live_files(catalog.catalog.load_table((ns, "t")))}
    assert named <= _bucket_keys(s3_peer, f"iceberg-wh/{ns}/t/data/")


BUFFER = {"QUARRY_TX_BUF_BYTES": str(1 << 20)}


def watermark(catalog, ns: str, table: str) -> int:
    return stored_position(catalog.catalog.load_table((ns, table)).properties)


# An Iceberg follow of a transaction larger than QUARRY_TX_BUF_BYTES, which
# goes to the table in parts: a load of the table starts the apply of each
# part, the commit request is the transaction's one commit.
ICEBERG_FOLLOW_KILLS = {
    # The first part is being applied: nothing of it is stored yet.
    "before-the-first-row": IceKill(arm=kill_at_load(5)),
    # A part's files are going to the bucket.
    "mid-load": IceKill(held=("cdc-part", 0)),
    # Two parts stored, the next one's files going to the bucket (held
    # there, whatever number of reads of its state the run began with).
    "between-parts": IceKill(held=("cdc-part", 2)),
    # The commit of the whole transaction is on its way and never lands.
    "during-the-commit": IceKill(arm=kill_at_commit("drop")),
    # The commit lands after the process died.
    "commit-landed-after-the-kill": IceKill(arm=kill_at_commit("late"), landed=True),
}


def fresh_load(catalog, src_url: str, ns: str, table: str) -> list[tuple]:
    fresh = ns + "_fresh"
    drop_namespace(catalog, fresh)
    quarry().transfer(src_url, catalog.url(fresh), table)
    return IcebergEndpoint(catalog, fresh).rows(table)


@pytest.mark.parametrize("moment", sorted(ICEBERG_FOLLOW_KILLS))
def test_an_iceberg_follow_killed_in_a_transaction_in_parts(cdc_src, catalog, s3_peer, ns, quarry_build_dir,
                                                           tmp_path, monkeypatch, moment):
    """The table read by pyiceberg (its equality deletes applied) is as
    before or whole, never part of the transaction, and the next run lands
    the transaction whole with no repair: a follow keeps no marker."""
    from support import follower

    kill = ICEBERG_FOLLOW_KILLS[moment]
    table, src_url = big_table(cdc_src, catalog, ns, "kill" + uuid.uuid4().hex[:6])
    dst = catalog.url(ns, endpoint=s3_peer.proxy)
    endpoint = IcebergEndpoint(catalog, ns)
    before, booted = endpoint.rows(table), watermark(catalog, ns, table)
    snapshot = catalog.catalog.load_table((ns, table)).current_snapshot().snapshot_id
    big_transaction(cdc_src, table)

    catalog.reset()
    s3_peer.reset()
    _ice_killed(kill, Run(quarry_build_dir, tmp_path, src_url, dst, table, env=BUFFER, mode="log_based"), catalog,
                s3_peer, table)

    # A reader sees the table as it was: no part of the transaction.
    table_now = catalog.catalog.load_table((ns, table))
    assert table_now.current_snapshot().snapshot_id == snapshot
    assert endpoint.rows(table) == before and watermark(catalog, ns, table) == booted
    if moment == "between-parts":
        # The parts stored so far are in the bucket, named by no snapshot.
        assert any(k.endswith("-cdc.parquet") for k in _bucket_keys(s3_peer, f"iceberg-wh/{ns}/{table}/data/"))
    if kill.landed:
        # The commit lands now, all of it: the transaction whole, with its
        # watermark, in one step of the table's history.
        _landed(catalog, ns, table)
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
    assert named <= _bucket_keys(s3_peer, f"iceberg-wh/{ns}/{table}/data/")
