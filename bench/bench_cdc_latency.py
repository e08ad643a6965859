"""Commit-to-visible latency of change capture at low commit rates, on four
routes: PostgreSQL and MariaDB sources, each into PostgreSQL and MariaDB.
quarry following (QUARRY_FOLLOW_SECS) against each source's own replication
in the same run: PostgreSQL's logical replication (a publication and a live
subscription) and a MariaDB replica (CHANGE MASTER TO … START SLAVE, rows).

Four private servers: a PostgreSQL source, a MariaDB source, a PostgreSQL
destination (which also holds the subscription's copy) and a MariaDB
destination (which is also the MariaDB source's replica). One table per
source; quarry bootstraps it into a database of its own per destination.

Then, round after round (QUARRY_BENCH_ROUNDS, default 2), for each rate and
each route in turn, a follow runs in a process of its own and, once the
source has a reader of the follow's own (a WAL sender of quarry's slot, a
binlog dump that was not there before), a writer commits one-row
transactions at that rate for QUARRY_BENCH_SECS seconds (default 8); quarry
reads both sources in clear, as their native replication does; between its
commits the source also writes to a table nothing
follows, as a live database does. A poller reads quarry's copy and the
source's native copy every 5 ms and notes when each row becomes visible.

Prints, per route and rate over all rounds, the latency from each commit's
return to the row being visible (median, 95th percentile, worst) for quarry
and for the source's native replication, the ratio of the medians, and
quarry's windows (applied windows and the rows of the median one, from its
QUARRY_DEBUG lines, which are off at 20 commits/s, where writing them would
count against its CPU); the load average before and after the run.

At 20 commits/s it also prints what a window costs: the statements quarry
sent per applied window, read from the destination's own log (PostgreSQL's
log_statement = all, MariaDB's general log, both on the bench's private
servers; a window is one COMMIT of quarry's, and everything else quarry sent
meanwhile, its lease renewals included, counts against the windows; a third
of the span), and CPU seconds per minute of quarry's process, of its
sessions at the destination and of its reader at the source, beside the same
for the source's native replication (the subscription's apply worker and its
WAL sender; the replica's threads and its binlog dump), read from /proc over
the rest of the span, with the statement log off: the native applier sends
no statements for it to write. The MariaDB destination writes its binary log
for the replica's changes as for quarry's (log_slave_updates), so that both
pay the same for each change they apply. A route between two kinds of
server has no native replication of its own: beside its source's, it also
prints the nearest native figure, its source's sender with the
destination's own applier as the same-kind route measured it.

QUARRY_BENCH_RATES (default 1,5,20) and QUARRY_BENCH_ROUTES (default
pg-pg,pg-my,my-pg,my-my) narrow the run; QUARRY_BENCH_SHOW_STATEMENTS=N prints
the last N statements each route sent. QUARRY_BENCH_BUSY=N keeps N cores
busy with processes of the bench's own that spin for the whole run (other
work on the machine, as a shared host has).
"""
from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support import mariadb as mymod  # noqa: E402
from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
SECS = float(os.environ.get("QUARRY_BENCH_SECS", "8"))
ROUNDS = int(os.environ.get("QUARRY_BENCH_ROUNDS", "2"))
RATES = [float(r) for r in os.environ.get("QUARRY_BENCH_RATES", "1,5,20").split(",")]
ROUTES = os.environ.get("QUARRY_BENCH_ROUTES", "pg-pg,pg-my,my-pg,my-my").split(",")
NAMES = {"pg": "PostgreSQL", "my": "MariaDB"}
BUSY = int(os.environ.get("QUARRY_BENCH_BUSY", "0"))
SHOW = int(os.environ.get("QUARRY_BENCH_SHOW_STATEMENTS", "0"))
# The rate whose windows are counted and whose CPU is read.
COST_RATE = 20.0
TICK = os.sysconf("SC_CLK_TCK")

