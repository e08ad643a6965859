"""Fixtures of change capture between two PostgreSQL servers: a test module
that makes and drops replication slots gets a source and a destination
server of its own (and a MariaDB source of its own where it asks for one).
Beside them what those modules share: a table made and bootstrapped, the two
ends compared, the positions read."""
from __future__ import annotations

import itertools
import re
import threading
import time

import pytest

from support import follower
from support import mariadb as mymod
from support import pg as pgmod
from support.engine import quarry


@pytest.fixture(scope="module")
def cdc_src(test_ca):
    """A source server of the module's own; a commit is in the WAL when its statement returns."""
    s = pgmod.start(test_ca)
    s.execute("ALTER SYSTEM SET synchronous_commit = on")
    s.execute("SELECT pg_reload_conf()")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def cdc_dst(test_ca):
    s = pgmod.start(test_ca)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def my_src(test_ca):
    """A MariaDB source of the module's own."""
    s = mymod.start(test_ca)
    yield s
    s.stop()


def writer(srv, tables: list[str], stop: threading.Event, start: int) -> threading.Thread:
    """Transactions that insert, update and delete rows of every (id, v) table in `tables` at once, until
    stopped; the rows inserted are numbered from `start`."""
    def run():
        i = start
        with srv.connect() as c:
            while not stop.is_set():
                with c.transaction():
                    for t in tables:
                        c.execute(f"INSERT INTO {t} VALUES (%s, 'w')", (i,))
                        c.execute(f"UPDATE {t} SET v = v || '+' WHERE id = %s", (i - 7,))
                        c.execute(f"DELETE FROM {t} WHERE id = %s", (i - 13,))
                i += 1
    t = threading.Thread(target=run)
    t.start()
    return t


_seq = itertools.count()


def q(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def checksum(srv, table_sql: str, key: str) -> tuple:
    rows = srv.execute(f"SELECT count(*), md5(coalesce(string_agg(t::text, '|' ORDER BY {key}), '')) "
                       f"FROM {table_sql} t")
    return rows[0]


def same(srv_a, table_a: str, srv_b, table_b: str, key: str) -> None:
    """The two tables hold the same rows; on a difference, names the rows."""
    if checksum(srv_a, table_a, key) == checksum(srv_b, table_b, key):
        return
    a = {r[0]: r[1] for r in srv_a.execute(f"SELECT {key}, t::text FROM {table_a} t")}
    b = {r[0]: r[1] for r in srv_b.execute(f"SELECT {key}, t::text FROM {table_b} t")}
    diff = {k: (a.get(k), b.get(k)) for k in a.keys() | b.keys() if a.get(k) != b.get(k)}
    raise AssertionError(f"{len(diff)} rows differ: {dict(list(diff.items())[:5])}")


def converges(src, dst, table: str, src_url: str, dst_url: str) -> None:
    """One more follow brings the destination level with the source."""
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    same(dst, table, src, table, "id")
    drop_slots(src)


# The state row of a table's position, as an SQL condition every destination reads alike: a table followed
# from PostgreSQL has a second row (source_id "replication-slot:" and its own) that names its slot, and the
# destination one row of no table's (source_id "quarry-destination") that says what it is known by.
POSITION_ROW = "substr(source_id, 1, 17) <> 'replication-slot:' AND source_id <> 'quarry-destination'"


def watermark(dst, table: str) -> int:
    return int(dst.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                           (table,))[0][0])


def slot_position(srv) -> int:
    rows = srv.execute("SELECT (confirmed_flush_lsn - '0/0')::bigint FROM pg_replication_slots "
                       "WHERE slot_name LIKE 'quarry_%'")
    assert len(rows) == 1
    return rows[0][0]


