"""The Parquet lane encoder, proven by independent readers: binary COPY from
the private PostgreSQL server (and generated in Python) goes through the
encoder (tests/tools/parquet_tool), and pyarrow and DuckDB read the files
back: values, field ids, statistics, codecs, row groups and companion key
files as written."""
from __future__ import annotations

import datetime as dt
import decimal
import math
import random
import struct
import uuid

import duckdb
import pyarrow.parquet as pq
import pytest

from support import copy_binary as cb
from support.fixtures_parquet import copy_out

# name, PostgreSQL type, encoder kind
ALL_TYPES = [
    ("i2", "int2", "int2"),
    ("i4", "int4", "int4"),
    ("i8", "int8", "int8"),
    ("f4", "float4", "float4"),
    ("f8", "float8", "float8"),
    ("n38", "numeric(38,0)", "numeric:38:0"),
    ("n3810", "numeric(38,10)", "numeric:38:10"),
    ("n102", "numeric(10,2)", "numeric:10:2"),
    ("b", "bool", "bool"),
    ("d", "date", "date"),
    ("ts", "timestamp", "timestamp"),
    ("tstz", "timestamptz", "timestamptz"),
    ("u", "uuid", "uuid"),
    ("j", "json", "json"),
    ("jb", "jsonb", "json"),
    ("t", "text", "text"),
    ("by", "bytea", "bytes"),
]

EXTREME_ROWS = """
INSERT INTO all_types VALUES
 (1, 1, 2, 3, 1.5, 2.25, 12345678901234567890, 123456789.0123456789, 12.34, true,
  '2024-02-29', '2024-02-29 12:34:56.789', '2024-02-29 12:34:56.789+05', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
  '{"k": [1, 2, {"x": null}]}', '{"k": [1, 2, {"x": null}]}', 'héllo wörld', '\\x00ff10'),
 (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (3, -32768, -2147483648, -9223372036854775808, '-Infinity', 'NaN',
  -99999999999999999999999999999999999999, -9999999999999999999999999999.9999999999, -99999999.99, false,
  '0001-01-01', '0001-01-01 00:00:00', '0001-01-01 00:00:00+00', '00000000-0000-0000-0000-000000000000',
  '{}', '[]', '', ''),
 (4, 32767, 2147483647, 9223372036854775807, 'Infinity', '-0',
  99999999999999999999999999999999999999, 9999999999999999999999999999.9999999999, 99999999.99, true,
  '9999-12-31', '9999-12-31 23:59:59.999999', '9999-12-31 23:59:59.999999+00', 'ffffffff-ffff-ffff-ffff-ffffffffffff',
  '"żółw 🐢"', '{"b": 1, "a": [true, false]}', 'żółw 🐢', decode(repeat('0123456789abcdef', 200000), 'hex')),
 (5, 0, 0, 0, 1e-45, 5e-324, 0, 0.0000000001, -0.01, false,
  '1970-01-01', '1969-12-31 23:59:59.999999', '1970-01-01 00:00:00.000001+00', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12',
  'null', '"text"', repeat('x', 70), '\\x')
"""


def _create_all_types(pg) -> None:
    cols = ", ".join(f"{name} {pgtype}" for name, pgtype, _ in ALL_TYPES)
    pg.execute("DROP TABLE IF EXISTS all_types")
    pg.execute(f"CREATE TABLE all_types (id int PRIMARY KEY, {cols})")
    pg.execute(EXTREME_ROWS)
    # A thousand ordinary rows, every tenth value NULL.
    pg.execute("""
        INSERT INTO all_types SELECT g + 100,
          CASE WHEN g % 10 = 1 THEN NULL ELSE (g % 30000)::int2 END, g * 7919, g::int8 * 1000003,
          g / 7.0, g / 3.0, g::numeric * 1000000007, g / 13.0, (g % 1000) / 7.0, g % 2 = 0,
          date '2000-01-01' + g, timestamp '2020-01-01' + g * interval '1 minute 1.5 second',
          timestamptz '2020-01-01 00:00:00+00' + g * interval '1 hour 0.25 second', md5(g::text)::uuid,
          json_build_object('g', g), jsonb_build_object('g', g, 's', repeat('y', g % 5)),
          CASE WHEN g % 10 = 2 THEN NULL ELSE 'row ' || g END, decode(md5(g::text), 'hex')
        FROM generate_series(1, 1000) g""")


