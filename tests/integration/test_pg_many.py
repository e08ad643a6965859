"""Many tables in one call, PostgreSQL to PostgreSQL on the private server: a
whole schema of a few large and many small tables, a list with a mode per
table, a table held by another run that fails alone, the refusals that come
before anything is written, and a wide call whose tables all read several
spans at once."""
from __future__ import annotations

import threading
import time

import pytest
from psycopg import sql

import _quarry


def ident(name: str):
    return sql.Identifier(name)


def make_tables(db, names: list[str], rows: int, analyze: bool = True) -> None:
    """Tables of `rows` rows each, with an estimate in the catalog (ANALYZE)."""
    with db.connect() as conn:
        for name in names:
            conn.execute(sql.SQL("CREATE TABLE {} (id bigint PRIMARY KEY, v text, at timestamptz)").format(ident(name)))
            conn.execute(sql.SQL("INSERT INTO {} SELECT g, md5(g::text) || %s, timestamptz '2024-01-01' + "
                                 "g * interval '1 s' FROM generate_series(1, %s) g").format(ident(name)),
                         (name, rows))
            if analyze:
                conn.execute(sql.SQL("ANALYZE {}").format(ident(name)))


def checksums(db, names: list[str]) -> dict[str, str]:
    with db.connect() as conn:
        return {n: conn.execute(sql.SQL("SELECT md5(string_agg(t::text, '|' ORDER BY t.id)) FROM {} t").format(
            ident(n))).fetchone()[0] for n in names}


def by_table(report) -> dict[str, tuple]:
    _elapsed, _budget, rows = report
    return {r[0]: r for r in rows}


def test_a_schema_of_large_and_many_small_tables(road):
    src, dst = road
    large = ["large_a", "large_b"]
    small = [f"small_{i:03d}" for i in range(200)]
    make_tables(src, large, 150000)
    make_tables(src, small, 20)

    report = _quarry.transfer_many(src.url(), dst.url(), schema="public", parallel=8)
    elapsed, budget, rows = report
    assert budget == 8
    assert len(rows) == len(large) + len(small)
    results = by_table(report)
    for name in large + small:
        table, moved, _ms, lanes, error = results["public." + name]
        assert error is None, (table, error)
        assert moved == (150000 if name in large else 20)
        assert lanes >= 1
    assert sum(r[1] for r in rows) == 2 * 150000 + 200 * 20
    assert checksums(dst, large + small) == checksums(src, large + small)
    assert dst.working_tables() == []
    # The large tables read over several lanes.
    assert results["public.large_a"][3] > 1


def test_a_list_with_a_mode_per_table(road):
    src, dst = road
    names = ["whole", "grow", "upsert"]
    make_tables(src, names, 3000)
    specs = [("whole", "replace"), ("grow", "append"), ("upsert", "merge")]
    first = by_table(_quarry.transfer_many(src.url(), dst.url(), specs=specs, cursor="at"))
    assert {t: (r[1], r[4]) for t, r in first.items()} == {t: (3000, None) for t in names}
    # Then all three change at the source.
    src.execute("INSERT INTO grow SELECT g, 'new', timestamptz '2030-01-01' + g * interval '1 s' "
                "FROM generate_series(3001, 3100) g")
    src.execute("UPDATE upsert SET v = 'changed', at = timestamptz '2031-01-01' WHERE id <= 50")
    src.execute("DELETE FROM whole WHERE id > 2000")

    report = _quarry.transfer_many(src.url(), dst.url(), specs=specs, cursor="at")
    results = by_table(report)
    assert {t: r[4] for t, r in results.items()} == {t: None for t in names}
    assert results["whole"][1] == 2000
    assert results["grow"][1] == 100
    assert results["upsert"][1] >= 50  # merge may read the row at its watermark again
    assert checksums(dst, names) == checksums(src, names)


