"""A PostgreSQL-to-PostgreSQL follow stopped, killed, held or met by a second
run: a SIGTERM ends a long follow with a success report and a confirmed slot,
a second one ends the process at once; a kill -9 loses and doubles nothing;
an apply held by a lock keeps the stream alive; a second follow of the table
is refused while the first holds it, and a stopped run's claim is collected.
Two private servers of their own, since the tests make and drop slots."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import follower as follower_mod
from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import (bootstrapped, checksum, converges, drop_slots, quarry, same, slot_position,
                                        watermark, writer)
from support.follower import start as follower


def test_sigterm_ends_a_long_follow_with_success_and_a_confirmed_slot(src, dst, quarry_build_dir):
    table, src_url, dst_url = bootstrapped(src, dst, "sig", seed=(-1, "seed"))
    boot = watermark(dst, table)
    proc = follower(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="600")
    try:
        for i in range(20):
            src.execute(f"INSERT INTO {table} VALUES (%s, 'x')", (i,))
            time.sleep(0.1)
        # The stream is open: the slot is in use.
        assert src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' "
                           "AND active")[0][0] == 1
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert out.startswith("done "), out + err
    assert took < 10
    # What was applied is confirmed, and the server was never told more.
    stored = watermark(dst, table)
    assert stored > boot
    assert slot_position(src) == stored
    # The window applied last is confirmed: no slot position past it, and the
    # next call continues from there.
    src.execute(f"INSERT INTO {table} VALUES (100, 'after')")
    assert quarry().transfer(src_url, dst_url, table, mode="log_based")[0] >= 1
    same(dst, table, src, table, "id")
    drop_slots(src)


def lock_holder(dst, table: str, seconds: float, release: threading.Event | None = None):
    """A thread, not started, that holds an exclusive lock on the destination table for `seconds` or until
    `release` is set, and the event it sets once the lock is held."""
    locked, release = threading.Event(), release or threading.Event()

    def hold():
        with dst.connect() as c, c.transaction():
            c.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
            locked.set()
            release.wait(seconds)

    return threading.Thread(target=hold), locked


def test_a_second_sigterm_ends_the_process_at_once(src, dst, quarry_build_dir):
    table, src_url, dst_url = bootstrapped(src, dst, "sigsig")
    stored, before = watermark(dst, table), checksum(dst, table, "id")
    done = threading.Event()
    holder, locked = lock_holder(dst, table, 60, done)
    proc = follower(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="600")
    try:
        deadline = time.monotonic() + 20
        while not src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' "
                              "AND active")[0][0]:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        holder.start()
        assert locked.wait(10)
        src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
        # The window's apply waits on the lock.
        deadline = time.monotonic() + 20
        while not dst.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")[0][0]:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the apply never waited on the lock"
            time.sleep(0.05)
        # The first request waits for the window in hand to be applied...
        proc.send_signal(signal.SIGTERM)
        follower_mod.signal_taken(proc, signal.SIGTERM)
        # A span in which a stop that did not wait would end the process.
        time.sleep(1)
        assert proc.poll() is None
        # ...a second one does not.
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        took = time.monotonic() - sent
    finally:
        done.set()
        if holder.is_alive():
            holder.join()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGTERM
    assert took < 5  # the first request alone would have waited for the lock (a minute)
    # Nothing of the unfinished window reached the destination or the server.
    assert (watermark(dst, table), checksum(dst, table, "id")) == (stored, before)
    assert slot_position(src) <= stored
    drop_slots(src)


def test_a_second_concurrent_follow_is_refused(src, dst, quarry_build_dir):
    table, src_url, dst_url = bootstrapped(src, dst, "two", seed=(-1, "seed"))
    proc = follower(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="30")
    try:
        deadline = time.monotonic() + 20
        while not src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' "
                              "AND active")[0][0]:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        # The lease refuses the second writer before its slot is looked at.
        with pytest.raises(quarry().LockedError) as e:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
        assert str(e.value).startswith(f"locked: public.{table}: another quarry run holds a claim on this table — a "
                                       "change-capture run that started "), str(e.value)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
    assert proc.returncode == 0
    drop_slots(src)


def test_an_apply_held_by_a_lock_keeps_the_stream_alive(src, dst):
    table, src_url, dst_url = bootstrapped(src, dst, "held")
    src.execute(f"INSERT INTO {table} SELECT g, 'b' FROM generate_series(2, 50) g")
    src.execute("ALTER SYSTEM SET wal_sender_timeout = '5s'")
    src.execute("SELECT pg_reload_conf()")
    holder, locked = lock_holder(dst, table, 15)
    holder.start()
    try:
        assert locked.wait(10)
        started = time.monotonic()
        rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode="log_based")
        assert time.monotonic() - started > 10  # it did wait for the lock
    finally:
        holder.join()
        src.execute("ALTER SYSTEM RESET wal_sender_timeout")
        src.execute("SELECT pg_reload_conf()")
    assert rows == 49
    same(dst, table, src, table, "id")
    drop_slots(src)


KILLABLE = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    print("started", flush=True)
    _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
""")


