"""polars and DuckDB consume a read through the Arrow C stream capsule
alone, with the same values as pyarrow and the source."""
from __future__ import annotations

import datetime as dt
import duckdb
import polars as pl
import pytest

import _quarry

TABLE = """
CREATE TABLE consumers (
    id int PRIMARY KEY, small smallint, amount numeric(10,2), ok boolean, name text, raw bytea,
    day date, at timestamptz, wide numeric(45,5)
);
INSERT INTO consumers SELECT g, (g % 100)::smallint, g * 1.25, g % 2 = 0,
  CASE WHEN g % 5 = 0 THEN NULL WHEN g % 7 = 0 THEN '' ELSE 'n' || g END,
  CASE WHEN g % 6 = 0 THEN NULL ELSE int4send(g) END,
  date '2024-02-28' + g, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute',
  g * 1000000000000000000000000000.5
FROM generate_series(1, 2503) g;
"""


@pytest.fixture(scope="module")
def consumers(read_db):
    read_db.execute("DROP TABLE IF EXISTS consumers")
    with read_db.connect() as conn:
        conn.execute(TABLE)
    return read_db


def expected_rows(db) -> list[tuple]:
    rows = db.execute("SELECT id, small, amount, ok, name, raw, day, at, wide::text FROM consumers ORDER BY id")
    return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in r) for r in rows]


def test_polars_consumes_the_capsule(consumers):
    df = pl.DataFrame(_quarry.read(consumers.url(), "consumers", parallel=3)).sort("id")
    assert df.schema == pl.Schema({
        "id": pl.Int32, "small": pl.Int16, "amount": pl.Decimal(10, 2), "ok": pl.Boolean, "name": pl.String,
        "raw": pl.Binary, "day": pl.Date, "at": pl.Datetime("us", "UTC"), "wide": pl.String})
    assert [tuple(r) for r in df.iter_rows()] == expected_rows(consumers)


def test_duckdb_consumes_the_capsule(consumers):
    # DuckDB asks an object for its stream once to bind and again to scan;
    # a read's stream exists once, so DuckDB is handed the capsule itself.
    capsule = _quarry.read(consumers.url(), "consumers", parallel=2).__arrow_c_stream__()
    con = duckdb.connect()
    # Instants compare as microseconds since the epoch (no zone database needed).
    got = con.execute("SELECT id, small, amount, ok, name, raw, day, epoch_us(\"at\"), wide "
                      "FROM capsule ORDER BY id").fetchall()
    epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    expected = [r[:7] + ((r[7] - epoch) // dt.timedelta(microseconds=1),) + r[8:] for r in expected_rows(consumers)]
    assert [tuple(r) for r in got] == expected