def quarry_slots(srv) -> set[str]:
    return {r[0] for r in srv.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")}


def quarry_publications(srv) -> set[str]:
    return {r[0] for r in srv.execute("SELECT pubname FROM pg_publication WHERE pubname LIKE 'quarry_%'")}


# The statements a refusal or a warning prints to be run at the source.
SOURCE_DROPS = r"SELECT pg_drop_replication_slot\('quarry_\w+'\)|DROP PUBLICATION quarry_\w+_pub"


def drops_of_another_slot(slot: str) -> str:
    """How a refusal whose remedy is a fresh load ends when the next call makes a slot other than `slot`."""
    return (f"Run SELECT pg_drop_replication_slot('{slot}'); DROP PUBLICATION {slot}_pub at the source before the "
            f"next call: this table's state followed slot {slot}, and the next call makes another.")


def run_source_drops(src, refusal: str) -> None:
    """Runs at the source, as printed, the slot and publication drops a refusal names."""
    for statement in re.findall(SOURCE_DROPS, refusal):
        src.execute(statement)


def fresh_tables(src, prefix: str, count: int, columns: str = "id int PRIMARY KEY, v text",
                 rows: str = "VALUES (1, 'a')") -> list[str]:
    """`count` new tables of `columns` at the source holding `rows` (the tail of an INSERT), named prefix, a
    number, "_" and an index."""
    n = next(_seq)
    names = [f"{prefix}{n}_{i}" for i in range(count)]
    for t in names:
        src.execute(f"CREATE TABLE {t} ({columns})")
        src.execute(f"INSERT INTO {t} {rows}")
    return names


def follow_tables(src_url: str, dst_url: str, tables: list[str]) -> None:
    """A log_based call of one table, or of a group."""
    if len(tables) == 1:
        quarry().transfer(src_url, dst_url, tables[0], mode="log_based")
    else:
        quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")


def write_tables(src, tables: list[str], key: int) -> None:
    """A row of `key` into each (id, v) table, and its first row changed."""
    for t in tables:
        src.execute(f"INSERT INTO {t} VALUES ({key}, 'w')")
        src.execute(f"UPDATE {t} SET v = v || '+' WHERE id = 1")


def drop_slots(srv) -> None:
    srv.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def bootstrapped(src, dst, prefix: str, seed: tuple = (1, "a")) -> tuple[str, str, str]:
    """A fresh (id, v) table holding one row, bootstrapped: (table, source URL, destination URL)."""
    table = f"{prefix}{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} VALUES (%s, %s)", seed)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    return table, src_url, dst_url


def lsn(srv) -> int:
    return int(srv.execute("SELECT (pg_current_wal_lsn() - '0/0')::bigint")[0][0])


def bootstrapped_with(src, dst, prefix: str, columns: str, *setup: str) -> tuple[str, str, str]:
    """A fresh table of `columns` made ready by the `setup` statements ({t}: its name), bootstrapped."""
    table = f"{prefix}{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({columns})")
    for sql in setup:
        src.execute(sql.format(t=table))
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    return table, src_url, dst_url


def dest_writer_open(dst, table: str) -> bool:
    """A destination transaction has written into the table and not ended."""
    return bool(dst.execute("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                            "WHERE c.relname = %s AND l.mode = 'RowExclusiveLock' AND l.pid <> pg_backend_pid()",
                            (table,))[0][0])


def follows_in_parts(src, dst, table: str, src_url: str, dst_url: str, monkeypatch, capfd) -> None:
    """A follow with QUARRY_TX_BUF_BYTES far below the transaction's size
    takes it in several windows; the destination ends equal to the source,
    the state row stands at the server's head with the slot confirmed no
    further."""
    head = lsn(src)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    err = capfd.readouterr().err
    assert err.count("[log_based] window=") >= 4, err[-3000:]
    same(dst, table, src, table, "id")
    assert watermark(dst, table) >= head
    assert slot_position(src) <= watermark(dst, table)
    drop_slots(src)


def source_let_go(src, timeout: float = 60) -> None:
    """Waits until the PostgreSQL source lets go of a killed follow's slot:
    its WAL sender ends a moment after the run's process, and until then the
    next call is refused for a slot another drain holds."""
    deadline = time.monotonic() + timeout
    while src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' AND active")[0][0]:
        assert time.monotonic() < deadline, "the source never let go of the killed run's slot"
        time.sleep(0.05)


def killed_while_writing(build_dir, src, dst, src_url: str, dst_url: str, table: str, env: dict, rng) -> bool:
    """A follow in a process of its own, killed at a random moment once it
    writes into the table: whether its destination transaction was open."""
    proc = follower.start(build_dir, src_url, dst_url, table, **env)
    deadline = time.monotonic() + 30
    while not dest_writer_open(dst, table) and proc.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    time.sleep(rng.uniform(0, 0.3))
    inside = dest_writer_open(dst, table)
    proc.kill()
    proc.communicate()
    source_let_go(src)
    return inside
