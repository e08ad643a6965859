"""The columnar read from Python: a PostgreSQL table through the Arrow C
stream into pyarrow, with every type the read maps, several lanes and
spans, the schema call, the start-up refusals, cancellation by a dropped or
early-stopped consumer, and failures that stay the stream's error."""
from __future__ import annotations

import gc
import os
import subprocess
import sys
import datetime as dt
from decimal import Decimal

import pyarrow as pa
import pytest

import _quarry
from support.fixtures_read import copies_running, wait_until

# Every kind the read maps, NULLs in every column (row 5 is NULL throughout),
# empty texts and bytes, and a row count that leaves the last validity
# bytes partial.
MIXED = """
CREATE TABLE {t} (
    id bigint PRIMARY KEY,
    i2 smallint, i4 integer, i8 bigint, r real, d8 double precision, b boolean,
    n numeric(12,2), nneg numeric(5,-2), wide numeric(50,10), free numeric,
    u uuid, j jsonb, t text NOT NULL, vc varchar(10), raw bytea,
    day date, ts timestamp, tstz timestamptz
);
INSERT INTO {t}
SELECT g,
  CASE WHEN g % 7 = 1 THEN NULL ELSE (g % 30000 - 15000)::smallint END,
  CASE WHEN g % 8 = 2 THEN NULL ELSE g * -37 END,
  CASE WHEN g % 9 = 3 THEN NULL ELSE g::bigint * 4000000000 END,
  CASE WHEN g % 10 = 4 THEN NULL ELSE g / 3.0 END,
  CASE WHEN g % 11 = 6 THEN NULL ELSE g * 1.0e-7 END,
  CASE WHEN g % 12 = 7 THEN NULL ELSE g % 2 = 0 END,
  CASE WHEN g % 13 = 8 THEN NULL ELSE (g * 12.34 - 5000)::numeric(12,2) END,
  CASE WHEN g % 14 = 9 THEN NULL ELSE g * 1234 END,
  CASE WHEN g % 15 = 10 THEN NULL ELSE (g::numeric * 123456789012345678901234567.1234567891) / 7 END,
  CASE WHEN g % 16 = 11 THEN NULL ELSE g / 8.0 END,
  CASE WHEN g % 17 = 12 THEN NULL ELSE md5(g::text)::uuid END,
  CASE WHEN g % 18 = 13 THEN NULL ELSE jsonb_build_object('k', g) END,
  CASE WHEN g % 3 = 0 THEN '' ELSE 'é ✓ ' || g END,
  CASE WHEN g % 19 = 14 THEN NULL WHEN g % 4 = 0 THEN '' ELSE 'v' || g END,
  CASE WHEN g % 20 = 15 THEN NULL WHEN g % 5 = 0 THEN ''::bytea ELSE decode(md5(g::text), 'hex') END,
  CASE WHEN g % 21 = 16 THEN NULL ELSE date '1999-12-31' + g - 500 END,
  CASE WHEN g % 22 = 17 THEN NULL ELSE timestamp '2000-02-29 23:59:59.999999' + g * interval '1 hour' END,
  CASE WHEN g % 23 = 18 THEN NULL ELSE timestamptz '1969-12-31 23:00:00.000001+05:30' + g * interval '1 day' END
FROM generate_series(1, {n}) g;
UPDATE {t} SET i2 = NULL, i4 = NULL, i8 = NULL, r = NULL, d8 = NULL, b = NULL, n = NULL, nneg = NULL,
  wide = NULL, free = NULL, u = NULL, j = NULL, vc = NULL, raw = NULL, day = NULL, ts = NULL, tstz = NULL
WHERE id = 5;
ANALYZE {t};
"""