def _expected_rows(pg) -> list[tuple]:
    select = ", ".join(f"{n}::text" if t in ("uuid", "json", "jsonb") else n for n, t, _ in ALL_TYPES)
    return pg.execute(f"SELECT {select} FROM all_types ORDER BY id")


def _same(kind: str, got, want) -> bool:
    if want is None or got is None:
        return got is None and want is None
    if kind == "float4":
        return struct.pack("<f", got) == struct.pack("<f", want) or (math.isnan(got) and math.isnan(want))
    if kind == "float8":
        if math.isnan(want):
            return math.isnan(got)
        return got == want and math.copysign(1, got) == math.copysign(1, want)
    if kind == "bytes":
        return bytes(got) == bytes(want)
    return got == want


def _check_rows(kinds: list[str], got_rows: list[dict], want_rows: list[tuple], names: list[str]) -> None:
    assert len(got_rows) == len(want_rows)
    for r, (got, want) in enumerate(zip(got_rows, want_rows)):
        for name, kind, w in zip(names, kinds, want):
            assert _same(kind, got[name], w), (r, name, got[name], w)


def _duckdb_rows(path) -> list[dict]:
    with duckdb.connect() as con:
        return con.sql(f"SELECT * FROM read_parquet('{path}')").to_arrow_table().to_pylist()


def test_every_type_from_postgres_reads_back_equal(pg, parquet_tool, tmp_path):
    _create_all_types(pg)
    names = [n for n, _, _ in ALL_TYPES]
    kinds = [k for _, _, k in ALL_TYPES]
    copy_out(pg, f"SELECT {', '.join(names)} FROM all_types ORDER BY id", tmp_path / "in.copy")
    report = parquet_tool.encode(list(zip(names, kinds)), tmp_path / "in.copy", tmp_path / "out")
    assert "error" not in report, report
    path = report["files"][0]["path"]
    want = _expected_rows(pg)
    assert report["rows"] == len(want) == 1005

    table = pq.read_table(path)
    _check_rows(kinds, table.to_pylist(), want, names)
    _check_rows(kinds, _duckdb_rows(path), want, names)

    for i, f in enumerate(table.schema):
        assert f.metadata[b"PARQUET:field_id"] == str(i + 1).encode()
        assert f.nullable
    assert str(table.schema.field("n3810").type) == "decimal128(38, 10)"
    assert str(table.schema.field("tstz").type) == "timestamp[us, tz=UTC]"
    assert str(table.schema.field("ts").type) == "timestamp[us]"
    assert str(table.schema.field("u").type) == "string"
    assert str(table.schema.field("by").type) == "binary"

    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups == 1
    assert meta.format_version == "1.0"
    assert meta.created_by.startswith("quarry version ")
    for i, (name, kind) in enumerate(zip(names, kinds)):
        col = meta.row_group(0).column(i)
        assert col.compression == "ZSTD"
        assert col.has_offset_index and col.has_column_index, name
        stats = col.statistics
        values = [w[i] for w in want if w[i] is not None]
        if kind.startswith("float"):
            values = [v for v in values if not math.isnan(v)]
        assert stats.null_count == sum(1 for w in want if w[i] is None), name
        assert stats.has_min_max, name
        lo, hi = min(values), max(values)
        if kind == "float4":
            lo, hi = (struct.unpack("<f", struct.pack("<f", v))[0] for v in (lo, hi))
        if kind == "bytes":
            lo, hi = min(bytes(v) for v in values), max(bytes(v) for v in values)
        assert stats.min == lo and stats.max == hi, (name, stats.min, lo, stats.max, hi)

    # The footer reader sees what pyarrow sees, and the exactness flags.
    footer = parquet_tool.footer(path)
    assert footer["num_rows"] == meta.num_rows
    assert [e["field_id"] for e in footer["schema"][1:]] == list(range(1, len(names) + 1))
    for col in footer["row_groups"][0]["columns"]:
        assert col["statistics"]["min_exact"] is True and col["statistics"]["max_exact"] is True


