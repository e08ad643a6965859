"""Change capture from PostgreSQL into MariaDB through the module: a bootstrap,
then follows of every kind of change; the followed table must equal, row by
row and column by column, a fresh full load of the same source rows into
another MariaDB database, so both roads write every value alike."""
from __future__ import annotations

import itertools
import os
import secrets
import subprocess
import sys
import textwrap
import time
from decimal import Decimal

import pytest

from support import follower
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW, drop_slots

_seq = itertools.count()


@pytest.fixture(autouse=True)
def slots_dropped(cdc_src):
    """Each test's slot goes with it: the module's source has room for 20,
    and its tests (some on both destinations) make more."""
    yield
    drop_slots(cdc_src)


def rows_of(mariadb, db: str, table: str) -> list[tuple]:
    cols = [r[0] for r in mariadb.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = %s AND table_name = %s "
        "ORDER BY ordinal_position", (db, table), db=None)]
    listed = ", ".join(f"`{c}`" for c in cols)
    return mariadb.execute(f"SELECT {listed} FROM `{db}`.`{table}` ORDER BY 1", db=None)


def watermark(mariadb, db: str, table: str) -> int:
    return int(mariadb.execute(f"SELECT watermark FROM `{db}`.`_quarry_state` WHERE dest_table = %s AND "
                               f"{POSITION_ROW}", (table,), db=None)[0][0])


def bootstrapped(src, mariadb, prefix: str, *statements: str) -> tuple[str, str, str]:
    """A source table made by `statements` ("{t}" stands for its name),
    bootstrapped into a MariaDB database of the same name; gives the name
    and the two URLs."""
    t = f"{prefix}{next(_seq)}"
    mariadb.create_database(t)
    for statement in statements:
        src.execute(statement.format(t=t))
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    return t, src_url, dst_url


TYPES = ("id int PRIMARY KEY, t text, v varchar(20), n numeric(12,3), big bigint, f float8, "
         "flag boolean, d date, ts timestamp(6), tz timestamptz, b bytea, j jsonb, toasted text")


def test_followed_table_equals_a_fresh_full_load(cdc_src, mariadb):
    src = cdc_src
    n = next(_seq)
    table = f"typed{n}"
    cdc, bulk = f"cdc{n}", f"bulk{n}"
    mariadb.create_database(cdc)
    mariadb.create_database(bulk)
    src.execute(f"CREATE TABLE {table} ({TYPES})")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'text ' || g, 'v' || g, g * 1.125, g::bigint * 1000000007, g / 3.0, "
                "g % 2 = 0, date '2024-02-29' + g, timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', decode(md5(g::text), 'hex'), "
                "jsonb_build_object('k', g), repeat('x', 3000) || g FROM generate_series(1, 20) g")
    src_url = src.url(sslmode="disable")
    cdc_url = mariadb.url(db=cdc)
    quarry().transfer(src_url, cdc_url, table, mode="log_based")
    booted = watermark(mariadb, cdc, table)

    # Every kind of change, values with quotes, backslashes and tabs, NULLs,
    # a key change, and updates that leave the TOASTed column unchanged.
    src.execute(f"INSERT INTO {table} (id, t, v, b, flag) VALUES (100, e'it''s a \\\\ back\\tslash', NULL, "
                "'\\x00ff', NULL), (101, NULL, 'x', NULL, true)")
    src.execute(f"UPDATE {table} SET v = 'changed', n = -0.5 WHERE id % 3 = 0")
    src.execute(f"UPDATE {table} SET id = 200 WHERE id = 5")
    src.execute(f"DELETE FROM {table} WHERE id IN (7, 8)")
    src.execute(f"UPDATE {table} SET tz = NULL, j = '{{\"a\": [1, null]}}' WHERE id = 2")
    quarry().transfer(src_url, cdc_url, table, mode="log_based")
    assert watermark(mariadb, cdc, table) > booted  # followed, not loaded again

    quarry().transfer(src_url, mariadb.url(db=bulk), table)
    followed, loaded = rows_of(mariadb, cdc, table), rows_of(mariadb, bulk, table)
    assert len(followed) == 20 - 2 + 2
    assert followed == loaded

    # A TRUNCATE and new rows after it, in one window.
    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} (id, t, toasted) VALUES (1, 'after', repeat('y', 3000))")
    quarry().transfer(src_url, cdc_url, table, mode="log_based")
    quarry().transfer(src_url, mariadb.url(db=bulk), table)
    assert rows_of(mariadb, cdc, table) == rows_of(mariadb, bulk, table)
    assert len(rows_of(mariadb, cdc, table)) == 1
    # A follow with nothing new moves nothing, on one lane as every follow.
    assert quarry().transfer(src_url, cdc_url, table, mode="log_based")[::2] == (0, 1)