def test_a_table_held_by_another_run_fails_in_its_row_only(road):
    src, dst = road
    make_tables(src, ["held", "free_a", "free_b"], 500)
    _quarry.transfer_many(src.url(), dst.url(), tables=["held", "free_a", "free_b"])

    # A single-table replace of "held" that cannot swap while this reader holds the table.
    reader = dst.connect()
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM held")
    outcome: list[object] = []

    def other_run() -> None:
        try:
            outcome.append(_quarry.transfer(src.url(), dst.url(), "held"))
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcome.append(e)

    thread = threading.Thread(target=other_run)
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while dst.one("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                      "WHERE NOT l.granted AND a.datname = current_database()") == 0:
            assert thread.is_alive(), outcome
            assert time.monotonic() < deadline, "the other run never reached its swap"
            time.sleep(0.02)

        src.execute("INSERT INTO free_a SELECT g, 'more', now() FROM generate_series(501, 600) g")
        report = _quarry.transfer_many(src.url(), dst.url(), tables=["held", "free_a", "free_b"])
    finally:
        reader.rollback()
        reader.close()
        thread.join()

    results = by_table(report)
    held = results["held"]
    assert held[1] == 0
    assert held[4].startswith("locked: public.held: another quarry run is already loading this table"), held
    assert results["free_a"][1] == 600 and results["free_a"][4] is None
    assert results["free_b"][4] is None
    _elapsed, _budget, rows = report
    assert outcome and isinstance(outcome[0], tuple), outcome
    assert checksums(dst, ["held", "free_a", "free_b"]) == checksums(src, ["held", "free_a", "free_b"])


ROUTES = ("postgres→postgres, postgres→clickhouse, postgres→mysql, postgres→bigquery, mysql→clickhouse, "
          "mysql→postgres, mysql→mysql, gsheets→postgres, gsheets→clickhouse, gsheets→mysql, github→postgres, "
          "github→clickhouse, github→mysql, postgres→gcs, postgres→s3, postgres→iceberg, github+api→postgres, "
          "github+api→clickhouse, github+api→mysql, github+api→bigquery, github+api→gcs, github+api→s3, "
          "github+api→iceberg, mysql→bigquery, mysql→gcs, mysql→s3, mysql→iceberg, gsheets→bigquery, "
          "gsheets→gcs, gsheets→s3, gsheets→iceberg, github→bigquery, github→gcs, github→s3, github→iceberg, "
          "clickhouse→clickhouse")

NOWHERE = "postgres://nobody@127.0.0.1:1/none"


@pytest.mark.parametrize("src, dst, kwargs, message", [
    ("clickhouse://h/db", "postgresql://h/db", {"tables": ["t"]},
     f"unsupported route clickhouse:// → postgres:// (supported: {ROUTES})"),
    # A scheme in any letter case is the scheme.
    ("CLICKHOUSE://h/db", NOWHERE, {"tables": ["t"]},
     f"unsupported route clickhouse:// → postgres:// (supported: {ROUTES})"),
    ("nothing", NOWHERE, {"schema": "public"},
     f"unsupported route nothing:// → postgres:// (supported: {ROUTES})"),
])
def test_refusals_before_any_connection(src, dst, kwargs, message):
    # The URLs lead nowhere: a refusal that connected first would fail otherwise.
    with pytest.raises(ValueError) as refused:
        _quarry.transfer_many(src, dst, **kwargs)
    assert str(refused.value) == message


@pytest.mark.parametrize("setup, kwargs, message", [
    ([], {"tables": []}, "tables list is empty"),
    ([], {"specs": []}, "tables list is empty"),
    (["CREATE SCHEMA empty"], {"schema": "empty"}, "no tables to transfer (empty schema?)"),
    (["CREATE TABLE orders (id int)"], {"tables": ["orders", "public.orders"]},
     "two source tables land on the same destination table 'public.orders' — transfer them in separate calls"),
    (["CREATE TABLE orders__quarry_staging (id int)"], {"tables": ["orders__quarry_staging"]},
     "'public.orders__quarry_staging' is one of quarry's own working tables, not a table to transfer — it holds "
     "a partial load or replication state, and its contents are meaningless outside the run that made it"),
    (["CREATE TABLE _quarry_state (id int)"], {"tables": ["_quarry_state"]},
     "'public._quarry_state' is one of quarry's own working tables, not a table to transfer — it holds "
     "a partial load or replication state, and its contents are meaningless outside the run that made it"),
])
def test_table_selection_refusals_write_nothing(road, setup, kwargs, message):
    src, dst = road
    for stmt in setup:
        src.execute(stmt)
    with pytest.raises(ValueError) as refused:
        _quarry.transfer_many(src.url(), dst.url(), **kwargs)
    assert str(refused.value) == message
    assert dst.execute("SELECT relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE n.nspname = 'public'") == []


def test_tables_in_two_schemas_keep_their_names_at_a_postgres_destination(road):
    src, dst = road
    for db in (src, dst):
        db.execute("DROP SCHEMA IF EXISTS db1 CASCADE")
        db.execute("DROP SCHEMA IF EXISTS db2 CASCADE")
        db.execute("CREATE SCHEMA db1")
        db.execute("CREATE SCHEMA db2")
    src.execute("CREATE TABLE db1.orders AS SELECT g AS id FROM generate_series(1, 10) g")
    src.execute("CREATE TABLE db2.orders AS SELECT g AS id FROM generate_series(1, 20) g")
    report = _quarry.transfer_many(src.url(), dst.url(), tables=["db1.orders", "db2.orders"])
    assert {t: (r[1], r[4]) for t, r in by_table(report).items()} == {
        "db1.orders": (10, None), "db2.orders": (20, None)}
    assert dst.one("SELECT count(*) FROM db2.orders") == 20


def test_a_wide_call_of_many_multi_span_tables(road):
    """parallel 32 over tables that each ask for several permits: up to 16 of them
    hold their snapshot connection while their lanes read, which is more source
    connections than lanes + 8."""
    src, dst = road
    names = [f"wide_{i:02d}" for i in range(24)]
    make_tables(src, names, 70000)
    report = _quarry.transfer_many(src.url(), dst.url(), tables=names, parallel=32)
    results = by_table(report)
    assert report[1] == 32
    for name in names:
        assert results[name][4] is None, results[name]
        assert results[name][1] == 70000
    assert checksums(dst, names) == checksums(src, names)
    assert dst.working_tables() == []


def test_mysql_ends_fail_as_their_connections_do(road):
    src, _dst = road
    make_tables(src, ["t"], 5)
    # The MySQL source is built: the call gets as far as connecting.
    with pytest.raises(RuntimeError, match="connect: mysql source"):
        _quarry.transfer_many("mysql://u@127.0.0.1:1/db", src.url(), tables=["t"])
    # An unreachable MySQL destination fails the whole call, before any table.
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer_many(src.url(), "mysql://u@127.0.0.1:1/db", tables=["t"])
    assert str(failed.value) == ("connect: mysql destination: ERROR 2002 (HY000): Can't connect to server on "
                                 "'127.0.0.1' (111)")
