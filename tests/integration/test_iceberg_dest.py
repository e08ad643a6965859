"""PostgreSQL and MariaDB into an Iceberg table behind the local REST catalog
peer, its files in the S3 peer: values of every type the Parquet lane
carries, read back by pyiceberg and pyarrow; the watermark properties, the
state the table's properties hold and the watermark derived from its data
files; the snapshot commit under the catalog's faults; and how a run ends."""
from __future__ import annotations

import datetime as dt
import io
import json
import math
import struct
import threading
import uuid
from decimal import Decimal

import pyarrow as pa
import pytest

import _quarry
from support.fixtures_iceberg import drop_namespace, live_files, merged_rows
from support.pg import DATABASE

UTC = dt.timezone.utc


@pytest.fixture
def ns(catalog, request):
    """A fresh namespace named after the test."""
    # Unique per run: dropping a table leaves its files in the bucket.
    name = "t_" + request.node.name.split("[")[0].removeprefix("test_")[:30] + "_" + uuid.uuid4().hex[:8]
    drop_namespace(catalog, name)
    return name


def load(catalog, ns, name):
    return catalog.catalog.load_table((ns, name))


def props(catalog, ns, name) -> dict[str, str]:
    return {k: v for k, v in load(catalog, ns, name).properties.items() if k.startswith("quarry.")}


def src_id(pg, table: str) -> str:
    return f"postgres://127.0.0.1:{pg.port}/{DATABASE}::public.{table}"


def via_proxy(catalog, s3_peer, ns) -> str:
    """The namespace's URL with the table files reached through the S3 fault
    proxy, whose log the test reads."""
    return catalog.url(ns, endpoint=s3_peer.proxy)


def data_keys(s3_peer, catalog, ns, name) -> set[str]:
    prefix = f"iceberg-wh/{ns}/{name}/data/"
    out = set()
    for page in s3_peer.client().get_paginator("list_objects_v2").paginate(Bucket="quarry-bkt", Prefix=prefix):
        out.update(o["Key"] for o in page.get("Contents", []))
    return out


def markers(s3_peer, ns, name) -> list[str]:
    prefix = f"iceberg-wh/{ns}/{name}/metadata/quarry-runs/"
    return [o["Key"] for o in s3_peer.client().list_objects_v2(Bucket="quarry-bkt", Prefix=prefix).get("Contents", [])]


def set_props(catalog, ns, name, **updates) -> None:
    with load(catalog, ns, name).transaction() as tx:
        tx.set_properties(**updates)


def pg_table(pg, name: str, decl: str, rows: str | None = None) -> None:
    pg.execute(f'DROP TABLE IF EXISTS "{name}"')
    pg.execute(f'CREATE TABLE "{name}" ({decl})')
    if rows:
        pg.execute(f'INSERT INTO "{name}" VALUES {rows}')


def by_id(rows: list[dict]) -> dict:
    return {r["id"]: r for r in rows}


# ---- values ----------------------------------------------------------------

PG_DECL = ("id bigint PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, n numeric(38,9), n0 numeric(18,0), r real, "
           "d double precision, b boolean, day date, ts timestamp(6), tz timestamptz, u uuid, j jsonb, "
           "js json, s text, c char(3), v varchar(10), at timestamptz")
PG_ROWS = (
    "(1, -32768, -2147483648, -9223372036854775808, -99999999999999999999999999999.999999999, "
    "-999999999999999999, -3.4028235e38, -1.7976931348623157e308, false, '0001-01-01', '0001-01-01 00:00:00', "
    "'0001-01-01 00:00:00+00', '00000000-0000-0000-0000-000000000000', '{}', '[]', '', 'a', '', "
    "'2024-01-01 00:00:00+00'), "
    "(2, 32767, 2147483647, 9223372036854775807, 99999999999999999999999999999.999999999, 999999999999999999, "
    "1.17549435e-38, 4.9e-324, true, '9999-12-31', '9999-12-31 23:59:59.999999', '9999-12-31 23:59:59.999999+00', "
    "'ffffffff-ffff-ffff-ffff-ffffffffffff', '{\"k\": [1, \"é\", null]}', ' {\"a\" : 1} ', "
    "E'tab\\there\\n\"q\" é ✓ 😀 \\\\', 'xyz', '0123456789', '2024-01-01 00:00:00.000001+00'), "
    "(3, 0, 0, 0, 0.000000001, 0, 'NaN', '-Infinity', NULL, '1970-01-01', '1970-01-01 00:00:00', "
    "'1969-12-31 23:59:59.999999+00', '6f1c1c02-2f5b-4d51-9a35-1d7b8f1e6e11', 'null', 'null', "
    "'x', NULL, NULL, '2024-01-02 00:00:00+00'), "
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL)")


def pg_expected(pg, name: str) -> dict:
    """The source's rows as pyarrow reads the Iceberg types back."""
    out = {}
    cols = [c[0] for c in pg.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_name = %s ORDER BY ordinal_position",
        (name,))]
    for row in pg.execute(f'SELECT * FROM "{name}" ORDER BY id'):
        r = dict(zip(cols, row))
        for k in ("i2", "i4"):
            if k in r and r[k] is not None:
                r[k] = int(r[k])
        if r.get("u") is not None:
            r["u"] = str(r["u"])
        for k in ("j", "js"):
            if k in r:
                # jsonb comes back as PostgreSQL's text of it; json as written.
                r[k] = pg.execute(f'SELECT {k}::text FROM "{name}" WHERE id = %s', (r["id"],))[0][0]
        out[r["id"]] = r
    return out


def same(got: dict, want: dict) -> None:
    assert got.keys() == want.keys()
    for k, row in want.items():
        for col, w in row.items():
            g = got[k][col]
            if isinstance(w, float) and math.isnan(w):
                assert isinstance(g, float) and math.isnan(g), (k, col, g)
            elif col == "r" and w is not None:
                # PostgreSQL prints a real rounded to its shortest text.
                assert g == struct.unpack("f", struct.pack("f", w))[0], (k, col, g, w)
            else:
                assert g == w and type(g) is type(w), (k, col, g, w)


