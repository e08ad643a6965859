"""A group of many tables followed from PostgreSQL into a MariaDB whose
connection limit is far below the number of tables (and which keeps the
older defaults many servers still run): the follow holds its apply lanes'
connections there and two more, whatever the group's size, and a window's
tables still commit together or not at all."""
from __future__ import annotations


import pymysql
import pytest

from support import mariadb as mymod
from support.engine import quarry
from support.fixtures_log_based import drop_slots, fresh_tables


LIMIT = 25
TABLES = 40
# A follow's units take one connection per apply lane (1 by default); the
# claims' keeper and the group's reads beside them take at most two more.
BOUND = 1 + 2


@pytest.fixture(scope="module")
def small(test_ca):
    s = mymod.start(test_ca, extra_args=("--explicit-defaults-for-timestamp=OFF", "--sql-mode=NO_ENGINE_SUBSTITUTION",
                                         f"--max-connections={LIMIT}"))
    yield s
    s.stop()


def group(src, dst, prefix: str) -> tuple[str, list[str], str, str]:
    """TABLES source tables of three rows each, loaded as one log_based group
    into a database of their own: the database, the tables and both URLs."""
    tables = fresh_tables(src, prefix, TABLES, "id bigint PRIMARY KEY, code int, v text",
                          "SELECT g, g * 10, 'v' || g FROM generate_series(1, 3) g")
    db = tables[0].rpartition("_")[0]
    dst.create_database(db)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(db=db)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    return db, tables, src_url, dst_url


def peak(dst, db: str) -> int:
    """The most connections the destination had open at once since its
    last FLUSH STATUS (which counts the one that sends it)."""
    return int(dst.execute("SHOW GLOBAL STATUS LIKE 'Max_used_connections'", db=db)[0][1])


def followed(dst, db: str, src_url: str, dst_url: str, tables: list[str]) -> int:
    """One log_based call of the group: the most connections the destination
    had open at once meanwhile."""
    dst.execute("FLUSH STATUS", db=db)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    return peak(dst, db)


def rows(srv, table: str, db: str | None = None) -> list[tuple]:
    sql = f"SELECT id, code, v FROM {'`' + table + '`' if db else table} ORDER BY id"
    return [tuple(r) for r in (srv.execute(sql, db=db) if db else srv.execute(sql))]


def positions(dst, db: str) -> dict[str, int]:
    return {t: int(w) for t, w in dst.execute(
        "SELECT dest_table, watermark FROM _quarry_state WHERE dest_table <> '' AND source_id NOT LIKE "
        "'replication-slot:%'", db=db)}


def test_forty_tables_follow_exactly_on_their_lanes_connections(cdc_src, small, monkeypatch, capfd):
    """Every kind of change in every table, one source transaction over all
    of them, then one large enough to go in parts that reaches most tables
    only in its last part: each lands exactly, and the destination never has
    more connections open than the follow's bound (it once held one per
    table, past the server's limit)."""
    src = cdc_src
    db, tables, src_url, dst_url = group(src, small, "many")
    for t in tables:
        src.execute(f"UPDATE {t} SET v = 'changed' WHERE id = 2")
        src.execute(f"INSERT INTO {t} VALUES (4, 40, 'new')")
        src.execute(f"DELETE FROM {t} WHERE id = 1")
    src.execute("BEGIN; " + "; ".join(f"UPDATE {t} SET v = 'together' WHERE id = 3" for t in tables) + "; COMMIT")
    assert followed(small, db, src_url, dst_url, tables) <= BOUND
    for t in tables:
        assert rows(small, t, db) == rows(src, t), t

    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    with src.connect() as c, c.transaction():
        c.execute(f"INSERT INTO {tables[0]} SELECT g, g, 'row ' || g || ' ' || repeat('x', 55) "
                  "FROM generate_series(5, 9000) g")
        for t in tables:
            c.execute(f"DELETE FROM {t} WHERE id = 2")
            c.execute(f"UPDATE {t} SET code = 33 WHERE id = 3")
    capfd.readouterr()
    assert followed(small, db, src_url, dst_url, tables) <= BOUND
    assert "budget_hit=true" in capfd.readouterr().err  # the transaction went in parts
    for t in tables:
        assert rows(small, t, db) == rows(src, t), t
    drop_slots(src)


def test_a_clash_in_one_table_of_a_large_group_leaves_every_table_untouched(cdc_src, small):
    """One source transaction over the whole group, whose change to one table
    takes a value another row of it holds under a unique index only the
    destination has: the call fails naming the value and the index, every
    table keeps its rows and its position, and the connections stay within
    the bound; once the index is dropped as the refusal says, the next call
    lands the transaction in every table."""
    src = cdc_src
    db, tables, src_url, dst_url = group(src, small, "clash")
    clashing = tables[TABLES // 2]
    small.execute(f"ALTER TABLE `{clashing}` ADD UNIQUE KEY code_u (code)", db=db)
    before = {t: rows(small, t, db) for t in tables}
    marks = positions(small, db)
    with src.connect() as c, c.transaction():
        for t in tables:
            c.execute(f"UPDATE {t} SET v = 'together' WHERE id = 1")
            c.execute(f"INSERT INTO {t} VALUES (4, {10 if t == clashing else 40}, 'new')")
    small.execute("FLUSH STATUS", db=db)
    with pytest.raises(RuntimeError) as e:
        quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    message = str(e.value)
    assert "Duplicate entry '10' for key 'code_u'" in message, message
    assert "nothing of the window was applied" in message, message
    assert peak(small, db) <= BOUND
    assert {t: rows(small, t, db) for t in tables} == before
    assert positions(small, db) == marks

    drop = f"ALTER TABLE `{db}`.`{clashing}` DROP INDEX `code_u`"
    assert f"Drop that index at the destination with {drop}" in message, message
    small.execute(drop, db=db)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    for t in tables:
        assert rows(small, t, db) == rows(src, t), t
    drop_slots(src)


def test_a_server_with_no_connection_left_is_named_with_what_to_do(cdc_src, small):
    """Every connection the server takes held by other clients: the call
    says the server's limit turned it away and what to do; run again once
    they have disconnected, as it says, it follows."""
    src = cdc_src
    db, tables, src_url, dst_url = group(src, small, "full")
    src.execute(f"UPDATE {tables[0]} SET v = 'after' WHERE id = 1")
    held = []
    try:
        while True:
            try:
                held.append(small.connect(db=db))
            except pymysql.err.OperationalError as e:
                assert e.args[0] == 1040, e
                break
        with pytest.raises(RuntimeError) as e:
            quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    finally:
        for conn in held:
            conn.close()
    assert str(e.value).endswith(
        "ERROR 1040 (HY000): Too many connections — the server takes no more connections: its max_connections "
        "are all in use. Run again once its other clients have disconnected, or raise max_connections there"), \
        str(e.value)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    assert rows(small, tables[0], db) == rows(src, tables[0])
    drop_slots(src)
