"""kill -9 of a change-log follow (changelog=True) into ClickHouse and into
BigQuery, before a window's first row, mid-window and during its commit:
the log holds the window whole or not at all, a call while the killed run's
claim holds names every object that run left, and once the claim lapses the
log holds every change once. The runs and their kills: support/fixtures_crash.py."""
from __future__ import annotations

import uuid
from typing import Callable

import pytest

from support.clickhouse import ch_ident
from support.fixtures_bq_dst import dataset_url, reset
from support.fixtures_crash import CH_LAPSE, Run, _bq_held, _bq_working, quarry
from support.fixtures_log_based import source_let_go


# Each test's replication slots go with it.
pytestmark = pytest.mark.usefixtures("cdc_slots_dropped")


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
    source_let_go(cdc_src)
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
    source_let_go(cdc_src)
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
