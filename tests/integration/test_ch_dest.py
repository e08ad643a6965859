"""PostgreSQL and MariaDB into the local ClickHouse peer: every type at its
edges, carried exactly or refused; the replace paths, the append checks and
watermarks, the peer guard and the failures on the way. Every result is read
back with the peer's own SQL."""
from __future__ import annotations

import math

import pytest

from support.clickhouse import ch_ident
from support.fixtures_ch import ch_table_rows

PG_DB = "ch_src"
MY_DB = "ch_src_my"


@pytest.fixture
def pgsrc(pg):
    pg.create_database(PG_DB)
    return pg


@pytest.fixture
def mysrc(mariadb):
    mariadb.execute(f"DROP DATABASE IF EXISTS {MY_DB}", db=None)
    mariadb.execute(f"CREATE DATABASE {MY_DB}", db=None)
    return mariadb


def pg_exec(pg, sql: str, params=None):
    return pg.execute(sql, params, db=PG_DB)


def transfer(src_url: str, dst_url: str, table: str, **kw):
    import _quarry

    return _quarry.transfer(src_url, dst_url, table, **kw)


def same(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def assert_rows_equal(got: list[tuple], want: list[tuple]):
    got = sorted(got, key=lambda r: r[0])
    want = sorted(want, key=lambda r: r[0])
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert len(g) == len(w)
        for i, (x, y) in enumerate(zip(g, w)):
            assert same(x, y), (g[0], i, x, y)


# ---- every type at its edges ------------------------------------------------

PG_EDGES = """
CREATE TABLE edges (
  id int8 PRIMARY KEY, i2 int2, i4 int4, i8 int8, n38 numeric(38,10), n9 numeric(9,2), n76 numeric(60,20),
  f4 float4, f8 float8, b bool, t text, vc varchar(10), j json, jb jsonb, u uuid, d date, ts timestamp,
  tz timestamptz)
"""
PG_EDGE_ROWS = [
    "(1, -32768, -2147483648, -9223372036854775808, -9999999999999999999999999999.9999999999, -9999999.99, "
    "'-123456789012345678.12345678901234567890', '-3.4028235e38', '-1.7976931348623157e308', "
    "false, '', '', '{}', '{}', '00000000-0000-0000-0000-000000000000', '0001-01-01', '0001-01-01 00:00:00', "
    "'0001-01-01 00:00:00+00')",
    "(2, 32767, 2147483647, 9223372036854775807, 9999999999999999999999999999.9999999999, 9999999.99, "
    "'123456789012345678.12345678901234567890', '3.4028235e38', '1.7976931348623157e308', "
    "true, E'tab\\there\\nline\\\\back é ✓ 😀 ''q\" `b`', 'é✓😀', '{\"a\": [1, 2.50, \"x\\\\ny\"]}', "
    "'{\"b\": {\"c\": null}, \"a\": 1}', 'ffffffff-ffff-ffff-ffff-ffffffffffff', '9999-12-31', "
    "'9999-12-31 23:59:59.999999', '9999-12-31 23:59:59.999999+00')",
    "(3, 0, 0, 0, 0.0000000001, 0.01, '0.00000000000000000001', '1.4e-45', '5e-324', true, E'\\\\N', 'x', "
    "'null', '[]', '01234567-89ab-cdef-0123-456789abcdef', '1970-01-01', '1970-01-01 00:00:00.000001', "
    "'1969-12-31 23:59:59.999999+00')",
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, 'NaN', 'Infinity', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL)",
    "(5, 1, 1, 1, 1, 1, 1, '-Infinity', '-0', NULL, NULL, NULL, NULL, NULL, NULL, '2024-02-29', "
    "'2024-02-29 12:34:56.5', '2024-02-29 12:34:56.5+05:30')",
]
PG_EDGE_SELECT = ("SELECT id, i2, i4, i8, n38, n9, n76, f4::float8, f8, b, t, vc, j::text, jb::text, u, d, ts, tz "
                  "FROM edges")


# numeric(60,20) has no RowBinary form: with it the table takes the PG text lane.
@pytest.mark.parametrize("lane,parallel", [("RowBinary", 1), ("RowBinary", 4), ("PG text", 4)])
def test_pg_every_type_at_its_edges_replace_then_append(pgsrc, clickhouse, ch_db, lane, parallel):
    pg_exec(pgsrc, "DROP TABLE IF EXISTS edges")
    pg_exec(pgsrc, PG_EDGES)
    if lane == "RowBinary":
        pg_exec(pgsrc, "ALTER TABLE edges ALTER COLUMN n76 TYPE numeric(38,20)")
    pg_exec(pgsrc, "INSERT INTO edges VALUES " + ", ".join(PG_EDGE_ROWS[:3]))
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)

    rows, _, _ = transfer(src, dst, "edges", mode="replace", parallel=parallel)
    assert rows == 3
    assert_rows_equal(ch_table_rows(clickhouse, ch_db, "edges"), pg_exec(pgsrc, PG_EDGE_SELECT))
    # Float32 holds the float4 value itself, not a widened neighbour.
    assert clickhouse.sql("SELECT toString(f4) FROM edges WHERE id = 2", ch_db).strip() == "3.4028235e38"

    pg_exec(pgsrc, "INSERT INTO edges VALUES " + ", ".join(PG_EDGE_ROWS[3:]))
    rows, _, _ = transfer(src, dst, "edges", mode="append", parallel=parallel)
    assert rows == 2
    assert_rows_equal(ch_table_rows(clickhouse, ch_db, "edges"), pg_exec(pgsrc, PG_EDGE_SELECT))
    state = clickhouse.sql("SELECT cursor_col, watermark, mode, last_rows FROM _quarry_state FINAL "
                           "WHERE dest_table = 'edges' FORMAT TabSeparated", ch_db)
    assert state == "id\t5\tappend\t2\n"
    n76 = "Decimal(60, 20)" if lane == "PG text" else "Decimal(38, 20)"
    types = clickhouse.sql("SELECT name, type FROM system.columns WHERE database = currentDatabase() AND "
                           "table = 'edges' ORDER BY position FORMAT TabSeparatedRaw", ch_db)
    assert types.splitlines() == [
        "id\tInt64", "i2\tNullable(Int16)", "i4\tNullable(Int32)", "i8\tNullable(Int64)",
        "n38\tNullable(Decimal(38, 10))", "n9\tNullable(Decimal(9, 2))", f"n76\tNullable({n76})",
        "f4\tNullable(Float32)", "f8\tNullable(Float64)", "b\tNullable(UInt8)", "t\tNullable(String)",
        "vc\tNullable(String)", "j\tNullable(String)", "jb\tNullable(String)", "u\tNullable(UUID)",
        "d\tNullable(Date32)", "ts\tNullable(DateTime64(6))", "tz\tNullable(DateTime64(6, 'UTC'))"]


