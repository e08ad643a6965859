"""Change capture from PostgreSQL into PostgreSQL through the module: the first
call bootstraps, the next ones follow the slot; the destination ends equal to
the source table by table. A SIGTERM ends a long follow with a success report
and a confirmed slot; a slot that cannot deliver refuses and leaves the
destination alone. Two private servers of their own, since the tests make and
drop slots and publications."""
from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import pg as pgmod
from support import follower as follower_mod
from support.follower import start as follower
from support.fixtures_log_based import writer


_seq = itertools.count()


@pytest.fixture(scope="module")
def src(cdc_src):
    return cdc_src


@pytest.fixture(scope="module")
def dst(cdc_dst):
    return cdc_dst


def quarry():
    import _quarry
    return _quarry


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


def primary_key(srv, table: str) -> list[str]:
    return [r[0] for r in srv.execute(
        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
        "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = %s::regclass AND i.indisprimary ORDER BY a.attnum",
        (table,))]


def watermark(dst, table: str) -> int:
    return int(dst.execute("SELECT watermark FROM _quarry_state WHERE dest_table = %s", (table,))[0][0])


def slot_position(srv) -> int:
    rows = srv.execute("SELECT (confirmed_flush_lsn - '0/0')::bigint FROM pg_replication_slots "
                       "WHERE slot_name LIKE 'quarry_%'")
    assert len(rows) == 1
    return rows[0][0]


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


def test_an_empty_table_bootstraps_and_then_follows(src, dst):
    # The bootstrap's full load moves no row, yet the table must be there for
    # the changes that follow, with its key.
    table = f"empty{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dst.execute(f"SELECT count(*) FROM {table}") == [(0,)]
    assert primary_key(dst, table) == ["id"]
    src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, NULL)")
    converges(src, dst, table, src_url, dst_url)


@pytest.fixture(scope="module")
def lazy_src(test_ca):
    """A source whose commits return before the WAL writer writes them out
    (synchronous_commit off, the writer waking every two seconds)."""
    s = pgmod.start(test_ca)
    s.execute("ALTER SYSTEM SET synchronous_commit = off")
    s.execute("ALTER SYSTEM SET wal_writer_delay = '2s'")
    s.execute("SELECT pg_reload_conf()")
    yield s
    s.stop()


def test_a_run_takes_what_was_committed_before_it_even_unwritten(lazy_src, dst):
    # The commit has returned and is visible, but its WAL is not written yet:
    # a run started now still applies it, waiting for the server to flush it.
    table, src_url, dst_url = bootstrapped(lazy_src, dst, "lazy")
    with lazy_src.connect() as c, c.transaction():
        c.execute(f"UPDATE {table} SET v = 'committed before the run' WHERE id = 1")
        c.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dst.execute(f"SELECT id, v FROM {table} ORDER BY id") == [(1, "committed before the run"), (2, "b")]
    drop_slots(lazy_src)


COLUMNS = ('"Id" int PRIMARY KEY, "Some Text" text, n numeric(12,3), ts timestamptz, j jsonb, '
           'b bytea, flag boolean, arr {}, big text')


