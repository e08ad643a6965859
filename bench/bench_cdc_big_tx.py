"""Change capture of one big source transaction, followed with the default
settings, from PostgreSQL and from MariaDB into PostgreSQL and into MariaDB
(four roads), between private servers in one run:

  (a) one transaction of 10,000,000 inserts of (int8 key, int8, 40
      characters of text);
  (b) one UPDATE of every row of a 5,000,000-row table that leaves its large
      text column (2,560 characters, stored out of line at PostgreSQL)
      unchanged.

QUARRY_BENCH_SCALE (default 1) multiplies both sizes: 0.01 runs in about a
minute. QUARRY_BENCH_ROUNDS (default 1) repeats each workload with a fresh
transaction, the order of the contenders turned around every round.

Before the rounds, each workload is also followed once at half the size, so
that every road's peak is printed at two sizes of one run, with the growth
in MiB per million changes between them and the peak that growth would give
at the full size: a bound on memory is argued from a small run. A follow
holds up to three windows of a quarter of QUARRY_TX_BUF_BYTES each, so its
peak climbs until a transaction weighs about three quarters of the setting
and is flat after: the argument holds once the half size passes that (a
scale of 0.2 does for every road; below, the projection overstates).

Every quarry call is one log_based call in a process of its own with no
QUARRY_* setting (so QUARRY_TX_BUF_BYTES is its 256 MiB default); its peak
resident memory is printed beside the transaction's size in the source's log
and checked against 256 MiB. After each call the destination is compared with
the source column by column, key range by key range.

Beside quarry, in the same run, for (a): the destination's own bulk load of
the same rows in one transaction (`COPY FROM STDIN` into PostgreSQL; the
`mariadb` client's `LOAD DATA LOCAL` into MariaDB, of a file written
beforehand), and for MariaDB → MariaDB the native replica (CHANGE MASTER TO …
START SLAVE, row-based) catching up the same backlog; (b) is timed against
the replica too, and against the source's own UPDATE statement replayed at
each road's destination (in a transaction, rolled back untimed), with
quarry's ratio to its time. The source's own read of the transaction is timed beside
them as each source's read ceiling, both to /dev/null: `pg_recvlogical`
with pgoutput from a slot made before the transaction, and `mariadb-binlog
--read-from-remote-server` of the same range. Each road's line gives the
ratio of its source's ceiling to its floor and quarry's to that ceiling.
(pg_recvlogical writes every message on its own and is no faster than the
whole follow here: the PostgreSQL source's cost is the server's decoding of
the committed transaction, which every reader waits for.) Prints changes/s and quarry's ratio to each, per round and,
over several rounds, from each contender's fastest run.

Two filters narrow a run (both default to everything): QUARRY_BENCH_ROADS, a
comma-separated list of the roads to follow by source and destination
(pg-pg, pg-my, my-pg, my-my), whose source read ceilings alone are timed
(both floors always are), and "replica" for the native replica;
QUARRY_BENCH_WORKLOADS, a comma-separated list of the workloads to run (a,
b): without b, no table is filled for the UPDATE, and (b) runs on the
sources of the roads named only.

The MariaDB servers run with a 1 GiB buffer pool: InnoDB keeps a
transaction's row locks in it, and the UPDATE of (b) locks more rows than
the default 128 MiB holds, at the source itself and at a destination that
applies it in one transaction.

Disk: the destination MariaDB keeps no binary log (a replica needs none),
and the source's binary logs are purged once every reader has passed them.
At full size (b) still writes ~13 GB per copy of its table, and its UPDATE
~26 GB of row images to the MariaDB source's log, held twice while it
commits (the server's transaction cache, then the log): from MariaDB into
PostgreSQL alone it wants ~70 GB free, into MariaDB ~13 GB more, with the
replica ~40 GB more again.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from proc_stats import wait_all  # noqa: E402
from repl_bench import wait_flushed  # noqa: E402
from support import mariadb as mymod  # noqa: E402
from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

SCALE = float(os.environ.get("QUARRY_BENCH_SCALE", "1"))
ROUNDS = int(os.environ.get("QUARRY_BENCH_ROUNDS", "1"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
INSERTS = max(1000, int(10_000_000 * SCALE))
UPDATED = max(1000, int(5_000_000 * SCALE))
BOUND_MIB = 256
BIG = 2560  # characters of the column an UPDATE leaves alone
ROADS = {s.strip() for s in os.environ.get("QUARRY_BENCH_ROADS", "pg-pg,pg-my,my-pg,my-my,replica").split(",")
         if s.strip()}
REPLICA = "replica" in ROADS
WORKLOADS = {s.strip() for s in os.environ.get("QUARRY_BENCH_WORKLOADS", "a,b").split(",") if s.strip()}

PG_DDL = {"ins": "CREATE TABLE ins (id int8 PRIMARY KEY, n int8, v text)",
          "upd": "CREATE TABLE upd (id int8 PRIMARY KEY, n int8, big text)"}
MY_DDL = {"ins": "CREATE TABLE ins (id BIGINT PRIMARY KEY, n BIGINT, v VARCHAR(40)) CHARACTER SET utf8mb4",
          "upd": "CREATE TABLE upd (id BIGINT PRIMARY KEY, n BIGINT, big TEXT) CHARACTER SET utf8mb4"}
PG_INSERT = "INSERT INTO ins SELECT g, g * 7, md5(g::text) || 'abcdefgh' FROM generate_series({lo}, {hi}) g"
MY_INSERT = "INSERT INTO ins SELECT seq, seq * 7, CONCAT(MD5(seq), 'abcdefgh') FROM seq_{lo}_to_{hi}"
PG_FILL = f"INSERT INTO upd SELECT g, 0, repeat(md5(g::text), {BIG // 32}) FROM generate_series(1, {{n}}) g"
MY_FILL = f"INSERT INTO upd SELECT seq, 0, REPEAT(MD5(seq), {BIG // 32}) FROM seq_1_to_{{n}}"
UPDATE = "UPDATE upd SET n = n + 1"
# Each table's columns as both dialects compare them: the big text by its digest.
COMPARED = {"ins": "id, n, v", "upd": "id, n, md5(big)"}

FOLLOW = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    rows, _ms, _lanes = _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
    print(rows)
""")


