"""Change capture from PostgreSQL and MariaDB into the local ClickHouse peer
through the module: a bootstrap, then follows of every kind of change; after
each step the followed table must equal a fresh full load of the same source
rows into another ClickHouse database, value for value as the peer's own SQL
prints them. Insert-only replicas (ReplacingMergeTree with versions and
tombstones) are read through FINAL without their tombstones."""
from __future__ import annotations

import itertools
import time

import pytest

from support.clickhouse import ch_ident, ch_str
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW

_seq = itertools.count()


def ch_rows(peer, db: str, table: str) -> list[str]:
    """The table's rows as the peer prints them, ordered; an insert-only replica read
    through FINAL, its tombstones and its version columns left out."""
    cols = [c for c in peer.sql(f"SELECT name FROM system.columns WHERE database = '{ch_str(db)}' AND "
                                f"table = '{ch_str(table)}' ORDER BY position FORMAT TabSeparatedRaw", db).splitlines()
            if c]
    listed = ", ".join(ch_ident(c) for c in cols if not c.startswith("_quarry_"))
    if "_quarry_deleted" in cols:
        sql = f"SELECT {listed} FROM {ch_ident(table)} FINAL WHERE _quarry_deleted = 0 ORDER BY 1, 2"
    else:
        sql = f"SELECT {listed} FROM {ch_ident(table)} ORDER BY 1, 2"
    return peer.sql(sql + " FORMAT TabSeparated", db).splitlines()


def watermark(peer, db: str, table: str) -> int:
    return int(peer.sql(f"SELECT watermark FROM _quarry_state FINAL WHERE dest_table = '{ch_str(table)}' "
                        f"AND source_id NOT LIKE 'server-identity:%' AND {POSITION_ROW} FORMAT TabSeparated",
                        db).strip())


def same_as_fresh_load(peer, src_url: str, db: str, table: str) -> list[str]:
    """Asserts the followed table equals a full load of the source into a database of its own."""
    fresh = f"{db}_fresh"
    peer.sql(f"DROP DATABASE IF EXISTS {ch_ident(fresh)}", "default")
    peer.create_database(fresh)
    quarry().transfer(src_url, peer.url(db=fresh), table)
    followed, loaded = ch_rows(peer, db, table), ch_rows(peer, fresh, table)
    assert followed == loaded
    return followed


TYPES = ("id int PRIMARY KEY, t text, v varchar(20), n numeric(12,3), big bigint, f float8, "
         "flag boolean, d date, ts timestamp(6), tz timestamptz, b bytea, j jsonb, toasted text")


@pytest.mark.parametrize("engine, env", [
    (None, {}),
    (None, {"QUARRY_PATCH_DELETE": "0"}),
    (None, {"QUARRY_PG_BINARY": "0"}),
    ("ReplacingMergeTree(_quarry_ver)", {}),
    ("ReplacingMergeTree(_quarry_ver)", {"QUARRY_PG_BINARY": "0"}),
], ids=["replica", "plain-deletes", "text-stream", "insert-only", "insert-only-text"])
def test_pg_followed_table_equals_a_fresh_full_load(cdc_src, clickhouse, ch_db, monkeypatch, engine, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    src = cdc_src
    table = f"typed{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({TYPES})")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'text ' || g, 'v' || g, g * 1.125, g::bigint * 1000000007, g / 3.0, "
                "g % 2 = 0, date '2024-02-29' + g, timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', decode(md5(g::text), 'hex'), "
                "jsonb_build_object('k', g), repeat('x', 3000) || g FROM generate_series(1, 20) g")
    src_url = src.url(sslmode="disable")
    dst = clickhouse.url(db=ch_db)
    opts = {"engine": engine} if engine else {}
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    booted = watermark(clickhouse, ch_db, table)
    assert len(same_as_fresh_load(clickhouse, src_url, ch_db, table)) == 20

    # Every kind of change, values with quotes, backslashes and tabs, NULLs, a
    # key change, a key deleted and written again, and updates that leave the
    # TOASTed column unchanged (before and after other changes of their key).
    src.execute(f"INSERT INTO {table} (id, t, v, b, flag) VALUES (100, e'it''s a \\\\ back\\tslash', NULL, "
                "'\\x00ff', NULL), (101, NULL, 'x', NULL, true)")
    src.execute(f"UPDATE {table} SET v = 'changed', n = -0.5 WHERE id % 3 = 0")
    src.execute(f"UPDATE {table} SET id = 200 WHERE id = 5")
    src.execute(f"DELETE FROM {table} WHERE id IN (7, 8)")
    src.execute(f"DELETE FROM {table} WHERE id = 10")
    src.execute(f"INSERT INTO {table} (id, t) VALUES (10, 'again')")
    src.execute(f"UPDATE {table} SET tz = NULL, j = '{{\"a\": [1, null]}}' WHERE id = 2")
    src.execute(f"UPDATE {table} SET t = 'masked ' || id WHERE id IN (11, 12)")
    src.execute(f"UPDATE {table} SET t = 'masked twice' WHERE id = 12")
    src.execute(f"UPDATE {table} SET id = 300, v = 'moved' WHERE id = 13")
    src.execute(f"DELETE FROM {table} WHERE id = 11")
    src.execute(f"UPDATE {table} SET toasted = repeat('n', 3000), v = 'full' WHERE id = 17")
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    assert watermark(clickhouse, ch_db, table) > booted  # followed, not loaded again
    rows = same_as_fresh_load(clickhouse, src_url, ch_db, table)
    assert len(rows) == 20 + 2 - 2 - 1
    if engine:
        # The deletes of the window are tombstones at its position.
        tomb = clickhouse.sql(f"SELECT id, _quarry_ver FROM {ch_ident(table)} WHERE _quarry_deleted = 1 "
                              "ORDER BY id FORMAT TabSeparated", ch_db).split()
        assert tomb[0::2] == ["7", "8"]
        assert set(tomb[1::2]) == {str(watermark(clickhouse, ch_db, table))}

    # Only unchanged-TOAST updates: the residue path reads the value back (of
    # 17, the version the last window wrote, not the one loaded first).
    src.execute(f"UPDATE {table} SET t = 'toast kept' WHERE id BETWEEN 14 AND 17")
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    same_as_fresh_load(clickhouse, src_url, ch_db, table)

    # A TRUNCATE and new rows after it, in one window.
    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} (id, t, toasted) VALUES (1, 'after', repeat('y', 3000))")
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    assert same_as_fresh_load(clickhouse, src_url, ch_db, table)[0].startswith("1\tafter")


