"""Many tables, PostgreSQL to PostgreSQL: quarry's `transfer_many` over a
whole schema against `pg_dump --data-only | psql`, between two private
servers in the same run.

The schema holds BENCH_SMALL_TABLES small tables (default 500, of
BENCH_SMALL_ROWS rows each, default 1000) and two large ones (BENCH_LARGE_ROWS
rows each, default 2 million). pg_dump loads into tables created beforehand
from its own schema dump and emptied before each run, as a user refreshing a
copy would; quarry replaces every table (staging, swap, state kept).

Each figure is the best of BENCH_RUNS runs (default 2), each started right
after a checkpoint of both servers. Prints, for the whole schema and for the
two large tables alone: wall time, rows/s, pg_dump's time over quarry's
(above 1: quarry is faster) and peak resident memory (quarry's process; for
the pipe the larger of pg_dump and psql). The per-table overhead is what each
small table adds: (whole schema − large tables alone) / small tables.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import pg as pgmod
from support.certs import make_test_ca

SMALL_TABLES = int(os.environ.get("BENCH_SMALL_TABLES", "500"))
SMALL_ROWS = int(os.environ.get("BENCH_SMALL_ROWS", "1000"))
LARGE_ROWS = int(os.environ.get("BENCH_LARGE_ROWS", "2000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
PARALLEL = int(os.environ.get("BENCH_PARALLEL", "8"))

LARGE = ["large_a", "large_b"]
SMALL = [f"small_{i:04d}" for i in range(SMALL_TABLES)]
COLS = "(id bigint PRIMARY KEY, a integer, b double precision, t text, at timestamptz)"
FILL = ("SELECT g, g % 1000, g / 3.0, md5(g::text), timestamptz '2024-01-01' + g * interval '1 s' "
        "FROM generate_series(1, {rows}) g")


def tool(name: str) -> str:
    path = pgmod.bindir() / name
    return str(path) if path.exists() else name


def quarry_run(src, dst, tables):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    selection = "schema='public'" if tables is None else f"tables={tables!r}"
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer_many({src!r}, {dst!r}, {selection}, parallel={PARALLEL}); "
              "bad = [t for t in r[2] if t[4] is not None]; assert not bad, bad")
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0"})
    return wait_all([proc])


def dump_run(src, dst, tables):
    """pg_dump --data-only of the tables (all of public when None) into psql."""
    names = LARGE + SMALL if tables is None else tables
    subprocess.run([tool("psql"), dst, "-qc", "TRUNCATE " + ", ".join(names)], check=True,
                   stdout=subprocess.DEVNULL)
    picked = ["-n", "public"] if tables is None else [arg for t in tables for arg in ("-t", t)]
    dump = subprocess.Popen([tool("pg_dump"), "--data-only", *picked, src], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    load = subprocess.Popen([tool("psql"), dst, "-q", "-v", "ON_ERROR_STOP=1"], stdin=dump.stdout,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dump.stdout.close()
    return wait_all([dump, load])


def best(servers, run, *args):
    results = []
    for _ in range(RUNS):
        for srv in servers:
            srv.execute("CHECKPOINT")
        results.append(run(*args))
    return min(results)


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    src_srv = pgmod.start(ca)
    dst_srv = pgmod.start(ca)
    servers = [src_srv, dst_srv]
    try:
        for srv in servers:
            srv.execute("ALTER SYSTEM SET max_wal_size = '16GB'")
            srv.execute("ALTER SYSTEM SET checkpoint_timeout = '1h'")
            srv.execute("SELECT pg_reload_conf()")
        dst_srv.create_database("into_quarry")
        dst_srv.create_database("into_dump")
        src = src_srv.url(sslmode="disable")
        into_quarry = dst_srv.url(db="into_quarry", sslmode="disable")
        into_dump = dst_srv.url(db="into_dump", sslmode="disable")

        with src_srv.connect() as conn:
            for name, rows in [(n, LARGE_ROWS) for n in LARGE] + [(n, SMALL_ROWS) for n in SMALL]:
                conn.execute(f"CREATE TABLE {name} {COLS}")
                conn.execute(f"INSERT INTO {name} " + FILL.format(rows=rows))
            conn.execute("VACUUM ANALYZE")
        schema = subprocess.run([tool("pg_dump"), "--schema-only", "-n", "public", src], check=True,
                                capture_output=True, text=True).stdout
        dst_srv.execute("DROP SCHEMA public CASCADE", db="into_dump")  # the dump creates it
        subprocess.run([tool("psql"), into_dump, "-q", "-v", "ON_ERROR_STOP=1"], input=schema, check=True,
                       text=True, stdout=subprocess.DEVNULL)

        total_rows = 2 * LARGE_ROWS + SMALL_TABLES * SMALL_ROWS
        print(f"{SMALL_TABLES} tables of {SMALL_ROWS} rows and 2 of {LARGE_ROWS}, parallel={PARALLEL}")
        print(f"{'tables':<8} {'tool':<8} {'seconds':>8} {'rows/s':>12} {'ratio':>6} {'peak MiB':>9}")
        timings = {}
        for label, tables, rows in (("all", None, total_rows), ("large", LARGE, 2 * LARGE_ROWS)):
            q_secs, q_peak = best(servers, quarry_run, src, into_quarry, tables)
            d_secs, d_peak = best(servers, dump_run, src, into_dump, tables)
            timings[label] = (q_secs, d_secs)
            for name, secs, peak, ratio in (("quarry", q_secs, q_peak, f"{d_secs / q_secs:6.2f}"),
                                            ("pg_dump", d_secs, d_peak, "")):
                print(f"{label:<8} {name:<8} {secs:>8.2f} {rows / secs:>12,.0f} {ratio:>6} {peak:>9.1f}",
                      flush=True)
        for i, name in enumerate(("quarry", "pg_dump")):
            per_table = (timings["all"][i] - timings["large"][i]) / max(1, SMALL_TABLES) * 1000
            print(f"per-table overhead {name:<8} {per_table:8.2f} ms")
    finally:
        dst_srv.stop()
        src_srv.stop()


if __name__ == "__main__":
    main()
