"""A DBA's maintenance at a MariaDB destination while a follow from
PostgreSQL writes there: OPTIMIZE, ALTER TABLE, REPAIR TABLE, CREATE INDEX
and LOCK TABLES … WRITE on quarry's own `_quarry_state` and `_quarry_lease`
(and an OPTIMIZE of a followed table), looped by another session while a
writer keeps the source busy. The follow goes on through all of it, for one
table, for a group larger than its apply lanes (one unit carries every
table) and for a group with a unit per table (the units commit together),
and ends equal to the source, nothing lost or applied twice; the DBA's
statements complete, none waiting longer than a window. A conversion of the
bookkeeping to MEMORY ends the follow with its refusal, and a lock held
longer than the follow's statements may wait fails the call naming its
holder, nothing of the window applied."""
from __future__ import annotations

import re
import signal
import threading
import time
from contextlib import contextmanager
from typing import Iterator

import pytest

from support import follower
from support.engine import quarry
from support.fixtures_log_based import drop_slots, fresh_tables, writer


# Claims of 30 s (the shortest QUARRY_LEASE_TTL_SECS takes): a follow's
# statement then waits at most 3 s for a lock at the destination.
TTL = "30"
LOCK_WAIT = 3

# The follow's shapes: tables in the group and apply lanes.
SHAPES = {"one table": (1, 1), "a group in one unit": (3, 1), "a unit per table": (3, 4)}

# What the DBA runs, in turn, on each of quarry's tables ({t}) and on a
# followed table ({member}): each entry runs as one go on one session.
MAINTENANCE = [
    ["OPTIMIZE TABLE {t}"],
    ["ALTER TABLE {t} ENGINE=InnoDB"],
    ["REPAIR TABLE {t}"],
    ["CREATE INDEX dba_ix ON {t} ({column})", "DROP INDEX dba_ix ON {t}"],
    ["LOCK TABLES {t} WRITE", "SELECT COUNT(*) FROM {t}", "UNLOCK TABLES"],
]
INDEXED = {"_quarry_state": "synced_at", "_quarry_lease": "expires_at"}


@pytest.fixture(autouse=True)
def slots_dropped(cdc_src):
    yield
    drop_slots(cdc_src)


def group(src, dst, prefix: str, n: int) -> tuple[str, list[str], str, str]:
    """`n` source tables (id, v) of ten rows each, loaded as one log_based
    group into a MariaDB database of their own: the database, the tables and
    both URLs."""
    tables = fresh_tables(src, prefix, n, rows="SELECT g, 'v' || g FROM generate_series(-10, -1) g")
    db = tables[0].rpartition("_")[0]
    dst.create_database(db)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(db=db)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    return db, tables, src_url, dst_url


def rows(srv, table: str, db: str | None = None) -> list[tuple]:
    sql = f"SELECT id, v FROM {table} ORDER BY id"
    return [tuple(r) for r in (srv.execute(sql, db=db) if db else srv.execute(sql))]


def newest(dst, db: str, table: str) -> int:
    """The newest of the writer's rows the destination holds (the writer
    deletes as many as it inserts)."""
    return int(dst.execute(f"SELECT COALESCE(MAX(id), 0) FROM `{table}`", db=db)[0][0])


def level(src, dst, db: str, tables: list[str]) -> bool:
    return all(rows(src, t) == rows(dst, f"`{t}`", db) for t in tables)


