"""Change capture from PostgreSQL into MariaDB tables that the destination
reshaped after the first load: partitioned, given a FULLTEXT index, made
system-versioned, on a destination under the newer defaults and under the
older ones. A window's working tables are made of the table's columns
and its key, never copied from the table, so each shape follows exactly
through every way a window goes in: a window of final images, a window of
statements (updates that keep an out-of-line value), and a transaction that
goes in parts."""
from __future__ import annotations

import itertools

import pytest

from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW, drop_slots

_seq = itertools.count()


@pytest.fixture(autouse=True)
def slots_dropped(cdc_src):
    """Each test's slot goes with it: the module's source has room for 20,
    and its tests, each on both destinations, make more."""
    yield
    drop_slots(cdc_src)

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
def test_a_reshaped_destination_table_follows_every_way_a_window_goes_in(cdc_src, mariadb_dst, monkeypatch, shape, way):
    src = cdc_src
    t = f"shape{next(_seq)}"
    mariadb_dst.create_database(t)
    src.execute(TABLE.format(t=t))
    src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {t} SELECT g, g * 10, 'sku-' || g, 'row ' || g, repeat(md5(g::text), 200) FROM "
                "generate_series(1, 40) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb_dst.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    for statement in SHAPES[shape]:
        mariadb_dst.execute(statement.format(t=f"`{t}`"), db=t)
    mark = watermark(mariadb_dst, t, t)

    for statement in WAYS[way]:
        src.execute(statement.format(t=t))
    if way == "a transaction in parts":
        monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows_of(mariadb_dst, f"`{t}`", db=t) == rows_of(src, t)
    assert watermark(mariadb_dst, t, t) > mark
    assert mariadb_dst.execute("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '\\_qy\\_%'",
                           db=None) == []


# A table the destination made before the first call, and what the first
# load's own table does not keep of it, as the line on standard error says it.
MADE_BEFORE = {
    "partitioned, another unique index, a key collation": (
        "CREATE TABLE {t} (k varchar(20) COLLATE utf8mb4_general_ci PRIMARY KEY, code int, descr text, "
        "UNIQUE KEY code_k (code, k)) PARTITION BY KEY (k) PARTITIONS 4",
        "partitioning, index code_k, the collation utf8mb4_general_ci of key column k"),
    "FULLTEXT, system-versioned, a trigger and a CHECK": (
        "CREATE TABLE {t} (k varchar(20) COLLATE utf8mb4_nopad_bin PRIMARY KEY, code int, descr text, "
        "FULLTEXT KEY ftx (descr), CONSTRAINT code_pos CHECK (code > 0)) WITH SYSTEM VERSIONING; "
        "CREATE TRIGGER {t}_trg BEFORE INSERT ON {t} FOR EACH ROW SET NEW.code = NEW.code",
        "index ftx, system versioning, trigger {t}_trg, check code_pos"),
    "MyISAM": ("CREATE TABLE {t} (k varchar(20) COLLATE utf8mb4_nopad_bin PRIMARY KEY, code int, descr text) "
               "ENGINE=MyISAM", "engine MyISAM"),
    "as the load makes it": ("CREATE TABLE {t} (k varchar(20) COLLATE utf8mb4_nopad_bin PRIMARY KEY, code int, "
                             "descr text)", None),
}


@pytest.mark.parametrize("made", list(MADE_BEFORE))
def test_a_first_call_says_what_it_did_not_keep_of_the_table_it_replaced(cdc_src, mariadb, capfd, made):
    definition, lost = MADE_BEFORE[made]
    src = cdc_src
    t = f"before{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} (k varchar(20) PRIMARY KEY, code int, descr text)")
    src.execute(f"INSERT INTO {t} SELECT 'k' || g, g, 'row ' || g FROM generate_series(1, 20) g")
    for statement in definition.format(t=t).split("; "):
        mariadb.execute(statement, db=t)
    capfd.readouterr()
    quarry().transfer(src.url(sslmode="disable"), mariadb.url(db=t), t, mode="log_based")
    err = capfd.readouterr().err
    said = (f"{t}.{t}: the first load of the follow replaced the table with one of its own making, which does not "
            f"keep the old one's ")
    if lost is None:
        assert said not in err, err
    else:
        assert f"{said}{lost.format(t=t)} — add again what the table needs" in err, err
    assert sorted(mariadb.execute(f"SELECT k, code, descr FROM `{t}`", db=t)) == \
        sorted(tuple(r) for r in src.execute(f"SELECT k, code, descr FROM {t}"))
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")
