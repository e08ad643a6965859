"""kill -9 at chosen moments of a run, on every destination and mode: what a
reader sees right after, and what the next run does without hand repair.

Each run goes in a process of its own. It is killed while a peer holds the
request of the moment under test unanswered (not yet done, or done with its
answer lost), or from a hook the peer runs when that request arrives: the
moment is exact, whatever the machine's load. Each destination and mode has
its table of moments. After each kill a reader finds the destination as it
was or whole, and the next run converges: at once, or once the killed run's
claim has lapsed (its time-to-live passed on the destination's own clock,
which the tests move on instead of waiting), or, where the README says so,
after the removal its refusal names. A change log holds every change once."""
from __future__ import annotations

import csv
import gzip
import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.request
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from support.clickhouse import ch_ident
from support.fixtures_bq_dst import dataset_url, reset
from support.fixtures_iceberg import IcebergEndpoint, big_table, big_transaction, drop_namespace, live_files

DB = "crash_src"
OLD_ROWS = 30000
NEW_ROWS = 35000
# Past the default lease time-to-live: what the store's clock is moved on by
# once a killed run's claim is to lapse.
LAPSED = 301

RUN = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], **json.loads(sys.argv[5]))
""")


def quarry():
    import _quarry
    return _quarry


# ---- the run in a process of its own, and its kill ----

class Run:
    """A transfer in a process of its own, its standard error in a file."""

    def __init__(self, build_dir, tmp_path: Path, src: str, dst: str, table: str, env: dict | None = None, **kw):
        self.err_path = tmp_path / f"run-{uuid.uuid4().hex[:8]}.err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", RUN, str(build_dir), src, dst, table, json.dumps(kw)],
                env={**os.environ, "QUARRY_PROGRESS": "0", **(env or {})}, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err)

    def err(self) -> str:
        return self.err_path.read_text(errors="replace")[-3000:]

    def kill(self) -> None:
        """SIGKILL, from a test or from a peer's hook."""
        os.kill(self.proc.pid, signal.SIGKILL)

    def killed_when(self, ready: Callable[[], bool], release: Callable[[], None], timeout: float = 300) -> None:
        """Kills the run once `ready()` holds (a peer holds its request), then
        lets the peer's holds go. Fails at once when the run ends first."""
        try:
            deadline = time.monotonic() + timeout
            while not ready():
                if self.proc.poll() is not None:
                    raise AssertionError(f"the run ended (status {self.proc.returncode}) before its moment: "
                                         + self.err())
                if time.monotonic() > deadline:
                    raise TimeoutError(f"the moment did not come within {timeout}s: " + self.err())
                time.sleep(0.01)
            self.kill()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            release()
        assert self.proc.returncode == -signal.SIGKILL, self.err()

    def killed_by_hook(self, timeout: float = 300) -> None:
        """Waits for the run that a peer's hook kills at its moment."""
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        assert self.proc.returncode == -signal.SIGKILL, f"the run ended by itself before its moment: {self.err()}"


# The change-capture tests share one source server per file, whose slots are few (max_replication_slots):
# each test's slots go with it, once no run holds them.
@pytest.fixture(autouse=True)
def _slots_dropped(request):
    if "cdc_src" not in request.fixturenames:
        yield
        return
    src = request.getfixturevalue("cdc_src")
    slots = "SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' AND NOT active"
    before = {r[0] for r in src.execute(slots)}
    yield
    for (slot,) in src.execute(slots):
        if slot not in before:
            src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))


# ---- a bulk source: a table of old rows, then new ones ----

@pytest.fixture
def pgdb(pg):
    pg.create_database(DB)
    with pg.connect(db=DB) as conn:
        conn.execute("DROP TABLE IF EXISTS t")
        conn.execute("CREATE TABLE t (id int8 PRIMARY KEY, v text)")
        conn.execute("INSERT INTO t SELECT g, 'old' FROM generate_series(1, %s) g", [OLD_ROWS])
    return pg


def _src(pg) -> str:
    return pg.url("quarry", db=DB)


def _change(pg) -> None:
    """Half the rows changed, rows added: the new table differs from the old
    in values and in keys."""
    with pg.connect(db=DB) as conn:
        conn.execute("UPDATE t SET v = 'new' WHERE id % 2 = 0")
        conn.execute("INSERT INTO t SELECT g, 'new' FROM generate_series(%s, %s) g", [OLD_ROWS + 1, NEW_ROWS])


def _want(which: str) -> list[tuple]:
    if which == "old":
        return [(i, "old") for i in range(1, OLD_ROWS + 1)]
    return [(i, "new" if i % 2 == 0 or i > OLD_ROWS else "old") for i in range(1, NEW_ROWS + 1)]


def _added(which: str) -> list[tuple]:
    """The table an append reads: the old rows, then (`new`) the rows added."""
    added = [(i, "new") for i in range(OLD_ROWS + 1, NEW_ROWS + 1)] if which == "new" else []
    return [(i, "old") for i in range(1, OLD_ROWS + 1)] + added


def _add(pg) -> None:
    with pg.connect(db=DB) as conn:
        conn.execute("INSERT INTO t SELECT g, 'new' FROM generate_series(%s, %s) g", [OLD_ROWS + 1, NEW_ROWS])


def _lapsed_and_collected(run: Callable[[], object], elapse: Callable[[float], None], capfd) -> None:
    """The killed run's marker stands for it: the next run is refused, told
    that it clears by itself, until the store's clock passes its time-to-live;
    then a run collects it and goes on."""
    with pytest.raises(quarry().LockedError) as refused:
        run()
    assert "That run renewed its marker on this destination's own clock" in str(refused.value)
    assert "If it died, this clears by itself then" in str(refused.value)
    elapse(LAPSED)
    capfd.readouterr()
    run()
    note = capfd.readouterr().err
    assert ": collected " in note and "stopped renewing its claim on this destination's own clock" in note, note


# ---- S3 and Cloud Storage (the `files` fixture runs each case on both) ----

