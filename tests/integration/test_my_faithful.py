"""Values on the MySQL roads arrive exactly as the source holds them, or the
run fails naming the column and what to do, the destination as it was: NULLs
and text a destination column cannot hold, dates with a zero month or day,
unconstrained numerics, JSON columns, composite keys, and the round trip
PostgreSQL -> MariaDB -> PostgreSQL of every type."""
from __future__ import annotations

import datetime as dt
import json
from decimal import Decimal

import pyarrow as pa
import pytest

import _quarry
from support.fixtures_my_dst import MyDatabase


@pytest.fixture
def my_src(mariadb):
    mariadb.create_database("my_src_f")
    return MyDatabase(mariadb, "my_src_f")


def key_of(db: MyDatabase, table: str) -> list[str]:
    return [r[0] for r in db.execute(
        "SELECT column_name FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
        "table_name = %s AND index_name = 'PRIMARY' ORDER BY seq_in_index", (table,))]


# ---- what a destination column cannot hold ----

@pytest.mark.parametrize("parallel", [1, 2])
def test_a_null_for_a_not_null_column_fails_the_append(road, my_dst, parallel):
    src, _ = road
    src.execute("CREATE TABLE nn (id int PRIMARY KEY, v int, s text)")
    src.execute("INSERT INTO nn SELECT g, g, 'x' FROM generate_series(1, 50) g")
    src.execute("INSERT INTO nn VALUES (51, NULL, NULL)")
    my_dst.execute("CREATE TABLE nn (id INT PRIMARY KEY, v INT NOT NULL, s LONGTEXT NOT NULL)")
    my_dst.execute("INSERT INTO nn VALUES (0, 0, 'old')")
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(src.url(), my_dst.url(), "nn", mode="append", cursor="id", parallel=parallel)
    assert str(failed.value).startswith("transfer: mysql append into `my_dst`.`nn` refused: ERROR 1048 (23000): "
                                        "Column 'v' cannot be null — nothing was appended; make the destination "
                                        "column hold the source's values")
    assert my_dst.execute("SELECT * FROM nn") == [(0, 0, "old")]
    assert my_dst.working_tables() == []


TARGETS = [
    # (destination column, source column, a value it cannot hold)
    ("s LONGTEXT CHARACTER SET latin1", "s text", "emoji 😀 here"),
    ("s LONGTEXT CHARACTER SET utf8mb3", "s text", "emoji 😀 here"),
    ("s VARCHAR(5) CHARACTER SET latin1", "s varchar(5)", "ü €😀"),
]


@pytest.mark.parametrize("dest_col,src_col,value", TARGETS)
def test_text_a_destination_column_cannot_hold_fails_the_append(road, my_src, my_dst, dest_col, src_col, value):
    src, _ = road
    src.execute(f"CREATE TABLE tx (id int PRIMARY KEY, {src_col})")
    src.execute("INSERT INTO tx VALUES (1, 'ok'), (2, %s)", (value,))
    my_dst.execute(f"CREATE TABLE tx (id INT PRIMARY KEY, {dest_col})")
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(src.url(), my_dst.url(), "tx", mode="append", cursor="id")
    assert "mysql append into `my_dst`.`tx` refused: ERROR 1366 (22007): Incorrect string value" in str(failed.value)
    assert "for column `my_dst`.`tx`.`s`" in str(failed.value)
    assert my_dst.execute("SELECT * FROM tx") == []
    # The same from a MariaDB source whose column holds the text.
    src_my_col = dest_col.rsplit(" CHARACTER SET ", 1)[0] + " CHARACTER SET utf8mb4"
    my_src.execute(f"CREATE TABLE tx (id INT PRIMARY KEY, {src_my_col})")
    my_src.execute("INSERT INTO tx VALUES (1, 'ok'), (2, %s)", (value,))
    with pytest.raises(RuntimeError):
        _quarry.transfer(my_src.url(), my_dst.url(), "tx", mode="append", cursor="id")
    assert my_dst.execute("SELECT * FROM tx") == []
    assert my_dst.working_tables() == []


# ---- dates with a zero month or day ----

