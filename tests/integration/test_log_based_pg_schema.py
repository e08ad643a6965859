"""Change capture from PostgreSQL when a followed table's definition changes
at the source: the first change message that shows the change refuses the
window, before anything of the table is applied, with a text that names the
table, what changed and what to do; once the destination has the same change,
the follow goes on. Private servers of their own, since the tests make and
drop slots and publications."""
from __future__ import annotations

import itertools
import threading
import time

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW, drop_slots

_seq = itertools.count()
REMEDY = " — apply the same change at the destination, or clear the table's state and re-run to bootstrap it"
# A column only the destination has: dropped at the source, or added at the
# destination, which the log cannot tell apart.
DEST_ONLY = ('the destination has column "{}", which the source lacks (dropped at the source, or added at the '
             "destination), and no change carries a value for it — drop that column at the destination and run "
             "again, or clear the table's state and re-run to bootstrap it")


def state(dst, table: str):
    return dst.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}", (table,))


def rows(srv, table: str):
    return srv.execute(f"SELECT * FROM {table} ORDER BY id")


def clear_state(src, dst, t: str) -> None:
    dst.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (t,))
    drop_slots(src)


@pytest.mark.parametrize("change, what", [
    ("ALTER TABLE {t} ALTER COLUMN c TYPE numeric(14,4)",
     'column "c" changed its type at the source (the destination has numeric(12,2))' + REMEDY),
    ("ALTER TABLE {t} ALTER COLUMN v TYPE varchar(40)",
     'column "v" changed its type at the source (the destination has character varying(20))' + REMEDY),
    ("ALTER TABLE {t} ADD COLUMN d int", 'column "d" is new at the source (added or renamed there)' + REMEDY),
    ("ALTER TABLE {t} RENAME COLUMN v TO w", 'column "w" is new at the source (added or renamed there)' + REMEDY),
    ("ALTER TABLE {t} DROP COLUMN v", DEST_ONLY.format("v")),
], ids=["scale", "widen", "add", "rename", "drop"])
def test_a_changed_definition_refuses_the_window_and_changes_nothing(src, dst, change, what):
    t = f"chg{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, c numeric(12,2), v varchar(20))")
    src.execute(f"INSERT INTO {t} VALUES (1, 1.25, 'a')")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    mark, before = state(dst, t), rows(dst, t)
    # Changes before and after the change, in one window.
    src.execute(f"INSERT INTO {t} (id, c) VALUES (2, 2.5)")
    src.execute(change.format(t=t))
    src.execute(f"INSERT INTO {t} (id) VALUES (3)")
    src.execute(f"UPDATE {t} SET c = 1.2345 WHERE id = 1")
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert str(e.value) == f"transfer: log_based: public.{t}: {what}"
    assert (state(dst, t), rows(dst, t)) == (mark, before)
    # The remedy the text names: a new bootstrap from the current definition.
    clear_state(src, dst, t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    drop_slots(src)


@pytest.mark.parametrize("kind", ["postgres", "mysql"])
def test_a_load_into_a_table_that_is_there_keeps_its_own_index_into_postgres_only(src, dst, request, kind):
    """docs/change-capture.md: the first call, and the load after the state
    was cleared, replace a table that is there as a replace does into that
    destination: PostgreSQL keeps the table's own secondary index, MySQL
    makes an InnoDB table of its own without it."""
    t = f"own{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, code int, v text)")
    src.execute(f"INSERT INTO {t} VALUES (1, 10, 'a'), (2, 20, 'b')")
    if kind == "postgres":
        dst.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, code int, v text)")
        dst_url = dst.url(sslmode="disable")

        def shape():
            indexes = [r[0] for r in dst.execute("SELECT indexname FROM pg_indexes WHERE tablename = %s ORDER BY 1",
                                                 (t,))]
            return indexes, dst.execute("SELECT a.amname FROM pg_class c JOIN pg_am a ON a.oid = c.relam WHERE "
                                        "c.oid = %s::regclass", (t,))[0][0]

        def own():
            dst.execute(f"CREATE INDEX IF NOT EXISTS {t}_code ON {t} (code)")

        def clear():
            dst.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (t,))
        kept = ([f"{t}_code", f"{t}_pkey"], "heap")
    else:
        my = request.getfixturevalue("mariadb")
        my.create_database(t)
        my.execute(f"CREATE TABLE {t} (id INT PRIMARY KEY, code INT, v TEXT)", db=t)
        dst_url = my.url(db=t)

        def own():
            my.execute(f"ALTER TABLE {t} ENGINE=MyISAM, ADD KEY {t}_code (code)", db=t)

        def shape():
            indexes = [r[0] for r in my.execute("SELECT DISTINCT index_name FROM information_schema.statistics "
                                                "WHERE table_schema = %s AND table_name = %s ORDER BY 1", (t, t),
                                                db=None)]
            engine = my.execute("SELECT engine FROM information_schema.tables WHERE table_schema = %s AND "
                                "table_name = %s", (t, t), db=None)[0][0]
            return indexes, engine

        def clear():
            my.execute("DELETE FROM _quarry_state WHERE dest_table IN (%s, %s)", (t, f"public.{t}"), db=t)
        kept = (["PRIMARY"], "InnoDB")
    for _load in ("first call", "after the state was cleared"):
        own()
        quarry().transfer(src.url(sslmode="disable"), dst_url, t, mode="log_based")
        assert shape() == kept
        clear()
        drop_slots(src)


