"""The S3 destination against the local S3 peer (moto with signature checking,
the fault proxy in front of it): PostgreSQL and MariaDB tables written as
Parquet objects, read back by pyarrow straight from the peer and by DuckDB
from downloaded copies; the object layout of a replace; the failures and the
run guard."""
from __future__ import annotations

import datetime as dt
import decimal
import math
import re
import struct
import threading
import uuid

import pyarrow as pa
import pytest

from support.fixtures_s3 import clear, keys, read_parts, s3_url
from support.s3 import BUCKET

D = decimal.Decimal
UTC = dt.timezone.utc


def _same(a, b) -> bool:
    """Equal values; floats bit for bit (NaN, -0.0)."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    return a == b and type(a) is type(b)


def _check_columns(table: pa.Table, cases) -> None:
    """Each case (name, source type, values, arrow type): the column's type and
    its values in id order (the first column)."""
    order = pa.compute.sort_indices(table, [(table.column_names[0], "ascending")])
    table = table.take(order)
    for name, _src, values, arrow_type in cases:
        assert table.schema.field(name).type == arrow_type, name
        got = table.column(name).to_pylist()
        assert len(got) == len(values), name
        for i, (g, w) in enumerate(zip(got, values)):
            assert _same(g, w), (name, i, g, w)


@pytest.fixture
def pgdb(pg):
    pg.create_database("s3_src")
    with pg.connect(db="s3_src") as conn:
        conn.execute("DROP SCHEMA IF EXISTS public CASCADE")
        conn.execute("CREATE SCHEMA public")
    return pg


@pytest.fixture
def peer(s3_peer):
    clear(s3_peer)
    s3_peer.reset()
    return s3_peer


def _pg_url(pg) -> str:
    return pg.url("quarry", db="s3_src")


# (column, source type, values as the source takes them, the values pyarrow gives, arrow type)
_PG_CASES = [
    ("i2", "int2", [-32768, 32767, 0, None], [-32768, 32767, 0, None], pa.int64()),
    ("i4", "int4", [-2147483648, 2147483647, 0, None], [-2147483648, 2147483647, 0, None], pa.int64()),
    ("i8", "int8", [-2**63, 2**63 - 1, 0, None], [-2**63, 2**63 - 1, 0, None], pa.int64()),
    ("n38", "numeric(38,10)", [D("9999999999999999999999999999.9999999999"),
                               D("-9999999999999999999999999999.9999999999"), D("0.0000000001"), None],
     [D("9999999999999999999999999999.9999999999"), D("-9999999999999999999999999999.9999999999"),
      D("0.0000000001"), None], pa.decimal128(38, 10)),
    ("n38i", "numeric(38,0)", [D("9" * 38), D("-" + "9" * 38), D(0), None],
     [D("9" * 38), D("-" + "9" * 38), D(0), None], pa.decimal128(38, 0)),
    ("n52", "numeric(5,2)", [D("999.99"), D("-999.99"), D("0.01"), None],
     [D("999.99"), D("-999.99"), D("0.01"), None], pa.decimal128(5, 2)),
    ("f4", "float4", [3.4028234663852886e38, -1.401298464324817e-45, float("nan"), None],
     [3.4028234663852886e38, -1.401298464324817e-45, float("nan"), None], pa.float32()),
    ("f8", "float8", [1.7976931348623157e308, 5e-324, float("-inf"), -0.0],
     [1.7976931348623157e308, 5e-324, float("-inf"), -0.0], pa.float64()),
    ("b", "bool", [True, False, None, True], [True, False, None, True], pa.bool_()),
    ("t", "text", ["", "é ✓ 😀\t\n\\\"'", "x" * 100000, None], ["", "é ✓ 😀\t\n\\\"'", "x" * 100000, None],
     pa.string()),
    ("vc", "varchar(5)", ["abcde", "ü", "", None], ["abcde", "ü", "", None], pa.string()),
    ("j", "json", ['{"b": 1,  "a": [1.50]}', "null", '"\\u00e9"', None],
     ['{"b": 1,  "a": [1.50]}', "null", '"\\u00e9"', None], pa.string()),
    ("jb", "jsonb", ['{"b": 1,  "a": [1.50]}', "[]", '"é"', None], ['{"a": [1.50], "b": 1}', "[]", '"é"', None],
     pa.string()),
    ("u", "uuid", ["00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                   "12345678-9abc-def0-1234-56789abcdef0", None],
     ["00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "12345678-9abc-def0-1234-56789abcdef0", None], pa.string()),
    ("d", "date", [dt.date(1, 1, 1), dt.date(9999, 12, 31), dt.date(1970, 1, 1), None],
     [dt.date(1, 1, 1), dt.date(9999, 12, 31), dt.date(1970, 1, 1), None], pa.date32()),
    ("tm", "time", [dt.time(0, 0), dt.time(23, 59, 59, 999999), dt.time(12, 0, 0, 500000), None],
     ["00:00:00", "23:59:59.999999", "12:00:00.5", None], pa.string()),
    ("ts", "timestamp", [dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
                         dt.datetime(1969, 12, 31, 23, 59, 59, 999999), None],
     [dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
      dt.datetime(1969, 12, 31, 23, 59, 59, 999999), None], pa.timestamp("us")),
    ("tz", "timestamptz", [dt.datetime(1, 1, 2, tzinfo=UTC), dt.datetime(9999, 12, 30, 23, 59, 59, 999999, tzinfo=UTC),
                           dt.datetime(2024, 2, 29, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=5))), None],
     [dt.datetime(1, 1, 2, tzinfo=UTC), dt.datetime(9999, 12, 30, 23, 59, 59, 999999, tzinfo=UTC),
      dt.datetime(2024, 2, 29, 7, 0, tzinfo=UTC), None], pa.timestamp("us", tz="UTC")),
    ("by", "bytea", [b"\x00\xff\xfe\x80", b"", bytes(range(256)) * 10, None],
     [b"\x00\xff\xfe\x80", b"", bytes(range(256)) * 10, None], pa.binary()),
]


def _pg_create(pg, name: str, cases) -> None:
    from psycopg import sql

    cols = [sql.SQL("id int8 PRIMARY KEY")] + [sql.SQL("{} {}").format(sql.Identifier(c[0]), sql.SQL(c[1]))
                                              for c in cases]
    n = len(cases[0][2])
    with pg.connect(db="s3_src") as conn:
        conn.execute(sql.SQL("CREATE TABLE {} ({})").format(sql.Identifier(name), sql.SQL(", ").join(cols)))
        stmt = sql.SQL("INSERT INTO {} VALUES ({})").format(
            sql.Identifier(name), sql.SQL(", ").join(sql.Placeholder() * (len(cases) + 1)))
        conn.cursor().executemany(stmt, [[i] + [c[2][i] for c in cases] for i in range(n)])


def _arrow_cases(cases):
    return [(c[0], c[1], c[3], c[4]) for c in cases]


def test_pg_types_at_their_edges_read_back_equal(pgdb, peer, tmp_path):
    import _quarry
    import duckdb

    _pg_create(pgdb, "edges", _PG_CASES)
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, "exp"), "edges")
    assert rows == 4
    table = read_parts(peer, "exp/edges/")
    assert table.column_names == ["id"] + [c[0] for c in _PG_CASES]
    _check_columns(table, [("id", "int8", [0, 1, 2, 3], pa.int64())] + _arrow_cases(_PG_CASES))

    # DuckDB reads the same files.
    client = peer.client()
    files = []
    for k in keys(peer, "exp/edges/"):
        path = tmp_path / k.rsplit("/", 1)[1]
        client.download_file(BUCKET, k, str(path))
        files.append(str(path))
    got = duckdb.sql(f'SELECT id, i8, n38, t, "by", d, tm FROM read_parquet({files!r}) ORDER BY id').fetchall()
    assert got == [(i, _PG_CASES[2][3][i], _PG_CASES[3][3][i], _PG_CASES[9][3][i], _PG_CASES[18][3][i],
                    _PG_CASES[14][3][i], _PG_CASES[15][3][i]) for i in range(4)]


# MariaDB: (column, source type, values, the values pyarrow gives, arrow type)
_MY_CASES = [
    ("ti", "TINYINT", [-128, 127, 0, None], [-128, 127, 0, None], pa.int64()),
    ("tiu", "TINYINT UNSIGNED", [0, 255, 1, None], [0, 255, 1, None], pa.int64()),
    ("si", "SMALLINT", [-32768, 32767, 0, None], [-32768, 32767, 0, None], pa.int64()),
    ("siu", "SMALLINT UNSIGNED", [0, 65535, 1, None], [0, 65535, 1, None], pa.int64()),
    ("mi", "MEDIUMINT", [-8388608, 8388607, 0, None], [-8388608, 8388607, 0, None], pa.int64()),
    ("i", "INT", [-2147483648, 2147483647, 0, None], [-2147483648, 2147483647, 0, None], pa.int64()),
    ("iu", "INT UNSIGNED", [0, 4294967295, 1, None], [0, 4294967295, 1, None], pa.int64()),
    ("bi", "BIGINT", [-2**63, 2**63 - 1, 0, None], [-2**63, 2**63 - 1, 0, None], pa.int64()),
    ("biu", "BIGINT UNSIGNED", [0, 2**64 - 1, 1, None], [D(0), D(2**64 - 1), D(1), None], pa.decimal128(20, 0)),
    ("dec", "DECIMAL(38,10)", [D("9999999999999999999999999999.9999999999"),
                               D("-9999999999999999999999999999.9999999999"), D("0.0000000001"), None],
     [D("9999999999999999999999999999.9999999999"), D("-9999999999999999999999999999.9999999999"),
      D("0.0000000001"), None], pa.decimal128(38, 10)),
    ("fl", "FLOAT", [3.4028234663852886e38, -1.1754943508222875e-38, 0.5, None],
     [3.4028234663852886e38, -1.1754943508222875e-38, 0.5, None], pa.float32()),
    ("db", "DOUBLE", [1.7976931348623157e308, 5e-324, -2.5e-308, None], [1.7976931348623157e308, 5e-324, -2.5e-308, None],
     pa.float64()),
    ("d", "DATE", [dt.date(1000, 1, 1), dt.date(9999, 12, 31), dt.date(1970, 1, 1), None],
     [dt.date(1000, 1, 1), dt.date(9999, 12, 31), dt.date(1970, 1, 1), None], pa.date32()),
    ("dtm", "DATETIME(6)", [dt.datetime(1000, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
                            dt.datetime(1970, 1, 1, 0, 0, 0, 1), None],
     [dt.datetime(1000, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.datetime(1970, 1, 1, 0, 0, 0, 1),
      None], pa.timestamp("us")),
    ("tsp", "TIMESTAMP(6) NULL", [dt.datetime(1970, 1, 1, 0, 0, 1), dt.datetime(2038, 1, 19, 3, 14, 7, 999999),
                                  dt.datetime(2024, 2, 29, 12, 0), None],
     [dt.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC), dt.datetime(2038, 1, 19, 3, 14, 7, 999999, tzinfo=UTC),
      dt.datetime(2024, 2, 29, 12, 0, tzinfo=UTC), None], pa.timestamp("us", tz="UTC")),
    ("yr", "YEAR", [1901, 2155, 2000, None], [1901, 2155, 2000, None], pa.int64()),
    ("ch", "CHAR(3)", ["abc", "é", "", None], ["abc", "é", "", None], pa.string()),
    ("vc", "VARCHAR(20)", ["é ✓ 😀\t\n\\", "", "x", None], ["é ✓ 😀\t\n\\", "", "x", None], pa.string()),
    ("tx", "LONGTEXT", ["x" * 100000, "", "'\"", None], ["x" * 100000, "", "'\"", None], pa.string()),
    ("en", "ENUM('a','b c')", ["a", "b c", "a", None], ["a", "b c", "a", None], pa.string()),
    ("js", "JSON", ['{"a": 1}', "[]", '"é"', None], ['{"a": 1}', "[]", '"é"', None], pa.string()),
    ("bl", "BLOB", [b"\x00\xff\xfe\x80", b"", bytes(range(256)) * 10, None],
     [b"\x00\xff\xfe\x80", b"", bytes(range(256)) * 10, None], pa.binary()),
    ("bn", "BINARY(4)", [b"\xff\x00\x01\x02", b"\x80", b"", None], [b"\xff\x00\x01\x02", b"\x80\x00\x00\x00",
                                                                    b"\x00\x00\x00\x00", None], pa.binary()),
    ("vb", "VARBINARY(8)", [b"\xc3\x28", b"", b"\x00", None], [b"\xc3\x28", b"", b"\x00", None], pa.binary()),
]


def test_mysql_types_at_their_edges_read_back_equal(mariadb, peer):
    import _quarry

    mariadb.create_database("s3_my")
    cols = ", ".join(f"`{c[0]}` {c[1]}" for c in _MY_CASES)
    mariadb.execute("DROP TABLE IF EXISTS edges", db="s3_my")
    mariadb.execute(f"CREATE TABLE edges (id BIGINT PRIMARY KEY, {cols})", db="s3_my")
    marks = ", ".join(["%s"] * (len(_MY_CASES) + 1))
    with mariadb.connect(db="s3_my") as conn, conn.cursor() as cur:
        cur.execute("SET time_zone = '+00:00'")
        cur.executemany(f"INSERT INTO edges VALUES ({marks})",
                        [[i] + [c[2][i] for c in _MY_CASES] for i in range(4)])
        conn.commit()
    rows, _ms, _lanes = _quarry.transfer(mariadb.url(db="s3_my"), s3_url(peer, "my"), "edges")
    assert rows == 4
    table = read_parts(peer, "my/edges/")
    _check_columns(table, [("id", "BIGINT", [0, 1, 2, 3], pa.int64())] + _arrow_cases(_MY_CASES))


@pytest.mark.parametrize("column,value,error,message", [
    # Refused before anything is written.
    ("amount numeric", "1.5", ValueError,
     "column amount has type numeric — the parquet lane can't encode it; cast it in a source view (e.g. "
     "amount::text)"),
    # Refused by the lane: the run's staged files and uploads go.
    ("at timestamp", "infinity", RuntimeError, "transfer: timestamp 'infinity' has no"),
], ids=["unconstrained numeric", "infinite timestamp"])
def test_what_cannot_be_carried_leaves_nothing(pgdb, peer, column, value, error, message):
    import _quarry

    with pgdb.connect(db="s3_src") as conn:
        conn.execute(f"CREATE TABLE odd (id int8 PRIMARY KEY, {column})")
        conn.execute("INSERT INTO odd VALUES (1, NULL), (2, %s)", [value])
    with pytest.raises(error) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "exp"), "odd")
    assert str(caught.value).startswith(message)
    assert keys(peer, "") == []
    assert _open_uploads(peer) == []


def test_append_and_merge_are_refused_before_anything_is_written(pgdb, peer):
    import _quarry

    _many_rows(pgdb, "t", 3)
    for mode in ("append", "merge"):
        with pytest.raises(ValueError) as caught:
            _quarry.transfer(_pg_url(pgdb), s3_url(peer, "exp"), "t", mode=mode, cursor="id")
        assert str(caught.value) == "append/merge are not supported by this destination yet — use mode='replace'"
    assert keys(peer, "") == []


def _many_rows(pg, name: str, n: int, payload: int = 8) -> None:
    from psycopg import sql

    with pg.connect(db="s3_src") as conn:
        conn.execute(sql.SQL("CREATE TABLE {} (id int8 PRIMARY KEY, note text, raw bytea)").format(
            sql.Identifier(name)))
        conn.execute(sql.SQL("INSERT INTO {} SELECT g, 'row ' || g, decode(lpad(to_hex(g), {}, '0'), 'hex') "
                             "FROM generate_series(1, %s) g").format(sql.Identifier(name), sql.Literal(payload)),
                     [n])


def test_replace_layout_and_what_it_keeps(pgdb, peer):
    """Staged lane files become part-00000… in key order; stale parts of an
    earlier, larger run go; other objects, deeper folders included, stay.
    Keys with "&", spaces and non-ASCII work end to end."""
    import _quarry

    prefix = "ex p&ü/"
    table = "or ders&ü"
    _many_rows(pgdb, table, 20000)
    client = peer.client()
    folder = prefix + table + "/"
    kept = [folder + "notes.txt", folder + "part-7.parquet", folder + "part-000001.parquet",
            folder + "sub/part-00000.parquet"]
    for k in [folder + f"part-{i:05}.parquet" for i in range(9)] + kept:
        client.put_object(Bucket=BUCKET, Key=k, Body=b"old")
    rows, _ms, lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, prefix.rstrip("/")), table, parallel=3)
    assert rows == 20000 and lanes >= 2
    got = keys(peer, "")
    parts = [k for k in got if re.fullmatch(re.escape(folder) + r"part-\d{5}\.parquet", k)]
    assert parts == [folder + f"part-{i:05}.parquet" for i in range(len(parts))]
    assert 2 <= len(parts) <= lanes
    # The run folder and the marker are gone; the staging folder is empty.
    assert sorted(got) == sorted(parts + kept)
    assert client.get_object(Bucket=BUCKET, Key=folder + "notes.txt")["Body"].read() == b"old"
    data = read_parts(peer, folder)
    assert sorted(data.column("id").to_pylist()) == list(range(1, 20001))

    # A replace that moves no row leaves the table folder as it was.
    with pgdb.connect(db="s3_src") as conn:
        conn.execute(f'DELETE FROM "{table}"')
    rows, _ms, lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, prefix.rstrip("/")), table)
    assert (rows, lanes) == (0, 0)
    assert sorted(keys(peer, "")) == sorted(parts + kept)
    assert client.list_multipart_uploads(Bucket=BUCKET).get("Uploads", []) == []


def test_many_tables_one_folder_each(pgdb, peer):
    import _quarry

    for name, n in (("a", 3), ("b", 1000), ("c", 0)):
        _many_rows(pgdb, name, n)
    report = _quarry.transfer_many(_pg_url(pgdb), s3_url(peer, "all"), schema="public")
    assert report is not None
    assert read_parts(peer, "all/a/").num_rows == 3
    assert read_parts(peer, "all/b/").num_rows == 1000
    assert read_parts(peer, "all/c/") is None
    assert all(k.startswith(("all/a/", "all/b/")) for k in keys(peer, ""))


def _wide(pg, n: int) -> None:
    """Rows of an id and 8 KiB of incompressible bytes."""
    with pg.connect(db="s3_src") as conn:
        conn.execute("CREATE TABLE wide (id int8 PRIMARY KEY, raw bytea)")
        conn.execute("INSERT INTO wide SELECT g, decode(string_agg(md5(g::text || ':' || i), ''), 'hex') "
                     "FROM generate_series(1, %s) g, generate_series(1, 512) i GROUP BY g", [n])


def test_a_long_lane_uploads_parts_of_at_least_8_mib(pgdb, peer):
    import _quarry

    # About 48 MiB of incompressible bytes in one lane: two full row groups
    # of the largest class and the rest.
    _wide(pgdb, 6000)
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, "w", endpoint=peer.proxy), "wide", parallel=1)
    assert rows == 6000
    part_puts = [p for m, p in peer.log() if m == "PUT" and "partNumber=" in p]
    # moto refuses a completion whose parts but the last are under its minimum.
    assert len(part_puts) >= 2
    data = read_parts(peer, "w/wide/")
    assert data.num_rows == 6000 and len(data.column("raw")[0].as_py()) == 8192


def _open_uploads(peer) -> list:
    return peer.client().list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])


_ERROR_DOC = "<Error><Code>InternalError</Code><Message>late failure</Message></Error>"


@pytest.mark.parametrize("fault,message", [
    # A part upload refused mid-lane.
    ({"mode": "status", "status": 403, "method": "PUT", "contains": "partNumber=1", "body": "denied"},
     "s3 upload part: 403 Forbidden denied"),
    # A completion that fails inside its 200 answer.
    ({"mode": "answer", "status": 200, "method": "POST", "contains": "uploadId=", "body": _ERROR_DOC},
     "s3 complete multipart: " + _ERROR_DOC),
], ids=["part refused", "error inside a 200 completion"])
def test_a_failing_lane_leaves_nothing(pgdb, peer, fault, message):
    import _quarry

    _wide(pgdb, 3000)
    peer.client().put_object(Bucket=BUCKET, Key="f/wide/part-00000.parquet", Body=b"old")
    peer.fault(times=1, **fault)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "f", endpoint=peer.proxy), "wide", parallel=1)
    assert str(caught.value) == "transfer: " + message
    assert keys(peer, "") == ["f/wide/part-00000.parquet"]
    assert _open_uploads(peer) == []


def test_an_error_inside_a_200_copy_fails_finalization(pgdb, peer):
    import _quarry

    _many_rows(pgdb, "t", 10)
    peer.fault("answer", status=200, method="PUT", contains="/f/t/part-00000.parquet", body=_ERROR_DOC)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "f", endpoint=peer.proxy), "t")
    assert str(caught.value) == "transfer: s3 copy: " + _ERROR_DOC
    assert keys(peer, "") == []
    assert _open_uploads(peer) == []


def test_a_marker_of_another_run_refuses_the_run(pgdb, peer):
    import _quarry

    _many_rows(pgdb, "t", 10)
    marker = "g/t__quarry_staging/__quarry_lock/_0s44we8rkhsi3v9"
    peer.client().put_object(Bucket=BUCKET, Key=marker, Body=b"")
    with pytest.raises(_quarry.LockedError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "g"), "t")
    assert marker in str(caught.value)
    assert "If that run is dead rather than slow, remove " + marker in str(caught.value)
    assert keys(peer, "") == [marker]
    peer.client().delete_object(Bucket=BUCKET, Key=marker)
    assert _quarry.transfer(_pg_url(pgdb), s3_url(peer, "g"), "t")[0] == 10


def test_two_concurrent_runs_never_both_publish(pgdb, peer):
    """Each run writes its marker before it lists: two runs that overlap see
    each other and at least one refuses; runs that do not overlap both succeed,
    one after the other."""
    import _quarry

    _many_rows(pgdb, "t", 50000)
    start = threading.Barrier(2)
    outcomes: list = [None, None]

    def run(i: int) -> None:
        start.wait()
        try:
            outcomes[i] = _quarry.transfer(_pg_url(pgdb), s3_url(peer, "c"), "t")[0]
        except _quarry.LockedError as e:
            outcomes[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(o == 50000 or isinstance(o, _quarry.LockedError) for o in outcomes), outcomes
    assert not any(k.startswith("c/t__quarry_staging/") for k in keys(peer, ""))
    # Whatever published, the folder holds one run's rows, not a mixture.
    if any(o == 50000 for o in outcomes):
        assert sorted(read_parts(peer, "c/t/").column("id").to_pylist()) == list(range(1, 50001))



def test_a_run_folder_that_misses_a_part_publishes_nothing(pgdb, peer):
    """A listing of the run folder that lacks a lane's file would publish part
    of the rows and delete the earlier run's parts as stale."""
    import _quarry

    _many_rows(pgdb, "t", 10)
    peer.client().put_object(Bucket=BUCKET, Key="m/t/part-00000.parquet", Body=b"old")
    peer.fault("answer", status=200, method="GET", contains="__quarry_staging%2F_",
               body="<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "m", endpoint=peer.proxy), "t", parallel=1)
    assert str(caught.value) == "transfer: s3: the run folder lists 0 parts but 1 lanes finished — nothing was published"
    assert keys(peer, "") == ["m/t/part-00000.parquet"]
    assert _open_uploads(peer) == []