@contextmanager
def busy_follow(build_dir, src, dst, db: str, tables: list[str], lanes: int) -> Iterator[tuple]:
    """A follow of `tables` into `db` on `lanes` apply lanes, in a process of
    its own, while a writer keeps the source busy, once it has applied some
    of the writer's rows: the process and what stops the writer. At the
    block's end the writer stops and the follow is killed if it still runs."""
    env = {"QUARRY_FOLLOW_SECS": "600", "QUARRY_LEASE_TTL_SECS": TTL, "QUARRY_CDC_APPLY_LANES": str(lanes)}
    src_url, dst_url = src.url(sslmode="disable"), dst.url(db=db)
    stop = threading.Event()
    busy = writer(src, tables, stop, 1)

    def stop_writer() -> None:
        stop.set()
        busy.join()

    if len(tables) == 1:
        proc = follower.start(build_dir, src_url, dst_url, tables[0], **env)
    else:
        proc = follower.start_many(build_dir, src_url, dst_url, tables, **env)
    try:
        follower.wait_while_running(proc, lambda: newest(dst, db, tables[-1]) > 20,
                                    "the follow never applied the writer's rows")
        yield proc, stop_writer
    finally:
        stop_writer()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Dba:
    """A session that runs MAINTENANCE on `_quarry_state`, `_quarry_lease`
    and a followed table, over and over, until stopped: how many times each
    entry ran, the longest one took, and what failed."""

    def __init__(self, dst, db: str, member: str):
        self.conn = dst.connect(db=db)
        self.plan = [(entry, t) for entry in MAINTENANCE for t in INDEXED]
        self.plan.append((["OPTIMIZE TABLE {t}"], f"`{member}`"))
        self.done = {i: 0 for i in range(len(self.plan))}
        self.longest = 0.0
        self.errors: list[str] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def rounds(self) -> int:
        return min(self.done.values())

    def _run(self) -> None:
        try:
            with self.conn.cursor() as cur:
                while not self.stop.is_set():
                    for i, (entry, t) in enumerate(self.plan):
                        started = time.monotonic()
                        for statement in entry:
                            cur.execute(statement.format(t=t, column=INDEXED.get(t, "id")))
                            cur.fetchall()
                        self.longest = max(self.longest, time.monotonic() - started)
                        self.done[i] += 1
        except Exception as e:  # noqa: BLE001 - the test names it
            self.errors.append(repr(e))
        finally:
            self.conn.close()

    def end(self) -> None:
        self.stop.set()
        self.thread.join(timeout=120)
        assert not self.thread.is_alive(), "a DBA's statement never ended"


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_dba_maintaining_the_bookkeeping_never_ends_or_holds_a_follow(cdc_src, mariadb_dst, quarry_build_dir,
                                                                       shape):
    """Every statement of MAINTENANCE looped on quarry's own tables, and an
    OPTIMIZE of a followed table, while windows keep coming. The follow
    neither ends (once the server ended it as the victim of a deadlock
    between the window's state write and an OPTIMIZE) nor stops (once a
    group whose tables go in a unit each waited on a statement queued
    between its units, for the server's day-long lock wait), and ends equal
    to the source; each statement completes, waiting no longer than a
    window."""
    n, lanes = SHAPES[shape]
    src = cdc_src
    db, tables, _, _ = group(src, mariadb_dst, "mnt", n)
    dba = None
    with busy_follow(quarry_build_dir, src, mariadb_dst, db, tables, lanes) as (proc, stop_writer):
        try:
            dba = Dba(mariadb_dst, db, tables[0])
            follower.wait_while_running(proc, lambda: dba.rounds() >= 1 or dba.errors, "the DBA never got through",
                                        timeout=120)
            applied = newest(mariadb_dst, db, tables[0])
            # Windows went in while every statement ran again, and again.
            follower.wait_while_running(
                proc, lambda: dba.errors or (dba.rounds() >= 3 and newest(mariadb_dst, db, tables[0]) > applied),
                "the follow stopped applying while the DBA went on", timeout=120)
        finally:
            if dba is not None:
                dba.end()
        stop_writer()
        follower.wait_while_running(proc, lambda: level(src, mariadb_dst, db, tables),
                                    "the follow never caught up with the source", timeout=120)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0 and out.startswith("done"), err[-3000:]
    assert dba.errors == [], dba.errors
    # Each waited at most for one window, which waits at most LOCK_WAIT for a lock.
    assert dba.longest < 5 * LOCK_WAIT, dba.longest
    for t in tables:
        assert rows(mariadb_dst, f"`{t}`", db) == rows(src, t)