def test_an_empty_source_table_bootstraps_and_then_follows(cdc_src, clickhouse, ch_db):
    table = f"empty{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (a int, b text, v text, PRIMARY KEY (b, a))")
    src_url = cdc_src.url(sslmode="disable")
    dst = clickhouse.url(db=ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert ch_rows(clickhouse, ch_db, table) == []
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'k' || (g % 3), 'v' FROM generate_series(1, 9) g")
    cdc_src.execute(f"UPDATE {table} SET v = 'w' WHERE a < 4")
    cdc_src.execute(f"DELETE FROM {table} WHERE a = 9")
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert len(same_as_fresh_load(clickhouse, src_url, ch_db, table)) == 8


@pytest.mark.parametrize("engine", [None, "ReplacingMergeTree(_quarry_ver)"], ids=["replica", "insert-only"])
def test_mariadb_followed_table_with_a_reordered_composite_key(my_src, clickhouse, ch_db, engine):
    table = f"my{next(_seq)}"
    my_src.execute(f"CREATE TABLE {table} (a INT NOT NULL, b VARCHAR(20) NOT NULL, v VARCHAR(40), "
                   "n DECIMAL(10,2) NULL, ts DATETIME(3) NULL, body TEXT, PRIMARY KEY (b, a))")
    my_src.execute(f"INSERT INTO {table} SELECT seq, CONCAT('k', seq % 3), CONCAT('r', seq), seq / 4, "
                   "'2024-01-01 10:00:00.125' + INTERVAL seq MINUTE, REPEAT('z', 5000) FROM seq_1_to_30")
    src_url, dst = my_src.url(), clickhouse.url(db=ch_db)
    opts = {"engine": engine} if engine else {}
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    assert len(same_as_fresh_load(clickhouse, src_url, ch_db, table)) == 30

    my_src.execute(f"INSERT INTO {table} (a, b, v, n) VALUES (100, 'it''s\\ta', NULL, -1.5), (101, 'k1', 'x', NULL)")
    my_src.execute(f"UPDATE {table} SET v = 'changed', n = n + 1 WHERE a % 4 = 0")
    my_src.execute(f"UPDATE {table} SET b = 'moved' WHERE a = 5")
    my_src.execute(f"UPDATE {table} SET a = 500 WHERE a = 6")
    my_src.execute(f"DELETE FROM {table} WHERE a IN (7, 9)")
    my_src.execute(f"DELETE FROM {table} WHERE a = 10")
    my_src.execute(f"INSERT INTO {table} (a, b, v) VALUES (10, 'k1', 'again')")
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    assert len(same_as_fresh_load(clickhouse, src_url, ch_db, table)) == 30 + 2 - 2

    my_src.execute(f"TRUNCATE {table}")
    my_src.execute(f"INSERT INTO {table} (a, b, v) VALUES (1, 'k0', 'after')")
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    assert len(same_as_fresh_load(clickhouse, src_url, ch_db, table)) == 1


def _changelog_target(src, peer, db, table, run):
    peer.sql(f"CREATE TABLE {ch_ident(table)} (id Int32, _quarry_op String) ENGINE = MergeTree ORDER BY id", db)


def _cursor_state(src, peer, db, table, run):
    run()
    peer.sql("INSERT INTO _quarry_state (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) "
             "SELECT dest_table, source_id, 'id', '5', 'incremental', 0, synced_at + 1 FROM _quarry_state FINAL "
             f"WHERE dest_table = '{ch_str(table)}'", db)


def _masked_row_gone(src, peer, db, table, run):
    run()
    peer.sql(f"DELETE FROM {ch_ident(table)} WHERE id = 2", db)
    src.execute(f"UPDATE {table} SET v = 'masked' WHERE id = 2")


@pytest.mark.parametrize("prepare, kind, text", [
    (_changelog_target, ValueError,
     "log_based: ClickHouse target {t} is a CHANGELOG (it has an _quarry_op column) but this run asked for a replica "
     "— pass changelog=True, or point at a different dest_table"),
    (_cursor_state, ValueError, "log_based: {t} is managed by mode='incremental'"),
    (_masked_row_gone, RuntimeError,
     "log_based: masked update for a row missing at the destination — window replay out of order?"),
], ids=["changelog-target", "cursor-state", "masked-row-gone"])
def test_refusals(cdc_src, clickhouse, ch_db, prepare, kind, text):
    table = f"bad{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, toasted text)")
    cdc_src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'v', repeat('x', 3000) FROM generate_series(1, 3) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)

    def run():
        return quarry().transfer(src_url, dst, table, mode="log_based")

    prepare(cdc_src, clickhouse, ch_db, table, run)
    before = clickhouse.sql("SELECT watermark FROM _quarry_state FINAL ORDER BY source_id FORMAT TabSeparated", ch_db) \
        if "_quarry_state" in clickhouse.sql("SHOW TABLES", ch_db).split() else ""
    with pytest.raises(kind) as e:
        run()
    assert text.format(t=table) in str(e.value)
    if before:  # the position stays where it was
        state = "SELECT watermark FROM _quarry_state FINAL ORDER BY source_id FORMAT TabSeparated"
        assert clickhouse.sql(state, ch_db) == before