def test_postgres_every_lane_type_at_its_edges_replace_append_merge(pg, catalog, ns, s3_peer):
    pg_table(pg, "every", PG_DECL, PG_ROWS)
    url = catalog.url(ns)
    assert _quarry.transfer(pg.url(), url, "every", parallel=4)[0] == 4
    table = load(catalog, ns, "every")
    same(by_id(table.scan().to_arrow().to_pylist()), pg_expected(pg, "every"))
    types = {f.name: str(f.field_type) for f in table.schema().fields}
    assert types == {"id": "long", "i2": "long", "i4": "long", "i8": "long", "n": "decimal(38, 9)",
                     "n0": "decimal(18, 0)", "r": "float", "d": "double", "b": "boolean", "day": "date",
                     "ts": "timestamp", "tz": "timestamptz", "u": "string", "j": "string",
                     "js": "string", "s": "string", "c": "string", "v": "string", "at": "timestamptz"}
    first = table.current_snapshot()
    assert first.summary.operation.value == "overwrite"
    assert first.summary["added-records"] == "4" and "added-delete-files" not in first.summary.additional_properties
    assert props(catalog, ns, "every") == {}

    # Append by id: only the new rows, the watermark stored under the source.
    pg.execute("INSERT INTO every (id, s, at) VALUES (5, 'five', '2024-03-01 00:00:00+00'), "
               "(6, NULL, '2024-03-02 00:00:00+00')")
    assert _quarry.transfer(pg.url(), url, "every", mode="append", parallel=2)[0] == 2
    table = load(catalog, ns, "every")
    rows = table.scan().to_arrow().to_pylist()
    assert sorted(r["id"] for r in rows) == [1, 2, 3, 4, 5, 6]
    same(by_id(rows), pg_expected(pg, "every"))
    snap = table.current_snapshot()
    assert snap.summary.operation.value == "append" and snap.parent_snapshot_id == first.snapshot_id
    assert props(catalog, ns, "every") == {f"quarry.watermark.{src_id(pg, 'every')}": "6",
                                            f"quarry.watermark-cursor.{src_id(pg, 'every')}": "id"}

    # Merge by id: updated rows replace their old versions, once each.
    pg.execute("UPDATE every SET s = 'changed', i8 = -1 WHERE id IN (5, 6)")
    pg.execute("INSERT INTO every (id, s) VALUES (7, 'seven')")
    moved = _quarry.transfer(pg.url(), url, "every", mode="merge", parallel=2)[0]
    assert moved == 2  # ids 6 (the watermark, read again) and 7
    table = load(catalog, ns, "every")
    merged = merged_rows(s3_peer, table)
    assert sorted(r["id"] for r in merged) == [1, 2, 3, 4, 5, 6, 7]
    want = pg_expected(pg, "every")
    # Row 5 was below the watermark: the merge did not read it again.
    want[5]["s"], want[5]["i8"] = "five", None
    same(by_id(merged), want)
    snap = table.current_snapshot()
    extra = snap.summary.additional_properties
    assert snap.summary.operation.value == "overwrite"
    assert extra["added-delete-files"] == str(len([f for f in live_files(table) if f["content"] == 2]))
    assert extra["added-equality-deletes"] == "2"
    assert props(catalog, ns, "every")[f"quarry.watermark.{src_id(pg, 'every')}"] == "7"

    # A second replace: only its own files, and no state.
    before = {f["path"] for f in live_files(table)}
    assert _quarry.transfer(pg.url(), url, "every", parallel=2)[0] == 7
    table = load(catalog, ns, "every")
    files = live_files(table)
    assert {f["content"] for f in files} == {0} and not ({f["path"] for f in files} & before)
    same(by_id(table.scan().to_arrow().to_pylist()), pg_expected(pg, "every"))
    assert props(catalog, ns, "every") == {}
    assert markers(s3_peer, ns, "every") == []


# precision, scale, the Parquet physical type, the FIXED_LEN_BYTE_ARRAY length
DECIMALS = [(1, 0, "INT32", None), (9, 4, "INT32", None), (10, 0, "INT64", None), (18, 6, "INT64", None),
            (19, 0, "FIXED_LEN_BYTE_ARRAY", 9), (21, 21, "FIXED_LEN_BYTE_ARRAY", 9),
            (22, 2, "FIXED_LEN_BYTE_ARRAY", 10), (38, 9, "FIXED_LEN_BYTE_ARRAY", 16)]


def test_decimals_are_stored_in_the_narrowest_type_their_precision_fits(pg, catalog, ns, s3_peer):
    """As the Iceberg table format asks: INT32 up to 9 digits, INT64 up to
    18, else the fewest bytes; every value at its column's edges reads back
    exactly, by pyiceberg and by pyarrow from the data file itself."""
    import pyarrow.parquet as pq

    from support.fixtures_iceberg import read_parquet

    cols = [f"n{p}_{s}" for p, s, _t, _l in DECIMALS]
    pg_table(pg, "dec", "id int PRIMARY KEY, " + ", ".join(
        f"{c} numeric({p},{s})" for c, (p, s, _t, _l) in zip(cols, DECIMALS)))

    def edge(p: int, s: int, sign: str) -> str:
        digits = "9" * p
        return sign + (digits[:p - s] or "0") + ("." + digits[p - s:] if s else "")

    for i, sign in enumerate(["", "-"]):
        pg.execute(f"INSERT INTO dec VALUES ({i}, " + ", ".join(f"'{edge(p, s, sign)}'" for p, s, _t, _l in DECIMALS)
                   + ")")
    pg.execute(f"INSERT INTO dec (id, {cols[0]}) VALUES (2, 0)")
    assert _quarry.transfer(pg.url(), catalog.url(ns), "dec", parallel=1)[0] == 3
    table = load(catalog, ns, "dec")
    rows = by_id(table.scan().to_arrow().to_pylist())
    for c, (p, s, _t, _l) in zip(cols, DECIMALS):
        assert str(table.schema().find_field(c).field_type) == f"decimal({p}, {s})"
        assert [rows[i][c] for i in (0, 1)] == [Decimal(edge(p, s, "")), Decimal(edge(p, s, "-"))], c
        assert rows[2][c] == (Decimal(0) if c == cols[0] else None)
    [data] = live_files(table)
    body = s3_peer.client().get_object(Bucket="quarry-bkt", Key=data["path"].split("/", 3)[3])["Body"].read()
    meta = pq.ParquetFile(io.BytesIO(body)).metadata
    for c, (p, s, physical, length) in zip(cols, DECIMALS):
        col = meta.schema.column(meta.schema.names.index(c))
        logical = json.loads(col.logical_type.to_json())
        assert (col.physical_type, logical) == (physical, {"Type": "Decimal", "precision": p, "scale": s}), c
        if length:
            assert col.length == length, c
    assert read_parquet(s3_peer, data["path"]).column(cols[-1]).to_pylist()[:2] == [
        Decimal(edge(38, 9, "")), Decimal(edge(38, 9, "-"))]


