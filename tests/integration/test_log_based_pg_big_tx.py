"""PostgreSQL-to-PostgreSQL follows of transactions larger than a window or
than the transaction buffer: each lands whole and once, in several windows
applied in one unit, also when the run is killed inside it, stopped, or held
past its follow time. Two private servers of their own, since the tests make
and drop slots."""
from __future__ import annotations

import signal
import threading
import time

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import (bootstrapped, bootstrapped_with, checksum, converges, drop_slots,
                                        follows_in_parts, killed_while_writing, lsn, quarry, same, slot_position,
                                        watermark)
from support.follower import signal_taken
from support.follower import start as follower


@pytest.mark.parametrize("env", [
    {"QUARRY_CDC_WINDOW_BYTES": "1"},
    # Little decoding memory at the source: a run into PostgreSQL asks for no
    # streaming ahead of the commit, so the server keeps the large
    # transaction on its disk and sends it whole after its commit.
    {"QUARRY_CDC_WINDOW_BYTES": "1", "QUARRY_DECODE_WORKMEM": "64kB"},
], ids=["small-windows", "kept-by-the-source"])
def test_a_large_transaction_among_small_windows_lands_once(src, dst, monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    table, src_url, dst_url = bootstrapped(src, dst, "big")
    for i in range(20):
        src.execute(f"INSERT INTO {table} VALUES (%s, 'small')", (10 + i,))
    with src.connect() as c, c.transaction():
        c.execute(f"INSERT INTO {table} SELECT g, repeat('z', 200) FROM generate_series(1000, 100999) g")
        c.execute(f"UPDATE {table} SET v = 'updated' WHERE id BETWEEN 1000 AND 1999")
        c.execute(f"DELETE FROM {table} WHERE id BETWEEN 2000 AND 2999")
    for i in range(20):
        src.execute(f"UPDATE {table} SET v = 'after' WHERE id = %s", (10 + i,))
    rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode="log_based")
    same(dst, table, src, table, "id")
    drop_slots(src)


def test_a_transaction_open_across_the_window_time_limit_loses_no_row(src, dst, monkeypatch):
    monkeypatch.setenv("QUARRY_WINDOW_MAX_SECS", "5")
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "14")
    table, src_url, dst_url = bootstrapped(src, dst, "open")
    result = {}
    follow = threading.Thread(target=lambda: result.update(
        r=quarry().transfer(src_url, dst_url, table, mode="log_based")))
    follow.start()
    try:
        with src.connect() as c, c.transaction():
            c.execute(f"INSERT INTO {table} SELECT g, 'first' FROM generate_series(100, 199) g")
            time.sleep(7)
            c.execute(f"INSERT INTO {table} SELECT g, 'second' FROM generate_series(200, 299) g")
    finally:
        follow.join()
    assert result["r"][0] == 200
    same(dst, table, src, table, "id")
    drop_slots(src)


# A toasted value that an update leaves alone arrives as "unchanged": read
# back from the destination, where an earlier part of the same transaction
# may have put it.
BIG = "repeat('b', 5000)"


@pytest.mark.parametrize("shape", ["one insert", "truncate, insert, update and delete in one transaction"])
def test_a_transaction_larger_than_the_buffer_arrives_whole(src, dst, monkeypatch, capfd, shape):
    """With QUARRY_TX_BUF_BYTES far below the transaction's size the follow
    takes it in several windows, applied in one unit that commits with the
    state row: the destination ends equal to the source, the changes after
    it follow, and the state row stands at the server's head with the slot
    confirmed no further."""
    table, src_url, dst_url = bootstrapped_with(
        src, dst, "spill", "id int PRIMARY KEY, v text, n int, big text",
        "ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL",
        f"INSERT INTO {{t}} SELECT g, 'seed', g, {BIG} FROM generate_series(1, 200) g")
    with src.connect() as c, c.transaction():
        if shape != "one insert":
            c.execute(f"TRUNCATE {table}")
        c.execute(f"INSERT INTO {table} SELECT g, repeat('x', 150), g, CASE WHEN g % 1000 = 0 THEN {BIG} END "
                  "FROM generate_series(1000, 60999) g")
        if shape != "one insert":
            c.execute(f"UPDATE {table} SET n = -n, v = 'u' || id WHERE id % 3 = 0")
            c.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
            c.execute(f"INSERT INTO {table} VALUES (61000, 'last', 1, NULL)")
    src.execute(f"UPDATE {table} SET n = 0 WHERE id IN (1, 1000, 60000)")
    src.execute(f"INSERT INTO {table} VALUES (70000, 'after', 2, {BIG})")
    follows_in_parts(src, dst, table, src_url, dst_url, monkeypatch, capfd)


