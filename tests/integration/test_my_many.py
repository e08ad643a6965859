"""Many tables in one call between MariaDB and PostgreSQL, both ways: every
table lands whole, and two source tables that would land on one destination
table are refused by the kind of destination that would merge them."""
from __future__ import annotations

import pytest

import _quarry

SIZES = {"big": 30000, "mid": 700, "tiny": 3}


def _results(report) -> dict[str, tuple]:
    _elapsed_ms, _parallel, tables = report
    return {t[0]: (t[1], t[4]) for t in tables}


def test_mariadb_tables_land_in_postgres(road, my_dst):
    _src, dst = road
    for name, n in SIZES.items():
        my_dst.execute(f"CREATE TABLE `{name}` (id bigint PRIMARY KEY, v varchar(20))")
        my_dst.execute(f"INSERT INTO `{name}` SELECT seq, concat('v', seq) FROM seq_1_to_{n}")
    report = _quarry.transfer_many(my_dst.url(), dst.url(), tables=list(SIZES), parallel=4)
    assert _results(report) == {name: (n, None) for name, n in SIZES.items()}
    for name, n in SIZES.items():
        assert dst.execute(f"SELECT count(*), sum(id), count(DISTINCT v) FROM {name}") == [(n, n * (n + 1) // 2, n)]
    assert dst.working_tables() == []


def test_postgres_tables_land_in_mariadb(road, my_dst):
    src, _dst = road
    for name, n in SIZES.items():
        src.execute(f"DROP TABLE IF EXISTS {name}")
        src.execute(f"CREATE TABLE {name} (id bigint PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {name} SELECT g, 'v' || g FROM generate_series(1, {n}) g")
    report = _quarry.transfer_many(src.url(), my_dst.url(), schema="public", parallel=4)
    landed = {k.rsplit(".", 1)[-1]: v for k, v in _results(report).items()}
    assert {k: v for k, v in landed.items() if k in SIZES} == {name: (n, None) for name, n in SIZES.items()}
    for name, n in SIZES.items():
        assert my_dst.execute(f"SELECT count(*), sum(id), count(DISTINCT v) FROM `{name}`") == [
            (n, n * (n + 1) // 2, n)]
    assert my_dst.working_tables() == []


def test_tables_of_two_schemas_collide_only_where_the_destination_merges_them(road, my_dst):
    src, dst = road
    for schema, n in (("db1", 10), ("db2", 20)):
        src.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
        src.execute(f"CREATE SCHEMA {schema}")
        src.execute(f"CREATE TABLE {schema}.orders AS SELECT g AS id FROM generate_series(1, {n}) g")
    with pytest.raises(ValueError, match="two source tables land on the same destination table"):
        _quarry.transfer_many(src.url(), my_dst.url(), tables=["db1.orders", "db2.orders"])
    assert my_dst.tables() == []
    for schema in ("db1", "db2"):
        dst.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
        dst.execute(f"CREATE SCHEMA {schema}")
    report = _quarry.transfer_many(src.url(), dst.url(), tables=["db1.orders", "db2.orders"])
    assert _results(report) == {"db1.orders": (10, None), "db2.orders": (20, None)}


@pytest.mark.parametrize("case", ["wrong password", "unreachable"])
def test_a_destination_the_call_cannot_use_fails_the_call_not_each_table(road, my_dst, mariadb, case):
    src, _ = road
    for name in ("one", "two"):
        src.execute(f"DROP TABLE IF EXISTS {name}")
        src.execute(f"CREATE TABLE {name} (id bigint PRIMARY KEY)")
        src.execute(f"INSERT INTO {name} VALUES (1)")
    password = mariadb.passwords["quarry"]
    url = my_dst.url()
    url = url.replace(password, "not-" + password) if case == "wrong password" else url.replace(
        f":{mariadb.port}/", ":1/")
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer_many(src.url(), url, tables=["one", "two"])
    text = str(failed.value)
    assert ("Access denied" if case == "wrong password" else "Can't connect") in text, text
    assert password not in text
    assert my_dst.tables() == []


# A mode the destination takes from no source ends the call before any table
# moves, whether the call asks it of every table or a spec asks it of one.
MERGE_REFUSED = {
    "mysql": "merge is not supported for MySQL destinations yet — use append",
    "clickhouse": "merge is not supported for ClickHouse destinations yet — use append, or replace with a "
                  "ReplacingMergeTree downstream",
    "bigquery": "merge is not supported for BigQuery destinations yet — use append (BigQuery load+copy jobs are "
                "free; MERGE DML is planned)",
}


@pytest.mark.parametrize("kind", sorted(MERGE_REFUSED))
@pytest.mark.parametrize("call", [
    {"specs": [("one", "replace"), ("two", "merge")]},
    {"tables": ["one", "two"], "mode": "merge", "cursor": "id"},
], ids=["specs", "tables"])
def test_a_merge_the_destination_refuses_ends_the_call_before_any_table_moves(request, road, kind, call):
    src, _ = road
    for name in ("one", "two"):
        src.execute(f"CREATE TABLE {name} (id bigint PRIMARY KEY)")
        src.execute(f"INSERT INTO {name} VALUES (1)")
    if kind == "mysql":
        db = request.getfixturevalue("my_dst")
        url, tables = db.url(), db.tables
    elif kind == "clickhouse":
        peer, name = request.getfixturevalue("clickhouse"), request.getfixturevalue("ch_db")
        url, tables = peer.url(db=name), lambda: peer.sql("SHOW TABLES", name).split()
    else:
        from support.fixtures_bq_dst import dataset_url, reset

        peer = request.getfixturevalue("bq_peer")
        reset(peer, "many_merge")
        url, tables = dataset_url(peer, "many_merge"), lambda: [t for ds, t in peer.tables if ds == "many_merge"]
    with pytest.raises(ValueError) as refused:
        _quarry.transfer_many(src.url(), url, **call)
    assert str(refused.value) == MERGE_REFUSED[kind]
    assert tables() == []
