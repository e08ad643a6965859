"""A follow from PostgreSQL whose tables are quiet while the rest of the server writes: the group's position
moves on to where the source has sent everything, is stored at the destination and then confirmed to the
slot, so the slot does not hold the server's WAL while it waits. On every destination a PostgreSQL source
follows into, for one group and for slot groups; where a watermark alone costs the destination, at its slow
pace; into the source's own server, only into a later WAL file, so that the follow's own writes do not
bring more; and kill -9 around such a state-only advance loses nothing, takes nothing twice and leaves a
slot the next run takes."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

from support.clickhouse import ch_ident, ch_str
from support.engine import quarry
from support.fixtures_bq_dst import dataset_url, reset, set_faults
from support.fixtures_iceberg import IcebergEndpoint, drop_namespace, stored_position
from support.fixtures_log_based import POSITION_ROW, drop_slots
from support.pgrelay import PgRelay

OTHER_DB = "quiet_other"
# QUARRY_WINDOW_MAX_SECS: the bound within which a quiet follow's position is stored and confirmed.
BOUND = 5
# What two busy cores add to the bound: the apply of the state write, the confirmation, the reads here.
SLACK = 25

RUN = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    getattr(_quarry, sys.argv[2])(*json.loads(sys.argv[3]), **json.loads(sys.argv[4]))
    print("done", flush=True)
""")


def lsn(text: str) -> int:
    hi, lo = text.split("/")
    return (int(hi, 16) << 32) | int(lo, 16)


def head(src) -> int:
    return lsn(src.execute("SELECT pg_current_wal_lsn()::text")[0][0])


def confirmed(src, slots: list[str]) -> list[int]:
    got = dict(src.execute("SELECT slot_name, confirmed_flush_lsn::text FROM pg_replication_slots "
                           "WHERE slot_name = ANY(%s)", (slots,)))
    return [lsn(got[s]) for s in slots]


def active_slots(src) -> list[str]:
    return sorted(r[0] for r in src.execute("SELECT slot_name FROM pg_replication_slots "
                                            "WHERE slot_name LIKE 'quarry_%' AND active"))


def until(condition, limit: float, what) -> float:
    """Waits for `condition`; the seconds it took. `what` (text, or a function giving it) says what failed."""
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > limit:
            raise AssertionError(what() if callable(what) else what)
        time.sleep(0.05)
    return time.monotonic() - start


class Follow:
    """A log_based call of the module in a process of its own, following for `secs` seconds, its progress
    as JSON lines in a file."""

    def __init__(self, build_dir, tmp_path: Path, fn: str, args: list, kwargs: dict, secs: int = 300, **env):
        self.err_path = tmp_path / f"follow-{uuid.uuid4().hex[:8]}.err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", RUN, str(build_dir), fn, json.dumps(args), json.dumps(kwargs)],
                env={**os.environ, "QUARRY_FOLLOW_SECS": str(secs), "QUARRY_WINDOW_MAX_SECS": str(BOUND),
                     "QUARRY_PROGRESS": "json", **env},
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, text=True)

    def err(self) -> str:
        return self.err_path.read_text(errors="replace")

    def alive(self) -> None:
        assert self.proc.poll() is None, f"the follow ended (status {self.proc.returncode}): {self.err()[-3000:]}"

    def wal_held(self) -> list[int]:
        """The WAL the slots held, in the order the follow reported it (progress event slot.wal)."""
        out = []
        for line in self.err().splitlines():
            if line.startswith("{") and '"slot.wal"' in line:
                out.append(int(json.loads(line)["retained_bytes"]))
        return out

    def stop(self) -> None:
        """SIGTERM; the call ends after the window under way and returns."""
        try:
            self.proc.send_signal(signal.SIGTERM)
            out, _ = self.proc.communicate(timeout=60)
            assert self.proc.returncode == 0 and out.startswith("done"), self.err()[-3000:]
        finally:
            self.end()

    def kill(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.end()
        assert self.proc.returncode == -signal.SIGKILL

    def end(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ---- the destinations, each with its stored position ----

class Hold:
    """A write the destination keeps waiting: `ready()` once one waits, `release()` ends the wait."""

    def __init__(self, ready, release):
        self.ready, self.release = ready, release


class StateLocked:
    """A transaction at the destination that holds the followed table's state row, so that the next state
    write waits for it; `hold(locked)` runs with the row locked until `release` is set."""

    def __init__(self, hold):
        self.locked, self.release_ = threading.Event(), threading.Event()

        def run():
            hold(lambda: (self.locked.set(), self.release_.wait(120)))

        self.thread = threading.Thread(target=run)
        self.thread.start()
        assert self.locked.wait(30)

    def release(self) -> None:
        self.release_.set()
        self.thread.join()


class PgEnd:
    def __init__(self, request):
        self.srv = request.getfixturevalue("cdc_dst")

    def url(self) -> str:
        return self.srv.url(sslmode="disable")

    def watermark(self, table: str) -> int:
        return int(self.srv.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                                    (table,))[0][0])

    def rows(self, table: str) -> list[tuple]:
        return self.srv.execute(f"SELECT id, v FROM {table} ORDER BY id")

    def lapse(self) -> None:
        self.srv.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")

    def hold_state_write(self, table: str) -> Hold:
        def hold(locked):
            with self.srv.connect() as c, c.transaction():
                c.execute("SELECT 1 FROM _quarry_state WHERE dest_table = %s FOR UPDATE", (table,))
                locked()

        held = StateLocked(hold)
        return Hold(lambda: self.srv.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                             "AND datname = current_database()")[0][0] > 0, held.release)