class OtherDest:
    """A MariaDB or ClickHouse database or a BigQuery dataset: its URL, its
    rows and state, and a column's type changed there."""

    def __init__(self, kind: str, request):
        self.kind, self.name = kind, f"other_{kind}"
        if kind == "mysql":
            self.srv = request.getfixturevalue("mariadb")
            self.srv.create_database(self.name)
        elif kind == "clickhouse":
            self.srv = request.getfixturevalue("clickhouse")
            self.srv.create_database(self.name)
        else:
            self.srv = request.getfixturevalue("bq_peer")

    def url(self) -> str:
        if self.kind == "bigquery":
            from support.fixtures_bq_dst import dataset_url
            return dataset_url(self.srv, self.name)
        return self.srv.url(db=self.name)

    def rows(self, t: str) -> list:
        if self.kind == "mysql":
            return self.srv.execute(f"SELECT * FROM {t} ORDER BY id", db=self.name)
        if self.kind == "bigquery":
            return self.srv.fetch(f'SELECT * FROM "{self.name}"."{t}" ORDER BY id')
        return self.srv.sql(f"SELECT * FROM {t} ORDER BY id FORMAT TabSeparated", self.name).splitlines()

    def state(self, t: str) -> list:
        if self.kind == "mysql":
            return self.srv.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                                    (t,), db=self.name)
        if self.kind == "bigquery":
            return self.srv.fetch(f"SELECT watermark FROM \"{self.name}\"._quarry_state WHERE dest_table = '{t}' "
                                  f"AND {POSITION_ROW}")
        return self.srv.sql(f"SELECT watermark FROM _quarry_state FINAL WHERE dest_table = '{t}' AND {POSITION_ROW} "
                            "FORMAT TabSeparated", self.name).splitlines()

    def widen(self, t: str, column: str, mysql_type: str, ch_type: str) -> None:
        if self.kind == "mysql":
            self.srv.execute(f"ALTER TABLE {t} MODIFY {column} {mysql_type}", db=self.name)
        else:
            self.srv.sql(f"ALTER TABLE {t} MODIFY COLUMN {column} Nullable({ch_type})", self.name)


# A column's type changed at the source, into a destination whose types are
# not PostgreSQL's: refused where the destination's column is not the one a
# load makes of the new type (a MariaDB column of any other type, a
# ClickHouse column holding other values; a ClickHouse String takes a longer
# varchar as it is, BigQuery's INT64 a bigint and its NUMERIC a decimal of
# up to 29 integer digits and 9 after the point), with the window's changes
# before the change unapplied.
@pytest.mark.parametrize("kind", ["mysql", "clickhouse", "bigquery"])
@pytest.mark.parametrize("change, column, value, refused", [
    ("n TYPE bigint", "n", "3000000000", {"mysql", "clickhouse"}),
    ("v TYPE varchar(200)", "v", "repeat('x', 150)", {"mysql"}),
    ("c TYPE numeric(14,4)", "c", "12345678.1234", {"mysql", "clickhouse"}),
    ("c TYPE numeric(40,2)", "c", "123456789012345678901234567890123456.78", {"mysql", "clickhouse", "bigquery"}),
    ("c TYPE numeric(20,12)", "c", "0.000000000001", {"mysql", "clickhouse", "bigquery"}),
    ("n TYPE float8", "n", "0.5", {"mysql", "clickhouse", "bigquery"}),
    ("n TYPE timestamptz USING timestamptz 'epoch' + n * interval '1 s'", "n", "now()",
     {"mysql", "clickhouse", "bigquery"}),
], ids=["int-bigint", "varchar-wider", "numeric-scale", "numeric-wider", "numeric-fraction", "int-float",
        "int-timestamptz"])
