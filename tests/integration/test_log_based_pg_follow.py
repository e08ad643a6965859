"""Change capture from PostgreSQL, the run around the windows: apply lanes that each get a destination
connection and wait for one as long as the run lives, a follow that ends about its deadline and applies a
change soon after its commit, a failed apply that ends the call at once, one TLS rule for every
connection of a run, source names with dots, a bootstrap that leaves exactly the source's rows, and the
working tables of a killed run removed by the next one. PostgreSQL and MariaDB destinations."""
from __future__ import annotations

import itertools
import signal
from collections import Counter
import threading
import time

import pytest

from support import follower
from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()


def rows(srv, table_sql: str) -> list[tuple]:
    return srv.execute(f"SELECT * FROM {table_sql} ORDER BY 1")


class PgEnd:
    """A PostgreSQL destination: its URL and how to read a table back."""

    def __init__(self, dst):
        self.srv = dst

    def url(self) -> str:
        return self.srv.url(sslmode="disable")

    def rows(self, table: str) -> list[tuple]:
        return rows(self.srv, table)

    def execute(self, sql: str, params=None):
        return self.srv.execute(sql, params)

    def expire_claims(self) -> None:
        self.srv.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")

    def sessions(self) -> set:
        """The server's sessions in this database, but the asking one."""
        return {r[0] for r in self.srv.execute(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()")}

    def kill_sessions(self) -> int:
        return len(self.srv.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                                    "current_database() AND pid <> pg_backend_pid() AND backend_type = "
                                    "'client backend'"))

    def working_tables(self, table: str) -> list[str]:
        return [r[0] for r in self.srv.execute(
            "SELECT relname FROM pg_class WHERE relname LIKE %s AND relname LIKE '%%\\_\\_quarry\\_%%'",
            (table + "%",))]


class MyEnd:
    """A MariaDB destination database of its own."""

    def __init__(self, mariadb):
        self.srv = mariadb
        self.db = f"cdc_follow{next(_seq)}"
        mariadb.create_database(self.db)

    def url(self) -> str:
        return self.srv.url(db=self.db)

    def rows(self, table: str) -> list[tuple]:
        return [tuple(r) for r in self.srv.execute(f"SELECT * FROM `{self.db}`.`{table}` ORDER BY 1", db=None)]

    def execute(self, sql: str, params=None):
        return self.srv.execute(sql, params, db=self.db)

    def expire_claims(self) -> None:
        self.execute("UPDATE _quarry_lease SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND")

    def sessions(self) -> set:
        """The server's sessions in this database (the asking one is in none)."""
        return {r[0] for r in self.srv.execute(
            "SELECT id FROM information_schema.processlist WHERE db = %s", (self.db,), db=None)}

    def kill_sessions(self) -> int:
        ids = [r[0] for r in self.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s "
                                          "AND ID <> CONNECTION_ID()", (self.db,))]
        for i in ids:
            self.srv.execute(f"KILL {int(i)}", db=None)
        return len(ids)

    def working_tables(self, table: str) -> list[str]:
        return [r[0] for r in self.srv.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = %s AND table_name LIKE %s "
            "AND table_name LIKE '%%\\_\\_quarry\\_%%'", (self.db, table + "%"), db=None)]


@pytest.fixture(params=["postgres", "mariadb"])
def end(request, dst):
    if request.param == "postgres":
        return PgEnd(dst)
    return MyEnd(request.getfixturevalue("mariadb"))


def fresh(src, prefix: str, n_rows: int = 1) -> str:
    table = f"{prefix}{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    if n_rows:
        src.execute(f"INSERT INTO {table} SELECT g, 'r' || g FROM generate_series(1, %s) g", (n_rows,))
    return table


def in_thread(fn):
    """Runs `fn` on a thread; the returned join gives its result or raises its error."""
    out: dict = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the joining test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()

    def join(timeout: float = 120):
        t.join(timeout)
        assert not t.is_alive(), "the call did not return"
        if "error" in out:
            raise out["error"]
        return out["value"]

    return join


def until(condition, limit: float, what: str) -> float:
    """Waits for `condition`; the seconds it took."""
    start = time.monotonic()
    while not condition():
        assert time.monotonic() - start < limit, what
        time.sleep(0.02)
    return time.monotonic() - start


# ---------------------------------------------------------------- apply lanes


