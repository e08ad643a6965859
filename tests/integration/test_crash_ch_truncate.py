"""A ClickHouse follow cut short (killed, or refused) after it cleared the
table for a TRUNCATE of the source: a replay whose window ends before the
truncate and must read values back stores no position and says what to do;
a replay around the truncate, in windows of any shape, equals the source.
The runs and their kills: support/fixtures_crash.py."""
from __future__ import annotations

import uuid

import pytest

from support.fixtures_crash import (CH_FORMS, CH_LAPSE, IN_PARTS, MEMORY_LIMIT, SMALL_WINDOWS, Run,
                                   _ch_masked_rows, _pg_masked_rows, _working, quarry)
from support.fixtures_log_based import POSITION_ROW, source_let_go


# Each test's replication slots go with it.
pytestmark = pytest.mark.usefixtures("cdc_slots_dropped")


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
        source_let_go(src)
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
                              f"'server-identity:%' AND {POSITION_ROW} FORMAT TabSeparated", ch_db)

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