def test_a_changed_type_into_other_types_is_refused_before_the_window_applies(request, src, kind, change, column,
                                                                             value, refused):
    other = OtherDest(kind, request)
    t = f"othr{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, n int, v varchar(20), c numeric(12,2))")
    src.execute(f"INSERT INTO {t} VALUES (1, 1, 'a', 1.25)")
    src_url = src.url(sslmode="disable")
    quarry().transfer(src_url, other.url(), t, mode="log_based")
    mark, before = other.state(t), other.rows(t)
    src.execute(f"INSERT INTO {t} VALUES (2, 2, 'b', 2.5)")
    src.execute(f"ALTER TABLE {t} ALTER COLUMN {change}")
    src.execute(f"INSERT INTO {t} (id, {column}) VALUES (3, {value})")
    if kind in refused:
        for _ in range(2):
            with pytest.raises(RuntimeError) as e:
                quarry().transfer(src_url, other.url(), t, mode="log_based")
            said = str(e.value)
            if kind == "mysql":
                # It names the destination's side and the statement that makes it fit.
                assert said.startswith(f'transfer: log_based: public.{t}: the destination\'s column "{column}" is '), said
                assert f" — make the destination fit with ALTER TABLE `{other.name}`.`{t}` MODIFY `{column}` " in said
            else:
                assert said.startswith(f'transfer: log_based: public.{t}: column "{column}" changed its type at '
                                       "the source (the destination has "), said
                assert said.endswith(REMEDY)
            assert (other.state(t), other.rows(t)) == (mark, before)
    else:
        quarry().transfer(src_url, other.url(), t, mode="log_based")
        assert len(other.rows(t)) == 3
    drop_slots(src)


def test_the_same_type_change_at_a_mariadb_destination_lets_the_follow_go_on(request, src):
    other = OtherDest("mysql", request)
    t = f"othrsame{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, n int)")
    src.execute(f"INSERT INTO {t} VALUES (1, 1)")
    src_url = src.url(sslmode="disable")
    quarry().transfer(src_url, other.url(), t, mode="log_based")
    src.execute(f"ALTER TABLE {t} ALTER COLUMN n TYPE bigint")
    src.execute(f"INSERT INTO {t} VALUES (2, 3000000000)")
    with pytest.raises(RuntimeError, match='the destination\'s column "n" is int'):
        quarry().transfer(src_url, other.url(), t, mode="log_based")
    other.widen(t, "n", "BIGINT", "Int64")
    quarry().transfer(src_url, other.url(), t, mode="log_based")
    assert other.rows(t) == [(1, 1), (2, 3000000000)]
    drop_slots(src)


def test_the_same_change_at_the_destination_lets_the_follow_go_on(src, dst):
    t = f"same{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v varchar(20))")
    src.execute(f"INSERT INTO {t} VALUES (1, 'a')")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"ALTER TABLE {t} ADD COLUMN d int")
    src.execute(f"INSERT INTO {t} VALUES (2, 'b', 7)")
    with pytest.raises(RuntimeError):
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    dst.execute(f"ALTER TABLE {t} ADD COLUMN d int")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    drop_slots(src)


