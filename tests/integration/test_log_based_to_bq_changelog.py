"""Change capture from PostgreSQL and from MariaDB into a BigQuery change log
(the local peer): the bootstrap rebuilds the loaded table into bootstrap rows
and makes the `__current` view; every window appends its changes once, and
after each window the view equals a fresh full load of the source's rows."""
from __future__ import annotations

import itertools

import pytest

from support.engine import quarry
from support.fixtures_bq_dst import dataset_url, reset

DS = "cl"
BULK = "clbulk"
RESERVED = ("_quarry_op", "_quarry_lsn", "_quarry_seq", "_quarry_at")
_seq = itertools.count()


@pytest.fixture
def peer(bq_peer):
    reset(bq_peer, DS)
    reset(bq_peer, BULK)
    return bq_peer


def columns(peer, dataset: str, table: str) -> list[str]:
    return [r[0] for r in peer.fetch(
        f"SELECT column_name FROM information_schema.columns WHERE table_schema = '{dataset}' "
        f"AND table_name = '{table}' ORDER BY ordinal_position")]


def log_rows(peer, table: str) -> list[tuple]:
    """(op, lsn, seq) of every row of the change log, in log order."""
    return peer.fetch(f'SELECT _quarry_op, _quarry_lsn, _quarry_seq FROM "{DS}"."{table}" '
                      "ORDER BY _quarry_lsn, _quarry_seq, _quarry_op")


def current_equals_source(peer, src_url: str, table: str) -> list[tuple]:
    """The `__current` view's source columns equal a fresh full load of the source."""
    reset(peer, BULK)
    quarry().transfer(src_url, dataset_url(peer, BULK), table)
    cols = [c for c in columns(peer, DS, table) if c not in RESERVED]
    listed = ", ".join(f'"{c}"' for c in cols)
    current = sorted(peer.fetch(f'SELECT {listed} FROM "{DS}"."{table}__current"'), key=repr)
    loaded = columns(peer, BULK, table)
    bulk = sorted(peer.fetch(f'SELECT {listed} FROM "{BULK}"."{table}"'), key=repr) if loaded else []
    assert current == bulk
    return current


def follow(src_url: str, url: str, table: str, **kw):
    return quarry().transfer(src_url, url, table, mode="log_based", changelog=True, **kw)


PG_TYPES = ("id int PRIMARY KEY, t text, n numeric(12,3), f float8, flag boolean, d date, "
            "ts timestamp(6), tz timestamptz, b bytea, toasted text")


def test_pg_changelog_windows_keep_current_equal_to_the_source(cdc_src, peer):
    src = cdc_src
    table = f"cl{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({PG_TYPES})")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'text ' || g, g * 1.125, g / 3.0, g % 2 = 0, "
                "date '2024-02-29' + g, timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', decode(md5(g::text), 'hex'), "
                "repeat('x', 3000) || g FROM generate_series(1, 12) g")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    follow(src_url, url, table)
    assert columns(peer, DS, table)[-4:] == list(RESERVED)
    # By default monthly on the capture time, clustered on the key.
    assert peer.table_opts[(DS, table)] == {"clustering": {"fields": ["id"]},
                                            "timePartitioning": {"type": "MONTH", "field": "_quarry_at"}}
    boot = log_rows(peer, table)
    assert len(boot) == 12 and {(op, seq) for op, _, seq in boot} == {("B", 0)}
    current_equals_source(peer, src_url, table)

    windows = [
        [f"INSERT INTO {table} (id, t, b, flag) VALUES (100, e'it''s a \\\\ back\\tslash', '\\x00ff', NULL), "
         "(101, NULL, NULL, true)"],
        [f"UPDATE {table} SET n = -0.5, flag = NOT flag WHERE id % 3 = 0",
         f"DELETE FROM {table} WHERE id IN (7, 8)",
         f"UPDATE {table} SET id = 200 WHERE id = 5"],
        # unchanged TOAST: filled from the log's earlier rows, one after a key change
        [f"UPDATE {table} SET t = 'kept toast' WHERE id IN (2, 4)",
         f"UPDATE {table} SET id = 300, t = 'moved' WHERE id = 6",
         f"UPDATE {table} SET t = 'twice' WHERE id = 2"],
        [f"TRUNCATE {table}",
         f"INSERT INTO {table} (id, t, toasted) VALUES (1, 'after', repeat('y', 3000)), (2, NULL, NULL)"],
        [f"UPDATE {table} SET t = 'after truncate' WHERE id = 1"],
        [f"DELETE FROM {table}"],
    ]
    for i, statements in enumerate(windows):
        before = len(log_rows(peer, table))
        for sql in statements:
            src.execute(sql)
        follow(src_url, url, table)
        rows = log_rows(peer, table)
        assert len(rows) > before, i
        # One stamp per window, its rows numbered from 0 without a gap.
        new = rows[before:]
        assert len({lsn for _, lsn, _ in new}) == 1, (i, new)
        assert [seq for _, _, seq in new] == list(range(len(new))), (i, new)
        current_equals_source(peer, src_url, table)
    # A window with nothing in it appends nothing.
    total = len(log_rows(peer, table))
    follow(src_url, url, table)
    assert len(log_rows(peer, table)) == total
    assert current_equals_source(peer, src_url, table) == []