EXPECTED_SCHEMA = [
    ("id", "i64", False), ("i2", "i16", True), ("i4", "i32", True), ("i8", "i64", True),
    ("r", "f32", True), ("d8", "f64", True), ("b", "bool", True), ("n", "decimal:12:2", True),
    ("nneg", "decimal:7:0", True), ("wide", "str", True), ("free", "str", True), ("u", "str", True),
    ("j", "str", True), ("t", "str", False), ("vc", "str", True), ("raw", "bin", True),
    ("day", "date", True), ("ts", "ts:naive", True), ("tstz", "ts:utc", True),
]

ARROW_TYPES = {
    "i16": pa.int16(), "i32": pa.int32(), "i64": pa.int64(), "f32": pa.float32(), "f64": pa.float64(),
    "bool": pa.bool_(), "decimal:12:2": pa.decimal128(12, 2), "decimal:7:0": pa.decimal128(7, 0),
    "str": pa.string(), "bin": pa.binary(), "date": pa.date32(), "ts:naive": pa.timestamp("us"),
    "ts:utc": pa.timestamp("us", tz="UTC"),
}

ROWS = 1003


@pytest.fixture(scope="module")
def mixed(read_db):
    read_db.execute("DROP TABLE IF EXISTS mixed")
    with read_db.connect() as conn:
        conn.execute(MIXED.format(t="mixed", n=ROWS))
    return read_db


def oracle(db, table: str, columns: list[str]) -> list[tuple]:
    """The rows as psycopg gives them, the text-fallback columns as the server's text."""
    text_cols = {name for name, tag, _ in EXPECTED_SCHEMA if tag == "str" and name not in ("t", "vc")}
    select = ", ".join(f"{c}::text" if c in text_cols else c for c in columns)
    return db.execute(f"SELECT {select} FROM {table} ORDER BY id")


def normalised(value):
    if isinstance(value, float):
        return round(value, 5)
    if isinstance(value, dt.datetime) and value.tzinfo is not None:
        return value.astimezone(dt.timezone.utc)
    if isinstance(value, memoryview):
        return bytes(value)
    return value


def table_rows(table: pa.Table) -> list[tuple]:
    rows = sorted(zip(*(table.column(i).to_pylist() for i in range(table.num_columns))), key=lambda r: r[0])
    return [tuple(normalised(v) for v in r) for r in rows]


def read_table(url: str, table: str, **kw) -> pa.Table:
    return pa.RecordBatchReader.from_stream(_quarry.read(url, table, **kw)).read_all()


def test_every_type_equals_the_source_and_the_schema_call(mixed, monkeypatch):
    # Small batches and several lanes: each row must arrive exactly once.
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "20000")
    r = _quarry.read(mixed.url(), "mixed", parallel=3)
    names = [n for n, _, _ in EXPECTED_SCHEMA]
    assert r.columns() == names
    reader = pa.RecordBatchReader.from_stream(r)
    batches = list(reader)
    assert len(batches) > 3
    # Every array holds what its type says (a decimal's values within its precision).
    for batch in batches:
        batch.validate(full=True)
    got = pa.Table.from_batches(batches, schema=reader.schema)
    assert got.num_rows == ROWS
    assert sorted(got.column("id").to_pylist()) == list(range(1, ROWS + 1))

    assert _quarry.read_schema(mixed.url(), "mixed") == EXPECTED_SCHEMA
    assert [(f.name, f.type, f.nullable) for f in got.schema] == [
        (n, ARROW_TYPES[tag], nullable) for n, tag, nullable in EXPECTED_SCHEMA]

    expected = [tuple(normalised(v) for v in row) for row in oracle(mixed, "mixed", names)]
    actual = table_rows(got)
    assert actual == expected
    assert all(v is None for v in actual[4][1:13])  # row 5: NULL in every nullable column
    assert r.columns() == names  # still there after the export