def test_a_table_made_anew_under_its_name_is_refused(src, dst):
    t = f"anew{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {t} SELECT g, 'old' FROM generate_series(1, 50) g")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    mark, before = state(dst, t), rows(dst, t)
    slot = src.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")[0][0]
    src.execute(f"UPDATE {t} SET v = 'last' WHERE id = 1")
    src.execute(f"DROP TABLE {t}")
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
    src.execute(f'ALTER PUBLICATION "{slot}_pub" ADD TABLE {t}')
    src.execute(f"INSERT INTO {t} VALUES (100, 'new')")
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert str(e.value).startswith(f"transfer: log_based: public.{t}: the table was dropped and created again at "
                                   "the source since its bootstrap (its relation id changed from "), str(e.value)
    assert str(e.value).endswith(" — clear the table's state and re-run to bootstrap it")
    assert (state(dst, t), rows(dst, t)) == (mark, before)
    drop_slots(src)


def test_a_generated_column_is_computed_by_a_postgres_destination(src, dst):
    t = f"gen{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, n int, g int GENERATED ALWAYS AS (n * 2) STORED, "
                f"s text GENERATED ALWAYS AS ('#' || id) STORED)")
    src.execute(f"INSERT INTO {t} (id, n) VALUES (1, 5)")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert dst.execute("SELECT attname, attgenerated FROM pg_attribute WHERE attrelid = %s::regclass AND attnum > 0 "
                       "AND NOT attisdropped ORDER BY attnum", (t,)) == [
        ("id", ""), ("n", ""), ("g", "s"), ("s", "s")]
    src.execute(f"INSERT INTO {t} (id, n) VALUES (2, 7), (3, NULL)")
    src.execute(f"UPDATE {t} SET n = 11 WHERE id = 1")
    src.execute(f"UPDATE {t} SET id = 4 WHERE id = 3")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t) == [(1, 11, 22, "#1"), (2, 7, 14, "#2"), (4, None, None, "#4")]
    drop_slots(src)


def test_a_generated_column_is_refused_before_the_bootstrap_into_mariadb(src, mariadb):
    t = f"genmy{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, n int, g int GENERATED ALWAYS AS (n * 2) STORED)")
    with pytest.raises(ValueError) as e:
        quarry().transfer(src.url(sslmode="disable"), mariadb.url(), t, mode="log_based")
    assert str(e.value) == (
        f"log_based: public.{t} has generated column(s) g — the change stream never carries their values, and "
        "only a PostgreSQL destination computes them again (as the same generated columns). Follow this table "
        "into PostgreSQL, or make the columns plain ones at the source.")
    assert mariadb.execute("SELECT count(*) FROM information_schema.tables WHERE table_name = %s", (t,)) == [(0,)]
    assert src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'") == [(0,)]


# Values whose text forms take care: each followed row equals the row the
# bootstrap's full load gave (an xml declaration is not kept by either: both
# carry the server's output form).
TYPED = {
    "x": ("xml", """'<?xml version="1.0" encoding="UTF-8"?><r>ü</r>'"""),
    "ip": ("inet", "'10.0.0.1'"), "mon": ("money", "12.5"), "iv": ("interval", "'1 year 2 mons 04:05:06.7'"),
    "tz": ("timetz", "'12:34:56+02'"), "bt": ("bit(3)", "'101'"), "pt": ("point", "'(1.5,2)'"),
    "tsv": ("tsvector", "'a fat cat'"), "r": ("tstzrange", "'[2024-01-01,2024-02-01)'"),
    "arr": ("text[]", """'{"a b",NULL,"c\\"d"}'"""), "js": ("json", """'{"a":  1}'"""), "nn": ("numeric", "'NaN'"),
    "f": ("float8", "'-0'"), "tsi": ("timestamptz", "'infinity'"), "tsl": ("timestamp", "'0044-03-15 12:00 BC'"),
    "by": ("bytea", "'\\x00ff'"), "ch": ('"char"', "'z'"), "bp": ("char(4)", "'ab'"),
}


def test_a_followed_row_equals_the_loaded_row(src, dst):
    t = f"typed{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, " + ", ".join(f"{k} {v[0]}" for k, v in TYPED.items()) + ")")
    values = ", ".join(v[1] for v in TYPED.values())
    src.execute(f"INSERT INTO {t} VALUES (1, {values})")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"INSERT INTO {t} VALUES (2, {values})")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    cols = ", ".join(f"{k}::text" for k in TYPED)
    loaded, followed = dst.execute(f"SELECT {cols} FROM {t} ORDER BY id")
    assert followed == loaded
    drop_slots(src)


