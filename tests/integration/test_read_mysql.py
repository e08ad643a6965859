"""The columnar read of a MariaDB table from Python: every type the read maps,
built into Arrow batches on the raw plane, on the pooled plane and through
the binary COPY route, each equal to MariaDB's own values; batch sizes; the
plane choice seen on the server; refusals and failures as the stream's
error; a consumer that stops early or consumes slowly."""
from __future__ import annotations

import datetime as dt
import gc
import os
import subprocess
import sys
import threading
import time
from decimal import Decimal

import pyarrow as pa
import pytest

import _quarry
from support.fixtures_read import wait_until

DB = "my_read"

EVERY_TYPE = """
CREATE TABLE every (
    id BIGINT NOT NULL PRIMARY KEY,
    i8 TINYINT, u8 TINYINT UNSIGNED, i16 SMALLINT, u16 SMALLINT UNSIGNED, i24 MEDIUMINT, u24 MEDIUMINT UNSIGNED,
    i32 INT, u32 INT UNSIGNED, i64 BIGINT, u64 BIGINT UNSIGNED,
    dec65 DECIMAL(65,30), d12 DECIMAL(12,2), f FLOAT, d DOUBLE,
    b BIT(10), y YEAR, dt DATE, dtm DATETIME(6), ts TIMESTAMP(6) NULL, tm TIME(6),
    txt VARCHAR(40) CHARACTER SET utf8mb4 NOT NULL, bin VARBINARY(10), bl BLOB,
    en ENUM('a', 'b c'), st SET('x', 'y'), js JSON
)"""

ROWS = [
    "(1, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0, "
    "'-99999999999999999999999999999999999.999999999999999999999999999999', -9999999999.99, -3.40282e38, "
    "-1.7976931348623157e308, b'0', 1901, '1000-01-01', '1000-01-01 00:00:00', '1970-01-01 00:00:01', "
    "'-838:59:59', '', '', '', 'a', '', '[]')",
    "(2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, 9223372036854775807, "
    "18446744073709551615, '99999999999999999999999999999999999.999999999999999999999999999999', 9999999999.99, "
    "1.1, 0.1, b'1111111111', 2155, '9999-12-31', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', "
    "'838:59:59.000000', 'a\\tb\\\\c\\n😀é''q', x'00FF0A5C09', x'000102', 'b c', 'x,y', '{\"k\": [1, \"é\"]}')",
    "(3, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, '0.000000000000000000000000000001', 0, 0, -0.000001, b'1', 0, "
    "'0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '-00:00:00.000001', 'x', x'5C4E', x'0D0A', "
    "NULL, NULL, 'null')",
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, NULL)",
    "(5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, '-12.5', 1.25, 3.5e-38, 1e21, b'101', 2024, '2024-02-29', "
    "'2024-02-29 12:34:56.000005', '2024-02-29 12:34:56.5', '12:00:00.5', 'Ω', x'41', x'', 'a', 'y', '{}')",
]

SCHEMA = [
    ("id", "i64", False), ("i8", "i16", True), ("u8", "i16", True), ("i16", "i16", True), ("u16", "i32", True),
    ("i24", "i32", True), ("u24", "i64", True), ("i32", "i32", True), ("u32", "i64", True), ("i64", "i64", True),
    ("u64", "decimal:20:0", True), ("dec65", "str", True), ("d12", "decimal:12:2", True), ("f", "f32", True),
    ("d", "f64", True), ("b", "bin", True), ("y", "i16", True), ("dt", "date", True), ("dtm", "ts:naive", True),
    ("ts", "ts:utc", True), ("tm", "str", True), ("txt", "str", False), ("bin", "bin", True), ("bl", "bin", True),
    ("en", "str", True), ("st", "str", True), ("js", "str", True),
]
ARROW_TYPES = {
    "i16": pa.int16(), "i32": pa.int32(), "i64": pa.int64(), "f32": pa.float32(), "f64": pa.float64(),
    "decimal:20:0": pa.decimal128(20, 0), "decimal:12:2": pa.decimal128(12, 2), "str": pa.string(),
    "bin": pa.binary(), "date": pa.date32(), "ts:naive": pa.timestamp("us"), "ts:utc": pa.timestamp("us", tz="UTC"),
}
COLUMNS = [name for name, _, _ in SCHEMA]
BYTES = {"b", "bin", "bl"}