def test_postgres_infinities_are_refused(pg, parquet_tool, tmp_path):
    copy_out(pg, "SELECT 'infinity'::date", tmp_path / "d.copy")
    report = parquet_tool.encode([("d", "date")], tmp_path / "d.copy", tmp_path / "d")
    assert report["error"] == {
        "kind": "Transfer",
        "message": "date 'infinity' has no BigQuery representation — cast or filter it in a source view"}
    copy_out(pg, "SELECT '-infinity'::timestamptz", tmp_path / "t.copy")
    report = parquet_tool.encode([("t", "timestamptz")], tmp_path / "t.copy", tmp_path / "t")
    assert report["error"]["message"].startswith("timestamp 'infinity' has no BigQuery representation")


@pytest.fixture(scope="module")
def million_ints(pg, tmp_path_factory):
    source = tmp_path_factory.mktemp("ints") / "ints.copy"
    copy_out(pg, "SELECT g::int8 FROM generate_series(1, 1000000) g", source)
    return source


@pytest.mark.parametrize("size_class,cuts", [("2", [419431, 419431, 161138]),
                                             ("1", [838861, 161139]),
                                             ("0", [1000000])])
def test_row_groups_end_at_the_budget(million_ints, parquet_tool, tmp_path, size_class, cuts):
    # One 8-byte integer column counts 10 bytes a row against the budget.
    source = million_ints
    report = parquet_tool.encode([("g", "int8")], source, tmp_path / f"rg{size_class}",
                                 "--row-group", size_class, "--cursor", "0:int")
    assert report["watermark"] == "1000000"
    path = report["files"][0]["path"]
    meta = pq.ParquetFile(path).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == cuts
    col = pq.read_table(path).column("g")
    assert col.to_pylist() == list(range(1, 1000001))
    with duckdb.connect() as con:
        assert con.execute(f"SELECT count(*), sum(g), min(g), max(g) FROM read_parquet('{path}')").fetchone() == (
            1000000, 500000500000, 1, 1000000)


def test_key_files_hold_the_keys_of_their_data_files(pg, parquet_tool, tmp_path):
    copy_out(pg, "SELECT md5(g::text) || repeat('k', g % 50), g::int8, CASE WHEN g % 4 = 0 THEN NULL "
                 "ELSE g * 1.5::float8 END FROM generate_series(1, 300000) g", tmp_path / "k.copy")
    report = parquet_tool.encode([("key", "text"), ("g", "int8"), ("v", "float8")], tmp_path / "k.copy",
                                 tmp_path / "k", "--key", "0", "--field-ids", "11,12,13",
                                 "--row-group", "2", "--finish-every", "70000", "--chunk", "1000000")
    assert "error" not in report, report
    files = report["files"]
    assert len(files) >= 4
    assert sum(f["rows"] for f in files) == 300000
    for f in files:
        data = pq.read_table(f["path"])
        keys = pq.read_table(f["key_path"])
        assert f["keys"] == f["rows"] == data.num_rows == keys.num_rows
        assert keys.column_names == ["key"]
        assert keys.schema.field("key").metadata[b"PARQUET:field_id"] == b"11"
        assert keys.column("key").to_pylist() == data.column("key").to_pylist()
        assert data.schema.field("v").metadata[b"PARQUET:field_id"] == b"13"
        with duckdb.connect() as con:
            assert con.execute(f"SELECT count(*) FROM read_parquet('{f['key_path']}')").fetchone()[0] == f["rows"]


def test_empty_streams_make_valid_empty_files(parquet_tool, tmp_path):
    (tmp_path / "empty.copy").write_bytes(cb.header() + cb.trailer())
    cols = [("a", "int8"), ("b", "text"), ("c", "numeric:38:38"), ("d", "timestamptz")]
    report = parquet_tool.encode(cols, tmp_path / "empty.copy", tmp_path / "e", "--key", "0")
    path = report["files"][0]["path"]
    for p in (path, report["files"][0]["key_path"]):
        table = pq.read_table(p)
        assert table.num_rows == 0
        assert pq.ParquetFile(p).metadata.num_row_groups == 0
        with duckdb.connect() as con:
            assert con.execute(f"SELECT count(*) FROM read_parquet('{p}')").fetchone()[0] == 0
    assert pq.read_table(path).column_names == ["a", "b", "c", "d"]
    assert report["files"][0]["keys"] == 0