FOLLOW = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
print(_quarry.transfer(sys.argv[2], sys.argv[3], "lat", mode="log_based")[0], flush=True)
"""


def cpu_secs(pid: int, tid: int | None = None) -> float:
    """CPU of a process's threads (or of one of them) so far, to the
    nanosecond where the kernel keeps scheduler statistics: a span of a few
    seconds at a few milliseconds a second is lost in clock ticks."""
    tids = [tid] if tid is not None else None
    if tids is None:
        try:
            tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
        except OSError:
            return 0.0
    total = 0.0
    for t in tids:
        try:
            total += int(Path(f"/proc/{pid}/task/{t}/schedstat").read_text().split()[0]) / 1e9
            continue
        except (OSError, IndexError, ValueError):
            pass
        try:
            fields = Path(f"/proc/{pid}/task/{t}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        total += (int(fields[11]) + int(fields[12])) / TICK
    return total


class CpuSpan:
    """CPU of named groups of processes or threads between two readings."""

    def __init__(self, groups: dict[str, list[tuple[int, int | None]]]):
        self.groups = groups
        self.start = {g: sum(cpu_secs(*t) for t in ts) for g, ts in groups.items()}
        self.t0 = time.monotonic()

    def per_minute(self) -> dict[str, float]:
        secs = time.monotonic() - self.t0
        return {g: (sum(cpu_secs(*t) for t in ts) - self.start[g]) * 60 / secs for g, ts in self.groups.items()}


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p * (len(ordered) - 1))))]


class PgSource:
    native = "subscription"

    def __init__(self, srv, dst_pg):
        self.srv = srv
        self.dst_pg = dst_pg
        srv.execute("ALTER SYSTEM SET synchronous_commit = on")
        srv.execute("SELECT pg_reload_conf()")
        srv.execute("CREATE TABLE lat (id int PRIMARY KEY, v text)")
        srv.execute("CREATE TABLE untracked (id int)")
        srv.execute("INSERT INTO lat VALUES (0, 'seed')")
        dst_pg.create_database("native_copy")
        dst_pg.execute("CREATE TABLE lat (id int PRIMARY KEY, v text)", db="native_copy")
        srv.execute("CREATE PUBLICATION native_pub FOR TABLE lat")
        conninfo = (f"host={srv.host} port={srv.port} user={pgmod.SUPERUSER} dbname={pgmod.DATABASE} "
                    f"password={srv.passwords[pgmod.SUPERUSER]} sslmode=disable")
        dst_pg.execute(f"CREATE SUBSCRIPTION native_sub CONNECTION '{conninfo}' PUBLICATION native_pub",
                       db="native_copy")
        while dst_pg.execute("SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'",
                             db="native_copy")[0][0]:
            time.sleep(0.05)
        self.native_reader = lambda: dst_pg.connect(db="native_copy")

    def url(self) -> str:
        return self.srv.url(sslmode="disable")

    def sender(self, native: bool) -> list[tuple[int, int | None]]:
        """The WAL sender of the subscription's slot, or of quarry's."""
        where = "slot_name = 'native_sub'" if native else "slot_name LIKE 'quarry_%'"
        return [(p, None) for (p,) in self.srv.execute(f"SELECT active_pid FROM pg_replication_slots WHERE {where} "
                                                       "AND active_pid IS NOT NULL")]

    def native_applier(self) -> list[tuple[int, int | None]]:
        return [(p, None) for (p,) in self.dst_pg.execute(
            "SELECT pid FROM pg_stat_activity WHERE backend_type LIKE 'logical replication%worker' "
            "AND backend_type NOT LIKE '%launcher%'")]

    def readers(self) -> set[int]:
        """The WAL senders of quarry's slots now."""
        return {p for (p,) in self.srv.execute("SELECT active_pid FROM pg_replication_slots "
                                               "WHERE slot_name LIKE 'quarry_%' AND active_pid IS NOT NULL")}

    def writer(self):
        return self.srv.connect()

    @staticmethod
    def commit(conn, i: int) -> None:
        conn.execute("INSERT INTO lat VALUES (%s, 'x')", (i,))

    @staticmethod
    def elsewhere(conn, i: int) -> None:
        conn.execute("INSERT INTO untracked VALUES (%s)", (i,))


