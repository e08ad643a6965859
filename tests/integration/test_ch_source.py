"""ClickHouse into ClickHouse: every type at its edges carried exactly (read back by
SQL on both sides), span planning on real tables, replace and append with integer
and time cursors, many tables at once, the refusals and the aborted reads."""
from __future__ import annotations

import pytest

from support.clickhouse import ch_ident, ch_str


@pytest.fixture
def chsrc(clickhouse, ch_db):
    """A source database next to the test's destination database, in the same engine."""
    db = ch_db[:50] + "_src"
    clickhouse.create_database(db)
    yield db
    clickhouse.sql(f"DROP DATABASE IF EXISTS {ch_ident(db)} SYNC", "default")


def transfer(src_url: str, dst_url: str, table: str, **kw):
    import _quarry

    return _quarry.transfer(src_url, dst_url, table, **kw)


def one(clickhouse, db: str, sql: str) -> str:
    return clickhouse.sql(sql + " FORMAT TabSeparatedRaw", db).rstrip("\n")


def spans_run(clickhouse) -> list[str]:
    """The WHERE clauses of the span statements the last run streamed."""
    out = []
    for e in clickhouse.log():
        sql = e.get("sql") or ""
        if sql.endswith(" FORMAT RowBinary") and sql.startswith("SELECT "):
            out.append(sql[sql.index(" WHERE ") + 7:-len(" FORMAT RowBinary")])
    return out


# ---- every type at its edges ------------------------------------------------
# (column, source type, values of rows 1..3 as SQL literals, the expression that
# reads a value ({}) the same way on both sides, the destination's type)
TYPES = [
    ("i8", "Int8", ["-128", "127", "0"], "toString({})", "Int8"),
    ("u8", "UInt8", ["0", "255", "1"], "toString({})", "UInt8"),
    ("i16", "Int16", ["-32768", "32767", "0"], "toString({})", "Int16"),
    ("u16", "UInt16", ["0", "65535", "1"], "toString({})", "UInt16"),
    ("i32", "Int32", ["-2147483648", "2147483647", "0"], "toString({})", "Int32"),
    ("u32", "UInt32", ["0", "4294967295", "1"], "toString({})", "UInt32"),
    ("i64", "Int64", ["-9223372036854775808", "9223372036854775807", "0"], "toString({})", "Int64"),
    ("u64", "UInt64", ["0", "18446744073709551615", "1"], "toString({})", "UInt64"),
    ("i128", "Int128", ["-170141183460469231731687303715884105728", "170141183460469231731687303715884105727", "0"],
     "toString({})", "String"),
    ("u256", "UInt256", ["0", "115792089237316195423570985008687907853269984665640564039457584007913129639935", "1"],
     "toString({})", "String"),
    ("f32", "Float32", ["-3.4028235e38", "1.4e-45", "nan"], "toString({})", "Float32"),
    ("f64", "Float64", ["-1.7976931348623157e308", "5e-324", "-inf"], "toString({})", "Float64"),
    ("d10", "Decimal(10, 2)", ["-99999999.99", "99999999.99", "0.01"], "toString({})", "Decimal(10, 2)"),
    ("d64", "Decimal64(4)", ["-99999999999999.9999", "99999999999999.9999", "0.0001"], "toString({})",
     "Decimal(18, 4)"),
    ("d40", "Decimal(40, 10)", ["-999999999999999999999999999999.9999999999", "0.0000000001", "1"], "toString({})",
     "String"),
    ("dt", "Date", ["'1970-01-01'", "'2149-06-06'", "'2024-02-29'"], "toString({})", "Date32"),
    ("d32", "Date32", ["'1900-01-01'", "'2299-12-31'", "'2024-02-29'"], "toString({})", "Date32"),
    ("tz", "DateTime('Europe/Berlin')", ["'1970-01-01 01:00:00'", "'2106-02-07 07:28:15'", "'2024-03-31 03:00:00'"],
     "toUnixTimestamp64Micro(toDateTime64({}, 6))", "DateTime64(6, 'UTC')"),
    ("t64", "DateTime64(3)", ["'1900-01-01 00:00:00.000'", "'2299-12-31 23:59:59.999'", "'2024-01-01 00:00:00.001'"],
     "toUnixTimestamp64Micro(toDateTime64({}, 6))", "DateTime64(6, 'UTC')"),
    ("t9", "DateTime64(9, 'Asia/Tokyo')", ["'1900-01-01 09:00:00.000000001'", "'2262-04-11 23:47:16.854775807'",
                                           "'2024-01-01 00:00:00'"], "toString({})", "String"),
    ("uid", "UUID", ["'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'",
                     "'01234567-89ab-cdef-0123-456789abcdef'"], "toString({})", "UUID"),
    ("b", "Bool", ["false", "true", "true"], "toString(toUInt8({}))", "UInt8"),
    ("e8", "Enum8('a' = -128, 'b\\'q' = 127)", ["'a'", "'b\\'q'", "'a'"], "toString({})", "String"),
    ("fs", "FixedString(4)", ["''", "'\\0\\t\\xff\\\\'", "'abcd'"], "hex(toString({}))", "String"),
    ("ns", "Nullable(String)", ["NULL", "'tab\\there\\nline \\\\ é ✓ 😀 \\'q\" `b`'", "''"], "hex({})",
     "Nullable(String)"),
    ("ni", "Nullable(Int32)", ["NULL", "-1", "2147483647"], "toString({})", "Nullable(Int32)"),
    ("nd", "Nullable(Date)", ["'1970-01-01'", "NULL", "'2149-06-06'"], "toString({})", "Nullable(Date32)"),
    ("lc", "LowCardinality(Nullable(String))", ["NULL", "'x'", "''"], "toString({})", "Nullable(String)"),
    ("arr", "Array(Nullable(Int64))", ["[]", "[1, NULL, -9223372036854775808]", "[0]"], "toString({})", "String"),
    ("mp", "Map(String, Array(String))", ["map()", "map('k', ['a\\'b', ''])", "map('', [])"], "toString({})",
     "String"),
]