@pytest.mark.parametrize("existed", [False, True], ids=["created-by-the-run", "there-before"])
def test_a_failed_run_drops_the_table_it_created(pg, catalog, ns, s3_peer, existed):
    """An infinite date fails the load: a table this run created goes from
    the catalog again, one that was there before keeps its rows."""
    pg_table(pg, "inf", "id int PRIMARY KEY, d date", "(1, '2024-01-01'), (2, '2024-01-02')")
    url = catalog.url(ns)
    if existed:
        _quarry.transfer(pg.url(), url, "inf")
    pg.execute("INSERT INTO inf VALUES (3, 'infinity')")
    catalog.reset()
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(pg.url(), url, "inf", parallel=2)
    assert "date 'infinity' has no Iceberg representation" in str(caught.value)
    assert catalog.catalog.table_exists((ns, "inf")) == existed
    if existed:
        assert sorted(load(catalog, ns, "inf").scan().to_arrow().column("id").to_pylist()) == [1, 2]
        assert [e[0] for e in catalog.log if e[1].endswith("/tables/inf")].count("DELETE") == 0
    assert data_keys(s3_peer, catalog, ns, "inf") == (
        {f["path"].split("/", 3)[3] for f in live_files(load(catalog, ns, "inf"))} if existed else set())
    assert markers(s3_peer, ns, "inf") == []


def test_a_run_failing_after_the_create_before_its_load_drops_the_table(pg, catalog, ns, s3_peer):
    """A wrong S3 secret: the catalog creates the table, then the store
    refuses the run's first write (its claim). The table goes again, and no
    secret shows in the message."""
    pg_table(pg, "sec", "id int PRIMARY KEY", "(1)")
    secret = "not-the-secret-0123456789"
    catalog.reset()
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns, secret_access_key=secret), "sec")
    assert "SignatureDoesNotMatch" in str(caught.value) and secret not in str(caught.value)
    on_table = [e[0] for e in catalog.log if e[1].split("?")[0].endswith("/tables/sec")]
    assert on_table.count("DELETE") == 1, catalog.log
    assert not catalog.catalog.table_exists((ns, "sec"))
    assert markers(s3_peer, ns, "sec") == []


@pytest.mark.parametrize("default", [1, 2])
def test_a_created_table_is_of_format_version_2_whatever_the_catalogs_default(pg, catalog, ns, default):
    """The manifests are written in version 2, so the create asks for it."""
    pg_table(pg, "fv", "id int PRIMARY KEY, s text", "(1, 'a'), (2, NULL)")
    catalog.default_format_version = default
    assert _quarry.transfer(pg.url(), catalog.url(ns), "fv")[0] == 2
    created = load(catalog, ns, "fv")
    assert created.format_version == 2
    assert sorted(created.scan().to_arrow().column("id").to_pylist()) == [1, 2]


@pytest.mark.parametrize("decl, col, udt", [("raw bytea", "raw", "bytea"),
                                             # binary COPY sends a time as a number
                                             ("t time", "t", "time")])
def test_a_column_the_lane_cannot_carry_is_refused(pg, catalog, ns, decl, col, udt):
    pg_table(pg, "blob", f"id int PRIMARY KEY, {decl}", "(1, NULL)")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "blob")
    assert str(caught.value) == (f"column {col} has type {udt} — the parquet lane can't encode it; cast it in a "
                                 f"source view (e.g. {col}::text)")


def test_a_mariadb_bit_is_refused_with_mysqls_own_cast_which_loads(mariadb, catalog, ns):
    db = "ice_bits"
    mariadb.execute(f"DROP DATABASE IF EXISTS {db}")
    mariadb.execute(f"CREATE DATABASE {db}")
    mariadb.execute(f"CREATE TABLE {db}.bits (id int PRIMARY KEY, b bit(8))")
    mariadb.execute(f"INSERT INTO {db}.bits VALUES (1, b'1010')")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(mariadb.url(db=db), catalog.url(ns), "bits")
    assert str(caught.value) == ("column b has type bit — the parquet lane can't encode it; cast it in a source "
                                 "view (e.g. BIN(b))")
    mariadb.execute(f"CREATE VIEW {db}.bits_text AS SELECT id, BIN(b) AS b FROM {db}.bits")
    assert _quarry.transfer(mariadb.url(db=db), catalog.url(ns), "bits_text")[0] == 1
    assert load(catalog, ns, "bits_text").scan().to_arrow().column("b").to_pylist() == ["1010"]


MY_DECL = ("id bigint PRIMARY KEY, ti tinyint, si smallint, mi mediumint, i int, bi bigint, ui int unsigned, "
           "n decimal(38,9), f float, d double, dt date, dtm datetime(6), ts timestamp(6) NULL, y year, "
           "tm time(6), s varchar(20), tx longtext, j json, e enum('a','b'), st set('x','y')")
MY_ROWS = [
    (1, -128, -32768, -8388608, -2147483648, -9223372036854775808, 0,
     "-99999999999999999999999999999.999999999", -3.40282e38, -1.7976931348623157e308, "1000-01-01",
     "1000-01-01 00:00:00.000000", "1970-01-01 00:00:01.000000", 1901, "-838:59:59.000000", "", "", "{}", "a", ""),
    (2, 127, 32767, 8388607, 2147483647, 9223372036854775807, 4294967295,
     "99999999999999999999999999999.999999999", 3.40282e38, 2.2250738585072014e-308, "9999-12-31",
     "9999-12-31 23:59:59.999999", "2038-01-19 03:14:07.999999", 2155, "838:59:59.000000", "é ✓ 😀",
     "tab\there\n\"q\" \\", '{"k": [1, "é", null]}', "b", "x,y"),
    (3,) + (None,) * 19,
]