@pytest.mark.parametrize("binary", ["on", "off"])
def test_bootstrap_then_follow_replicates_every_change(src, dst, monkeypatch, binary):
    monkeypatch.setenv("QUARRY_PG_BINARY", binary)
    n = next(_seq)
    schema = f'Sch "{n}" ema'
    table = f'T {n} "Q" Mixed'
    src.execute(f"CREATE SCHEMA {q(schema)}")
    src_sql = f"{q(schema)}.{q(table)}"
    # The binary stream carries no array renderer: the column is text there.
    src.execute(f"CREATE TABLE {src_sql} ({COLUMNS.format('int[]' if binary == 'off' else 'text')})")
    src.execute(f"ALTER TABLE {src_sql} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {src_sql} SELECT g, 'row ' || g, g * 1.5, '2024-01-01'::timestamptz + g * "
                f"interval '1 hour', jsonb_build_object('g', g), decode(md5(g::text), 'hex'), g % 2 = 0, "
                f"{'ARRAY[g, NULL]' if binary == 'off' else 'g::text'}, CASE WHEN g % 10 = 0 THEN repeat('x', 3000) END "
                f"FROM generate_series(1, 200) g")
    name = f"{schema}.{table}"
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")

    rows, _ms, _lanes = quarry().transfer(src_url, dst_url, name, mode="log_based")
    assert rows == 200
    dst_sql = q(table)
    same(dst, dst_sql, src, src_sql, '"Id"')

    with src.connect() as c:
        c.execute(f"INSERT INTO {src_sql} (\"Id\", \"Some Text\") VALUES (1001, NULL), (1002, 'two')")
        c.execute(f"UPDATE {src_sql} SET \"Some Text\" = NULL, j = NULL WHERE \"Id\" BETWEEN 5 AND 9")
        c.execute(f"DELETE FROM {src_sql} WHERE \"Id\" BETWEEN 20 AND 29")
        # An unchanged out-of-line value is not sent again: the row keeps it.
        c.execute(f"UPDATE {src_sql} SET n = -1 WHERE \"Id\" IN (30, 40)")
        # A key change, in the same window as such an update.
        c.execute(f"UPDATE {src_sql} SET \"Id\" = 5000 WHERE \"Id\" = 50")
        c.execute(f"UPDATE {src_sql} SET \"Id\" = \"Id\" + 10000 WHERE \"Id\" = 60")
        c.execute(f"UPDATE {src_sql} SET \"Id\" = 7000 WHERE \"Id\" = 7")
        with c.transaction():
            c.execute(f"INSERT INTO {src_sql} (\"Id\") VALUES (3000)")
            c.execute(f"UPDATE {src_sql} SET flag = NULL WHERE \"Id\" = 3000")
            c.execute(f"DELETE FROM {src_sql} WHERE \"Id\" = 3000")
    rows, _ms, lanes = quarry().transfer(src_url, dst_url, name, mode="log_based")
    assert lanes == 1 and rows > 0
    same(dst, dst_sql, src, src_sql, '"Id"')
    assert primary_key(dst, dst_sql) == ["Id"]

    src.execute(f"TRUNCATE {src_sql}")
    src.execute(f"INSERT INTO {src_sql} (\"Id\", big) VALUES (1, repeat('y', 5000))")
    quarry().transfer(src_url, dst_url, name, mode="log_based")
    same(dst, dst_sql, src, src_sql, '"Id"')

    # A follow with nothing new changes nothing and succeeds.
    assert quarry().transfer(src_url, dst_url, name, mode="log_based")[0] == 0
    same(dst, dst_sql, src, src_sql, '"Id"')
    drop_slots(src)


@pytest.mark.parametrize("src_url, dst_url, kwargs, message", [
    ("sqlite://x", "postgres://127.0.0.1:1/d", {},
     "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'sqlite'"),
    # A scheme is read in any letter case, an unknown one named in lower case.
    ("SQLite://127.0.0.1:1/d", "postgres://127.0.0.1:1/d", {},
     "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'sqlite'"),
    # Refused before either end is contacted (nothing listens on port 1).
    ("postgres://127.0.0.1:1/d", "postgres://127.0.0.1:1/d", {"changelog": True},
     "log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and Iceberg destinations "
     "stay replicas (changelog=False)"),
])
def test_refusals_before_connecting(src_url, dst_url, kwargs, message):
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, "t", mode="log_based", **kwargs)
    assert str(e.value) == message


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


def slot_name(srv) -> str:
    rows = srv.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")
    assert len(rows) == 1
    return rows[0][0]


def state_rows(dst) -> list[tuple]:
    return dst.execute("SELECT dest_table, source_id, watermark, last_rows FROM _quarry_state ORDER BY 1, 2")


