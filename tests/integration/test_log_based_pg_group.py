"""A change-capture group of three PostgreSQL tables into PostgreSQL, applied
by three lanes, through failures: a run killed after one member's unit
committed and before another's does not leave the group stuck, and a random
workload followed by runs killed at random moments ends with every table equal
to its source. Two private servers of their own, since the tests make and drop
slots and publications."""
from __future__ import annotations

import itertools
import random
import subprocess
import time

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW, drop_slots
from support.follower import start_many, wait_while_running
from support.procs import wait_until

_seq = itertools.count()

def rows(srv, table: str) -> list[tuple]:
    return srv.execute(f"SELECT id, v, md5(big), length(big) FROM {table} ORDER BY id")


def assert_same(src, dst, tables: list[str]) -> None:
    for t in tables:
        want, got = rows(src, t), rows(dst, t)
        if want != got:
            w, g = set(want), set(got)
            raise AssertionError(f"{t}: {len(w - g)} rows missing, {len(g - w)} rows too many: "
                                 f"{sorted(w - g)[:3]} / {sorted(g - w)[:3]}")


def group(src, prefix: str, seed_rows: int = 20) -> list[str]:
    """Three fresh (id, v, big) tables whose big values live out of line."""
    n = next(_seq)
    tables = [f"{prefix}{n}_{c}" for c in "abc"]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text, big text)")
        src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
        src.execute(f"INSERT INTO {t} SELECT g, 'seed', repeat(md5(g::text), 100) FROM generate_series(1, %s) g",
                    (seed_rows,))
    return tables


def lapse_claims(dst) -> None:
    """What the lease time does to a killed run's claims, without waiting for it."""
    dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")


def follower(build_dir, src_url: str, dst_url: str, tables: list[str], **env: str) -> subprocess.Popen:
    return start_many(build_dir, src_url, dst_url, tables, **{"QUARRY_CDC_APPLY_LANES": "3", **env})


def watermark(dst, table: str) -> int:
    return int(dst.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                           (table,))[0][0])


def kill_between_two_members_commits(src, dst, quarry_build_dir, tables: list[str], boot: dict) -> None:
    """A follow is killed once the first member's unit of a window has
    committed and while the middle member's commit waits (a deferred trigger
    at the destination waits there on a lock the test holds): the members go
    into units of their own that commit one after another only once all of
    them are ready, and a commit cannot be taken back, so the first member
    stands ahead of the others."""
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    hold = f"hold_{tables[1]}"
    dst.execute(f"CREATE FUNCTION {hold}() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN PERFORM pg_advisory_xact_lock(4242); RETURN NULL; END $$")
    dst.execute(f"CREATE CONSTRAINT TRIGGER {hold} AFTER INSERT OR UPDATE OR DELETE ON {tables[1]} DEFERRABLE "
                f"INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION {hold}()")
    holder = dst.connect()
    proc = None
    try:
        holder.execute("SELECT pg_advisory_lock(4242)")
        proc = follower(quarry_build_dir, src_url, dst_url, tables)
        waiting = "FROM pg_stat_activity WHERE query = 'COMMIT' AND wait_event = 'advisory'"
        # The middle member's commit waits only after the first member's went through.
        wait_while_running(proc, lambda: dst.execute(f"SELECT count(*) {waiting}")[0][0],
                           "the middle member's commit never waited", timeout=30)
        proc.kill()
        proc.wait()
        # A backend goes on with a COMMIT its client left: it is ended
        # before the lock it waits for is let go.
        dst.execute(f"SELECT pg_terminate_backend(pid) {waiting}")
        wait_until(lambda: not dst.execute(f"SELECT count(*) {waiting}")[0][0], 30,
                   "the end of the waiting commit's backend")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        holder.close()
        dst.execute(f"DROP TRIGGER {hold} ON {tables[1]}")
        dst.execute(f"DROP FUNCTION {hold}()")
    assert watermark(dst, tables[0]) > watermark(dst, tables[1]) == watermark(dst, tables[2]) >= boot[tables[1]]
    lapse_claims(dst)


def test_a_run_killed_between_two_members_commits_is_caught_up_by_the_next(src, dst, quarry_build_dir):
    tables = group(src, "ahead")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    boot = {t: watermark(dst, t) for t in tables}
    for t in tables:
        with src.connect() as c, c.transaction():
            # A row inserted and then given another key by an update that
            # leaves its large value out, in one window.
            c.execute(f"INSERT INTO {t} VALUES (100, 'new', repeat('n', 5000))")
            c.execute(f"UPDATE {t} SET id = 101, v = 'moved' WHERE id = 100")
            c.execute(f"UPDATE {t} SET v = 'changed' WHERE id <= 5")
            c.execute(f"DELETE FROM {t} WHERE id = 6")
    kill_between_two_members_commits(src, dst, quarry_build_dir, tables, boot)
    # More changes after the failed window, so that the next run has both to do.
    for t in tables:
        src.execute(f"UPDATE {t} SET v = 'later' WHERE id = 101")
        src.execute(f"INSERT INTO {t} VALUES (102, 'after', 'x')")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    assert_same(src, dst, tables)
    # And the group goes on from there as one.
    for t in tables:
        src.execute(f"UPDATE {t} SET id = 103 WHERE id = 102")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    assert_same(src, dst, tables)
    assert len({watermark(dst, t) for t in tables}) == 1
    drop_slots(src)