# Values ClickHouse cannot hold exactly fail the run, naming the column and
# what to do; nothing is left at the destination.
PG_UNHELD = [
    ("date", "'10000-01-01'", "a date before year 1 or after year 9999 has no ClickHouse value"),
    ("date", "'0044-03-15 BC'", "a date before year 1 or after year 9999 has no ClickHouse value"),
    ("date", "'infinity'", "date 'infinity' has no ClickHouse Date32 value"),
    ("timestamp", "'10000-01-01 00:00:00'", "a timestamp before year 1 or after year 9999 has no ClickHouse value"),
    ("timestamptz", "'-infinity'", "timestamp 'infinity' has no ClickHouse DateTime64 value"),
    ("numeric(10,2)", "'NaN'", "malformed numeric NaN field"),
]


@pytest.mark.parametrize("pg_type,literal,text", PG_UNHELD)
@pytest.mark.parametrize("lane", ["RowBinary", "PG text"])
def test_pg_values_clickhouse_cannot_hold_fail(pgsrc, clickhouse, ch_db, pg_type, literal, text, lane):
    pg_exec(pgsrc, "DROP TABLE IF EXISTS odd")
    extra = ", tags text[]" if lane == "PG text" else ""
    pg_exec(pgsrc, f"CREATE TABLE odd (id int8 PRIMARY KEY, v {pg_type}{extra})")
    pg_exec(pgsrc, f"INSERT INTO odd (id, v) VALUES (1, {literal})")
    with pytest.raises(RuntimeError) as caught:
        transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "odd", mode="replace")
    message = str(caught.value)
    print(message)
    if lane == "RowBinary":
        assert message.startswith("transfer: column v: ") and text in message
    else:
        assert "name: v" in message
    assert clickhouse.sql("SELECT name FROM system.tables WHERE database = currentDatabase() AND name != "
                          "'_quarry_state'", ch_db) == ""


# What a server from 22.8 to 26.x answers the range question with: 1900-01-01 to 2299-12-31.
OLDER_RANGE = "-25567\t120529\t-25567\t120529\n"


@pytest.mark.parametrize("lane", ["RowBinary", "PG text"])
@pytest.mark.parametrize("column, value, day, kind", [
    ("d", "'2300-01-01'", "2300-01-01", "Date32"),
    ("d", "'1899-12-31'", "1899-12-31", "Date32"),
    ("ts", "'1899-12-31 23:59:59.999999'", "1899-12-31", "DateTime64"),
    ("tz", "'2300-01-01 00:00:00+00'", "2300-01-01", "DateTime64"),
])
def test_a_date_outside_an_older_servers_range_is_refused(pgsrc, clickhouse, ch_db, lane, column, value, day, kind):
    """An older server holds Date32 and DateTime64 from 1900 to 2299 only, and would store another date for a
    value past them: the run fails naming the table and column, and leaves the destination as it was. The
    same values into the peer's own range (years 1 to 9999) arrive as they are."""
    extra = ", tags text[]" if lane == "PG text" else ""
    pg_exec(pgsrc, "DROP TABLE IF EXISTS ranged")
    pg_exec(pgsrc, f"CREATE TABLE ranged (id int8 PRIMARY KEY, d date, ts timestamp, tz timestamptz{extra})")
    pg_exec(pgsrc, "INSERT INTO ranged (id, d, ts, tz) VALUES (1, '2299-12-31', '1900-01-01 00:00:00', "
                   "'2299-12-31 23:59:59.999999+00')")
    pg_exec(pgsrc, f"INSERT INTO ranged (id, {column}) VALUES (2, {value})")
    clickhouse.fault("status", count=5, match="SELECT toInt32(toDate32('0001-01-01'))", status=200, body=OLDER_RANGE)
    with pytest.raises(RuntimeError) as caught:
        transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "ranged", mode="replace")
    assert (f"ranged.{column}: the value {day} is outside what this ClickHouse server holds in {kind} (1900-01-01 "
            "to 2299-12-31") in str(caught.value)
    assert ch_tables(clickhouse, ch_db) == []
    clickhouse.reset()
    assert transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "ranged", mode="replace")[0] == 2
    got = ch_one(clickhouse, ch_db, f"SELECT toString({ch_ident(column)}) FROM ranged WHERE id = 2")
    assert got.startswith(day)


