"""Another session holds quarry's own `_quarry_state` or `_quarry_lease` at
a MariaDB destination while a log_based call from PostgreSQL starts or ends:
`LOCK TABLES … WRITE`, or an open transaction that read the table with an
`OPTIMIZE TABLE` queued behind it. The call's statements on those tables
outside its windows wait no longer than a follow's (a tenth of
QUARRY_LEASE_TTL_SECS): a call that cannot start fails naming the holder,
nothing made or changed at the destination, and once the holder ends as the
message says, the next call follows on equal; a call whose claim cannot be
given back at its end says so and leaves it to lapse."""
from __future__ import annotations

import itertools
import re
import signal
import threading
import time
from contextlib import contextmanager
from typing import Iterator

import pytest

from support import follower
from support.engine import quarry
from support.fixtures_log_based import drop_slots
from support.procs import wait_until

_seq = itertools.count()

# Claims of 30 s (the shortest QUARRY_LEASE_TTL_SECS takes): a follow's
# statement then waits at most 3 s for a lock at the destination.
TTL = "30"
LOCK_WAIT = 3
# How the give-back of a claim waits for a lock at most.
GIVE_BACK_WAIT = 1

# How a session holds the table: "lock" takes it with LOCK TABLES … WRITE
# (the server says who holds it with the metadata_lock_info plugin on);
# "read" reads it in a transaction left open, and another session's
# OPTIMIZE TABLE waits behind it, every later statement on the table queued
# behind the OPTIMIZE (the server names sessions with a transaction open).
# Each case: the table, the way, and the step of the call that waits.
START_CASES = {
    "state locked": ("_quarry_state", "lock", "log_based: mysql state read"),
    "state read, OPTIMIZE queued": ("_quarry_state", "read", "log_based: mysql state read"),
    "lease locked": ("_quarry_lease", "lock", "log_based: mysql claim"),
    "lease read, OPTIMIZE queued": ("_quarry_lease", "read", "log_based: mysql claim"),
}
# What a message says of the holders, by way.
WHO = {"lock": "", "read": "the server does not say which session holds it; these have a transaction open: "}


@pytest.fixture(autouse=True)
def slots_dropped(cdc_src):
    yield
    drop_slots(cdc_src)


@contextmanager
def holders_told(srv, way: str) -> Iterator[None]:
    """For "lock": the server told to say who holds a table's metadata lock
    (the metadata_lock_info plugin) for the block's length."""
    if way != "lock":
        yield
        return
    try:
        srv.execute("INSTALL SONAME 'metadata_lock_info'", db=None)
    except Exception as e:  # noqa: BLE001 - the skip names it
        pytest.skip(f"this MariaDB cannot load metadata_lock_info, without which it names no LOCK TABLES holder: {e}")
    try:
        yield
    finally:
        srv.execute("UNINSTALL SONAME 'metadata_lock_info'", db=None)


class Holder:
    """A destination session holding `table` of `db` in `way` (START_CASES),
    until `end` ends it as the call's message says."""

    def __init__(self, srv, db: str, table: str, way: str):
        self.srv, self.way = srv, way
        self.conn = srv.connect(db=db, autocommit=way == "lock")
        cur = self.conn.cursor()
        if way == "lock":
            cur.execute(f"LOCK TABLES `{table}` WRITE")
        else:
            cur.execute("START TRANSACTION")
            cur.execute(f"SELECT COUNT(*) FROM `{table}`")
            cur.fetchall()
        self.id = self.conn.thread_id()
        self.queued = None
        if way == "read":
            dba = srv.connect(db=db)
            self.queued = threading.Thread(target=lambda: dba.cursor().execute(f"OPTIMIZE TABLE `{table}`"))
            self.queued.start()
            wait_until(lambda: srv.execute("SELECT 1 FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                           "'OPTIMIZE TABLE%' AND STATE = 'Waiting for table metadata lock'", db=None),
                       30, "the OPTIMIZE queued")

    def end(self) -> None:
        self.conn.cursor().execute("UNLOCK TABLES" if self.way == "lock" else "COMMIT")
        self.conn.close()
        if self.queued is not None:
            self.queued.join(timeout=60)
            assert not self.queued.is_alive(), "the queued OPTIMIZE never ran"


def one_table(src, dst, prefix: str) -> tuple[str, str, str, str]:
    """A source table (id, v) of ten rows, loaded by a log_based call into a
    MariaDB database of its own: the database, the table and both URLs."""
    db = f"{prefix}{next(_seq)}"
    dst.create_database(db)
    table = f"{db}_t"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'v' || g FROM generate_series(-10, -1) g")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(db=db)
    quarry().transfer_many(src_url, dst_url, tables=[table], mode="log_based")
    return db, table, src_url, dst_url


def rows(srv, table: str, db: str | None = None) -> list[tuple]:
    sql = f"SELECT id, v FROM {table} ORDER BY id"
    return [tuple(r) for r in (srv.execute(sql, db=db) if db else srv.execute(sql))]


def destination(dst, db: str, table: str) -> tuple:
    """All a call could make or change at the destination: its tables, the
    followed table's rows and quarry's own rows, whole."""
    return (dst.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s ORDER BY 1",
                        (db,), db=None),
            rows(dst, f"`{table}`", db),
            dst.execute("SELECT * FROM _quarry_state ORDER BY dest_table, source_id", db=db),
            dst.execute("SELECT * FROM _quarry_lease ORDER BY dest_key, token", db=db))