def quarry_call(src_url: str, dst_url: str, table: str) -> tuple[float, float]:
    """One log_based call with no QUARRY_* setting in a process of its own: (seconds, peak MiB)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUARRY_")}
    proc = subprocess.Popen([sys.executable, "-c", FOLLOW, str(BUILD), src_url, dst_url, table],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**env, "QUARRY_PROGRESS": "0"})
    return wait_all([proc])


class Road:
    """A source server and a destination database of one dialect pair."""

    def __init__(self, name, src, src_kind, dst, dst_kind, db):
        self.name, self.src, self.src_kind, self.dst, self.dst_kind, self.db = name, src, src_kind, dst, dst_kind, db

    def src_url(self):
        return self.src.url(sslmode="disable") if self.src_kind == "pg" else self.src.url()

    def dst_url(self):
        return self.dst.url(db=self.db, sslmode="disable") if self.dst_kind == "pg" else self.dst.url(db=self.db)

    def follow(self, table):
        return quarry_call(self.src_url(), self.dst_url(), table)

    def same(self, table: str, keys: int) -> None:
        """The destination equals the source column by column, in key ranges."""
        step = 100_000
        for lo in range(1, keys + 1, step):
            sql = f"SELECT {COMPARED[table]} FROM {table} WHERE id BETWEEN {lo} AND {lo + step - 1} ORDER BY id"
            a = [tuple(map(str, r)) for r in self.src.execute(sql)]
            b = [tuple(map(str, r)) for r in (self.dst.execute(sql, db=self.db))]
            if a != b:
                bad = [(x, y) for x, y in zip(a, b) if x != y][:1] or f"{len(a)} rows against {len(b)}"
                raise SystemExit(f"{self.name}: {table} differs from the source in ids {lo}..: {bad}")


def replayed_update(road: Road) -> float:
    """Seconds of the source's own UPDATE of (b) run at the road's destination in one transaction, then rolled
    back (untimed) so that the destination keeps the source's rows."""
    if road.dst_kind == "pg":
        with road.dst.connect(db=road.db, autocommit=False) as c:
            t0 = time.monotonic()
            c.execute(UPDATE)
            took = time.monotonic() - t0
            c.rollback()
        return took
    with road.dst.connect(db=road.db, autocommit=False) as c, c.cursor() as cur:
        t0 = time.monotonic()
        cur.execute(UPDATE)
        took = time.monotonic() - t0
        c.rollback()
    return took