MY_EDGES = """
CREATE TABLE edges (
  id BIGINT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED, mi MEDIUMINT,
  i INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, y YEAR, f FLOAT, d DOUBLE, n38 DECIMAL(38,10),
  n65 DECIMAL(65,30), dt DATE, dtm DATETIME(6), ts TIMESTAMP(6) NULL, c CHAR(3), v VARCHAR(20), t TEXT,
  e ENUM('a','b c'), s SET('x','y'), tm TIME(6), j JSON, bn BINARY(2), vb VARBINARY(4), bl BLOB, bt BIT(8))
"""
MY_EDGE_ROWS = [
    "(1, -128, 0, -32768, 0, -8388608, -2147483648, 0, -9223372036854775808, 0, 1901, -3.40282e38, "
    "-1.7976931348623157e308, -9999999999999999999999999999.9999999999, "
    "-99999999999999999999999999999999999.999999999999999999999999999999, '1000-01-01', "
    "'1000-01-01 00:00:00.000000', '1970-01-01 00:00:01.000000', '', '', '', 'a', '', '-838:59:59.000000', "
    "'{}', x'0000', x'', x'', b'0')",
    "(2, 127, 255, 32767, 65535, 8388607, 2147483647, 4294967295, 9223372036854775807, 18446744073709551615, "
    "2155, 3.40282e38, 1.7976931348623157e308, 9999999999999999999999999999.9999999999, "
    "99999999999999999999999999999999999.999999999999999999999999999999, '9999-12-31', "
    "'9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', 'é✓😀', 'tab\\there\\nnl', "
    "'back\\\\slash \\'q\\' é ✓ 😀', 'b c', 'x,y', '838:59:59.000000', '{\"a\": [1, \"x\\\\ny\"]}', x'00ff', "
    "x'ff00ff00', x'000102', b'11111111')",
    "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
]
# MariaDB's own renderings of what the destination holds as text, and the
# instants of TIMESTAMP in UTC.
MY_EDGE_SELECT = (
    "SELECT id, ti, tu, si, su, mi, i, iu, bi, bu, y, CAST(f AS DOUBLE), d, n38, CAST(n65 AS CHAR), dt, dtm, "
    "CONVERT_TZ(ts, @@session.time_zone, '+00:00'), c, v, t, e, s, CAST(tm AS CHAR), j, bn, vb, bl, bt FROM edges")


def test_my_every_type_at_its_edges_replace_then_append(mysrc, clickhouse, ch_db):
    import datetime as dt

    mysrc.execute(MY_EDGES, db=MY_DB)
    mysrc.execute("INSERT INTO edges VALUES " + ", ".join(MY_EDGE_ROWS[:2]), db=MY_DB)
    src, dst = mysrc.url(db=MY_DB), clickhouse.url(ch_db)

    def want():
        rows = []
        for r in mysrc.execute(MY_EDGE_SELECT, db=MY_DB):
            r = list(r)
            if r[17] is not None:
                r[17] = r[17].replace(tzinfo=dt.timezone.utc)
            rows.append(tuple(r))
        return rows

    def got():
        rows = []
        for r in ch_table_rows(clickhouse, ch_db, "edges", decode=False):
            # Text columns back to text; the binary ones (from bn on) stay bytes.
            rows.append(tuple(v.decode() if isinstance(v, bytes) and i < 25 else v for i, v in enumerate(r)))
        return rows

    assert transfer(src, dst, "edges", mode="replace", parallel=2)[0] == 2
    assert_rows_equal(got(), want())
    mysrc.execute("INSERT INTO edges VALUES " + MY_EDGE_ROWS[2], db=MY_DB)
    assert transfer(src, dst, "edges", mode="append")[0] == 1
    assert_rows_equal(got(), want())
    assert clickhouse.sql("SELECT watermark FROM _quarry_state FINAL WHERE dest_table = 'edges'", ch_db) == "3\n"
    types = clickhouse.sql("SELECT type FROM system.columns WHERE database = currentDatabase() AND "
                           "table = 'edges' ORDER BY position FORMAT TabSeparatedRaw", ch_db).split("\n")
    assert types[:16] == [
        "Int64", "Nullable(Int8)", "Nullable(UInt8)", "Nullable(Int16)", "Nullable(UInt16)", "Nullable(Int32)",
        "Nullable(Int32)", "Nullable(UInt32)", "Nullable(Int64)", "Nullable(UInt64)", "Nullable(UInt16)",
        "Nullable(Float32)", "Nullable(Float64)", "Nullable(Decimal(38, 10))", "Nullable(String)",
        "Nullable(Date32)"]


# ---- helpers over one PostgreSQL source table t ------------------------------

def pg_table(pg, ddl: str, rows: str | None = None, name: str = "t"):
    pg_exec(pg, f'DROP TABLE IF EXISTS "{name}"')
    pg_exec(pg, ddl)
    if rows:
        pg_exec(pg, f'INSERT INTO "{name}" VALUES {rows}')


def ch_tables(clickhouse, db: str) -> list[str]:
    text = clickhouse.sql("SELECT name FROM system.tables WHERE database = currentDatabase() ORDER BY name "
                          "FORMAT TabSeparatedRaw", db)
    return [n for n in text.split("\n") if n]


def ch_one(clickhouse, db: str, sql: str) -> str:
    return clickhouse.sql(sql + " FORMAT TabSeparatedRaw", db).rstrip("\n")


# ---- the refusals before anything is created ---------------------------------