class MyEnd:
    def __init__(self, request):
        self.srv = request.getfixturevalue("mariadb")
        self.db = f"quiet{uuid.uuid4().hex[:8]}"
        self.srv.create_database(self.db)

    def url(self) -> str:
        return self.srv.url(db=self.db)

    def watermark(self, table: str) -> int:
        return int(self.srv.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                                    (table,), db=self.db)[0][0])

    def rows(self, table: str) -> list[tuple]:
        return self.srv.execute(f"SELECT id, v FROM `{table}` ORDER BY id", db=self.db)

    def lapse(self) -> None:
        self.srv.execute("UPDATE _quarry_lease SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND", db=self.db)

    def hold_state_write(self, table: str) -> Hold:
        def hold(locked):
            with self.srv.connect(db=self.db, autocommit=False) as c, c.cursor() as cur:
                cur.execute("SELECT 1 FROM _quarry_state WHERE dest_table = %s FOR UPDATE", (table,))
                locked()
                c.rollback()

        held = StateLocked(hold)
        # The write is under way, and cannot end while the row is locked.
        return Hold(lambda: self.srv.execute("SELECT count(*) FROM information_schema.processlist WHERE db = %s "
                                             "AND info LIKE 'INSERT INTO %%_quarry_state%%'", (self.db,))[0][0] > 0,
                    held.release)


class ChEnd:
    def __init__(self, request):
        self.peer = request.getfixturevalue("clickhouse")
        self.db = request.getfixturevalue("ch_db")

    def url(self) -> str:
        return self.peer.url(db=self.db)

    def watermark(self, table: str) -> int:
        return int(self.peer.sql(f"SELECT max(toUInt64(watermark)) FROM _quarry_state FINAL WHERE dest_table = "
                                 f"'{ch_str(table)}' AND {POSITION_ROW} FORMAT TabSeparated", self.db))

    def ops(self, table: str) -> list[tuple[int, str]]:
        """A change log's (id, op) in log order, the bootstrap's rows left out."""
        out = self.peer.sql(f"SELECT id, _quarry_op FROM {ch_ident(table)} WHERE _quarry_op != 'B' "
                            "ORDER BY _quarry_lsn, _quarry_seq FORMAT TabSeparated", self.db)
        return [(int(i), op) for i, op in (ln.split("\t") for ln in out.splitlines())]

    def lapse(self) -> None:
        self.peer.wait_idle()
        self.peer.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, "
                      "token, toDateTime64(0, 6, 'UTC'), 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease "
                      "FINAL WHERE collected = 0", self.db)

    def stall_state_write(self, when: str) -> Hold:
        """The peer keeps the next state write unanswered, run first ("after") or not ("before")."""
        self.peer.fault("stall", match="INSERT INTO `_quarry_state`", when=when)
        # A state write that passed the peer before the stall was set lands first.
        until(lambda: all("done" in e or e.get("status") == "stalled" for e in self.peer.log()), SLACK,
              "a request never ended")
        return Hold(lambda: self.peer.held() > 0, self.peer.reset)

    def hold_state_write(self, table: str) -> Hold:
        return self.stall_state_write("before")