def _create_edges(clickhouse, db: str):
    cols = ", ".join(f"{ch_ident(n)} {t}" for n, t, *_ in TYPES)
    clickhouse.sql(f"CREATE TABLE edges (id Int64, {cols}) ENGINE = MergeTree ORDER BY id", db)
    _insert_edges(clickhouse, db, 0)


def _insert_edges(clickhouse, db: str, first_id: int, rows: int = 3):
    for row in range(rows):
        values = ", ".join(vals[row] for _n, _t, vals, *_ in TYPES)
        clickhouse.sql(f"INSERT INTO edges VALUES ({first_id + row + 1}, {values})", db)


def _readback(clickhouse, db: str) -> list[str]:
    exprs = ", ".join(f"ifNull({e.format(ch_ident(n))}, '<null>')" for n, _t, _v, e, _d in TYPES)
    return clickhouse.sql(f"SELECT id, {exprs} FROM edges ORDER BY id FORMAT TabSeparatedRaw", db).splitlines()


def test_every_type_at_its_edges_replace_then_append(clickhouse, ch_db, chsrc):
    _create_edges(clickhouse, chsrc)
    src, dst = clickhouse.url(chsrc), clickhouse.url(ch_db)
    rows, _, _ = transfer(src, dst, "edges", mode="replace", parallel=2)
    assert rows == 3
    assert _readback(clickhouse, ch_db) == _readback(clickhouse, chsrc)
    types = one(clickhouse, ch_db, "SELECT groupArray(type) FROM (SELECT type FROM system.columns WHERE "
                                   "database = currentDatabase() AND table = 'edges' ORDER BY position)")
    assert types == "['Int64'," + ",".join(f"'{d}'" for *_x, d in TYPES).replace("'DateTime64(6, 'UTC')'",
                                                                                  "'DateTime64(6, \\'UTC\\')'") + "]"

    # Append: the integer key is the cursor; only the rows past the watermark move.
    _insert_edges(clickhouse, chsrc, 10, rows=2)
    clickhouse.reset()
    rows, _, _ = transfer(src, dst, "edges", mode="append", cursor="id")
    assert rows == 2
    assert _readback(clickhouse, ch_db) == _readback(clickhouse, chsrc)
    assert all(w.endswith("`id` > 3") for w in spans_run(clickhouse)), spans_run(clickhouse)