def pg_position(srv) -> str:
    return srv.execute("SELECT pg_current_wal_lsn()::text")[0][0]


def pg_log_mib(srv, before: str) -> float:
    return float(srv.execute("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), %s)", (before,))[0][0]) / 2**20


def my_position(srv) -> tuple[str, int]:
    file, pos = srv.execute("SHOW MASTER STATUS")[0][:2]
    return file, int(pos)


def my_log_mib(srv, before: tuple[str, int]) -> float:
    total = 0
    for name, size, *_ in srv.execute("SHOW BINARY LOGS"):
        if name == before[0]:
            total += int(size) - before[1]
        elif name > before[0]:
            total += int(size)
    return total / 2**20


def purge_read_logs(src, roads, tables) -> None:
    """Drops the MariaDB source's binary logs that every reader has passed. A
    follow that ended at the end of a file (the server rotated after the
    commit it read) resumes from that file: without the replica, the log is
    rotated and each road from MariaDB follows once more, which moves its
    position into the new file, so that only that one is kept; with it (whose
    reading a purge must not outrun while it is stopped), the file before the
    one written now is kept too."""
    if not REPLICA:
        src.execute("FLUSH BINARY LOGS")
        for road in roads:
            if road.src_kind == "my":
                for table in tables:
                    road.follow(table)
    files = [row[0] for row in src.execute("SHOW BINARY LOGS")]
    keep = 2 if REPLICA else 1
    if len(files) > keep:
        src.execute(f"PURGE BINARY LOGS TO '{files[-keep]}'")


def replicate(replica, src) -> None:
    file, pos = my_position(src)
    user, pw = mymod.SUPERUSER, src.passwords[mymod.SUPERUSER]
    replica.execute(f"CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT={src.port}, MASTER_USER='{user}', "
                    f"MASTER_PASSWORD='{pw}', MASTER_LOG_FILE='{file}', MASTER_LOG_POS={pos}, "
                    "MASTER_USE_GTID=no")
    replica.execute("START SLAVE")


def replica_catch_up(replica, src) -> float:
    """Seconds the stopped replica takes, once started, to reach the source's position now."""
    file, pos = my_position(src)
    t0 = time.monotonic()
    replica.execute("START SLAVE")
    while True:
        row = replica.execute("SELECT MASTER_POS_WAIT(%s, %s, 1)", (file, pos))[0][0]
        if row is not None and int(row) >= 0:
            return time.monotonic() - t0
        status = replica.execute("SHOW SLAVE STATUS")
        if status and status[0][19]:  # Last_Error
            raise RuntimeError(f"replica stopped: {status[0][19]}")


def pg_floor(src, dst, lo: int, hi: int, tmp: Path) -> float:
    """Seconds of COPY FROM STDIN of the source's rows with ids lo..hi into a fresh keyed table, in one
    transaction (the rows written to a file first)."""
    path = tmp / "floor.copy"
    with src.connect() as c, open(path, "wb") as f, c.cursor() as cur:
        with cur.copy(f"COPY (SELECT * FROM ins WHERE id BETWEEN {lo} AND {hi}) TO STDOUT") as cp:
            for chunk in cp:
                f.write(chunk)
    dst.create_database("floor")
    dst.execute(PG_DDL["ins"], db="floor")
    with dst.connect(db="floor", autocommit=False) as c, open(path, "rb") as f:
        t0 = time.monotonic()
        with c.cursor() as cur, cur.copy("COPY ins FROM STDIN") as cp:
            while chunk := f.read(1 << 20):
                cp.write(chunk)
        c.commit()
        took = time.monotonic() - t0
    path.unlink()
    return took


