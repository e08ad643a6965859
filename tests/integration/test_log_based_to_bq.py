"""Change capture from PostgreSQL and from MariaDB into a BigQuery replica
(the local peer): a bootstrap, then windows of every kind of change. After
each window the followed table must equal, row by row and column by column, a
fresh full load of the same source rows into another dataset of the peer, so
the MERGE writes every value as the bulk load does."""
from __future__ import annotations

import itertools
import os
from decimal import Decimal

import pytest

from support.engine import quarry
from support.fixtures_bq_dst import dataset_url, reset
from support.fixtures_log_based import POSITION_ROW

DS = "cdc"
BULK = "bulk"
_seq = itertools.count()


def rows_of(peer, dataset: str, table: str) -> list[tuple]:
    return sorted(peer.fetch(f'SELECT * FROM "{dataset}"."{table}"'), key=repr)


def watermark(peer, table: str) -> int:
    got = peer.fetch(f"SELECT watermark FROM \"{DS}\".\"_quarry_state\" WHERE dest_table = '{table}' "
                     f"AND {POSITION_ROW} ORDER BY synced_at DESC LIMIT 1")
    return int(got[0][0])


@pytest.fixture
def peer(bq_peer):
    reset(bq_peer, DS)
    reset(bq_peer, BULK)
    return bq_peer


def same_as_bulk(peer, src_url: str, table: str) -> list[tuple]:
    reset(peer, BULK)
    quarry().transfer(src_url, dataset_url(peer, BULK), table)
    followed = rows_of(peer, DS, table)
    loaded = peer.fetch(f"SELECT table_name FROM duckdb_tables() WHERE schema_name = '{BULK}' "
                        f"AND table_name = '{table}'")
    # A full load of no rows leaves no table to compare with.
    assert followed == (rows_of(peer, BULK, table) if loaded else [])
    return followed


PG_TYPES = ("id int PRIMARY KEY, t text, n numeric(12,3), big bigint, f float8, flag boolean, d date, "
            "tm time, ts timestamp(6), tz timestamptz, b bytea, toasted text")


def test_pg_windows_of_every_kind_equal_a_fresh_load(cdc_src, peer):
    src = cdc_src
    table = f"typed{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({PG_TYPES})")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'text ' || g, g * 1.125, g::bigint * 1000000007, g / 3.0, "
                "g % 2 = 0, date '2024-02-29' + g, time '12:34:56.789' + g * interval '1 s', "
                "timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', decode(md5(g::text), 'hex'), "
                "repeat('x', 3000) || g FROM generate_series(1, 20) g")
    src_url = src.url(sslmode="disable")
    url = dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    booted = watermark(peer, table)
    assert len(same_as_bulk(peer, src_url, table)) == 20

    windows = [
        # inserts with quotes, backslashes, tabs and NULLs
        [f"INSERT INTO {table} (id, t, b, flag) VALUES (100, e'it''s a \\\\ back\\tslash', '\\x00ff', NULL), "
         "(101, NULL, NULL, true)"],
        # updates, deletes, a key change
        [f"UPDATE {table} SET n = -0.5, flag = NOT flag WHERE id % 3 = 0",
         f"DELETE FROM {table} WHERE id IN (7, 8)",
         f"UPDATE {table} SET id = 200 WHERE id = 5"],
        # updates that leave the TOASTed column unchanged, one with a key change
        [f"UPDATE {table} SET t = 'kept toast' WHERE id IN (2, 4)",
         f"UPDATE {table} SET id = 300, t = 'moved' WHERE id = 6"],
        # a key change chain in one window, keeping the unchanged cell
        [f"UPDATE {table} SET id = 400 WHERE id = 9",
         f"UPDATE {table} SET id = 401 WHERE id = 400"],
        # a truncate followed by rows
        [f"TRUNCATE {table}",
         f"INSERT INTO {table} (id, t, toasted) VALUES (1, 'after', repeat('y', 3000)), (2, NULL, NULL)"],
        # a truncate alone
        [f"TRUNCATE {table}"],
        # rows into the empty table again
        [f"INSERT INTO {table} (id, t, d) VALUES (7, 'again', date '2000-01-01')"],
    ]
    for i, statements in enumerate(windows):
        for sql in statements:
            src.execute(sql)
        quarry().transfer(src_url, url, table, mode="log_based")
        assert watermark(peer, table) > booted, i
        same_as_bulk(peer, src_url, table)
    assert [r[0] for r in rows_of(peer, DS, table)] == [7]


