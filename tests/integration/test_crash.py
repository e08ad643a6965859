"""kill -9 at chosen moments of a run, per destination: what a reader sees
right after, and what the next run does without any hand repair.

The run goes in a process of its own, and the peer holds one request of the
moment under test unanswered (not yet done, or done with its answer lost)
until the kill has landed: the moment is exact, whatever the machine's load.
Each destination has its table of moments."""
from __future__ import annotations

import csv
import gzip
import io
import os
import signal
import subprocess
import sys

import pytest

from support.fixtures_files import wait_held

DB = "crash_src"
OLD_ROWS = 30000
NEW_ROWS = 35000

# The file destinations' publication (S3 and Cloud Storage): the step whose
# request is held, how many such requests pass first, whether the held one
# was done, and which table a reader finds then.
FILE_KILLS = [
    # The record is written; no object of the table's folder has changed.
    ("before-first-copy", "copy", 0, "before", "old"),
    # One part copied to its new name, the manifest untouched.
    ("mid-copy", "copy", 1, "before", "old"),
    # The manifest names the new parts; its answer is lost.
    ("at-switch", "manifest", 0, "after", "new"),
    # The new table stands; one of the earlier run's parts is gone, others stay.
    ("mid-stale-delete", "stale", 1, "after", "new"),
]

RUN = """
import sys
import _quarry
_quarry.transfer(sys.argv[1], sys.argv[2], "t", parallel=3)
"""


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


def _rows(table) -> list[tuple]:
    return sorted(zip(table.column("id").to_pylist(), table.column("v").to_pylist()))


def _killed(quarry_build_dir, tmp_path, files, src: str, dst: str) -> None:
    """The run, killed while the peer holds the request `files.hold` chose."""
    script = tmp_path / "run.py"
    script.write_text(RUN)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(quarry_build_dir), *sys.path])}
    proc = subprocess.Popen([sys.executable, str(script), src, dst], env=env, stderr=subprocess.PIPE)
    try:
        wait_held(files, proc)
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.wait()
        files.release()
        proc.stderr.close()
    assert proc.returncode == -signal.SIGKILL


def _whole(files, folder: str, rows: list[tuple]) -> None:
    """The table a reader reads is `rows`, its listed parts those its
    manifest names, and no run left anything behind."""
    assert _rows(files.table(folder)) == rows
    parts = [k for k in files.keys(folder) if k.rsplit("/", 1)[1].startswith("part-")]
    assert parts == files.manifest_parts(folder)
    assert files.keys(folder.rstrip("/") + "__quarry_staging/") == []
    assert files.open_uploads() == []


@pytest.mark.parametrize("step,skip,when,reader", [c[1:] for c in FILE_KILLS], ids=[c[0] for c in FILE_KILLS])
def test_a_kill_during_publication_leaves_a_whole_table_and_the_next_run_repairs_it(
        pgdb, files, quarry_build_dir, tmp_path, capfd, step, skip, when, reader):
    import _quarry

    folder = "crash/t/"
    assert _quarry.transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    # Several parts, so that a kill between two copies or two deletions has
    # one done and one to come.
    assert len(files.manifest_parts(folder)) >= 2
    _change(pgdb)

    files.hold(step, folder, skip, when)
    _killed(quarry_build_dir, tmp_path, files, _src(pgdb), files.url("crash/", held=True))
    # A reader that follows the manifest finds one table whole, never a mix.
    assert _rows(files.table(folder)) == _want(reader)

    capfd.readouterr()
    assert _quarry.transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == NEW_ROWS
    note = capfd.readouterr().err
    assert f"{files.name}://" in note and "crash/t: finished the publication of run _" in note, note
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
    import _quarry

    from support.fixtures_files import GcsFiles

    files = GcsFiles(gcs)
    url = files.url("crash/", fmt="csv")
    assert _quarry.transfer(_src(pgdb), url, "t", parallel=3)[0] == OLD_ROWS
    _change(pgdb)
    files.hold("compose", "crash/t/", 0, "after")
    _killed(quarry_build_dir, tmp_path, files, _src(pgdb), url)
    assert _csv_rows(files, "crash/t.csv.gz") == _want("new")
    assert files.keys("crash/t__quarry_staging/"), "the killed run left its staged objects"

    capfd.readouterr()
    assert _quarry.transfer(_src(pgdb), url, "t", parallel=3)[0] == NEW_ROWS
    assert "crash/t: finished the publication of run _" in capfd.readouterr().err
    assert _csv_rows(files, "crash/t.csv.gz") == _want("new")
    assert files.keys() == ["crash/t.csv.gz"]


def test_a_cut_short_publication_whose_staged_objects_are_gone_is_undone(pgdb, files, quarry_build_dir, tmp_path,
                                                                         capfd):
    """A run killed while its own undoing had removed its staged objects but
    not yet its record: the next run cannot finish that publication, so it
    removes the parts the record had copied and keeps the table as it was
    until its own publication."""
    import _quarry

    folder = "crash/t/"
    assert _quarry.transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    _change(pgdb)
    files.hold("copy", folder, 1, "before")
    _killed(quarry_build_dir, tmp_path, files, _src(pgdb), files.url("crash/", held=True))
    copied = [k for k in files.keys(folder) if k not in files.manifest_parts(folder) and "part-" in k]
    assert copied, "the killed run copied one part"
    staged = [k for k in files.keys("crash/t__quarry_staging/") if k.endswith(".parquet")]
    files.remove(staged)

    capfd.readouterr()
    assert _quarry.transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == NEW_ROWS
    assert "crash/t: undid the publication (its staged objects are gone) of run _" in capfd.readouterr().err
    # The part it had copied went: every part the folder lists is one the
    # manifest names.
    _whole(files, folder, _want("new"))


def test_a_run_whose_manifest_another_wrote_meanwhile_publishes_nothing(pgdb, files):
    """The manifest is written only while it is the one read before the
    copies: a run that lost track (stopped, then woken after another run
    published) cannot put its table back over the later one."""
    import json
    import threading
    import time

    import _quarry

    folder = "crash/t/"
    assert _quarry.transfer(_src(pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    old_parts = files.manifest_parts(folder)
    _change(pgdb)
    files.hold("manifest", folder, 0, "before")
    outcome: list = []

    def run() -> None:
        try:
            outcome.append(_quarry.transfer(_src(pgdb), files.url("crash/", held=True), "t", parallel=3))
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
    assert isinstance(outcome[0], _quarry.LockedError), outcome
    assert str(outcome[0]).endswith("crash/t: another run published the table while this run copied its parts — "
                                    "this run's rows were not published")
    assert files.manifest_parts(folder) == old_parts
    # Its copies, plan and staged objects went with it.
    _whole(files, folder, _want("old"))
