"""MySQL's zero dates ('0000-00-00', '0000-00-00 00:00:00') and dates with a
zero month or day, which MariaDB keeps under a session's sql_mode, on every
route out of MySQL, by one rule: a MySQL destination receives the value
itself; every other destination has no such date and receives NULL, on both
planes and in the Arrow read, bulk and followed alike (a followed row equals
the bulk load of the same row). A destination column that takes no NULL fails
the run naming the table, the column and the row's key, the destination as
it was."""
from __future__ import annotations

import itertools

import pyarrow as pa
import pytest

import _quarry
from support import mariadb as mymod
from support.fixtures_bq_dst import dataset_url
from support.fixtures_bq_dst import reset as bq_reset
from support.fixtures_ch import ch_table_rows
from support.fixtures_my_dst import MyDatabase

DB = "my_src_zero"
PLANES = ("1", "0")  # the engine's own client, the pooled driver

# (column, a value every destination holds, a value only MySQL has)
CASES = [
    ("d DATE NOT NULL", "2024-05-31", "0000-00-00"),
    ("d DATE NULL", "1000-01-01", "0000-00-00"),
    ("d DATE NULL", "2024-05-31", "2024-05-00"),
    ("d DATE NOT NULL", "2024-05-31", "2024-00-15"),
    ("d DATETIME NOT NULL", "2024-05-31 23:59:59", "0000-00-00 00:00:00"),
    ("d DATETIME(6) NULL", "2024-05-31 23:59:59.000001", "2024-00-15 10:00:00.500000"),
    ("d TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "2024-05-31 23:59:59", "0000-00-00 00:00:00"),
]
IDS = [f"{i}-{c[0].split()[1]}-{c[2]}" for i, c in enumerate(CASES)]


@pytest.fixture
def zsrc(mariadb):
    mariadb.create_database(DB)
    return MyDatabase(mariadb, DB)


def source_table(src: MyDatabase, name: str, column: str, good: str) -> None:
    """A table holding one row every destination can take."""
    src.execute(f"DROP TABLE IF EXISTS `{name}`")
    src.execute(f"CREATE TABLE `{name}` (id INT PRIMARY KEY, {column})")
    src.execute(f"INSERT INTO `{name}` VALUES (1, %s)", (good,))


def add_zero(src: MyDatabase, name: str, zero: str, key: int = 2) -> None:
    # The fixture's session keeps it as it is written, without a warning.
    src.execute(f"INSERT INTO `{name}` VALUES ({key}, %s)", (zero,))
    assert src.execute(f"SELECT CAST(d AS CHAR) FROM `{name}` WHERE id = {key}") == [(zero,)]


def not_null_refusal(name: str, key: int, zero: str) -> str:
    shown = zero[:-7] if zero.endswith(".000000") else zero
    return (f"transfer: mysql table `{name}`, column `d`: the row (`id`)=({key}) holds the date {shown}, a zero "
            "month or day (MySQL's zero date among them) that arrives as NULL where the destination has no such "
            "date, but the destination's column takes no NULL — nothing was written; make that column nullable at "
            "the destination, or fix the rows at the source (a real date, or NULL)")


BULK = ["pg_endpoint", "ch_endpoint", "bq_endpoint", "s3_endpoint", "gcs_endpoint", "iceberg_endpoint"]


@pytest.mark.parametrize("endpoint", BULK, ids=[e.split("_")[0] for e in BULK])
def test_a_zero_date_is_null_where_the_destination_has_none(zsrc, endpoint, request, monkeypatch):
    dst = request.getfixturevalue(endpoint)
    for i, (column, good, zero) in enumerate(CASES):
        name = f"zero_{i}"
        source_table(zsrc, name, column, good)
        assert _quarry.transfer(zsrc.url(), dst.url(), name)[0] == 1
        [good_row] = dst.rows(name)
        add_zero(zsrc, name, zero)
        # A replace creates the column nullable even where the source's is
        # NOT NULL: the zero date lands as NULL, and its row is kept.
        for plane in PLANES:
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            assert _quarry.transfer(zsrc.url(), dst.url(), name)[0] == 2
            assert sorted(dst.rows(name), key=repr) == sorted([good_row, (2, None)], key=repr), (column, zero, plane)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_a_zero_date_reads_as_null(zsrc, case, monkeypatch):
    column, good, zero = case
    source_table(zsrc, "zero_read", column, good)
    add_zero(zsrc, "zero_read", zero)
    tables = []
    for plane in PLANES:
        for arrow in ("1", "0"):
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            monkeypatch.setenv("QUARRY_MY_ARROW", arrow)
            got = pa.RecordBatchReader.from_stream(_quarry.read(zsrc.url(), "zero_read")).read_all()
            # The field says what it holds: a NULL, whatever the column declares.
            assert got.schema.field("d").nullable
            tables.append(got.sort_by("id"))
    assert tables[0].column("d").to_pylist()[1] is None
    assert tables[0].column("d").to_pylist()[0] is not None
    assert all(t.equals(tables[0]) for t in tables)


def test_a_zero_date_arrives_exactly_in_mysql(zsrc, my_dst, monkeypatch):
    for i, (column, good, zero) in enumerate(CASES):
        name = f"zero_{i}"
        source_table(zsrc, name, column, good)
        add_zero(zsrc, name, zero)
        for plane in PLANES:
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            assert _quarry.transfer(zsrc.url(), my_dst.url(), name)[0] == 2
            text = f"SELECT id, CAST(d AS CHAR) FROM `{name}` ORDER BY id"
            assert my_dst.execute(text) == zsrc.execute(text), (column, zero, plane)


# A destination column that takes no NULL: (endpoint, how it comes to refuse
# NULL, the call's options). PostgreSQL's is declared on the existing table,
# which a replace keeps and an append inserts into; ClickHouse's is its
# sorting key, never Nullable.
def pg_not_null(dst, name):
    dst.db.execute(f'ALTER TABLE "{name}" ALTER COLUMN d SET NOT NULL')


NOT_NULL = [
    ("pg_endpoint", pg_not_null, {}),
    ("pg_endpoint", pg_not_null, {"mode": "append"}),
    ("ch_endpoint", None, {"order_by": "d"}),
]


@pytest.mark.parametrize("endpoint,declare,options", NOT_NULL, ids=["pg-replace", "pg-append", "ch-sorting-key"])
def test_a_zero_date_into_a_column_that_takes_no_null_fails_naming_the_row(zsrc, endpoint, declare, options,
                                                                            request, monkeypatch):
    dst = request.getfixturevalue(endpoint)
    for i in (0, 5):
        column, good, zero = CASES[i]
        name = f"zero_nn_{i}"
        source_table(zsrc, name, column, good)
        assert _quarry.transfer(zsrc.url(), dst.url(), name, **{k: v for k, v in options.items() if k != "mode"})[0] == 1
        if declare:
            declare(dst, name)
        before = dst.rows(name)
        add_zero(zsrc, name, zero, key=7)
        for plane in PLANES:
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            with pytest.raises(RuntimeError) as failed:
                _quarry.transfer(zsrc.url(), dst.url(), name, **options)
            assert str(failed.value) == not_null_refusal(name, 7, zero), plane
            assert dst.rows(name) == before, plane


# ---- followed: the binary log into PostgreSQL, ClickHouse and BigQuery ----

_seq = itertools.count()
FOLLOWED = "id INT PRIMARY KEY, d DATE NOT NULL, dt DATETIME(6) NULL, ts TIMESTAMP NULL"


@pytest.fixture(scope="module")
def cdc_my(test_ca):
    """A MariaDB source of the module's own, with its row binary log."""
    s = mymod.start(test_ca)
    yield s
    s.stop()


def as_zero_session(src, statements):
    with src.connect() as c, c.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        for s in statements:
            cur.execute(s)


class PgFollow:
    def __init__(self, pg):
        self.pg = pg

    def url(self):
        return self.pg.url(sslmode="disable")

    def rows(self, table):
        return self.pg.execute(f'SELECT id, d, dt, ts FROM "{table}" ORDER BY id')

    def set_not_null(self, table, on):
        self.pg.execute(f'ALTER TABLE "{table}" ALTER COLUMN d {"SET" if on else "DROP"} NOT NULL')


class ChFollow:
    def __init__(self, peer, db):
        self.peer, self.db = peer, db

    def url(self):
        return self.peer.url(self.db)

    def rows(self, table):
        return sorted(r[:4] for r in ch_table_rows(self.peer, self.db, table))

    def set_not_null(self, table, on):
        kind = self.peer.sql(f"SELECT type FROM system.columns WHERE database = '{self.db}' AND table = '{table}' "
                             "AND name = 'd' FORMAT TabSeparatedRaw", self.db).strip()
        base = kind[len("Nullable("):-1] if kind.startswith("Nullable(") else kind
        # A column made non-Nullable needs a value for the NULLs it holds: it holds none.
        to = f"{base} DEFAULT '2000-01-01'" if on else f"Nullable({base})"
        self.peer.sql(f"ALTER TABLE `{table}` MODIFY COLUMN d {to}", self.db)


class BqFollow:
    def __init__(self, peer):
        self.peer = peer
        bq_reset(peer, "zero_follow")

    def url(self):
        return dataset_url(self.peer, "zero_follow")

    def rows(self, table):
        return sorted(self.peer.fetch(f'SELECT id, d, dt, ts FROM "zero_follow"."{table}"'))


@pytest.fixture(params=["pg", "ch", "bq"])
def follow_dst(request):
    if request.param == "pg":
        return PgFollow(request.getfixturevalue("pg"))
    if request.param == "ch":
        return ChFollow(request.getfixturevalue("clickhouse"), request.getfixturevalue("ch_db"))
    return BqFollow(request.getfixturevalue("bq_peer"))


def follow_new(cdc_my, follow_dst, first_row: str) -> str:
    """A new source table holding `first_row`, loaded and followed."""
    table = f"z{next(_seq)}"
    cdc_my.execute(f"CREATE TABLE {table} ({FOLLOWED})")
    cdc_my.execute(f"INSERT INTO {table} VALUES {first_row}")
    _quarry.transfer(cdc_my.url(), follow_dst.url(), table, mode="log_based")
    return table


def test_a_followed_zero_date_is_null_as_in_the_bulk_load(cdc_my, follow_dst):
    table = follow_new(cdc_my, follow_dst, "(1, '2024-02-29', '2024-01-02 03:04:05.5', '2024-06-01 12:00:00')")
    src = cdc_my.url()
    as_zero_session(cdc_my, [
        f"INSERT INTO {table} VALUES (2, '0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00'), "
        "(3, '2024-05-00', '2024-00-15 10:00:00.5', NULL)",
        f"UPDATE {table} SET d = '2023-00-05', ts = '0000-00-00 00:00:00' WHERE id = 1",
        f"INSERT INTO {table} VALUES (4, '0000-00-00', NULL, NULL)",
        f"DELETE FROM {table} WHERE id = 4",
    ])
    _quarry.transfer(src, follow_dst.url(), table, mode="log_based")
    followed = follow_dst.rows(table)
    _quarry.transfer(src, follow_dst.url(), table, dest_table=f"{table}_bulk")
    assert followed == follow_dst.rows(f"{table}_bulk")
    assert [r[0] for r in followed] == [1, 2, 3]
    assert followed[1][1:] == (None, None, None)
    assert followed[2][1:] == (None, None, None)
    assert followed[0][1] is None and followed[0][3] is None and followed[0][2] is not None


@pytest.mark.parametrize("follow_dst", ["pg", "ch"], indirect=True)
def test_a_followed_zero_date_into_a_column_that_takes_no_null_stops_at_its_row(cdc_my, follow_dst):
    table = follow_new(cdc_my, follow_dst, "(1, '2024-02-29', NULL, NULL)")
    src = cdc_my.url()
    follow_dst.set_not_null(table, True)
    before = follow_dst.rows(table)
    as_zero_session(cdc_my, [f"INSERT INTO {table} VALUES (5, '2024-03-01', NULL, NULL), "
                             "(6, '0000-00-00', NULL, NULL)"])
    for _ in range(2):
        with pytest.raises(RuntimeError) as failed:
            _quarry.transfer(src, follow_dst.url(), table, mode="log_based")
        assert str(failed.value).startswith(
            f"transfer: log_based: quarry.{table}.d: the row (id)=(6) holds the date 0000-00-00, a zero month or "
            "day (MySQL's zero date among them) that arrives as NULL where the destination has no such date, but "
            "the destination's column takes no NULL."), str(failed.value)
        # Nothing of the window is applied, and the position stays.
        assert follow_dst.rows(table) == before
    # Once the column takes NULL, the follow resumes at that change.
    follow_dst.set_not_null(table, False)
    _quarry.transfer(src, follow_dst.url(), table, mode="log_based")
    assert [(r[0], r[1] is None) for r in follow_dst.rows(table)] == [(1, False), (5, False), (6, True)]