def test_each_apply_lane_holds_a_connection_of_its_own(src, dst, monkeypatch):
    # Three lanes for three tables, all locked at the destination for longer than a connection was once
    # waited for: every lane must hold a connection of its own and wait on its table's lock, none on the
    # pool, and all apply once the locks go.
    tables = [fresh(src, "lane") for _ in range(3)]
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    for t in tables:
        src.execute(f"INSERT INTO {t} VALUES (2, 'new')")
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "3")
    release = threading.Event()
    locked = threading.Event()

    def hold():
        with dst.connect() as c, c.transaction():
            c.execute(f"LOCK TABLE {', '.join(tables)} IN SHARE MODE")
            locked.set()
            release.wait(60)

    def waiting_on_locks() -> int:
        return dst.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                           "AND datname = current_database()")[0][0]

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert locked.wait(10)
        join = in_thread(lambda: quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based"))
        until(lambda: waiting_on_locks() == 3, 20, "fewer than three lanes got a connection")
        time.sleep(0.5)
        assert waiting_on_locks() == 3
    finally:
        release.set()
        holder.join()
    report = join()
    assert [r[4] for r in report[2]] == [None, None, None], report
    for t in tables:
        assert rows(dst, t) == rows(src, t)
    drop_slots(src)


def test_apply_lanes_fit_the_destinations_connection_room(src, dst, monkeypatch, capfd):
    # A login that may hold 4 connections: the lease keeper takes one, so 4 lanes get 3 connections, and
    # the run says so rather than failing when a lane would want a fifth.
    n = next(_seq)
    role, db = f"roomy{n}", f"roomdb{n}"
    dst.execute(f"CREATE ROLE {role} LOGIN PASSWORD 'pw{n}' CONNECTION LIMIT 4")
    dst.execute(f"CREATE DATABASE {db} OWNER {role}")
    dst_url = f"postgres://{role}:pw{n}@{dst.host}:{dst.port}/{db}?sslmode=disable"
    tables = [fresh(src, "room") for _ in range(4)]
    src_url = src.url(sslmode="disable")
    quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    for t in tables:
        src.execute(f"INSERT INTO {t} VALUES (2, 'new')")
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "4")
    capfd.readouterr()
    report = quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based")
    assert [r[4] for r in report[2]] == [None] * 4, report
    err = capfd.readouterr().err
    assert ("4 apply lanes lowered to 3: the destination has no more connections to give (postgres "
            f"destination: role {role}: CONNECTION LIMIT 4, 1 in use)") in err, err
    for t in tables:
        assert dst.execute(f"SELECT * FROM {t} ORDER BY 1", db=db) == [(1, "r1"), (2, "new")], t
    drop_slots(src)


# ---------------------------------------------------------------- follow time and pick-up


def test_a_failed_apply_ends_the_follow_at_once(src, dst, monkeypatch):
    table = fresh(src, "failing")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    dst.execute(f"ALTER TABLE {table} ADD CONSTRAINT no_bad CHECK (v <> 'bad')")
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "120")
    start = time.monotonic()
    join = in_thread(lambda: quarry().transfer(src_url, dst_url, table, mode="log_based"))
    time.sleep(0.5)
    src.execute(f"INSERT INTO {table} VALUES (2, 'bad')")
    with pytest.raises(RuntimeError, match='violates check constraint "no_bad"'):
        join(150)
    # The error comes with the window that failed, not with the end of the follow time.
    assert time.monotonic() - start < 60
    # The slot was given back and nothing past the failed window was confirmed.
    assert src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' "
                       "AND active")[0][0] == 0
    dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT no_bad")
    monkeypatch.delenv("QUARRY_FOLLOW_SECS")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert rows(dst, table) == rows(src, table)
    drop_slots(src)


def test_a_follow_ends_about_its_deadline(src, end, monkeypatch):
    table = fresh(src, "deadline")
    src_url = src.url(sslmode="disable")
    quarry().transfer(src_url, end.url(), table, mode="log_based")
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "4")
    start = time.monotonic()
    quarry().transfer(src_url, end.url(), table, mode="log_based")
    took = time.monotonic() - start
    # A quiet source: the phase ends once the follow time is over, not at the server's next keep-alive.
    assert 4 <= took < 7, took
    drop_slots(src)