_SRC_T = "CREATE TABLE t (id int8 PRIMARY KEY, v int8, at timestamp)"
_ROWS_T = "(1, 10, '2024-01-01 00:00:00'), (2, 20, '2024-01-02 00:00:00')"
REFUSALS = [
    # (destination table DDL or None, source DDL, mode, options, message)
    ("CREATE TABLE t (v Int64, id Int64, at DateTime64(6)) ENGINE = MergeTree ORDER BY id", _SRC_T, "append", {},
     'destination columns ["v", "id", "at"] don\'t match the source ["id", "v", "at"] — run once with '
     "mode='replace' to realign the schema"),
    ("CREATE TABLE t (id Int64, v Int64, at DateTime64(6, 'Europe/Paris')) ENGINE = MergeTree ORDER BY id", _SRC_T,
     "append", {"cursor": "at"},
     "destination cursor column at is DateTime64(6, 'Europe/Paris') — a non-UTC column timezone renders the "
     "watermark as local time and silently skips or duplicates rows; declare it DateTime64(6) or DateTime64(6, "
     "'UTC')"),
    ("CREATE TABLE t (id Int64, v Int64, at DateTime64(6)) ENGINE = MergeTree ORDER BY id", _SRC_T, "append",
     {"engine": "ReplacingMergeTree"},
     "destination `t` already exists with engine MergeTree, but engine='ReplacingMergeTree' was requested — drop "
     "the table, or omit engine to append into it as-is"),
    ("CREATE TABLE t (id Int64, v Int64, at DateTime64(6)) ENGINE = ReplacingMergeTree(v) ORDER BY id", _SRC_T,
     "append", {"engine": "ReplacingMergeTree(id)"},
     'destination `t` exists with engine {engine_full}, whose column arguments {"v"} differ from the requested {"id"} — drop the table, or omit engine to append into it '
     "as-is"),
    ("CREATE TABLE t (id Int64, v Int64, at DateTime64(6)) ENGINE = MergeTree ORDER BY (id, v)", _SRC_T, "append",
     {"order_by": "v, id"},
     "destination `t` exists with ORDER BY (id, v), but order_by='v, id' was requested — the sorting key of an "
     "existing table can't be changed; drop the table, or omit order_by to append into it as-is"),
    ("CREATE TABLE t (id Int64, v Int64, at DateTime64(6)) ENGINE = SummingMergeTree ORDER BY v", _SRC_T, "append",
     {},
     "append into `t` (engine SummingMergeTree): the cursor column id is not part of ORDER BY (v), so background "
     "merges can rewrite it and poison the incremental watermark — add it to the sorting key or use mode='replace'"),
    ("CREATE TABLE t (id Int64, v Int64, at DateTime64(6)) ENGINE = MergeTree PARTITION BY v ORDER BY id", _SRC_T,
     "append", {},
     "destination `t` has PARTITION BY (v) — append attaches a single unpartitioned part; drop the partition key "
     "or run with mode='replace'"),
    (None, _SRC_T, "replace", {"engine": "ReplacingMergeTree(version)"},
     "engine references column 'version', which the source doesn't deliver — available: [\"id\", \"v\", \"at\"]"),
    ("CREATE TABLE t (id Int64, v Int32, at DateTime64(6)) ENGINE = MergeTree ORDER BY id", _SRC_T, "append", {},
     "destination column v is Int32 but this source delivers Int64 — align the destination type or run once with "
     "mode='replace'"),
    # An interval has no RowBinary form: the naive timestamp takes the text lane.
    ("CREATE TABLE t (id Int64, at DateTime64(6, 'Asia/Tokyo'), span String) ENGINE = MergeTree ORDER BY id",
     "CREATE TABLE t (id int8 PRIMARY KEY, at timestamp, span interval)", "append", {"cursor": "id"},
     "destination column at is DateTime64(6, 'Asia/Tokyo'): this transfer uses the text lane, which would parse "
     "naive timestamps in that timezone and shift every value — declare the column DateTime64(6) or "
     "DateTime64(6, 'UTC')"),
    (None, "CREATE TABLE t (id int8 PRIMARY KEY, amount numeric)", "replace", {},
     "table t, column amount: numeric has no exact ClickHouse type (Float64 would round its values) — declare a "
     "precision and scale at the source (numeric(p,s) with p up to 76), or cast it in a source view to such a "
     "numeric or to text"),
    (None, _SRC_T, "merge", {},
     "merge is not supported for ClickHouse destinations yet — use append, or replace with a ReplacingMergeTree "
     "downstream"),
]


@pytest.mark.parametrize("dest_ddl,src_ddl,mode,options,message", REFUSALS,
                         ids=[f"{i}-{r[2]}" for i, r in enumerate(REFUSALS)])
def test_refusals_leave_the_destination_as_it_was(pgsrc, clickhouse, ch_db, dest_ddl, src_ddl, mode, options,
                                                   message):
    pg_table(pgsrc, src_ddl)
    pg_exec(pgsrc, "INSERT INTO t (id) VALUES (1), (2)")
    if dest_ddl:
        clickhouse.sql(dest_ddl, ch_db)
        clickhouse.sql("INSERT INTO t (id) VALUES (7)", ch_db)
    before = ch_tables(clickhouse, ch_db)
    with pytest.raises(ValueError) as caught:
        transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "t", mode=mode, **options)
    if "{engine_full}" in message:
        message = message.replace("{engine_full}", ch_one(
            clickhouse, ch_db, "SELECT engine_full FROM system.tables WHERE database = currentDatabase() AND name = 't'"))
    assert str(caught.value) == message
    after = [n for n in ch_tables(clickhouse, ch_db) if n != "_quarry_state"]
    assert after == [n for n in before if n != "_quarry_state"]
    if dest_ddl:
        assert ch_one(clickhouse, ch_db, "SELECT groupArray(id) FROM t") == "[7]"