class BqEnd:
    def __init__(self, request):
        self.peer = request.getfixturevalue("bq_peer")
        self.ds = f"quiet{uuid.uuid4().hex[:8]}"
        reset(self.peer, self.ds)

    def url(self) -> str:
        return dataset_url(self.peer, self.ds)

    def watermark(self, table: str) -> int:
        got = self.peer.fetch(f"SELECT watermark FROM \"{self.ds}\".\"_quarry_state\" WHERE dest_table = '{table}' "
                              f"AND {POSITION_ROW} ORDER BY synced_at DESC LIMIT 1")
        return int(got[0][0])

    def rows(self, table: str) -> list[tuple]:
        return self.peer.fetch(f'SELECT id, v FROM "{self.ds}"."{table}" ORDER BY id')

    def lapse(self) -> None:
        with self.peer.lock:
            self.peer.db.execute(f'UPDATE "{self.ds}"."_quarry_lease" SET expires_at = now() - INTERVAL 1 HOUR')

    def hold_state_write(self, table: str) -> Hold:
        set_faults(self.peer, faults=[{"method": "POST", "contains": "/jobs", "body_contains": "_quarry_state",
                                       "when": "before", "hold": True, "times": 99}])
        return Hold(lambda: self.peer.handle("GET", "/_peer/held", b"", "")[1]["held"] > 0,
                    lambda: self.peer.handle("POST", "/_peer/reset", b"", ""))


class IceEnd:
    def __init__(self, request):
        self.catalog = request.getfixturevalue("catalog")
        self.ns = "quiet_" + uuid.uuid4().hex[:10]
        drop_namespace(self.catalog, self.ns)
        request.addfinalizer(lambda: drop_namespace(self.catalog, self.ns))

    def url(self) -> str:
        return self.catalog.url(self.ns)

    def watermark(self, table: str) -> int:
        return stored_position(self.catalog.catalog.load_table((self.ns, table)).properties)

    def rows(self, table: str) -> list[tuple]:
        return sorted(IcebergEndpoint(self.catalog, self.ns).rows(table))

    def lapse(self) -> None:
        """The claims of an Iceberg run live in its process: they went with it."""

    def hold_state_write(self, table: str) -> Hold:
        """The table's next commit waits at the catalog, and is then dropped unapplied."""
        reached, release = threading.Event(), threading.Event()
        self.catalog.fault(method="POST", contains=f"/tables/{table}", mode="drop",
                           run=lambda: (reached.set(), release.wait(120)))

        def released():
            release.set()
            self.catalog.reset()

        return Hold(reached.is_set, released)


ENDS = {
    "postgres": (PgEnd, {}),
    "mariadb": (MyEnd, {}),
    "clickhouse": (ChEnd, {}),
    "clickhouse-changelog": (ChEnd, {"changelog": True}),
    "bigquery": (BqEnd, {}),
    "bigquery-changelog": (BqEnd, {"changelog": True}),
    "iceberg": (IceEnd, {}),
}


@pytest.fixture
def other(cdc_src):
    """A table in another database of the source, which the follows never read."""
    if not cdc_src.execute("SELECT 1 FROM pg_database WHERE datname = %s", (OTHER_DB,)):
        cdc_src.create_database(OTHER_DB)
    cdc_src.execute("CREATE TABLE IF NOT EXISTS noise (id bigserial PRIMARY KEY, v text)", db=OTHER_DB)
    yield
    drop_slots(cdc_src)