def hold_slot(srv, slot: str):
    """pg_recvlogical streaming from the slot until stopped."""
    env = {**os.environ, "PGPASSWORD": srv.passwords[pgmod.SUPERUSER]}
    recv = subprocess.Popen(
        [str(pgmod.bindir() / "pg_recvlogical"), "-h", srv.host, "-p", str(srv.port), "-U", pgmod.SUPERUSER,
         "-d", pgmod.DATABASE, "--slot", slot, "--start", "-f", os.devnull, "-o", "proto_version=1",
         "-o", f"publication_names={slot}_pub"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (slot,)) != [(True,)]:
        assert recv.poll() is None, recv.stderr.read()
        assert time.monotonic() < deadline, "pg_recvlogical never took the slot"
        time.sleep(0.05)
    return recv


def release_slot(srv, recv) -> None:
    recv.terminate()
    recv.wait(timeout=10)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT count(*) FROM pg_replication_slots WHERE active")[0][0]:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def lose_slot(srv, slot: str) -> None:
    """Makes the server remove WAL the slot still needs; the server's cap is put back after."""
    srv.execute("CREATE TABLE IF NOT EXISTS wal_filler (v text)")
    srv.execute("ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'")
    srv.execute("SELECT pg_reload_conf()")
    try:
        for _ in range(12):
            if srv.execute("SELECT wal_status FROM pg_replication_slots WHERE slot_name = %s", (slot,)) == [("lost",)]:
                break
            srv.execute("INSERT INTO wal_filler SELECT repeat('x', 1000) FROM generate_series(1, 2000)")
            srv.execute("SELECT pg_switch_wal()")
            srv.execute("CHECKPOINT")
    finally:
        srv.execute("ALTER SYSTEM RESET max_slot_wal_keep_size")
        srv.execute("SELECT pg_reload_conf()")
        srv.execute("TRUNCATE wal_filler")
    assert srv.execute("SELECT wal_status FROM pg_replication_slots WHERE slot_name = %s", (slot,)) == [("lost",)]


@pytest.mark.parametrize("condition, text", [
    ("lost", "log_based: slot {slot} is LOST on the source — Postgres removed the WAL its drain had not confirmed "
             "(max_slot_wal_keep_size), so the changes since the watermark no longer exist. Drop the slot"),
    ("gone", "log_based: destination has a watermark but slot {slot} is GONE on the source"),
    ("behind", "log_based: destination watermark {mark} is BEHIND the slot's confirmed LSN "),
    ("active", "log_based: slot {slot} is already active — another drain is running"),
])
def test_a_slot_that_cannot_deliver_refuses_and_leaves_the_destination_alone(src, dst, condition, text):
    table, src_url, dst_url = bootstrapped(src, dst, f"slot{condition}")
    slot, mark = slot_name(src), watermark(dst, table)
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    recv = None
    if condition == "gone":
        drop_slots(src)
    elif condition == "lost":
        lose_slot(src, slot)
    elif condition == "behind":
        src.execute("SELECT pg_replication_slot_advance(%s, pg_current_wal_lsn())", (slot,))
    else:
        recv = hold_slot(src, slot)
    before, states = checksum(dst, table, "id"), state_rows(dst)
    try:
        with pytest.raises(RuntimeError) as e:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
    finally:
        if recv is not None:
            release_slot(src, recv)
    assert str(e.value).startswith("transfer: " + text.format(slot=slot, mark=mark)), str(e.value)
    assert checksum(dst, table, "id") == before
    assert state_rows(dst) == states
    drop_slots(src)


def test_a_slot_over_the_warning_size_is_reported(src, dst, capfd, monkeypatch):
    table, src_url, dst_url = bootstrapped(src, dst, "warn")
    src.execute(f"INSERT INTO {table} SELECT g, repeat('w', 100) FROM generate_series(2, 200) g")
    monkeypatch.setenv("QUARRY_SLOT_WAL_WARN", "1K")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode="log_based")
    err = capfd.readouterr().err
    assert rows == 199
    assert "slot.wal" in err and "over_threshold=true" in err, err
    assert "[log_based] window=1 tables=1 drain=" in err and "events=199 budget_hit=false" in err, err
    same(dst, table, src, table, "id")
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


def test_a_writer_during_the_bootstrap_and_the_follow_converges(src, dst):
    table = f"busy{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'seed' FROM generate_series(-5000, 0) g")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    stop = threading.Event()
    t = writer(src, [table], stop, 1)
    try:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    finally:
        stop.set()
        t.join()
    converges(src, dst, table, src_url, dst_url)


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