def test_debug_prints_the_apply_line(cdc_src, clickhouse, ch_db, monkeypatch, capfd):
    table = f"dbg{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    cdc_src.execute(f"DELETE FROM {table} WHERE id = 2")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, dst, table, mode="log_based")
    lines = [ln for ln in capfd.readouterr().err.splitlines() if ln.startswith("[apply] ")]
    assert len(lines) == 1
    assert lines[0].startswith(f"[apply] {table} up=1 del=1 res=0 trunc=")
    assert "ms total=" in lines[0]


@pytest.mark.parametrize("env, form", [({}, "RowBinary"), ({"QUARRY_PG_BINARY": "0"}, "TabSeparated")],
                         ids=["default", "text-asked"])
def test_the_change_stream_is_binary_unless_told_otherwise(cdc_src, clickhouse, ch_db, monkeypatch, env, form):
    """A ClickHouse destination takes binary values by default, so its rows go as RowBinary."""
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    table = f"form{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    clickhouse.reset()
    quarry().transfer(src_url, dst, table, mode="log_based")
    inserts = [e["sql"] for e in clickhouse.log() if (e["sql"] or "").startswith(f"INSERT INTO `{table}` (")]
    assert len(inserts) == 1 and inserts[0].endswith(f" FORMAT {form}"), inserts
    assert ch_rows(clickhouse, ch_db, table) == ["1\ta", "2\tb"]


@pytest.mark.parametrize("column, type_name", [("a", "inet"), ("c", "cidr"), ("m", "mood")])
def test_binary_values_asked_for_a_type_they_cannot_carry_are_refused_up_front(cdc_src, clickhouse, ch_db,
                                                                               monkeypatch, column, type_name):
    """The refusal names the table, the column and its type and says what to
    do, before anything is loaded; without the setting the table follows as
    text."""
    table = f"unrendered{next(_seq)}"
    cdc_src.execute("DO $$ BEGIN CREATE TYPE mood AS ENUM ('sad', 'ok'); EXCEPTION WHEN duplicate_object THEN "
                    "NULL; END $$")
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, {column} {type_name})")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, NULL)")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    monkeypatch.setenv("QUARRY_PG_BINARY", "1")
    with pytest.raises(ValueError) as caught:
        quarry().transfer(src_url, dst, table, mode="log_based")
    assert str(caught.value) == (
        f"log_based: public.{table} column {column} has type {type_name}, whose binary change values quarry "
        "does not read — unset QUARRY_PG_BINARY (or set it to off) to follow this table as text")
    assert table not in clickhouse.sql("SHOW TABLES FORMAT TabSeparatedRaw", ch_db).split()
    monkeypatch.delenv("QUARRY_PG_BINARY")
    quarry().transfer(src_url, dst, table, mode="log_based")
    cdc_src.execute(f"INSERT INTO {table} VALUES (2, NULL)")
    quarry().transfer(src_url, dst, table, mode="log_based")
    same_as_fresh_load(clickhouse, src_url, ch_db, table)


