"""Stopping a running call on the PostgreSQL road: Ctrl-C during a replace,
a failing lane that stops a sibling stuck in a slow read, and the keepalives
that let libpq connections notice a silent network."""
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
from psycopg import sql

import _quarry

def sockets_to(port: int) -> list[socket.socket]:
    """Duplicates of this process's TCP sockets connected to `port` (the caller closes them)."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            s = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        try:
            if s.family == socket.AF_INET and s.type == socket.SOCK_STREAM and s.getpeername()[1] == port:
                found.append(s)
                continue
        except OSError:
            pass
        s.close()
    return found


def closed(sockets: list[socket.socket]) -> list[socket.socket]:
    for s in sockets:
        s.close()
    return sockets


def wait_until(check, what: str, limit: float = 30.0) -> None:
    deadline = time.monotonic() + limit
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


@pytest.fixture
def road(pg_road):
    src, dst = pg_road
    for db in (src, dst):
        db.execute("DROP SCHEMA IF EXISTS public CASCADE")
        db.execute("CREATE SCHEMA public")
    return src, dst


def backends(db, like: str = "%") -> int:
    """Sessions of the database other than the one asking."""
    return db.one("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND pid <> pg_backend_pid() AND backend_type = 'client backend' AND query LIKE %s", (like,))


# Runs one replace in a child process and prints how it ended; stays alive
# (holding whatever the engine did not give back) until its input closes.
CALL = """
import json, signal, sys
sys.path.insert(0, sys.argv[1])
import _quarry
seen = []
if sys.argv[5] == "handled":
    signal.signal(signal.SIGINT, lambda *_: seen.append("SIGINT"))

def call():
    return {"rows": _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], dest_table="target", parallel=2,
                                     chunk_bytes=65536)[0]}

async def in_loop():
    # The call blocks an event loop whose own handler takes the signal.
    import asyncio
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGINT, lambda: seen.append("SIGINT"))
    own = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(own)
    out = call()
    after = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(after)
    out["wakeup_fd_kept"] = after == own
    for _ in range(500):
        if seen:
            break
        await asyncio.sleep(0.01)
    return out

try:
    if sys.argv[5] == "loop":
        import asyncio
        out = asyncio.run(in_loop())
    else:
        out = call()
except BaseException as e:
    out = {"raised": type(e).__name__, "text": str(e)}