def test_pg_unchanged_toast_across_readback_chunks(cdc_src, peer):
    src = cdc_src
    table = f"toast{next(_seq)}"
    # Long keys put the read-back's key selects past one query.
    src.execute(f"CREATE TABLE {table} (k text PRIMARY KEY, v int, toasted text)")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT lpad(g::text, 1500, 'k'), g, repeat(md5(g::text), 100) "
                "FROM generate_series(1, 400) g")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    follow(src_url, url, table)
    peer.handle("POST", "/_peer/reset", b"", "")
    src.execute(f"UPDATE {table} SET v = v + 1000")
    follow(src_url, url, table)
    runs = peer.handle("GET", "/_peer/state", b"", "")[1]["sql_runs"]
    reads = [sql for sql in runs if sql.startswith("WITH _quarry_pre AS")]
    # Several read-back queries, each with the full head.
    assert len(reads) > 1 and all(sql.count("SELECT * FROM") == 1 for sql in reads)
    current = current_equals_source(peer, src_url, table)
    assert len(current) == 400 and all(v > 1000 for _, v, _ in current)


def test_pg_changelog_clauses_and_kind_checks(cdc_src, peer):
    src = cdc_src
    n = next(_seq)
    table = f"clause{n}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, at timestamptz, c int)")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a', now(), 3)")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    follow(src_url, url, table, partition_by="at", order_by="v, `c`")
    assert peer.table_opts[(DS, table)] == {"clustering": {"fields": ["v", "c"]},
                                            "timePartitioning": {"type": "MONTH", "field": "at"}}
    assert len(current_equals_source(peer, src_url, table)) == 1
    # A replica run on the change log is refused, and a changelog run on a replica.
    src.execute(f"INSERT INTO {table} VALUES (2, 'b', now(), 4)")
    with pytest.raises(ValueError, match="is a CHANGELOG"):
        quarry().transfer(src_url, url, table, mode="log_based")
    replica = f"replica{n}"
    src.execute(f"CREATE TABLE {replica} (id int PRIMARY KEY)")
    quarry().transfer(src_url, url, replica, mode="log_based")
    src.execute(f"INSERT INTO {replica} VALUES (1)")
    with pytest.raises(ValueError, match="is a REPLICA"):
        follow(src_url, url, replica)


@pytest.mark.parametrize("kw,message", [
    ({"order_by": "v, lower(v)"}, "is not a column of the target"),
    ({"order_by": " , "}, "names no columns"),
    ({"order_by": "a, b, c, d, e"}, "order_by names 5 columns"),
    ({"partition_by": "nope"}, "partition_by='nope' is not a column of the BigQuery target"),
    ({"partition_by": "a"}, "cannot partition on column 'a' of type INT64"),
])
def test_pg_changelog_clause_refusals(cdc_src, peer, kw, message):
    src = cdc_src
    table = f"bad{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, a int, b int, c int, d int, e int)")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    with pytest.raises(ValueError, match=message):
        follow(src_url, url, table, **kw)
    # The refused bootstrap leaves no state behind: a plain changelog run starts afresh.
    follow(src_url, url, table)
    assert columns(peer, DS, table)[-4:] == list(RESERVED)


def test_pg_reserved_source_columns_are_refused(cdc_src, peer):
    src = cdc_src
    n = next(_seq)
    one, three = f"res1_{n}", f"res3_{n}"
    src.execute(f"CREATE TABLE {one} (id int PRIMARY KEY, _quarry_mask text)")
    src_url, url = src.url(sslmode="disable"), dataset_url(peer, DS)
    # Refused before the bootstrap: nothing is loaded and no state is kept.
    with pytest.raises(ValueError, match="source column '_quarry_mask' collides with a reserved changelog column"):
        follow(src_url, url, one)
    assert columns(peer, DS, one) == []
    src.execute(f"CREATE TABLE {three} (id int PRIMARY KEY, _quarry_lsn int, _quarry_seq int, _quarry_at int)")
    with pytest.raises(ValueError, match="source column '_quarry_lsn' collides with a reserved changelog column"):
        follow(src_url, url, three)
    assert columns(peer, DS, three) == []


def test_replica_destinations_still_refuse_changelog(cdc_src, peer):
    src = cdc_src
    table = f"rep{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY)")
    with pytest.raises(ValueError, match="changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and "
                                         "Iceberg destinations stay replicas"):
        follow(src.url(sslmode="disable"), src.url(sslmode="disable"), table)


def test_mariadb_changelog_windows_keep_current_equal_to_the_source(my_src, peer):
    src = my_src
    table = f"mycl{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (a INT NOT NULL, b INT NOT NULL, v VARCHAR(40), n DECIMAL(10,2), "
                "d DATE, dt DATETIME(6), PRIMARY KEY (b, a))")
    src.execute(f"INSERT INTO {table} SELECT seq, seq % 7, CONCAT('r', seq), seq / 4, "
                "DATE '2024-01-01' + INTERVAL seq DAY, TIMESTAMP '2024-01-01 00:00:00.5' + INTERVAL seq MINUTE "
                "FROM seq_1_to_20")
    src_url, url = src.url(), dataset_url(peer, DS)
    follow(src_url, url, table)
    current_equals_source(peer, src_url, table)
    windows = [
        [f"INSERT INTO {table} VALUES (100, 1, 'it''s \\\\ x', NULL, NULL, NULL)"],
        [f"UPDATE {table} SET v = 'changed', n = -0.5 WHERE a % 3 = 0",
         f"DELETE FROM {table} WHERE a IN (7, 8)",
         f"UPDATE {table} SET a = 200 WHERE a = 5"],
        [f"TRUNCATE {table}", f"INSERT INTO {table} (a, b, v) VALUES (1, 1, 'after')"],
        [f"DELETE FROM {table}"],
    ]
    for statements in windows:
        before = len(log_rows(peer, table))
        for sql in statements:
            src.execute(sql)
        follow(src_url, url, table)
        assert len(log_rows(peer, table)) > before
        current_equals_source(peer, src_url, table)