ZERO_DATES = [
    # (id, DATE, DATETIME) as MariaDB's default sql_mode keeps them
    (1, "2024-00-00", "2024-00-15 10:00:00"),
    (2, "2024-05-00", "0000-00-00 10:00:00"),
    (3, "0000-00-00", "0000-00-00 00:00:00"),
    (4, "2024-05-31", "2024-05-31 23:59:59"),
]


@pytest.fixture
def zero_dates(my_src):
    my_src.execute("CREATE TABLE zd (id INT PRIMARY KEY, d DATE, t DATETIME)")
    with my_src.server.connect(db=my_src.name) as conn, conn.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        cur.executemany("INSERT INTO zd VALUES (%s, %s, %s)", ZERO_DATES)
    return my_src


TYPED = [(1, None, None), (2, None, None), (3, None, None),
         (4, dt.date(2024, 5, 31), dt.datetime(2024, 5, 31, 23, 59, 59))]


@pytest.mark.parametrize("plane", ["0", "1"], ids=["pooled", "raw"])
def test_a_zero_month_or_day_is_null_on_typed_lanes(zero_dates, road, plane, monkeypatch):
    monkeypatch.setenv("QUARRY_MY_RAW", plane)
    _, dst = road
    _quarry.transfer(zero_dates.url(), dst.url(), "zd")
    assert dst.execute("SELECT id, d, t FROM zd ORDER BY id") == TYPED
    for arrow in ("1", "0"):
        monkeypatch.setenv("QUARRY_MY_ARROW", arrow)
        got = pa.RecordBatchReader.from_stream(_quarry.read(zero_dates.url(), "zd")).read_all()
        assert sorted(zip(*(got.column(c).to_pylist() for c in ("id", "d", "t")))) == TYPED


def test_a_zero_month_or_day_keeps_its_text_on_the_mysql_lane(zero_dates, my_dst):
    _quarry.transfer(zero_dates.url(), my_dst.url(), "zd")
    assert my_dst.execute("SELECT id, CAST(d AS CHAR), CAST(t AS CHAR) FROM zd ORDER BY id") == ZERO_DATES


def test_a_day_no_calendar_has_fails_every_lane(my_src, road, my_dst):
    _, dst = road
    my_src.execute("CREATE TABLE bad_day (id INT PRIMARY KEY, d DATE)")
    with my_src.server.connect(db=my_src.name) as conn, conn.cursor() as cur:
        cur.execute("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'")
        cur.execute("INSERT INTO bad_day VALUES (1, '2023-02-30')")
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(my_src.url(), dst.url(), "bad_day")
    assert "2023-02-30 is not a calendar date" in str(failed.value)
    # The MySQL text lane carries its text, which a destination without
    # ALLOW_INVALID_DATES would store as 0000-00-00, with a warning.
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(my_src.url(), my_dst.url(), "bad_day")
    assert str(failed.value) == ("transfer: LOAD DATA into bad_day: the server changed values to make them fit, and "
                                 "nothing was published (Warning 1265: Data truncated for column 'd' at row 1) — "
                                 "cast the column in a source view to a type that holds them")
    assert my_dst.tables() == []


# ---- unconstrained numeric ----