KILLABLE = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
_quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
"""


def pg_text_rows(src, table: str) -> list[str]:
    return [f"{i}\t{v}" for i, v in src.execute(f"SELECT id, v FROM {table} ORDER BY id")]


def test_kill_9_inside_a_window_then_a_run_after_the_lease_time(cdc_src, clickhouse, ch_db, quarry_build_dir,
                                                                monkeypatch):
    import os
    import subprocess
    import sys
    import time

    src = cdc_src
    table = f"killed{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'seed' FROM generate_series(1, 50000) g")
    src_url, dst = src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    # Long enough that the slowed window's writes stay within the claim's
    # margin on a loaded machine; the lapse below is made by hand.
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "120")
    quarry().transfer(src_url, dst, table, mode="log_based")
    booted = watermark(clickhouse, ch_db, table)
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET v = 'updated ' || id WHERE id % 2 = 0")
        c.execute(f"DELETE FROM {table} WHERE id % 7 = 0")
        c.execute(f"INSERT INTO {table} SELECT g, 'new' FROM generate_series(50001, 80000) g")
    # Every insert body arrives slowly: the run is caught between the
    # window's keyed DELETE and its INSERT of the final rows.
    clickhouse.reset()
    clickhouse.fault("delay", count=1000, only="insert", ms=200)
    proc = subprocess.Popen([sys.executable, "-c", KILLABLE, str(quarry_build_dir), src_url, dst, table],
                            env={**os.environ}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not any((e.get("sql") or "").startswith(f"DELETE FROM {ch_ident(table)} WHERE (`id` IN")
                      for e in clickhouse.log()):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the window's keyed DELETE was never seen"
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()
    assert watermark(clickhouse, ch_db, table) == booted  # it died inside the window
    assert len(ch_rows(clickhouse, ch_db, table)) < len(pg_text_rows(src, table))
    # Its INSERT may still be in the server, its body read slowly; the
    # server ends it long before the claim lapses.
    clickhouse.reset()
    clickhouse.wait_idle()

    # The dead run's claim lapses (its lease time, cut short); the next run
    # collects it, sweeps the dead run's key table and applies the window again.
    clickhouse.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
                   "now64(6) - INTERVAL 1 SECOND, 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease FINAL "
                   "WHERE collected = 0", ch_db)
    dead = [t for t in clickhouse.sql("SHOW TABLES", ch_db).split() if t.endswith("__quarry_cdc_del")]
    assert dead
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert watermark(clickhouse, ch_db, table) > booted
    assert ch_rows(clickhouse, ch_db, table) == pg_text_rows(src, table)
    assert not set(dead) & set(clickhouse.sql("SHOW TABLES", ch_db).split())


def test_a_stopped_runs_claim_is_collected_and_the_resumed_run_writes_nothing(my_src, clickhouse, ch_db,
                                                                            quarry_build_dir, monkeypatch):
    from support import follower

    table = f"stopped{next(_seq)}"
    my_src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v VARCHAR(20))")
    my_src.execute(f"INSERT INTO {table} SELECT seq, 'seed' FROM seq_1_to_100")
    src_url, dst = my_src.url(), clickhouse.url(db=ch_db)
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "30")
    quarry().transfer(src_url, dst, table, mode="log_based")

    def stored() -> int:
        return int(clickhouse.sql("SELECT max(toUInt64(watermark)) FROM _quarry_state FINAL WHERE dest_table = "
                                  f"'{ch_str(table)}' AND source_id NOT LIKE 'server-identity:%' AND {POSITION_ROW}",
                                  ch_db))

    booted = stored()
    seen = {}

    def while_stopped() -> None:
        # The follow applied one window (its key table made).
        mine = [t for t in clickhouse.sql("SHOW TABLES", ch_db).split() if t.endswith("__quarry_cdc_del")]
        assert len(mine) == 1
        # Its claim lapses (the lease time, cut short); a second run collects it and follows.
        clickhouse.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, "
                       "token, now64(6) - INTERVAL 1 SECOND, 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease "
                       "FINAL WHERE collected = 0", ch_db)
        my_src.execute(f"UPDATE {table} SET v = 'second' WHERE id = 2")
        quarry().transfer(src_url, dst, table, mode="log_based")
        assert not set(mine) & set(clickhouse.sql("SHOW TABLES", ch_db).split())
        seen["after_second"] = stored()
        # Resumed, the old run meets a change and writes nothing of it: once
        # its keeper learns of the loss it ends by itself with the lost claim,
        # within its lease time, with no stop asked of it.
        my_src.execute(f"UPDATE {table} SET v = 'third' WHERE id = 3")

    follower.stopped_and_resumed(quarry_build_dir, src_url, dst, table,
                                 change=lambda: my_src.execute(f"UPDATE {table} SET v = 'first' WHERE id = 1"),
                                 applied=lambda: stored() != booted, while_stopped=while_stopped,
                                 QUARRY_FOLLOW_SECS="600", QUARRY_LEASE_TTL_SECS="30")
    after_second = seen["after_second"]
    assert stored() == after_second
    assert "3\tseed" in ch_rows(clickhouse, ch_db, table)
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert "3\tthird" in ch_rows(clickhouse, ch_db, table)
    assert len(same_as_fresh_load(clickhouse, src_url, ch_db, table)) == 100


def test_a_group_of_three_follows_in_parallel_lanes(cdc_src, clickhouse, ch_db, monkeypatch):
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "3")
    n = next(_seq)
    tables = [f"grp{n}_{i}" for i in range(3)]
    for t in tables:
        cdc_src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        cdc_src.execute(f"INSERT INTO {t} SELECT g, 'seed' FROM generate_series(1, 50) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    many = quarry().transfer_many
    many(src_url, dst, tables=tables, mode="log_based")
    with cdc_src.connect() as c, c.transaction():
        for i, t in enumerate(tables):
            c.execute(f"UPDATE {t} SET v = 'changed' WHERE id % 3 = {i}")
            c.execute(f"DELETE FROM {t} WHERE id = 10")
            c.execute(f"INSERT INTO {t} VALUES (100, 'new')")
    clickhouse.reset()
    _ms, _lanes, results = many(src_url, dst, tables=tables, mode="log_based")
    assert [r[4] for r in results] == [None, None, None]
    marks = {watermark(clickhouse, ch_db, t) for t in tables}
    assert len(marks) == 1  # one window, one position for every member
    # The members' positions went in together, after their parts.
    state_writes = [e for e in clickhouse.log() if (e.get("sql") or "").startswith("INSERT INTO `_quarry_state`")]
    assert len(state_writes) == 1
    for t in tables:
        assert len(same_as_fresh_load(clickhouse, src_url, ch_db, t)) == 50


def test_a_mariadb_group_follows_with_one_state_write_per_window(my_src, clickhouse, ch_db, monkeypatch):
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "2")
    n = next(_seq)
    tables = [f"mygrp{n}_{i}" for i in range(2)]
    for t in tables:
        my_src.execute(f"CREATE TABLE {t} (id INT PRIMARY KEY, v VARCHAR(20))")
        my_src.execute(f"INSERT INTO {t} SELECT seq, 'seed' FROM seq_1_to_40")
    src_url, dst = my_src.url(), clickhouse.url(db=ch_db)
    many = quarry().transfer_many
    many(src_url, dst, tables=tables, mode="log_based")
    with my_src.connect(autocommit=False) as conn, conn.cursor() as cur:
        for t in tables:
            cur.execute(f"UPDATE {t} SET v = 'changed' WHERE id % 3 = 0")
            cur.execute(f"DELETE FROM {t} WHERE id = 5")
        conn.commit()
    clickhouse.reset()
    _ms, _lanes, results = many(src_url, dst, tables=tables, mode="log_based")
    assert [r[4] for r in results] == [None, None]
    state_writes = [e for e in clickhouse.log() if (e.get("sql") or "").startswith("INSERT INTO `_quarry_state`")]
    assert len(state_writes) == 1
    for t in tables:
        assert len(same_as_fresh_load(clickhouse, src_url, ch_db, t)) == 39


def test_a_member_failing_mid_window_leaves_the_others_applied_and_stored(cdc_src, clickhouse, ch_db, monkeypatch):
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "3")
    n = next(_seq)
    tables = [f"part{n}_{i}" for i in range(3)]
    for t in tables:
        cdc_src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        cdc_src.execute(f"INSERT INTO {t} SELECT g, 'seed' FROM generate_series(1, 50) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    many = quarry().transfer_many
    many(src_url, dst, tables=tables, mode="log_based")
    booted = {t: watermark(clickhouse, ch_db, t) for t in tables}
    seeded = ch_rows(clickhouse, ch_db, tables[1])
    with cdc_src.connect() as c, c.transaction():
        for t in tables:
            c.execute(f"UPDATE {t} SET v = 'changed' WHERE id % 4 = 0")
            c.execute(f"DELETE FROM {t} WHERE id = 10")
    # The middle member's keyed DELETE fails: its lane fails, the others run to their end.
    clickhouse.fault("status", count=1, match=f"DELETE FROM {ch_ident(tables[1])}", status=500,
                     body="Code: 999. DB::Exception: injected")
    with pytest.raises(Exception) as failed:
        many(src_url, dst, tables=tables, mode="log_based")
    assert "injected" in str(failed.value)
    assert watermark(clickhouse, ch_db, tables[1]) == booted[tables[1]]
    assert ch_rows(clickhouse, ch_db, tables[1]) == seeded
    for t in (tables[0], tables[2]):
        assert watermark(clickhouse, ch_db, t) > booted[t]
        assert ch_rows(clickhouse, ch_db, t) == pg_text_rows(cdc_src, t)
    # The next run applies the window again to the member left behind.
    _ms, _lanes, results = many(src_url, dst, tables=tables, mode="log_based")
    assert [r[4] for r in results] == [None, None, None]
    for t in tables:
        assert ch_rows(clickhouse, ch_db, t) == pg_text_rows(cdc_src, t)
        assert len(same_as_fresh_load(clickhouse, src_url, ch_db, t)) == 49


@pytest.mark.parametrize("allow", [None, "1"], ids=["refused", "one-node"])
def test_a_replicated_table_needs_one_node(cdc_src, clickhouse, ch_db, monkeypatch, capfd, allow):
    """The peer cannot make a replicated table: its engine answer is given for it."""
    if allow:
        monkeypatch.setenv("QUARRY_CH_CDC_ALLOW_REPLICATED", allow)
    table = f"rep{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    clickhouse.sql(f"CREATE TABLE {ch_ident(table)} (id Int32, v Nullable(String)) ENGINE = MergeTree ORDER BY id",
                   ch_db)
    clickhouse.fault("status", count=1, match="SELECT engine FROM system.tables", status=200,
                     body="ReplicatedMergeTree('/t/{shard}', '{replica}')\n")
    run = lambda: quarry().transfer(cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db), table,  # noqa: E731
                                    mode="log_based")
    if not allow:
        with pytest.raises(ValueError) as e:
            run()
        assert str(e.value).startswith(f"log_based: ClickHouse destination {table} is ReplicatedMergeTree('/t/"
                                       "{shard}', '{replica}') — a replicated (cluster) table.")
        assert "_quarry_state" not in clickhouse.sql("SHOW TABLES", ch_db).split()
        return
    capfd.readouterr()
    run()
    assert "QUARRY_CH_CDC_ALLOW_REPLICATED=1 — quarry's own CDC objects stay node-local" in capfd.readouterr().err


# ---------------------------------------------------------------- a column narrowed while the follow runs

NARROWED_SOURCE = "id int PRIMARY KEY, big bigint, note text, ts timestamp(6)"


def narrowed_table(cdc_src, clickhouse, ch_db, **opts) -> tuple[str, str, str]:
    """A table of NARROWED_SOURCE bootstrapped into ClickHouse: its name and both URLs."""
    table = f"narrowed{next(_seq)}"
    # The slots earlier tests left would use up the server's.
    cdc_src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                    "WHERE slot_name LIKE 'quarry_%' AND NOT active")
    cdc_src.execute(f"CREATE TABLE {table} ({NARROWED_SOURCE})")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, 1, 'a', '2024-01-01 00:00:00.5'), "
                    "(2, 2, 'b', '2024-01-01 00:00:00.5')")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    return table, src_url, dst


def column_type(peer, db: str, table: str, column: str) -> str:
    return peer.sql(f"SELECT type FROM system.columns WHERE database = currentDatabase() AND table = "
                    f"'{ch_str(table)}' AND name = '{ch_str(column)}' FORMAT TabSeparatedRaw", db).strip()


def changed_while_following(table: str, column: str, now: str, was: str) -> str:
    return (f"log_based: {table}: the destination table changed while the follow ran (column '{column}' is now "
            f"{now}, was {was}); the window's position was not stored, so the next run applies it again")


def restored_and_applied_again(clickhouse, ch_db, table, src_url, dst, column, was, **opts):
    """The column's type put back: the next call applies the failed window
    again, every value as the source holds it."""
    clickhouse.sql(f"ALTER TABLE {ch_ident(table)} MODIFY COLUMN {ch_ident(column)} {was}", ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    fresh = f"{ch_db}_fresh"
    clickhouse.sql(f"DROP DATABASE IF EXISTS {ch_ident(fresh)}", "default")
    clickhouse.create_database(fresh)
    quarry().transfer(src_url, clickhouse.url(db=fresh), table)
    followed = f"{table}__current" if opts.get("changelog") else table
    assert ch_rows(clickhouse, ch_db, followed) == ch_rows(clickhouse, fresh, table)


# Each narrowing ClickHouse takes in silence when it converts the follow's
# kept type to the column's: a bigint wrapped, a NULL made the default, a
# timestamp's microseconds cut.
NARROWINGS = [
    pytest.param(None, "big", "Nullable(Int32)", "big = 3000000007", id="replica-int-wraps"),
    pytest.param(None, "note", "String DEFAULT ''", "note = NULL", id="replica-null-becomes-default"),
    pytest.param("ReplacingMergeTree(_quarry_ver)", "ts", "Nullable(DateTime64(3))",
                 "ts = '2024-01-01 00:00:00.123456'", id="insert-only-fraction-cut"),
]


@pytest.mark.parametrize("engine, column, narrowed, change", NARROWINGS)
def test_a_column_narrowed_between_two_windows_of_a_follow_fails_it_before_its_position_moves(
        cdc_src, clickhouse, ch_db, quarry_build_dir, engine, column, narrowed, change):
    """The follow keeps the table's column types from its start; a window
    after the column was narrowed at the destination fails naming it, and
    its position stays where it was, so the window is applied again once the
    column is put back."""
    from support import follower

    table, src_url, dst = narrowed_table(cdc_src, clickhouse, ch_db, **({"engine": engine} if engine else {}))
    was = column_type(clickhouse, ch_db, table, column)
    first = watermark(clickhouse, ch_db, table)
    with follower.running(quarry_build_dir, src_url, dst, table, QUARRY_FOLLOW_SECS="120") as proc:
        cdc_src.execute(f"UPDATE {table} SET big = 10 WHERE id = 1")
        follower.wait_while_running(proc, lambda: (watermark(clickhouse, ch_db, table) != first
                                                   and ch_rows(clickhouse, ch_db, table)[0].split("\t")[1] == "10"),
                                    "the first window never landed")
        clickhouse.sql(f"ALTER TABLE {ch_ident(table)} MODIFY COLUMN {ch_ident(column)} {narrowed}", ch_db)
        cdc_src.execute(f"UPDATE {table} SET {change} WHERE id = 2")
        out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0, out + err
    assert changed_while_following(table, column, column_type(clickhouse, ch_db, table, column), was) in err, \
        err[-3000:]
    # While the column stays narrowed, the next call refuses the table too, naming the column.
    with pytest.raises(RuntimeError) as refused:
        quarry().transfer(src_url, dst, table, mode="log_based")
    assert table in str(refused.value) and column in str(refused.value), str(refused.value)
    restored_and_applied_again(clickhouse, ch_db, table, src_url, dst, column, was)


@pytest.mark.parametrize("opts, after", [
    ({}, "DELETE FROM `{table}` WHERE"),
    # A change log's replay appends only the rows a window lacks: the rows
    # of the failed window go again.
    ({"changelog": True}, "INSERT INTO `_quarry_cdc_pending` (dest_table, source_id, lsn, seq_base"),
], ids=["replica", "changelog"])
def test_a_column_narrowed_between_a_windows_writes_and_its_close_fails_it(cdc_src, clickhouse, ch_db, opts, after):
    """The ALTER lands after the window's first write, before its INSERT
    converts the row: the window's close sees it and stores no position."""
    table, src_url, dst = narrowed_table(cdc_src, clickhouse, ch_db, **opts)
    was = column_type(clickhouse, ch_db, table, "big")
    booted = watermark(clickhouse, ch_db, table)
    loaded = ch_rows(clickhouse, ch_db, table)
    cdc_src.execute(f"UPDATE {table} SET big = 3000000007 WHERE id = 2")
    clickhouse.fault("ran_then", count=1, match=after.format(table=table),
                     then_sql=f"ALTER TABLE {ch_ident(table)} MODIFY COLUMN big Nullable(Int32)")
    with pytest.raises(RuntimeError) as failed:
        quarry().transfer(src_url, dst, table, mode="log_based", **opts)
    assert changed_while_following(table, "big", "Nullable(Int32)", was) in str(failed.value)
    assert watermark(clickhouse, ch_db, table) == booted
    if opts:
        assert ch_rows(clickhouse, ch_db, table) == loaded
    restored_and_applied_again(clickhouse, ch_db, table, src_url, dst, "big", was, **opts)