def my_floor(src, dst, lo: int, hi: int, tmp: Path) -> float:
    """Seconds of the client's LOAD DATA LOCAL of the source's rows with ids lo..hi into a fresh keyed table,
    in one transaction (the file written first)."""
    path = tmp / f"floor-{lo}.tsv"
    src.execute(f"SELECT * FROM ins WHERE id BETWEEN {lo} AND {hi} INTO OUTFILE '{path}'")
    dst.create_database("floor")
    dst.execute(MY_DDL["ins"], db="floor")
    user, pw = mymod.SUPERUSER, dst.passwords[mymod.SUPERUSER]
    t0 = time.monotonic()
    subprocess.run(["mariadb", "--no-defaults", "--local-infile=1", "--host=127.0.0.1", f"--port={dst.port}",
                    f"--user={user}", "floor", "-e",
                    f"START TRANSACTION; LOAD DATA LOCAL INFILE '{path}' INTO TABLE ins; COMMIT"],
                   check=True, env={**os.environ, "MYSQL_PWD": pw})
    took = time.monotonic() - t0
    path.unlink()
    return took


def pg_ceiling(src, end: str) -> float:
    """Seconds of pg_recvlogical reading the slot "ceiling" with pgoutput up to `end`, to /dev/null."""
    t0 = time.monotonic()
    subprocess.run(["pg_recvlogical", "-d", src.conninfo(replication="database", sslmode="disable"),
                    "--slot=ceiling", "--start", "--no-loop", "-o", "proto_version=1",
                    "-o", "publication_names=ceiling", "-f", "/dev/null", f"--endpos={end}"],
                   check=True, env={**os.environ, "PGPASSWORD": src.passwords[pgmod.SUPERUSER]})
    return time.monotonic() - t0


def my_ceiling(src, before: tuple[str, int]) -> float:
    """Seconds of mariadb-binlog reading the binary log from `before` to its end over the wire, to /dev/null."""
    user, pw = mymod.SUPERUSER, src.passwords[mymod.SUPERUSER]
    t0 = time.monotonic()
    subprocess.run(["mariadb-binlog", "--no-defaults", "--read-from-remote-server", "--host=127.0.0.1",
                    f"--port={src.port}", f"--user={user}", f"--start-position={before[1]}", before[0]],
                   check=True, stdout=subprocess.DEVNULL, env={**os.environ, "MYSQL_PWD": pw})
    return time.monotonic() - t0


def growth(peaks: dict, sizes: tuple[int, int], full: int) -> None:
    """Each road's peak at both sizes, the growth per million changes between them, and the peak at `full`
    changes that growth gives."""
    small, big = sizes
    for name, (p_small, p_big) in peaks.items():
        per_million = (p_big - p_small) / ((big - small) / 1e6)
        at_full = p_big + max(per_million, 0.0) * (full - big) / 1e6
        verdict = "within" if at_full <= BOUND_MIB else "OVER"
        print(f"  {name}: peak {p_small:5.0f} MiB at {small:,} changes, {p_big:5.0f} MiB at {big:,}: "
              f"{per_million:+7.1f} MiB per million changes; growing so, {at_full:5.0f} MiB at {full:,} changes "
              f"({verdict} {BOUND_MIB} MiB)", flush=True)


def report(road: Road, changes: int, log_mib: float, secs: float, peak: float) -> None:
    verdict = "within" if peak <= BOUND_MIB else "OVER"
    print(f"  quarry {road.name}: {secs:6.1f}s {changes / secs:>10,.0f} changes/s; peak RSS {peak:5.0f} MiB for a "
          f"{log_mib:,.0f} MiB transaction ({verdict} {BOUND_MIB} MiB)", flush=True)