# The step whose requests the peer holds, how many such requests pass first
# and how many it holds, whether a held one was done, which table a reader
# finds then, and whether the next run finishes the killed run's
# publication at once (from its record); before that record the killed
# run's marker refuses the next runs until it lapses.
FILE_KILLS = [
    # The marker is written; every lane's upload is held before it starts.
    ("before-the-first-row", "upload", 0, 99, "before", "old", False),
    # One lane's object is stored, the others are held at their last step.
    ("mid-load", "stored", 1, 99, "before", "old", False),
    # The record is written; no object of the table's folder has changed.
    ("before-first-copy", "copy", 0, 1, "before", "old", True),
    # One part copied to its new name, the manifest untouched.
    ("mid-copy", "copy", 1, 1, "before", "old", True),
    # The manifest names the new parts; its answer is lost.
    ("at-switch", "manifest", 0, 1, "after", "new", True),
    # The new table stands; one of the earlier run's parts is gone, others stay.
    ("mid-stale-delete", "stale", 1, 1, "after", "new", True),
]


def _rows(table) -> list[tuple]:
    return sorted(zip(table.column("id").to_pylist(), table.column("v").to_pylist()))


def _whole(files, folder: str, rows: list[tuple]) -> None:
    """The table a reader reads is `rows`, its listed parts those its
    manifest names, and no run left anything behind."""
    assert _rows(files.table(folder)) == rows
    parts = [k for k in files.keys(folder) if k.rsplit("/", 1)[1].startswith("part-")]
    assert parts == files.manifest_parts(folder)
    assert files.keys(folder.rstrip("/") + "__quarry_staging/") == []
    assert files.open_uploads() == []


@pytest.mark.parametrize("step,skip,times,when,reader,settles", [c[1:] for c in FILE_KILLS],
                         ids=[c[0] for c in FILE_KILLS])
def test_a_file_destination_killed_is_whole_and_the_next_run_converges(
        pgdb, files, quarry_build_dir, tmp_path, capfd, step, skip, times, when, reader, settles):
    folder = "crash/t/"

    def run():
        return quarry().transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)

    assert run()[0] == OLD_ROWS
    # Several lanes and parts, so that a kill between two of them has one
    # done and one to come.
    assert len(files.manifest_parts(folder)) >= 2
    _change(pgdb)

    files.hold(step, folder, skip, when, times)
    killed = Run(quarry_build_dir, tmp_path, _src(pgdb), files.url("crash/", held=True), "t", parallel=3)
    killed.killed_when(lambda: files.held() > 0, files.reset)
    # A reader that follows the manifest finds one table whole, never a mix.
    assert _rows(files.table(folder)) == _want(reader)

    if settles:
        capfd.readouterr()
        assert run()[0] == NEW_ROWS
        note = capfd.readouterr().err
        assert f"{files.name}://" in note and "crash/t: finished the publication of run _" in note, note
    else:
        _lapsed_and_collected(run, files.elapse, capfd)
    _whole(files, folder, _want("new"))


def _csv_rows(files, key: str) -> list[tuple]:
    text = gzip.decompress(files.peer.objects()[key]).decode()
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows[0] == ["id", "v"]
    return sorted((int(i), v) for i, v in rows[1:])


def test_a_kill_after_the_compose_of_a_csv_object_is_finished_by_the_next_run(pgdb, gcs, quarry_build_dir,
                                                                             tmp_path, capfd):
    """Cloud Storage's one-object form: the compose is its own switch; the
    run killed once it was done leaves the new object, which the next run
    keeps, removing what the killed run left."""
    from support.fixtures_files import GcsFiles

    files = GcsFiles(gcs)
    url = files.url("crash/", fmt="csv")
    assert quarry().transfer(_src(pgdb), url, "t", parallel=3)[0] == OLD_ROWS
    _change(pgdb)
    files.hold("compose", "crash/t/", 0, "after")
    Run(quarry_build_dir, tmp_path, _src(pgdb), url, "t", parallel=3).killed_when(lambda: files.held() > 0,
                                                                                files.reset)
    assert _csv_rows(files, "crash/t.csv.gz") == _want("new")
    assert files.keys("crash/t__quarry_staging/"), "the killed run left its staged objects"

    capfd.readouterr()
    assert quarry().transfer(_src(pgdb), url, "t", parallel=3)[0] == NEW_ROWS
    assert "crash/t: finished the publication of run _" in capfd.readouterr().err
    assert _csv_rows(files, "crash/t.csv.gz") == _want("new")
    assert files.keys() == ["crash/t.csv.gz"]


def test_a_cut_short_publication_whose_staged_objects_are_gone_is_undone(pgdb, files, quarry_build_dir, tmp_path,
                                                                         capfd):
    """A run killed while its own undoing had removed its staged objects but
    not yet its record: the next run cannot finish that publication, so it
    removes the parts the record had copied and keeps the table as it was
    until its own publication."""
    folder = "crash/t/"
    assert quarry().transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    _change(pgdb)
    files.hold("copy", folder, 1, "before")
    Run(quarry_build_dir, tmp_path, _src(pgdb), files.url("crash/", held=True), "t",
        parallel=3).killed_when(lambda: files.held() > 0, files.reset)
    copied = [k for k in files.keys(folder) if k not in files.manifest_parts(folder) and "part-" in k]
    assert copied, "the killed run copied one part"
    staged = [k for k in files.keys("crash/t__quarry_staging/") if k.endswith(".parquet")]
    files.remove(staged)

    capfd.readouterr()
    assert quarry().transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == NEW_ROWS
    assert "crash/t: undid the publication (its staged objects are gone) of run _" in capfd.readouterr().err
    # The part it had copied went: every part the folder lists is one the
    # manifest names.
    _whole(files, folder, _want("new"))


def test_a_run_whose_manifest_another_wrote_meanwhile_publishes_nothing(pgdb, files):
    """The manifest is written only while it is the one read before the
    copies: a run that lost track (stopped, then woken after another run
    published) cannot put its table back over the later one."""
    import threading

    folder = "crash/t/"
    assert quarry().transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    old_parts = files.manifest_parts(folder)
    _change(pgdb)
    files.hold("manifest", folder, 0, "before")
    outcome: list = []

    def run() -> None:
        try:
            outcome.append(quarry().transfer(_src(pgdb), files.url("crash/", held=True), "t", parallel=3))
        except Exception as e:  # noqa: BLE001 - the outcome is what the test checks
            outcome.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        deadline = time.monotonic() + 120
        while files.held() == 0 and thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert files.held() == 1
        # Another publication lands while the run waits on its manifest write.
        later = json.dumps({"run": "_later", "files": [p.rsplit("/", 1)[1] for p in old_parts]}).encode()
        files.put(folder + "_quarry_manifest.json", later)
    finally:
        files.release()
        thread.join()
    assert isinstance(outcome[0], quarry().LockedError), outcome
    assert str(outcome[0]).endswith("crash/t: another run published the table while this run copied its parts — "
                                    "this run's rows were not published")
    assert files.manifest_parts(folder) == old_parts
    # Its copies, plan and staged objects went with it.
    _whole(files, folder, _want("old"))


