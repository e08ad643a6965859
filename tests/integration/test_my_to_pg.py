"""MySQL to PostgreSQL from Python, end to end on the private servers: a table
of every type the MySQL source carries, through replace and append by an
integer and by a datetime cursor, on either reading plane; the values in
PostgreSQL equal MariaDB's own text of each value."""
from __future__ import annotations

import os
from decimal import Decimal

import pytest

import _quarry

EVERY_TYPE = """
CREATE TABLE all_types (
    id BIGINT NOT NULL PRIMARY KEY,
    i8 TINYINT, u8 TINYINT UNSIGNED, i16 SMALLINT, u16 SMALLINT UNSIGNED, i24 MEDIUMINT, u24 MEDIUMINT UNSIGNED,
    i32 INT, u32 INT UNSIGNED, i64 BIGINT, u64 BIGINT UNSIGNED,
    dec65 DECIMAL(65,30), d12 DECIMAL(12,2), f FLOAT, d DOUBLE,
    b BIT(10), y YEAR, dt DATE, dtm DATETIME(6), ts TIMESTAMP(6) NULL, tm TIME(6),
    txt VARCHAR(40) CHARACTER SET utf8mb4, bin VARBINARY(10), bl BLOB,
    en ENUM('a', 'b c'), st SET('x', 'y'), js JSON,
    updated_at DATETIME(6) NOT NULL
)"""

ROWS = [
    "(1, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0, "
    "'-99999999999999999999999999999999999.999999999999999999999999999999', -9999999999.99, -3.40282e38, "
    "-1.7976931348623157e308, b'0', 1901, '1000-01-01', '1000-01-01 00:00:00', '1970-01-01 00:00:01', "
    "'-838:59:59', '', '', '', 'a', '', '[]', '2024-01-01 00:00:01')",
    "(2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, 9223372036854775807, "
    "18446744073709551615, '99999999999999999999999999999999999.999999999999999999999999999999', 9999999999.99, "
    "1.1, 0.1, b'1111111111', 2155, '9999-12-31', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', "
    "'838:59:59.000000', 'a\\tb\\\\c\\n😀é''q', x'00FF0A5C09', x'000102', 'b c', 'x,y', '{\"k\": [1, \"é\"]}', "
    "'2024-01-01 00:00:02')",
    "(3, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, '0.000000000000000000000000000001', 0, 0, -0.000001, b'1', 0, "
    "'0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '-00:00:00.000001', 'x', x'5C4E', x'0D0A', "
    "NULL, NULL, 'null', '2024-01-01 00:00:03')",
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '2024-01-01 00:00:04')",
]
MORE = [
    "(5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, '-12.5', 1.25, 3.5e-38, 1e21, b'101', 2024, '2024-02-29', "
    "'2024-02-29 12:34:56.000005', '2024-02-29 12:34:56.5', '12:00:00.5', 'Ω', x'41', x'', 'a', 'y', '{}', "
    "'2024-06-01 00:00:00')",
]

COLUMNS = ["id", "i8", "u8", "i16", "u16", "i24", "u24", "i32", "u32", "i64", "u64", "dec65", "d12", "f", "d", "b",
           "y", "dt", "dtm", "ts", "tm", "txt", "bin", "bl", "en", "st", "js", "updated_at"]
BYTES = {"b", "bin", "bl"}
FLOATS = {"f", "d"}
TIMES = {"dtm", "ts", "updated_at"}


def my_texts(mariadb, db: str) -> list[tuple]:
    """MariaDB's own text of every value (a BIT's hex at its byte width, a
    FLOAT as its exact double)."""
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
    return mariadb.execute(f"SELECT {', '.join(exprs)} FROM all_types ORDER BY id", db=db)


def pg_texts(pg, db: str) -> list[tuple]:
    exprs = []
    for c in COLUMNS:
        if c in BYTES:
            exprs.append(f"upper(encode({c}, 'hex'))")
        elif c in TIMES:
            exprs.append(f"to_char({c}, 'YYYY-MM-DD HH24:MI:SS.US')")
        elif c == "f":
            exprs.append("f::float8::text")
        else:
            exprs.append(f"{c}::text")
    with pg.connect(db=db) as conn:
        conn.execute("SET TimeZone = 'UTC'")
        return conn.execute(f"SELECT {', '.join(exprs)} FROM all_types ORDER BY id").fetchall()


def assert_same_values(my_rows, pg_rows):
    assert len(my_rows) == len(pg_rows)
    for mr, pr in zip(my_rows, pg_rows):
        for c, want, got in zip(COLUMNS, mr, pr):
            where = f"id {mr[0]} column {c}"
            if isinstance(want, bytes):
                want = want.decode()
            elif want is not None and not isinstance(want, str):
                want = repr(want)
            if want is not None and want.startswith("0000-00-00"):
                assert got is None, where  # a zero date is NULL on the typed lanes
            elif want is None or got is None:
                assert want == got, where
            elif c in FLOATS:
                assert float(want) == float(got), where
            elif c == "y":
                assert int(want) == int(got), where  # YEAR 0 reads "0000"
            elif c in ("dec65", "d12", "u64"):
                assert Decimal(want) == Decimal(got), where
            else:
                assert want == got, where


@pytest.fixture
def my_pg(mariadb, pg):
    mariadb.create_database("my_road")
    pg.create_database("my_road")
    mariadb.execute(EVERY_TYPE, db="my_road")
    with mariadb.connect(db="my_road") as conn, conn.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        cur.execute("INSERT INTO all_types VALUES " + ", ".join(ROWS))
    return mariadb.url(db="my_road"), pg.url(db="my_road")


def insert_more(mariadb):
    with mariadb.connect(db="my_road") as conn, conn.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        cur.execute("INSERT INTO all_types VALUES " + ", ".join(MORE))