def test_hostile_names_are_quoted_never_injected(pgsrc, clickhouse, ch_db):
    name = "we'ird\\ `tab`_le é"
    cols = ['i\'d', 'a\\b', 'x`y', 'sp ace', 'dot.ted', 'ünï']
    pg_exec(pgsrc, f'DROP TABLE IF EXISTS "{name}"')
    pg_exec(pgsrc, f'CREATE TABLE "{name}" (' + ", ".join(f'"{c}" int8' for c in cols) + ")")
    pg_exec(pgsrc, f'INSERT INTO "{name}" VALUES (1, 2, 3, 4, 5, 6)')
    # The part before a dot names the database, which the URL gives.
    rows, _, _ = transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), name, mode="replace",
                          dest_table="elsewhere." + name)
    assert rows == 1
    assert "we'ird\\ `tab`_le é" in ch_tables(clickhouse, ch_db)
    assert ch_table_rows(clickhouse, ch_db, "we'ird\\ `tab`_le é") == [(1, 2, 3, 4, 5, 6)]
    got = ch_one(clickhouse, ch_db, "SELECT groupArray(name) FROM system.columns WHERE database = currentDatabase() "
                                    "AND table = 'we\\'ird\\\\ `tab`_le é'")
    assert got == "['i\\'d','a\\\\b','x`y','sp ace','dot.ted','ünï']"


def test_a_database_name_escaped_in_the_url_is_reached(pgsrc, clickhouse, ch_db):
    from urllib.parse import quote

    db = ch_db + " é/%?#"
    clickhouse.create_database(db)
    try:
        pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, v text)", "(1, 'a')")
        url = clickhouse.url(ch_db).rsplit("/", 1)[0] + "/" + quote(db, safe="")
        assert transfer(pgsrc.url(db=PG_DB), url, "t", mode="replace")[0] == 1
        assert ch_table_rows(clickhouse, db, "t") == [(1, "a")]
    finally:
        clickhouse.sql(f"DROP DATABASE IF EXISTS {ch_ident(db)} SYNC", "default")


# ---- the three replace paths ---------------------------------------------------

def _log_sql(clickhouse, prefix: str) -> list[str]:
    return [e["sql"] for e in clickhouse.log() if (e.get("sql") or "").startswith(prefix)]


def test_replace_paths(pgsrc, clickhouse, ch_db):
    pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, v text)", "(1, 'a'), (2, 'b')")
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    engine_of = lambda name: ch_one(clickhouse, ch_db, "SELECT engine_full FROM system.tables WHERE database = "
                                                       f"currentDatabase() AND name = '{name}'")

    # No engine, no table: created from the staging table's structure, then exchanged.
    assert transfer(src, dst, "t", mode="replace")[0] == 2
    assert engine_of("t").startswith("MergeTree ORDER BY id")
    assert len(_log_sql(clickhouse, "CREATE TABLE IF NOT EXISTS `t` AS `t_")) == 1
    assert len(_log_sql(clickhouse, "EXCHANGE TABLES `t_")) == 1
    assert ch_table_rows(clickhouse, ch_db, "t") == [(1, "a"), (2, "b")]

    # An empty source keeps the rows the table has.
    pg_exec(pgsrc, "DELETE FROM t")
    assert transfer(src, dst, "t", mode="replace")[0] == 0
    assert sorted(ch_table_rows(clickhouse, ch_db, "t")) == [(1, "a"), (2, "b")]
    pg_exec(pgsrc, "INSERT INTO t VALUES (3, 'c'), (4, NULL)")

    # An engine into an existing table: staged into the run's __quarry_new, exchanged with the final table.
    clickhouse.reset()
    assert transfer(src, dst, "t", mode="replace", engine="ReplacingMergeTree(_quarry_ver)")[0] == 2
    assert engine_of("t").startswith("ReplacingMergeTree(_quarry_ver) ORDER BY id")
    assert len(_log_sql(clickhouse, "EXCHANGE TABLES `t_")) == 1
    assert any("__quarry_new" in s for s in _log_sql(clickhouse, "EXCHANGE TABLES"))
    assert ch_table_rows(clickhouse, ch_db, "t") == [(3, "c", 0), (4, None, 0)]
    assert [n for n in ch_tables(clickhouse, ch_db) if n != "_quarry_state"] == ["t"]

    # An engine, no table: created with the engine, the staged parts attached.
    clickhouse.sql("DROP TABLE t", ch_db)
    pg_exec(pgsrc, "UPDATE t SET v = 'd' WHERE id = 4")
    clickhouse.reset()
    assert transfer(src, dst, "t", mode="replace", engine="ReplacingMergeTree", order_by="id, v")[0] == 2
    assert engine_of("t").startswith("ReplacingMergeTree ORDER BY (id, v)")
    assert _log_sql(clickhouse, "EXCHANGE TABLES") == []
    assert len(_log_sql(clickhouse, "ALTER TABLE `t` ATTACH PARTITION ID 'all' FROM `t_")) == 1
    types = ch_one(clickhouse, ch_db, "SELECT groupArray(type) FROM system.columns WHERE database = "
                                      "currentDatabase() AND table = 't'")
    # order_by's columns are kept out of Nullable.
    assert types == "['Int64','String']"
    assert [n for n in ch_tables(clickhouse, ch_db) if n != "_quarry_state"] == ["t"]