def test_kill_9_during_a_follow_loses_nothing_and_doubles_nothing(src, dst, quarry_build_dir):
    table, src_url, dst_url = bootstrapped(src, dst, "kill")
    stop = threading.Event()
    t = writer(src, [table], stop, 2)
    before = watermark(dst, table)
    try:
        # One kill; its claim is expired here rather than waited out.
        for _round in range(1):
            proc = subprocess.Popen([sys.executable, "-c", KILLABLE, str(quarry_build_dir), src_url, dst_url, table],
                                    env={**os.environ, "QUARRY_FOLLOW_SECS": "600", "QUARRY_LEASE_TTL_SECS": "30",
                                         "QUARRY_CDC_WINDOW_BYTES": "1"},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Killed once it has applied a window, while the writer goes on.
            deadline = time.monotonic() + 120
            while watermark(dst, table) <= before:
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, "the follow never applied a window"
                time.sleep(0.05)
            proc.kill()
            proc.wait()
            assert watermark(dst, table) > before  # it was applying windows when it died
            # The server was never told more than the destination holds.
            assert slot_position(src) <= watermark(dst, table)
            # The dead run's claim lapses (its lease time, cut short).
            dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")
    finally:
        stop.set()
        t.join()
    converges(src, dst, table, src_url, dst_url)


# Resumed, the old run ends by itself with the lost claim, with no stop asked
# of it: whether a change comes (it writes nothing of it) or the log stays quiet.
@pytest.mark.parametrize("change", [True, False], ids=["a-change", "quiet"])
def test_a_stopped_runs_claim_is_collected_and_the_resumed_run_ends_by_itself(src, dst, quarry_build_dir, change):
    table, src_url, dst_url = bootstrapped(src, dst, "stopped", seed=(-1, "seed"))
    boot = watermark(dst, table)
    seen = {}

    def while_stopped() -> None:
        seen["applied"] = watermark(dst, table)
        # Its claim lapses (the lease time, cut short) and a second run
        # collects it; the slot the stopped run still streams from refuses
        # that run after the collection.
        dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")
        with pytest.raises(RuntimeError) as refused:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
        assert "is already active" in str(refused.value)
        if change:
            src.execute(f"INSERT INTO {table} VALUES (2, 'second')")

    follower_mod.stopped_and_resumed(quarry_build_dir, src_url, dst_url, table,
                                     change=lambda: src.execute(f"INSERT INTO {table} VALUES (1, 'first')"),
                                     applied=lambda: watermark(dst, table) != boot, while_stopped=while_stopped,
                                     QUARRY_FOLLOW_SECS="600", QUARRY_LEASE_TTL_SECS="30")
    applied = seen["applied"]
    assert watermark(dst, table) == applied
    assert dst.execute(f"SELECT count(*) FROM {table} WHERE id = 2") == [(0,)]
    converges(src, dst, table, src_url, dst_url)