def test_mariadb_types_at_their_edges_replace(mariadb, catalog, ns):
    db = "ice_src"
    mariadb.execute(f"DROP DATABASE IF EXISTS {db}")
    mariadb.execute(f"CREATE DATABASE {db}")
    mariadb.execute(f"CREATE TABLE {db}.edges ({MY_DECL})")
    marks = ", ".join(["%s"] * 20)
    with mariadb.connect(db=db) as conn:
        with conn.cursor() as cur:
            cur.execute("SET time_zone = '+00:00'")
            cur.executemany(f"INSERT INTO edges VALUES ({marks})", MY_ROWS)
        conn.commit()
    src = mariadb.url(db=db)
    assert _quarry.transfer(src, catalog.url(ns), "edges", parallel=2)[0] == 3
    table = load(catalog, ns, "edges")
    got = by_id(table.scan().to_arrow().to_pylist())
    assert got[3] == {"id": 3, **{k: None for k in got[3] if k != "id"}}
    one, two = got[1], got[2]
    assert (one["ti"], one["si"], one["mi"], one["i"], one["bi"], one["ui"]) == (
        -128, -32768, -8388608, -2147483648, -9223372036854775808, 0)
    assert (two["ti"], two["si"], two["mi"], two["i"], two["bi"], two["ui"]) == (
        127, 32767, 8388607, 2147483647, 9223372036854775807, 4294967295)
    assert one["n"] == Decimal("-99999999999999999999999999999.999999999")
    assert two["n"] == Decimal("99999999999999999999999999999.999999999")
    assert (one["d"], two["d"]) == (-1.7976931348623157e308, 2.2250738585072014e-308)
    assert (one["dt"], two["dt"]) == (dt.date(1000, 1, 1), dt.date(9999, 12, 31))
    assert (one["dtm"], two["dtm"]) == (dt.datetime(1000, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999))
    assert (one["ts"], two["ts"]) == (dt.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC),
                                      dt.datetime(2038, 1, 19, 3, 14, 7, 999999, tzinfo=UTC))
    assert (one["s"], two["s"], one["tx"], two["tx"]) == ("", "é ✓ 😀", "", "tab\there\n\"q\" \\")
    assert (one["e"], two["e"], one["st"], two["st"]) == ("a", "b", "", "x,y")
    # The floats as MariaDB stores them: the server prints them rounded.
    f1, f2 = mariadb.execute(f"SELECT f FROM {db}.edges WHERE id IN (1, 2) ORDER BY id")
    assert [one["f"], two["f"]] == [struct.unpack("f", struct.pack("f", v[0]))[0] for v in (f1, f2)]
    assert (one["y"], two["y"]) == (1901, 2155)
    # A MySQL time is a duration: it travels as its text.
    assert (one["tm"], two["tm"]) == ("-838:59:59.000000", "838:59:59.000000")
    assert props(catalog, ns, "edges") == {}


def test_a_mariadb_time_travels_as_its_text_where_a_postgres_time_is_refused(mariadb, catalog, ns):
    # The same lane form carries PostgreSQL's time as a number (refused above)
    # and MariaDB's as its text, which arrives as it was.
    db = "ice_clock"
    mariadb.create_database(db)
    mariadb.execute("CREATE TABLE clock (id INT PRIMARY KEY, tod TIME(6), whole TIME)", db=db)
    mariadb.execute("INSERT INTO clock VALUES (1, '00:00:00', '-00:00:01'), (2, '23:59:59.999999', '100:00:00'), "
                    "(3, '-00:00:00.000001', '-838:59:59'), (4, NULL, NULL)", db=db)
    assert _quarry.transfer(mariadb.url(db=db), catalog.url(ns), "clock", parallel=2)[0] == 4
    got = by_id(load(catalog, ns, "clock").scan().to_arrow().to_pylist())
    assert [(got[i]["tod"], got[i]["whole"]) for i in (1, 2, 3, 4)] == [
        ("00:00:00.000000", "-00:00:01"), ("23:59:59.999999", "100:00:00"), ("-00:00:00.000001", "-838:59:59"),
        (None, None)]


def test_transfer_many_three_tables_over_one_catalog_connection(pg, catalog, ns):
    names = ["many_a", "many_b", "many_c"]
    for k, name in enumerate(names):
        pg_table(pg, name, "id bigint PRIMARY KEY, v text",
                 ", ".join(f"({i}, 'v{i}')" for i in range(1, 10 * (k + 1) + 1)))
    catalog.reset()
    _elapsed, _budget, rows = _quarry.transfer_many(pg.url(), catalog.url(ns), tables=names)
    assert [r[4] for r in rows] == [None] * 3
    assert sorted(r[1] for r in rows) == [10, 20, 30]
    for k, name in enumerate(names):
        got = sorted((r["id"], r["v"]) for r in load(catalog, ns, name).scan().to_arrow().to_pylist())
        assert got == [(i, f"v{i}") for i in range(1, 10 * (k + 1) + 1)]
    # The catalog's configuration was asked once: one connection parsed.
    assert [e[1] for e in catalog.log if e[1].startswith("/v1/config")] == ["/v1/config"]


# ---- stored state ----------------------------------------------------------

def _state_table(pg, catalog, ns, name: str) -> str:
    """A table of ids 1..2000 in both places: the Iceberg one loaded by a
    replace of ids up to 1000 (no state)."""
    pg_table(pg, name, "id bigint PRIMARY KEY, v text", None)
    pg.execute(f"INSERT INTO {name} SELECT g, 'v' || g FROM generate_series(1, 1000) g")
    assert _quarry.transfer(pg.url(), catalog.url(ns), name)[0] == 1000
    pg.execute(f"INSERT INTO {name} SELECT g, 'v' || g FROM generate_series(1001, 2000) g")
    return src_id(pg, name)


STATE_CASES = [
    # (case, properties given the run's source id S, rows the append loads, or the refusal)
    ("stored watermark 1000", lambda s: {f"quarry.watermark-cursor.{s}": "id", f"quarry.watermark.{s}": "1500"},
     500, None),
    ("empty cursor property", lambda s: {f"quarry.watermark-cursor.{s}": "", f"quarry.watermark.{s}": "1900"},
     100, None),
    ("_lsn row", lambda s: {f"quarry.watermark-cursor.{s}": "_lsn", f"quarry.watermark.{s}": "123"}, None,
     "{t}: this destination table is CDC-managed — its state watermark is an LSN"),
    ("another cursor's row", lambda s: {f"quarry.watermark-cursor.{s}": "v", f"quarry.watermark.{s}": "x"}, None,
     "{t}: the state row tracks cursor 'v' but this run uses cursor 'id'"),
    ("only another source's watermark", lambda s: {"quarry.watermark.other": "5"}, None,
     "destination iceberg has state rows from other sources but none for '{s}' — a data-derived watermark would "
     "be wrong here. Run mode='replace' to rebuild, or seed a state row manually"),
    ("only another source's cursor property", lambda s: {"quarry.watermark-cursor.other": "id"}, 1000, None),
    ("cursor property without a watermark", lambda s: {f"quarry.watermark-cursor.{s}": "id"}, 1000, None),
]


