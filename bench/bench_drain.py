"""The change-stream drain against pg_recvlogical.

A million-row UPDATE (QUARRY_BENCH_ROWS) of a mixed-type table, read from
twin slots made at the same point: build/release/bench/bench_drain_windows
drains it into windows (replica mode, then changelog mode), pg_recvlogical
writes the same stream to /dev/null. Prints events/s, the ratio against
pg_recvlogical and peak RSS of both. The first passes lift QUARRY_TX_BUF_BYTES
out of the way (at a million rows the transaction outweighs the default); a
last pass sets it just above the transaction's estimated weight, so the peak
RSS can be read against the estimate.

Each line also gives the CPU time of both processes. With
QUARRY_BENCH_BASELINE_DIR naming another build folder (an earlier commit's),
every pass drains a third twin slot with its bench_drain_windows too and
prints its CPU time against this build's, so a change of the drain is
measured in one run.
"""
from __future__ import annotations

import os
import resource
import subprocess
from pathlib import Path

from proc_stats import wait_all
from repl_bench import ROWS, baseline_program, mixed_table_sql, on_private_server
from support import pg as pgmod

TABLE = mixed_table_sql("bench_drain")


def main() -> None:
    on_private_server("bench_drain_windows", run)


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(args: list[str], env: dict[str, str]) -> tuple[float, float, float, str]:
    """Wall seconds, peak RSS in MiB, CPU seconds and standard output of one run."""
    cpu0 = children_cpu()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    secs, peak = wait_all([proc])
    return secs, peak, children_cpu() - cpu0, proc.stdout.read().decode()


def run(srv, probe: Path) -> None:
    srv.execute(TABLE)
    srv.execute("ALTER TABLE bench_drain ADD PRIMARY KEY (id)")
    srv.execute("CREATE PUBLICATION bench_pub FOR TABLE bench_drain")
    passes = [("replica", None), ("changelog", None), ("replica", "tight")]
    baseline = baseline_program("bench_drain_windows")
    sides = ("q", "r", "b") if baseline else ("q", "r")
    slots = {}
    for i in range(len(passes)):
        for side in sides:
            name = f"{side}{i}"
            slots[name] = srv.execute("SELECT lsn::text FROM pg_create_logical_replication_slot(%s, 'pgoutput')",
                                      (name,))[0][0]
    srv.execute("UPDATE bench_drain SET qty = qty + 1")
    end = srv.execute("SELECT pg_current_wal_insert_lsn()::text")[0][0]
    url = srv.url("repl_user", sslmode="disable")
    base_env = {k: v for k, v in os.environ.items() if not k.startswith("QUARRY_")}
    recv = Path(pgmod.bindir()) / "pg_recvlogical"
    print(f"{ROWS}-row UPDATE, drained up to {end}", flush=True)
    weight = 0
    for i, (mode, limit) in enumerate(passes):
        env = dict(base_env)
        env["QUARRY_TX_BUF_BYTES"] = str(int(weight * 1.05)) if limit else "16G"
        q_secs, q_peak, q_cpu, out = timed([str(probe), url, f"q{i}", "bench_pub", "public.bench_drain", "id",
                                            slots[f"q{i}"], end, mode], env)
        stats = dict(kv.split("=") for kv in out.split())
        events = int(stats["events"])
        weight = max(weight, int(stats["weight"]))
        r_secs, r_peak, r_cpu, _ = timed([str(recv), "-d", srv.conninfo("repl_user", sslmode="disable"),
                                   "--slot", f"r{i}", "--plugin=pgoutput", "-o", "proto_version=2",
                                   "-o", "streaming=on", "-o", "publication_names=bench_pub", "--start",
                                   "-I", slots[f"r{i}"], "-E", end, "-f", "/dev/null", "--no-loop"], base_env)
        label = mode + (f", QUARRY_TX_BUF_BYTES={env['QUARRY_TX_BUF_BYTES']}" if limit else "")
        print(f"{label}: quarry {events / q_secs:,.0f} events/s, peak RSS {q_peak:,.0f} MiB "
              f"(estimated weight {int(stats['weight']) / 1048576:,.0f} MiB, {stats['windows']} windows); "
              f"pg_recvlogical {events / r_secs:,.0f} events/s, peak RSS {r_peak:,.0f} MiB; "
              f"ratio {r_secs / q_secs:.2f}x; CPU quarry {q_cpu:.2f}s, pg_recvlogical {r_cpu:.2f}s", flush=True)
        if baseline:
            b_secs, b_peak, b_cpu, _ = timed([str(baseline), url, f"b{i}", "bench_pub", "public.bench_drain", "id",
                                              slots[f"b{i}"], end, mode], env)
            print(f"  baseline {events / b_secs:,.0f} events/s, peak RSS {b_peak:,.0f} MiB, CPU {b_cpu:.2f}s; "
                  f"CPU baseline/quarry {b_cpu / q_cpu:.2f}x", flush=True)


if __name__ == "__main__":
    main()
