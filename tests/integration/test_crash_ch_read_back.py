"""kill -9 (or a refusal) of a ClickHouse follow whose window reads unchanged
out-of-line values back from the table: the next run applies the window
whole, also when it cuts its windows otherwise than the cut-short run did,
taking each row it reads back from the working table that run left; a failed
read of that table's marks fails the run and leaves the table and its
position as they were. The runs and their kills: support/fixtures_crash.py."""
from __future__ import annotations

import uuid

import pytest

from support.clickhouse import ch_ident
from support.fixtures_crash import (BIG_IN_PARTS, CH_FORMS, CH_LAPSE, IN_PARTS, MEMORY_LIMIT, SMALL_WINDOWS, Run,
                                   _ch_masked_rows, _pg_masked_rows, _working, quarry)
from support.fixtures_log_based import POSITION_ROW, source_let_go


# Each test's replication slots go with it.
pytestmark = pytest.mark.usefixtures("cdc_slots_dropped")


# ---- a window that reads unchanged out-of-line values back ----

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
    source_let_go(cdc_src)
    clickhouse.sql(CH_LAPSE, ch_db)

    # The next run applies the window whole, and the follow goes on.
    run()
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)
    _masked_changes(cdc_src, table, 200)
    run()
    assert _ch_masked_rows(clickhouse, ch_db, table, form) == _pg_masked_rows(cdc_src, table)


# ---- a cut-short window replayed in windows of another shape ----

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
    source_let_go(cdc_src)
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
                              f"'server-identity:%' AND {POSITION_ROW} FORMAT TabSeparated", ch_db)

    run()
    _masked_changes(cdc_src, table, 100)
    clickhouse.reset()
    clickhouse.fault("stall", when="before", match="INSERT INTO `_quarry_state`")
    Run(quarry_build_dir, tmp_path, src_url, dst, table, mode="log_based").killed_when(
        lambda: clickhouse.held() > 0, clickhouse.reset)
    clickhouse.wait_idle()
    source_let_go(cdc_src)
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