def test_a_change_committed_during_a_follow_is_applied_soon(src, dst, monkeypatch):
    table = fresh(src, "pickup")
    other = fresh(src, "untracked")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    # A backlog lighter than a window whose last commit lies before the position the follow starts at
    # (the source wrote to another table after it).
    src.execute(f"INSERT INTO {table} VALUES (2, 'backlog')")
    src.execute(f"INSERT INTO {other} VALUES (2, 'elsewhere')")
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "60")
    join = in_thread(lambda: quarry().transfer(src_url, dst_url, table, mode="log_based"))
    try:
        until(lambda: (2, "backlog") in rows(dst, table), 15, "the backlog waited for the follow time")
        for i in range(3, 6):
            src.execute(f"INSERT INTO {table} VALUES (%s, 'live')", (i,))
            until(lambda: (i, "live") in rows(dst, table), 15, "a committed change waited for the follow time")
    finally:
        quarry().request_stop()
    assert join()[0] == 4
    assert rows(dst, table) == rows(src, table)
    drop_slots(src)


def test_destination_sessions_ended_between_windows_are_replaced(src, end, monkeypatch):
    """A follow keeps its destination sessions from window to window; one
    that the server ended meanwhile (an idle timeout, a restart, an admin's
    kill) gives way to a new one before anything of the next window is sent
    on it, so the follow goes on and applies every change."""
    table = fresh(src, "revived")
    src_url = src.url(sslmode="disable")
    quarry().transfer(src_url, end.url(), table, mode="log_based")
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "60")
    join = in_thread(lambda: quarry().transfer(src_url, end.url(), table, mode="log_based"))
    killed = 0
    try:
        for i in range(2, 6):
            src.execute(f"INSERT INTO {table} VALUES (%s, 'live')", (i,))
            until(lambda: (i, "live") in end.rows(table), 15, "a change after the sessions ended was not applied")
            killed += end.kill_sessions()
    finally:
        quarry().request_stop()
    assert join()[0] == 4
    assert killed >= 4
    assert end.rows(table) == rows(src, table)
    drop_slots(src)


def test_a_follow_lands_each_transaction_whole_and_waits_without_spinning(src, end, quarry_build_dir):
    """Transactions of three rows committed one after another while a follow
    runs each reach the destination whole (no read there ever sees part of
    one), and between them the follow waits on its streams rather than polling
    them: over its follow time the process uses a small part of one core."""
    table = fresh(src, "whole")
    src_url = src.url(sslmode="disable")
    quarry().transfer(src_url, end.url(), table, mode="log_based")

    def transactions(proc):
        until(lambda: src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%%' "
                                  "AND active")[0][0], 30, "the follow never streamed")
        for t in range(5):
            with src.connect() as c, c.transaction():
                for k in range(3):
                    c.execute(f"INSERT INTO {table} VALUES (%s, %s)", (10 * t + k + 10, f"tx{t}"))

            def landed() -> bool:
                seen = Counter(v for _, v in end.rows(table) if v.startswith("tx"))
                assert set(seen.values()) <= {3}, seen
                return f"tx{t}" in seen

            until(landed, 30, "a committed transaction did not land while the follow ran")
            assert proc.poll() is None, proc.communicate()

    out, err, cpu = follower.timed_follow(quarry_build_dir, src_url, end.url(), table, 6, transactions)
    assert out.startswith("done 15 "), out + err
    assert cpu < 1.0, cpu
    assert end.rows(table) == rows(src, table)
    drop_slots(src)


# ---------------------------------------------------------------- TLS


def test_the_follow_stream_checks_the_server_as_the_control_connections_do(src, dst, monkeypatch):
    # The URL names no TLS mode: libpq takes verify-ca and the root from the environment, under which a
    # certificate of another name still passes (the chain is the test CA's). The engine's own client has no
    # verify-ca and reads it as verify-full, so the stream refuses that certificate as the bootstrap's
    # exporting connection does; it never connects unchecked.
    table = fresh(src, "tls")
    src_url, dst_url = src.url(), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    monkeypatch.setenv("PGSSLMODE", "verify-ca")
    monkeypatch.setenv("PGSSLROOTCERT", str(src.ca.ca_file))
    with src.certificate("wrong"):
        with pytest.raises(RuntimeError, match=r"postgres tls handshake: .*mismatch"):
            quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert rows(dst, table) == [(1, "r1")]
    drop_slots(src)


