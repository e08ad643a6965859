"""kill -9 of a BigQuery bulk load, replace and append, at each moment of its
load and its copy: a reader finds the table as it was or whole; the killed
run's working tables stay and the next run's refusal names them, and once
they are removed, as the README says, the next run converges. The runs and
their kills: support/fixtures_crash.py."""
from __future__ import annotations

import pytest

from support.fixtures_bq_dst import dataset_url, reset
from support.fixtures_crash import (BQ_DS, OLD_ROWS, Run, _add, _added, _bq_held, _bq_working, _change, _src,
                                   _want, quarry)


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


@pytest.mark.parametrize("mode,method,path,body,skip,when,reader", [c[1:] for c in BQ_BULK_KILLS],
                         ids=[c[0] for c in BQ_BULK_KILLS])
def test_a_bigquery_bulk_run_killed_is_whole_and_the_next_run_converges_once_its_leftovers_go(
        crash_pgdb, bq_peer, quarry_build_dir, tmp_path, mode, method, path, body, skip, when, reader):
    from support.fixtures_bq_dst import set_faults

    reset(bq_peer, BQ_DS)
    url = dataset_url(bq_peer, BQ_DS)
    kw = {"parallel": 3, "mode": mode, **({"cursor": "id"} if mode == "append" else {})}
    want = _want if mode == "replace" else _added

    def rows() -> list[tuple]:
        return sorted(bq_peer.fetch(f'SELECT id, v FROM "{BQ_DS}"."t"'))

    assert quarry().transfer(_src(crash_pgdb), url, "t", **kw)[0] == OLD_ROWS
    (_change if mode == "replace" else _add)(crash_pgdb)
    set_faults(bq_peer, faults=[{"method": method, "contains": path, "body_contains": body, "skip": skip,
                                 "when": when, "hold": True, "times": 99}])
    Run(quarry_build_dir, tmp_path, _src(crash_pgdb), url, "t", **kw).killed_when(
        lambda: _bq_held(bq_peer) > 0, lambda: bq_peer.handle("POST", "/_peer/reset", b"", ""))
    assert rows() == want(reader)

    # The refusal names every working table the killed run left.
    leftovers = _bq_working(bq_peer)
    assert leftovers
    with pytest.raises(quarry().LockedError) as refused:
        quarry().transfer(_src(crash_pgdb), url, "t", **kw)
    assert "If that run is dead rather than slow, remove " in str(refused.value)
    assert all(name in str(refused.value) for name in leftovers), (leftovers, str(refused.value))
    for name in leftovers:
        bq_peer.handle("DELETE", f"/bigquery/v2/projects/{bq_peer.project}/datasets/{BQ_DS}/tables/{name}", b"",
                       "Bearer " + next(iter(bq_peer.oauth.issued)))
    quarry().transfer(_src(crash_pgdb), url, "t", **kw)
    # Whole, each row once: an append whose rows went in without its state
    # row resumes past them.
    assert rows() == want("new")
    assert _bq_working(bq_peer) == []