# Source changes that reach no change stream, so that only the group's record
# of its bootstrap (kept on its publication) shows them.
REBOOTSTRAP = " — clear the table's state and re-run to bootstrap it"


def partitioned(src, t: str) -> None:
    """A table of three partitions holding ids 1-300, 100 rows in each."""
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text) PARTITION BY RANGE (id)")
    for i in range(3):
        src.execute(f"CREATE TABLE {t}_p{i} PARTITION OF {t} FOR VALUES FROM ({i * 100 + 1}) TO ({i * 100 + 101})")
    src.execute(f"INSERT INTO {t} SELECT g, 'r' || g FROM generate_series(1, 300) g")


def publication(src) -> str:
    return src.execute("SELECT slot_name || '_pub' FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")[0][0]


def attach(src, t):
    src.execute(f"CREATE TABLE {t}_p3 (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {t}_p3 SELECT g, 'a' FROM generate_series(301, 1300) g")
    src.execute(f"ALTER TABLE {t} ATTACH PARTITION {t}_p3 FOR VALUES FROM (301) TO (1301)")
    return f"partition public.{t}_p3 was attached at the source since the bootstrap; the rows it brought reach no " \
           "change stream"


def attach_at_once(src, t):
    """Made, filled and attached in one transaction: its rows came before it was a partition."""
    with src.connect() as c, c.transaction():
        c.execute(f"CREATE TABLE {t}_p3 (id int PRIMARY KEY, v text)")
        c.execute(f"INSERT INTO {t}_p3 SELECT g, 'a' FROM generate_series(301, 310) g")
        c.execute(f"ALTER TABLE {t} ATTACH PARTITION {t}_p3 FOR VALUES FROM (301) TO (1301)")
    return f"partition public.{t}_p3 was attached at the source since the bootstrap; the rows it brought reach no " \
           "change stream"


def detach(src, t):
    src.execute(f"ALTER TABLE {t} DETACH PARTITION {t}_p1")
    src.execute(f"DROP TABLE {t}_p1")
    return f"partition public.{t}_p1 was detached or dropped at the source since the bootstrap; the rows it took " \
           "away reach no change stream"


def remade(src, t):
    src.execute(f"DROP TABLE {t}")
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text) PARTITION BY RANGE (id)")
    src.execute(f"CREATE TABLE {t}_q PARTITION OF {t} FOR VALUES FROM (1) TO (1000)")
    src.execute(f"INSERT INTO {t} VALUES (7, 'new')")
    return "the table was dropped and created again at the source since its bootstrap (its relation id changed from "


def remade_plain(src, t):
    src.execute(f"DROP TABLE {t}")
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {t} VALUES (7, 'new')")
    return "the table was dropped and created again at the source since its bootstrap (its relation id changed from "


@pytest.mark.parametrize("change, plain", [(attach, False), (attach_at_once, False), (detach, False), (remade, False),
                                           (remade_plain, True)],
                         ids=["attach", "attach-at-once", "detach", "remade", "remade-plain"])
def test_a_source_change_between_runs_that_no_stream_carries_is_refused_before_anything_moves(src, dst, change,
                                                                                              plain):
    t = f"between{next(_seq)}"
    if plain:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {t} SELECT g, 'old' FROM generate_series(1, 50) g")
    else:
        partitioned(src, t)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"UPDATE {t} SET v = 'seen' WHERE id = 1")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    mark, before = state(dst, t), rows(dst, t)
    what = change(src, t)
    for _ in range(2):  # and on every run after it
        with pytest.raises(RuntimeError) as e:
            quarry().transfer(src_url, dst_url, t, mode="log_based")
        assert str(e.value).startswith(f"transfer: log_based: public.{t}: {what}"), str(e.value)
        assert str(e.value).endswith(REBOOTSTRAP)
        assert (state(dst, t), rows(dst, t)) == (mark, before)
    clear_state(src, dst, t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    drop_slots(src)


def test_a_partition_made_empty_and_then_written_is_followed(src, dst):
    """Its rows reach the stream through the root's publication: one made as
    a partition, one attached empty, one made and written in one transaction;
    later runs hold to them."""
    t = f"grow{next(_seq)}"
    partitioned(src, t)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"CREATE TABLE {t}_p3 PARTITION OF {t} FOR VALUES FROM (301) TO (401)")
    src.execute(f"CREATE TABLE {t}_p4 (id int PRIMARY KEY, v text)")
    src.execute(f"ALTER TABLE {t} ATTACH PARTITION {t}_p4 FOR VALUES FROM (401) TO (501)")
    with src.connect() as c, c.transaction():
        c.execute(f"CREATE TABLE {t}_p5 PARTITION OF {t} FOR VALUES FROM (501) TO (601)")
        c.execute(f"INSERT INTO {t} SELECT g, 'at once' FROM generate_series(501, 520) g")
    src.execute(f"INSERT INTO {t} SELECT g, 'new' FROM generate_series(301, 450) g")
    src.execute(f"UPDATE {t} SET v = 'moved', id = 470 WHERE id = 5")
    src.execute(f"DELETE FROM {t} WHERE id = 310")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    src.execute(f"INSERT INTO {t} VALUES (460, 'later')")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    drop_slots(src)