def test_many_tables_in_two_lanes_and_the_stage_line(cdc_src, peer, monkeypatch, capfd):
    src = cdc_src
    n = next(_seq)
    tables = [f"many{n}_{i}" for i in range(4)]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {t} SELECT g, 'v' || g FROM generate_series(1, 5) g")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    monkeypatch.setenv("QUARRY_BQ_APPLY_LANES", "2")
    quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    for t in tables[:3]:
        src.execute(f"UPDATE {t} SET v = v || '!' WHERE id <= 2")
        src.execute(f"DELETE FROM {t} WHERE id = 5")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    err = capfd.readouterr().err
    # Only the three tables with changes stage; the fourth gets its state row.
    stages = [line for line in err.splitlines() if line.startswith("[bq stage] ")]
    assert sorted(line.split()[2] for line in stages) == sorted(tables[:3]), err
    assert all(line.split()[4].startswith("size=") and "MiB" in line for line in stages), stages
    # The window's one unit: every table's MERGE and state row in one fenced script.
    closes = [line for line in err.splitlines() if line.startswith("[bq apply] ")]
    assert len(closes) == 1 and closes[0].startswith("[bq apply] 4 table(s) committed in 1 fenced script job(s)"), err
    for t in tables:
        same_as_bulk(peer, src_url, t)
    states = peer.fetch(f"SELECT dest_table, count(*) FROM \"{DS}\".\"_quarry_state\" GROUP BY 1")
    assert {s[0] for s in states} >= set(tables)


@pytest.mark.parametrize("slots", [2, "auto"])
def test_pg_slot_groups_make_a_dataset_that_is_not_there_yet(cdc_src, peer, slots):
    """The check before slot groups start makes the dataset, as one group
    would: every group bootstraps, and the next call follows."""
    src = cdc_src
    n = next(_seq)
    tables = [f"slotds{n}_{i}" for i in range(3)]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {t} VALUES (1, 'a'), (2, 'b')")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    assert DS not in peer.datasets
    try:
        for change in ("", "UPDATE {} SET v = 'b!' WHERE id = 2"):
            if change:
                for t in tables:
                    src.execute(change.format(t))
            _ms, _lanes, results = quarry().transfer_many(src_url, url, tables=tables, mode="log_based", slots=slots)
            assert [(r[0], r[4]) for r in results] == [(t, None) for t in tables]
        for t in tables:
            assert same_as_bulk(peer, src_url, t) == [(1, "a"), (2, "b!")]
    finally:
        # One slot per group, which the server has few of.
        src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                    "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def test_pg_empty_table_bootstraps_then_follows(cdc_src, peer):
    src = cdc_src
    table = f"empty{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    assert rows_of(peer, DS, table) == []
    src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    quarry().transfer(src_url, url, table, mode="log_based")
    assert same_as_bulk(peer, src_url, table) == [(1, "a"), (2, "b")]


RESERVED = "' collides with a reserved BigQuery CDC staging column"


def tables_of(peer, dataset: str) -> list[str]:
    return [r[0] for r in peer.fetch(f"SELECT table_name FROM duckdb_tables() WHERE schema_name = '{dataset}'")]


# Refused before the bootstrap: a loaded member would only fail at its first
# window, and a `_quarry_op` column would make its target read as a changelog.
@pytest.mark.parametrize("column,refused", [
    ("_quarry_fromx", False), ("_quarry_from_0", True), ("_quarry_mask", True), ("_quarry_op", True)])
def test_pg_reserved_staging_columns(cdc_src, peer, column, refused):
    src = cdc_src
    table = f"reserved{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, {column} text)")
    src.execute(f"INSERT INTO {table} VALUES (1, 'x')")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    if not refused:
        quarry().transfer(src_url, url, table, mode="log_based")
        src.execute(f"INSERT INTO {table} VALUES (2, 'y')")
        quarry().transfer(src_url, url, table, mode="log_based")
        assert rows_of(peer, DS, table) == [(1, "x"), (2, "y")]
        return
    with pytest.raises(Exception) as e:
        quarry().transfer(src_url, url, table, mode="log_based")
    assert f"source column '{column}{RESERVED}" in str(e.value)
    assert table not in tables_of(peer, DS)
    assert "_quarry_state" not in tables_of(peer, DS) or not peer.fetch(
        f"SELECT 1 FROM \"{DS}\".\"_quarry_state\" WHERE dest_table = '{table}'")