class MySource:
    native = "replica"

    def __init__(self, srv, dst_my):
        self.srv = srv
        file, pos = srv.execute("SHOW MASTER STATUS", db=None)[0][:2]
        pw = srv.passwords[mymod.SUPERUSER]
        dst_my.execute(f"CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT={srv.port}, "
                       f"MASTER_USER='{mymod.SUPERUSER}', MASTER_PASSWORD='{pw}', MASTER_LOG_FILE='{file}', "
                       f"MASTER_LOG_POS={pos}, MASTER_USE_GTID=no", db=None)
        dst_my.execute("START SLAVE", db=None)
        srv.execute("CREATE TABLE lat (id INT PRIMARY KEY, v VARCHAR(10))")
        srv.execute("CREATE TABLE untracked (id INT)")
        srv.execute("INSERT INTO lat VALUES (0, 'seed')")
        while not dst_my.execute("SELECT count(*) FROM information_schema.tables WHERE table_schema = %s "
                                 "AND table_name = 'untracked'", (mymod.DATABASE,), db=None)[0][0]:
            time.sleep(0.05)
        self.native_reader = lambda: MyReader(dst_my, mymod.DATABASE)
        self.dst_my = dst_my
        self.native_dump = self.readers()

    def readers(self) -> set[int]:
        """The binlog dumps now: the replica's, quarry's, and those of quarry's
        earlier calls that the server has not yet seen gone (it learns so only
        when it next writes to them, at their next heartbeat)."""
        return {r[0] for r in self.srv.execute("SHOW PROCESSLIST", db=None) if r[4] == "Binlog Dump"}

    def url(self) -> str:
        # In clear, as the replica reads it (its CHANGE MASTER asks no TLS) and
        # as quarry reads the PostgreSQL source.
        return self.srv.url(**{"ssl-mode": "disabled"})

    def sender(self, native: bool) -> list[tuple[int, int | None]]:
        """The binlog dump thread of the replica, or of quarry."""
        rows = self.srv.execute("SELECT ID, TID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Binlog Dump'",
                                db=None)
        return [(self.srv.process.pid, tid) for i, tid in rows if (i in self.native_dump) == native]

    def native_applier(self) -> list[tuple[int, int | None]]:
        return [(self.dst_my.process.pid, tid) for (tid,) in self.dst_my.execute(
            "SELECT TID FROM information_schema.PROCESSLIST WHERE USER = 'system user'", db=None)]

    def writer(self):
        return MyReader(self.srv, mymod.DATABASE).conn

    @staticmethod
    def commit(conn, i: int) -> None:
        conn.cursor().execute("INSERT INTO lat VALUES (%s, 'x')", (i,))

    @staticmethod
    def elsewhere(conn, i: int) -> None:
        conn.cursor().execute("INSERT INTO untracked VALUES (%s)", (i,))


class MyReader:
    """A MariaDB connection with the `execute(...).fetchall()` shape of psycopg's."""

    def __init__(self, srv, db: str):
        self.conn = srv.connect(db=db)

    def execute(self, sql: str, args=None):
        cur = self.conn.cursor()
        cur.execute(sql, args)
        return cur

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.conn.close()


PG_ENTRY = re.compile(r"^\S+ \S+ \S+ \[(\d+)\] (\S*) LOG:  (?:statement|execute [^:]*): (.*)$")
MY_ENTRY = re.compile(r"^(?:\d{6}\s+\d{1,2}:\d\d:\d\d)?\s+(\d+) (Query|Prepare|Execute)\t(.*)$")


class PgDest:
    def __init__(self, srv):
        self.srv = srv
        self.log = srv.base / "server.log"
        srv.execute("ALTER SYSTEM SET log_line_prefix = '%m [%p] %d '")
        self.logging(True)

    def logging(self, on: bool) -> None:
        self.srv.execute(f"ALTER SYSTEM SET log_statement = '{'all' if on else 'none'}'")
        self.srv.execute("SELECT pg_reload_conf()")

    def prepare(self, db: str) -> str:
        self.srv.create_database(db)
        return self.srv.url(db=db, sslmode="disable")

    def reader(self, db: str):
        return self.srv.connect(db=db)

    def session_id(self, conn) -> int:
        return conn.execute("SELECT pg_backend_pid()").fetchone()[0]

    def sessions(self, db: str, besides: set[int]) -> list[tuple[int, int | None]]:
        return [(p, None) for (p,) in self.srv.execute("SELECT pid FROM pg_stat_activity WHERE datname = %s",
                                                       (db,)) if p not in besides]

    def note_sessions(self, db: str, besides: set[int]) -> None:
        pass

    def statements(self, since: int, db: str, besides: set[int]) -> list[str]:
        with open(self.log, "rb") as f:
            f.seek(since)
            text = f.read().decode(errors="replace")
        out = []
        for line in text.splitlines():
            m = PG_ENTRY.match(line)
            if m and m.group(2) == db and int(m.group(1)) not in besides:
                out.append(m.group(3))
        return out