@pytest.mark.parametrize("case, given, loads, refusal", STATE_CASES, ids=[c[0] for c in STATE_CASES])
def test_stored_state(pg, catalog, ns, s3_peer, case, given, loads, refusal):
    name = "st"
    s = _state_table(pg, catalog, ns, name)
    set_props(catalog, ns, name, **given(s))
    s3_peer.reset()
    if refusal is None:
        assert _quarry.transfer(pg.url(), via_proxy(catalog, s3_peer, ns), name, mode="append")[0] == loads
        # A stored watermark reads no data file; a derived one reads each footer.
        gets = [e for e in s3_peer.log() if e[0] == "GET" and "/data/" in e[1]]
        assert (gets == []) == ("watermark 1" in case or "empty" in case), gets
        rows = load(catalog, ns, name).scan().to_arrow().column("id").to_pylist()
        assert sorted(rows) == sorted(set(rows)) and max(rows) == 2000
    else:
        with pytest.raises(ValueError) as caught:
            _quarry.transfer(pg.url(), catalog.url(ns), name, mode="append")
        assert str(caught.value).startswith(refusal.format(t=name, s=s)), str(caught.value)


def test_a_missing_table_runs_as_a_replace_without_reading_storage(pg, catalog, ns, s3_peer):
    pg_table(pg, "fresh", "id bigint PRIMARY KEY, v text", "(1, 'a'), (2, 'b')")
    s3_peer.reset()
    catalog.reset()
    assert _quarry.transfer(pg.url(), via_proxy(catalog, s3_peer, ns), "fresh", mode="append")[0] == 2
    # dest_state asked the catalog only; the storage was first touched by prepare.
    first_s3 = s3_peer.log()[0]
    assert "/metadata/quarry-runs/" in first_s3[1] or first_s3[0] in ("POST", "PUT"), first_s3
    assert props(catalog, ns, "fresh") == {}
    assert load(catalog, ns, "fresh").current_snapshot().summary.operation.value == "overwrite"


@pytest.mark.parametrize("decl, text", [
    ("id bigint, n int", "iceberg merge needs a primary key on the source table"),
    ("a int, b int, n int, PRIMARY KEY (a, b)",
     "iceberg merge supports a single-column merge key for now — the source PK is composite (a, b)"),
])
def test_merge_key_refusals_come_before_any_catalog_request(pg, catalog, ns, decl, text):
    pg_table(pg, "mk", decl, None)
    catalog.reset()
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "mk", mode="merge", cursor="n")
    assert str(caught.value) == text
    assert [e[1] for e in catalog.log] == ["/v1/config"]


def test_schema_drift_by_name_and_by_count(pg, catalog, ns):
    pg_table(pg, "drift", "id bigint PRIMARY KEY, v text", "(1, 'a')")
    _quarry.transfer(pg.url(), catalog.url(ns), "drift")
    pg.execute("ALTER TABLE drift RENAME COLUMN v TO w")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "drift", mode="append")
    assert str(caught.value) == "iceberg: destination table has no column 'w' — schema drift; drop the table or align it"
    pg.execute("ALTER TABLE drift DROP COLUMN w")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "drift", mode="append")
    assert str(caught.value) == ("iceberg: destination table has 2 columns, the source delivers 1 — schema drift; "
                                 "drop the table or align it")


# ---- the bootstrap watermark from pyiceberg's files ------------------------

def _pyiceberg_table(catalog, ns, name, schema: pa.Schema, *batches: dict):
    catalog.catalog.create_namespace_if_not_exists(ns)
    table = catalog.catalog.create_table((ns, name), schema=schema)
    for batch in batches:
        table.append(pa.table(batch, schema=schema))
    return load(catalog, ns, name)


def test_bootstrap_integer_maxima_compare_as_numbers(pg, catalog, ns, s3_peer):
    schema = pa.schema([("id", pa.int64()), ("v", pa.string())])
    _pyiceberg_table(catalog, ns, "boot", schema, {"id": [1, 99], "v": ["a", "b"]}, {"id": [100, 3], "v": ["c", "d"]})
    pg_table(pg, "boot", "id bigint PRIMARY KEY, v text")
    pg.execute("INSERT INTO boot SELECT g, 'v' || g FROM generate_series(1, 150) g")
    s3_peer.reset()
    assert _quarry.transfer(pg.url(), via_proxy(catalog, s3_peer, ns), "boot", mode="append")[0] == 50  # 101..150
    # One ranged GET per (small) data file, beside the manifest list and manifests.
    ranged = [e for e in s3_peer.log() if e[0] == "GET" and "/data/" in e[1]]
    assert len(ranged) == 2, ranged
    assert props(catalog, ns, "boot")[f"quarry.watermark.{src_id(pg, 'boot')}"] == "150"


def test_bootstrap_timestamps_render_in_utc_and_deleted_files_are_skipped(pg, catalog, ns):
    schema = pa.schema([("id", pa.int64()), ("at", pa.timestamp("us", tz="UTC"))])
    base = dt.datetime(2024, 5, 1, tzinfo=UTC)
    table = _pyiceberg_table(catalog, ns, "tsb", schema,
                             {"id": [1, 2], "at": [base, base + dt.timedelta(microseconds=5)]},
                             {"id": [3], "at": [base + dt.timedelta(days=30)]})
    # The later file is deleted: its maximum no longer counts.
    from pyiceberg.expressions import EqualTo
    table.delete(EqualTo("id", 3))
    pg_table(pg, "tsb", "id bigint PRIMARY KEY, at timestamptz")
    pg.execute("INSERT INTO tsb VALUES (1, '2024-05-01 00:00:00+00'), (2, '2024-05-01 00:00:00.000005+00'), "
               "(4, '2024-05-01 00:00:00.000006+00'), (5, '2024-05-02 00:00:00+00')")
    assert _quarry.transfer(pg.url(), catalog.url(ns), "tsb", mode="append", cursor="at")[0] == 2
    got = sorted(r["id"] for r in load(catalog, ns, "tsb").scan().to_arrow().to_pylist())
    assert got == [1, 2, 4, 5]