@pytest.fixture(scope="module")
def ascii_db(cdc_src):
    """A database of the source whose text is bytes as the client sent them."""
    name = "ascii_src"
    with cdc_src.connect(db="postgres") as conn:
        conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        conn.execute(f"CREATE DATABASE {name} ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'")
    return name


# A key of a SQL_ASCII database that is not UTF-8 never reaches a window: the
# server refuses to hand the change over as UTF-8. Nothing of the window is
# written and the position stays where the bootstrap left it, however often
# the run is tried.
def test_pg_key_that_is_not_utf8_refuses_the_window(cdc_src, ascii_db, peer):
    src = cdc_src
    table = f"ascii{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (k text PRIMARY KEY, v text)", db=ascii_db)
    src.execute(f"INSERT INTO {table} VALUES ('a', 'b')", db=ascii_db)
    src_url, url = src.url(db=ascii_db, sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    booted = watermark(peer, table)
    src.execute(f"INSERT INTO {table} VALUES (E'k\\xff', 'v')", db=ascii_db)
    src.execute(f"UPDATE {table} SET v = 'c' WHERE k = 'a'", db=ascii_db)
    for _ in range(2):
        with pytest.raises(Exception) as e:
            quarry().transfer(src_url, url, table, mode="log_based")
        assert 'invalid byte sequence for encoding "UTF8": 0xff' in str(e.value)
        assert watermark(peer, table) == booted
        assert rows_of(peer, DS, table) == [("a", "b")]


def set_bool_target(peer, table: str, column: str) -> None:
    """The target's `column` as BOOL, as a table made outside quarry may have it."""
    with peer.lock:
        peer.db.execute(f'ALTER TABLE "{DS}"."{table}" ALTER "{column}" TYPE BOOLEAN USING "{column}"::BOOLEAN')
        meta = peer.tables.get((DS, table))
        if meta:
            for f in meta["fields"]:
                if f["name"] == column:
                    f["type"] = "BOOL"


# One window over three tables whose middle member fails, at its staging load
# or in its MERGE at the close (a text that reads as no boolean for a BOOL
# target column): no table and no state row of that window is committed, and
# once the cause is gone the next run converges.
@pytest.mark.parametrize("where", ["stage", "merge"])
def test_pg_a_failing_member_commits_nothing_of_the_window(cdc_src, peer, monkeypatch, where):
    from support.fixtures_bq_dst import set_faults

    src = cdc_src
    n = next(_seq)
    tables = [f"whole{n}_{i}" for i in range(3)]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {t} VALUES (1, 'true'), (2, 'false')")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    monkeypatch.setenv("QUARRY_BQ_APPLY_LANES", "2")
    quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    set_bool_target(peer, tables[1], "v")
    before = {t: (watermark(peer, t), rows_of(peer, DS, t)) for t in tables}
    for t in tables:
        src.execute(f"UPDATE {t} SET v = 'false' WHERE id = 1")
        src.execute(f"DELETE FROM {t} WHERE id = 2")
        src.execute(f"INSERT INTO {t} VALUES (3, '{'maybe' if where == 'merge' else 'true'}')")
    if where == "stage":
        set_faults(peer, faults=[{"method": "POST", "contains": "uploadType=multipart", "body_contains": tables[1],
                                  "status": 400, "body": {"error": {"code": 400, "message": "staging refused",
                                                                    "errors": [{"reason": "invalid",
                                                                                "message": "staging refused"}]}}}])
    with pytest.raises(Exception) as e:
        quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    want = "staging refused" if where == "stage" else "log_based: bad bool text maybe for column v"
    assert want in str(e.value)
    assert {t: (watermark(peer, t), rows_of(peer, DS, t)) for t in tables} == before

    if where == "merge":
        src.execute(f"UPDATE {tables[1]} SET v = 'true' WHERE id = 3")
    quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    for t in (tables[0], tables[2]):
        assert same_as_bulk(peer, src_url, t) == [(1, "false"), (3, "maybe" if where == "merge" else "true")]
    assert rows_of(peer, DS, tables[1]) == [(1, False), (3, True)]
    assert all(watermark(peer, t) > before[t][0] for t in tables)


# A window whose statements pass what one script job holds (256 KiB): three
# wide tables whose MERGEs go in two script jobs. They run as one transaction
# over the jobs of one session, so the last table's MERGE failing (a text that
# reads as no boolean) leaves no table and no state row of the window moved,
# although the first job's tables had merged; once the cause is gone the next
# run converges, again in one transaction of two jobs, and the session ends.
def test_pg_a_window_past_one_script_commits_whole_or_not_at_all(cdc_src, peer, monkeypatch, capfd):
    src = cdc_src
    n = next(_seq)
    tables = [f"wide{n}_{i}" for i in range(3)]
    wide = [f"c{j:03d}_" + "x" * 55 for j in range(200)]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text, " + ", ".join(f"{c} text" for c in wide) + ")")
        src.execute(f"INSERT INTO {t} (id, v, {wide[0]}) VALUES (1, 'true', 'a'), (2, 'false', 'b')")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    set_bool_target(peer, tables[2], "v")
    before = {t: (watermark(peer, t), rows_of(peer, DS, t)) for t in tables}
    for t in tables:
        src.execute(f"UPDATE {t} SET {wide[-1]} = 'z' || id WHERE id = 1")
        src.execute(f"DELETE FROM {t} WHERE id = 2")
        src.execute(f"INSERT INTO {t} (id, v) VALUES (3, 'maybe')")
    jobs_before = set(peer.jobs)
    with pytest.raises(Exception) as e:
        quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    assert "log_based: bad bool text maybe for column v" in str(e.value)
    assert {t: (watermark(peer, t), rows_of(peer, DS, t)) for t in tables} == before
    # The close was two jobs of one session, the second failing, then the
    # session ended: nothing of it is left open at the peer.
    session_jobs = [j for k, j in peer.jobs.items() if k not in jobs_before and j.session_id]
    assert len({j.session_id for j in session_jobs}) == 1, session_jobs
    texts = [j.config["query"]["query"] for j in session_jobs]
    assert texts[0].startswith("BEGIN TRANSACTION;") and "COMMIT TRANSACTION" not in texts[0]
    assert session_jobs[0].error is None and "bad bool text maybe" in session_jobs[1].error["message"]
    assert texts[1].endswith("COMMIT TRANSACTION;") and texts[2] == "CALL BQ.ABORT_SESSION();"
    assert not peer.query_sessions

    src.execute(f"UPDATE {tables[2]} SET v = 'true' WHERE id = 3")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer_many(src_url, url, tables=tables, mode="log_based")
    err = capfd.readouterr().err
    closes = [line for line in err.splitlines() if line.startswith("[bq apply] ")]
    assert len(closes) == 1 and closes[0].startswith(
        "[bq apply] 3 table(s) committed in one transaction of 2 fenced script job(s) in a session"), err
    for t in tables[:2]:
        followed = same_as_bulk(peer, src_url, t)
        assert [(r[0], r[1], r[-1]) for r in followed] == [(1, "true", "z1"), (3, "maybe", None)]
    assert [(r[0], r[1], r[-1]) for r in rows_of(peer, DS, tables[2])] == [(1, True, "z1"), (3, True, None)]
    assert all(watermark(peer, t) > before[t][0] for t in tables)
    assert not peer.query_sessions