def test_a_transaction_larger_than_the_buffer_reaches_members_that_stand_apart(src, dst, quarry_build_dir,
                                                                             monkeypatch):
    """Members stored at different positions, then one transaction over all
    of them far larger than QUARRY_TX_BUF_BYTES: the members behind first
    take what they lack and end where the first stands, then all of them
    take the transaction in parts. With one apply lane the destination holds
    fewer units open than the group has members, so the transaction goes into
    one unit over all of them; with three, into a unit per member. Every
    table ends equal to its source and the group at one position."""
    tables = group(src, "apart")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    boot = {t: watermark(dst, t) for t in tables}
    for t in tables:
        src.execute(f"UPDATE {t} SET v = 'changed' WHERE id <= 5")
    kill_between_two_members_commits(src, dst, quarry_build_dir, tables, boot)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    for lanes, first in (("1", 1000), ("3", 30000)):
        with src.connect() as c, c.transaction():
            for t in tables:
                c.execute(f"INSERT INTO {t} SELECT g, repeat('x', 150), NULL FROM generate_series({first}, "
                          f"{first + 19999}) g")
                c.execute(f"UPDATE {t} SET v = 'in the big one {lanes}' WHERE id <= 10")
        monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", lanes)
        quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
        assert_same(src, dst, tables)
        assert len({watermark(dst, t) for t in tables}) == 1
    drop_slots(src)


class Workload:
    """Random changes to a group's tables: inserts, updates that leave the
    large value out, key changes (some of rows inserted in the same
    transaction), deletes, truncates and transactions rolled back."""

    def __init__(self, src, tables: list[str], seed: int, first_id: int):
        self.src, self.tables, self.rnd = src, tables, random.Random(seed)
        self.next_id = first_id

    def fresh(self) -> int:
        self.next_id += 1
        return self.next_id

    def ids(self, c, t: str, k: int) -> list[int]:
        have = [r[0] for r in c.execute(f"SELECT id FROM {t}").fetchall()]
        return self.rnd.sample(have, min(k, len(have)))

    def step(self, c, t: str) -> None:
        r = self.rnd.random()
        if r < 0.25:
            for _ in range(self.rnd.randint(1, 5)):
                c.execute(f"INSERT INTO {t} VALUES (%s, 'ins', repeat(md5(random()::text), 800))", (self.fresh(),))
        elif r < 0.50:
            for i in self.ids(c, t, 4):
                c.execute(f"UPDATE {t} SET v = v || '+' WHERE id = %s", (i,))
        elif r < 0.65:
            for i in self.ids(c, t, 2):
                c.execute(f"UPDATE {t} SET id = %s, v = 'rekeyed' WHERE id = %s", (self.fresh(), i))
        elif r < 0.72:
            i = self.fresh()
            c.execute(f"INSERT INTO {t} VALUES (%s, 'brief', repeat('b', 4000))", (i,))
            c.execute(f"UPDATE {t} SET id = %s WHERE id = %s", (self.fresh(), i))
        elif r < 0.85:
            for i in self.ids(c, t, 3):
                c.execute(f"DELETE FROM {t} WHERE id = %s", (i,))
        elif r < 0.92:
            c.execute(f"UPDATE {t} SET big = repeat(md5(random()::text), 90) WHERE id IN "
                      f"(SELECT id FROM {t} ORDER BY random() LIMIT 2)")
        elif r < 0.96:
            c.execute(f"TRUNCATE {t}")
            c.execute(f"INSERT INTO {t} VALUES (%s, 'after truncate', repeat('t', 3000))", (self.fresh(),))
        else:
            c.execute(f"UPDATE {t} SET v = 'rolled back' WHERE id IN (SELECT id FROM {t} LIMIT 3)")

    def run(self, transactions: int) -> None:
        with self.src.connect() as c:
            for _ in range(transactions):
                rollback = self.rnd.random() < 0.1
                c.execute("BEGIN")
                for t in self.rnd.sample(self.tables, self.rnd.randint(1, 3)):
                    self.step(c, t)
                c.execute("ROLLBACK" if rollback else "COMMIT")


def test_a_random_workload_survives_kills_between_follows(src, dst, quarry_build_dir):
    tables = group(src, "rnd", seed_rows=200)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    work = Workload(src, tables, seed=51, first_id=1000)
    rnd = random.Random(5151)
    killed = 0
    for _round in range(6):
        work.run(150)
        marks = {t: watermark(dst, t) for t in tables}
        # Windows of about 1 MiB: several per round, each member in a unit of its own.
        proc = follower(quarry_build_dir, src_url, dst_url, tables, QUARRY_CDC_WINDOW_BYTES="1")
        try:
            # Killed at a random moment once it has begun to apply.
            deadline = time.monotonic() + 30
            while proc.poll() is None and all(watermark(dst, t) == marks[t] for t in tables):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            time.sleep(rnd.uniform(0, 0.3))
            if proc.poll() is None:
                proc.kill()
                killed += 1
            proc.wait()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        lapse_claims(dst)
    assert killed > 0
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    assert_same(src, dst, tables)
    drop_slots(src)
