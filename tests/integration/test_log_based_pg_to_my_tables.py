"""Change capture from PostgreSQL into MariaDB tables that the destination
reshaped after the first load: partitioned, given a FULLTEXT index, made
system-versioned. A window's working tables are made of the table's columns
and its key, never copied from the table, so each shape follows exactly
through every way a window goes in: a window of final images, a window of
statements (updates that keep an out-of-line value), and a transaction that
goes in parts."""
from __future__ import annotations

import itertools

import pytest

from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW

_seq = itertools.count()

# The column a residue update leaves unchanged lives out of line.
TABLE = "CREATE TABLE {t} (id bigint PRIMARY KEY, code int, sku varchar(20), descr text, big text)"

SHAPES = {
    "partitioned, primary key only": ["ALTER TABLE {t} PARTITION BY HASH(id) PARTITIONS 4"],
    "partitioned, with UNIQUE (code, id)": ["ALTER TABLE {t} ADD UNIQUE KEY code_id (code, id)",
                                            "ALTER TABLE {t} PARTITION BY HASH(id) PARTITIONS 4"],
    "FULLTEXT, with another unique index": ["ALTER TABLE {t} ADD UNIQUE KEY sku_u (sku), ADD FULLTEXT KEY ftx (descr)"],
    "system-versioned, with another unique index": ["ALTER TABLE {t} ADD UNIQUE KEY sku_u (sku), "
                                                    "ADD SYSTEM VERSIONING"],
}

# Each way a window goes in, as source statements ("{t}": the table); the
# ids 1 to 40 are there before.
WAYS = {
    "final images": [
        "INSERT INTO {t} VALUES (100, 1000, 'sku-100', 'a new row', 'small')",
        "UPDATE {t} SET code = code + 500, sku = sku || '-u', descr = 'rewritten', big = 'short now' WHERE id IN (2, 3)",
        "DELETE FROM {t} WHERE id = 4",
    ],
    "statements, an out-of-line value kept": [
        "BEGIN; UPDATE {t} SET code = 20 + 1000, sku = 'moved-2' WHERE id = 2; "
        "UPDATE {t} SET code = 20, sku = 'sku-2' WHERE id = 3; UPDATE {t} SET descr = 'kept big' WHERE id = 5; "
        "COMMIT",
    ],
    "a truncate, then rows": [
        "TRUNCATE {t}",
        "INSERT INTO {t} VALUES (7, 70, 'sku-7', 'after the truncate', repeat('t', 3000))",
    ],
    "a transaction in parts": [
        "BEGIN; INSERT INTO {t} SELECT g, g * 10, 'sku-' || g, 'bulk ' || g, repeat('b', 100) FROM "
        "generate_series(1001, 9000) g; UPDATE {t} SET descr = 'in the big one' WHERE id <= 10; "
        "UPDATE {t} SET code = code + 7 WHERE id BETWEEN 1001 AND 1100; DELETE FROM {t} WHERE id = 6; COMMIT",
    ],
}


def rows_of(srv, table: str, **kw) -> list[tuple]:
    return [tuple(r) for r in srv.execute(f"SELECT id, code, sku, descr, md5(big) FROM {table} ORDER BY id", **kw)]


def watermark(mariadb, db: str, table: str) -> int:
    return int(mariadb.execute(f"SELECT watermark FROM `{db}`.`_quarry_state` WHERE dest_table = %s AND "
                               f"{POSITION_ROW}", (table,), db=None)[0][0])


@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_reshaped_destination_table_follows_every_way_a_window_goes_in(cdc_src, mariadb, monkeypatch, shape, way):
    src = cdc_src
    t = f"shape{next(_seq)}"
    mariadb.create_database(t)
    src.execute(TABLE.format(t=t))
    src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {t} SELECT g, g * 10, 'sku-' || g, 'row ' || g, repeat(md5(g::text), 200) FROM "
                "generate_series(1, 40) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    for statement in SHAPES[shape]:
        mariadb.execute(statement.format(t=f"`{t}`"), db=t)
    mark = watermark(mariadb, t, t)

    for statement in WAYS[way]:
        src.execute(statement.format(t=t))
    if way == "a transaction in parts":
        monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows_of(mariadb, f"`{t}`", db=t) == rows_of(src, t)
    assert watermark(mariadb, t, t) > mark
    assert mariadb.execute("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '\\_qy\\_%'",
                           db=None) == []
