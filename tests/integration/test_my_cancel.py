"""Stopping a run into MariaDB, and the connections that notice a silent
network: Ctrl-C while the server builds the staging table's key stops that
statement on the server, so the call returns at once and leaves the
destination as it was; every MySQL connection of a call carries the engine's
keepalives."""
from __future__ import annotations

import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import _quarry
from support.fixtures_my_dst import MyDatabase


def wait_until(check, what: str, limit: float = 60.0) -> None:
    deadline = time.monotonic() + limit
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


# One replace in a child process; prints how it ended and stays alive until
# its input closes.
CALL = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _quarry
try:
    out = {"rows": _quarry.transfer(sys.argv[2], sys.argv[3], "big", parallel=2)[0]}
except BaseException as e:
    out = {"raised": type(e).__name__}
out["at"] = time.monotonic()
print(json.dumps(out), flush=True)
sys.stdin.readline()
"""


def kills(mariadb) -> int:
    return int(mariadb.execute("SHOW GLOBAL STATUS LIKE 'Com_kill'", db=None)[0][1])


def start_call(src, my_dst, quarry_build_dir, lanes: int) -> subprocess.Popen:
    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    return subprocess.Popen([sys.executable, "-c", CALL.replace("parallel=2", f"parallel={lanes}"),
                             str(quarry_build_dir), src.url(), my_dst.url()],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def running(my_dst, like: str) -> int:
    return my_dst.one("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE %s", (like,))


def interrupt(proc: subprocess.Popen) -> float:
    """Sends SIGINT; the seconds until the call raised KeyboardInterrupt."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    ready, _, _ = select.select([proc.stdout], [], [], 120)
    assert ready, "the call went on after SIGINT"
    ended = json.loads(proc.stdout.readline())
    assert ended.get("raised") == "KeyboardInterrupt", (ended, proc.stderr.read() if proc.poll() else "")
    return ended["at"] - sent


def test_ctrl_c_during_the_key_build_stops_it_on_the_server(road, my_dst, mariadb, quarry_build_dir):
    src, _ = road
    src.execute("CREATE TABLE big (id bigint PRIMARY KEY, k text)")
    src.execute("INSERT INTO big SELECT g, md5(g::text) || md5((g * 7)::text) FROM generate_series(1, 1500000) g")
    # Keyed on the long text, so that building the key takes a while.
    src.execute("ALTER TABLE big DROP CONSTRAINT big_pkey, ALTER COLUMN k TYPE varchar(64), ADD PRIMARY KEY (k)")
    my_dst.execute("CREATE TABLE big (id BIGINT, k VARCHAR(64) PRIMARY KEY)")
    my_dst.execute("INSERT INTO big VALUES (1, 'old')")
    killed_before = kills(mariadb)
    proc = start_call(src, my_dst, quarry_build_dir, 2)
    try:
        wait_until(lambda: proc.poll() is None and running(my_dst, "ALTER TABLE%ADD PRIMARY KEY%"),
                   "the key build never started")
        took = interrupt(proc)
        # The server was told to stop the statement: it stopped, and the
        # staging table it held could go at once.
        assert kills(mariadb) > killed_before
        assert not running(my_dst, "ALTER TABLE%ADD PRIMARY KEY%")
        assert took < 5, took
        assert my_dst.working_tables() == []
        assert my_dst.execute("SELECT * FROM big") == [(1, "old")]
    finally:
        proc.kill()
        proc.wait()


def wait_staging(my_dst) -> str:
    """The run's staging table, once it stands."""
    found: list[str] = []

    def made() -> bool:
        found[:] = [t for t in my_dst.working_tables() if t.endswith("__quarry_staging")]
        return bool(found)

    wait_until(made, "no staging table")
    return found[0]