# ---- Iceberg: a bulk run, and a follow of a transaction in parts ----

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
    first load reads its state, each later one starts the apply of a part."""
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
        pgdb, catalog, s3_peer, ns, quarry_build_dir, tmp_path, capfd, moment):
    kill = ICEBERG_BULK_KILLS[moment]
    dst = catalog.url(ns, endpoint=s3_peer.proxy)
    endpoint = IcebergEndpoint(catalog, ns)

    def run():
        return quarry().transfer(_src(pgdb), dst, "t", parallel=3)

    assert run()[0] == OLD_ROWS
    before = catalog.catalog.load_table((ns, "t")).current_snapshot().snapshot_id
    _change(pgdb)
    catalog.reset()
    s3_peer.reset()
    _ice_killed(kill, Run(quarry_build_dir, tmp_path, _src(pgdb), dst, "t", parallel=3), catalog, s3_peer, "t")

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
    props = catalog.catalog.load_table((ns, table)).properties
    [mark] = [int(v) for k, v in props.items() if k.startswith("quarry.watermark.")]
    return mark


# An Iceberg follow of a transaction larger than QUARRY_TX_BUF_BYTES, which
# goes to the table in parts: a load of the table starts the apply of each
# part, the commit request is the transaction's one commit.
ICEBERG_FOLLOW_KILLS = {
    # The first part is being applied: nothing of it is stored yet.
    "before-the-first-row": IceKill(arm=kill_at_load(2)),
    # A part's files are going to the bucket.
    "mid-load": IceKill(held=("cdc-part", 0)),
    # Two parts stored, the next one applied.
    "between-parts": IceKill(arm=kill_at_load(5)),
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


# ---- BigQuery: a bulk load, replace and append ----

BQ_DS = "crash_bq"

# The mode, the request the peer holds (method, a part of its path, a part
# of its body; how many such pass first; whether the held one was done) and
# the table a reader finds then. A killed bulk run's working tables stay,
# and the next run's refusal names them; once they are removed, as the
# README says, the next run converges.
BQ_BULK_KILLS = [
    # Every lane's upload is held before it starts.
    ("replace-before-the-first-row", "replace", "POST", "uploadType=resumable", "", 0, "before", "old"),
    # One lane's rows are loaded into its staging table, the others held.
    ("replace-mid-load", "replace", "PUT", "upload_id=", "", 1, "before", "old"),
    # The copy of the staging tables into the table ran; its answer is lost.
    ("replace-copy-landed", "replace", "POST", "/jobs", '"copy"', 0, "after", "new"),
    ("append-before-the-first-row", "append", "POST", "uploadType=resumable", "", 0, "before", "old"),
    ("append-mid-load", "append", "PUT", "upload_id=", "", 1, "before", "old"),
    # The rows went in; the run's state row did not.
    ("append-copy-landed", "append", "POST", "/jobs", '"copy"', 0, "after", "new"),
]


def _bq_held(peer) -> int:
    return peer.handle("GET", "/_peer/held", b"", "")[1]["held"]


def _bq_working(peer, dataset: str = BQ_DS) -> list[str]:
    return sorted(r[0] for r in peer.fetch(f"SELECT table_name FROM information_schema.tables WHERE "
                                           f"table_schema = '{dataset}' AND table_name LIKE '%\\_\\_quarry\\_%' "
                                           "ESCAPE '\\'"))


@pytest.mark.parametrize("mode,method,path,body,skip,when,reader", [c[1:] for c in BQ_BULK_KILLS],
                         ids=[c[0] for c in BQ_BULK_KILLS])
def test_a_bigquery_bulk_run_killed_is_whole_and_the_next_run_converges_once_its_leftovers_go(
        pgdb, bq_peer, quarry_build_dir, tmp_path, mode, method, path, body, skip, when, reader):
    from support.fixtures_bq_dst import set_faults

    reset(bq_peer, BQ_DS)
    url = dataset_url(bq_peer, BQ_DS)
    kw = {"parallel": 3, "mode": mode, **({"cursor": "id"} if mode == "append" else {})}
    want = _want if mode == "replace" else _added

    def rows() -> list[tuple]:
        return sorted(bq_peer.fetch(f'SELECT id, v FROM "{BQ_DS}"."t"'))

    assert quarry().transfer(_src(pgdb), url, "t", **kw)[0] == OLD_ROWS
    (_change if mode == "replace" else _add)(pgdb)
    set_faults(bq_peer, faults=[{"method": method, "contains": path, "body_contains": body, "skip": skip,
                                 "when": when, "hold": True, "times": 99}])
    Run(quarry_build_dir, tmp_path, _src(pgdb), url, "t", **kw).killed_when(
        lambda: _bq_held(bq_peer) > 0, lambda: bq_peer.handle("POST", "/_peer/reset", b"", ""))
    assert rows() == want(reader)

    # The refusal names every working table the killed run left.
    leftovers = _bq_working(bq_peer)
    assert leftovers
    with pytest.raises(quarry().LockedError) as refused:
        quarry().transfer(_src(pgdb), url, "t", **kw)
    assert "If that run is dead rather than slow, remove " in str(refused.value)
    assert all(name in str(refused.value) for name in leftovers), (leftovers, str(refused.value))
    for name in leftovers:
        bq_peer.handle("DELETE", f"/bigquery/v2/projects/{bq_peer.project}/datasets/{BQ_DS}/tables/{name}", b"",
                       "Bearer " + next(iter(bq_peer.oauth.issued)))
    quarry().transfer(_src(pgdb), url, "t", **kw)
    # Whole, each row once: an append whose rows went in without its state
    # row resumes past them.
    assert rows() == want("new")
    assert _bq_working(bq_peer) == []


# ---- change logs (changelog=True): ClickHouse and BigQuery ----

def _refused_naming(run: Callable[[], object], left: list[str]) -> None:
    """A call while a killed follow's claim holds: refused with what is known
    of the claim and every object that run left (`left`), all at once."""
    assert left
    with pytest.raises(quarry().LockedError) as refused:
        run()
    message = str(refused.value)
    assert "another quarry run holds a claim on this table" in message and " lapses by itself in about " in message
    named = message.rsplit("make sure that run is stopped and remove ", 1)[1].rstrip(".").split(", ")
    assert sorted(named) == sorted(left), (named, left)


CHANGES = "UUUDI"


def _seed(src, prefix: str) -> tuple[str, str]:
    table = f"{prefix}{uuid.uuid4().hex[:6]}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'seed ' || g FROM generate_series(1, 10) g")
    return table, src.url(sslmode="disable")


def _changes(src, table: str) -> None:
    """The source's changes, in order: three updates, a delete, an insert."""
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET v = 'changed' WHERE id <= 3")
        c.execute(f"DELETE FROM {table} WHERE id = 9")
    src.execute(f"INSERT INTO {table} VALUES (11, 'new')")