# The three routes of a MySQL read: Arrow cells built on the engine's own
# client, on the pooled driver, or binary COPY into the read path's loader.
ROUTES = {
    "raw": {"QUARRY_MY_RAW": "1"},
    "pooled": {"QUARRY_MY_RAW": "0"},
    "copy": {"QUARRY_MY_ARROW": "0"},
}


@pytest.fixture(scope="module")
def my_db(mariadb):
    mariadb.create_database(DB)
    mariadb.execute(EVERY_TYPE, db=DB)
    with mariadb.connect(db=DB) as conn, conn.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        cur.execute("INSERT INTO every VALUES " + ", ".join(ROWS))
    return mariadb


def on_route(monkeypatch, route: str) -> None:
    for name in ("QUARRY_MY_RAW", "QUARRY_MY_ARROW"):
        monkeypatch.delenv(name, raising=False)
    for name, value in ROUTES[route].items():
        monkeypatch.setenv(name, value)


def read_table(url: str, table: str, **kw) -> pa.Table:
    return pa.RecordBatchReader.from_stream(_quarry.read(url, table, **kw)).read_all()


def server_texts(mariadb) -> list[tuple]:
    """MariaDB's own text of every value, read in UTC (a BIT or bytes as hex,
    a FLOAT as its exact double)."""
    exprs = []
    for c in COLUMNS:
        if c == "b":
            exprs.append("LPAD(HEX(b), 4, '0')")
        elif c in BYTES:
            exprs.append(f"HEX({c})")
        elif c == "f":
            exprs.append("CAST(f AS DOUBLE)")
        else:
            exprs.append(f"CAST({c} AS CHAR)")
    with mariadb.connect(db=DB) as conn, conn.cursor() as cur:
        cur.execute("SET time_zone = '+00:00'")
        cur.execute(f"SELECT {', '.join(exprs)} FROM every ORDER BY id")
        return list(cur.fetchall())


def arrow_text(column: str, value) -> str | None:
    if value is None:
        return None
    if column in BYTES:
        return value.hex().upper()
    if isinstance(value, dt.datetime):
        return value.strftime("%Y-%m-%d %H:%M:%S.%f").rjust(26, "0")
    if isinstance(value, dt.date):
        return value.isoformat().rjust(10, "0")
    return value if isinstance(value, str) else str(value)


def assert_equals_server(table: pa.Table, mariadb) -> None:
    got = sorted(zip(*(table.column(c).to_pylist() for c in COLUMNS)), key=lambda r: r[0])
    want = server_texts(mariadb)
    assert len(got) == len(want)
    for w_row, g_row in zip(want, got):
        for c, w, g in zip(COLUMNS, w_row, g_row):
            where = f"id {w_row[0]} column {c}"
            if isinstance(w, bytes):
                w = w.decode()
            elif w is not None and not isinstance(w, str):
                w = repr(w)
            if w is not None and w.startswith("0000-00-00"):
                assert g is None, where  # a zero date reads as NULL
            elif w is None or g is None:
                assert w == g, where
            elif c in ("f", "d"):
                assert float(w) == g, where
            elif c == "y":
                assert int(w) == g, where  # YEAR 0 reads "0000"
            elif c in ("u64", "d12"):
                assert Decimal(w) == g, where
            else:
                assert w == arrow_text(c, g), where


def test_every_type_on_every_route_equals_the_server(my_db, monkeypatch):
    url = my_db.url(db=DB)
    expected_schema = pa.schema([pa.field(n, ARROW_TYPES[t], nullable) for n, t, nullable in SCHEMA])
    assert _quarry.read_schema(url, "every") == SCHEMA
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "200")  # several batches from five rows
    tables = {}
    for route in ROUTES:
        on_route(monkeypatch, route)
        tables[route] = read_table(url, "every", parallel=3)
        assert tables[route].schema == expected_schema, route
        assert_equals_server(tables[route], my_db)
    by_id = {r: t.sort_by("id") for r, t in tables.items()}
    assert by_id["raw"].equals(by_id["pooled"])
    assert by_id["raw"].equals(by_id["copy"])
    # The unsigned bigint's maximum as a decimal, the wide decimal and TIME as text.
    row2 = by_id["raw"].slice(1, 1).to_pylist()[0]
    assert row2["u64"] == Decimal(18446744073709551615)
    assert row2["dec65"] == "99999999999999999999999999999999999.999999999999999999999999999999"
    assert by_id["raw"].slice(0, 1).to_pylist()[0]["tm"] == "-838:59:59.000000"