def test_bootstrap_refusals(pg, catalog, ns):
    # A text cursor over exact maxima is accepted.
    schema = pa.schema([("id", pa.int64()), ("name", pa.string())])
    _pyiceberg_table(catalog, ns, "txt", schema, {"id": [1, 2], "name": ["ant", "bee"]})
    pg_table(pg, "txt", "id bigint PRIMARY KEY, name text", "(1, 'ant'), (2, 'bee'), (3, 'cat')")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "txt", mode="append", cursor="name")
    # The engine's own rule on the source side refuses a text cursor first.
    assert "is not usable for append/merge" in str(caught.value)

    # A data file written before the cursor column existed.
    table = _pyiceberg_table(catalog, ns, "late", pa.schema([("id", pa.int64())]), {"id": [1]})
    with table.update_schema() as update:
        from pyiceberg.types import TimestamptzType
        update.add_column("at", TimestamptzType())
    pg_table(pg, "late", "id bigint PRIMARY KEY, at timestamptz", "(1, now())")
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "late", mode="append", cursor="at")
    path = live_files(load(catalog, ns, "late"))[0]["path"]
    assert str(caught.value) == f"transfer: iceberg bootstrap: data file {path} has no column 'at'"


def test_a_manifest_list_in_another_bucket_is_refused(pg, catalog, ns):
    schema = pa.schema([("id", pa.int64())])
    table = _pyiceberg_table(catalog, ns, "far", schema, {"id": [1]})
    snap = table.current_snapshot()
    # Another snapshot naming a manifest list of the same key in another bucket.
    from pyiceberg.table.update import AddSnapshotUpdate, SetSnapshotRefUpdate
    from pyiceberg.table.snapshots import Snapshot
    moved = Snapshot(snapshot_id=snap.snapshot_id + 1, parent_snapshot_id=snap.snapshot_id,
                     sequence_number=snap.sequence_number + 1, timestamp_ms=snap.timestamp_ms + 1,
                     manifest_list=snap.manifest_list.replace("s3://quarry-bkt/", "s3://elsewhere/"),
                     summary=snap.summary, schema_id=snap.schema_id)
    catalog.catalog.commit_table(table, (), (AddSnapshotUpdate(snapshot=moved),
                                             SetSnapshotRefUpdate(ref_name="main", type="branch",
                                                                  snapshot_id=moved.snapshot_id)))
    pg_table(pg, "far", "id bigint PRIMARY KEY", "(1), (2)")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(pg.url(), catalog.url(ns), "far", mode="append")
    assert str(caught.value) == (f"iceberg: {moved.manifest_list} lies outside the table's bucket 'quarry-bkt' — "
                                 "files in other buckets are not read")


# ---- the commit under faults -----------------------------------------------

def _commits(catalog, name: str) -> list:
    return [e for e in catalog.log if e[0] == "POST" and e[1].endswith(f"/tables/{name}")]


def _loaded(pg, catalog, ns, name: str, n: int = 100) -> str:
    pg_table(pg, name, "id bigint PRIMARY KEY, v text")
    pg.execute(f"INSERT INTO {name} SELECT g, 'v' || g FROM generate_series(1, {n}) g")
    return catalog.url(ns)


def test_conflict_once_rebases_on_the_winner(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "race", 100)
    _quarry.transfer(pg.url(), url, "race")
    pg.execute("INSERT INTO race SELECT g, 'v' || g FROM generate_series(101, 150) g")
    winner = {}

    def other_writer():
        t = load(catalog, ns, "race")
        t.append(pa.table({"id": [1000], "v": ["theirs"]}, schema=t.schema().as_arrow()))
        winner["id"] = load(catalog, ns, "race").current_snapshot().snapshot_id

    catalog.reset()
    catalog.fault(method="POST", contains="/tables/race", mode="pass", run=other_writer)
    assert _quarry.transfer(pg.url(), url, "race", mode="append")[0] == 50
    table = load(catalog, ns, "race")
    snap = table.current_snapshot()
    assert snap.parent_snapshot_id == winner["id"]
    assert "-1-" in snap.manifest_list.rsplit("/", 1)[1]  # attempt a1
    assert len(_commits(catalog, "race")) == 2
    ids = sorted(r["id"] for r in table.scan().to_arrow().to_pylist())
    assert ids == list(range(1, 151)) + [1000]


def _attempted(catalog, name: str) -> list[int]:
    """The snapshot ids of the commit requests sent for the table, in order."""
    return [json.loads(e[3])["updates"][0]["snapshot"]["snapshot-id"] for e in _commits(catalog, name)]


@pytest.mark.parametrize("fault, commits, outcome", [
    ({"status": 409, "times": 3}, 3, "iceberg: commit conflicted 3 times — another writer is racing this table; "
                                     "re-run the transfer"),
    ({"status": 503, "when": "after"}, 1, None),            # ambiguous but landed
    ({"status": 503}, 2, None),                             # ambiguous, not landed, then committed
    ({"mode": "drop", "times": 3}, 3, "undecided"),         # ambiguous three times
    ({"status": 504}, 3, "undecided"),                      # ambiguous, then conflicts with another writer
    ({"status": 400}, 1, "iceberg catalog commit: 400"),    # refused
], ids=["conflicts", "landed", "retried", "dropped-thrice", "ambiguous-then-conflicts", "refused"])
def test_commit_outcomes(pg, catalog, ns, s3_peer, fault, commits, outcome):
    url = _loaded(pg, catalog, ns, "fx", 300)
    catalog.reset()
    catalog.fault(method="POST", contains="/tables/fx", **fault)
    if fault == {"status": 504}:
        # Another writer's snapshot makes the two retries conflict.
        catalog.fault(method="POST", contains="/tables/fx", mode="pass", times=2,
                      run=lambda: load(catalog, ns, "fx").append(
                          pa.table({"id": [-1], "v": ["theirs"]}, schema=load(catalog, ns, "fx").schema().as_arrow())))
    if outcome is None:
        assert _quarry.transfer(pg.url(), url, "fx", parallel=2)[0] == 300
        assert load(catalog, ns, "fx").scan().to_arrow().num_rows == 300
        assert len(data_keys(s3_peer, catalog, ns, "fx")) == len(live_files(load(catalog, ns, "fx")))
    elif outcome == "undecided":
        # Once an answer left the outcome open, any attempt may still land:
        # the run names them all and keeps its files, which they name.
        with pytest.raises(RuntimeError) as caught:
            _quarry.transfer(pg.url(), url, "fx", parallel=2)
        ids = _attempted(catalog, "fx")
        assert len(ids) == 3
        named = f"snapshot {ids[0]}, {ids[1]} or {ids[2]} may yet appear in the table"
        assert f"the commit's outcome is undecided: {named} — the run's files were kept" in str(caught.value)
        assert data_keys(s3_peer, catalog, ns, "fx")
        assert all(load(catalog, ns, "fx").snapshot_by_id(i) is None for i in ids)
    else:
        with pytest.raises(RuntimeError) as caught:
            _quarry.transfer(pg.url(), url, "fx", parallel=2)
        assert outcome in str(caught.value)
        # The run's files are gone, and the table it created with them.
        assert data_keys(s3_peer, catalog, ns, "fx") == set()
        assert not catalog.catalog.table_exists((ns, "fx"))
    assert len(_commits(catalog, "fx")) == commits
    assert markers(s3_peer, ns, "fx") == []
    if outcome == "undecided":
        # The next run needs no repair: the kept files are merely unnamed.
        catalog.reset()
        assert _quarry.transfer(pg.url(), url, "fx", parallel=2)[0] == 300
        assert sorted(load(catalog, ns, "fx").scan().to_arrow().column("id").to_pylist()) == list(range(1, 301))