# The statement the peer holds (its start, a part of it), whether it ran,
# and the changes a reader of the log finds then.
CH_CHANGELOG_KILLS = [
    # The window's marker row never went in, nor anything after it.
    ("before-the-first-row", "INSERT INTO `_quarry_cdc_pending`", "", "before", ""),
    # The window's rows went in, its position did not; their answer is lost.
    ("mid-window", "INSERT INTO `{table}` (", "_quarry_seq", "after", CHANGES),
    # The window's position went in; its answer is lost.
    ("during-the-commit", "INSERT INTO `_quarry_state`", "", "after", CHANGES),
]

# A killed run's claim lapses: a version of each claim still held, expired.
CH_LAPSE = ("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
            "toDateTime64(0, 6, 'UTC'), 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease FINAL "
            "WHERE collected = 0")


def _ch_ops(peer, db: str, table: str) -> str:
    out = peer.sql(f"SELECT _quarry_op FROM {ch_ident(table)} WHERE _quarry_op != 'B' "
                   "ORDER BY _quarry_lsn, _quarry_seq FORMAT TabSeparated", db)
    return "".join(out.split())


def _ch_current(peer, db: str, view: str) -> list[str]:
    return peer.sql(f"SELECT id, v FROM {ch_ident(view)} ORDER BY id FORMAT TabSeparated", db).splitlines()


@pytest.mark.parametrize("match,contains,when,logged", [c[1:] for c in CH_CHANGELOG_KILLS],
                         ids=[c[0] for c in CH_CHANGELOG_KILLS])
def test_a_clickhouse_change_log_killed_holds_every_change_once(cdc_src, clickhouse, ch_db, quarry_build_dir,
                                                                tmp_path, capfd, match, contains, when, logged):
    table, src_url = _seed(cdc_src, "chcl")
    dst = clickhouse.url(db=ch_db)

    def run():
        return quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)

    run()
    _changes(cdc_src, table)
    clickhouse.reset()
    clickhouse.fault("stall", match=match.format(table=table), contains=contains, when=when)
    Run(quarry_build_dir, tmp_path, src_url, dst, table, mode="log_based", changelog=True).killed_when(
        lambda: clickhouse.held() > 0, clickhouse.reset)
    clickhouse.wait_idle()
    # The log holds the window whole or not at all.
    assert _ch_ops(clickhouse, ch_db, table) == logged

    # While its claim holds, a call names every object the killed run left.
    left = clickhouse.sql("SELECT name FROM system.tables WHERE database = currentDatabase() AND "
                          "position(name, '__quarry_') > 0 FORMAT TabSeparated", ch_db).split()
    _refused_naming(run, left)
    clickhouse.sql(CH_LAPSE, ch_db)
    capfd.readouterr()
    run()
    assert ": collected " in capfd.readouterr().err
    # Every change once, in order; the current rows are the source's.
    assert _ch_ops(clickhouse, ch_db, table) == CHANGES
    assert _ch_current(clickhouse, ch_db, f"{table}__current") == \
        [f"{i}\t{'changed' if i <= 3 else f'seed {i}'}" for i in range(1, 11) if i != 9] + ["11\tnew"]


CL_DS = "crash_cl"

# The request the peer holds (method, a part of its path, a part of its
# body), whether it was done, and the changes a reader of the log finds then.
BQ_CHANGELOG_KILLS = [
    # The window's rows are on their way to its staging table.
    ("before-the-first-row", "POST", "uploadType=multipart", "", "before", ""),
    # The rows are staged; the window's one script never reached BigQuery.
    ("mid-window", "POST", "/jobs", "BEGIN TRANSACTION", "before", ""),
    # The script (the rows, the marker, the position) ran; its answer is lost.
    ("during-the-commit", "POST", "/jobs", "BEGIN TRANSACTION", "after", CHANGES),
]


def _bq_ops(peer, table: str) -> str:
    return "".join(r[0] for r in peer.fetch(f'SELECT _quarry_op FROM "{CL_DS}"."{table}" WHERE _quarry_op != \'B\' '
                                            "ORDER BY _quarry_lsn, _quarry_seq"))


@pytest.mark.parametrize("method,path,body,when,logged", [c[1:] for c in BQ_CHANGELOG_KILLS],
                         ids=[c[0] for c in BQ_CHANGELOG_KILLS])
def test_a_bigquery_change_log_killed_holds_every_change_once(cdc_src, bq_peer, quarry_build_dir, tmp_path, capfd,
                                                              method, path, body, when, logged):
    from support.fixtures_bq_dst import set_faults

    reset(bq_peer, CL_DS)
    table, src_url = _seed(cdc_src, "bqcl")
    dst = dataset_url(bq_peer, CL_DS)

    def run():
        return quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)

    run()
    _changes(cdc_src, table)
    set_faults(bq_peer, faults=[{"method": method, "contains": path, "body_contains": body, "when": when,
                                 "hold": True, "times": 99}])
    Run(quarry_build_dir, tmp_path, src_url, dst, table, mode="log_based", changelog=True).killed_when(
        lambda: _bq_held(bq_peer) > 0, lambda: bq_peer.handle("POST", "/_peer/reset", b"", ""))
    assert _bq_ops(bq_peer, table) == logged

    # While its claim holds, a call names every object the killed run left.
    _refused_naming(run, _bq_working(bq_peer, CL_DS))
    # The killed run's claim lapses.
    with bq_peer.lock:
        bq_peer.db.execute(f'UPDATE "{CL_DS}"."_quarry_lease" SET expires_at = now() - INTERVAL 1 HOUR')
    capfd.readouterr()
    run()
    assert ": collected " in capfd.readouterr().err
    assert _bq_ops(bq_peer, table) == CHANGES
    current = sorted(bq_peer.fetch(f'SELECT id, v FROM "{CL_DS}"."{table}__current"'))
    assert current == [(i, "changed" if i <= 3 else f"seed {i}") for i in range(1, 11) if i != 9] + [(11, "new")]


