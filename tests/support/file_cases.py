"""Values at the edges of their types, as the file destinations (S3, Cloud
Storage) read them back with pyarrow: the source tables that hold them and
the check of a read-back table against them."""
from __future__ import annotations

import datetime as dt
import decimal
import math
import struct

import pyarrow as pa

D = decimal.Decimal
UTC = dt.timezone.utc


def same(a, b) -> bool:
    """Equal values; floats bit for bit (NaN, -0.0)."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    return a == b and type(a) is type(b)


def check_columns(table: pa.Table, cases) -> None:
    """Each case (name, source type, values, arrow type): the column's type and
    its values in id order (the first column)."""
    order = pa.compute.sort_indices(table, [(table.column_names[0], "ascending")])
    table = table.take(order)
    for name, _src, values, arrow_type in cases:
        assert table.schema.field(name).type == arrow_type, name
        got = table.column(name).to_pylist()
        assert len(got) == len(values), name
        for i, (g, w) in enumerate(zip(got, values)):
            assert same(g, w), (name, i, g, w)


# (column, source type, values as the source takes them, the values pyarrow gives, arrow type)
PG_CASES = [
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


def pg_create(pg, db: str, name: str, cases) -> None:
    from psycopg import sql

    cols = [sql.SQL("id int8 PRIMARY KEY")] + [sql.SQL("{} {}").format(sql.Identifier(c[0]), sql.SQL(c[1]))
                                              for c in cases]
    n = len(cases[0][2])
    with pg.connect(db=db) as conn:
        conn.execute(sql.SQL("CREATE TABLE {} ({})").format(sql.Identifier(name), sql.SQL(", ").join(cols)))
        stmt = sql.SQL("INSERT INTO {} VALUES ({})").format(
            sql.Identifier(name), sql.SQL(", ").join(sql.Placeholder() * (len(cases) + 1)))
        conn.cursor().executemany(stmt, [[i] + [c[2][i] for c in cases] for i in range(n)])


def arrow_cases(cases):
    return [(c[0], c[1], c[3], c[4]) for c in cases]


# MariaDB: (column, source type, values, the values pyarrow gives, arrow type)
MY_CASES = [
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
    # A MariaDB time is a duration, negative or past a day: it travels as its text.
    ("tm", "TIME(6)", ["-838:59:59", "838:59:59", "23:59:59.999999", "00:00:00"],
     ["-838:59:59.000000", "838:59:59.000000", "23:59:59.999999", "00:00:00.000000"], pa.string()),
    ("tm0", "TIME", ["00:00:00", "-00:00:01", "100:00:00", None], ["00:00:00", "-00:00:01", "100:00:00", None],
     pa.string()),
]


def my_create(mariadb, db: str, name: str, cases) -> None:
    cols = ", ".join(f"`{c[0]}` {c[1]}" for c in cases)
    mariadb.execute(f"DROP TABLE IF EXISTS {name}", db=db)
    mariadb.execute(f"CREATE TABLE {name} (id BIGINT PRIMARY KEY, {cols})", db=db)
    marks = ", ".join(["%s"] * (len(cases) + 1))
    with mariadb.connect(db=db) as conn, conn.cursor() as cur:
        cur.execute("SET time_zone = '+00:00'")
        cur.executemany(f"INSERT INTO {name} VALUES ({marks})",
                        [[i] + [c[2][i] for c in cases] for i in range(len(cases[0][2]))])
        conn.commit()