@pytest.mark.parametrize("fault, commits", [
    ({"status": 504, "when": "after"}, 1),  # applied, then a proxy's 504
    ({"mode": "late"}, 2),                  # applied only after the reload: the retry conflicts with it
], ids=["applied-then-504", "applied-after-the-reload"])
def test_a_commit_that_lands_late_is_this_runs_own(pg, catalog, ns, s3_peer, fault, commits):
    """An append whose commit was answered 504: whenever the catalog applies
    it, the run counts it as its own. Its rows land once, its watermark is the
    one it stored, and no file the table names is removed."""
    url = _loaded(pg, catalog, ns, "late", 100)
    _quarry.transfer(pg.url(), url, "late", mode="append", cursor="id")
    pg.execute("INSERT INTO late SELECT g, 'v' || g FROM generate_series(101, 160) g")
    catalog.reset()
    catalog.fault(method="POST", contains="/tables/late", **fault)
    assert _quarry.transfer(pg.url(), url, "late", mode="append", cursor="id", parallel=2)[0] == 60
    table = load(catalog, ns, "late")
    assert sorted(table.scan().to_arrow().column("id").to_pylist()) == list(range(1, 161))
    assert table.current_snapshot().snapshot_id == _attempted(catalog, "late")[0]
    assert props(catalog, ns, "late")[f"quarry.watermark.{src_id(pg, 'late')}"] == "160"
    assert {f["path"].split("/", 3)[3] for f in live_files(table)} <= data_keys(s3_peer, catalog, ns, "late")
    assert len(_commits(catalog, "late")) == commits
    assert markers(s3_peer, ns, "late") == []


def test_an_undecided_commit_keeps_its_files(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "und", 50)
    catalog.reset()

    def reload_fails():
        catalog.fault(method="GET", contains="/tables/und", status=500)

    catalog.fault(method="POST", contains="/tables/und", when="after", status=503, run=reload_fails)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(pg.url(), url, "und", parallel=1)
    assert "the run's files were kept" in str(caught.value)
    # The commit did land: the snapshot names the files that were kept.
    table = load(catalog, ns, "und")
    assert table.scan().to_arrow().num_rows == 50
    assert {f["path"].split("/", 3)[3] for f in live_files(table)} <= data_keys(s3_peer, catalog, ns, "und")
    assert markers(s3_peer, ns, "und") == []


def test_the_table_vanishes_mid_commit(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "gone", 20)
    catalog.reset()
    catalog.fault(method="POST", contains="/tables/gone", status=409,
                  run=lambda: catalog.catalog.drop_table((ns, "gone")))
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(pg.url(), url, "gone")
    assert str(caught.value) == "transfer: iceberg: table vanished mid-commit"
    assert data_keys(s3_peer, catalog, ns, "gone") == set()


def test_a_drain_window_committed_during_the_load_stops_a_bulk_run(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "drained", 20)
    _quarry.transfer(pg.url(), url, "drained")
    set_props(catalog, ns, "drained", **{"quarry.watermark-cursor.cdc": "_lsn", "quarry.watermark.cdc": "100"})
    before = data_keys(s3_peer, catalog, ns, "drained")
    snap = load(catalog, ns, "drained").current_snapshot().snapshot_id

    def window():
        set_props(catalog, ns, "drained", **{"quarry.watermark.cdc": "200"})

    catalog.reset()
    catalog.fault(method="POST", contains="/tables/drained", status=409, run=window)
    with pytest.raises(_quarry.LockedError) as caught:
        _quarry.transfer(pg.url(), url, "drained")
    assert str(caught.value) == (f"locked: iceberg: a log_based run committed to '{ns}.drained' while this run was loading "
                                 "— stop it before a bulk load")
    assert data_keys(s3_peer, catalog, ns, "drained") == before
    assert load(catalog, ns, "drained").current_snapshot().snapshot_id == snap


def test_another_append_of_the_source_during_the_load_is_refused(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "twice", 100)
    _quarry.transfer(pg.url(), url, "twice")
    key = f"quarry.watermark.{src_id(pg, 'twice')}"
    set_props(catalog, ns, "twice", **{key: "100", f"quarry.watermark-cursor.{src_id(pg, 'twice')}": "id"})
    pg.execute("INSERT INTO twice SELECT g, 'v' || g FROM generate_series(101, 120) g")
    before = data_keys(s3_peer, catalog, ns, "twice")

    def other_run():
        t = load(catalog, ns, "twice")
        t.append(pa.table({"id": list(range(101, 121)), "v": [f"v{i}" for i in range(101, 121)]},
                          schema=t.schema().as_arrow()))
        set_props(catalog, ns, "twice", **{key: "120"})

    catalog.reset()
    catalog.fault(method="POST", contains="/tables/twice", mode="pass", run=other_run)
    with pytest.raises(_quarry.LockedError) as caught:
        _quarry.transfer(pg.url(), url, "twice", mode="append")
    assert "another quarry run of this source appended to this table while this run was starting (its watermark " \
           "moved from 100 to 120)" in str(caught.value)
    assert data_keys(s3_peer, catalog, ns, "twice") - before == {
        f["path"].split("/", 3)[3] for f in live_files(load(catalog, ns, "twice"))} - before
    ids = load(catalog, ns, "twice").scan().to_arrow().column("id").to_pylist()
    assert sorted(ids) == list(range(1, 121))


