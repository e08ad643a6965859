"""Change capture from PostgreSQL into PostgreSQL through the module: the first
call bootstraps, the next ones follow the slot; the destination ends equal to
the source table by table, whatever changes and writers meet the bootstrap.
Two private servers of their own, since the tests make and drop slots and
publications."""
from __future__ import annotations

import itertools
import threading

import pytest

from support import pg as pgmod
from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import bootstrapped, converges, drop_slots, q, quarry, same, writer


_seq = itertools.count()


def primary_key(srv, table: str) -> list[str]:
    return [r[0] for r in srv.execute(
        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
        "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = %s::regclass AND i.indisprimary ORDER BY a.attnum",
        (table,))]


def test_an_empty_table_bootstraps_and_then_follows(src, dst):
    # The bootstrap's full load moves no row, yet the table must be there for
    # the changes that follow, with its key.
    table = f"empty{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dst.execute(f"SELECT count(*) FROM {table}") == [(0,)]
    assert primary_key(dst, table) == ["id"]
    src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, NULL)")
    converges(src, dst, table, src_url, dst_url)


@pytest.fixture(scope="module")
def lazy_src(test_ca):
    """A source whose commits return before the WAL writer writes them out
    (synchronous_commit off, the writer waking every two seconds)."""
    s = pgmod.start(test_ca)
    s.execute("ALTER SYSTEM SET synchronous_commit = off")
    s.execute("ALTER SYSTEM SET wal_writer_delay = '2s'")
    s.execute("SELECT pg_reload_conf()")
    yield s
    s.stop()


def test_a_run_takes_what_was_committed_before_it_even_unwritten(lazy_src, dst):
    # The commit has returned and is visible, but its WAL is not written yet:
    # a run started now still applies it, waiting for the server to flush it.
    table, src_url, dst_url = bootstrapped(lazy_src, dst, "lazy")
    with lazy_src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET v = 'committed before the run' WHERE id = 1")
        c.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dst.execute(f"SELECT id, v FROM {table} ORDER BY id") == [(1, "committed before the run"), (2, "b")]
    drop_slots(lazy_src)


COLUMNS = ('"Id" int PRIMARY KEY, "Some Text" text, n numeric(12,3), ts timestamptz, j jsonb, '
           'b bytea, flag boolean, arr {}, big text')


@pytest.mark.parametrize("binary", ["on", "off"])
def test_bootstrap_then_follow_replicates_every_change(src, dst, monkeypatch, binary):
    monkeypatch.setenv("QUARRY_PG_BINARY", binary)
    n = next(_seq)
    schema = f'Sch "{n}" ema'
    table = f'T {n} "Q" Mixed'
    src.execute(f"CREATE SCHEMA {q(schema)}")
    src_sql = f"{q(schema)}.{q(table)}"
    # The binary stream carries no array renderer: the column is text there.
    src.execute(f"CREATE TABLE {src_sql} ({COLUMNS.format('int[]' if binary == 'off' else 'text')})")
    src.execute(f"ALTER TABLE {src_sql} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {src_sql} SELECT g, 'row ' || g, g * 1.5, '2024-01-01'::timestamptz + g * "
                f"interval '1 hour', jsonb_build_object('g', g), decode(md5(g::text), 'hex'), g % 2 = 0, "
                f"{'ARRAY[g, NULL]' if binary == 'off' else 'g::text'}, CASE WHEN g % 10 = 0 THEN repeat('x', 3000) END "
                f"FROM generate_series(1, 200) g")
    name = f"{schema}.{table}"
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")

    rows, _ms, _lanes = quarry().transfer(src_url, dst_url, name, mode="log_based")
    assert rows == 200
    dst_sql = q(table)
    same(dst, dst_sql, src, src_sql, '"Id"')

    with src.connect() as c:
        c.execute(f"INSERT INTO {src_sql} (\"Id\", \"Some Text\") VALUES (1001, NULL), (1002, 'two')")
        c.execute(f"UPDATE {src_sql} SET \"Some Text\" = NULL, j = NULL WHERE \"Id\" BETWEEN 5 AND 9")
        c.execute(f"DELETE FROM {src_sql} WHERE \"Id\" BETWEEN 20 AND 29")
        # An unchanged out-of-line value is not sent again: the row keeps it.
        c.execute(f"UPDATE {src_sql} SET n = -1 WHERE \"Id\" IN (30, 40)")
        # A key change, in the same window as such an update.
        c.execute(f"UPDATE {src_sql} SET \"Id\" = 5000 WHERE \"Id\" = 50")
        c.execute(f"UPDATE {src_sql} SET \"Id\" = \"Id\" + 10000 WHERE \"Id\" = 60")
        c.execute(f"UPDATE {src_sql} SET \"Id\" = 7000 WHERE \"Id\" = 7")
        with c.transaction():
            c.execute(f"INSERT INTO {src_sql} (\"Id\") VALUES (3000)")
            c.execute(f"UPDATE {src_sql} SET flag = NULL WHERE \"Id\" = 3000")
            c.execute(f"DELETE FROM {src_sql} WHERE \"Id\" = 3000")
    rows, _ms, lanes = quarry().transfer(src_url, dst_url, name, mode="log_based")
    assert lanes == 1 and rows > 0
    same(dst, dst_sql, src, src_sql, '"Id"')
    assert primary_key(dst, dst_sql) == ["Id"]

    src.execute(f"TRUNCATE {src_sql}")
    src.execute(f"INSERT INTO {src_sql} (\"Id\", big) VALUES (1, repeat('y', 5000))")
    quarry().transfer(src_url, dst_url, name, mode="log_based")
    same(dst, dst_sql, src, src_sql, '"Id"')

    # A follow with nothing new changes nothing and succeeds, on one lane as every follow.
    assert quarry().transfer(src_url, dst_url, name, mode="log_based")[::2] == (0, 1)
    same(dst, dst_sql, src, src_sql, '"Id"')
    drop_slots(src)


@pytest.mark.parametrize("src_url, dst_url, kwargs, message", [
    ("sqlite://x", "postgres://127.0.0.1:1/d", {},
     "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'sqlite'"),
    # A scheme is read in any letter case, an unknown one named in lower case.
    ("SQLite://127.0.0.1:1/d", "postgres://127.0.0.1:1/d", {},
     "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'sqlite'"),
    # Refused before either end is contacted (nothing listens on port 1).
    ("postgres://127.0.0.1:1/d", "postgres://127.0.0.1:1/d", {"changelog": True},
     "log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and Iceberg destinations "
     "stay replicas (changelog=False)"),
])
def test_refusals_before_connecting(src_url, dst_url, kwargs, message):
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, "t", mode="log_based", **kwargs)
    assert str(e.value) == message


def test_a_writer_during_the_bootstrap_and_the_follow_converges(src, dst):
    table = f"busy{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'seed' FROM generate_series(-5000, 0) g")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    stop = threading.Event()
    t = writer(src, [table], stop, 1)
    try:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    finally:
        stop.set()
        t.join()
    converges(src, dst, table, src_url, dst_url)
