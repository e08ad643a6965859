"""The Cloud Storage destination's run guard against the local Cloud Storage
peer, through gcs_probe: the markers, the reading of a staging folder, the
refusals of names it does not own, and a run refused by another run's marker."""
from __future__ import annotations

import os
import subprocess

import pytest

from support.gcs import BUCKET

FOLDER = "exports/orders__quarry_staging/"
R1 = "_0s44we8rkhsi3v9"
R2 = "_0s44we9rkhsi3va"


@pytest.fixture
def guard(quarry_build_dir, gcs):
    binary = quarry_build_dir / "gcs_probe"
    if not binary.exists():
        pytest.skip("gcs_probe not built")

    def run(*actions) -> list[str]:
        res = subprocess.run([str(binary), gcs.url("exports/"), "--guard", FOLDER, *actions], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ))
        return res.stdout.splitlines()

    return run


def test_markers_and_the_staging_folder_listing(guard, gcs):
    assert guard("--guard-marker", "orders" + R1 + "__quarry_lock", "--guard-marker", "orders" + R2 + "__quarry_lock") \
        == [f"label gcs://{BUCKET}/exports/t", "ok", "ok"]
    gcs.put(FOLDER + R1 + "/part-00000.parquet", b"x")
    gcs.put(FOLDER + R1 + "/part-00001.parquet", b"x")
    # Not a run's: a sub-folder and a marker that are no run token.
    gcs.put(FOLDER + "tmp/x", b"x")
    gcs.put(FOLDER + "__quarry_lock/short", b"")
    assert gcs.objects()[FOLDER + "__quarry_lock/" + R1] == b""
    assert sorted(guard("--guard-list", "orders")[1:]) == sorted([
        f"listed orders{R1}__quarry_staging | the objects under gcs://{BUCKET}/{FOLDER}{R1}/",
        f"listed orders{R1}__quarry_lock | {FOLDER}__quarry_lock/{R1}",
        f"listed orders{R2}__quarry_lock | {FOLDER}__quarry_lock/{R2}",
    ])
    # A marker by its lock name, an object by its full name; one already gone counts as dropped.
    assert guard("--guard-drop", "orders" + R2 + "__quarry_lock", "--guard-drop", FOLDER + "tmp/x",
                 "--guard-drop", FOLDER + "tmp/x")[1:] == ["ok", "ok", "ok"]
    assert FOLDER + "__quarry_lock/" + R2 not in gcs.objects()


def test_names_it_does_not_own_are_refused(guard, gcs):
    short = "x" * 15 + "__quarry_lock"
    run_folder = "orders" + R1 + "__quarry_staging"
    assert guard("--guard-marker", short)[1:] == [f"error Transfer gcs: {short} is not a lock name"]
    assert guard("--guard-drop", run_folder)[1:] == [f"error Transfer gcs: cannot drop {run_folder}"]
    assert guard("--guard-drop", "elsewhere/x")[1:] == ["error Transfer gcs: cannot drop elsewhere/x"]
    assert gcs.objects() == {}


def test_a_run_is_refused_while_another_runs_marker_stands(guard, gcs):
    assert guard("--guard-run", "orders", R2)[1:] == ["ok"]
    assert gcs.objects() == {}  # the run's own marker was given back
    gcs.put(FOLDER + "__quarry_lock/" + R1, b"")
    out = guard("--guard-run", "orders", R2)[1:]
    assert len(out) == 1 and out[0].startswith("error Locked ")
    assert f"{FOLDER}__quarry_lock/{R1}" in out[0]
    assert sorted(gcs.objects()) == [FOLDER + "__quarry_lock/" + R1]