@pytest.fixture(scope="module")
def seq130(my_db):
    my_db.execute("CREATE TABLE seq130 (id BIGINT NOT NULL PRIMARY KEY)", db=DB)
    my_db.execute("INSERT INTO seq130 SELECT seq FROM seq_1_to_130", db=DB)
    return my_db.url(db=DB)


@pytest.mark.parametrize("route", ["raw", "pooled"])
def test_batches_are_sealed_every_64_rows_at_the_byte_target(seq130, route, monkeypatch):
    on_route(monkeypatch, route)
    monkeypatch.delenv("QUARRY_BATCH_BYTES", raising=False)
    reader = pa.RecordBatchReader.from_stream(_quarry.read(seq130, "seq130", parallel=1, materialize=True))
    assert [b.num_rows for b in reader] == [130]  # a target never reached: one batch at the end
    # 70 rows of one bigint reach 560 bytes: the builder is looked at after
    # 64 rows (not yet) and sealed at 128.
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "560")
    reader = pa.RecordBatchReader.from_stream(_quarry.read(seq130, "seq130", parallel=1))
    batches = list(reader)
    assert [b.num_rows for b in batches] == [128, 2]
    assert pa.Table.from_batches(batches).column("id").to_pylist() == list(range(1, 131))
    # materialize: one batch per lane, whatever the target.
    reader = pa.RecordBatchReader.from_stream(_quarry.read(seq130, "seq130", parallel=1, materialize=True))
    assert [b.num_rows for b in reader] == [130]
    # Two lanes share the key spans as they come free, so one lane may take
    # them all and the other, having read nothing, send no batch.
    reader = pa.RecordBatchReader.from_stream(_quarry.read(seq130, "seq130", parallel=2, materialize=True))
    batches = list(reader)
    assert 1 <= len(batches) <= 2 and all(b.num_rows > 0 for b in batches)
    assert sorted(pa.Table.from_batches(batches).column("id").to_pylist()) == list(range(1, 131))