# ---- span planning on real tables -------------------------------------------
# (DDL after "CREATE TABLE t ", rows as INSERT … SELECT over numbers(), the span
# predicates expected; None: several ranges covering min..max)
SPAN_CASES = [
    ("(id Int64, v String) ENGINE = MergeTree ORDER BY id", "SELECT number + 1, 'x' FROM numbers(3)",
     ["`id` >= 1 AND `id` <= 1", "`id` >= 2 AND `id` <= 2", "`id` >= 3 AND `id` <= 3"]),
    ("(id Int64, v String) ENGINE = MergeTree ORDER BY id", "SELECT number * 1000, 'x' FROM numbers(1000)", None),
    ("(id Int64, v String) ENGINE = ReplacingMergeTree ORDER BY id", "SELECT number, 'x' FROM numbers(100)",
     ["true"]),
    ("(id Int64, v String) ENGINE = MergeTree ORDER BY v", "SELECT number, toString(number) FROM numbers(100)",
     ["true"]),
    ("(id Nullable(Int64), v String) ENGINE = MergeTree ORDER BY id SETTINGS allow_nullable_key = 1",
     "SELECT number, 'x' FROM numbers(100)", ["true"]),
    ("(id Int64, ts DateTime) ENGINE = MergeTree ORDER BY (toDate(ts), id)",
     "SELECT number, toDateTime(number) FROM numbers(100)", ["true"]),
    ("(id Int64, v String) ENGINE = MergeTree ORDER BY id", None, ["false"]),
    ("(id Bool, v String) ENGINE = MergeTree ORDER BY id", "SELECT number % 2, 'x' FROM numbers(10)", ["true"]),
    ("(id UInt64, v String) ENGINE = MergeTree ORDER BY id",
     "SELECT arrayJoin([0, 9223372036854775808, 18446744073709551615]), 'x'", None),
    ("(id Int64, v String) ENGINE = MergeTree ORDER BY id",
     "SELECT arrayJoin([-9223372036854775808, 0, 9223372036854775807]), 'x'", None),
]


@pytest.mark.parametrize("ddl,fill,want", SPAN_CASES)
def test_span_planning(clickhouse, ch_db, chsrc, ddl, fill, want):
    clickhouse.sql(f"CREATE TABLE t {ddl}", chsrc)
    if fill:
        clickhouse.sql(f"INSERT INTO t {fill}", chsrc)
    clickhouse.reset()
    rows, _, _ = transfer(clickhouse.url(chsrc), clickhouse.url(ch_db), "t", mode="replace", parallel=4)
    spans = spans_run(clickhouse)
    if want is not None:
        assert sorted(spans) == sorted(want)
    else:
        bounds = []
        for w in spans:
            lo, hi = w.split(" AND ")
            bounds.append((int(lo.split(" >= ")[1]), int(hi.split(" <= ")[1])))
        bounds.sort()
        lo, hi = (int(x) for x in one(clickhouse, chsrc, "SELECT toString(min(id)), toString(max(id)) FROM t")
                  .split("\t"))
        assert len(bounds) > 1 and bounds[0][0] == lo and bounds[-1][1] == hi
        assert all(a[1] + 1 == b[0] for a, b in zip(bounds, bounds[1:]))
    n = int(one(clickhouse, chsrc, "SELECT count() FROM t"))
    assert rows == n
    if n:
        assert one(clickhouse, ch_db, "SELECT count(), sum(cityHash64(id)) FROM t") == \
            one(clickhouse, chsrc, "SELECT count(), sum(cityHash64(id)) FROM t")


@pytest.mark.parametrize("at_type,step", [("DateTime64(3)", "toIntervalMillisecond"),
                                          ("DateTime('Europe/Berlin')", "toIntervalSecond")])