# ---- completion ------------------------------------------------------------

def test_a_run_without_rows_commits_nothing(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "none", 10)
    _quarry.transfer(pg.url(), url, "none", mode="append")
    _quarry.transfer(pg.url(), url, "none", mode="append")
    table = load(catalog, ns, "none")
    snap, state = table.current_snapshot().snapshot_id, props(catalog, ns, "none")
    assert _quarry.transfer(pg.url(), url, "none", mode="append")[0] == 0
    pg.execute("DELETE FROM none")
    assert _quarry.transfer(pg.url(), url, "none")[0] == 0  # a replace of an empty source keeps the rows
    table = load(catalog, ns, "none")
    assert table.current_snapshot().snapshot_id == snap and props(catalog, ns, "none") == state
    assert table.scan().to_arrow().num_rows == 10
    assert markers(s3_peer, ns, "none") == []


def test_a_lane_failing_mid_upload_leaves_nothing_open(pg, catalog, ns, s3_peer):
    pg_table(pg, "midway", "id bigint PRIMARY KEY, pad text")
    pg.execute("INSERT INTO midway SELECT g, md5(g::text) FROM generate_series(1, 20000) g")
    url = via_proxy(catalog, s3_peer, ns)
    _quarry.transfer(pg.url(), url, "midway", parallel=1)  # creates the table
    s3_peer.reset()
    # One lane's part upload is refused; the other lanes finish their files.
    s3_peer.fault("status", times=1, status=400, method="PUT", contains="partNumber=1")
    with pytest.raises(RuntimeError):
        _quarry.transfer(pg.url(), url, "midway", parallel=4)
    client = s3_peer.client()
    assert client.list_multipart_uploads(Bucket="quarry-bkt", Prefix=f"iceberg-wh/{ns}/").get("Uploads", []) == []
    assert data_keys(s3_peer, catalog, ns, "midway") == {
        f["path"].split("/", 3)[3] for f in live_files(load(catalog, ns, "midway"))}
    assert markers(s3_peer, ns, "midway") == []


def test_a_failed_commit_of_a_two_lane_merge_deletes_the_objects_of_each_lane(pg, catalog, ns, s3_peer):
    url = _loaded(pg, catalog, ns, "mfail", 2000)
    _quarry.transfer(pg.url(), url, "mfail")
    # A stored watermark below every id: the merge reads the whole table.
    s = src_id(pg, "mfail")
    set_props(catalog, ns, "mfail", **{f"quarry.watermark-cursor.{s}": "id", f"quarry.watermark.{s}": "0"})
    before = data_keys(s3_peer, catalog, ns, "mfail")
    pg.execute("UPDATE mfail SET v = 'new'")
    seen = {}

    def look():
        seen["keys"] = data_keys(s3_peer, catalog, ns, "mfail") - before

    catalog.reset()
    catalog.fault(method="POST", contains="/tables/mfail", status=400, run=look)
    with pytest.raises(RuntimeError):
        _quarry.transfer(pg.url(), url, "mfail", mode="merge", cursor="id", parallel=2)
    # Each lane that carried rows wrote a data file and its delete file: two lanes, unless one of them
    # found every span taken by the other (a busy machine starts one late). The failed commit deletes them all.
    data = {k for k in seen["keys"] if not k.endswith("-deletes.parquet")}
    assert 1 <= len(data) <= 2
    assert seen["keys"] == data | {k.removesuffix(".parquet") + "-deletes.parquet" for k in data}
    assert data_keys(s3_peer, catalog, ns, "mfail") == before


# ---- crashes and concurrent runs -------------------------------------------

KILLED_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
_quarry.transfer(sys.argv[2], sys.argv[3], "crash", parallel=2)
"""


def test_a_killed_run_leaves_the_snapshot_and_the_next_run_names_its_marker(pg, catalog, ns, s3_peer,
                                                                            quarry_build_dir):
    import os
    import subprocess
    import sys

    from support import procs

    url = _loaded(pg, catalog, ns, "crash", 10)
    _quarry.transfer(pg.url(), url, "crash")
    snap = load(catalog, ns, "crash").current_snapshot().snapshot_id
    pg.execute("INSERT INTO crash SELECT g, repeat(md5(g::text), 8) FROM generate_series(11, 400000) g")
    proc = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(quarry_build_dir.resolve()), pg.url(), url],
                            env={**os.environ, "QUARRY_PROGRESS": "0"}, stderr=subprocess.PIPE)
    # Killed once its lanes upload.
    procs.kill_once(proc, lambda: s3_peer.client().list_multipart_uploads(
        Bucket="quarry-bkt", Prefix=f"iceberg-wh/{ns}/crash/data/").get("Uploads"))
    assert load(catalog, ns, "crash").current_snapshot().snapshot_id == snap
    [marker] = markers(s3_peer, ns, "crash")
    with pytest.raises(_quarry.LockedError) as refused:
        _quarry.transfer(pg.url(), url, "crash")
    assert marker.rsplit("/", 1)[1] in str(refused.value)
    assert load(catalog, ns, "crash").current_snapshot().snapshot_id == snap
    s3_peer.client().delete_object(Bucket="quarry-bkt", Key=marker)
    assert _quarry.transfer(pg.url(), url, "crash")[0] == 400000
    assert load(catalog, ns, "crash").scan().to_arrow().num_rows == 400000


def test_of_two_concurrent_replaces_one_is_locked_out(pg, catalog, ns):
    url = _loaded(pg, catalog, ns, "pair", 100000)
    _quarry.transfer(pg.url(), url, "pair")
    outcomes: list[object] = []

    def run():
        try:
            outcomes.append(_quarry.transfer(pg.url(), url, "pair", parallel=2)[0])
        except Exception as e:  # noqa: BLE001 - the outcome is the test's subject
            outcomes.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert any(isinstance(o, _quarry.LockedError) for o in outcomes), outcomes
    assert all(o == 100000 or isinstance(o, _quarry.LockedError) for o in outcomes), outcomes
    assert load(catalog, ns, "pair").scan().to_arrow().num_rows == 100000
