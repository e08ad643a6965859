"""PostgreSQL to PostgreSQL: quarry's replace at 1, 4 and 8 lanes against
`psql -c "COPY ... TO STDOUT (FORMAT binary)" | psql -c "COPY ... FROM STDIN
(FORMAT binary)"`, as one stream and as N streams over the same key ranges,
between two private servers in the same run.

quarry runs twice: with the default read path, and as "raw" with
QUARRY_RAW_COPY=1 (every binary lane read through the engine's own client).

Each figure is the best of BENCH_RUNS runs (default 2), each started right
after a checkpoint of both servers, so that WAL flushing of an earlier run
does not land in a later one's time.

Tables: a narrow one (BENCH_ROWS rows, default 10 million) and a wide one of
mixed types (BENCH_WIDE_ROWS, default a fifth of BENCH_ROWS). Prints wall
time, rows/s, MB/s of binary COPY data, quarry's rate over psql's at the same
stream count (above 1: quarry is faster), and peak resident memory (quarry's
process; for psql the largest of its processes) beside the sizing's memory
model for a database destination: a 40 MiB reserve plus ten 4 MiB chunks per
lane.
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

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
WIDE_ROWS = int(os.environ.get("BENCH_WIDE_ROWS", str(max(1, ROWS // 5))))
LANES = (1, 4, 8)

TABLES = {
    "narrow": ("(id bigint PRIMARY KEY, a integer, b bigint, c double precision)",
               "SELECT g, g % 1000, g * 7, g / 3.0 FROM generate_series(1, {rows}) g", ROWS),
    "wide": ("(id bigint PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, n numeric(18,4), f8 double precision, "
             "b boolean, t text, vc varchar(64), raw bytea, d date, ts timestamp, tstz timestamptz, u uuid, "
             "j jsonb, arr integer[])",
             "SELECT g, (g % 30000)::smallint, g % 1000000, g * 13, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, "
             "repeat(md5(g::text), 2), 'name ' || g, decode(md5(g::text), 'hex'), date '2020-01-01' + g % 3000, "
             "timestamp '2020-01-01' + g * interval '1 s', timestamptz '2020-01-01' + g * interval '1 ms', "
             "md5(g::text)::uuid, jsonb_build_object('k', g, 's', 'x' || g), ARRAY[g, g + 1, g + 2] "
             "FROM generate_series(1, {rows}) g", WIDE_ROWS),
}




def quarry_run(src_url, dst_url, table, lanes, raw_copy=None):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, {table!r}, parallel={lanes}); "
              f"assert r[2] == {lanes}, r")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0",
                                 **({"QUARRY_RAW_COPY": raw_copy} if raw_copy else {})})
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def psql_run(src, dst, table, streams, rows):
    """N pipelines of psql COPY TO STDOUT | psql COPY FROM STDIN over equal id ranges."""
    psql = str(pgmod.bindir() / "psql") if (pgmod.bindir() / "psql").exists() else "psql"
    subprocess.run([psql, dst, "-qc", f"TRUNCATE {table}_psql"], check=True)
    procs = []
    step = (rows + streams - 1) // streams
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(rows, (k + 1) * step)
        out = subprocess.Popen([psql, src, "-qc", f"COPY (SELECT * FROM {table} WHERE id BETWEEN {lo} AND {hi}) "
                                "TO STDOUT (FORMAT binary)"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen([psql, dst, "-qc", f"COPY {table}_psql FROM STDIN (FORMAT binary)"],
                                stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def quiet(srv) -> None:
    """Keeps checkpoints out of the timed runs: WAL may grow, and each run starts
    right after a checkpoint."""
    srv.execute("ALTER SYSTEM SET max_wal_size = '16GB'")
    srv.execute("ALTER SYSTEM SET checkpoint_timeout = '1h'")
    srv.execute("SELECT pg_reload_conf()")


def best(run, *args):
    """The faster of two runs, each after a checkpoint of both servers."""
    results = []
    for _ in range(RUNS):
        for srv in SERVERS:
            srv.execute("CHECKPOINT")
        results.append(run(*args))
    return min(results)


RUNS = int(os.environ.get("BENCH_RUNS", "2"))
SERVERS = []


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    src_srv = pgmod.start(ca)
    dst_srv = pgmod.start(ca)
    SERVERS[:] = [src_srv, dst_srv]
    try:
        for srv in SERVERS:
            quiet(srv)
        src = src_srv.url(sslmode="disable")
        dst = dst_srv.url(sslmode="disable")
        print(f"{'table':<7} {'lanes':>5} {'tool':<6} {'seconds':>8} {'rows/s':>12} {'MB/s':>8} "
              f"{'ratio':>6} {'peak MiB':>9} {'model MiB':>9}")
        for name, (cols, fill, rows) in TABLES.items():
            src_srv.execute(f"DROP TABLE IF EXISTS {name}")
            src_srv.execute(f"CREATE TABLE {name} {cols}")
            src_srv.execute(f"INSERT INTO {name} " + fill.format(rows=rows))
            src_srv.execute(f"VACUUM ANALYZE {name}")
            dst_srv.execute(f"DROP TABLE IF EXISTS {name}_psql")
            # Like quarry's staging table: no key or index while the rows go in.
            dst_srv.execute(f"CREATE TABLE {name}_psql {cols.replace(' PRIMARY KEY', '')}")
            size = int(subprocess.run(
                f"psql '{src}' -qc 'COPY {name} TO STDOUT (FORMAT binary)' | wc -c", shell=True, check=True,
                capture_output=True, text=True).stdout)
            mb = size / 1e6
            for lanes in LANES:
                q_secs, q_peak = best(quarry_run, src, dst, name, lanes)
                r_secs, r_peak = best(quarry_run, src, dst, name, lanes, "1")
                p_secs, p_peak = best(psql_run, src, dst, name, lanes, rows)
                model = 40 + lanes * 10 * 4
                for tool, secs, peak, shown, bound in (
                        ("quarry", q_secs, q_peak, f"{p_secs / q_secs:6.2f}", f"{model:>9}"),
                        ("raw", r_secs, r_peak, f"{p_secs / r_secs:6.2f}", f"{model:>9}"),
                        ("psql", p_secs, p_peak, "", "")):
                    print(f"{name:<7} {lanes:>5} {tool:<6} {secs:>8.2f} {rows / secs:>12,.0f} "
                          f"{mb / secs:>8.1f} {shown:>6} {peak:>9.1f} {bound}", flush=True)
    finally:
        dst_srv.stop()
        src_srv.stop()


if __name__ == "__main__":
    main()
