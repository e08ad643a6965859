"""Draining a MariaDB row binlog into windows against mariadb-binlog.

About 1 GB of mixed row events (QUARRY_BENCH_ROWS row changes of a
mixed-type table: inserts, an update of every row, deletes of a third) are
written to a private MariaDB's binlog, and the same range is read twice in one
run: by build/release/bench/bench_binlog_drain, the engine's follow phase
(binlog dump, decoding, windows of collapsed changes handed over a channel
and dropped), and by `mariadb-binlog --read-from-remote-server` of the same
files to /dev/null. Prints events/s and MB/s of both, the ratio, the engine's
CPU time and its peak RSS against its window budget (QUARRY_BENCH_BUDGET,
bytes). With QUARRY_BENCH_BASELINE_DIR naming an earlier build folder, its
bench_binlog_drain reads the same range in turn with this one, twice each, and
the ratio of their best CPU times is printed.
"""
from __future__ import annotations

import os
import resource
import subprocess
import time
from pathlib import Path

from proc_stats import wait_all
from repl_bench import baseline_program, on_private_server
from support import mariadb as mymod

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "3000000"))
BUDGET = int(os.environ.get("QUARRY_BENCH_BUDGET", str(64 << 20)))

TABLE = """
CREATE TABLE bench_drain (
  id BIGINT PRIMARY KEY, qty INT, flags SMALLINT UNSIGNED, price DOUBLE, amount DECIMAL(12,2),
  note VARCHAR(80), code CHAR(8), created DATETIME(6), day DATE, payload VARBINARY(16)
) CHARACTER SET utf8mb4
"""


def main() -> None:
    on_private_server("bench_binlog_drain", run, start=mymod.start)


def position(srv) -> tuple[str, int]:
    file, pos = srv.execute("SHOW MASTER STATUS")[0][:2]
    return file, int(pos)


def run(srv, probe: Path) -> None:
    srv.execute(TABLE)
    srv.execute("FLUSH BINARY LOGS")
    first, start_pos = position(srv)
    batch = 100_000
    for lo in range(0, ROWS, batch):
        hi = min(ROWS, lo + batch)
        srv.execute(f"""
INSERT INTO bench_drain
SELECT i, i * 7 % 1000003, i % 65536, i / 3.0, i * 1.25, CONCAT('customer ', MD5(i)), LEFT(MD5(i), 8),
       TIMESTAMP('2020-01-01') + INTERVAL i SECOND, DATE('2000-01-01') + INTERVAL i % 10000 DAY, UNHEX(MD5(i))
FROM (SELECT seq AS i FROM seq_{lo + 1}_to_{hi}) s""")
        srv.execute(f"UPDATE bench_drain SET qty = qty + 1 WHERE id > {lo} AND id <= {hi}")
        srv.execute(f"DELETE FROM bench_drain WHERE id > {lo} AND id <= {hi} AND id % 3 = 0")
    last, end_pos = position(srv)
    logs = srv.execute("SHOW BINARY LOGS")
    files = [name for name, *_ in logs if first <= name <= last]
    size = sum(int(row[1]) for row in logs if first <= row[0] <= last)
    print(f"{ROWS:,} rows inserted, updated, a third deleted: binlog {size / 1e6:,.1f} MB in {len(files)} files",
          flush=True)

    start = (int(first.rsplit(".", 1)[1]) << 32) | start_pos
    baseline = baseline_program("bench_binlog_drain")
    q_secs, q_cpu, peak_mib, stats = drain(probe, srv, start)
    events = int(stats["events"])
    print(f"quarry drain: {events / q_secs:,.0f} row events/s, {size / q_secs / 1e6:,.1f} MB/s, "
          f"{q_cpu:,.2f} s CPU ({stats['drain_cpu']} s in the follow thread), {stats['windows']} windows, peak RSS "
          f"{peak_mib:,.0f} MiB against a window budget of {BUDGET / 2**20:,.0f} MiB", flush=True)
    if baseline:
        # Best of two each, taken in turn: (process CPU, follow thread CPU).
        ours = [(q_cpu, float(stats["drain_cpu"]))]
        theirs = []
        for runs in (theirs, ours, theirs):
            _, cpu, _, st = drain(baseline if runs is theirs else probe, srv, start)
            runs.append((cpu, float(st.get("drain_cpu", "nan"))))
        (q_cpu, q_thread), (b_cpu, b_thread) = (tuple(map(min, zip(*r))) for r in (ours, theirs))
        print(f"baseline drain: best {b_cpu:,.2f} s CPU ({b_thread:,.3f} s in the follow thread) against "
              f"{q_cpu:,.2f} s ({q_thread:,.3f} s); baseline/quarry {b_cpu / q_cpu:.2f}x "
              f"({b_thread / q_thread:.2f}x in the follow thread)", flush=True)
    user, pw = mymod.SUPERUSER, srv.passwords[mymod.SUPERUSER]
    # As the rows come (base64), and with every row decoded as quarry decodes them.
    for label, extra in (("mariadb-binlog", []),
                         ("mariadb-binlog -v", ["--verbose", "--base64-output=DECODE-ROWS"])):
        t0 = time.monotonic()
        with open(os.devnull, "wb") as null:
            subprocess.run(["mariadb-binlog", "--no-defaults", "--read-from-remote-server", "--host=127.0.0.1",
                            f"--port={srv.port}", f"--user={user}", *extra,
                            f"--start-position={start_pos}", f"--stop-position={end_pos}", *files],
                           check=True, stdout=null, env={**os.environ, "MYSQL_PWD": pw})
        r_secs = time.monotonic() - t0
        print(f"{label}: {events / r_secs:,.0f} row events/s, {size / r_secs / 1e6:,.1f} MB/s; "
              f"ratio {r_secs / q_secs:.2f}x", flush=True)


def drain(program: Path, srv, start: int) -> tuple[float, float, float, dict[str, str]]:
    """One follow of the range by `program`: (seconds, CPU seconds, peak RSS MiB, its printed stats)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.Popen([str(program), srv.url(), "quarry.bench_drain", "id", str(start), str(BUDGET)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    secs, peak_mib = wait_all([proc])
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return secs, cpu, peak_mib, dict(kv.split("=") for kv in proc.stdout.read().decode().split())


if __name__ == "__main__":
    main()