# ---- ClickHouse: a window that reads unchanged out-of-line values back ----

def _toasted(src, prefix: str) -> tuple[str, str]:
    """Ten rows, each with a value PostgreSQL keeps out of line (22 KB)."""
    table = f"{prefix}{uuid.uuid4().hex[:6]}"
    src.execute(f"CREATE TABLE {table} (id bigint PRIMARY KEY, k int, big text)")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, g, repeat(md5(g::text), 700) FROM generate_series(1, 10) g")
    return table, src.url(sslmode="disable")


def _masked_changes(src, table: str, step: int) -> None:
    """Updates that leave the out-of-line value as it is (the second of a key
    goes in a chunk of its own), a key change whose old key is written again
    with another value, and a delete; after the first window a changed value
    too (its row goes in the window's bulk INSERT)."""
    old, new = 2 + 2 * (step // 100), 10 + 10 * (step // 100)
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET k = k + {step} WHERE id IN (3, 5)")
        c.execute(f"UPDATE {table} SET k = k + 1 WHERE id = 3")
    src.execute(f"UPDATE {table} SET id = {new} WHERE id = {old}")
    src.execute(f"INSERT INTO {table} VALUES ({old}, {step}, repeat(md5('again {step}'), 700))")
    src.execute(f"UPDATE {table} SET k = k + 1 WHERE id = {new}")
    if step > 100:
        src.execute(f"UPDATE {table} SET big = repeat(md5('{step}'), 700) WHERE id = 7")
    src.execute(f"DELETE FROM {table} WHERE id = {11 - step // 100}")


# The three forms a ClickHouse table follows in, and where each reads its rows.
CH_FORMS = {
    "plain": ({}, "{t}"),
    "insert-only": ({"engine": "ReplacingMergeTree(_quarry_ver)"}, "{t} FINAL WHERE _quarry_deleted = 0"),
    "changelog": ({"changelog": True}, "{t}__current"),
}

# The start of each statement of the window's read-back path, per form: the
# read-back, the DELETE of a chunk's keys (a change log deletes none) and the
# INSERT of its rebuilt rows (the first window has no bulk images).
CH_STATEMENTS = {
    "read-back": {"plain": "SELECT multiIf(", "insert-only": "SELECT multiIf(",
                  "changelog": "SELECT `id`, `big` FROM ( SELECT"},
    "delete": {"plain": "DELETE FROM `{t}` WHERE ((", "insert-only": "DELETE FROM `{t}` WHERE (("},
    "insert": {form: "INSERT INTO `{t}` (`id`, `k`, `big`" for form in CH_FORMS},
    "position": {form: "INSERT INTO `_quarry_state`" for form in CH_FORMS},
}

# The moment a window with unchanged out-of-line values is cut short: the
# statement the peer holds and whether it ran first (the run is killed
# then), or refuses.
CH_MASKED_MOMENTS = [
    # The values are read back; the run dies before anything is deleted.
    ("after-the-read-back", "read-back", "after"),
    # The keys are deleted; the values read back exist nowhere else.
    ("after-the-delete", "delete", "after"),
    # The rebuilt rows are on their way and never land.
    ("mid-insert", "insert", "before"),
    # The server refuses the rebuilt rows, as it does out of memory.
    ("insert-refused", "insert", "refused"),
    # Every row of the window went in, its position did not: the replay finds
    # the rows as the window left them, not as they were before it.
    ("before-the-position", "position", "before"),
]
MEMORY_LIMIT = ("Code: 241. DB::Exception: Memory limit (total) exceeded: would use 9.31 GiB (attempt to allocate "
                "chunk of 4194304 bytes), maximum: 9.31 GiB. (MEMORY_LIMIT_EXCEEDED)")


def _pg_masked_rows(src, table: str) -> list[str]:
    with src.connect() as c:
        return [f"{i}\t{k}\t{h}" for i, k, h in
                c.execute(f"SELECT id, k, md5(big) FROM {table} ORDER BY id").fetchall()]


def _ch_masked_rows(peer, db: str, table: str, form: str) -> list[str]:
    rows = CH_FORMS[form][1].format(t=ch_ident(table) if form != "changelog" else ch_ident(table + "__current"))
    return peer.sql(f"SELECT id, k, lower(hex(MD5(big))) FROM {rows} ORDER BY id FORMAT TabSeparated",
                    db).splitlines()


@pytest.mark.parametrize("form,statement,when", [
    (form, statement, when) for form in CH_FORMS for _, statement, when in CH_MASKED_MOMENTS
    if form in CH_STATEMENTS[statement]
], ids=[f"{form}-{moment}" for form in CH_FORMS for moment, statement, _ in CH_MASKED_MOMENTS
        if form in CH_STATEMENTS[statement]])
def test_a_clickhouse_window_that_reads_values_back_cut_short_is_applied_whole_by_the_next_run(
        cdc_src, clickhouse, ch_db, quarry_build_dir, tmp_path, form, statement, when):
    table, src_url = _toasted(cdc_src, "chmask")
    dst = clickhouse.url(db=ch_db)
    opts = {"mode": "log_based", **CH_FORMS[form][0]}

    def run():
        return quarry().transfer(src_url, dst, table, **opts)

    run()
    _masked_changes(cdc_src, table, 100)
    clickhouse.reset()
    fault = {"match": CH_STATEMENTS[statement][form].format(t=table)}
    if when == "refused":
        clickhouse.fault("status", status=500, body=MEMORY_LIMIT, **fault)
        with pytest.raises(Exception, match="MEMORY_LIMIT_EXCEEDED"):
            run()
    else:
        clickhouse.fault("stall", when=when, **fault)
        Run(quarry_build_dir, tmp_path, src_url, dst, table, **opts).killed_when(
            lambda: clickhouse.held() > 0, clickhouse.reset)
    clickhouse.wait_idle()
    clickhouse.sql(CH_LAPSE, ch_db)

    # The next run applies the window whole, and the follow goes on.
    run()
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)
    _masked_changes(cdc_src, table, 200)
    run()
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)



