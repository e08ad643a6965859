"""COPY OUT throughput: the engine's own PostgreSQL client (both readers)
against `psql -c "COPY ... TO STDOUT (FORMAT binary)" > /dev/null` on the same
table, in cleartext and over TLS. Prints wall times and client CPU times with
their ratios (psql's over quarry's: above 1 means quarry is faster or
cheaper) and peak memory. The server producing the COPY is usually the
bottleneck of the wall time; the CPU ratio shows the clients' own cost."""
import os
import subprocess
import tempfile
import time
from pathlib import Path

from proc_stats import vm_hwm
from support import pg as pgmod
from support.certs import make_test_ca

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
PROGRAM = next((p for p in (BUILD / "bench" / "bench_pgwire_copy", BUILD / "bench_pgwire_copy") if p.exists()),
               BUILD / "bench" / "bench_pgwire_copy")
ROWS = int(os.environ.get("BENCH_ROWS", "3000000"))
ROUNDS = 3




def timed(cmd, env=None):
    """Runs cmd with its output dropped; returns (seconds, CPU seconds, peak RSS in MiB)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    peak = 0
    while True:
        # Polled while it runs: a zombie has no memory left to show.
        peak = max(peak, vm_hwm(proc.pid))
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        time.sleep(0.01)
    secs = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stderr.read().decode()}")
    return secs, usage.ru_utime + usage.ru_stime, peak / 1024


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    srv = pgmod.start(ca)
    try:
        srv.execute("DROP TABLE IF EXISTS bench_copy")
        srv.execute(f"""CREATE UNLOGGED TABLE bench_copy AS
            SELECT g AS id, md5(g::text) AS name, (g % 1000) * 1.25 AS price, g % 3 = 0 AS flag,
                   now() - g * interval '1 second' AS at, repeat(md5((g * 7)::text), 3) AS body,
                   CASE WHEN g % 5 = 0 THEN NULL ELSE g::bigint * 1000003 END AS maybe
            FROM generate_series(1, {ROWS}) g""")
        srv.execute("VACUUM ANALYZE bench_copy")
        size = srv.execute("SELECT pg_size_pretty(pg_total_relation_size('bench_copy'))")[0][0]
        stmt = "COPY bench_copy TO STDOUT (FORMAT binary)"
        psql = str(pgmod.bindir() / "psql")
        print(f"table bench_copy: {ROWS} rows, {size}")
        for sslmode in ("disable", "require"):
            url = srv.url(sslmode=sslmode)
            env = {**os.environ, "PGSSLMODE": sslmode}
            best = {}
            for _ in range(ROUNDS):
                for name, cmd in (
                    ("psql", [psql, "-X", "-q", url, "-c", stmt]),
                    ("quarry copy", [str(PROGRAM), url, stmt, "copy"]),
                    ("quarry window", [str(PROGRAM), url, stmt, "window"]),
                ):
                    secs, cpu, rss = timed(cmd, env=env)
                    if name not in best or secs < best[name][0]:
                        best[name] = (secs, cpu, rss)
            base, base_cpu, _ = best["psql"]
            for name, (secs, cpu, rss) in best.items():
                print(f"sslmode={sslmode:8} {name:14} {secs:7.3f} s (ratio {base / secs:5.2f})  "
                      f"client CPU {cpu:6.3f} s (ratio {base_cpu / cpu:5.2f})  peak {rss:6.1f} MiB")
    finally:
        srv.stop()


if __name__ == "__main__":
    main()