def noise(src, batches: int, rows: int = 2000) -> None:
    """Writes to the other database only, in committed batches of about `rows` kB of WAL each."""
    with src.connect(db=OTHER_DB) as c:
        for _ in range(batches):
            c.execute("INSERT INTO noise (v) SELECT repeat('n', 1000) FROM generate_series(1, %s)", (rows,))


def seeded(src, n: int = 1) -> list[str]:
    tag = uuid.uuid4().hex[:6]
    tables = [f"quiet{tag}_{i}" for i in range(n)]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {t} SELECT g, 'seed' FROM generate_series(1, 5) g")
    return tables


# ---- the position moves on while the followed tables are quiet ----

GROUPED = ["postgres", "mariadb", "clickhouse"]


@pytest.mark.parametrize("kind,slots", [(k, None) for k in ENDS] + [(k, 2) for k in GROUPED],
                         ids=list(ENDS) + [f"{k}-slot-groups" for k in GROUPED])
def test_a_quiet_follow_stores_and_confirms_the_sources_position(cdc_src, other, request, quarry_build_dir,
                                                                 tmp_path, kind, slots):
    make, opts = ENDS[kind]
    end = make(request)
    src_url = cdc_src.url(sslmode="disable")
    tables = seeded(cdc_src, 4 if slots else 1)
    if slots:
        call, args, kw = "transfer_many", [src_url, end.url()], {"tables": tables, "slots": slots, **opts}
    else:
        call, args, kw = "transfer", [src_url, end.url(), tables[0]], opts
    getattr(quarry(), call)(*args, mode="log_based", **kw)
    booted = {t: end.watermark(t) for t in tables}
    if isinstance(end, ChEnd):
        end.peer.reset()

    follow = Follow(quarry_build_dir, tmp_path, call, args, {"mode": "log_based", **kw})
    try:
        until(lambda: len(active_slots(cdc_src)) == (slots or 1) or follow.proc.poll() is not None, 60,
              "the follow never streamed")
        follow.alive()
        ours = active_slots(cdc_src)
        # About 30 s of writes elsewhere on the server, while the followed tables stay quiet.
        started = time.monotonic()
        while time.monotonic() - started < 30:
            noise(cdc_src, 1, 1000)
            time.sleep(0.2)
        cdc_src.execute("CHECKPOINT")
        at = head(cdc_src)

        def reached() -> bool:
            follow.alive()
            return min(confirmed(cdc_src, ours)) >= at and all(end.watermark(t) >= at for t in tables)

        until(reached, BOUND + SLACK,
              lambda: f"head {at}: slots {confirmed(cdc_src, ours)}, stored "
                      f"{ {t: end.watermark(t) for t in tables} }, booted {booted}")
        if isinstance(end, ChEnd):
            # At most one state-only write per group and interval.
            writes = [e for e in end.peer.log() if (e.get("sql") or "").startswith("INSERT INTO `_quarry_state`")]
            assert 1 <= len(writes) <= (slots or 1) * ((time.monotonic() - started) / BOUND + 2), len(writes)
        # The WAL the slot held, as the follow reported it, fell back while it waited.
        held = []

        def fell() -> bool:
            held[:] = follow.wal_held()
            return len(held) >= 2 and held[-1] < max(held)

        until(fell, 4 * BOUND + SLACK, lambda: f"slot.wal never fell: {held}")
        # The slot is never confirmed past what the destination stores (read in that order: both only grow).
        if not slots:
            assert confirmed(cdc_src, ours)[0] <= end.watermark(tables[0])
        follow.stop()
    finally:
        follow.end()
    # The next call takes the slots as they stand.
    cdc_src.execute(f"INSERT INTO {tables[0]} VALUES (6, 'after')")
    getattr(quarry(), call)(*args, mode="log_based", **kw)
    assert end.watermark(tables[0]) > at