# ---- ClickHouse: a cut-short window replayed in windows of another shape ----

def _working(peer, db: str) -> list[str]:
    return [t for t in peer.sql("SHOW TABLES", db).split() if t.endswith("__quarry_cdc")]


def _reads_both(src, table: str) -> None:
    """Rows 3 and 4 change with their out-of-line values left as they are."""
    src.execute(f"UPDATE {table} SET k = k + 1000 WHERE id IN (3, 4)")


def _filler(src, table: str) -> None:
    """1.2 MB of new rows in one transaction (a window of 1 MiB ends at its
    commit), which also gives row 3 a new out-of-line value: a kept row of
    it from before is out of date once this is applied."""
    with src.connect() as c, c.transaction():
        c.execute(f"INSERT INTO {table} SELECT g, g, repeat(md5('c' || g), 1280) FROM generate_series(101, 130) g")
        c.execute(f"UPDATE {table} SET big = repeat(md5('c3'), 640) WHERE id = 3")


def _big(src, table: str) -> None:
    """1.8 MB of new out-of-line values in one transaction, which also changes
    rows 3 and 5 leaving theirs as they are, and deletes row 4."""
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET big = repeat(md5('b' || id), 960) WHERE id > 10")
        c.execute(f"UPDATE {table} SET k = k + 1 WHERE id IN (3, 5)")
        c.execute(f"DELETE FROM {table} WHERE id = 4")


def _later(src, table: str) -> None:
    src.execute(f"UPDATE {table} SET k = k + 10 WHERE id IN (3, 5, 6)")
    src.execute(f"UPDATE {table} SET big = repeat(md5('d' || id), 960) WHERE id BETWEEN 101 AND 120")


# A transaction of more than a quarter of QUARRY_TX_BUF_BYTES goes in parts;
# a window of QUARRY_CDC_WINDOW_BYTES (1 MiB at least) ends at the first
# commit that fills it.
IN_PARTS = {"QUARRY_TX_BUF_BYTES": str(1 << 20)}
BIG_IN_PARTS = {"QUARRY_TX_BUF_BYTES": str(6 << 20)}
SMALL_WINDOWS = {"QUARRY_CDC_WINDOW_BYTES": str(1 << 20)}

# How the first run is cut short: the statement the peer refuses or holds
# (when the run is killed), and whether it ran first.
CH_CUTS = {
    "refused": ("INSERT INTO `{t}` (", "refused"),
    "killed": ("INSERT INTO `{t}` (", "before"),
    # An insert-only replica's commit of a transaction in parts deletes
    # nothing: its new versions and its tombstones went in.
    "killed-after-the-tombstones": ("INSERT INTO `{t}` (`id`, _quarry_ver", "after"),
}


# The orders of a cut-short first run and the next one: the first run's
# settings and whether it is cut before the filler and the big transaction
# come; the next run's settings and whether its first window goes in parts;
# the settings of the run after it.
CH_REPLAY_ORDERS = {
    "whole-then-parts": ({}, True, IN_PARTS, True, SMALL_WINDOWS),
    "parts-then-whole": (BIG_IN_PARTS, False, SMALL_WINDOWS, False, IN_PARTS),
    "parts-then-smaller-parts": (BIG_IN_PARTS, False, IN_PARTS, True, SMALL_WINDOWS),
}


@pytest.mark.parametrize("order,form,cut", [
    ("whole-then-parts", "plain", "refused"),
    ("whole-then-parts", "plain", "killed"),
    ("whole-then-parts", "insert-only", "refused"),
    ("whole-then-parts", "insert-only", "killed"),
    ("parts-then-whole", "plain", "refused"),
    ("parts-then-whole", "plain", "killed"),
    ("parts-then-whole", "insert-only", "killed-after-the-tombstones"),
    ("parts-then-smaller-parts", "plain", "killed"),
])
def test_a_clickhouse_window_cut_short_is_replayed_right_in_windows_of_another_shape(
        cdc_src, clickhouse, ch_db, quarry_build_dir, tmp_path, monkeypatch, capfd, order, form, cut):
    """A window cut short leaves the rows it read back in its working table;
    the next run cuts its windows otherwise (one window of a transaction in
    parts holding the cut window's changes, or whole windows ending inside
    the cut transaction in parts) and still takes each row from there as it
    was, and each later run equals the source."""
    table = f"shape{uuid.uuid4().hex[:6]}"
    cdc_src.execute(f"CREATE TABLE {table} (id bigint PRIMARY KEY, k int, big text)")
    cdc_src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, g, repeat(md5(g::text), 640) FROM generate_series(1, 40) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    opts = {"mode": "log_based", **CH_FORMS[form][0]}

    def run(env: dict) -> str:
        with monkeypatch.context() as m:
            for k, v in {"QUARRY_DEBUG": "1", **env}.items():
                m.setenv(k, v)
            capfd.readouterr()
            quarry().transfer(src_url, dst, table, **opts)
            return "\n".join(ln for ln in capfd.readouterr().err.splitlines() if ln.startswith(f"[apply] {table} "))

    run({})
    cut_env, cut_early, replay_env, replay_in_parts, later_env = CH_REPLAY_ORDERS[order]
    _reads_both(cdc_src, table)
    if not cut_early:
        _filler(cdc_src, table)
        _big(cdc_src, table)
    match, when = CH_CUTS[cut]
    clickhouse.reset()
    if when == "refused":
        clickhouse.fault("status", status=500, body=MEMORY_LIMIT, match=match.format(t=table))
        with monkeypatch.context() as m:
            for k, v in cut_env.items():
                m.setenv(k, v)
            with pytest.raises(Exception, match="MEMORY_LIMIT_EXCEEDED"):
                quarry().transfer(src_url, dst, table, **opts)
    else:
        clickhouse.fault("stall", when=when, match=match.format(t=table))
        Run(quarry_build_dir, tmp_path, src_url, dst, table, env=cut_env, **opts).killed_when(
            lambda: clickhouse.held() > 0, clickhouse.reset)
    clickhouse.wait_idle()
    clickhouse.sql(CH_LAPSE, ch_db)
    assert _working(clickhouse, ch_db), "the cut-short run left its working table"
    if cut_early:
        _filler(cdc_src, table)
        _big(cdc_src, table)

    # The next run's first window holds the cut window's first changes but
    # is cut otherwise: one window of a transaction in parts, or a whole
    # one that ends before the transaction the first run took in parts.
    applied = run(replay_env)
    first = applied.splitlines()[0]
    assert (" staged=" in first) if replay_in_parts else (" up=" in first and " staged=" not in applied), applied
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)
    assert _working(clickhouse, ch_db) == []

    _later(cdc_src, table)
    run(later_env)
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)
    assert _working(clickhouse, ch_db) == []