# ---------------------------------------------------------------- a transaction larger than the buffer

BIG = "repeat('b', 5000)"


def staging_tables(peer, db: str) -> list[str]:
    return [t for t in peer.sql("SHOW TABLES", db).split() if t.endswith("__quarry_cdc")]


def _pg_big_tx(src, table: str, shape: str) -> None:
    with src.connect() as c, c.transaction():
        if shape == "truncate":
            c.execute(f"TRUNCATE {table}")
        if shape == "every change":
            # The stored big values stay: read back from the member table.
            c.execute(f"UPDATE {table} SET n = -n WHERE id % 2 = 0")
        c.execute(f"INSERT INTO {table} SELECT g, repeat('x', 150), g, CASE WHEN g % 1000 = 0 THEN {BIG} END "
                  "FROM generate_series(1000, 60999) g")
        if shape != "one insert":
            # Unchanged big values of rows an earlier part inserted: read
            # back from what the transaction staged.
            c.execute(f"UPDATE {table} SET n = -n, v = 'u' || id WHERE id % 3 = 0")
            c.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
            c.execute(f"INSERT INTO {table} VALUES (61000, 'last', 1, NULL)")
        if shape == "every change":
            c.execute(f"UPDATE {table} SET id = id + 100000 WHERE id % 7 = 0")
            c.execute(f"DELETE FROM {table} WHERE id = 61000")
            c.execute(f"INSERT INTO {table} VALUES (61000, 'again', 2, {BIG})")