def test_mariadb_reserved_staging_column_refused_before_the_bootstrap(my_src, peer):
    src = my_src
    table = f"myreserved{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, _quarry_mask TEXT)")
    with pytest.raises(Exception) as e:
        quarry().transfer(src.url(), dataset_url(peer, DS), table, mode="log_based")
    assert "source column '_quarry_mask" + RESERVED in str(e.value)
    assert table not in tables_of(peer, DS)


def test_mariadb_windows_equal_a_fresh_load(my_src, peer):
    src = my_src
    table = f"my{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (a INT NOT NULL, b INT NOT NULL, v VARCHAR(40), n DECIMAL(10,2), "
                "d DATE, dt DATETIME(6), PRIMARY KEY (b, a))")
    src.execute(f"INSERT INTO {table} SELECT seq, seq % 7, CONCAT('r', seq), seq / 4, "
                "DATE '2024-01-01' + INTERVAL seq DAY, TIMESTAMP '2024-01-01 00:00:00.5' + INTERVAL seq MINUTE "
                "FROM seq_1_to_30")
    src_url, url = src.url(), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    same_as_bulk(peer, src_url, table)
    windows = [
        [f"INSERT INTO {table} VALUES (100, 1, 'it''s \\\\ x', NULL, NULL, NULL)"],
        [f"UPDATE {table} SET v = 'changed', n = -0.5 WHERE a % 3 = 0",
         f"DELETE FROM {table} WHERE a IN (7, 8)",
         f"UPDATE {table} SET a = 200 WHERE a = 5"],
        [f"TRUNCATE {table}", f"INSERT INTO {table} (a, b, v) VALUES (1, 1, 'after')"],
        [f"DELETE FROM {table}"],
    ]
    for statements in windows:
        for sql in statements:
            src.execute(sql)
        quarry().transfer(src_url, url, table, mode="log_based")
        same_as_bulk(peer, src_url, table)