KILLABLE = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
""")


def pg_rows(src, table: str) -> list[tuple]:
    return [tuple(r) for r in src.execute(f"SELECT id, v FROM {table} ORDER BY id")]


def test_kill_9_during_a_window_apply_then_a_run_after_the_lease_time(cdc_src, mariadb, quarry_build_dir,
                                                                        monkeypatch):
    src = cdc_src
    table, src_url, dst_url = bootstrapped(src, mariadb, "killed", "CREATE TABLE {t} (id int PRIMARY KEY, v text)",
                                           "INSERT INTO {t} SELECT g, 'seed' FROM generate_series(1, 100000) g")
    db = table
    booted = watermark(mariadb, db, table)
    # One window of every kind of change, large enough to be caught while it is applied.
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET v = 'updated ' || id WHERE id % 2 = 0")
        c.execute(f"DELETE FROM {table} WHERE id % 7 = 0")
        c.execute(f"INSERT INTO {table} SELECT g, 'new' FROM generate_series(100001, 200000) g")
    # A row the window updates stays locked by this session until the run is
    # killed: the apply reaches the table and waits there, inside its window,
    # however fast the machine.
    with mariadb.connect(db=db) as holder, holder.cursor() as cur:
        cur.execute("BEGIN")
        cur.execute(f"SELECT id FROM `{table}` WHERE id = 2 FOR UPDATE")
        proc = subprocess.Popen([sys.executable, "-c", KILLABLE, str(quarry_build_dir), src_url, dst_url, table],
                                env={**os.environ, "QUARRY_LEASE_TTL_SECS": "30"},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not mariadb.execute("SELECT count(*) FROM information_schema.processlist WHERE db = %s "
                                      "AND info LIKE 'LOAD DATA %%'", (db,), db=None)[0][0]:
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, "the window's apply never reached the locked row"
                time.sleep(0.01)
        finally:
            proc.kill()
            proc.wait()
        cur.execute("ROLLBACK")
    assert watermark(mariadb, db, table) == booted  # it died inside the window
    # The dead run's sessions end, and their temporary tables and row locks with them.
    deadline = time.monotonic() + 20
    while mariadb.execute("SELECT count(*) FROM information_schema.processlist WHERE db = %s "
                          "AND id <> CONNECTION_ID()", (db,), db=None)[0][0]:
        assert time.monotonic() < deadline, "the killed run's sessions stayed"
        time.sleep(0.1)
    mariadb.execute("SELECT count(*) FROM _quarry_lease FOR UPDATE NOWAIT", db=db)
    # The dead run's claim lapses (its lease time, cut short).
    mariadb.execute("UPDATE _quarry_lease SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND", db=db)
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "30")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert watermark(mariadb, db, table) > booted
    assert mariadb.execute(f"SELECT id, v FROM `{table}` ORDER BY id", db=db) == pg_rows(src, table)
    assert mariadb.execute("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '\\_qy\\_%'",
                           db=None) == []
    # Nothing holds the lease row: a claim on it does not wait.
    mariadb.execute("SELECT count(*) FROM _quarry_lease FOR UPDATE NOWAIT", db=db)


@pytest.mark.parametrize("tables", [1, 3], ids=["one table", "a group of three"])
def test_the_refusal_after_a_killed_follow_names_everything_to_remove_at_once(cdc_src, mariadb, quarry_build_dir,
                                                                              tables):
    """A follow killed -9: the next call is refused with what is known (a
    claim, when it was last renewed, when it lapses) and every object the
    dead run left, on every table of its group; removing exactly those lets
    the call after it resume."""

    src = cdc_src
    table = db = f"dead{next(_seq)}"
    mariadb.create_database(db)
    names = [table] + [f"{table}_{i}" for i in range(1, tables)]
    for name in names:
        src.execute(f"CREATE TABLE {name} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {name} VALUES (1, 'seed')")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=db)
    if tables > 1:
        quarry().transfer_many(src_url, dst_url, tables=names, mode="log_based")
        proc = follower.start_many(quarry_build_dir, src_url, dst_url, names, QUARRY_FOLLOW_SECS="600")
    else:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        proc = follower.start(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="600")
    try:
        for name in names:
            src.execute(f"INSERT INTO {name} VALUES (2, 'followed')")
        follower.wait_while_running(
            proc, lambda: all(mariadb.execute(f"SELECT count(*) FROM `{name}`", db=db)[0][0] == 2 for name in names),
            "the follow never applied the rows")
    finally:
        proc.kill()
        proc.wait()
    left = sorted(r[0] for r in mariadb.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = %s AND table_name LIKE "
        "'%%\\_\\_quarry\\_%%'", (db,), db=None))
    assert len(left) == 2 * tables, left  # its lock and staging markers on each table

    with pytest.raises(quarry().LockedError) as refused:
        if tables > 1:
            quarry().transfer_many(src_url, dst_url, tables=names, mode="log_based")
        else:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
    message = str(refused.value)
    labels = ", ".join(f"{db}.{name}" for name in names)
    these = "these tables" if tables > 1 else "this table"
    assert f"{labels}: another quarry run holds a claim on {these} — a change-capture run that started " \
        in message, message
    assert "Its claim was last renewed about " in message and " lapses by itself in about " in message, message
    assert ("They cannot share one destination: a CDC drain owns the watermark and the replication slot, and two of "
            "them cannot share either.") in message, message
    assert "draining" not in message
    named = message.rsplit("make sure that run is stopped and remove ", 1)[1].rstrip(".").split(", ")
    assert sorted(named) == left, (named, left)

    for name in named:
        mariadb.execute(f"DROP TABLE `{name}`", db=db)
    for name in names:
        src.execute(f"INSERT INTO {name} VALUES (3, 'after')")
    follower.once_slot_free(src_url, dst_url, names if tables > 1 else table)
    for name in names:
        assert mariadb.execute(f"SELECT id, v FROM `{name}` ORDER BY id", db=db) == pg_rows(src, name)
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def test_source_changes_no_stream_carries_are_refused_into_mariadb_too(cdc_src, mariadb):
    """A partition attached between runs is refused before anything moves; a
    partition truncated alone fails the run; both until the table is loaded
    again."""
    src = cdc_src
    t, src_url, dst_url = bootstrapped(src, mariadb, "parts",
                                       "CREATE TABLE {t} (id int PRIMARY KEY, v text) PARTITION BY RANGE (id)",
                                       "CREATE TABLE {t}_a PARTITION OF {t} FOR VALUES FROM (1) TO (101)",
                                       "CREATE TABLE {t}_b PARTITION OF {t} FOR VALUES FROM (101) TO (201)",
                                       "INSERT INTO {t} SELECT g, 'r' FROM generate_series(1, 200) g")
    db = t
    mark = watermark(mariadb, db, t)

    src.execute(f"CREATE TABLE {t}_c (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {t}_c SELECT g, 'c' FROM generate_series(201, 300) g")
    src.execute(f"ALTER TABLE {t} ATTACH PARTITION {t}_c FOR VALUES FROM (201) TO (301)")
    with pytest.raises(RuntimeError, match=f"public.{t}: partition public.{t}_c was attached at the source"):
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert watermark(mariadb, db, t) == mark
    assert len(rows_of(mariadb, db, t)) == 200

    src.execute(f"ALTER TABLE {t} DETACH PARTITION {t}_c")
    src.execute(f"TRUNCATE {t}_b")
    with pytest.raises(RuntimeError, match=f"public.{t}: partition public.{t}_b was truncated or rewritten"):
        quarry().transfer(src_url, dst_url, t, mode="log_based")

    # The remedy: the table's state cleared, the next call loads it afresh.
    mariadb.execute(f"DELETE FROM `{db}`.`_quarry_state` WHERE dest_table = %s", (t,), db=None)
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows_of(mariadb, db, t) == pg_rows(src, t)
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def follow_through_a_change_at_the_destination(src, mariadb, quarry_build_dir, table: str, db: str, *, first: str,
                                               landed, change: str, then: str) -> str:
    """A follow that applies `first` (a source statement), waits until
    `landed()` sees it at the destination, makes `change` there, then has the
    source make `then`: the follow's standard error, once it has failed."""
    src.execute(first)

    with follower.running(quarry_build_dir, src.url(sslmode="disable"), mariadb.url(db=db), table,
                          QUARRY_FOLLOW_SECS="30") as proc:
        follower.wait_while_running(proc, landed, "the first change never landed")
        mariadb.execute(change, db=db)
        src.execute(then)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0, out + err
    return err


