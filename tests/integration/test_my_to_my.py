"""MariaDB to MariaDB, between two databases of the private server: every
type the MySQL source carries reads back equal, through a replace and an
append."""
from __future__ import annotations

import _quarry
from support.fixtures_my_dst import TRICKY_BYTES, MyDatabase

COLUMNS = (
    "id bigint PRIMARY KEY", "i1 tinyint", "u1 tinyint unsigned", "i2 smallint", "i3 mediumint", "i4 int",
    "u4 int unsigned", "i8 bigint", "u8 bigint unsigned", "dec65 decimal(65,30)", "f float", "d double",
    "bits bit(8)", "y year", "day date", "dt datetime(6)", "ts timestamp(6) NULL", "tm time(6)", "c char(5)",
    "vc varchar(40)", "t text", "bin binary(4)", "vb varbinary(10)", "bl blob", "e enum('a','b')",
    "s set('x','y')", "j json")
ROW = ("(1, -128, 255, -32768, -8388608, -2147483648, 4294967295, -9223372036854775808, 18446744073709551615, "
       "'-12345678901234567890123456789012345.123456789012345678901234567890', 1.5, -2.25e300, b'10100101', 2024, "
       "'2024-02-29', '2024-02-29 23:59:59.999999', '2024-01-01 12:00:00.000001', '-838:59:59', 'ab', "
       "'forty', 'tab\\there\\nnew\\\\back ''q'' é 😀', 'ab', x'00ff0a', x'5c4e00', 'b', 'x,y', '{\"a\": [1, \"x\"]}')")
NULLS = "(2, " + ", ".join(["NULL"] * (len(COLUMNS) - 1)) + ")"
MORE = ("(3, 127, 0, 32767, 8388607, 2147483647, 0, 9223372036854775807, 0, '0', 0, 0, b'0', 1901, '1000-01-01', "
        "'1970-01-01 00:00:00', '1970-01-01 00:00:01', '00:00:00', '', '', '', x'00000000', x'', x'', 'a', '', "
        "'[]')")


def _rows(db: MyDatabase, table: str):
    return db.execute(f"SELECT * FROM `{table}` ORDER BY id")


def test_every_type_reads_back_equal_between_two_databases(mariadb, my_dst):
    mariadb.create_database("my_src_types")
    src = MyDatabase(mariadb, "my_src_types")
    src.execute(f"CREATE TABLE every ({', '.join(COLUMNS)})")
    src.execute(f"INSERT INTO every VALUES {ROW}, {NULLS}")
    rows, _ms, _lanes = _quarry.transfer(src.url(), my_dst.url(), "every")
    assert rows == 2
    assert _rows(my_dst, "every") == _rows(src, "every")
    src.execute(f"INSERT INTO every VALUES {MORE}")
    rows, _ms, _lanes = _quarry.transfer(src.url(), my_dst.url(), "every", mode="append")
    assert rows == 1
    assert _rows(my_dst, "every") == _rows(src, "every")


def test_raw_bytes_of_every_value_read_back_equal(mariadb, my_dst):
    mariadb.create_database("my_src_bytes")
    src = MyDatabase(mariadb, "my_src_bytes")
    src.execute("CREATE TABLE raw (id int PRIMARY KEY, bl longblob, vb varbinary(300), bits bit(24))")
    for i, b in enumerate(TRICKY_BYTES):
        src.execute("INSERT INTO raw VALUES (%s, %s, %s, %s)", (i, b, b, int.from_bytes(b[:3].ljust(3, b"\0"), "big")))
    src.execute("INSERT INTO raw VALUES (999, NULL, NULL, NULL)")
    assert _quarry.transfer(src.url(), my_dst.url(), "raw")[0] == len(TRICKY_BYTES) + 1
    assert _rows(my_dst, "raw") == _rows(src, "raw")