def test_pg_killed_mid_follow_then_a_new_run_converges(cdc_src, peer, monkeypatch, quarry_build_dir):
    import signal
    import time

    from support import follower

    src = cdc_src
    table = f"killed{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, toasted text)")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'seed', repeat('t', 3000) FROM generate_series(1, 50) g")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "30")
    quarry().transfer(src_url, url, table, mode="log_based")
    booted = watermark(peer, table)

    proc = follower.start(quarry_build_dir, src_url, url, table, QUARRY_FOLLOW_SECS="600",
                          QUARRY_LEASE_TTL_SECS="30")
    try:
        i = 0
        deadline = time.monotonic() + 30
        while watermark(peer, table) == booted:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the follow never applied a window"
            src.execute(f"UPDATE {table} SET v = 'w{i}' WHERE id = {i % 50 + 1}")
            i += 1
            time.sleep(0.05)
        # Changes keep coming while the follower dies in whatever it is doing.
        for j in range(40):
            src.execute(f"UPDATE {table} SET id = id + 1000, v = 'moved' WHERE id = {j + 1}")
            if j % 10 == 9:
                src.execute(f"DELETE FROM {table} WHERE id = {j + 1000}")  # the row moved one step before
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    src.execute(f"INSERT INTO {table} (id, v) VALUES (9999, 'after')")
    # The killed run's claim lapses (its lease time, cut short).
    with peer.lock:
        peer.db.execute(f'UPDATE "{DS}"."_quarry_lease" SET expires_at = now() - INTERVAL 1 HOUR')
    follower.once_slot_free(src_url, url, table)
    assert len(same_as_bulk(peer, src_url, table)) == 50 - 4 + 1


def test_pg_a_failed_stage_commits_nothing_of_the_window(cdc_src, peer):
    from support.fixtures_bq_dst import set_faults

    src = cdc_src
    table = f"failed{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    booted, before = watermark(peer, table), rows_of(peer, DS, table)
    src.execute(f"UPDATE {table} SET v = 'changed' WHERE id = 1")
    src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    # The staging load (the window's only multipart upload) is refused.
    set_faults(peer, faults=[{"method": "POST", "contains": "uploadType=multipart", "status": 400,
                              "body": {"error": {"code": 400, "message": "staging refused",
                                                 "errors": [{"reason": "invalid", "message": "staging refused"}]}}}])
    with pytest.raises(Exception, match="staging refused") as e:
        quarry().transfer(src_url, url, table, mode="log_based")
    assert "load" in str(e.value)
    assert watermark(peer, table) == booted
    assert rows_of(peer, DS, table) == before
    quarry().transfer(src_url, url, table, mode="log_based")
    assert same_as_bulk(peer, src_url, table) == [(1, "changed"), (2, "b"), (3, "c")]


# An unconstrained numeric lands in BIGNUMERIC; a window writes each value as
# the bulk load does, whatever its digits.
NUMERIC_EDGES = ["0", "-0.5", "1.500", "-1", "0.00000000000000000000000000000000000001",
                 "12345678901234567890123456789012345678.12345678901234567890123456789012345678",
                 "-578960446186580977117854925043439539266.34992332820282019728792003956564819968",
                 "578960446186580977117854925043439539266.34992332820282019728792003956564819967",
                 "7.00000000000000000000000000000000000000000000"]