@pytest.mark.parametrize("shape", ["one table", "a unit per table"])
@pytest.mark.parametrize("table", ["_quarry_state", "_quarry_lease"])
def test_bookkeeping_converted_under_a_busy_follow_ends_it_with_the_refusal(cdc_src, mariadb, quarry_build_dir,
                                                                           shape, table):
    """Converted to MEMORY while windows keep coming: the conversion waits
    for the window under way, and the next window refuses the table, with
    the statement that converts it back (once a deadlock ended the follow
    instead). Run as printed, the next call lands everything."""
    n, lanes = SHAPES[shape]
    src = cdc_src
    db, tables, src_url, dst_url = group(src, mariadb, "cnv", n)
    with busy_follow(quarry_build_dir, src, mariadb, db, tables, lanes) as (proc, _):
        mariadb.execute(f"ALTER TABLE `{table}` ENGINE=MEMORY", db=db)
        out, err = proc.communicate(timeout=120)
    fq = f"`{db}`.`{table}`"
    assert proc.returncode != 0, out
    said = re.search(r"ValueError: (log_based: (\w+): the follow cannot go on\. .*)$", err, re.M)
    assert said and said.group(2) in tables, err[-3000:]
    message = said.group(1)
    assert f"{fq}: the table's engine is MEMORY, which cannot roll back" in message, message
    assert message.endswith(f"Nothing of the window was applied. Convert it with ALTER TABLE {fq} ENGINE=InnoDB and "
                            "run again."), message
    mariadb.execute(message.split(" and run again", 1)[0].rsplit(" with ", 1)[1], db=db)
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    for t in tables:
        assert rows(mariadb, f"`{t}`", db) == rows(src, t)


class RowHolder:
    """A destination session that locked a row of `table` in its open
    transaction and then sleeps in a statement, until ended."""

    def __init__(self, dst, db: str, table: str, row: int):
        self.server = dst
        self.conn = dst.connect(db=db, autocommit=False)
        cur = self.conn.cursor()
        cur.execute("START TRANSACTION")
        cur.execute(f"SELECT id FROM `{table}` WHERE id = %s FOR UPDATE", (row,))
        self.id = self.conn.thread_id()
        self.sleeper = threading.Thread(target=self._sleep)
        self.sleeper.start()

    def _sleep(self) -> None:
        try:
            self.conn.cursor().execute("SELECT SLEEP(600), 'held by the test'")
        except Exception:  # noqa: BLE001 - ended by end()
            pass

    def end(self) -> None:
        self.server.execute(f"KILL {self.id}", db=None)
        self.sleeper.join()


def test_a_window_whose_lock_stays_held_fails_whole_naming_the_holder(cdc_src, mariadb, monkeypatch):
    """Three tables, a unit each: another session holds a row the window
    updates in the second table. Each try waits the follow's lock wait and
    is taken back whole, the other tables' units with it; after the third
    the call fails naming the session and its statement, nothing of the
    window applied anywhere. With that session ended as the message says,
    the next call lands the window."""
    src = cdc_src
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", TTL)
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "4")
    db, tables, src_url, dst_url = group(src, mariadb, "held", 3)
    before = {t: rows(mariadb, f"`{t}`", db) for t in tables}
    state = mariadb.execute("SELECT dest_table, source_id, watermark FROM _quarry_state ORDER BY 1, 2", db=db)
    with src.connect() as c, c.transaction():
        for t in tables:
            c.execute(f"UPDATE {t} SET v = v || '!' WHERE id = -5")
    holder = RowHolder(mariadb, db, tables[1], -5)
    try:
        started = time.monotonic()
        with pytest.raises(quarry().LockedError) as locked:
            quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
        took = time.monotonic() - started
    finally:
        holder.end()
    message = str(locked.value)
    assert re.fullmatch(
        rf"locked: log_based: mysql [a-z ]+: `{db}`\.`{tables[1]}` stayed locked by another session through 3 tries "
        rf"of {LOCK_WAIT}s each \u2014 .*id {holder.id} \(user quarry, host 127\.0\.0\.1:\d+, Query \(User sleep\) "
        r"for \d+ s\), running `SELECT SLEEP\(600\), 'held by the test'`\. Nothing of the window was applied, and "
        r"the follow's position stays where it was\. End or commit that session, then run again\.", message), message
    assert took >= 3 * LOCK_WAIT, took
    assert {t: rows(mariadb, f"`{t}`", db) for t in tables} == before
    assert mariadb.execute("SELECT dest_table, source_id, watermark FROM _quarry_state ORDER BY 1, 2", db=db) == state

    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    for t in tables:
        assert rows(mariadb, f"`{t}`", db) == rows(src, t)
        assert dict(rows(mariadb, f"`{t}`", db))[-5] == "v-5!"