def _my_big_tx(src, table: str, shape: str) -> None:
    with src.connect() as c, c.cursor() as cur:
        cur.execute("START TRANSACTION")
        if shape == "truncate":
            cur.execute(f"DELETE FROM {table}")
        cur.execute(f"INSERT INTO {table} SELECT seq, REPEAT('x', 150), seq, NULL FROM seq_1000_to_60999")
        if shape != "one insert":
            cur.execute(f"UPDATE {table} SET n = -n, v = CONCAT('u', id) WHERE id % 3 = 0")
            cur.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
            cur.execute(f"UPDATE {table} SET id = id + 100000 WHERE id % 7 = 0")
            cur.execute(f"INSERT INTO {table} VALUES (61000, 'last', 1, NULL)")
        cur.execute("COMMIT")


def _bootstrapped(src_kind: str, cdc_src, my_src, clickhouse, ch_db, prefix: str, engine=None):
    """A table of 200 rows with big values, followed into ClickHouse; its
    source, source URL and destination URL."""
    table = f"{prefix}{next(_seq)}"
    if src_kind == "postgres":
        src = cdc_src
        # The slots earlier tests left would use up the server's.
        src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                    "WHERE slot_name LIKE 'quarry_%' AND NOT active")
        src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, n int, big text)")
        src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
        src.execute(f"INSERT INTO {table} SELECT g, 'seed', g, {BIG} FROM generate_series(1, 200) g")
        src_url = src.url(sslmode="disable")
    else:
        src = my_src
        src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v VARCHAR(200), n INT, big TEXT)")
        src.execute(f"INSERT INTO {table} SELECT seq, 'seed', seq, REPEAT('b', 5000) FROM seq_1_to_200")
        src_url = src.url()
    dst = clickhouse.url(db=ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based", **({"engine": engine} if engine else {}))
    return table, src, src_url, dst


def _big_tx(src_kind: str, src, table: str, shape: str) -> None:
    (_pg_big_tx if src_kind == "postgres" else _my_big_tx)(src, table, shape)


def _source_head(src_kind: str, src) -> int:
    if src_kind == "postgres":
        return int(src.execute("SELECT (pg_current_wal_lsn() - '0/0')::bigint")[0][0])
    head = src.execute("SHOW MASTER STATUS")[0]
    return int(head[0].rsplit(".", 1)[1]) << 32 | int(head[1])


@pytest.mark.parametrize("src_kind, shape, engine", [
    ("postgres", "one insert", None),
    ("postgres", "every change", None),
    ("postgres", "every change", "ReplacingMergeTree(_quarry_ver)"),
    ("postgres", "truncate", None),
    ("mariadb", "one insert", None),
    ("mariadb", "every change", None),
    ("mariadb", "truncate", "ReplacingMergeTree(_quarry_ver)"),
])
def test_a_transaction_larger_than_the_buffer_lands_whole(cdc_src, my_src, clickhouse, ch_db, monkeypatch, capfd,
                                                          src_kind, shape, engine):
    """With QUARRY_TX_BUF_BYTES far below the transaction's size the follow
    takes it in several windows, staged until the window of its commit: the
    table ends equal to a fresh full load, the state row stands at the
    commit, and no working table is left."""
    table, src, src_url, dst = _bootstrapped(src_kind, cdc_src, my_src, clickhouse, ch_db, "spill", engine)
    _big_tx(src_kind, src, table, shape)
    head = _source_head(src_kind, src)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, dst, table, mode="log_based")
    err = capfd.readouterr().err
    assert err.count("[log_based] window=") >= 4, err[-3000:]
    assert " staged=" in err, err[-3000:]
    same_as_fresh_load(clickhouse, src_url, ch_db, table)
    if src_kind == "postgres":
        assert watermark(clickhouse, ch_db, table) >= head
    else:
        assert watermark(clickhouse, ch_db, table) == head
    assert staging_tables(clickhouse, ch_db) == []
    # What follows the transaction lands as before.
    src.execute(f"UPDATE {table} SET v = 'after' WHERE id = 1000")
    monkeypatch.delenv("QUARRY_TX_BUF_BYTES")
    quarry().transfer(src_url, dst, table, mode="log_based")
    same_as_fresh_load(clickhouse, src_url, ch_db, table)