def iceberg_follow(cdc_src, request, quarry_build_dir, tmp_path):
    """A table bootstrapped into Iceberg and followed with the window's time left long, once it streams:
    (the destination, the table, its bootstrapped watermark, the follow)."""
    end = IceEnd(request)
    src_url = cdc_src.url(sslmode="disable")
    [table] = seeded(cdc_src)
    quarry().transfer(src_url, end.url(), table, mode="log_based")
    booted = end.watermark(table)
    follow = Follow(quarry_build_dir, tmp_path, "transfer", [src_url, end.url(), table], {"mode": "log_based"},
                    QUARRY_WINDOW_MAX_SECS="3600")
    try:
        until(lambda: active_slots(cdc_src) or follow.proc.poll() is not None, 60, "the follow never streamed")
        follow.alive()
    except BaseException:
        follow.end()
        raise
    return end, table, booted, follow


def test_a_costly_destination_moves_on_once_the_slot_holds_enough(cdc_src, other, request, quarry_build_dir,
                                                                  tmp_path):
    # Iceberg at its own pace: a properties commit only after 10 minutes, or once 64 MiB of WAL lies past its
    # position; the window's time is left long, so only the WAL held can move it here.
    end, table, booted, follow = iceberg_follow(cdc_src, request, quarry_build_dir, tmp_path)
    try:
        noise(cdc_src, 40)
        at = head(cdc_src)
        assert at - booted > 64 << 20
        until(lambda: not follow.alive() and end.watermark(table) > booted + (64 << 20), 10 + SLACK,
              "64 MiB of WAL past the stored position did not move it")
        follow.stop()
    finally:
        follow.end()


# QUARRY_TEST_IDLE_SCALE divides the quiet follow's two intervals: 10 s between a costly destination's
# watermark-alone stores here, 1/6 s at the pace of any other destination.
IDLE_SCALE = 60
SLOW = 600 / IDLE_SCALE
# How much sooner than the interval a store may follow the one before it: that one's own commit or job,
# on two busy cores.
EARLY = 3


@pytest.mark.parametrize("kind", ["iceberg", "bigquery"])
def test_a_costly_destination_stores_a_watermark_alone_once_per_slow_interval(cdc_src, other, request,
                                                                              quarry_build_dir, tmp_path, kind):
    make, _ = ENDS[kind]
    end = make(request)
    src_url = cdc_src.url(sslmode="disable")
    [table] = seeded(cdc_src)
    quarry().transfer(src_url, end.url(), table, mode="log_based")
    follow = Follow(quarry_build_dir, tmp_path, "transfer", [src_url, end.url(), table], {"mode": "log_based"},
                    QUARRY_WINDOW_MAX_SECS="3600", QUARRY_TEST_IDLE_SCALE=str(IDLE_SCALE))
    try:
        until(lambda: active_slots(cdc_src) or follow.proc.poll() is not None, 60, "the follow never streamed")
        follow.alive()
        # When the stored position changed, from the follow's start.
        stores = [(time.monotonic(), end.watermark(table))]
        wrote = [0.0]

        def stored_twice() -> bool:
            follow.alive()
            # The rest of the server writes all along, far below 64 MiB an interval.
            if time.monotonic() - wrote[0] > 0.5:
                noise(cdc_src, 1, 200)
                wrote[0] = time.monotonic()
            mark = end.watermark(table)
            if mark != stores[-1][1]:
                stores.append((time.monotonic(), mark))
            return len(stores) >= 3

        until(stored_twice, 2 * SLOW + SLACK, lambda: f"the position was not stored twice: {stores}")
        gaps = [round(b[0] - a[0], 1) for a, b in zip(stores, stores[1:])]
        assert min(gaps) >= SLOW - EARLY, gaps
        follow.stop()
    finally:
        follow.end()


# ---- source and destination on one server ----