# ---- where an append resumes --------------------------------------------------

def _seed(clickhouse, db, ids: range, state: tuple | None, cursor_type: str = "Int64"):
    """The destination table t with `ids`, and `state` as its only state row (source, cursor, watermark, mode)."""
    clickhouse.sql("DROP TABLE IF EXISTS t", db)
    clickhouse.sql(f"CREATE TABLE t (id {cursor_type}, v Nullable(String)) ENGINE = MergeTree ORDER BY id", db)
    if len(ids):
        clickhouse.sql(f"INSERT INTO t SELECT number, NULL FROM numbers({ids.start}, {len(ids)})", db)
    clickhouse.sql("TRUNCATE TABLE _quarry_state", db)
    if state:
        source, cursor, wm, mode = state
        clickhouse.sql("INSERT INTO _quarry_state (dest_table, source_id, cursor_col, watermark, mode, last_rows) "
                       f"VALUES ('t', '{source}', '{cursor}', '{wm}', '{mode}', 1)", db)


def test_append_resumes_from_the_larger_watermark_or_refuses(pgsrc, clickhouse, ch_db):
    pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, v text)")
    pg_exec(pgsrc, "INSERT INTO t SELECT g, NULL FROM generate_series(1, 1000) g")
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    # The first append creates the table and the state row, whose source identity the rows below reuse.
    assert transfer(src, dst, "t", mode="append")[0] == 1000
    source = ch_one(clickhouse, ch_db, "SELECT source_id FROM _quarry_state FINAL WHERE dest_table = 't'")
    assert ch_one(clickhouse, ch_db, "SELECT watermark, mode FROM _quarry_state FINAL") == "1000\tappend"

    cases = [
        # (rows in the destination, state row, rows the append moves or the refusal)
        (range(1, 251), (source, "id", "100", "append"), 750),    # the data's 250 beats the stored 100
        (range(1, 251), (source, "id", "900", "append"), 100),    # the stored 900 beats the data's 250
        (range(1, 251), (source, "id", "99", "append"), 750),     # compared as integers, not texts
        (range(1, 251), None, 750),                                # no state row: the data's maximum
        (range(0, 0), (source, "id", "900", "append"), 1000),     # an empty table: the whole source
        (range(1, 251), ("elsewhere", "id", "10", "append"),
         f"destination t has state rows from other sources but none for '{source}' — a data-derived watermark "
         "would be wrong here. Run mode='replace' to rebuild, or seed a state row manually"),
        (range(1, 251), (source, "v", "10", "append"), "cursor"),
        (range(1, 251), (source, "_lsn", "10", "log_based"), "log"),
    ]
    for ids, state, want in cases:
        _seed(clickhouse, ch_db, ids, state)
        if isinstance(want, int):
            assert transfer(src, dst, "t", mode="append")[0] == want, (ids, state)
            assert ch_one(clickhouse, ch_db, "SELECT count(), uniqExact(id), max(id) FROM t") == \
                f"{len(ids) + want}\t{len(ids) + want}\t1000", (ids, state)
        else:
            with pytest.raises(ValueError) as caught:
                transfer(src, dst, "t", mode="append")
            assert want in str(caught.value), (state, str(caught.value))
            assert ch_one(clickhouse, ch_db, "SELECT count() FROM t") == str(len(ids))


def test_append_by_timestamp_compares_texts(pgsrc, clickhouse, ch_db):
    pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, at timestamp)",
             "(1, '2024-04-30 23:59:59'), (2, '2024-05-01 00:00:00'), (3, '2024-05-01 00:00:00.5')")
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    assert transfer(src, dst, "t", mode="append", cursor="at")[0] == 3
    assert ch_one(clickhouse, ch_db, "SELECT watermark FROM _quarry_state FINAL") == "2024-05-01 00:00:00.500000"
    clickhouse.sql("ALTER TABLE t DELETE WHERE id = 3 SETTINGS mutations_sync = 1", ch_db)
    clickhouse.sql("INSERT INTO _quarry_state (dest_table, source_id, cursor_col, watermark, mode, last_rows, "
                   "synced_at) SELECT dest_table, source_id, cursor_col, '2024-04-30 23:59:59', mode, 1, "
                   "now64(6) + 1 FROM _quarry_state FINAL", ch_db)
    pg_exec(pgsrc, "INSERT INTO t VALUES (4, '2024-05-02 00:00:00')")
    # The data's 2024-05-01 00:00:00 is larger than the stored text: rows 3 and 4 follow.
    assert transfer(src, dst, "t", mode="append", cursor="at")[0] == 2
    assert ch_one(clickhouse, ch_db, "SELECT groupArray(id) FROM (SELECT id FROM t ORDER BY id)") == "[1,2,3,4]"


# ---- failures on the way, and peers --------------------------------------------

def _working(clickhouse, db) -> list[str]:
    return [n for n in ch_tables(clickhouse, db) if "__quarry_" in n]


def _wait_for(pred, what: str, timeout: float = 30):
    import time

    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def _filled(pg, n: int, name: str = "t"):
    pg_table(pg, f'CREATE TABLE "{name}" (id int8 PRIMARY KEY, pad text)')
    pg_exec(pg, f"INSERT INTO \"{name}\" SELECT g, repeat('x', 200) FROM generate_series(1, {n}) g")