@pytest.mark.parametrize("plane", [None, "0", "1"], ids=["default", "pooled", "raw"])
def test_every_type_on_either_plane(my_pg, mariadb, pg, plane, monkeypatch):
    src, dst = my_pg
    if plane is None:
        monkeypatch.delenv("QUARRY_MY_RAW", raising=False)
    else:
        monkeypatch.setenv("QUARRY_MY_RAW", plane)
    rows, _ms, lanes = _quarry.transfer(src, dst, "all_types", parallel=2)
    assert rows == len(ROWS) and lanes >= 1
    assert_same_values(my_texts(mariadb, "my_road"), pg_texts(pg, "my_road"))

    # Append by the integer key, then by a datetime cursor.
    insert_more(mariadb)
    rows, _ms, _lanes = _quarry.transfer(src, dst, "all_types", mode="append")
    assert rows == len(MORE)
    assert_same_values(my_texts(mariadb, "my_road"), pg_texts(pg, "my_road"))
    mariadb.execute("UPDATE all_types SET updated_at = '2025-01-01 00:00:00', txt = 'changed' WHERE id = 5",
                    db="my_road")
    with pg.connect(db="my_road") as conn:
        conn.execute("DROP TABLE all_types")
    rows, _ms, _lanes = _quarry.transfer(src, dst, "all_types", mode="append", cursor="updated_at")
    assert rows == len(ROWS) + len(MORE)
    mariadb.execute("INSERT INTO all_types (id, updated_at) VALUES (6, '2025-06-01 00:00:00')", db="my_road")
    rows, _ms, _lanes = _quarry.transfer(src, dst, "all_types", mode="append", cursor="updated_at")
    assert rows == 1
    assert_same_values(my_texts(mariadb, "my_road"), pg_texts(pg, "my_road"))


# Standard error is a pipe filled to the brim, so the call's first debug line
# (its "[plan]", written before any lane starts) blocks it mid-call; another
# thread then unsets QUARRY_DEBUG and only afterwards drains the pipe. The
# lanes start after the change: they still write their debug lines, because
# the call's settings are the ones it began with.
SETTING_CHANGED_MID_CALL = """
import json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _quarry

r, w = os.pipe()
os.set_blocking(w, False)
try:
    while True:
        os.write(w, b"x" * 4096)
except BlockingIOError:
    pass
os.set_blocking(w, True)
saved = os.dup(2)
os.dup2(w, 2)
state = {"in_call": False}
seen = {}
drained = []

def helper():
    time.sleep(0.5)
    seen["changed_during_call"] = state["in_call"]
    del os.environ["QUARRY_DEBUG"]
    os.set_blocking(r, False)
    while True:
        try:
            chunk = os.read(r, 65536)
        except BlockingIOError:
            if not state["in_call"] and seen.get("ended"):
                break
            time.sleep(0.01)
            continue
        drained.append(chunk)

t = threading.Thread(target=helper)
t.start()
state["in_call"] = True
rows, _ms, _lanes = _quarry.transfer(sys.argv[2], sys.argv[3], "all_types", parallel=2)
state["in_call"] = False
time.sleep(0.1)
seen["ended"] = True
t.join()
os.dup2(saved, 2)
text = b"".join(drained).decode(errors="replace")
seen["rows"] = rows
seen["plan"] = "[plan]" in text
seen["lane_lines"] = text.count("[my worker]") + text.count("[my raw transfer]")
print(json.dumps(seen))
"""


@pytest.mark.parametrize("plane", ["0", "1"], ids=["pooled", "raw"])
@pytest.mark.parametrize("mode", ["replace", "append"])
def test_a_text_with_a_nul_character_is_refused_naming_its_row(my_pg, mariadb, pg, plane, mode, monkeypatch):
    """PostgreSQL's text holds no NUL: the run names the table, the column
    and the row and says what to do, and the destination keeps its rows; a
    binary column's NUL bytes go as they are."""
    src, dst = my_pg
    monkeypatch.setenv("QUARRY_MY_RAW", plane)
    mariadb.execute("DROP TABLE IF EXISTS nul", db="my_road")
    mariadb.execute("CREATE TABLE nul (id INT PRIMARY KEY, t TEXT, b VARBINARY(4))", db="my_road")
    mariadb.execute("INSERT INTO nul VALUES (1, 'a', x'00'), (2, NULL, x'0000')", db="my_road")
    assert _quarry.transfer(src, dst, "nul")[0] == 2
    mariadb.execute("INSERT INTO nul VALUES (3, 'b\\0c', NULL), (4, 'd', NULL)", db="my_road")
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(src, dst, "nul", mode=mode, parallel=2)
    assert str(caught.value) == (
        "transfer: mysql table `nul`, column `t`: the row (`id`)=(3) holds a NUL character, which the destination's "
        "text cannot hold — nothing was written; remove it at the source, or in a source view (e.g. "
        "REPLACE(`t`, CHAR(0), ''))")
    assert pg.execute("SELECT id, t, b FROM nul ORDER BY id", db="my_road") == [
        (1, "a", b"\x00"), (2, None, b"\x00\x00")]


def test_a_setting_changed_by_another_thread_mid_call_has_no_effect(my_pg, quarry_build_dir):
    import json
    import subprocess
    import sys

    src, dst = my_pg
    env = {**os.environ, "QUARRY_DEBUG": "1", "QUARRY_PROGRESS": "0"}
    out = subprocess.run([sys.executable, "-c", SETTING_CHANGED_MID_CALL, str(quarry_build_dir), src, dst],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["changed_during_call"] is True, seen
    assert seen["rows"] == len(ROWS)
    assert seen["plan"] is True
    assert seen["lane_lines"] >= 1, seen