def test_append_with_a_time_cursor_filters_every_span(clickhouse, ch_db, chsrc, at_type, step):
    # A zone other than UTC: the watermark (UTC text) must not be read as Berlin time.
    clickhouse.sql(f"CREATE TABLE ev (id Int64, at {at_type}, v String) ENGINE = MergeTree ORDER BY id", chsrc)
    clickhouse.sql(f"INSERT INTO ev SELECT number, toDateTime64('2024-01-01 00:00:00', 3, 'UTC') + {step}(number), "
                   "toString(number) FROM numbers(1000)", chsrc)
    src, dst = clickhouse.url(chsrc), clickhouse.url(ch_db)
    assert transfer(src, dst, "ev", mode="replace", cursor="at", parallel=4)[0] == 1000
    clickhouse.sql(f"INSERT INTO ev SELECT 1000 + number, toDateTime64('2024-01-01 01:00:00', 3, 'UTC') + "
                   f"{step}(number), 'new' FROM numbers(500)", chsrc)
    clickhouse.reset()
    assert transfer(src, dst, "ev", mode="append", cursor="at", parallel=4)[0] == 500
    watermark = one(clickhouse, ch_db, "SELECT toString(max(at)) FROM ev WHERE v != 'new'")
    spans = spans_run(clickhouse)
    filt = f"`at` > toDateTime64('{watermark}', 6, 'UTC')"
    assert len(spans) > 1 and all(w.endswith(filt) for w in spans), spans
    bounds = [e["sql"] for e in clickhouse.log() if "min(`id`)" in (e.get("sql") or "")]
    assert bounds and all(f"WHERE true AND {filt}" in b for b in bounds)
    assert one(clickhouse, ch_db, "SELECT count(), countIf(v = 'new'), min(id) FROM ev WHERE v = 'new'") == \
        "500\t500\t1000"
    assert one(clickhouse, ch_db, "SELECT count() FROM ev") == "1500"


def test_many_tables_each_split_by_its_own_engine(clickhouse, ch_db, chsrc):
    import _quarry

    tables = {"a_split": "MergeTree", "b_whole": "ReplacingMergeTree", "abquarry_x": "MergeTree",
              "c_split": "MergeTree"}
    for name, engine in tables.items():
        clickhouse.sql(f"CREATE TABLE {name} (id Int64, v String) ENGINE = {engine} ORDER BY id", chsrc)
        # Large enough for the call to grant each table several lanes.
        clickhouse.sql(f"INSERT INTO {name} SELECT number, toString(number) FROM numbers(100000)", chsrc)
    # The engine's own tables are not listed.
    clickhouse.sql("CREATE TABLE _quarry_state (x Int64) ENGINE = MergeTree ORDER BY x", chsrc)
    clickhouse.sql("CREATE TABLE t_0abc__quarry_staging (x Int64) ENGINE = MergeTree ORDER BY x", chsrc)
    clickhouse.sql("CREATE TABLE mem (x Int64) ENGINE = Memory", chsrc)
    clickhouse.reset()
    _ms, _budget, results = _quarry.transfer_many(clickhouse.url(chsrc), clickhouse.url(ch_db), schema=chsrc,
                                                  parallel=4)
    assert sorted((r[0], r[1], r[4]) for r in results) == sorted((n, 100000, None) for n in tables)
    for name in tables:
        assert one(clickhouse, ch_db, f"SELECT count(), sum(id) FROM {name}") == "100000\t4999950000"
    per_table = {}
    for e in clickhouse.log():
        sql = e.get("sql") or ""
        if sql.endswith(" FORMAT RowBinary") and sql.startswith("SELECT "):
            table = sql.split(" FROM ", 1)[1].split(" WHERE ", 1)[0]
            per_table.setdefault(table, []).append(sql)
    counts = {t.rsplit(".", 1)[1].strip("`"): len(s) for t, s in per_table.items()}
    assert counts["b_whole"] == 1
    assert all(counts[n] > 1 for n in ("a_split", "abquarry_x", "c_split")), counts
    assert set(counts) == set(tables)


def test_a_schema_other_than_the_urls_database(clickhouse, ch_db, chsrc):
    import _quarry

    clickhouse.sql("CREATE TABLE t (id Int64, v String) ENGINE = MergeTree ORDER BY id", chsrc)
    clickhouse.sql("INSERT INTO t SELECT number, 'x' FROM numbers(10)", chsrc)
    # The URL names the destination's database; the tables come from the schema's.
    _ms, _budget, results = _quarry.transfer_many(clickhouse.url(ch_db), clickhouse.url(ch_db), schema=chsrc)
    assert [(r[0], r[1], r[4]) for r in results] == [(f"{chsrc}.t", 10, None)]
    assert one(clickhouse, ch_db, "SELECT count() FROM t") == "10"


HOSTILE = "x\\` WHERE 0 UNION ALL SELECT 42 -- it's\t FROM "