def global_connections(mariadb) -> int:
    return int(mariadb.execute("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1])


def test_the_plane_seen_on_the_server(my_db, mariadb, monkeypatch):
    url = my_db.url(db=DB)

    def connections_of_a_read(route: str) -> int:
        on_route(monkeypatch, route)
        before = global_connections(mariadb)
        assert read_table(url, "every", parallel=1).num_rows == len(ROWS)
        return global_connections(mariadb) - before

    # The canary and the one raw lane are the only connections the raw plane adds.
    assert connections_of_a_read("raw") == connections_of_a_read("pooled") + 2
    for value in ("00", "false"):
        monkeypatch.setenv("QUARRY_MY_RAW", value)
        before = global_connections(mariadb)
        read_table(url, "every", parallel=1)
        assert global_connections(mariadb) - before == connections_of_a_read("raw"), value


def test_a_login_the_engines_client_declines_reads_pooled(my_db, mariadb, monkeypatch, capfd):
    if not mariadb.has_ed25519:
        pytest.skip("this MariaDB has no ed25519 plugin")
    mariadb.execute(f"GRANT SELECT ON `{DB}`.* TO 'ed25519_user'@'%'", db=None)
    on_route(monkeypatch, "raw")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    got = read_table(mariadb.url(user="ed25519_user", db=DB), "every", parallel=2)
    err = capfd.readouterr().err
    assert got.num_rows == len(ROWS)
    assert sum("[my raw] canary failed" in line for line in err.splitlines()) == 1, err
    assert "client_ed25519" in err
    assert "[my arrow worker]" in err and "[my raw worker]" not in err
    assert got.sort_by("id").equals(read_table(my_db.url(db=DB), "every").sort_by("id"))


def test_an_unsupported_type_is_refused_before_any_lane(my_db, mariadb, monkeypatch):
    mariadb.execute("CREATE TABLE shapes (id INT PRIMARY KEY, p POINT)", db=DB)
    mariadb.execute("INSERT INTO shapes VALUES (1, POINT(1, 2))", db=DB)
    for route in ROUTES:
        on_route(monkeypatch, route)
        before = global_connections(mariadb)
        # Refused by the call itself, before a stream exists.
        with pytest.raises(ValueError, match="mysql type 'point' is not supported yet"):
            _quarry.read(my_db.url(db=DB), "shapes")
        # The source's one probing connection and the status query; no canary, no lane.
        assert global_connections(mariadb) - before <= 2, route
    with pytest.raises(ValueError, match="mysql type 'point' is not supported yet"):
        _quarry.read_schema(my_db.url(db=DB), "shapes")


@pytest.fixture(scope="module")
def big(my_db):
    my_db.execute("CREATE TABLE big (id INT NOT NULL PRIMARY KEY, pad TEXT NOT NULL)", db=DB)
    my_db.execute("INSERT INTO big SELECT seq, REPEAT('x', 2000) FROM seq_1_to_20000", db=DB)
    return my_db.url(db=DB)


def span_queries(mariadb) -> list[int]:
    return [r[0] for r in mariadb.execute(
        "SELECT id FROM information_schema.processlist WHERE db = %s AND info LIKE 'SELECT `id`, `pad` FROM `big`%%'",
        (DB,), db=None)]


@pytest.mark.parametrize("route", ["raw", "pooled"])
def test_a_consumer_that_stops_early_ends_the_servers_queries(big, mariadb, route, monkeypatch):
    on_route(monkeypatch, route)
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "65536")
    # One span of 40 MB: the server is still sending it when the consumer stops.
    reader = pa.RecordBatchReader.from_stream(_quarry.read(big, "big", parallel=1))
    first = reader.read_next_batch()
    wait_until(lambda: len(span_queries(mariadb)) >= 1, "the read's span queries on the server")
    reader.close()
    del reader
    gc.collect()
    wait_until(lambda: not span_queries(mariadb), "the span queries to end after the release", limit=10)
    assert first.column("pad").to_pylist()[0] == "x" * 2000


@pytest.mark.parametrize("route", ["raw", "pooled"])
def test_a_killed_span_is_the_streams_error(big, mariadb, route, monkeypatch):
    on_route(monkeypatch, route)
    monkeypatch.setenv("QUARRY_BATCH_BYTES", "65536")
    reader = pa.RecordBatchReader.from_stream(_quarry.read(big, "big", parallel=1))
    reader.read_next_batch()
    wait_until(lambda: len(span_queries(mariadb)) >= 1, "the read's span query on the server")
    for pid in span_queries(mariadb):
        mariadb.execute(f"KILL {pid}", db=None)
    with pytest.raises(OSError, match="mysql"):
        for _ in reader:
            pass


@pytest.mark.parametrize("route", ["raw", "pooled", "copy"])
def test_push_where_and_read_only_spans(seq130, mariadb, route, monkeypatch):
    on_route(monkeypatch, route)
    got = read_table(seq130, "seq130", parallel=2, push_where="id % 10 = 3 OR id > 125")
    assert sorted(got.column("id").to_pylist()) == [i for i in range(1, 131) if i % 10 == 3 or i > 125]
    # A condition that writes fails: every span runs in a read-only transaction.
    mariadb.execute("CREATE TABLE IF NOT EXISTS ro_log (n INT)", db=DB)
    mariadb.execute("CREATE FUNCTION IF NOT EXISTS ro_write() RETURNS INT DETERMINISTIC MODIFIES SQL DATA "
                    "BEGIN INSERT INTO ro_log VALUES (1); RETURN 1; END", db=DB)
    with pytest.raises(OSError, match="READ ONLY"):
        read_table(seq130, "seq130", parallel=1, push_where="ro_write() = 1")
    assert mariadb.execute("SELECT count(*) FROM ro_log", db=DB) == [(0,)]


SLOW_CONSUMER = """
import sys, time
import pyarrow as pa
import _quarry

def status_kib(key):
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


@pytest.mark.parametrize("route", ["raw", "pooled"])
def test_memory_stays_bounded_with_a_slow_consumer(my_db, route, quarry_build_dir):
    budget_mib = 96
    my_db.execute("CREATE TABLE IF NOT EXISTS huge (id BIGINT NOT NULL PRIMARY KEY, a BIGINT, pad TEXT)", db=DB)
    if my_db.execute("SELECT count(*) FROM huge", db=DB)[0][0] == 0:
        my_db.execute("INSERT INTO huge SELECT seq, seq * 7, REPEAT(MD5(seq), 6) FROM seq_1_to_1500000", db=DB)
    data_mib = 1500000 * (8 + 8 + 192) / 2**20
    assert data_mib > 3 * budget_mib
    env = dict(os.environ, QUARRY_MEM_BUDGET=f"{budget_mib}M",
               PYTHONPATH=os.pathsep.join([str(quarry_build_dir), os.environ.get("PYTHONPATH", "")]))
    env.pop("QUARRY_BATCH_BYTES", None)
    env.pop("QUARRY_MY_ARROW", None)
    env["QUARRY_MY_RAW"] = ROUTES[route]["QUARRY_MY_RAW"]
    out = subprocess.run([sys.executable, "-c", SLOW_CONSUMER, my_db.url(db=DB)], env=env, check=True,
                         capture_output=True, text=True, timeout=300).stdout.split()
    rows, base_kib, peak_kib = map(int, out)
    assert rows == 1500000
    # The batches in flight fit the budget: the process grows by less than
    # the budget while reading a table several times its size.
    assert (peak_kib - base_kib) / 1024 < budget_mib, (base_kib, peak_kib)


# Filters that try to reach past their span: each is refused, or reads no
# row twice and none the filter leaves out, on either source and plane.
INJECTIONS = [
    ("v = '\\'') OR (1=1) #'", "mysql"),  # a backslash escape, then a comment that eats the span's bounds
    ('v = "\\"") OR (1=1) #"', "mysql"),
    ("v = 'x') OR (1=1", "both"),
    ("v = 'x') OR (1=1) -- ", "both"),
    ("v = 'x') OR (1=1) /* ", "both"),
    ("v = $$') OR (1=1) #$$", "mysql"),  # no dollar quotes on MySQL
    ("v = E'\\'') OR (1=1) --'", "postgres"),
]


@pytest.fixture(scope="module")
def seq1000(my_db, pg):
    my_db.execute("CREATE TABLE seq1000 (id BIGINT NOT NULL PRIMARY KEY, v VARCHAR(10))", db=DB)
    my_db.execute("INSERT INTO seq1000 SELECT seq, 'x' FROM seq_1_to_1000", db=DB)
    pg.create_database("read_inject")
    pg.execute("CREATE TABLE seq1000 (id bigint PRIMARY KEY, v varchar(10))", db="read_inject")
    pg.execute("INSERT INTO seq1000 SELECT g, 'x' FROM generate_series(1, 1000) g", db="read_inject")
    return {"mysql": my_db.url(db=DB), "postgres": pg.url(db="read_inject")}


@pytest.mark.parametrize("source", ["mysql", "postgres"])
@pytest.mark.parametrize("route", ["raw", "pooled"])
@pytest.mark.parametrize("filter_,refused_on", INJECTIONS)
def test_a_filter_cannot_reach_past_its_span(seq1000, source, route, filter_, refused_on, monkeypatch):
    on_route(monkeypatch, route)
    try:
        got = read_table(seq1000[source], "seq1000", parallel=4, push_where=filter_)
    except ValueError as e:
        assert str(e).startswith("read: push_where is refused"), e
        return
    except OSError:
        return  # the server refused the statement: no row was read
    assert refused_on not in ("both", source), f"{filter_} was accepted on {source}"
    ids = got.column("id").to_pylist()
    assert len(ids) == len(set(ids)) and len(ids) <= 1000