def test_unconstrained_numeric_lands_exactly_as_decimal_65_30(road, my_dst):
    src, _ = road
    src.execute("CREATE TABLE un (id int PRIMARY KEY, n numeric)")
    values = ["12345678901234567890.123456789", "-99999999999999999999999999999999999.999999999999999999999999999999",
              "0.000000000000000000000000000001", "1.000000000000000000000000000000000000", "0", None]
    src.execute("INSERT INTO un VALUES " + ", ".join(f"({i}, %s)" for i in range(len(values))), values)
    _quarry.transfer(src.url(), my_dst.url(), "un")
    assert my_dst.one("SELECT column_type FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                      "table_name = 'un' AND column_name = 'n'") == "decimal(65,30)"
    got = dict(my_dst.execute("SELECT id, n FROM un"))
    assert got == {i: (Decimal(v) if v is not None else None) for i, v in enumerate(values)}


@pytest.mark.parametrize("value", ["123456789012345678901234567890123456", "0.0000000000000000000000000000001"])
def test_unconstrained_numeric_that_does_not_fit_fails_naming_the_column(road, my_dst, value):
    src, _ = road
    src.execute("CREATE TABLE un_big (id int PRIMARY KEY, n numeric)")
    src.execute("INSERT INTO un_big VALUES (1, %s)", (value,))
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(src.url(), my_dst.url(), "un_big")
    assert ("column n: unconstrained NUMERIC value does not fit DECIMAL(65,30), the destination column's type "
            "(35 digits before the point, 30 after) — cast it in a source view (e.g. ::numeric(65,20))") \
        in str(failed.value)
    assert "un_big" not in my_dst.tables() and my_dst.working_tables() == []


# ---- JSON columns and keys ----

def test_json_columns_made_by_a_replace_take_the_next_append(road, my_dst):
    src, _ = road
    src.execute("CREATE TABLE js (id int PRIMARY KEY, j json, jb jsonb)")
    src.execute("""INSERT INTO js VALUES (1, '{"a": 1}', '[1, "x"]')""")
    _quarry.transfer(src.url(), my_dst.url(), "js")
    src.execute("""INSERT INTO js VALUES (2, '{"b": [true]}', '{"k": null}')""")
    assert _quarry.transfer(src.url(), my_dst.url(), "js", mode="append", cursor="id")[0] == 1
    got = [(i, json.loads(j), json.loads(jb)) for i, j, jb in my_dst.execute("SELECT * FROM js ORDER BY id")]
    assert got == [(1, {"a": 1}, [1, "x"]), (2, {"b": [True]}, {"k": None})]
    # A longtext column that is not JSON still refuses a JSON staging, in words fit for a bulk run.
    my_dst.execute("CREATE TABLE js2 (id INT PRIMARY KEY, j LONGTEXT, jb LONGTEXT)")
    src.execute("ALTER TABLE js RENAME TO js2")
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), my_dst.url(), "js2", mode="append", cursor="id")
    assert str(refused.value) == ("destination column j is longtext but this run would stage JSON — the source type "
                                  "changed since the destination table was made; run once with mode='replace' to "
                                  "realign the schema")


def test_a_composite_key_keeps_its_declared_order(road, my_src, my_dst):
    src, _ = road
    my_src.execute("CREATE TABLE ck (a INT, b INT, c INT, PRIMARY KEY (b, a))")
    my_src.execute("INSERT INTO ck VALUES (1, 2, 3)")
    _quarry.transfer(my_src.url(), my_dst.url(), "ck")
    assert key_of(my_dst, "ck") == ["b", "a"]
    src.execute("CREATE TABLE ck2 (a int, b int, c int, PRIMARY KEY (c, a))")
    src.execute("INSERT INTO ck2 VALUES (1, 2, 3)")
    _quarry.transfer(src.url(), my_dst.url(), "ck2")
    assert key_of(my_dst, "ck2") == ["c", "a"]


# ---- the round trip ----

ROUND_TRIP_TABLE = """
CREATE TABLE rt (
    id int PRIMARY KEY, i2 smallint, i4 int, i8 bigint, n numeric(20,5), nu numeric, r real, d double precision,
    b boolean, day date, ts timestamp(6), tz timestamptz, u uuid, j json, jb jsonb, t text, vc varchar(40),
    c char(5), raw bytea
)"""
ROUND_TRIP_ROWS = [
    (1, -32768, -2147483648, -9223372036854775808, Decimal("-999999999999999.99999"),
     Decimal("-99999999999999999999999999999999999.999999999999999999999999999999"), -3.4028234663852886e38,
     -1.7976931348623157e308, False, dt.date(1000, 1, 1), dt.datetime(1000, 1, 1),
     dt.datetime(1000, 1, 1, tzinfo=dt.timezone.utc), "00000000-0000-0000-0000-000000000000", '{"a": [1, "x"]}',
     '{"k": null}', "tab\there\nnew\\back 'q' é 😀 \\N", "", "", b"\x00\xff\n\t\\N"),
    (2, 32767, 2147483647, 9223372036854775807, Decimal("999999999999999.99999"),
     Decimal("12345678901234567890.123456789"), 3.4028234663852886e38, 1.7976931348623157e308, True,
     dt.date(9999, 12, 31), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
     dt.datetime(2024, 1, 1, 12, 0, 0, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))),
     "ffffffff-ffff-ffff-ffff-ffffffffffff", "[]", "[1, 2.5e300]", "x" * 70000, "forty" * 8, "ab", b""),
    (3, 0, 0, 0, Decimal("0.00001"), Decimal("0.000000000000000000000000000001"), 1.401298464324817e-45,
     5e-324, False, dt.date(2024, 2, 29), dt.datetime(1970, 1, 1, 0, 0, 0, 1),
     dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc), "12345678-1234-1234-1234-123456789abc", '"s"', "null",
     "", "a\\tb", "  x  ", b"\\x00"),
    (4,) + (None,) * 18,
]


