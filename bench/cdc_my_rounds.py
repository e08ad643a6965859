"""Change capture from MariaDB into MariaDB: this build against a baseline
build, in alternating rounds (run directly: python bench/cdc_my_rounds.py).

Two private MariaDB servers, the source and the destination. The table of
bench_cdc_my.py is bootstrapped by each build into a database of its own on
the destination. Then, round after round, one workload is committed at the
source (one big transaction of inserts; many small mixed transactions; hot
keys, as in bench_cdc_my.py) and each build catches the same backlog up with
one log_based call in a process of its own, the order of the builds turning
every round.

Prints per call its wall time, the process's CPU, and what each server
answered for it (SHOW GLOBAL STATUS: connections, statements by kind, bytes),
and at the end per workload and build the median rate, the quartiles of the
wall time, and the median of the paired ratios of this build's speed over the
baseline's (above 1: this build is faster).

QUARRY_BENCH_BASELINE_DIR names the baseline build folder (required);
QUARRY_BUILD_DIR this build's. QUARRY_BENCH_ROWS sets the changes per
workload (default 20,000), QUARRY_BENCH_ROUNDS the rounds (default 10),
QUARRY_BENCH_WORKLOADS which of big, small, hot run (default all).
"""
from __future__ import annotations

import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_cdc_my import PROCS, ROW, TABLE  # noqa: E402
from repl_bench import against_baseline  # noqa: E402
from support import mariadb as mymod  # noqa: E402

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "20000"))
ROUNDS = int(os.environ.get("QUARRY_BENCH_ROUNDS", "10"))
WORKLOADS = os.environ.get("QUARRY_BENCH_WORKLOADS", "big,small,hot").split(",")

CALL = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
print(_quarry.transfer(sys.argv[2], sys.argv[3], "bench_cdc", mode="log_based")[0])
"""

STATUS = ("Connections", "Questions", "Com_stmt_prepare", "Com_stmt_execute", "Com_select", "Com_set_option",
          "Com_show_variables", "Com_show_master_status", "Com_show_binlogs", "Com_insert", "Com_update",
          "Com_delete", "Com_delete_multi", "Com_load", "Com_create_table", "Com_drop_table", "Com_commit",
          "Bytes_received", "Bytes_sent")


def status(srv) -> dict[str, int]:
    names = ", ".join(f"'{n}'" for n in STATUS)
    return {k: int(v) for k, v in srv.execute(f"SHOW GLOBAL STATUS WHERE Variable_name IN ({names})", db=None)}


def call(build: Path, src, dst, db: str) -> dict:
    """One log_based call in a process of its own: its wall time, CPU and what each server answered."""
    before = {"src": status(src), "dst": status(dst)}
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    out = subprocess.run([sys.executable, "-c", CALL, str(build), src.url(), dst.url(db=db)], capture_output=True,
                         text=True, env={**os.environ, "QUARRY_PROGRESS": "0"})
    wall = time.monotonic() - t0
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    served = {}
    for side, srv in (("src", src), ("dst", dst)):
        now = status(srv)
        # Less the status read itself (one connection, one statement).
        served[side] = {k: v - before[side].get(k, 0) - (k in ("Connections", "Questions"))
                        for k, v in now.items() if not k.startswith("Bytes") and v - before[side].get(k, 0) > 0}
    return {"changes": int(out.stdout.strip()), "wall": wall, "cpu": after.ru_utime + after.ru_stime -
            usage.ru_utime - usage.ru_stime, "served": served}


def workload(cur, name: str, base: int) -> None:
    if name == "big":
        cur.execute(f"INSERT INTO bench_cdc SELECT {ROW.format(i='seq')} FROM seq_{base + 1}_to_{base + ROWS}")
    elif name == "small":
        cur.execute(f"CALL small_mixed({base}, {ROWS * 3 // 7})")
    else:
        cur.execute(f"CALL hot_keys({ROWS})")


def main() -> None:
    against_baseline(run, mymod.start)


def run(src, dst, builds: dict[str, Path]) -> None:
    src.execute(TABLE)
    with src.connect() as c, c.cursor() as cur:
        for stmt in PROCS:
            cur.execute(stmt)
    src.execute(f"INSERT INTO bench_cdc SELECT {ROW.format(i='seq')} FROM seq_1_to_{ROWS}")
    for name, build in builds.items():
        dst.create_database(f"q_{name}")
        call(build, src, dst, f"q_{name}")
    print(f"{ROWS:,} changes per workload, {ROUNDS} rounds; baseline {builds['baseline']}, this {builds['this']}",
          flush=True)
    results: dict[str, dict[str, list[dict]]] = {}
    base = 10 * ROWS
    for r in range(ROUNDS):
        for w in WORKLOADS:
            base += 10 * ROWS
            with src.connect() as c, c.cursor() as cur:
                workload(cur, w, base)
            order = list(builds) if r % 2 == 0 else list(reversed(builds))
            for name in order:
                res = call(builds[name], src, dst, f"q_{name}")
                results.setdefault(w, {}).setdefault(name, []).append(res)
                print(f"{w} {name} {res['changes']:,} changes in {res['wall'] * 1000:.0f} ms, CPU "
                      f"{res['cpu'] * 1000:.0f} ms; served {json.dumps(res['served'])}", flush=True)
    for w, by in results.items():
        for name, rs in by.items():
            walls = sorted(x["wall"] for x in rs)
            n = len(walls)
            print(f"{w}: {name} {rs[0]['changes'] / statistics.median(walls):,.0f} changes/s (wall quartiles "
                  f"{walls[n // 4] * 1000:.0f}/{statistics.median(walls) * 1000:.0f}/{walls[3 * n // 4] * 1000:.0f} "
                  f"ms, CPU {statistics.median(x['cpu'] for x in rs) * 1000:.0f} ms)", flush=True)
        ratios = sorted(b["wall"] / t["wall"] for b, t in zip(by["baseline"], by["this"]))
        print(f"{w}: this build's speed over the baseline's, paired by round: median {statistics.median(ratios):.3f} "
              f"(quartiles {ratios[len(ratios) // 4]:.3f}, {ratios[3 * len(ratios) // 4]:.3f})", flush=True)
    same = src.execute("SELECT COUNT(*), SUM(qty) FROM bench_cdc")
    for name in builds:
        got = dst.execute("SELECT COUNT(*), SUM(qty) FROM bench_cdc", db=f"q_{name}")
        if [tuple(map(int, r)) for r in got] != [tuple(map(int, r)) for r in same]:
            raise SystemExit(f"{name} differs from the source: {got} against {same}")


if __name__ == "__main__":
    main()