def test_a_unique_index_added_during_a_follow_fails_the_window_and_removes_no_row(cdc_src, mariadb,
                                                                                    quarry_build_dir):
    src = cdc_src
    table, _, _ = bootstrapped(src, mariadb, "uniq", "CREATE TABLE {t} (id int PRIMARY KEY, code int, v text)",
                               "INSERT INTO {t} VALUES (1, 10, 'a'), (2, 20, 'b')")
    db = table
    err = follow_through_a_change_at_the_destination(
        src, mariadb, quarry_build_dir, table, db,
        first=f"UPDATE {table} SET v = 'a2' WHERE id = 1",
        landed=lambda: mariadb.execute(f"SELECT v FROM `{table}` WHERE id = 1", db=db) == [("a2",)],
        change=f"ALTER TABLE `{table}` ADD UNIQUE KEY code (code)",
        then=f"INSERT INTO {table} VALUES (3, 10, 'c')")
    assert "Duplicate entry '10' for key 'code'" in err, err[-3000:]
    assert mariadb.execute(f"SELECT id, code, v FROM `{table}` ORDER BY id", db=db) == [(1, 10, "a2"), (2, 20, "b")]


@pytest.mark.parametrize("storage", ["external", "main"])
def test_a_unique_index_there_from_the_start_refuses_a_row_that_takes_another_keys_value(cdc_src, mariadb,
                                                                                         storage):
    """A key moved away and a new row under it in one transaction; the new
    row takes a value another row holds under a unique index the destination
    has besides the key. With the out-of-line value left unchanged by the key
    change, the changes take the statement-by-statement way; without it, the
    final images' way. Either fails naming the value and the index, and no
    row changes."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(
        src, mariadb, "uniqres", "CREATE TABLE {t} (id bigint PRIMARY KEY, code int, v text, big text)",
        "ALTER TABLE {t} ALTER COLUMN big SET STORAGE " + storage,
        "INSERT INTO {t} SELECT g, g * 10, 'v' || g, repeat(g::text, 3200) FROM generate_series(1, 6) g")
    db = table
    mariadb.execute(f"ALTER TABLE `{table}` ADD UNIQUE KEY code_u (code)", db=db)
    before = rows_of(mariadb, db, table)
    mark = watermark(mariadb, db, table)
    src.execute(f"BEGIN; UPDATE {table} SET id = 60 WHERE id = 5; "
                f"INSERT INTO {table} VALUES (5, 10, 'new five', 'small'); COMMIT")
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert "Duplicate entry '10' for key 'code_u'" in str(e.value), str(e.value)
    # The statements one after another change a working copy, and the final
    # images wait in a working table: either meets the index as the window
    # leaves for the table.
    said = ("working copy" if storage == "external" else "bulk insert") + ": ERROR 1062 (23000): Duplicate entry " \
        "'10' for key 'code_u' \u2014 as the window leaves the table, two of its rows hold that value under that " \
        "unique index"
    assert said in str(e.value), str(e.value)
    assert rows_of(mariadb, db, table) == before
    assert watermark(mariadb, db, table) == mark


UNIQUE_CODES = ("CREATE TABLE {t} (id bigint PRIMARY KEY, code int UNIQUE DEFERRABLE INITIALLY DEFERRED, "
                "v text, big text)")


@pytest.mark.parametrize("storage, window", [
    ("external", "BEGIN; UPDATE {t} SET code = 20 WHERE id = 1; UPDATE {t} SET code = 10 WHERE id = 2; COMMIT"),
    ("main", "BEGIN; UPDATE {t} SET code = 20 WHERE id = 1; UPDATE {t} SET code = 10 WHERE id = 2; COMMIT"),
    ("external", "BEGIN; UPDATE {t} SET id = 101, code = 30 WHERE id = 1; UPDATE {t} SET id = 102, code = 40 "
                 "WHERE id = 2; INSERT INTO {t} VALUES (3, 20, 'three', 'small'), (4, 10, 'four', 'small'); COMMIT"),
], ids=["swap, out-of-line values kept", "swap", "keys moved away, new rows taking their values"])
def test_a_window_the_source_committed_goes_in_under_a_unique_index_the_destination_has(cdc_src, mariadb_dst,
                                                                                       storage, window):
    """Values swapped or handed on between a window's own rows, under a
    unique index the destination has as the source does: the destination
    meets the index only as the window leaves the table, so the window goes
    in as the source committed it, whichever way its changes take (updates
    that keep an out-of-line value unchanged go statement by statement)."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(
        src, mariadb_dst, "swap", UNIQUE_CODES, "ALTER TABLE {t} ALTER COLUMN big SET STORAGE " + storage,
        "INSERT INTO {t} SELECT g, g * 10, 'v' || g, repeat(g::text, 3200) FROM generate_series(1, 2) g",
        "INSERT INTO {t} VALUES (9, 90, 'v9', 'small')")
    db = table
    mariadb_dst.execute(f"ALTER TABLE `{table}` ADD UNIQUE KEY code_u (code)", db=db)
    mark = watermark(mariadb_dst, db, table)
    src.execute(window.format(t=table))
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert mariadb_dst.execute(f"SELECT id, code, v, big FROM `{table}` ORDER BY id", db=db) == \
        [tuple(r) for r in src.execute(f"SELECT id, code, v, big FROM {table} ORDER BY id")]
    assert watermark(mariadb_dst, db, table) > mark
    assert mariadb_dst.execute("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '\\_qy\\_%'",
                           db=None) == []