def change(src, table: str) -> None:
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET v = v || '!' WHERE id = -5")
        c.execute(f"INSERT INTO {table} VALUES (%s, 'new')", (next(_seq) + 100,))


@pytest.mark.parametrize("case", list(START_CASES))
def test_a_call_whose_bookkeeping_is_held_at_its_start_fails_naming_the_holder(cdc_src, mariadb, quarry_build_dir,
                                                                               case):
    """The holder keeps the table through the call: the call's first
    statement on it waits the follow's lock wait for each of three tries and
    the call fails naming the holder, where it would have waited a day.
    Nothing is made or changed at the destination; once the holder is ended
    as the message says, the next call lands the changes."""
    table_held, way, step = START_CASES[case]
    src = cdc_src
    db, table, src_url, dst_url = one_table(src, mariadb, "hst")
    change(src, table)
    before = destination(mariadb, db, table)
    with holders_told(mariadb, way):
        holder = Holder(mariadb, db, table_held, way)
        try:
            started = time.monotonic()
            with follower.running(quarry_build_dir, src_url, dst_url, table, QUARRY_LEASE_TTL_SECS=TTL) as proc:
                out, err = proc.communicate(timeout=120)
            took = time.monotonic() - started
        finally:
            holder.end()
    assert proc.returncode != 0, out
    said = re.search(r"LockedError: (.*)$", err, re.M)
    assert said, err[-3000:]
    assert re.fullmatch(
        rf"locked: {step}: `{db}`\.`{table_held}` stayed locked by another session through 3 tries of {LOCK_WAIT}s "
        rf"each \u2014 {WHO[way]}id {holder.id} \(user quarry, host 127\.0\.0\.1:\d+, Sleep for \d+ s\)\. Nothing "
        r"has been created or copied yet\. End or commit that session, then run again\.", said.group(1)), said.group(1)
    assert 3 * LOCK_WAIT <= took < 3 * LOCK_WAIT + 30, took
    assert destination(mariadb, db, table) == before

    quarry().transfer_many(src_url, dst_url, tables=[table], mode="log_based")
    assert rows(mariadb, f"`{table}`", db) == rows(src, table)
    assert dict(rows(mariadb, f"`{table}`", db))[-5] == "v-5!"


@pytest.mark.parametrize("way", ["lock", "read"])
def test_a_claim_held_at_the_calls_end_is_left_to_lapse_with_a_note(cdc_src, mariadb, quarry_build_dir, way):
    """A follow that applied a change stops while another session holds
    `_quarry_lease`: the give-back of its claim waits a second, not the
    clean-up's whole limit, and the call ends as it would, with a note
    naming the holder; its markers are gone, its claim row stays to lapse,
    and the next call, once the holder has ended, lands what came since."""
    src = cdc_src
    db, table, src_url, dst_url = one_table(src, mariadb, "hend")
    with holders_told(mariadb, way):
        with follower.running(quarry_build_dir, src_url, dst_url, table, QUARRY_LEASE_TTL_SECS=TTL,
                              QUARRY_FOLLOW_SECS="600") as proc:
            change(src, table)
            follower.wait_while_running(proc, lambda: rows(mariadb, f"`{table}`", db) == rows(src, table),
                                        "the follow never applied the change")
            holder = Holder(mariadb, db, "_quarry_lease", way)
            try:
                sent = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=120)
                took = time.monotonic() - sent
            finally:
                holder.end()
    assert proc.returncode == 0 and out.startswith("done"), err[-3000:]
    # An unbounded wait would have run to the clean-up's limit of 30 s.
    assert took < 20, took
    assert re.search(
        rf"^quarry: {db}\.{table}: the give-back of this run's claim waited {GIVE_BACK_WAIT}s for a lock on "
        rf"`{db}`\.`_quarry_lease` \u2014 {WHO[way]}id {holder.id} \(user quarry, host 127\.0\.0\.1:\d+, Sleep for "
        r"\d+ s\); the claim stays there and lapses by itself \(QUARRY_LEASE_TTL_SECS\), which holds back no later "
        r"run: nothing for you to do$", err, re.M), err[-3000:]
    assert [k for (k,) in mariadb.execute("SELECT dest_key FROM _quarry_lease", db=db)] == [f"{db}.{table}"]
    assert not mariadb.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s AND "
                               "table_name LIKE '%%quarry\\_%%' AND table_name NOT LIKE '\\_quarry\\_%%'", (db,),
                               db=None)

    change(src, table)
    quarry().transfer_many(src_url, dst_url, tables=[table], mode="log_based")
    assert rows(mariadb, f"`{table}`", db) == rows(src, table)