# ---------------------------------------------------------------- names and an empty source


@pytest.mark.parametrize("dotted", ["schema", "table"])
def test_source_names_with_dots_are_followed(src, dst, dotted):
    # Written as the SQL names them: a quoted part is one name, dots and all.
    n = next(_seq)
    if dotted == "schema":
        src.execute(f'CREATE SCHEMA "d.s{n}"')
        written, dest, extra = f'"d.s{n}".t{n}', f"t{n}", {}
    else:
        written, dest, extra = f'public."x.y{n}"', f"xy{n}", {"dest_table": f"xy{n}"}
    src.execute(f"CREATE TABLE {written} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {written} VALUES (1, 'a')")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    if extra:
        # Without a destination name of its own, the dot would be read as a schema's end there.
        with pytest.raises(ValueError, match=r'holds a "\.", which the destination would read as a schema'):
            quarry().transfer(src_url, dst_url, written, mode="log_based")
    assert quarry().transfer(src_url, dst_url, written, mode="log_based", **extra)[0] == 1
    src.execute(f"INSERT INTO {written} VALUES (2, 'b')")
    src.execute(f"UPDATE {written} SET v = 'A' WHERE id = 1")
    assert quarry().transfer(src_url, dst_url, written, mode="log_based", **extra)[0] == 2
    assert rows(dst, dest) == [(1, "A"), (2, "b")]
    drop_slots(src)


def test_a_bootstrap_from_an_empty_source_leaves_exactly_its_rows(src, end):
    # The destination table exists and holds rows the source does not have: the replica must hold
    # exactly the source's rows after the bootstrap, and after the changes that follow.
    table = fresh(src, "emptysrc", n_rows=0)
    end.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    end.execute(f"INSERT INTO {table} VALUES (7, 'stale'), (8, 'stale')")
    src_url = src.url(sslmode="disable")
    assert quarry().transfer(src_url, end.url(), table, mode="log_based")[0] == 0
    assert end.rows(table) == []
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    quarry().transfer(src_url, end.url(), table, mode="log_based")
    assert end.rows(table) == [(1, "a")]
    drop_slots(src)


# ---------------------------------------------------------------- a killed run's leftovers


def active_slots(src) -> set[str]:
    return {r[0] for r in src.execute("SELECT slot_name FROM pg_replication_slots WHERE active")}


def test_the_next_run_removes_what_a_killed_bootstrap_left(src, end, quarry_build_dir, capfd):
    table = fresh(src, "killed", n_rows=0)
    src.execute(f"INSERT INTO {table} SELECT g, repeat('x', 200) FROM generate_series(1, 400000) g")
    src_url = src.url(sslmode="disable")
    before = end.sessions()
    held = active_slots(src)
    proc = follower.start(quarry_build_dir, src_url, end.url(), table)
    try:
        # Killed while the member's load fills its staging table.
        until(lambda: any(t.endswith("__quarry_staging") and t[len(table) + 8] == "r"
                          for t in end.working_tables(table)) or proc.poll() is not None, 60,
              "the load never began")
        assert proc.poll() is None, proc.communicate()
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # What the killed run left is what its statements left once the server
    # ended them: the statement it had sent last may still be running there.
    # The load drops its own marker a moment after it creates its staging
    # table (the staging marks the run from then on), so a snapshot taken
    # before that drop lands names a marker the next run never finds.
    until(lambda: end.sessions() <= before, 60, "the killed run's sessions never ended")
    # The source lets go of the killed run's slot a moment later, too.
    until(lambda: active_slots(src) <= held, 60, "the source never let go of the killed run's slot")
    left = end.working_tables(table)
    assert any(t[len(table) + 8] == "r" for t in left), left
    # The killed run's claim lapses (here at once, instead of after its time-to-live).
    end.expire_claims()
    capfd.readouterr()
    assert quarry().transfer(src_url, end.url(), table, mode="log_based")[0] == 400000
    err = capfd.readouterr().err
    for name in left:
        assert f"collected {name} — the run that wrote it stopped renewing its claim" in err or \
            f".{name} — the run that wrote it stopped renewing its claim" in err, (name, err)
    assert end.working_tables(table) == []
    assert len(end.rows(table)) == 400000
    drop_slots(src)