def test_a_follow_killed_inside_a_transaction_larger_than_the_buffer_loses_and_doubles_nothing(
        src, dst, quarry_build_dir, monkeypatch):
    """Killed at random moments while a big transaction goes to the
    destination in parts: what went into the open unit is rolled back with
    it, the slot is never confirmed past what the destination holds, and the
    next run takes the transaction again from its start."""
    import random

    table, src_url, dst_url = bootstrapped_with(
        src, dst, "spillkill", "id int PRIMARY KEY, n int, v text",
        "INSERT INTO {t} SELECT g, 0, repeat('v', 150) FROM generate_series(1, 30000) g")
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}
    rng = random.Random(54)
    killed_inside = 0
    for round_ in range(3):
        with src.connect() as c, c.transaction():
            c.execute(f"UPDATE {table} SET n = n + 1, v = repeat(%s, 150)", (chr(97 + round_),))
            c.execute(f"INSERT INTO {table} VALUES (%s, 0, 'new')", (100_000 + round_,))
        killed_inside += killed_while_writing(quarry_build_dir, src, dst, src_url, dst_url, table, env, rng)
        assert slot_position(src) <= watermark(dst, table)
        dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")
    assert killed_inside, "no run was killed inside the transaction"
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    converges(src, dst, table, src_url, dst_url)


@pytest.mark.parametrize("stop", [None, "SIGTERM"])
def test_a_transaction_in_parts_that_outlasts_the_follow_time_lands_in_that_follow(
        src, dst, quarry_build_dir, monkeypatch, stop):
    """A row lock at the destination holds a middle part's apply, and with
    it the reading of the transaction, well past QUARRY_FOLLOW_SECS: the
    follow reads on to the transaction's commit, lands it whole, confirms
    the slot there and ends. A SIGTERM meanwhile ends the run with success
    once the lock goes, with nothing of the transaction committed and the
    slot not confirmed past it; the next run lands it."""
    table, src_url, dst_url = bootstrapped_with(
        src, dst, "spilllate", "id int PRIMARY KEY, n int, v text",
        "INSERT INTO {t} SELECT g, 0, repeat('v', 150) FROM generate_series(1, 30000) g")
    booted, before = watermark(dst, table), checksum(dst, table, "id")
    with src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET n = n + 1, v = repeat('w', 150)")
        c.execute(f"INSERT INTO {table} VALUES (100000, 1, 'new')")
    head = lsn(src)
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_FOLLOW_SECS": "2", "QUARRY_DEBUG": "1"}
    blocker = dst.connect(autocommit=False)
    proc = None
    try:
        assert blocker.execute(f"SELECT id FROM {table} WHERE id = 15000 FOR UPDATE").fetchall()
        started = time.monotonic()
        proc = follower(quarry_build_dir, src_url, dst_url, table, **env)
        deadline = time.monotonic() + 60
        while not dst.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")[0][0]:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.02)
        # Held past the follow time, inside the transaction.
        time.sleep(max(0.0, started + 4 - time.monotonic()))
        assert proc.poll() is None, proc.communicate()
        if stop:
            proc.send_signal(signal.SIGTERM)
            signal_taken(proc, signal.SIGTERM)
        blocker.rollback()
        out, err = proc.communicate(timeout=120)
    finally:
        blocker.rollback()
        blocker.close()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    assert out.startswith("done "), out + err[-3000:]
    assert dst.execute("SELECT relname FROM pg_class WHERE relname LIKE '\\_qy%%'") == []
    if stop:
        assert checksum(dst, table, "id") == before
        assert watermark(dst, table) == booted
        assert slot_position(src) <= booted
        monkeypatch.setenv("QUARRY_TX_BUF_BYTES", env["QUARRY_TX_BUF_BYTES"])
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        assert watermark(dst, table) >= head
    else:
        assert err.count("[log_based] window=") >= 4, err[-3000:]
        assert watermark(dst, table) > booted
    same(dst, table, src, table, "id")
    assert slot_position(src) <= watermark(dst, table)
    drop_slots(src)
