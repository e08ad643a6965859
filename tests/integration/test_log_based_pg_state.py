"""Where a PostgreSQL destination's state rows live: in the schema of their
table, where a bulk load finds them; a state table of an older definition
serves both roads; a destination whose search_path names no schema follows a
qualified table. Two private servers of their own, since the tests make and
drop slots."""
from __future__ import annotations

import itertools

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import POSITION_ROW, drop_slots, quarry


_seq = itertools.count()


def test_a_tables_state_row_lives_in_its_own_schema_where_a_bulk_load_finds_it(src, dst):
    # The state row of sales.t is where an append into sales.t looks for it: the append is refused as
    # it is on a table of the public schema, and nothing of the state lands in public.
    refusals = []
    for schema in ("public", "sales"):
        table = f"home{next(_seq)}"
        src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
        src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
        dst.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
        target = f"{schema}.{table}"
        quarry().transfer(src_url, dst_url, table, mode="log_based", dest_table=target)
        # Its position and the row naming its slot.
        assert dst.execute(f"SELECT dest_table, mode, {POSITION_ROW} FROM {schema}._quarry_state "
                           "WHERE dest_table LIKE %s ORDER BY 3",
                           (f"%{table}",)) == [(table, "log_based", False), (table, "log_based", True)]
        if schema != "public":
            assert dst.execute("SELECT count(*) FROM public._quarry_state WHERE dest_table LIKE %s",
                               (f"%{table}",)) == [(0,)]
        with pytest.raises(ValueError) as e:
            quarry().transfer(src_url, dst_url, table, mode="append", dest_table=target)
        refusals.append(str(e.value).replace(target, "T"))
        assert dst.execute(f"SELECT * FROM {target} ORDER BY 1") == [(1, "a")]
        drop_slots(src)
    assert refusals[0] == refusals[1]
    assert "CDC-managed" in refusals[0], refusals[0]


# The state tables earlier releases made: the bulk loads' (a watermark that may not be NULL, no default row
# count) and the change capture's. Both roads keep reading and writing either.
OLDER_STATE_TABLES = {
    "bulk": "(dest_table text NOT NULL, source_id text NOT NULL, cursor_col text NOT NULL, watermark text NOT NULL, "
            "mode text NOT NULL, last_rows bigint NOT NULL, synced_at timestamptz NOT NULL DEFAULT now(), "
            "PRIMARY KEY (dest_table, source_id))",
    "change_capture": "(dest_table text NOT NULL, source_id text NOT NULL, cursor_col text NOT NULL, watermark text, "
                      "mode text NOT NULL, last_rows bigint NOT NULL DEFAULT 0, synced_at timestamptz NOT NULL "
                      "DEFAULT now(), PRIMARY KEY (dest_table, source_id))",
}


@pytest.mark.parametrize("made_by", sorted(OLDER_STATE_TABLES))
def test_a_state_table_of_an_older_definition_serves_both_roads(src, dst, made_by):
    n = next(_seq)
    schema = f"older{n}"
    dst.execute(f"CREATE SCHEMA {schema}")
    dst.execute(f"CREATE TABLE {schema}._quarry_state {OLDER_STATE_TABLES[made_by]}")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    state = (f"SELECT dest_table, cursor_col, watermark, mode, last_rows FROM {schema}._quarry_state "
             f"WHERE dest_table LIKE %s AND {POSITION_ROW}")

    followed = f"follow{n}"
    src.execute(f"CREATE TABLE {followed} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {followed} VALUES (1, 'a')")
    quarry().transfer(src_url, dst_url, followed, mode="log_based", dest_table=f"{schema}.{followed}")
    [(_, _, boot, mode, _)] = dst.execute(state, (f"%{followed}",))
    assert mode == "log_based"
    src.execute(f"INSERT INTO {followed} VALUES (2, 'b')")
    assert quarry().transfer(src_url, dst_url, followed, mode="log_based", dest_table=f"{schema}.{followed}")[0] == 1
    assert dst.execute(f"SELECT * FROM {schema}.{followed} ORDER BY 1") == [(1, "a"), (2, "b")]
    [(_, cursor, moved, _, rows)] = dst.execute(state, (f"%{followed}",))
    assert (cursor, rows) == ("_lsn", 1) and int(moved) > int(boot)
    drop_slots(src)

    appended = f"append{n}"
    src.execute(f"CREATE TABLE {appended} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {appended} VALUES (1, 'a'), (2, 'b')")
    target = f"{schema}.{appended}"
    assert quarry().transfer(src_url, dst_url, appended, mode="append", cursor="id", dest_table=target)[0] == 2
    src.execute(f"INSERT INTO {appended} VALUES (3, 'c')")
    assert quarry().transfer(src_url, dst_url, appended, mode="append", cursor="id", dest_table=target)[0] == 1
    assert dst.execute(f"SELECT * FROM {target} ORDER BY 1") == [(1, "a"), (2, "b"), (3, "c")]
    assert dst.execute(state, (f"%{appended}",)) == [(target, "id", "3", "append", 1)]


def test_a_destination_whose_search_path_names_no_schema_follows_a_qualified_table(src, dst):
    n = next(_seq)
    db = f"nopath{n}"
    dst.execute(f"CREATE DATABASE {db}")
    dst.execute(f"ALTER DATABASE {db} SET search_path = '\"$user\"'")
    table = f"path{n}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(db=db, sslmode="disable")
    target = f"public.{table}"
    assert quarry().transfer(src_url, dst_url, table, mode="log_based", dest_table=target)[0] == 1
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    assert quarry().transfer(src_url, dst_url, table, mode="log_based", dest_table=target)[0] == 1
    assert dst.execute(f"SELECT * FROM {target} ORDER BY 1", db=db) == [(1, "a"), (2, "b")]
    # Beside the table's rows, the one no table's name keys: what the destination is known by.
    assert dst.execute(f"SELECT DISTINCT dest_table FROM public._quarry_state ORDER BY 1", db=db) == [("",), (table,)]
    drop_slots(src)