out["handled"] = seen
print(json.dumps(out), flush=True)
sys.stdin.readline()
"""

# A source that never ends; a table of two lanes that takes half a minute to
# read (each row a millisecond, seen through a login the row rule applies
# to); a source that ends after about two seconds.
ENDLESS = ["CREATE VIEW feed AS SELECT generate_series(1, 1000000000)::bigint AS id, 'pad' AS pad"]
LONG = ["CREATE TABLE feed (id bigint PRIMARY KEY, pad text)",
        "INSERT INTO feed SELECT g, repeat('x', 20) FROM generate_series(1, 30000) g",
        "CREATE FUNCTION slow_row() RETURNS boolean LANGUAGE sql VOLATILE AS 'SELECT pg_sleep(0.001); SELECT true'",
        "ALTER TABLE feed ENABLE ROW LEVEL SECURITY",
        "CREATE POLICY slowly ON feed FOR SELECT USING (slow_row())",
        "GRANT USAGE ON SCHEMA public TO scram_user",
        "GRANT SELECT ON feed TO scram_user"]
SLOW = ["CREATE FUNCTION slow(g int) RETURNS bigint LANGUAGE sql VOLATILE AS 'SELECT pg_sleep(0.25); SELECT g::bigint'",
        "CREATE VIEW feed AS SELECT slow(g) AS id, 'pad' AS pad FROM generate_series(1, 8) g"]
INTERRUPTED = {"raised": "KeyboardInterrupt", "text": "", "handled": []}


@pytest.mark.parametrize("handler,source,login,outcome", [
    # Python's own handler raises KeyboardInterrupt: the run stops and cleans up.
    ("default", ENDLESS, "quarry", INTERRUPTED),
    ("default", LONG, "scram_user", INTERRUPTED),
    # A handler that only takes note lets the run finish.
    ("handled", SLOW, "quarry", {"rows": 8, "handled": ["SIGINT"]}),
    # An event loop that the call blocks gets its descriptor back, and the
    # signal that came meanwhile.
    ("loop", SLOW, "quarry", {"rows": 8, "handled": ["SIGINT"], "wakeup_fd_kept": True}),
])
def test_ctrl_c_stops_a_replace_and_leaves_the_destination_as_it_was(road, quarry_build_dir, handler, source,
                                                                      login, outcome):
    src, dst = road
    for stmt in source:
        src.execute(stmt)
    dst.execute("CREATE TABLE target (id bigint PRIMARY KEY, pad text)")
    dst.execute("INSERT INTO target VALUES (1, 'old'), (2, 'rows')")
    before = dst.checksum("target")

    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    proc = subprocess.Popen([sys.executable, "-c", CALL, str(quarry_build_dir), src.url(login), dst.url(), "feed",
                             handler],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Rows are being staged when the signal comes.
        staged = "tuples_processed > 0" if "raised" in outcome else "true"
        wait_until(lambda: proc.poll() is None and dst.one(
            "SELECT count(*) FROM pg_stat_progress_copy WHERE command = 'COPY FROM' "
            f"AND datname = current_database() AND {staged}") > 0, "the load never started")
        proc.send_signal(signal.SIGINT)
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        assert ready, "the call went on after SIGINT"
        ended = json.loads(proc.stdout.readline())
        assert ended == outcome, proc.stderr.read() if proc.poll() is not None else ended

        # Checked while the caller still lives: the engine gave back every
        # connection itself, and left nothing at the destination.
        wait_until(lambda: backends(src) == 0 and backends(dst) == 0, "a connection of the call stayed open")
        assert dst.working_tables() == []
        if "raised" in outcome:
            assert dst.checksum("target") == before
        else:
            assert dst.one("SELECT count(*) FROM target") == 8
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()


def test_a_failing_lane_stops_a_sibling_stuck_in_a_slow_read(road):
    src, dst = road
    src.execute("CREATE TABLE gated (id bigint PRIMARY KEY, pad text)")
    src.execute("INSERT INTO gated SELECT g, repeat('x', 20) FROM generate_series(1, 20000) g")
    # Seen through the source's login, a lane's COPY of the first row waits a
    # minute and the last row fails; the run's own planning reads pass.
    src.execute("""
        CREATE FUNCTION gate(row_id bigint) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
        BEGIN
            IF current_query() LIKE 'COPY%' THEN
                IF row_id = 1 THEN PERFORM pg_sleep(60); END IF;
                IF row_id = 20000 THEN RAISE EXCEPTION 'the last row refuses'; END IF;
            END IF;
            RETURN true;
        END $$""")
    src.execute("ALTER TABLE gated ENABLE ROW LEVEL SECURITY")
    src.execute("CREATE POLICY through_gate ON gated FOR SELECT USING (gate(id))")
    src.execute("GRANT USAGE ON SCHEMA public TO scram_user")
    src.execute("GRANT SELECT ON gated TO scram_user")

    outcome: list[BaseException] = []

    def call() -> None:
        try:
            _quarry.transfer(src.url("scram_user"), dst.url(), "gated", parallel=2)
        except Exception as e:  # noqa: BLE001 - the error is what is checked
            outcome.append(e)

    worker = threading.Thread(target=call)
    worker.start()
    # Far less than the sibling's minute-long read: the error did not wait for it.
    worker.join(40)
    assert not worker.is_alive(), "the error waited for the sibling's slow read"
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError), outcome
    assert "the last row refuses" in str(outcome[0])
    # The sibling's backend stopped its read rather than sleeping on.
    wait_until(lambda: backends(src, "COPY%") == 0, "the sibling's read kept running")
    assert dst.working_tables() == []
    assert dst.one("SELECT to_regclass('public.gated') IS NULL")


@pytest.mark.parametrize("query,idle", [({}, 60), ({"keepalives_idle": "77"}, 77)])
def test_libpq_connections_carry_keepalives_unless_the_url_sets_them(road, pg, query, idle):
    src, dst = road
    src.execute("CREATE FUNCTION slow(g int) RETURNS bigint LANGUAGE sql VOLATILE AS "
                "'SELECT pg_sleep(0.5); SELECT g::bigint'")
    src.execute("CREATE VIEW feed AS SELECT slow(g) AS id FROM generate_series(1, 6) g")
    done = threading.Event()

    def call() -> None:
        try:
            _quarry.transfer(src.url(**query), dst.url(**query), "feed")
        finally:
            done.set()

    worker = threading.Thread(target=call)
    worker.start()
    try:
        # No connection of this test's own is open while it looks.
        wait_until(lambda: done.is_set() or len(closed(sockets_to(pg.port))) >= 2,
                   "the run never held two connections")
        assert not done.is_set(), "the run ended before its connections were seen"
        opened = sockets_to(pg.port)
        try:
            options = {(s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0,
                        s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                        s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                        s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
                        s.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT)) for s in opened}
        finally:
            closed(opened)
    finally:
        worker.join(30)
    assert len(opened) >= 2
    assert options == {(True, idle, 10, 6, 120000)}


def test_a_second_ctrl_c_gives_up_a_clean_up_that_hangs(road, quarry_build_dir):
    src, dst = road
    for stmt in ENDLESS:
        src.execute(stmt)
    dst.execute("CREATE TABLE target (id bigint PRIMARY KEY, pad text)")
    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    proc = subprocess.Popen([sys.executable, "-c", CALL, str(quarry_build_dir), src.url(), dst.url(), "feed",
                             "default"],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder = dst.connect(autocommit=False)
    try:
        wait_until(lambda: proc.poll() is None and dst.one(
            "SELECT count(*) FROM pg_stat_progress_copy WHERE command = 'COPY FROM' "
            "AND datname = current_database() AND tuples_processed > 0") > 0, "the load never started")
        [staging] = dst.working_tables()
        # A session holds the staging table, so dropping it waits.
        holder.execute(sql.SQL("LOCK TABLE {} IN ACCESS SHARE MODE").format(
            sql.Identifier(*staging.split(".", 1))))
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: dst.one("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                   "AND query LIKE 'DROP TABLE%'") == 1, "the clean-up's drop never waited")
        proc.send_signal(signal.SIGINT)
        # Far less than the clean-up's own time limit: the second signal gave it up.
        ready, _, _ = select.select([proc.stdout], [], [], 5)
        assert ready, "the call waited for its clean-up after a second SIGINT"
        assert json.loads(proc.stdout.readline()) == INTERRUPTED
        # What the clean-up could not drop stays for the next run to refuse on.
        assert dst.working_tables() == [staging]
        assert proc.poll() is None
    finally:
        holder.rollback()
        holder.close()
        proc.kill()
        proc.wait()
        for name in dst.working_tables():
            dst.execute(sql.SQL("DROP TABLE {}").format(sql.Identifier(*name.split(".", 1))))