def test_pg_unconstrained_numeric_follows_as_a_fresh_load(cdc_src, peer):
    src = cdc_src
    table = f"free{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, n numeric, m numeric(12,3))")
    src.execute(f"INSERT INTO {table} VALUES (1, 2.25, 1.5), (2, NULL, NULL), (3, 42, -7.125)")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    values = ", ".join(f"({10 + i}, '{v}', {i}.5)" for i, v in enumerate(NUMERIC_EDGES))
    src.execute(f"INSERT INTO {table} VALUES {values}")
    src.execute(f"UPDATE {table} SET n = '{NUMERIC_EDGES[5]}', m = 0 WHERE id = 1")
    src.execute(f"UPDATE {table} SET n = n * -1 WHERE id IN (3, 13)")
    src.execute(f"UPDATE {table} SET n = 0 WHERE id = 2")
    quarry().transfer(src_url, url, table, mode="log_based")
    got = {r[0]: r[1] for r in same_as_bulk(peer, src_url, table)}
    assert [Decimal(got[10 + i]) for i in range(len(NUMERIC_EDGES))] == \
        [Decimal(v).copy_negate() if i == 3 else Decimal(v) for i, v in enumerate(NUMERIC_EDGES)]
    assert (Decimal(got[1]), Decimal(got[2]), Decimal(got[3])) == (Decimal(NUMERIC_EDGES[5]), 0, -42)


# A value BIGNUMERIC cannot hold exactly fails the window naming the table and
# column; nothing is written and the position stays until the row changes.
@pytest.mark.parametrize("value,why", [
    ("0.000000000000000000000000000000000000001", "a value with more than 38 digits after the point"),
    ("-2.123456789012345678901234567890123456785", "a value with more than 38 digits after the point"),
    ("'NaN'", "NaN, an infinity or a value beyond the range"),
    ("'-Infinity'", "NaN, an infinity or a value beyond the range"),
    ("1e39", "NaN, an infinity or a value beyond the range"),
])
def test_pg_unconstrained_numeric_bignumeric_cannot_hold_fails_the_window(cdc_src, peer, value, why):
    src = cdc_src
    table = f"unfit{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, n numeric)")
    src.execute(f"INSERT INTO {table} VALUES (1, 1.5)")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based")
    before = (watermark(peer, table), rows_of(peer, DS, table))
    src.execute(f"INSERT INTO {table} VALUES (2, {value}::numeric)")
    src.execute(f"UPDATE {table} SET n = 2.5 WHERE id = 1")
    with pytest.raises(Exception) as e:
        quarry().transfer(src_url, url, table, mode="log_based")
    assert f"log_based: table {table} column n holds {why}" in str(e.value)
    assert (watermark(peer, table), rows_of(peer, DS, table)) == before
    src.execute(f"UPDATE {table} SET n = -0.25 WHERE id = 2")
    quarry().transfer(src_url, url, table, mode="log_based")
    assert same_as_bulk(peer, src_url, table) == [(1, "2.5"), (2, "-0.25")]


# ---------------------------------------------------------------- a transaction larger than the buffer

BIG = "repeat('b', 5000)"


def _bootstrapped_big(src_kind: str, cdc_src, my_src, peer, prefix: str):
    """A table of 200 rows with big values, followed into the peer; its
    source and source URL."""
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
    quarry().transfer(src_url, dataset_url(peer, DS), table, mode="log_based")
    return table, src, src_url