def test_a_failed_read_of_a_working_tables_marks_fails_the_run(cdc_src, clickhouse, ch_db, quarry_build_dir,
                                                              tmp_path, monkeypatch):
    """A killed run left the rows its window read back, among them the old
    row of a key change whose old key the window then wrote again. When the
    read of that table's marks fails after the client's retries, the next
    run fails and leaves the table and its position as they were (the member
    table's row under the old key now is the new one, whose value the key
    change would take); a table that is gone, or one of another shape under
    a working table's name, is passed over and left alone."""
    table, src_url = _toasted(cdc_src, "chmarks")
    dst = clickhouse.url(db=ch_db)

    def run():
        return quarry().transfer(src_url, dst, table, mode="log_based")

    def position() -> str:
        return clickhouse.sql("SELECT watermark FROM _quarry_state FINAL WHERE source_id NOT LIKE "
                              "'server-identity:%' FORMAT TabSeparated", ch_db)

    run()
    _masked_changes(cdc_src, table, 100)
    clickhouse.reset()
    clickhouse.fault("stall", when="before", match="INSERT INTO `_quarry_state`")
    Run(quarry_build_dir, tmp_path, src_url, dst, table, mode="log_based").killed_when(
        lambda: clickhouse.held() > 0, clickhouse.reset)
    clickhouse.wait_idle()
    clickhouse.sql(CH_LAPSE, ch_db)
    [left] = _working(clickhouse, ch_db)
    rows, stored = _ch_masked_rows(clickhouse, ch_db, table, "plain"), position()

    # Two more tables under working tables' names (their tokens differ in the last letter).
    token = left[len(table):-len("__quarry_cdc")]
    other, gone = (f"{table}{token[:-1]}{c}__quarry_cdc" for c in [c for c in "abc" if c != token[-1]][:2])
    for name in (other, gone):
        clickhouse.sql(f"CREATE TABLE {ch_ident(name)} (x Int32) ENGINE = MergeTree ORDER BY x", ch_db)

    monkeypatch.setenv("QUARRY_TEST_SLEEP_SCALE", "100")
    clickhouse.fault("status", count=4, status=503, body="", match="SELECT countIf(", contains=left)
    with pytest.raises(RuntimeError) as e:
        run()
    assert f"{table}: reading the marks of the working table {left} that another run left: " in str(e.value)
    assert _ch_masked_rows(clickhouse, ch_db, table, "plain") == rows
    assert position() == stored
    assert left in _working(clickhouse, ch_db)

    clickhouse.reset()
    clickhouse.fault("status", count=1, status=404, match="SELECT countIf(", contains=gone,
                     body=f"Code: 60. DB::Exception: Table {ch_db}.{gone} does not exist. (UNKNOWN_TABLE)")
    run()
    assert _ch_masked_rows(clickhouse, ch_db, table, "plain") == _pg_masked_rows(cdc_src, table)
    assert sorted(_working(clickhouse, ch_db)) == sorted([other, gone])



# ---- ClickHouse: a cut-short window that applied a TRUNCATE of the source ----

def _around_a_truncate(src, table: str) -> set[str]:
    """After 240 rows with out-of-line values (20 KB): rows 1-20 change
    leaving theirs as they are, with 400 KB of new rows in the same
    transaction; 1 MB of new rows in five transactions; a TRUNCATE and 60 new
    rows under old keys with new values (1.2 MB) in one; rows 10-30 change
    leaving theirs as they are. Every row the source held meanwhile, as
    _pg_masked_rows gives it."""
    held = set(_pg_masked_rows(src, table))
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET k = k + 5 WHERE id <= 20")
        c.execute(f"INSERT INTO {table} SELECT g, g, repeat(md5('a' || g), 1280) FROM generate_series(1001, 1010) g")
    held |= set(_pg_masked_rows(src, table))
    for n in range(5):
        src.execute(f"INSERT INTO {table} SELECT g, g, repeat(md5('f' || g), 1280) "
                    f"FROM generate_series({2001 + 5 * n}, {2005 + 5 * n}) g")
    held |= set(_pg_masked_rows(src, table))
    with src.connect() as c, c.transaction():
        c.execute(f"TRUNCATE {table}")
        c.execute(f"INSERT INTO {table} SELECT g, 500 + g, repeat(md5('t' || g), 640) FROM generate_series(1, 60) g")
    held |= set(_pg_masked_rows(src, table))
    src.execute(f"UPDATE {table} SET k = k + 7 WHERE id BETWEEN 10 AND 30")
    return held | set(_pg_masked_rows(src, table))


# A window of 1 MiB ends before the truncate, one of 2 MiB at its commit; a
# transaction buffer of 1 MiB takes the first transaction in parts, one of
# 2 MiB only the truncate's.
WHOLE = {"QUARRY_CDC_WINDOW_BYTES": str(64 << 20)}
TO_THE_TRUNCATE = {"QUARRY_CDC_WINDOW_BYTES": str(2 << 20)}
TRUNCATE_IN_PARTS = {"QUARRY_TX_BUF_BYTES": str(2 << 20)}

# How the first run is cut short: its settings, the statement the peer
# refuses, or holds until the run is killed (after it ran), and a part of it.
TRUNCATE_CUTS = {
    # One window: the truncate, the new rows, then the rows 10-30 rebuilt
    # from the values read back, whose INSERT the server refuses.
    "whole": (WHOLE, "INSERT INTO `{t}` (", "'TabSeparated'", "refused"),
    # The truncate's transaction in parts: at its commit the table is
    # cleared and its new rows go in; the run dies before its position.
    "in-parts": (TRUNCATE_IN_PARTS, "INSERT INTO `{t}` (", " FROM (SELECT ", "after"),
    # A window that ends before the truncate: rows 1-20 rebuilt from the
    # values read back, whose INSERT the server refuses.
    "before-the-truncate": (SMALL_WINDOWS, "INSERT INTO `{t}` (", "'TabSeparated'", "refused"),
    # A change log's one window: its rows all went in, the run dies before
    # its position.
    "changelog-whole": (WHOLE, "INSERT INTO `{t}` (", "`_quarry_op`", "after"),
}