def test_read_schema_type_mapping_and_decimal_tags(read_db):
    read_db.execute("DROP TABLE IF EXISTS tags")
    read_db.execute("CREATE TABLE tags (a numeric(38,9), b numeric(10,-2), c numeric(39,1), d numeric(4,4), "
                    "e numeric(3,5), f numeric, g numeric(37,-1), h numeric(37,-2))")
    # A negative scale adds its digits to the precision, a scale above the
    # precision widens it, and what no decimal128 holds is its exact text.
    assert _quarry.read_schema(read_db.url(), "tags") == [
        ("a", "decimal:38:9", True), ("b", "decimal:12:0", True), ("c", "str", True), ("d", "decimal:4:4", True),
        ("e", "decimal:5:5", True), ("f", "str", True), ("g", "decimal:38:0", True), ("h", "str", True)]
    read_db.execute("INSERT INTO tags VALUES (12345678901234567890123456789.123456789, 999999999900, 1.5, 0.1234, "
                    "0.00123, 12345678901234567.89, -99999999999999999999999999999999999990, 1e38)")
    got = read_table(read_db.url(), "tags")
    for batch in got.to_batches():
        batch.validate(full=True)
    assert got.to_pylist() == [{"a": Decimal("12345678901234567890123456789.123456789"),
                                "b": Decimal(999999999900), "c": "1.5", "d": Decimal("0.1234"),
                                "e": Decimal("0.00123"), "f": "12345678901234567.89",
                                "g": Decimal(-99999999999999999999999999999999999990), "h": "1" + "0" * 38}]


@pytest.mark.parametrize("value", ["1e400", "'NaN'", "'Infinity'", "'-Infinity'", "-0.000000000000000000001",
                                   "12345678901234567.89"])
def test_an_unconstrained_numeric_reads_as_its_exact_text(read_db, value):
    read_db.execute("DROP TABLE IF EXISTS free")
    read_db.execute(f"CREATE TABLE free AS SELECT 1 AS id, ({value})::numeric AS n")
    got = read_table(read_db.url(), "free")
    got.validate(full=True)
    assert got.schema.field("n").type == pa.string()
    assert got.column("n").to_pylist() == [read_db.one(f"SELECT ({value})::numeric::text")]


def test_columns_push_where_materialize_and_empty_tables(mixed, read_db):
    got = read_table(mixed.url(), "mixed", columns=("t", "id", "t"), push_where="id <= 10 AND t <> ''",
                     materialize=True)
    assert got.column_names == ["t", "id", "t"]
    assert sorted(got.column(1).to_pylist()) == [1, 2, 4, 5, 7, 8, 10]
    assert read_table(mixed.url(), "mixed", columns=[]).num_columns == 0

    with pytest.raises(ValueError) as e:
        _quarry.read(mixed.url(), "mixed", columns=["id", "ID"])
    assert str(e.value) == ("read: column 'ID' is not in mixed (columns: " +
                            ", ".join(n for n, _, _ in EXPECTED_SCHEMA) + ")")

    read_db.execute("DROP TABLE IF EXISTS empty; CREATE TABLE empty (id int PRIMARY KEY, s text)")
    empty = read_table(read_db.url(), "empty", parallel=2)
    assert empty.num_rows == 0 and empty.column_names == ["id", "s"]


NOWHERE = "postgres://quarry@127.0.0.1:1/db"