def _big_tx(src_kind: str, src, table: str, shape: str) -> None:
    if src_kind == "postgres":
        with src.connect() as c, c.transaction():
            if shape == "truncate":
                c.execute(f"TRUNCATE {table}")
            if shape == "every change":
                # The stored big values stay: taken from the target.
                c.execute(f"UPDATE {table} SET n = -n WHERE id % 2 = 0")
            c.execute(f"INSERT INTO {table} SELECT g, repeat('x', 150), g, CASE WHEN g % 1000 = 0 THEN {BIG} END "
                      "FROM generate_series(1000, 30999) g")
            if shape != "one insert":
                # Unchanged big values of rows an earlier part inserted.
                c.execute(f"UPDATE {table} SET n = -n, v = 'u' || id WHERE id % 3 = 0")
                c.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
            if shape == "every change":
                c.execute(f"UPDATE {table} SET id = id + 100000 WHERE id % 7 = 0")
                c.execute(f"INSERT INTO {table} VALUES (31000, 'last', 2, {BIG})")
        return
    with src.connect() as c, c.cursor() as cur:
        cur.execute("START TRANSACTION")
        if shape == "truncate":
            cur.execute(f"DELETE FROM {table}")
        cur.execute(f"INSERT INTO {table} SELECT seq, REPEAT('x', 150), seq, NULL FROM seq_1000_to_30999")
        if shape != "one insert":
            cur.execute(f"UPDATE {table} SET n = -n, v = CONCAT('u', id) WHERE id % 3 = 0")
            cur.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
            cur.execute(f"UPDATE {table} SET id = id + 100000 WHERE id % 7 = 0")
            cur.execute(f"INSERT INTO {table} VALUES (31000, 'last', 1, NULL)")
        cur.execute("COMMIT")


@pytest.mark.parametrize("src_kind, shape", [
    ("postgres", "one insert"),
    ("postgres", "every change"),
    ("postgres", "truncate"),
    ("mariadb", "every change"),
])
def test_a_transaction_larger_than_the_buffer_lands_whole(cdc_src, my_src, peer, monkeypatch, capfd, src_kind,
                                                          shape):
    """With QUARRY_TX_BUF_BYTES far below the transaction's size the follow
    takes it in several windows, each staged beside the ones before it and
    merged in order with the state row at its commit: the table ends equal
    to a fresh full load and the state row stands at the commit."""
    table, src, src_url = _bootstrapped_big(src_kind, cdc_src, my_src, peer, "spill")
    booted = watermark(peer, table)
    _big_tx(src_kind, src, table, shape)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, dataset_url(peer, DS), table, mode="log_based")
    err = capfd.readouterr().err
    assert err.count("[log_based] window=") >= 4, err[-3000:]
    assert "part=3 " in err, err[-3000:]
    assert watermark(peer, table) > booted
    same_as_bulk(peer, src_url, table)
    # What follows the transaction lands as before.
    src.execute(f"UPDATE {table} SET v = 'after' WHERE id = 1000")
    monkeypatch.delenv("QUARRY_TX_BUF_BYTES")
    quarry().transfer(src_url, dataset_url(peer, DS), table, mode="log_based")
    same_as_bulk(peer, src_url, table)


def test_a_run_killed_between_parts_leaves_the_table_as_it_was(cdc_src, peer, monkeypatch, quarry_build_dir):
    """Killed after some parts of a big transaction were staged: the target
    and its state are as before the transaction; after the lease time the
    next run lands the whole transaction."""
    import time

    from support import follower

    table, src, src_url = _bootstrapped_big("postgres", cdc_src, None, peer, "spillkill")
    booted = watermark(peer, table)
    before = rows_of(peer, DS, table)
    _big_tx("postgres", src, table, "every change")
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}

    def parts_staged() -> int:
        try:
            names = [r[0] for r in peer.fetch(f"SELECT table_name FROM duckdb_tables() WHERE schema_name = '{DS}' "
                                              f"AND table_name LIKE '{table}%__quarry_cdc'")]
            if not names:
                return 0
            got = peer.fetch(f'SELECT max(CAST("_quarry_from_part" AS INTEGER)) FROM "{DS}"."{names[0]}"')
            return int(got[0][0] or 0)
        except Exception:  # noqa: BLE001 - the staging table is being made or has no part field yet
            return 0

    proc = follower.start(quarry_build_dir, src_url, dataset_url(peer, DS), table, **env)
    try:
        deadline = time.monotonic() + 120
        while parts_staged() < 2:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "no part was staged"
            time.sleep(0.02)
    finally:
        proc.kill()
        proc.wait()
    assert watermark(peer, table) == booted
    assert rows_of(peer, DS, table) == before

    with peer.lock:
        peer.db.execute(f'UPDATE "{DS}"."_quarry_lease" SET expires_at = now() - INTERVAL 1 HOUR')
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    follower.once_slot_free(src_url, dataset_url(peer, DS), table)
    assert watermark(peer, table) > booted
    same_as_bulk(peer, src_url, table)