KILLABLE_SPILL = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
_quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
"""


@pytest.mark.parametrize("src_kind", ["postgres", "mariadb"])
def test_a_run_killed_between_parts_leaves_the_table_as_it_was(cdc_src, my_src, clickhouse, ch_db, quarry_build_dir,
                                                              monkeypatch, src_kind):
    """Killed after some parts of a big transaction went into its working
    table: the member table and its state are as before the transaction;
    after the lease time the next run collects the dead run's claim, sweeps
    its working table and lands the whole transaction."""
    import os
    import subprocess
    import sys
    import time

    table, src, src_url, dst = _bootstrapped(src_kind, cdc_src, my_src, clickhouse, ch_db, "spillkill")
    booted = watermark(clickhouse, ch_db, table)
    before = ch_rows(clickhouse, ch_db, table)
    _big_tx(src_kind, src, table, "every change")
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}
    # Every insert body arrives slowly: the run is caught between parts.
    clickhouse.reset()
    clickhouse.fault("delay", count=1000, only="insert", ms=100)
    proc = subprocess.Popen([sys.executable, "-c", KILLABLE_SPILL, str(quarry_build_dir), src_url, dst, table],
                            env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120

        def staged() -> int:
            return sum(1 for e in clickhouse.log()
                       if "__quarry_cdc`" in (e.get("sql") or "") and (e.get("sql") or "").startswith("INSERT")
                       and e.get("status") == 200)
        while staged() < 3:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "no part was staged"
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()
    assert not any((e.get("sql") or "").startswith(f"DELETE FROM {ch_ident(table)}") for e in clickhouse.log())
    assert watermark(clickhouse, ch_db, table) == booted
    assert ch_rows(clickhouse, ch_db, table) == before
    clickhouse.reset()
    clickhouse.wait_idle()
    dead = staging_tables(clickhouse, ch_db)
    assert dead

    clickhouse.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
                   "now64(6) - INTERVAL 1 SECOND, 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease FINAL "
                   "WHERE collected = 0", ch_db)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert watermark(clickhouse, ch_db, table) > booted
    same_as_fresh_load(clickhouse, src_url, ch_db, table)
    assert staging_tables(clickhouse, ch_db) == []


@pytest.mark.parametrize("src_kind, shape", [
    ("postgres", "every change"), ("postgres", "truncate"), ("mariadb", "every change")])
def test_a_run_that_fails_inside_the_commits_apply_is_applied_again_whole(cdc_src, my_src, clickhouse, ch_db,
                                                                          monkeypatch, src_kind, shape):
    """The commit's window has deleted the keys the transaction touched when
    its INSERT of the final rows fails: the state stays before the
    transaction, and the next run stages it again and lands it whole. The
    unchanged big values of rows the failed commit deleted come from the
    failed run's working table, which stays until the transaction lands."""
    table, src, src_url, dst = _bootstrapped(src_kind, cdc_src, my_src, clickhouse, ch_db, "spillfail")
    booted = watermark(clickhouse, ch_db, table)
    _big_tx(src_kind, src, table, shape)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "30")
    clickhouse.fault("status", count=10, match=f"INSERT INTO {ch_ident(table)} (", status=500,
                     body="Code: 241. DB::Exception: Memory limit exceeded. (MEMORY_LIMIT_EXCEEDED)")
    with pytest.raises(Exception) as e:
        quarry().transfer(src_url, dst, table, mode="log_based")
    assert "MEMORY_LIMIT_EXCEEDED" in str(e.value)
    assert any((x.get("sql") or "").startswith(f"DELETE FROM {ch_ident(table)}") for x in clickhouse.log())
    clickhouse.reset()
    assert watermark(clickhouse, ch_db, table) == booted
    assert len(staging_tables(clickhouse, ch_db)) == 1
    clickhouse.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
                   "now64(6) - INTERVAL 1 SECOND, 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease FINAL "
                   "WHERE collected = 0", ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert watermark(clickhouse, ch_db, table) > booted
    same_as_fresh_load(clickhouse, src_url, ch_db, table)
    assert staging_tables(clickhouse, ch_db) == []