def test_a_window_that_truly_clashes_under_a_unique_index_fails_whole(cdc_src, mariadb_dst):
    """A value the window leaves on a row while a row it does not change
    holds it under a unique index of the destination: the window fails
    naming the value and the index and saying what clashes, nothing of it
    applied, its position not stored."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(
        src, mariadb_dst, "clash", "CREATE TABLE {t} (id bigint PRIMARY KEY, code int, v text, big text)",
        "ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL",
        "INSERT INTO {t} SELECT g, g * 10, 'v' || g, repeat(g::text, 3200) FROM generate_series(1, 3) g")
    db = table
    mariadb_dst.execute(f"ALTER TABLE `{table}` ADD UNIQUE KEY code_u (code)", db=db)
    before = rows_of(mariadb_dst, db, table)
    mark = watermark(mariadb_dst, db, table)
    # Row 1 takes row 2's value, which row 2 gives up for the value row 3 holds.
    src.execute(f"BEGIN; UPDATE {table} SET code = 20 WHERE id = 1; UPDATE {table} SET code = 30 WHERE id = 2; "
                "COMMIT")
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert "Duplicate entry '30' for key 'code_u' \u2014 as the window leaves the table, two of its rows hold that " \
        "value under that unique index: a row the window writes and another row of the table, or two rows the " \
        "window writes; nothing of the window was applied" in str(e.value), str(e.value)
    assert rows_of(mariadb_dst, db, table) == before
    assert watermark(mariadb_dst, db, table) == mark


# What docs/destinations/mysql.md lists for a log_based login.
FOLLOW_GRANT = "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, CREATE TEMPORARY TABLES, LOCK TABLES"


LEAVING = (" \u2014 as the window leaves the table, two of its rows hold that value under that unique index: a row "
           "the window writes and another row of the table, or two rows the window writes; nothing of the window was "
           "applied. ")


@pytest.mark.parametrize("storage, window, said", [
    # The key of row 5 moves away and a new row 5 takes row 1's code.
    ("main", "BEGIN; UPDATE {t} SET id = 60 WHERE id = 5; INSERT INTO {t} VALUES (5, 10, 'new', 'small'); COMMIT",
     "mysql bulk insert: ERROR 1062 (23000): Duplicate entry '10' for key 'code_u'" + LEAVING),
    ("external", "BEGIN; UPDATE {t} SET id = 60 WHERE id = 5; INSERT INTO {t} VALUES (5, 10, 'new', 'small'); COMMIT",
     "mysql working copy: ERROR 1062 (23000): Duplicate entry '10' for key 'code_u'" + LEAVING),
    # Two new rows of one value, which the source's table allows.
    ("main", "INSERT INTO {t} VALUES (7, 70, 'seven', 'small'), (8, 70, 'eight', 'small')",
     "mysql bulk insert: ERROR 1062 (23000): Duplicate entry '70' for key 'code_u'" + LEAVING),
], ids=["another row", "working copy", "two rows of the window"])
def test_a_unique_index_that_refuses_a_window_is_named_with_a_drop_the_follow_login_may_run(cdc_src, mariadb, storage,
                                                                                            window, said):
    """The statement that drops the index is one the login a follow needs
    may run (ALTER TABLE; DROP INDEX would need INDEX too): run as that
    login, the follow goes on to the source's rows."""
    src = cdc_src
    n = next(_seq)
    table = db = f"dropix{n}"
    user = f"follower{n}"
    mariadb.create_database(db)
    mariadb.passwords[user] = secrets.token_hex(8)
    mariadb.execute(f"CREATE USER {user}@'%' IDENTIFIED BY '{mariadb.passwords[user]}'", db=None)
    mariadb.execute(f"GRANT {FOLLOW_GRANT} ON `{db}`.* TO {user}@'%'", db=None)
    src.execute(f"CREATE TABLE {table} (id bigint PRIMARY KEY, code int, v text, big text)")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE {storage}")
    src.execute(f"INSERT INTO {table} SELECT g, g * 10, 'v' || g, repeat(g::text, 3200) FROM generate_series(1, 6) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(user, db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    mariadb.execute(f"ALTER TABLE `{table}` ADD UNIQUE KEY code_u (code)", db=db)
    before, mark = rows_of(mariadb, db, table), watermark(mariadb, db, table)
    src.execute(window.format(t=table))
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    message = str(e.value)
    drop = f"ALTER TABLE `{db}`.`{table}` DROP INDEX `code_u`"
    assert message == f"transfer: log_based: {said}Drop that index at the destination with {drop}, or change the " \
        "other row there, and run again", message
    assert (rows_of(mariadb, db, table), watermark(mariadb, db, table)) == (before, mark)

    import pymysql

    with mariadb.connect(user, db=db) as conn, conn.cursor() as cur:
        # What the message once led to: DROP INDEX, which needs INDEX.
        with pytest.raises(pymysql.err.OperationalError, match="INDEX command denied"):
            cur.execute(f"DROP INDEX code_u ON `{db}`.`{table}`")
        cur.execute(drop)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert mariadb.execute(f"SELECT id, code, v FROM `{table}` ORDER BY id", db=db) == \
        [tuple(r) for r in src.execute(f"SELECT id, code, v FROM {table} ORDER BY id")]
    mariadb.execute(f"DROP USER {user}@'%'", db=None)
    mariadb.passwords.pop(user)


def test_a_table_converted_to_an_engine_that_cannot_roll_back_takes_no_window(cdc_src, mariadb, quarry_build_dir):
    """A follow whose table is converted to Aria while it runs, and given a
    unique index a later change clashes with: the window is refused before
    any of it is sent, naming the table, its engine and the ALTER TABLE
    that converts it back, and no row is lost. Converted as the refusal
    says, the clash fails the window loudly, every row kept; without the
    index the follow goes on to the source's rows."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(src, mariadb, "rp", "CREATE TABLE {t} (id bigint PRIMARY KEY, code int, "
                                           "v text)", "INSERT INTO {t} SELECT g, g * 10, 'v' || g FROM "
                                           "generate_series(1, 4) g")
    db = table
    err = follow_through_a_change_at_the_destination(
        src, mariadb, quarry_build_dir, table, db,
        first=f"UPDATE {table} SET v = 'one' WHERE id = 1",
        landed=lambda: mariadb.execute(f"SELECT v FROM `{table}` WHERE id = 1", db=db) == [("one",)],
        change=f"ALTER TABLE `{table}` ENGINE=Aria, ADD UNIQUE KEY code_u (code)",
        then=f"INSERT INTO {table} VALUES (5, 20, 'five')")
    remedy = f"ALTER TABLE `{db}`.`{table}` ENGINE=InnoDB"
    assert (f"log_based: {table}: the table's engine is Aria, which cannot roll back \u2014 a window that failed "
            "part-way would stay applied in part while the follow's position stayed behind it. Nothing of the "
            f"window was applied. Convert it with {remedy} and run again.") in err, err[-3000:]
    kept = [(1, 10, "one"), (2, 20, "v2"), (3, 30, "v3"), (4, 40, "v4")]
    assert mariadb.execute(f"SELECT id, code, v FROM `{table}` ORDER BY id", db=db) == kept
    mark = watermark(mariadb, db, table)

    mariadb.execute(remedy, db=db)
    with pytest.raises(RuntimeError, match="Duplicate entry '20' for key 'code_u'"):
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert mariadb.execute(f"SELECT id, code, v FROM `{table}` ORDER BY id", db=db) == kept
    assert watermark(mariadb, db, table) == mark

    mariadb.execute(f"ALTER TABLE `{table}` DROP INDEX code_u", db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert mariadb.execute(f"SELECT id, code, v FROM `{table}` ORDER BY id", db=db) == \
        [tuple(r) for r in src.execute(f"SELECT id, code, v FROM {table} ORDER BY id")]


@pytest.mark.parametrize("engine", ["MyISAM", "Aria"])
def test_a_table_converted_between_two_calls_is_refused_before_the_follow_starts(cdc_src, mariadb, engine):
    """The next call refuses the table before its first window, whatever the
    window holds; the ALTER TABLE it names, run as written, lets the call
    after it follow."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(src, mariadb, "conv", "CREATE TABLE {t} (id int PRIMARY KEY, v text)",
                                           "INSERT INTO {t} VALUES (1, 'a')")
    db = table
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    mariadb.execute(f"ALTER TABLE `{table}` ENGINE={engine}", db=db)
    mark = watermark(mariadb, db, table)
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    message = str(e.value)
    assert message.startswith(f"log_based: {table}: the table's engine is {engine}, which cannot roll back"), message
    assert message.endswith("Nothing was applied. Convert it with ALTER TABLE "
                            f"`{db}`.`{table}` ENGINE=InnoDB and run again."), message
    assert rows_of(mariadb, db, table) == [(1, "a")]
    assert watermark(mariadb, db, table) == mark

    mariadb.execute(message.split("Convert it with ", 1)[1].removesuffix(" and run again."), db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert rows_of(mariadb, db, table) == [(1, "a"), (2, "b")]


def test_a_column_type_changed_during_a_follow_is_seen_by_the_window_that_stages_it(cdc_src, mariadb,
                                                                                    quarry_build_dir):
    """A window's working tables take the destination's column types as the
    follow learned them; the window proves them first, so a column changed
    since fails the follow rather than have a value staged by its old type
    rounded into it."""
    src = cdc_src
    table, _, _ = bootstrapped(src, mariadb, "retyped",
                               "CREATE TABLE {t} (id int PRIMARY KEY, n numeric(12,3), big text)",
                               "ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL",
                               "INSERT INTO {t} SELECT g, g, repeat('x', 3000) FROM generate_series(1, 2) g")
    db = table
    # Updates that leave the out-of-line column unchanged go through a working table of the changed columns.
    err = follow_through_a_change_at_the_destination(
        src, mariadb, quarry_build_dir, table, db,
        first=f"UPDATE {table} SET n = 1.5 WHERE id = 1",
        landed=lambda: mariadb.execute(f"SELECT n FROM `{table}` WHERE id = 1", db=db) == [(Decimal("1.500"),)],
        change=f"ALTER TABLE `{table}` MODIFY n DECIMAL(12,1)",
        then=f"UPDATE {table} SET n = 2.125 WHERE id = 2")
    assert (f"log_based: {table}: the destination table changed while the follow ran (column 'n' is now "
            "decimal(12,1), was decimal(12,3)); nothing of the window was applied") in err, err[-3000:]
    assert mariadb.execute(f"SELECT id, n FROM `{table}` ORDER BY id", db=db) == [(1, Decimal("1.5")),
                                                                                 (2, Decimal("2.0"))]


@pytest.mark.parametrize("lanes", ["1", "2"])
@pytest.mark.parametrize("order", ["a4x, a4y", "a4y, a4x"],
                         ids=["clash in the second table", "clash in the first, the second's part staged"])
def test_one_transaction_over_two_tables_applied_in_parts_lands_in_both_or_neither(cdc_src, mariadb_dst,
                                                                                   quarry_build_dir, monkeypatch,
                                                                                   order, lanes):
    """A follow of two tables, one source transaction over both that goes in
    parts: 8,901 rows into one, and into the other a row taking the value a
    row of it holds under a unique index added at the destination while the
    follow runs. The clash fails the follow, saying nothing of the window was
    applied, and that is so in both tables, whichever member comes first and
    however many lanes apply them; with the index dropped as the refusal
    says, the next call lands the transaction in both."""
    src = cdc_src
    n = next(_seq)
    x, y = f"a4x{n}", f"a4y{n}"
    tables = [x, y] if order == "a4x, a4y" else [y, x]
    db = x
    mariadb_dst.create_database(db)
    src.execute(f"CREATE TABLE {x} (id bigint PRIMARY KEY, v text)")
    src.execute(f"CREATE TABLE {y} (id bigint PRIMARY KEY, code int, v text)")
    src.execute(f"INSERT INTO {x} VALUES (1, 'x1')")
    src.execute(f"INSERT INTO {y} VALUES (1, 10, 'y1'), (2, 20, 'y2'), (3, 30, 'y3')")
    src_url, dst_url = src.url(sslmode="disable"), mariadb_dst.url(db=db)
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", lanes)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")

    def dst_rows(t: str) -> list[tuple]:
        return [tuple(r) for r in mariadb_dst.execute(f"SELECT * FROM `{t}` ORDER BY id", db=db)]

    env = {"QUARRY_FOLLOW_SECS": "25", "QUARRY_TX_BUF_BYTES": "1048576", "QUARRY_CDC_APPLY_LANES": lanes,
           "QUARRY_DEBUG": "1"}
    proc = follower.start_many(quarry_build_dir, src_url, dst_url, tables, **env)
    try:
        src.execute(f"UPDATE {x} SET v = 'x1 followed' WHERE id = 1")
        src.execute(f"UPDATE {y} SET v = 'y3 followed' WHERE id = 3")
        follower.wait_while_running(
            proc, lambda: dst_rows(x)[0][1] == "x1 followed" and dst_rows(y)[2][2] == "y3 followed",
            "the follow never applied the first changes")
        mariadb_dst.execute(f"ALTER TABLE `{y}` ADD UNIQUE KEY code_u (code)", db=db)
        before = {t: dst_rows(t) for t in (x, y)}
        marks = {t: watermark(mariadb_dst, db, t) for t in (x, y)}
        with src.connect() as c, c.transaction():
            if order != "a4x, a4y":
                c.execute(f"UPDATE {y} SET v = 'y2 in the big one' WHERE id = 2")
            c.execute(f"INSERT INTO {x} SELECT g, 'row ' || g || ' ' || repeat('x', 55) FROM "
                      "generate_series(2, 8902) g")
            if order == "a4x, a4y":
                c.execute(f"UPDATE {y} SET v = 'y2 in the big one' WHERE id = 2")
            c.execute(f"INSERT INTO {y} VALUES (4, 10, 'takes the code of row 1')")
        _out, err = proc.communicate(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode != 0, err[-3000:]
    assert "Duplicate entry '10' for key 'code_u'" in err, err[-3000:]
    assert "nothing of the window was applied" in err, err[-3000:]
    # The transaction went in parts.
    assert err.count("budget_hit=true") >= 1, err[-3000:]
    for t in (x, y):
        assert dst_rows(t) == before[t], t
        assert watermark(mariadb_dst, db, t) == marks[t], t

    mariadb_dst.execute(f"ALTER TABLE `{y}` DROP INDEX code_u", db=db)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", "1048576")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    for t in (x, y):
        assert dst_rows(t) == [tuple(r) for r in src.execute(f"SELECT * FROM {t} ORDER BY id")], t
    assert len(dst_rows(x)) == 8902