@pytest.mark.parametrize("args, kwargs, text", [
    ((NOWHERE, "t"), {"query": ""}, "read: query= lands next — pass table= (and optionally cursor=) today"),
    (("Postgres://x/y", "t"), {"query": "select 1"},
     "read: query= lands next — pass table= (and optionally cursor=) today"),
    (("mysqlx://h/db", "t"), {}, "read: unsupported source scheme 'mysqlx' — postgres:// and mysql:// today"),
    # A scheme is read in any letter case, an unknown one named in lower case.
    (("SQLite://h/db", "t"), {}, "read: unsupported source scheme 'sqlite' — postgres:// and mysql:// today"),
    (("", None), {}, "read: unsupported source scheme '' — postgres:// and mysql:// today"),
    ((NOWHERE, "t"), {"parallel": 0}, "parallel must be at least 1"),
    (("mysql://quarry@127.0.0.1:1/db", "t"), {"push_where": "id > 1; DROP TABLE t"},
     "read: push_where is refused — it holds ';'; pass one condition, as in a WHERE clause"),
    ((NOWHERE, "t"), {"push_where": "id > 1; DROP TABLE t"},
     "read: push_where is refused — it holds ';'; pass one condition, as in a WHERE clause"),
    ((NOWHERE, "t"), {"push_where": "id > 1 -- x"},
     "read: push_where is refused — it holds a comment; pass one condition, as in a WHERE clause"),
    ((NOWHERE, "t"), {"push_where": "id > 1 /* x */"},
     "read: push_where is refused — it holds a comment; pass one condition, as in a WHERE clause"),
    ((NOWHERE, "t"), {"push_where": "id > 1) OR (true"},
     "read: push_where is refused — it holds unbalanced parentheses; pass one condition, as in a WHERE clause"),
    ((NOWHERE, "t"), {"push_where": "s = $$'$$; DELETE FROM t; --'"},
     "read: push_where is refused — it holds ';'; pass one condition, as in a WHERE clause"),
    ((NOWHERE, "t"), {"push_where": "s = 'it''s"},
     "read: push_where is refused — it holds an unterminated quoted text; pass one condition, as in a WHERE clause"),
])
def test_start_up_refusals_come_before_any_connection(args, kwargs, text):
    # NOWHERE has no server: any attempt to connect would fail differently.
    with pytest.raises(ValueError) as e:
        _quarry.read(*args, **kwargs)
    assert str(e.value) == text
    if not kwargs and args[1] is not None:
        with pytest.raises(ValueError) as e:
            _quarry.read_schema(*args)
        assert str(e.value) == text


def test_quoted_semicolons_and_parentheses_pass(mixed):
    got = read_table(mixed.url(), "mixed", columns=["id"],
                     push_where="(t <> 'a;b--c/*d)') AND \"id\" < 3 AND vc IS DISTINCT FROM $q$;($q$")
    assert sorted(got.column(0).to_pylist()) == [1, 2]


def test_read_spans_run_read_only(read_db):
    read_db.execute("DROP TABLE IF EXISTS ro; CREATE TABLE ro (id int PRIMARY KEY); INSERT INTO ro VALUES (1)")
    read_db.execute("CREATE OR REPLACE FUNCTION ro_write() RETURNS bool LANGUAGE sql AS "
                    "$$ INSERT INTO ro VALUES (2); SELECT true $$")
    for parallel in (1, 2):
        reader = pa.RecordBatchReader.from_stream(
            _quarry.read(read_db.url(), "ro", parallel=parallel, push_where="ro_write()"))
        with pytest.raises(OSError) as e:
            reader.read_all()
        assert "read-only transaction" in str(e.value)
    assert read_db.execute("SELECT id FROM ro") == [(1,)]


def test_second_export_is_refused_and_requested_schema_is_ignored(mixed):
    r = _quarry.read(mixed.url(), "mixed", columns=["id"])
    capsule = r.__arrow_c_stream__(requested_schema=object())
    assert type(capsule).__name__ == "PyCapsule"
    with pytest.raises(RuntimeError, match="^read stream already consumed$"):
        r.__arrow_c_stream__()
    assert r.columns() == ["id"]
    reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
    assert reader.read_all().num_rows == ROWS


@pytest.fixture(scope="module")
def big(read_db):
    """A table large enough that a read stays in flight while a test looks."""
    read_db.execute("DROP TABLE IF EXISTS big")
    read_db.execute("CREATE TABLE big (id bigint PRIMARY KEY, pad text)")
    read_db.execute("INSERT INTO big SELECT g, repeat('x', 200) FROM generate_series(1, 400000) g")
    read_db.execute("ANALYZE big")
    return read_db


def test_dropping_an_unexported_read_cancels_it(big, monkeypatch):
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "65536")
    r = _quarry.read(big.url(), "big", parallel=1)
    wait_until(lambda: copies_running(big, "big") == 1, "the read's COPY on the server")
    del r
    gc.collect()
    wait_until(lambda: copies_running(big, "big") == 0, "the server's COPY to end after the drop")