def main() -> None:
    if not list(BUILD.glob("_quarry*.so")):
        raise SystemExit(f"_quarry not built under {BUILD}")
    print(f"one big transaction followed with the default settings: {INSERTS:,} inserts; an UPDATE of "
          f"{UPDATED:,} rows leaving a {BIG}-character column unchanged (scale {SCALE:g}, {ROUNDS} round(s))",
          flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        servers = []
        try:
            pool = "--innodb-buffer-pool-size=1G"
            servers += [pgmod.start(ca), pgmod.start(ca), mymod.start(ca, extra_args=(pool,))]
            servers.append(mymod.start(ca, extra_args=(pool, "--skip-log-bin")))
            run(*servers, Path(tmp))
        finally:
            for s in servers:
                s.stop()


def run(pg_src, pg_dst, my_src, my_dst, tmp: Path) -> None:
    os.chmod(tmp, 0o777)  # the source server writes the floor's file there
    for db in ("from_pg", "from_my"):
        pg_dst.create_database(db)
        my_dst.create_database(db)
    if REPLICA:
        replicate(my_dst, my_src)
    roads = [Road("PostgreSQL → PostgreSQL", pg_src, "pg", pg_dst, "pg", "from_pg"),
             Road("PostgreSQL → MariaDB", pg_src, "pg", my_dst, "my", "from_pg"),
             Road("MariaDB → PostgreSQL", my_src, "my", pg_dst, "pg", "from_my"),
             Road("MariaDB → MariaDB", my_src, "my", my_dst, "my", "from_my")]
    roads = [r for r in roads if f"{r.src_kind}-{r.dst_kind}" in ROADS]
    if not roads or not WORKLOADS <= {"a", "b"} or not ROADS <= {"pg-pg", "pg-my", "my-pg", "my-my", "replica"}:
        raise SystemExit("QUARRY_BENCH_ROADS names roads among pg-pg, pg-my, my-pg, my-my (and replica); "
                         "QUARRY_BENCH_WORKLOADS workloads among a, b")
    sources = {r.src_kind for r in roads}
    tables = [t for t, w in (("ins", "a"), ("upd", "b")) if w in WORKLOADS]
    for table in ("ins", "upd"):
        pg_src.execute(PG_DDL[table])
        my_src.execute(MY_DDL[table])
    pg_src.execute("ALTER TABLE upd ALTER COLUMN big SET STORAGE EXTERNAL")
    pg_src.execute("CREATE PUBLICATION ceiling FOR TABLE ins")
    # (b) touches only the sources of the roads followed (and MariaDB's for the replica).
    updated = {"pg": "pg" in sources, "my": "my" in sources or REPLICA}
    if "b" in WORKLOADS:
        if updated["pg"]:
            pg_src.execute(PG_FILL.format(n=UPDATED))
        if updated["my"]:
            my_src.execute(MY_FILL.format(n=UPDATED))
    for road in roads:
        for table in tables:
            road.follow(table)
    # The replica holds the source's tables under the source's database name.
    mydb = my_src.execute("SELECT DATABASE()")[0][0]
    while REPLICA and "b" in WORKLOADS and my_dst.execute("SELECT COUNT(*) FROM upd", db=mydb)[0][0] < UPDATED:
        time.sleep(0.1)
    purge_read_logs(my_src, roads, tables)

    # Each workload at half the size first: every road's peak there, beside the rounds' first.
    half = {"ins": INSERTS // 2, "upd": UPDATED // 2}
    peaks = {"ins": {}, "upd": {}}
    if REPLICA:
        my_dst.execute("STOP SLAVE")
    # The inserts go into both sources whatever the roads: the COPY floor reads its rows from the PostgreSQL one.
    if "a" in WORKLOADS:
        print(f"(a) one transaction of {half['ins']:,} inserts (half size)", flush=True)
        before = {"pg": pg_position(pg_src), "my": my_position(my_src)}
        pg_src.execute(PG_INSERT.format(lo=1, hi=half["ins"]))
        my_src.execute(MY_INSERT.format(lo=1, hi=half["ins"]))
        wait_flushed(pg_src)
        log = {"pg": pg_log_mib(pg_src, before["pg"]), "my": my_log_mib(my_src, before["my"])}
        for road in roads:
            s, peak = road.follow("ins")
            report(road, half["ins"], log[road.src_kind], s, peak)
            road.same("ins", half["ins"])
            peaks["ins"][road.name] = [peak]
    if "b" in WORKLOADS:
        print(f"(b) one UPDATE of {half['upd']:,} rows leaving a large column unchanged (half size)", flush=True)
        before = {"pg": pg_position(pg_src), "my": my_position(my_src)}
        for kind, srv in (("pg", pg_src), ("my", my_src)):
            if updated[kind]:
                srv.execute(UPDATE + f" WHERE id <= {half['upd']}")
        wait_flushed(pg_src)
        log = {"pg": pg_log_mib(pg_src, before["pg"]), "my": my_log_mib(my_src, before["my"])}
        for road in roads:
            s, peak = road.follow("upd")
            report(road, half["upd"], log[road.src_kind], s, peak)
            road.same("upd", UPDATED)
            peaks["upd"][road.name] = [peak]
    if REPLICA:
        replica_catch_up(my_dst, my_src)
    purge_read_logs(my_src, roads, tables)
    base = half["ins"]  # the rounds' inserts come after the half-size ones

    best = {"ins": {}, "upd": {}}  # each contender's fastest seconds over the rounds

    def keep(workload, secs):
        for name, s in secs.items():
            best[workload][name] = min(s, best[workload].get(name, s))

    def follow_run(road, table, changes, rows, log, secs, first):
        """One road's follow of `table` as a contender: reported, its peak kept
        on the first round, compared with the source, its time in `secs`."""
        def go():
            s, peak = road.follow(table)
            report(road, changes, log[road.src_kind], s, peak)
            if first:
                peaks[table][road.name].append(peak)
            road.same(table, rows)
            secs[road.name] = s
        return go

    for r in range(ROUNDS):
        lo, hi = base + r * INSERTS + 1, base + (r + 1) * INSERTS
        if "a" in WORKLOADS:
            print(f"(a) one transaction of {INSERTS:,} inserts, round {r + 1}", flush=True)
            if REPLICA:
                my_dst.execute("STOP SLAVE")
            if "pg" in sources:
                pg_src.execute("SELECT pg_create_logical_replication_slot('ceiling', 'pgoutput')")
            before = {"pg": pg_position(pg_src), "my": my_position(my_src)}
            pg_src.execute(PG_INSERT.format(lo=lo, hi=hi))
            my_src.execute(MY_INSERT.format(lo=lo, hi=hi))
            wait_flushed(pg_src)
            log = {"pg": pg_log_mib(pg_src, before["pg"]), "my": my_log_mib(my_src, before["my"])}
            pg_end, my_start = pg_position(pg_src), before["my"]
            secs = {}

            contenders = [follow_run(road, "ins", INSERTS, hi, log, secs, r == 0) for road in roads]
            if REPLICA:
                contenders.append(lambda: secs.__setitem__("replica", replica_catch_up(my_dst, my_src)))
            contenders.append(lambda: secs.__setitem__("COPY", pg_floor(pg_src, pg_dst, lo, hi, tmp)))
            contenders.append(lambda: secs.__setitem__("LOAD DATA", my_floor(my_src, my_dst, lo, hi, tmp)))
            if "pg" in sources:
                contenders.append(lambda: secs.__setitem__("pg read", pg_ceiling(pg_src, pg_end)))
            if "my" in sources:
                contenders.append(lambda: secs.__setitem__("my read", my_ceiling(my_src, my_start)))
            for go in (contenders if r % 2 == 0 else reversed(contenders)):
                go()
            if "pg" in sources:
                pg_src.execute("SELECT pg_drop_replication_slot('ceiling')")
            for name in ["COPY", "LOAD DATA"] + ["replica"] * REPLICA + [f"{k} read" for k in ("pg", "my") if k in sources]:
                print(f"  {name}: {secs[name]:6.1f}s {INSERTS / secs[name]:>10,.0f} changes/s", flush=True)
            ratios(roads, secs)
            keep("ins", secs)
            purge_read_logs(my_src, roads, tables)

        if "b" in WORKLOADS:
            print(f"(b) one UPDATE of {UPDATED:,} rows leaving a large column unchanged, round {r + 1}", flush=True)
            if REPLICA:
                my_dst.execute("STOP SLAVE")
            before = {"pg": pg_position(pg_src), "my": my_position(my_src)}
            for kind, srv in (("pg", pg_src), ("my", my_src)):
                if updated[kind]:
                    srv.execute(UPDATE)
            wait_flushed(pg_src)
            log = {"pg": pg_log_mib(pg_src, before["pg"]), "my": my_log_mib(my_src, before["my"])}
            secs = {}

            contenders = [follow_run(road, "upd", UPDATED, UPDATED, log, secs, r == 0) for road in roads]
            contenders += [(lambda road=road: secs.__setitem__(f"replayed {road.name}", replayed_update(road)))
                           for road in roads]
            if REPLICA:
                contenders.append(lambda: secs.__setitem__("replica", replica_catch_up(my_dst, my_src)))
            for go in (contenders if r % 2 == 0 else reversed(contenders)):
                go()
            for road in roads:
                direct = secs[f"replayed {road.name}"]
                print(f"  the UPDATE replayed at the destination of {road.name}: {direct:6.1f}s "
                      f"{UPDATED / direct:>10,.0f} rows/s; quarry at {direct / secs[road.name]:.2f}x its time",
                      flush=True)
            if REPLICA:
                print(f"  replica: {secs['replica']:6.1f}s {UPDATED / secs['replica']:>10,.0f} changes/s" +
                      (f"; MariaDB → MariaDB at {secs['replica'] / secs['MariaDB → MariaDB']:.2f}x the native "
                       "replica" if "MariaDB → MariaDB" in secs else ""), flush=True)
            keep("upd", secs)
            purge_read_logs(my_src, roads, tables)
    print("peak resident memory against the transaction's size (it climbs while the follow's three windows fill, "
          "up to a transaction weighing about three quarters of QUARRY_TX_BUF_BYTES, and is flat after: a growth measured below that "
          "overstates):", flush=True)
    if "a" in WORKLOADS:
        print("(a) inserts:", flush=True)
        growth(peaks["ins"], (half["ins"], INSERTS), 10_000_000)
    if "b" in WORKLOADS:
        print("(b) UPDATE leaving a large column unchanged:", flush=True)
        growth(peaks["upd"], (half["upd"], UPDATED), 5_000_000)
    if ROUNDS > 1:
        print(f"each contender's fastest of {ROUNDS} rounds:", flush=True)
        if "a" in WORKLOADS:
            print(f"(a) {INSERTS:,} inserts:", flush=True)
            ratios(roads, best["ins"])
        if "b" in WORKLOADS:
            print(f"(b) UPDATE of {UPDATED:,} rows, against the UPDATE replayed at the destination:", flush=True)
            for road in roads:
                print(f"  {road.name}: {best['upd'][f'replayed {road.name}'] / best['upd'][road.name]:.2f}x",
                      flush=True)
        if "b" in WORKLOADS and REPLICA and "MariaDB → MariaDB" in best["upd"]:
            print(f"(b) UPDATE of {UPDATED:,} rows: MariaDB → MariaDB at "
                  f"{best['upd']['replica'] / best['upd']['MariaDB → MariaDB']:.2f}x the native replica", flush=True)


def ratios(roads, secs) -> None:
    for road in roads:
        floor = "COPY" if road.dst_kind == "pg" else "LOAD DATA"
        read = f"{road.src_kind} read"
        line = f"  {road.name}: {INSERTS / secs[road.name]:,.0f} changes/s, {secs[floor] / secs[road.name]:.2f}x the " \
               f"{floor} floor (source read ceiling {secs[floor] / secs[read]:.2f}x the floor; quarry " \
               f"{secs[read] / secs[road.name]:.2f}x the ceiling)"
        if road.name == "MariaDB → MariaDB" and "replica" in secs:
            line += f", {secs['replica'] / secs[road.name]:.2f}x the native replica"
        print(line, flush=True)


if __name__ == "__main__":
    main()