def dest_writer_open(dst, table: str) -> bool:
    """A destination transaction has written into the table and not ended."""
    return bool(dst.execute("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                            "WHERE c.relname = %s AND l.mode = 'RowExclusiveLock' AND l.pid <> pg_backend_pid()",
                            (table,))[0][0])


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
        proc = follower(quarry_build_dir, src_url, dst_url, table, **env)
        deadline = time.monotonic() + 30
        while not dest_writer_open(dst, table) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(rng.uniform(0, 0.3))
        inside = dest_writer_open(dst, table)
        proc.kill()
        proc.communicate()
        killed_inside += inside
        assert slot_position(src) <= watermark(dst, table)
        dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")
    assert killed_inside, "no run was killed inside the transaction"
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    converges(src, dst, table, src_url, dst_url)


def primary_key_name(srv, table: str) -> str:
    return srv.execute("SELECT conname FROM pg_constraint WHERE conrelid = %s::regclass AND contype = 'p'",
                       (table,))[0][0]


def exclusion_checked_first(dst, table: str) -> None:
    """The table's key held by an exclusion constraint made before the
    primary key, so that the exclusion is checked first."""
    dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT {q(primary_key_name(dst, table))}, "
                "ADD EXCLUDE USING btree (id WITH =)")
    dst.execute(f"ALTER TABLE {table} ADD PRIMARY KEY (id)")


@pytest.mark.parametrize("held", ["a key of the first part", "a key of the last part", "a key checked at commit",
                                  "a key an exclusion constraint holds too"])
def test_inserts_go_straight_into_the_table_and_a_key_it_holds_takes_the_staged_way(src, dst, monkeypatch, capfd,
                                                                                     held):
    """A transaction of inserts only, larger than the buffer, goes into the
    table part by part by COPY. Where the destination already holds one of
    the inserted keys (a row put there by hand) the part holding it is
    loaded again the staged way, which replaces that row (also when an
    exclusion constraint is what refuses it first); where the
    destination checks its key only at commit nothing goes straight in.
    Either way the destination ends equal to the source, with the state row
    at the server's head."""
    table, src_url, dst_url = bootstrapped_with(src, dst, "direct", "id int PRIMARY KEY, n int, v text",
                                                "INSERT INTO {t} VALUES (1, 0, 'seed')")
    if held == "a key checked at commit":
        dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT {q(primary_key_name(dst, table))}, "
                    "ADD PRIMARY KEY (id) DEFERRABLE INITIALLY DEFERRED")
        dst.execute(f"INSERT INTO {table} VALUES (20000, -1, 'stale')")
    else:
        if held == "a key an exclusion constraint holds too":
            exclusion_checked_first(dst, table)
        dst.execute(f"INSERT INTO {table} VALUES (%s, -1, 'stale')",
                    (40999 if held == "a key of the last part" else 1000,))
    src.execute(f"INSERT INTO {table} SELECT g, g, repeat('x', 150) FROM generate_series(1000, 40999) g")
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


@pytest.mark.parametrize("held", ["a primary key", "an exclusion constraint"])
def test_a_few_inserted_rows_go_straight_in_and_a_key_the_table_holds_takes_the_staged_way(src, dst, held):
    """A small transaction of inserts goes into the table by INSERTs that
    skip a row the table refuses. Where the destination already holds one
    of the keys (a row put there by hand) the window is applied again the
    staged way, which replaces that row and keeps one copy of the rows that
    went in; NULLs and text arrive as the bulk load has them."""
    table, src_url, dst_url = bootstrapped_with(src, dst, "fewdirect", "id int PRIMARY KEY, n int, v text",
                                                "INSERT INTO {t} VALUES (1, 0, 'seed')")
    if held == "an exclusion constraint":
        exclusion_checked_first(dst, table)
    dst.execute(f"INSERT INTO {table} VALUES (12, -1, 'stale')")
    src.execute(f"INSERT INTO {table} VALUES (10, 10, 'a\tb'), (11, NULL, NULL), (12, 12, 'c')")
    src.execute(f"INSERT INTO {table} VALUES (13, 13, '\\N')")
    head = lsn(src)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    same(dst, table, src, table, "id")
    assert watermark(dst, table) >= head
    drop_slots(src)