def test_plain_pages_with_the_longest_definition_levels_read_back(parquet_tool, tmp_path):
    # Distinct values (written PLAIN after the first page) behind NULLs in
    # turns of 8, 8 and then 1: the definition levels take the most bytes
    # their encoding can take, in front of full pages of values.
    rows = []
    for i in range(60000):
        null = (i // 8) % 2 == 1 if i < 40000 else i % 2 == 1
        rows.append([None, None] if null else [i * 7919, f"value {i:07d} " + "x" * (i % 13)])
    (tmp_path / "levels.copy").write_bytes(cb.stream(["int8", "text"], rows))
    report = parquet_tool.encode([("i", "int8"), ("s", "text")], tmp_path / "levels.copy", tmp_path / "l")
    path = report["files"][0]["path"]
    meta = pq.ParquetFile(path).metadata
    assert "PLAIN" in meta.row_group(0).column(0).encodings
    assert pq.read_table(path).to_pylist() == [{"i": r[0], "s": r[1]} for r in rows]
    with duckdb.connect() as con:
        got = con.execute(f"SELECT i, s FROM read_parquet('{path}')").fetchall()
    assert got == [tuple(r) for r in rows]


# --- randomized round trip ---------------------------------------------------

KINDS = ["int2", "int4", "int8", "float4", "float8", "numeric", "bool", "date", "timestamp", "timestamptz",
         "uuid", "json", "jsonb", "text", "bytes"]


def _random_value(rng: random.Random, kind: str, p: int, s: int):
    if kind == "int2":
        return rng.choice([-32768, 32767, 0, rng.randint(-32768, 32767)])
    if kind == "int4":
        return rng.choice([-2**31, 2**31 - 1, rng.randint(-2**31, 2**31 - 1), rng.randint(-9, 9)])
    if kind == "int8":
        return rng.choice([-2**63, 2**63 - 1, rng.randint(-2**63, 2**63 - 1), rng.randint(-9, 9)])
    if kind == "float4":
        return struct.unpack("<f", struct.pack("<f", rng.choice(
            [0.0, -0.0, math.inf, -math.inf, math.nan, rng.uniform(-1e30, 1e30), rng.random()])))[0]
    if kind == "float8":
        return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, rng.uniform(-1e300, 1e300), rng.random()])
    if kind == "numeric":
        digits = rng.choice([p, rng.randint(0, p)])
        unscaled = rng.randint(-(10**digits - 1), 10**digits - 1) if digits else 0
        return decimal.Decimal(unscaled).scaleb(-s)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "date":
        return dt.date(1, 1, 1) + dt.timedelta(days=rng.randint(0, 3652058))
    if kind in ("timestamp", "timestamptz"):
        v = dt.datetime(1, 1, 1) + dt.timedelta(microseconds=rng.randint(0, 315537897599999999))
        return v.replace(tzinfo=dt.timezone.utc) if kind == "timestamptz" else v
    if kind == "uuid":
        return uuid.UUID(int=rng.getrandbits(128))
    if kind in ("json", "jsonb"):
        return rng.choice(['{}', '[]', 'null', f'{{"k": {rng.randint(0, 99)}}}', '"é"'])
    if kind == "text":
        return "".join(rng.choice("ab é🐢z") for _ in range(rng.choice([0, 1, 5, 40])))
    return bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 7, 100])))