def _cut_at_a_truncate(src, clickhouse, ch_db, quarry_build_dir, tmp_path, monkeypatch, cuts: tuple[str, ...],
                       form: str):
    """A table loaded, the changes around a truncate, and the runs after
    them, each cut short as `cuts` says. Its name, the run of it under
    settings, and every row the source held."""
    table = f"trunc{uuid.uuid4().hex[:6]}"
    src.execute(f"CREATE TABLE {table} (id bigint PRIMARY KEY, k int, big text)")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, g, repeat(md5(g::text), 640) FROM generate_series(1, 240) g")
    src_url, dst = src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    opts = {"mode": "log_based", **CH_FORMS[form][0]}

    def run(env: dict) -> None:
        with monkeypatch.context() as m:
            for k, v in env.items():
                m.setenv(k, v)
            quarry().transfer(src_url, dst, table, **opts)

    run({})
    held = _around_a_truncate(src, table)
    for cut in cuts:
        cut_env, match, contains, when = TRUNCATE_CUTS[cut]
        clickhouse.reset()
        fault = {"match": match.format(t=table), "contains": contains}
        if when == "refused":
            clickhouse.fault("status", status=500, body=MEMORY_LIMIT, **fault)
            with pytest.raises(Exception, match="MEMORY_LIMIT_EXCEEDED"):
                run(cut_env)
        else:
            clickhouse.fault("stall", when=when, **fault)
            Run(quarry_build_dir, tmp_path, src_url, dst, table, env=cut_env, **opts).killed_when(
                lambda: clickhouse.held() > 0, clickhouse.reset)
        clickhouse.wait_idle()
        clickhouse.sql(CH_LAPSE, ch_db)
        assert form == "changelog" or _working(clickhouse, ch_db), "the cut-short run left its working table"
        assert set(_ch_masked_rows(clickhouse, ch_db, table, form)) <= held
    return table, run, held


@pytest.mark.parametrize("cut,replay,form", [
    ("whole", SMALL_WINDOWS, "plain"),
    ("whole", SMALL_WINDOWS, "insert-only"),
    ("whole", IN_PARTS, "plain"),
    ("in-parts", SMALL_WINDOWS, "plain"),
    ("in-parts", SMALL_WINDOWS, "insert-only"),
    ("in-parts", IN_PARTS, "plain"),
], ids=["whole-then-smaller-windows-plain", "whole-then-smaller-windows-insert-only", "whole-then-in-parts-plain",
        "in-parts-then-smaller-windows-plain", "in-parts-then-smaller-windows-insert-only",
        "in-parts-then-in-parts-plain"])
def test_a_replay_that_ends_before_a_truncate_a_cut_run_applied_stores_no_position(
        cdc_src, clickhouse, ch_db, quarry_build_dir, tmp_path, monkeypatch, cut, replay, form):
    """A run cut short after it cleared the table for the source's TRUNCATE
    and wrote the rows after it. The next run's first window (whole, or a
    transaction in parts) ends before the truncate, and its rows 1-20 read
    their out-of-line values back: neither the member table nor the cut
    run's kept rows hold them as they were before the truncate, so the run
    fails naming the table and what to do, its position and the rows as
    they were. A run whose window reaches past the truncate then equals the
    source."""
    table, run, held = _cut_at_a_truncate(cdc_src, clickhouse, ch_db, quarry_build_dir, tmp_path, monkeypatch, (cut,),
                                          form)

    def position() -> str:
        return clickhouse.sql("SELECT watermark FROM _quarry_state FINAL WHERE source_id NOT LIKE "
                              "'server-identity:%' FORMAT TabSeparated", ch_db)

    stored, rows = position(), _ch_masked_rows(clickhouse, ch_db, table, form)
    with pytest.raises(RuntimeError) as e:
        run(replay)
    assert str(e.value) == (
        f"transfer: log_based: {table}: a change before a TRUNCATE of the source reads values back, but a run cut short has "
        "cleared the table for that truncate since, and no copy of the row from before it is kept — run again "
        "with a QUARRY_CDC_WINDOW_BYTES large enough for one window to reach past the truncate, and a "
        "QUARRY_TX_BUF_BYTES large enough that no transaction before it goes in parts")
    assert position() == stored
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == rows

    run(WHOLE)
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)
    assert _working(clickhouse, ch_db) == []


@pytest.mark.parametrize("cuts,replay,form", [
    (("whole",), TO_THE_TRUNCATE, "plain"),
    (("in-parts",), TO_THE_TRUNCATE, "plain"),
    (("in-parts",), TO_THE_TRUNCATE, "insert-only"),
    (("before-the-truncate",), WHOLE, "plain"),
    (("before-the-truncate",), WHOLE, "insert-only"),
    (("before-the-truncate", "in-parts"), SMALL_WINDOWS, "plain"),
    (("changelog-whole",), SMALL_WINDOWS, "changelog"),
], ids=["whole-then-to-the-truncate-plain", "in-parts-then-to-the-truncate-plain",
        "in-parts-then-to-the-truncate-insert-only", "before-the-truncate-then-whole-plain",
        "before-the-truncate-then-whole-insert-only", "before-the-truncate-and-in-parts-then-smaller-windows-plain",
        "changelog-whole-then-smaller-windows"])
def test_a_replay_around_a_truncate_a_cut_run_applied_equals_the_source(
        cdc_src, clickhouse, ch_db, quarry_build_dir, tmp_path, monkeypatch, cuts, replay, form):
    """A window that holds the truncate reads back only what it wrote after
    it, never a row another run kept from before it (a cut run whose window
    ended before the truncate); the window after it takes the rows a cut run
    kept after the truncate. A window that ends before a truncate that a cut
    run applied takes its rows from a working table that kept them from
    before it. A change log reads back only rows it holds from before each
    window, so it replays in smaller windows past such a cut as well."""
    table, run, _ = _cut_at_a_truncate(cdc_src, clickhouse, ch_db, quarry_build_dir, tmp_path, monkeypatch, cuts,
                                       form)
    run(replay)
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)
    assert _working(clickhouse, ch_db) == []
