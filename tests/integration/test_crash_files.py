"""kill -9 of a load into S3 or Cloud Storage (the `files` fixture runs each
case on both) at each moment of its load and its publication: a reader
following the manifest finds one table whole, and the next run finishes the
killed run's publication, undoes it, or collects the killed run's lapsed
marker, and converges. The runs and their kills: support/fixtures_crash.py."""
from __future__ import annotations

import csv
import gzip
import io
import json
import time

import pytest

from support.fixtures_crash import NEW_ROWS, OLD_ROWS, Run, _change, _lapsed_and_collected, _src, _want, quarry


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
        crash_pgdb, files, quarry_build_dir, tmp_path, capfd, step, skip, times, when, reader, settles):
    folder = "crash/t/"

    def run():
        return quarry().transfer(_src(crash_pgdb), files.url("crash/"), "t", parallel=3)

    assert run()[0] == OLD_ROWS
    # Several lanes and parts, so that a kill between two of them has one
    # done and one to come.
    assert len(files.manifest_parts(folder)) >= 2
    _change(crash_pgdb)

    files.hold(step, folder, skip, when, times)
    killed = Run(quarry_build_dir, tmp_path, _src(crash_pgdb), files.url("crash/", held=True), "t", parallel=3)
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


def test_a_kill_after_the_compose_of_a_csv_object_is_finished_by_the_next_run(crash_pgdb, gcs, quarry_build_dir,
                                                                             tmp_path, capfd):
    """Cloud Storage's one-object form: the compose is its own switch; the
    run killed once it was done leaves the new object, which the next run
    keeps, removing what the killed run left."""
    from support.fixtures_files import GcsFiles

    files = GcsFiles(gcs)
    url = files.url("crash/", fmt="csv")
    assert quarry().transfer(_src(crash_pgdb), url, "t", parallel=3)[0] == OLD_ROWS
    _change(crash_pgdb)
    files.hold("compose", "crash/t/", 0, "after")
    Run(quarry_build_dir, tmp_path, _src(crash_pgdb), url, "t", parallel=3).killed_when(lambda: files.held() > 0,
                                                                                files.reset)
    assert _csv_rows(files, "crash/t.csv.gz") == _want("new")
    assert files.keys("crash/t__quarry_staging/"), "the killed run left its staged objects"

    capfd.readouterr()
    assert quarry().transfer(_src(crash_pgdb), url, "t", parallel=3)[0] == NEW_ROWS
    assert "crash/t: finished the publication of run _" in capfd.readouterr().err
    assert _csv_rows(files, "crash/t.csv.gz") == _want("new")
    assert files.keys() == ["crash/t.csv.gz"]


def test_a_cut_short_publication_whose_staged_objects_are_gone_is_undone(crash_pgdb, files, quarry_build_dir, tmp_path,
                                                                         capfd):
    """A run killed while its own undoing had removed its staged objects but
    not yet its record: the next run cannot finish that publication, so it
    removes the parts the record had copied and keeps the table as it was
    until its own publication."""
    folder = "crash/t/"
    assert quarry().transfer(_src(crash_pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    _change(crash_pgdb)
    files.hold("copy", folder, 1, "before")
    Run(quarry_build_dir, tmp_path, _src(crash_pgdb), files.url("crash/", held=True), "t",
        parallel=3).killed_when(lambda: files.held() > 0, files.reset)
    copied = [k for k in files.keys(folder) if k not in files.manifest_parts(folder) and "part-" in k]
    assert copied, "the killed run copied one part"
    staged = [k for k in files.keys("crash/t__quarry_staging/") if k.endswith(".parquet")]
    files.remove(staged)

    capfd.readouterr()
    assert quarry().transfer(_src(crash_pgdb), files.url("crash/"), "t", parallel=3)[0] == NEW_ROWS
    assert "crash/t: undid the publication (its staged objects are gone) of run _" in capfd.readouterr().err
    # The part it had copied went: every part the folder lists is one the
    # manifest names.
    _whole(files, folder, _want("new"))


def test_a_run_whose_manifest_another_wrote_meanwhile_publishes_nothing(crash_pgdb, files):
    """The manifest is written only while it is the one read before the
    copies: a run that lost track (stopped, then woken after another run
    published) cannot put its table back over the later one."""
    import threading

    folder = "crash/t/"
    assert quarry().transfer(_src(crash_pgdb), files.url("crash/"), "t", parallel=3)[0] == OLD_ROWS
    old_parts = files.manifest_parts(folder)
    _change(crash_pgdb)
    files.hold("manifest", folder, 0, "before")
    outcome: list = []

    def run() -> None:
        try:
            outcome.append(quarry().transfer(_src(crash_pgdb), files.url("crash/", held=True), "t", parallel=3))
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