def test_randomized_round_trip(parquet_tool, tmp_path):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    cases = []
    lines = []
    for n in range(2000):
        ncols = rng.randint(1, 6)
        cols = []
        for c in range(ncols):
            kind = rng.choice(KINDS)
            p = rng.randint(1, 38)
            s = rng.randint(0, p)
            tool_kind = f"numeric:{p}:{s}" if kind == "numeric" else cb.tool_kind(kind)
            cols.append((f"c{c}", kind, tool_kind, p, s))
        null_rate = rng.choice([0, 0.1, 0.5, 1])
        rows = [[None if rng.random() < null_rate else _random_value(rng, k, p, s) for _, k, _, p, s in cols]
                for _ in range(rng.choice([0, 1, 2, 5, 30, 200]))]
        source = tmp_path / f"case{n}.copy"
        source.write_bytes(cb.stream([k for _, k, _, _, _ in cols], rows))
        args = []
        for name, _, tool_kind, _, _ in cols:
            args += ["--col", f"{name}={tool_kind}"]
        args += ["--chunk", str(rng.choice([1, 7, 100, 65536])), str(source), str(tmp_path / f"case{n}")]
        lines.append("\t".join(args))
        cases.append((cols, rows))
    manifest = tmp_path / "manifest.tsv"
    manifest.write_text("\n".join(lines) + "\n")
    reports = parquet_tool.encode_many(manifest)
    assert len(reports) == len(cases)

    with duckdb.connect() as con:
        for n, ((cols, rows), report) in enumerate(zip(cases, reports)):
            where = f"seed {seed}, case {n}: {[c[2] for c in cols]}"
            assert "error" not in report, (where, report)
            assert report["rows"] == len(rows), where
            path = report["files"][0]["path"]
            names = [c[0] for c in cols]
            kinds = [c[2] for c in cols]
            want = [tuple(str(v) if c[1] == "uuid" and v is not None else v for c, v in zip(cols, r))
                    for r in rows]
            _check_rows(kinds, pq.read_table(path).to_pylist(), want, names)
            if n % 2 == 0:
                got = con.sql(f"SELECT * FROM read_parquet('{path}')").to_arrow_table().to_pylist()
                _check_rows(kinds, got, want, names)


def test_footer_reader_reads_files_of_another_writer(parquet_tool, tmp_path):
    import pyarrow as pa

    table = pa.table({
        "i": pa.array([5, None, -3, 9] * 1000, pa.int64()),
        "s": pa.array(["b", "a", None, "é"] * 1000),
        "d": pa.array([dt.date(2020, 1, 1), None, dt.date(1999, 5, 5), dt.date(2030, 1, 1)] * 1000),
    })
    path = tmp_path / "other.parquet"
    pq.write_table(table, path, row_group_size=1500, compression="snappy")
    meta = pq.ParquetFile(path).metadata
    footer = parquet_tool.footer(path)
    assert footer["num_rows"] == meta.num_rows == 4000
    assert [g["num_rows"] for g in footer["row_groups"]] == [meta.row_group(i).num_rows
                                                             for i in range(meta.num_row_groups)]
    assert [footer["schema"][i]["name"] for i in footer["leaves"]] == ["i", "s", "d"]
    assert footer["schema"][3]["logical"]["kind"] == 6  # DATE
    for g, rg in enumerate(footer["row_groups"]):
        for c, col in enumerate(rg["columns"]):
            theirs = meta.row_group(g).column(c).statistics
            assert col["codec"] == 1  # SNAPPY
            assert col["statistics"]["null_count"] == theirs.null_count
        lo = int.from_bytes(bytes.fromhex(rg["columns"][0]["statistics"]["min"]), "little", signed=True)
        assert lo == meta.row_group(g).column(0).statistics.min
        assert bytes.fromhex(rg["columns"][1]["statistics"]["max"]).decode() == meta.row_group(g).column(1).statistics.max


@pytest.mark.parametrize("dest, value", [
    ("S3", "'infinity'::date"),
    ("Cloud Storage", "'-infinity'::timestamptz"),
    ("Iceberg", "'infinity'::timestamp"),
])
def test_an_infinity_names_the_destination_in_use(pg, s3_peer, gcs, catalog, dest, value):
    """The lane is shared by every Parquet destination; its refusal names the
    one the run writes to."""
    import _quarry
    from support.fixtures_s3 import s3_url

    table = "inf_" + uuid.uuid4().hex[:8]
    pg.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v {value.split('::')[1]})")
    pg.execute(f"INSERT INTO {table} VALUES (1, {value})")
    url = {"S3": lambda: s3_url(s3_peer, "inf"), "Cloud Storage": lambda: gcs.url("inf", format="parquet"),
           "Iceberg": lambda: catalog.url(table)}[dest]()
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(pg.url(), url, table)
    kind = value.split("::")[1].removesuffix("tz")
    assert f"{kind} 'infinity' has no {dest} representation — cast or filter it in a source view" in str(caught.value)
    assert "BigQuery" not in str(caught.value)