def test_a_follow_killed_while_inserts_go_straight_into_the_table_leaves_none_of_them(
        src, dst, quarry_build_dir, monkeypatch):
    """Killed at random moments while a transaction of inserts goes part by
    part straight into the table: none of its rows stay behind, the slot is
    never confirmed past what the destination holds, and the next run lands
    every transaction whole."""
    import random

    table, src_url, dst_url = bootstrapped_with(src, dst, "directkill", "id int PRIMARY KEY, n int, v text",
                                                "INSERT INTO {t} VALUES (1, 0, 'seed')")
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}
    rng = random.Random(540)
    killed_inside = 0
    for round_ in range(3):
        lo = 1000 + round_ * 40_000
        src.execute(f"INSERT INTO {table} SELECT g, g, repeat('x', 150) FROM generate_series({lo}, {lo + 39_999}) g")
        proc = follower(quarry_build_dir, src_url, dst_url, table, **env)
        deadline = time.monotonic() + 30
        while not dest_writer_open(dst, table) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(rng.uniform(0, 0.3))
        inside = dest_writer_open(dst, table)
        proc.kill()
        proc.communicate()
        killed_inside += inside
        # Whole transactions only: the seed and some number of the 40,000-row inserts.
        assert (dst.execute(f"SELECT count(*) FROM {table}")[0][0] - 1) % 40_000 == 0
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
            time.sleep(0.5)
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


# ---------------------------------------------------------------- where the state rows live


def test_a_tables_state_row_lives_in_its_own_schema_where_a_bulk_load_finds_it(src, dst):
    # The state row of sales.t is where an append into sales.t looks for it: the append is refused as
    # it is on a table of the public schema, and nothing of the state lands in public.
    refusals = []
    for schema in ("public", "sales"):
        table = f"home{next(_seq)}"
        src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
        src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
        dst.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
        target = f"{schema}.{table}"
        quarry().transfer(src_url, dst_url, table, mode="log_based", dest_table=target)
        assert dst.execute(f"SELECT dest_table, mode FROM {schema}._quarry_state WHERE dest_table LIKE %s",
                           (f"%{table}",)) == [(table, "log_based")]
        if schema != "public":
            assert dst.execute("SELECT count(*) FROM public._quarry_state WHERE dest_table LIKE %s",
                               (f"%{table}",)) == [(0,)]
        with pytest.raises(ValueError) as e:
            quarry().transfer(src_url, dst_url, table, mode="append", dest_table=target)
        refusals.append(str(e.value).replace(target, "T"))
        assert dst.execute(f"SELECT * FROM {target} ORDER BY 1") == [(1, "a")]
        drop_slots(src)
    assert refusals[0] == refusals[1]
    assert "CDC-managed" in refusals[0], refusals[0]


# The state tables earlier releases made: the bulk loads' (a watermark that may not be NULL, no default row
# count) and the change capture's. Both roads keep reading and writing either.
OLDER_STATE_TABLES = {
    "bulk": "(dest_table text NOT NULL, source_id text NOT NULL, cursor_col text NOT NULL, watermark text NOT NULL, "
            "mode text NOT NULL, last_rows bigint NOT NULL, synced_at timestamptz NOT NULL DEFAULT now(), "
            "PRIMARY KEY (dest_table, source_id))",
    "change_capture": "(dest_table text NOT NULL, source_id text NOT NULL, cursor_col text NOT NULL, watermark text, "
                      "mode text NOT NULL, last_rows bigint NOT NULL DEFAULT 0, synced_at timestamptz NOT NULL "
                      "DEFAULT now(), PRIMARY KEY (dest_table, source_id))",
}