def test_a_truncated_partition_fails_every_run_until_the_table_is_bootstrapped_again(src, dst):
    t = f"trunc{next(_seq)}"
    partitioned(src, t)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"UPDATE {t} SET v = 'before' WHERE id IN (1, 150)")
    src.execute(f"TRUNCATE {t}_p1")
    src.execute(f"INSERT INTO {t} VALUES (120, 'after')")
    what = (f"partition public.{t}_p1 was truncated or rewritten (VACUUM FULL, CLUSTER, a column type change) at "
            "the source since the bootstrap; a TRUNCATE of one partition reaches no change stream")
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            quarry().transfer(src_url, dst_url, t, mode="log_based")
        assert str(e.value) == f"transfer: log_based: public.{t}: {what}{REBOOTSTRAP}"
    clear_state(src, dst, t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    drop_slots(src)


def test_a_truncate_of_the_whole_partitioned_table_is_followed(src, dst):
    t = f"whole{next(_seq)}"
    partitioned(src, t)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"TRUNCATE {t}")
    src.execute(f"INSERT INTO {t} VALUES (5, 'a'), (205, 'b')")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t) == [(5, "a"), (205, "b")]
    # The truncate that gave the partitions their new storage is kept in the
    # record: later runs go on, and a partition truncated alone after it is
    # still refused.
    src.execute(f"INSERT INTO {t} VALUES (6, 'c')")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    src.execute(f"TRUNCATE {t}")
    src.execute(f"TRUNCATE {t}_p2")
    with pytest.raises(RuntimeError, match=f"partition public.{t}_p2 was truncated or rewritten"):
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    drop_slots(src)


def test_a_group_bootstrapped_without_a_record_gets_one_and_is_held_to_it(src, dst):
    t = f"norecord{next(_seq)}"
    partitioned(src, t)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    pub = publication(src)
    src.execute(f'COMMENT ON PUBLICATION "{pub}" IS NULL')
    src.execute(f"UPDATE {t} SET v = 'u' WHERE id = 2")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(dst, t) == rows(src, t)
    assert src.execute("SELECT obj_description(oid, 'pg_publication') FROM pg_publication WHERE pubname = %s",
                       (pub,))[0][0].startswith("quarry source shape 1\n")
    detach(src, t)
    with pytest.raises(RuntimeError, match=f"partition public.{t}_p1 was detached or dropped"):
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    drop_slots(src)


def test_a_table_made_anew_while_a_follow_runs_fails_that_follow(src, dst, monkeypatch):
    t = f"during{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {t} SELECT g, 'old' FROM generate_series(1, 50) g")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "4")
    failed: list[BaseException] = []

    def follow():
        try:
            quarry().transfer(src_url, dst_url, t, mode="log_based")
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            failed.append(e)

    runner = threading.Thread(target=follow)
    runner.start()
    time.sleep(1.5)
    src.execute(f"DROP TABLE {t}")
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {t} VALUES (100, 'new')")
    runner.join(timeout=60)
    assert not runner.is_alive()
    assert len(failed) == 1 and isinstance(failed[0], RuntimeError), failed
    assert str(failed[0]).startswith(f"transfer: log_based: public.{t}: the table was dropped and created again at "
                                     "the source since its bootstrap (its relation id changed from "), str(failed[0])
    drop_slots(src)