class MyDest:
    def __init__(self, srv):
        self.srv = srv
        self.log = srv.base / "general.log"
        self.quarry_ids: set[int] = set()
        srv.execute(f"SET GLOBAL general_log_file = '{self.log}'", db=None)
        srv.execute("SET GLOBAL log_output = 'FILE'", db=None)
        self.logging(True)

    def logging(self, on: bool) -> None:
        self.srv.execute(f"SET GLOBAL general_log = {'ON' if on else 'OFF'}", db=None)

    def prepare(self, db: str) -> str:
        self.srv.create_database(db)
        return self.srv.url(db=db)

    def reader(self, db: str):
        return MyReader(self.srv, db)

    def session_id(self, conn) -> int:
        return conn.execute("SELECT CONNECTION_ID()").fetchall()[0][0]

    def sessions(self, db: str, besides: set[int]) -> list[tuple[int, int | None]]:
        return [(self.srv.process.pid, tid) for i, tid in self.srv.execute(
            "SELECT ID, TID FROM information_schema.PROCESSLIST WHERE DB = %s", (db,), db=None) if i not in besides]

    def statements(self, since: int, db: str, besides: set[int]) -> list[str]:
        # The general log names no database per line: quarry's sessions are
        # the ones on its database but the bench's poller, as the process
        # list had them at either end of the span.
        ids = self.quarry_ids
        with open(self.log, "rb") as f:
            f.seek(since)
            text = f.read().decode(errors="replace")
        out = []
        for line in text.splitlines():
            m = MY_ENTRY.match(line)
            if m and int(m.group(1)) in ids:
                out.append(m.group(2) + " " + m.group(3))
        return out

    def note_sessions(self, db: str, besides: set[int]) -> None:
        self.quarry_ids |= {i for (i,) in self.srv.execute(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s", (db,), db=None) if i not in besides}


def measure(source, dest, db: str, dest_url: str, rate: float, first_id: int) -> dict:
    env = {**os.environ, "QUARRY_FOLLOW_SECS": str(int(SECS + 4))}
    # The window lines tell the windows' sizes, but writing them costs the
    # follower CPU that the native applier does not spend: not where CPU is read.
    if rate != COST_RATE:
        env["QUARRY_DEBUG"] = "1"

    # The follow streams once the source has a reader that was not there
    # before it started: the writes begin then, so that no latency counts
    # the follower's own start.
    before = source.readers()
    # Its window lines go to a file: a pipe read only at the end would fill
    # within a minute at 20 windows a second and stop the follow.
    err_file = tempfile.TemporaryFile(mode="w+")
    follower = subprocess.Popen([sys.executable, "-c", FOLLOW, str(BUILD), source.url(), dest_url], env=env,
                                stdout=subprocess.PIPE, stderr=err_file, text=True)

    def follower_err() -> str:
        err_file.seek(0)
        return err_file.read()

    while not source.readers() - before:
        if follower.poll() is not None:
            follower.communicate()
            raise SystemExit(follower_err())
        time.sleep(0.02)

    committed: dict[int, float] = {}
    seen: dict[str, dict[int, float]] = {"quarry": {}, "native": {}}
    done = threading.Event()
    done_at = [0.0]
    pollers_ready = threading.Barrier(3)
    bench_sessions: set[int] = set()

    def poll(name: str, connect) -> None:
        with connect() as c:
            if name == "quarry":
                bench_sessions.add(dest.session_id(c))
            pollers_ready.wait()
            last = first_id - 1
            while not done.is_set() or len(seen[name]) < len(committed):
                for (i,) in c.execute("SELECT id FROM lat WHERE id > %s ORDER BY id", (last,)).fetchall():
                    seen[name][i] = time.monotonic()
                    last = i
                time.sleep(0.005)
                if done.is_set() and time.monotonic() > done_at[0] + 30:
                    return

    pollers = [threading.Thread(target=poll, args=("quarry", lambda: dest.reader(db))),
               threading.Thread(target=poll, args=("native", source.native_reader))]
    for p in pollers:
        p.start()
    pollers_ready.wait()
    conn = source.writer()
    cost = rate == COST_RATE
    span = None
    log_at = None
    statements = []
    i = first_id
    start = time.monotonic()
    end = start + SECS
    # From the first second on, once the follow's sessions are all there, the
    # destination logs what quarry sends for a third of the rest; then the
    # log is off (the native applier sends no statements to log, and writing
    # the log would count against quarry) and CPU is read to the end.
    counted = start + 1 + (SECS - 1) / 3
    while time.monotonic() < end:
        if cost and log_at is None and time.monotonic() > start + 1:
            dest.note_sessions(db, bench_sessions)
            log_at = dest.log.stat().st_size
        if cost and span is None and time.monotonic() > counted:
            dest.note_sessions(db, bench_sessions)
            statements = dest.statements(log_at, db, bench_sessions)
            dest.logging(False)
            span = CpuSpan({"quarry": [(follower.pid, None)],
                            "quarry at the destination": dest.sessions(db, bench_sessions),
                            "quarry at the source": source.sender(native=False),
                            "native at the destination": source.native_applier(),
                            "native at the source": source.sender(native=True)})
        source.commit(conn, i)
        committed[i] = time.monotonic()
        source.elsewhere(conn, i)
        i += 1
        time.sleep(1 / rate)
    cpu = span.per_minute() if span else None
    if span:
        dest.logging(True)
    conn.close()
    done_at[0] = time.monotonic()
    done.set()
    for p in pollers:
        p.join()
    follower.communicate(timeout=120)
    err = follower_err()
    err_file.close()
    if follower.returncode != 0:
        raise SystemExit(err[-3000:])
    events = [int(line.split("events=")[1].split()[0]) for line in err.splitlines()
              if line.startswith("[log_based] applied")]
    lat = {name: [seen[name][k] - committed[k] for k in committed if k in seen[name]] for name in seen}
    return {"commits": len(committed), "lat": lat, "windows": [e for e in events if e], "next": i, "cpu": cpu,
            "statements": statements}


def statement_kind(text: str) -> str:
    """"COMMIT", "SELECT", "Execute UPDATE", …: how the log sent it and its first word."""
    words = text.split()
    if not words:
        return "?"
    if words[0] in ("Query", "Prepare", "Execute"):
        return words[0] + (" " + words[1].upper() if len(words) > 1 else "")
    # One message of several statements (a savepoint and its COPY) is one entry.
    return "; ".join(part.split()[0].upper() for part in text.split("; ") if part.split())


def cost_lines(acc: dict) -> list[str]:
    """What a window cost at the destination and in CPU, over every round."""
    out = []
    kinds: dict[str, int] = {}
    for t in acc["statements"]:
        k = statement_kind(t)
        kinds[k] = kinds.get(k, 0) + 1
    windows = kinds.get("COMMIT", 0) + kinds.get("Query COMMIT", 0)
    if windows:
        each = ", ".join(f"{k} {v / windows:.2f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]))
        out.append(f"    statements per window {len(acc['statements']) / windows:.1f} "
                   f"({len(acc['statements'])} over {windows} windows: {each})")
    if acc["cpu"]:
        mean = {g: statistics.mean(c[g] for c in acc["cpu"]) for g in acc["cpu"][0]}
        q = mean["quarry"] + mean["quarry at the destination"] + mean["quarry at the source"]
        n = mean["native at the destination"] + mean["native at the source"]
        out.append(f"    CPU s/min: quarry {mean['quarry']:.2f} + its destination sessions "
                   f"{mean['quarry at the destination']:.2f} + its source reader {mean['quarry at the source']:.2f}"
                   f" = {q:.2f}; native applier {mean['native at the destination']:.2f} + its source sender "
                   f"{mean['native at the source']:.2f} = {n:.2f}; x{q / max(n, 1e-6):.1f} of native")
    return out


def main() -> None:
    if not list(BUILD.glob("_quarry*.so")):
        raise SystemExit(f"_quarry not built under {BUILD}")
    sys.path.insert(0, str(BUILD))
    import _quarry

    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BUSY)]
    try:
        run(_quarry)
    finally:
        for p in spinners:
            p.kill()
            p.wait()


def run(_quarry) -> None:
    load_before = os.getloadavg()
    print(f"commit-to-visible latency, {SECS:.0f} s per rate and route, {ROUNDS} rounds; "
          f"load average {load_before[0]:.1f}; {BUSY} cores kept busy by the bench")
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        servers = []
        try:
            # The MariaDB destination keeps a binary log, as the source does: of
            # what its replica applies too (log_slave_updates), or every change
            # quarry writes would cost a log write that the replica's own do not.
            servers += [pgmod.start(ca), pgmod.start(ca), mymod.start(ca),
                        mymod.start(ca, extra_args=("--log-slave-updates",))]
            src_pg, dst_pg, src_my, dst_my = servers
            dests = {"pg": PgDest(dst_pg), "my": MyDest(dst_my)}
            sources = {}
            if any(r.startswith("pg-") for r in ROUTES):
                sources["pg"] = PgSource(src_pg, dst_pg)
            if any(r.startswith("my-") for r in ROUTES):
                sources["my"] = MySource(src_my, dst_my)
            urls = {}
            for route in ROUTES:
                s, d = route.split("-")
                urls[route] = dests[d].prepare(f"qcopy_{s}")
                _quarry.transfer(sources[s].url(), urls[route], "lat", mode="log_based")
            next_id = {s: 1 for s in sources}
            results: dict[tuple[str, float], dict] = {}
            for _ in range(ROUNDS):
                for rate in RATES:
                    for route in ROUTES:
                        s, d = route.split("-")
                        r = measure(sources[s], dests[d], f"qcopy_{s}", urls[route], rate, next_id[s])
                        next_id[s] = r["next"]
                        acc = results.setdefault((route, rate), {"commits": 0, "quarry": [], "native": [],
                                                                 "windows": [], "cpu": [], "statements": []})
                        acc["commits"] += r["commits"]
                        acc["statements"] += r["statements"]
                        if r["cpu"]:
                            acc["cpu"].append(r["cpu"])
                        acc["quarry"] += r["lat"]["quarry"]
                        acc["native"] += r["lat"]["native"]
                        acc["windows"] += r["windows"]
            for route in ROUTES:
                s, d = route.split("-")
                print(f"{NAMES[s]} → {NAMES[d]} (against the {NAMES[s]} {sources[s].native}):")
                for rate in RATES:
                    acc = results[(route, rate)]
                    q, n = acc["quarry"], acc["native"]
                    if not q or not n:
                        print(f"  {rate:>5.0f}/s: quarry saw {len(q)}, the native copy {len(n)} "
                              f"of {acc['commits']}")
                        continue
                    w = acc["windows"]
                    windows = (f"quarry {len(w)} windows, {statistics.median(w) if w else 0:.0f} rows in the median one"
                               if rate != COST_RATE else "quarry's window lines off (its windows are counted below)")
                    print(f"  {rate:>5.0f} commits/s ({acc['commits']} rows): "
                          f"quarry median {statistics.median(q) * 1000:.0f} ms, "
                          f"p95 {percentile(q, 0.95) * 1000:.0f} ms, worst {max(q) * 1000:.0f} ms; "
                          f"{sources[s].native} median {statistics.median(n) * 1000:.0f} ms, "
                          f"p95 {percentile(n, 0.95) * 1000:.0f} ms, worst {max(n) * 1000:.0f} ms; "
                          f"x{statistics.median(q) / max(statistics.median(n), 1e-6):.1f} of its median; "
                          f"{windows}; "
                          f"{len(q)}/{acc['commits']} rows seen")
                    for line in cost_lines(acc):
                        print(line)
                    same = results.get((f"{d}-{d}", rate))
                    if s != d and acc["cpu"] and same and same["cpu"]:
                        # No native replication joins these two servers: the
                        # nearest is this source's sender with the
                        # destination's own applier, read on its own route.
                        spent = sum(statistics.mean(c[g] for c in acc["cpu"]) for g in
                                    ("quarry", "quarry at the destination", "quarry at the source"))
                        applier = statistics.mean(c["native at the destination"] for c in same["cpu"])
                        nearest = applier + statistics.mean(c["native at the source"] for c in acc["cpu"])
                        print(f"    beside {NAMES[d]}'s own applier instead ({applier:.2f}, the "
                              f"{sources[d].native}'s on {NAMES[d]} → {NAMES[d]}) with this source's sender: "
                              f"{nearest:.2f}; x{spent / max(nearest, 1e-6):.1f}")
                    if SHOW and acc["statements"]:
                        print("    the last window's statements and what came before them:")
                        for t in acc["statements"][-SHOW:]:
                            print("      " + t[:160])
            if "pg" in sources:
                dst_pg.execute("DROP SUBSCRIPTION native_sub", db="native_copy")
        finally:
            for srv in servers:
                srv.stop()
    load_after = os.getloadavg()
    print(f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")


if __name__ == "__main__":
    main()