@pytest.mark.parametrize("made_by", sorted(OLDER_STATE_TABLES))
def test_a_state_table_of_an_older_definition_serves_both_roads(src, dst, made_by):
    n = next(_seq)
    schema = f"older{n}"
    dst.execute(f"CREATE SCHEMA {schema}")
    dst.execute(f"CREATE TABLE {schema}._quarry_state {OLDER_STATE_TABLES[made_by]}")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    state = f"SELECT dest_table, cursor_col, watermark, mode, last_rows FROM {schema}._quarry_state WHERE dest_table LIKE %s"

    followed = f"follow{n}"
    src.execute(f"CREATE TABLE {followed} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {followed} VALUES (1, 'a')")
    quarry().transfer(src_url, dst_url, followed, mode="log_based", dest_table=f"{schema}.{followed}")
    [(_, _, boot, mode, _)] = dst.execute(state, (f"%{followed}",))
    assert mode == "log_based"
    src.execute(f"INSERT INTO {followed} VALUES (2, 'b')")
    assert quarry().transfer(src_url, dst_url, followed, mode="log_based", dest_table=f"{schema}.{followed}")[0] == 1
    assert dst.execute(f"SELECT * FROM {schema}.{followed} ORDER BY 1") == [(1, "a"), (2, "b")]
    [(_, cursor, moved, _, rows)] = dst.execute(state, (f"%{followed}",))
    assert (cursor, rows) == ("_lsn", 1) and int(moved) > int(boot)
    drop_slots(src)

    appended = f"append{n}"
    src.execute(f"CREATE TABLE {appended} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {appended} VALUES (1, 'a'), (2, 'b')")
    target = f"{schema}.{appended}"
    assert quarry().transfer(src_url, dst_url, appended, mode="append", cursor="id", dest_table=target)[0] == 2
    src.execute(f"INSERT INTO {appended} VALUES (3, 'c')")
    assert quarry().transfer(src_url, dst_url, appended, mode="append", cursor="id", dest_table=target)[0] == 1
    assert dst.execute(f"SELECT * FROM {target} ORDER BY 1") == [(1, "a"), (2, "b"), (3, "c")]
    assert dst.execute(state, (f"%{appended}",)) == [(target, "id", "3", "append", 1)]


def test_a_destination_whose_search_path_names_no_schema_follows_a_qualified_table(src, dst):
    n = next(_seq)
    db = f"nopath{n}"
    dst.execute(f"CREATE DATABASE {db}")
    dst.execute(f"ALTER DATABASE {db} SET search_path = '\"$user\"'")
    table = f"path{n}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(db=db, sslmode="disable")
    target = f"public.{table}"
    assert quarry().transfer(src_url, dst_url, table, mode="log_based", dest_table=target)[0] == 1
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    assert quarry().transfer(src_url, dst_url, table, mode="log_based", dest_table=target)[0] == 1
    assert dst.execute(f"SELECT * FROM {target} ORDER BY 1", db=db) == [(1, "a"), (2, "b")]
    assert dst.execute(f"SELECT dest_table FROM public._quarry_state", db=db) == [(table,)]
    drop_slots(src)


@pytest.mark.parametrize("rows", [1, 20], ids=["inserts", "copy"])
def test_a_key_index_dropped_during_a_follow_doubles_no_row(src, dst, quarry_build_dir, rows):
    """New rows go straight into the table while a key there refuses them at
    once; the window does not take that from what the follow learned before.
    With the key's index dropped meanwhile, a row of a key the table already
    holds replaces that row, as the staged way does, rather than going in
    beside it (a few rows by INSERT, more by COPY)."""
    table, src_url, dst_url = bootstrapped(src, dst, "unkeyed")
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    proc = follower(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="30")

    def until(condition, what: str) -> None:
        deadline = time.monotonic() + 30
        while not condition():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, what
            time.sleep(0.05)

    def meanwhile():
        until(lambda: dst.execute(f"SELECT count(*) FROM {table}") == [(2,)], "the first insert never landed")
        dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT {table}_pkey")
        dst.execute(f"INSERT INTO {table} VALUES (3, 'made at the destination')")
        src.execute(f"INSERT INTO {table} SELECT g, 'new' FROM generate_series(3, {2 + rows}) g")
        until(lambda: dst.execute(f"SELECT count(*) FROM {table} WHERE v = 'new'") == [(rows,)],
              "the new rows never landed")

    out, err, _took = follower_mod.terminate_after(proc, meanwhile)
    assert proc.returncode == 0, err[-3000:]
    assert dst.execute(f"SELECT id, v FROM {table} ORDER BY id, v") == \
        src.execute(f"SELECT id, v FROM {table} ORDER BY id")
    drop_slots(src)