def test_hostile_names_are_quoted_never_injected(clickhouse, ch_db, chsrc):
    col = "c` FROM x\\ 'q\t"
    clickhouse.sql(f"CREATE TABLE {ch_ident(HOSTILE)} (id Int64, {ch_ident(col)} Nullable(String)) "
                   "ENGINE = MergeTree ORDER BY id", chsrc)
    clickhouse.sql(f"INSERT INTO {ch_ident(HOSTILE)} SELECT number, if(number = 1, NULL, 'v''\\\\') "
                   "FROM numbers(50)", chsrc)
    rows, _, _ = transfer(clickhouse.url(chsrc), clickhouse.url(ch_db), HOSTILE, mode="replace", parallel=4)
    assert rows == 50
    assert one(clickhouse, ch_db, f"SELECT count(), countIf(isNull({ch_ident(col)})), "
                                  f"countIf({ch_ident(col)} = 'v\\'\\\\') FROM {ch_ident(HOSTILE)}") == "50\t1\t49"
    assert one(clickhouse, ch_db, f"SELECT name FROM system.columns WHERE database = currentDatabase() AND "
                                  f"table = '{ch_str(HOSTILE)}' AND position = 2") == col


# ---- refusals and aborted reads: the destination stays as it was -------------

@pytest.mark.parametrize("setup,table,options,kind,message", [
    (None, "nope", {}, "ValueError", "clickhouse: table {db}.nope not found (or has no columns)"),
    ("(id Int64, f Float64) ENGINE = MergeTree ORDER BY id", "t", {"mode": "append", "cursor": "f"},
     "ValueError", "clickhouse: Float64 is not usable as an incremental cursor"),
    ("(id Int64, u UUID) ENGINE = MergeTree ORDER BY id", "t", {"mode": "append", "cursor": "u"},
     "ValueError", "clickhouse: UUID is not usable as an incremental cursor"),
])
def test_refusals(clickhouse, ch_db, chsrc, setup, table, options, kind, message):
    if setup:
        clickhouse.sql(f"CREATE TABLE {table} {setup}", chsrc)
        clickhouse.sql(f"INSERT INTO {table} (id) VALUES (1)", chsrc)
    with pytest.raises(Exception) as err:
        transfer(clickhouse.url(chsrc), clickhouse.url(ch_db), table, **{"mode": "replace", **options})
    assert type(err.value).__name__ == kind
    assert message.format(db=chsrc) in str(err.value)


def test_a_listed_table_that_is_missing_is_named(clickhouse, ch_db, chsrc):
    import _quarry

    clickhouse.sql("CREATE TABLE t (id Int64) ENGINE = MergeTree ORDER BY id", chsrc)
    with pytest.raises(Exception) as err:
        _quarry.transfer_many(clickhouse.url(chsrc), clickhouse.url(ch_db), tables=["t", "missing"])
    assert f"clickhouse: table missing not found in {chsrc}" in str(err.value)


@pytest.mark.parametrize("drop,message", [
    (5, "clickhouse: span ended mid-row with 3 trailing bytes — the server aborted the query after sending a 200 "
        "(tail: \""),
    (8, "clickhouse: span returned 99 rows, count() says 100 — refusing to swap a short read in"),
])
def test_a_stream_cut_short_fails_and_publishes_nothing(clickhouse, ch_db, chsrc, drop, message):
    # No sorting key: one span of 100 rows of 8 bytes.
    clickhouse.sql("CREATE TABLE t (id Int64) ENGINE = MergeTree ORDER BY tuple()", chsrc)
    clickhouse.sql("INSERT INTO t SELECT number FROM numbers(100)", chsrc)
    src, dst = clickhouse.url(chsrc), clickhouse.url(ch_db)
    clickhouse.sql("CREATE TABLE t (id Int64) ENGINE = MergeTree ORDER BY id", ch_db)
    clickhouse.sql("INSERT INTO t VALUES (7)", ch_db)
    clickhouse.fault("short_answer", match="SELECT `id` FROM", drop=drop)
    with pytest.raises(Exception) as err:
        transfer(src, dst, "t", mode="replace")
    assert type(err.value).__name__ == "RuntimeError"
    assert message in str(err.value)
    assert one(clickhouse, ch_db, "SELECT groupArray(id) FROM t") == "[7]"
    assert one(clickhouse, ch_db, "SELECT groupArray(name) FROM system.tables WHERE database = currentDatabase() "
                                  "AND name LIKE '%quarry%' AND name != '_quarry_state'") == "[]"