# ---------------------------------------------------------------- a column changed while the follow runs

WIDENED_SOURCE = "id bigint PRIMARY KEY, big bigint, note text"
# The key, and a value, next to 2^53: a double holds the first and not the one after it.
NEAR = 2 ** 53


def row_count(peer, table: str) -> int:
    return peer.fetch(f'SELECT count(*) FROM "{DS}"."{table}"')[0][0]


def changed_while_following(table: str, column: str, now: str, was: str) -> str:
    return (f"log_based: {table}: the destination table changed while the follow ran (column '{column}' is now "
            f"{now}, was {was}); nothing of the window was applied")


# Each in-place change BigQuery allows that would make a window's MERGE (or
# a change log's append) alter rows with success: a value rounded to the
# nearest double, or a new key matched to another key's row by its double.
WIDENINGS = [
    pytest.param(False, "big", f"big = {NEAR + 1}", id="replica-value-rounds"),
    pytest.param(False, "id", f"id = {NEAR + 1}", id="replica-key-matches-another-row"),
    pytest.param(True, "big", f"big = {NEAR + 1}", id="changelog-value-rounds"),
]


@pytest.mark.parametrize("changelog, column, change", WIDENINGS)
def test_a_column_widened_between_two_windows_of_a_follow_fails_it_before_its_position_moves(
        cdc_src, peer, quarry_build_dir, changelog, column, change):
    """The follow keeps the target's table resource from its start; a window
    after a column was widened to FLOAT64 in place fails naming it, before
    its MERGE or append runs, so neither its rows nor its position move; once
    the column is an INT64 again the next run applies the window."""
    import time

    from support import follower
    from support.fixtures_bq_dst import query

    table = f"widened{next(_seq)}"
    # The slots earlier tests left would use up the server's.
    cdc_src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                    "WHERE slot_name LIKE 'quarry_%' AND NOT active")
    cdc_src.execute(f"CREATE TABLE {table} ({WIDENED_SOURCE})")
    cdc_src.execute(f"INSERT INTO {table} VALUES ({NEAR}, 1, 'a'), (2, 2, 'b')")
    src_url, url = cdc_src.url(sslmode="disable"), dataset_url(peer, DS)
    quarry().transfer(src_url, url, table, mode="log_based", changelog=changelog)
    first = watermark(peer, table)
    with follower.running(quarry_build_dir, src_url, url, table, changelog=changelog,
                          QUARRY_FOLLOW_SECS="120") as proc:
        cdc_src.execute(f"UPDATE {table} SET note = 'landed' WHERE id = 2")
        follower.wait_while_running(proc, lambda: watermark(peer, table) != first, "the first window never landed")
        query(peer, f"ALTER TABLE `{peer.project}.{DS}.{table}` ALTER COLUMN {column} SET DATA TYPE FLOAT64")
        before, landed, logged = rows_of(peer, DS, table), watermark(peer, table), row_count(peer, table)
        cdc_src.execute(f"UPDATE {table} SET {change} WHERE id = 2")
        out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0, out + err
    assert changed_while_following(table, column, "FLOAT64", "INT64") in err, err[-3000:]
    assert (rows_of(peer, DS, table), watermark(peer, table), row_count(peer, table)) == (before, landed, logged)
    # While the column stays a FLOAT64 the next call refuses the table too.
    with pytest.raises(Exception, match=f'column "{column}" .*the destination has FLOAT64'):
        quarry().transfer(src_url, url, table, mode="log_based", changelog=changelog)
    # BigQuery narrows no column in place: the table is made again.
    query(peer, f"CREATE OR REPLACE TABLE `{peer.project}.{DS}.{table}` AS SELECT * REPLACE "
                f"(CAST({column} AS INT64) AS {column}) FROM `{peer.project}.{DS}.{table}`")
    quarry().transfer(src_url, url, table, mode="log_based", changelog=changelog)
    assert watermark(peer, table) > landed
    if changelog:
        assert peer.fetch(f'SELECT big FROM "{DS}"."{table}__current" WHERE id = 2') == [(NEAR + 1,)]
    else:
        assert same_as_bulk(peer, src_url, table) == (
            [(2, NEAR + 1, "landed"), (NEAR, 1, "a")] if column == "big" else [(NEAR, 1, "a"), (NEAR + 1, 2, "landed")])