def as_carried(column: str, value):
    """A source value as PostgreSQL -> MariaDB -> PostgreSQL documents it: a
    boolean becomes 1/0, an instant its UTC wall-clock time, a uuid and JSON
    their text."""
    if value is None:
        return None
    if column == "b":
        return int(value)
    if column == "tz":
        return value.astimezone(dt.timezone.utc).replace(tzinfo=None)
    if column == "u":
        return str(value)
    if column == "raw":
        return bytes(value)
    return value


def test_postgres_to_mariadb_to_postgres_keeps_every_value(road, my_dst):
    src, dst = road
    src.execute(ROUND_TRIP_TABLE)
    with src.connect() as conn:
        conn.cursor().executemany("INSERT INTO rt VALUES (" + ", ".join(["%s"] * 19) + ")", ROUND_TRIP_ROWS)
    assert _quarry.transfer(src.url(), my_dst.url(), "rt")[0] == 4
    assert _quarry.transfer(my_dst.url(), dst.url(), "rt")[0] == 4
    columns = [r[0] for r in src.execute(
        "SELECT attname FROM pg_attribute WHERE attrelid = 'rt'::regclass AND attnum > 0 ORDER BY attnum")]
    # jsonb is compared as PostgreSQL writes it, which is what it sends.
    want = src.execute("SELECT id, i2, i4, i8, n, nu, r, d, b, day, ts, tz, u, j::text, jb::text, t, vc, c, raw "
                       "FROM rt ORDER BY id")
    got = dst.execute("SELECT * FROM rt ORDER BY id")
    for w, g in zip(want, got, strict=True):
        for column, wv, gv in zip(columns, w, g, strict=True):
            assert as_carried(column, wv) == (bytes(gv) if isinstance(gv, memoryview) else gv), (w[0], column)


# What MySQL cannot hold is refused before the destination changes.
REFUSED = [
    ("real", "'NaN'", "holds NaN or Infinity, which MySQL cannot store"),
    ("double precision", "'-Infinity'", "holds NaN or Infinity, which MySQL cannot store"),
    ("numeric", "'NaN'", "holds NaN or Infinity, which MySQL cannot store"),
    ("date", "'0999-12-31'", "date/timestamp year 999 is outside MySQL's 1000..9999 range"),
    ("timestamptz", "'infinity'", "is outside MySQL's 1000..9999 range"),
    ("numeric", "1e35", "unconstrained NUMERIC value does not fit DECIMAL(65,30)"),
    ("numeric(70,2)", "1", "Columns of refused its wire format can't carry: v (numeric)"),
    ("interval", "'1 day'", "Columns of refused its wire format can't carry: v (interval)"),
]


@pytest.mark.parametrize("type_,value,text", REFUSED)
def test_what_mysql_cannot_hold_is_refused(road, my_dst, type_, value, text):
    src, _ = road
    src.execute(f"CREATE TABLE refused (id int PRIMARY KEY, v {type_})")
    src.execute(f"INSERT INTO refused VALUES (1, {value})")
    with pytest.raises((RuntimeError, ValueError)) as failed:
        _quarry.transfer(src.url(), my_dst.url(), "refused")
    assert text in str(failed.value)
    assert my_dst.tables() == []
