"""MySQL's zero dates ('0000-00-00', '0000-00-00 00:00:00') and dates with a
zero month or day, which MariaDB keeps under the fixture's sql_mode, on every
route out of MySQL: a MySQL destination receives them exactly; every other
destination has no such date and a NULL would be another value, so the run is
refused naming the table, the column and what to do, the destination as it
was."""
from __future__ import annotations

import pyarrow as pa
import pytest

import _quarry
from support.fixtures_my_dst import MyDatabase

DB = "my_src_zero"

# (column, a value the destination holds, a value it has no place for)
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
    """A table holding one row the destination can take."""
    src.execute(f"DROP TABLE IF EXISTS `{name}`")
    src.execute(f"CREATE TABLE `{name}` (id INT PRIMARY KEY, {column})")
    src.execute(f"INSERT INTO `{name}` VALUES (1, %s)", (good,))


def add_zero(src: MyDatabase, name: str, zero: str) -> None:
    # The fixture's session keeps it as it is written, without a warning.
    src.execute(f"INSERT INTO `{name}` VALUES (2, %s)", (zero,))
    assert src.execute(f"SELECT CAST(d AS CHAR) FROM `{name}` WHERE id = 2") == [(zero,)]


def refusal(name: str, zero: str) -> str:
    shown = zero[:-7] if zero.endswith(".000000") else zero
    return (f"mysql table `{name}`, column `d`: the date {shown} has a zero month or day (MySQL's zero "
            "date among them), which no calendar has and this destination cannot store, and a NULL in its place "
            "would change the value — nothing was written; fix the rows at the source (a real date, or NULL), or "
            "cast the column to text in a source view")


ROUTES = [
    ("pg_endpoint", {}),
    ("ch_endpoint", {}),
    ("bq_endpoint", {}),
    ("s3_endpoint", {}),
    ("gcs_endpoint", {}),
    ("iceberg_endpoint", {}),
]


@pytest.mark.parametrize("endpoint,options", ROUTES, ids=[r[0].split("_")[0] for r in ROUTES])
def test_a_zero_date_is_refused_where_the_destination_has_none(zsrc, endpoint, options, request, monkeypatch):
    dst = request.getfixturevalue(endpoint)
    for i, (column, good, zero) in enumerate(CASES):
        name = f"zero_{i}"
        source_table(zsrc, name, column, good)
        assert _quarry.transfer(zsrc.url(), dst.url(), name, **options)[0] == 1
        before = dst.rows(name)
        assert len(before) == 1
        add_zero(zsrc, name, zero)
        # Both planes read the same cells.
        for plane in ("1", "0"):
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            with pytest.raises(RuntimeError) as failed:
                _quarry.transfer(zsrc.url(), dst.url(), name, **options)
            assert str(failed.value) == "transfer: " + refusal(name, zero), (column, zero, plane)
            assert dst.rows(name) == before, (column, zero, plane)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_a_zero_date_is_refused_by_the_read(zsrc, case, monkeypatch):
    column, good, zero = case
    source_table(zsrc, "zero_read", column, good)
    add_zero(zsrc, "zero_read", zero)
    for plane in ("1", "0"):
        for arrow in ("1", "0"):
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            monkeypatch.setenv("QUARRY_MY_ARROW", arrow)
            # The stream's reader raises the engine's failure as an OSError.
            with pytest.raises(OSError) as failed:
                pa.RecordBatchReader.from_stream(_quarry.read(zsrc.url(), "zero_read")).read_all()
            assert refusal("zero_read", zero) in str(failed.value), (plane, arrow)


def test_a_zero_date_arrives_exactly_in_mysql(zsrc, my_dst, monkeypatch):
    for i, (column, good, zero) in enumerate(CASES):
        name = f"zero_{i}"
        source_table(zsrc, name, column, good)
        add_zero(zsrc, name, zero)
        for plane in ("1", "0"):
            monkeypatch.setenv("QUARRY_MY_RAW", plane)
            assert _quarry.transfer(zsrc.url(), my_dst.url(), name)[0] == 2
            text = f"SELECT id, CAST(d AS CHAR) FROM `{name}` ORDER BY id"
            assert my_dst.execute(text) == zsrc.execute(text), (column, zero, plane)