def test_a_follow_into_its_own_server_moves_on_only_into_a_later_wal_file(cdc_src, other, quarry_build_dir,
                                                                          tmp_path):
    # The destination is another database of the source's server: each state write, and what the server logs
    # in answer to it, is WAL past the position it stored, which a follow would store again at every interval.
    own = "quiet_own"
    if not cdc_src.execute("SELECT 1 FROM pg_database WHERE datname = %s", (own,)):
        cdc_src.create_database(own)
    [table] = seeded(cdc_src)
    args = [cdc_src.url(sslmode="disable"), cdc_src.url(db=own, sslmode="disable"), table]
    quarry().transfer(*args, mode="log_based")
    segment = int(cdc_src.execute("SELECT pg_size_bytes(current_setting('wal_segment_size'))")[0][0])

    def stored() -> int:
        return int(cdc_src.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                                   (table,), db=own)[0][0])

    # An interval of 1 s.
    follow = Follow(quarry_build_dir, tmp_path, "transfer", args, {"mode": "log_based"}, QUARRY_TEST_IDLE_SCALE="10")
    try:
        until(lambda: active_slots(cdc_src) or follow.proc.poll() is not None, 60, "the follow never streamed")
        follow.alive()
        [slot] = active_slots(cdc_src)

        def told() -> str:
            """When the follow last sent the source a status message (it asks how far the server has sent
            once at every interval)."""
            return cdc_src.execute("SELECT r.reply_time::text FROM pg_stat_replication r JOIN pg_replication_slots "
                                   "s ON s.active_pid = r.pid WHERE s.slot_name = %s", (slot,))[0][0]

        def quiet_for(intervals: int) -> None:
            """Waits out `intervals` of the follow's; its stored position moves on meanwhile only into a later
            WAL file (the server's own work, autovacuum say, may write that much)."""
            seen, marks = [told()], [stored()]

            def enough() -> bool:
                follow.alive()
                if (mark := stored()) != marks[-1]:
                    assert mark // segment > marks[-1] // segment, \
                        f"the position was stored again inside its WAL file ({marks[-1]} to {mark})"
                    marks.append(mark)
                if (now := told()) != seen[-1]:
                    seen.append(now)
                return len(seen) > intervals

            until(enough, intervals * BOUND + SLACK, lambda: f"the follow told the source only at {seen}")

        quiet_for(4)
        booted = stored()
        # Writes elsewhere until the server's WAL runs into a later file than the stored position's: the
        # position moves on, past every file before that one.
        while head(cdc_src) // segment == booted // segment:
            noise(cdc_src, 1)
        at = head(cdc_src)
        until(lambda: not follow.alive() and stored() >= at // segment * segment, BOUND + SLACK,
              lambda: f"stored {stored()}, the server's WAL at {at} in files of {segment}")
        assert confirmed(cdc_src, [slot])[0] <= stored()
        # That write does not bring another.
        quiet_for(4)
        follow.stop()
    finally:
        follow.end()


# ---- kill -9 around a state-only advance ----

def followed_changes(src, table: str, first: int, gone: int, log: list[tuple[int, str]]) -> None:
    """Inserts, updates and deletes (of the rows from `gone` on) of the followed table mixed with writes
    elsewhere; each change is added to `log` as (id, op) in commit order."""
    for k, i in enumerate(range(first, first + 4)):
        src.execute(f"INSERT INTO {table} VALUES (%s, 'w')", (i,))
        log.append((i, "I"))
        noise(src, 1, 200)
        with src.connect() as c, c.transaction():
            c.execute(f"UPDATE {table} SET v = v || '+' WHERE id = %s", (i,))
            c.execute(f"DELETE FROM {table} WHERE id = %s", (gone + k,))
        log += [(i, "U"), (gone + k, "D")]


# The destination, and the moment of its state-only advance the follow is killed at: before its write (the
# write waits on a lock held at the destination, or at the peer, unanswered), after it and before the slot is
# confirmed (the write ran; the status messages that would confirm it never reach the source, or the peer
# holds the write's answer), after the confirmation (the slot stands at the position the writes elsewhere
# ended at).
MOMENTS = ["before-the-write", "after-the-write", "after-the-confirmation"]
KILLS = [(k, m) for k in ("postgres", "mariadb", "bigquery", "iceberg", "clickhouse-changelog") for m in MOMENTS]