@pytest.mark.parametrize("src_kind, shape", [("postgres", "one insert"), ("postgres", "every change"),
                                             ("mariadb", "every change")])
def test_a_failed_runs_working_table_goes_when_the_next_run_applies_the_transaction_whole(
        cdc_src, my_src, clickhouse, ch_db, monkeypatch, capfd, src_kind, shape):
    """A run that took a transaction in parts fails inside its commit's
    apply and leaves its working table; the next run, with a buffer the
    transaction fits in, applies it in one window and drops that table once
    the window is durable. Rows with unchanged big values that the failed
    commit deleted are taken from that table."""
    table, src, src_url, dst = _bootstrapped(src_kind, cdc_src, my_src, clickhouse, ch_db, "spillwhole")
    booted = watermark(clickhouse, ch_db, table)
    _big_tx(src_kind, src, table, shape)
    with monkeypatch.context() as m:
        m.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
        m.setenv("QUARRY_LEASE_TTL_SECS", "30")
        clickhouse.fault("status", count=10, match=f"INSERT INTO {ch_ident(table)} (", status=500,
                         body="Code: 241. DB::Exception: Memory limit exceeded. (MEMORY_LIMIT_EXCEEDED)")
        with pytest.raises(Exception) as e:
            quarry().transfer(src_url, dst, table, mode="log_based")
        assert "MEMORY_LIMIT_EXCEEDED" in str(e.value)
    clickhouse.reset()
    assert watermark(clickhouse, ch_db, table) == booted
    assert len(staging_tables(clickhouse, ch_db)) == 1
    clickhouse.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
                   "now64(6) - INTERVAL 1 SECOND, 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease FINAL "
                   "WHERE collected = 0", ch_db)
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, dst, table, mode="log_based")
    err = capfd.readouterr().err
    assert " staged=" not in err, err[-3000:]
    assert watermark(clickhouse, ch_db, table) > booted
    same_as_fresh_load(clickhouse, src_url, ch_db, table)
    assert staging_tables(clickhouse, ch_db) == []