def test_a_consumer_that_stops_early_cancels_and_arrays_outlive_the_stream(big, monkeypatch):
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "65536")
    reader = pa.RecordBatchReader.from_stream(_quarry.read(big.url(), "big", parallel=2))
    first = reader.read_next_batch()
    wait_until(lambda: copies_running(big, "big") >= 1, "the read's COPY on the server")
    reader.close()
    del reader
    gc.collect()
    wait_until(lambda: copies_running(big, "big") == 0, "the server's COPY to end after the release")
    # The batch owns its buffers: it stays readable after the stream's release.
    ids = first.column(0).to_pylist()
    assert len(ids) == first.num_rows > 0
    assert first.column(1).to_pylist()[0] == "x" * 200


def test_a_failed_lane_is_the_streams_error_and_stays(read_db, monkeypatch):
    read_db.execute("DROP TABLE IF EXISTS inf")
    read_db.execute("CREATE TABLE inf (id int PRIMARY KEY, day date)")
    read_db.execute("INSERT INTO inf SELECT g, date '2020-01-01' + g FROM generate_series(1, 50000) g")
    read_db.execute("UPDATE inf SET day = 'infinity' WHERE id = 40000")
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "4096")
    reader = pa.RecordBatchReader.from_stream(_quarry.read(read_db.url(), "inf", parallel=1))
    text = "transfer: date 'infinity' has no Arrow representation — cast or filter it in a source view"
    rows = 0
    with pytest.raises(OSError) as e:
        for batch in reader:
            rows += batch.num_rows
    assert text in str(e.value)
    assert 0 < rows < 50000  # the batches before the failure arrived; the rest did not
    for _ in range(2):
        with pytest.raises(OSError) as again:
            reader.read_next_batch()
        assert text in str(again.value)


SLOW_CONSUMER = """
import sys, time
import pyarrow as pa
import _quarry

def status_kib(key):
    # VmHWM is this process's own peak; getrusage's would include the parent's
    # at the fork that started it.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

base = status_kib("VmRSS")
reader = pa.RecordBatchReader.from_stream(_quarry.read(sys.argv[1], "huge"))
rows = 0
for batch in reader:
    rows += batch.num_rows
    del batch
    time.sleep(0.005)
print(rows, base, status_kib("VmHWM"))
"""


def test_memory_stays_bounded_with_a_slow_consumer(read_db, quarry_build_dir):
    budget_mib = 96
    read_db.execute("DROP TABLE IF EXISTS huge")
    read_db.execute("CREATE TABLE huge (id bigint PRIMARY KEY, a bigint, pad text)")
    read_db.execute("INSERT INTO huge SELECT g, g * 7, repeat(md5(g::text), 6) FROM generate_series(1, 1500000) g")
    read_db.execute("ANALYZE huge")
    table_mib = read_db.one("SELECT pg_table_size('huge')") / 2**20
    assert table_mib > 3 * budget_mib
    env = dict(os.environ, QUARRY_MEM_BUDGET=f"{budget_mib}M",
               PYTHONPATH=os.pathsep.join([str(quarry_build_dir), os.environ.get("PYTHONPATH", "")]))
    env.pop("QUARRY_BATCH_BYTES", None)
    out = subprocess.run([sys.executable, "-c", SLOW_CONSUMER, read_db.url()], env=env, check=True,
                         capture_output=True, text=True, timeout=300).stdout.split()
    rows, base_kib, peak_kib = map(int, out)
    assert rows == 1500000
    # Batches in flight are bounded by the budget: ((lanes + capacity) × 4 + 4)
    # targets fit in the budget less 56 MiB; the process grows by less than
    # the budget while reading a table several times its size.
    assert (peak_kib - base_kib) / 1024 < budget_mib, (base_kib, peak_kib)