@pytest.mark.parametrize("kind,moment", KILLS, ids=[f"{k}-{m}" for k, m in KILLS])
def test_a_follow_killed_around_a_state_only_advance_loses_and_repeats_nothing(cdc_src, other, request,
                                                                              quarry_build_dir, tmp_path, kind,
                                                                              moment):
    make, opts = ENDS[kind]
    end = make(request)
    changelog = bool(opts.get("changelog"))
    # The source is reached through a relay that can keep the follow's status messages from it.
    relay = PgRelay(cdc_src.port)
    request.addfinalizer(relay.stop)
    src_url = relay.url(cdc_src.url(sslmode="disable"), cdc_src.port)
    [table] = seeded(cdc_src)
    args = [src_url, end.url(), table]
    quarry().transfer(*args, mode="log_based", **opts)
    log: list[tuple[int, str]] = []

    def landed() -> bool:
        if changelog:
            return end.ops(table) == log
        return sorted(end.rows(table)) == sorted(cdc_src.execute(f"SELECT id, v FROM {table}"))

    follow = Follow(quarry_build_dir, tmp_path, "transfer", args, {"mode": "log_based", **opts})
    held = None
    try:
        until(lambda: active_slots(cdc_src) or follow.proc.poll() is not None, 60, "the follow never streamed")
        follow.alive()
        [slot] = active_slots(cdc_src)
        followed_changes(cdc_src, table, 100, 1, log)
        until(lambda: follow.alive() or landed(), SLACK, "the followed changes did not land")
        before = end.watermark(table)
        if moment == "before-the-write":
            held = end.hold_state_write(table)
        elif moment == "after-the-write" and changelog:
            held = end.stall_state_write("after")
        elif moment == "after-the-write":
            relay.hold()
        noise(cdc_src, 5)
        at = head(cdc_src)
        if held is not None:
            ready = held.ready
        elif moment == "after-the-write":
            ready = lambda: end.watermark(table) >= at  # noqa: E731
        else:
            ready = lambda: confirmed(cdc_src, [slot])[0] >= at  # noqa: E731
        until(lambda: not follow.alive() and ready(), BOUND + SLACK, f"the moment {moment} never came")
        if moment == "before-the-write":
            # What the destination stored before the held write, all of it done by now.
            before = end.watermark(table)
        follow.kill()
    finally:
        follow.end()
        if held is not None:
            held.release()
        relay.release()
    stored, slot_at = end.watermark(table), confirmed(cdc_src, [slot])[0]
    assert slot_at <= stored
    if moment == "before-the-write":
        assert stored == before
    elif moment == "after-the-write":
        assert slot_at < stored and stored > before
    else:
        assert slot_at >= at

    # The killed run's claim lapses; more changes come; the next run takes the slot as it stands.
    end.lapse()
    followed_changes(cdc_src, table, 200, 100, log)
    deadline = time.monotonic() + 60
    while True:
        try:
            quarry().transfer(*args, mode="log_based", **opts)
            break
        except RuntimeError as e:
            # The source lets go of the killed run's stream a moment later.
            if "already active" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    assert landed(), (end.ops(table) if changelog else end.rows(table), log)


def test_a_window_is_confirmed_once_it_is_durable(cdc_src, other, request, quarry_build_dir, tmp_path):
    # Iceberg moves a quiet position on only every 10 minutes here: what confirms the slot at the update's
    # window is that window being durable, not a window after it.
    end, table, booted, follow = iceberg_follow(cdc_src, request, quarry_build_dir, tmp_path)
    try:
        [slot] = active_slots(cdc_src)
        cdc_src.execute(f"UPDATE {table} SET v = 'changed' WHERE id = 1")
        until(lambda: not follow.alive() and end.watermark(table) > booted, SLACK, "the update was not applied")
        stored = end.watermark(table)
        until(lambda: not follow.alive() and confirmed(cdc_src, [slot])[0] >= stored, SLACK,
              lambda: f"the slot stands at {confirmed(cdc_src, [slot])[0]}, the window ended at {stored}")
        assert end.watermark(table) == stored
        follow.stop()
    finally:
        follow.end()