def test_a_lane_failing_mid_run_leaves_the_final_table_as_it_was(pgsrc, clickhouse, ch_db):
    _filled(pgsrc, 2000)
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    assert transfer(src, dst, "t", mode="replace")[0] == 2000
    _filled(pgsrc, 50000)
    clickhouse.fault("drop_body", only="insert", after=100000)
    with pytest.raises(RuntimeError):
        transfer(src, dst, "t", mode="replace", parallel=2)
    assert _working(clickhouse, ch_db) == []
    assert ch_one(clickhouse, ch_db, "SELECT count() FROM t") == "2000"


@pytest.mark.parametrize("mode", ["replace", "append"])
def test_a_lane_broken_off_after_whole_blocks_leaves_the_final_table_as_it_was(pgsrc, clickhouse, ch_db, mode):
    """The server keeps the blocks it wrote before a body broke off (blocks of 1,000 rows here): a lane whose
    source fails late leaves them in the staging table, which goes with the run."""
    pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, pad text, at timestamp)")
    pg_exec(pgsrc, "INSERT INTO t SELECT g, repeat('x', 50), '2024-01-01' FROM generate_series(1, 10) g")
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    assert transfer(src, dst, "t", mode="replace")[0] == 10
    pg_exec(pgsrc, "INSERT INTO t SELECT g, repeat('x', 50), CASE WHEN g = 60000 THEN timestamp 'infinity' ELSE "
                   "'2024-01-01' END FROM generate_series(11, 60000) g")
    clickhouse.fault("blocks", only="insert", rows=1000, count=4)
    with pytest.raises(RuntimeError) as caught:
        transfer(src, dst, "t", mode=mode, cursor="id")
    assert "column at: " in str(caught.value)
    assert [e for e in clickhouse.log() if e["status"] == "broken"]
    clickhouse.wait_idle()
    assert _working(clickhouse, ch_db) == []
    assert ch_one(clickhouse, ch_db, "SELECT count(), max(id) FROM t") == "10\t10"


def test_exchange_that_ran_then_504_is_a_failure_without_a_swap_back(pgsrc, clickhouse, ch_db):
    _filled(pgsrc, 10)
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    assert transfer(src, dst, "t", mode="replace")[0] == 10
    _filled(pgsrc, 30)
    clickhouse.reset()
    clickhouse.fault("ran_then", match="EXCHANGE TABLES", status="504")
    with pytest.raises(RuntimeError) as caught:
        transfer(src, dst, "t", mode="replace")
    assert "504" in str(caught.value)
    # Sent once: a second EXCHANGE would have swapped the old rows back.
    assert len(_log_sql(clickhouse, "EXCHANGE TABLES")) == 1
    assert ch_one(clickhouse, ch_db, "SELECT count() FROM t") == "30"
    assert _working(clickhouse, ch_db) == []


def test_two_concurrent_replaces_one_is_locked_out(pgsrc, clickhouse, ch_db):
    import threading

    import _quarry

    _filled(pgsrc, 3000)
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    clickhouse.fault("delay", only="insert", ms=200, count=4)
    outcome = []
    first = threading.Thread(target=lambda: outcome.append(transfer(src, dst, "t", mode="replace", parallel=1,
                                                                    chunk_bytes=65536)))
    first.start()
    try:
        _wait_for(lambda: any(n.endswith("__quarry_staging") for n in ch_tables(clickhouse, ch_db)), "staging")
        with pytest.raises(_quarry.LockedError):
            transfer(src, dst, "t", mode="replace")
    finally:
        first.join()
    assert outcome and outcome[0][0] == 3000
    assert ch_one(clickhouse, ch_db, "SELECT count() FROM t") == "3000"
    assert _working(clickhouse, ch_db) == []


KILLED_RUN = """
import sys
import _quarry
_quarry.transfer(sys.argv[1], sys.argv[2], "t", mode="replace", parallel=1, chunk_bytes=65536)
"""


def test_a_killed_run_leaves_the_final_table_and_names_its_leftover(pgsrc, clickhouse, ch_db, quarry_build_dir,
                                                                    tmp_path):
    import os
    import signal
    import subprocess
    import sys

    import _quarry

    _filled(pgsrc, 100)
    src, dst = pgsrc.url(db=PG_DB), clickhouse.url(ch_db)
    assert transfer(src, dst, "t", mode="replace")[0] == 100
    _filled(pgsrc, 5000)
    clickhouse.fault("delay", only="insert", ms=500, count=100)
    script = tmp_path / "run.py"
    script.write_text(KILLED_RUN)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(quarry_build_dir), *sys.path])}
    proc = subprocess.Popen([sys.executable, str(script), src, dst], env=env)
    try:
        # Mid-load: the staging table stands and the run has given back its
        # lock marker, which it does once the staging table marks the run.
        def loading() -> bool:
            working = _working(clickhouse, ch_db)
            return len(working) == 1 and working[0].endswith("__quarry_staging")

        _wait_for(loading, "staging without the lock marker")
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.wait()
    clickhouse.reset()
    assert ch_one(clickhouse, ch_db, "SELECT count() FROM t") == "100"
    leftover = _working(clickhouse, ch_db)
    assert len(leftover) == 1 and leftover[0].endswith("__quarry_staging")
    with pytest.raises(_quarry.LockedError) as refused:
        transfer(src, dst, "t", mode="replace")
    assert leftover[0] in str(refused.value)
    clickhouse.sql(f"DROP TABLE {ch_ident(leftover[0])}", ch_db)
    assert transfer(src, dst, "t", mode="replace")[0] == 5000
    assert ch_one(clickhouse, ch_db, "SELECT count() FROM t") == "5000"