def sockets_to(port: int, skip: frozenset = frozenset()) -> list[socket.socket]:
    """Duplicates of this process's TCP sockets connected to `port`, but those whose local address
    is in `skip` (the caller closes them)."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            s = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        try:
            if (s.family == socket.AF_INET and s.type == socket.SOCK_STREAM and s.getpeername()[1] == port
                    and s.getsockname() not in skip):
                found.append(s)
                continue
        except OSError:
            pass
        s.close()
    return found


def local_addresses(port: int) -> frozenset:
    """The local addresses of this process's connections to `port` now (earlier tests' fixtures may
    still hold some)."""
    opened = sockets_to(port)
    try:
        return frozenset(s.getsockname() for s in opened)
    finally:
        for s in opened:
            s.close()


def keepalives(port: int, skip: frozenset = frozenset()) -> dict[tuple, tuple]:
    """The keepalive settings of each connection to `port` (by local address) not in `skip`."""
    opened = sockets_to(port, skip)
    try:
        return {s.getsockname(): (s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0,
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT)) for s in opened}
    finally:
        for s in opened:
            s.close()


def watch_keepalives(port: int, skip: frozenset, done: threading.Event) -> set[tuple]:
    """Until `done`, the settings each new connection to `port` was last seen with. A connection is set
    up right after its socket connects, so a look in between may see it bare once; one seen only by
    that look, gone before the next, tells nothing and is left out. A connection left bare is seen so
    by every look of its life."""
    last: dict[tuple, tuple] = {}
    looks: dict[tuple, int] = {}
    while not done.is_set():
        for conn, settings in keepalives(port, skip).items():
            last[conn] = settings
            looks[conn] = looks.get(conn, 0) + 1
        time.sleep(0.05)
    return {settings for conn, settings in last.items() if settings[0] or looks[conn] > 1}


@pytest.mark.parametrize("route", ["postgres to mysql", "mysql to postgres", "mysql to mysql"])
def test_every_mysql_connection_of_a_call_carries_keepalives(road, my_dst, mariadb, route):
    src, dst = road
    # Sources that take a few seconds, so the run's connections can be looked at.
    src.execute("CREATE VIEW feed AS SELECT g AS id FROM generate_series(1, 8) g WHERE pg_sleep(0.4) IS NOT NULL")
    mariadb.create_database("my_src_keep")
    my_src = MyDatabase(mariadb, "my_src_keep")
    my_src.execute("CREATE VIEW feed AS SELECT seq AS id FROM seq_1_to_8 WHERE SLEEP(0.4) = 0")
    urls = {"postgres to mysql": (src.url(), my_dst.url()), "mysql to postgres": (my_src.url(), dst.url()),
            "mysql to mysql": (my_src.url(), my_dst.url())}[route]
    before = local_addresses(mariadb.port)
    done = threading.Event()

    def call() -> None:
        try:
            _quarry.transfer(*urls, "feed", parallel=2)
        finally:
            done.set()

    worker = threading.Thread(target=call)
    worker.start()
    try:
        seen = watch_keepalives(mariadb.port, before, done)
    finally:
        worker.join(60)
    assert seen, "no connection of the run was seen"
    assert seen == {(True, 30, 10, 3, 60000)}


def test_change_capture_connections_carry_keepalives(cdc_src, mariadb, monkeypatch):
    src = cdc_src
    src.execute("DROP TABLE IF EXISTS kept")
    src.execute("CREATE TABLE kept (id int PRIMARY KEY, v text)")
    src.execute("INSERT INTO kept VALUES (1, 'one')")
    mariadb.create_database("cdc_keep")
    slots = "SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'"
    before = {r[0] for r in src.execute(slots)}
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db="cdc_keep")
    try:
        _quarry.transfer(src_url, dst_url, "kept", mode="log_based")
        # A follow that lasts a few seconds, applying a change as it comes.
        monkeypatch.setenv("QUARRY_FOLLOW_SECS", "3")
        earlier = local_addresses(mariadb.port)
        done = threading.Event()

        def call() -> None:
            try:
                _quarry.transfer(src_url, dst_url, "kept", mode="log_based")
            finally:
                done.set()

        worker = threading.Thread(target=call)
        worker.start()
        try:
            time.sleep(0.5)
            src.execute("INSERT INTO kept VALUES (2, 'two')")
            seen = watch_keepalives(mariadb.port, earlier, done)
        finally:
            worker.join(60)
        assert seen, "no connection of the follow was seen"
        assert seen == {(True, 30, 10, 3, 60000)}
        assert mariadb.execute("SELECT COUNT(*) FROM `cdc_keep`.`kept`", db=None) == [(2,)]
    finally:
        for (slot,) in src.execute(slots):
            if slot not in before:
                src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))


def test_ctrl_c_during_a_long_load_leaves_the_server_one_piece_to_undo(road, my_dst, mariadb, quarry_build_dir):
    """One lane loads millions of rows; Ctrl-C once several of its pieces are
    committed. The server has only the rows since the lane's last commit to
    take back, and the call returns with the staging table gone and the
    destination as it was. (How long that takes is the undo of one piece: a
    matter for the server's disk, which the README bounds.)"""
    src, _ = road
    src.execute("CREATE TABLE big (id bigint PRIMARY KEY, k int, v bigint)")
    src.execute("INSERT INTO big SELECT g, g % 1000, g * 7 FROM generate_series(1, 6000000) g")
    my_dst.execute("CREATE TABLE big (id BIGINT PRIMARY KEY, k INT, v BIGINT)")
    my_dst.execute("INSERT INTO big VALUES (1, 2, 3)")
    proc = start_call(src, my_dst, quarry_build_dir, 1)
    try:
        wait_until(lambda: proc.poll() is None and running(my_dst, "LOAD DATA%"), "the load never started")
        staging = wait_staging(my_dst)
        # Far enough into the load that a single transaction would have a million rows or more to undo.
        wait_until(lambda: my_dst.one(f"SELECT COUNT(*) FROM `{staging}`") >= 1_000_000,
                   "a million rows of the load were never committed", limit=300)
        assert proc.poll() is None and running(my_dst, "LOAD DATA%"), "the load ended early"
        # What the server would have to take back: at most the piece in flight, not the lane so far. A piece
        # closes at the first buffer end past 100,000 rows, so it holds up to one hand-off buffer more: at most
        # 4 MiB, which at this table's 17 bytes a row or more is under 250,000 rows.
        undo = my_dst.one("SELECT COALESCE(MAX(trx_rows_modified), 0) FROM information_schema.INNODB_TRX")
        assert undo <= 100_000 + (4 << 20) // 17, undo
        interrupt(proc)
        assert my_dst.working_tables() == []
        assert my_dst.execute("SELECT * FROM big") == [(1, 2, 3)]
        assert not running(my_dst, "LOAD DATA%")
    finally:
        proc.kill()
        proc.wait()