def test_a_schema_of_tables_into_one_database(pgsrc, clickhouse, ch_db):
    import _quarry

    pg_exec(pgsrc, "DROP SCHEMA IF EXISTS many CASCADE")
    pg_exec(pgsrc, "CREATE SCHEMA many")
    sizes = {"a": 5000, "b": 1, "c": 0, "d": 300}
    for name, n in sizes.items():
        pg_exec(pgsrc, f"CREATE TABLE many.{name} (id int8 PRIMARY KEY, v text)")
        pg_exec(pgsrc, f"INSERT INTO many.{name} SELECT g, g::text FROM generate_series(1, {n}) g")
    _ms, _budget, results = _quarry.transfer_many(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), schema="many",
                                                  parallel=4)
    got = {r[0]: (r[1], r[4]) for r in results}
    assert got == {f"many.{n}": (k, None) for n, k in sizes.items()}
    for name, n in sizes.items():
        if n:
            assert ch_one(clickhouse, ch_db, f"SELECT count(), sum(id) FROM {name}") == f"{n}\t{n * (n + 1) // 2}"
    assert _working(clickhouse, ch_db) == []
    # One parsed connection for the call: every table's requests carry the same login.
    assert {e["user"] for e in clickhouse.log()} == {"quarry"}


# ---- on_cluster: the peer has no cluster, so the cluster lookup is answered
# by the peer's canned answer and the statements are checked as they go out.

_SHARDS = "SELECT uniqExact(shard_num) FROM system.clusters WHERE cluster = 'c1'"


@pytest.mark.parametrize("shards,engine,message", [
    (None, "ReplicatedMergeTree",
     "cluster 'c1' is not defined on this server — check on_cluster against system.clusters"),
    ("2", "ReplicatedMergeTree",
     "cluster 'c1' has 2 shards — quarry loads one replication group (its state lives on the connected host); use "
     "a single-shard cluster or manage sharding yourself"),
    ("1", "ReplicatedMergeTree('/clickhouse/tables/t', '{replica}')",
     "on_cluster with an explicit ZooKeeper path cannot stage: staging and final would collide on the same path — "
     "use the path-less engine spelling (ClickHouse derives a unique {uuid} path per table for ON CLUSTER DDL)"),
])
def test_on_cluster_refusals(pgsrc, clickhouse, ch_db, shards, engine, message):
    pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, v text)", "(1, 'a')")
    if shards:
        clickhouse.fault("status", match=_SHARDS, status=200, body=shards + "\n")
        # The run's marker, created on every node of the cluster.
        clickhouse.fault("status", match="CREATE TABLE IF NOT EXISTS `t_", status=200, body="")
    with pytest.raises(ValueError) as caught:
        transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "t", mode="replace", on_cluster="c1", engine=engine)
    assert str(caught.value) == message
    assert ch_tables(clickhouse, ch_db) == []


def test_on_cluster_staging_statement(pgsrc, clickhouse, ch_db):
    pg_table(pgsrc, "CREATE TABLE t (id int8 PRIMARY KEY, v text)", "(1, 'a')")
    clickhouse.fault("status", match=_SHARDS, status=200, body="1\n")
    clickhouse.fault("status", match="CREATE TABLE IF NOT EXISTS `t_", status=200, body="")
    # The peer has no cluster: the replicated staging table is refused as it goes out.
    with pytest.raises(RuntimeError):
        transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "t", mode="replace", on_cluster="c1",
                 engine="ReplicatedReplacingMergeTree")
    created = [s for s in _log_sql(clickhouse, "CREATE TABLE `t_") if "__quarry_staging" in s]
    assert len(created) == 1
    assert created[0].split("`", 2)[2] == (
        "  ON CLUSTER `c1` (`id` Int64, `v` Nullable(String)) ENGINE = ReplicatedReplacingMergeTree ORDER BY `id`")
    assert _log_sql(clickhouse, "CREATE TABLE IF NOT EXISTS `t_") != [] and \
        _log_sql(clickhouse, "CREATE TABLE IF NOT EXISTS `t_")[0].endswith("ON CLUSTER `c1` (t UInt8) ENGINE = Memory")
    assert ch_tables(clickhouse, ch_db) == []


def test_a_body_limit_splits_each_lane_into_several_inserts(pgsrc, clickhouse, ch_db, monkeypatch):
    _filled(pgsrc, 10000)
    monkeypatch.setenv("QUARRY_CH_MAX_BODY", "256K")
    rows, _, lanes = transfer(pgsrc.url(db=PG_DB), clickhouse.url(ch_db), "t", mode="replace", parallel=2,
                              chunk_bytes=65536)
    assert (rows, lanes) == (10000, 2)
    inserts = [e for e in clickhouse.log() if (e.get("sql") or "").startswith("INSERT INTO `t_")]
    # About 2.1 MB of rows in bodies of at most 256 KiB.
    assert len(inserts) >= 9 and all(e["status"] == 200 for e in inserts)
    # The server is asked for progress headers while it works, so a long answer is no silence.
    assert all(e["params"].get("send_progress_in_http_headers") == "1" for e in inserts)
    attach_or_exchange = [e for e in clickhouse.log() if (e.get("sql") or "").startswith("EXCHANGE TABLES")]
    assert attach_or_exchange and attach_or_exchange[0]["params"].get("send_progress_in_http_headers") == "1"
    assert ch_one(clickhouse, ch_db, "SELECT count(), sum(id) FROM t") == f"10000\t{10000 * 10001 // 2}"
