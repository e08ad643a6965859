"""Change capture PostgreSQL to PostgreSQL on hot keys: this build against a
baseline build, in alternating rounds (run directly: python
bench/cdc_pg_hot_rounds.py).

Two private PostgreSQL servers. The 4 tables of workload (c) of
cdc_pg_to_pg.py (1,000 hot keys over them, updated one row a statement,
committed every 1,000) are bootstrapped by each build and configuration
into a database of its own: 4 slot groups, with QUARRY_CDC_APPLY_LANES 1
and 4. Then, round after round, the workload is committed at the source and
each build catches the same backlog up with one log_based call in a process
of its own, the order of the builds turning every round, each call once the
source has flushed the WAL written before it.

Prints per call its time (the interpreter's start left out, as in
cdc_pg_to_pg.py), and at the end per configuration the median of each
build's time and the median of the paired ratios of this build's speed over
the baseline's (above 1: this build is faster).

QUARRY_BENCH_BASELINE_DIR names the baseline build folder (required);
QUARRY_BUILD_DIR this build's. QUARRY_BENCH_SCALE multiplies the changes per
round (default 0.1: 100,000), QUARRY_BENCH_ROUNDS sets the rounds (default 8).
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from cdc_pg_to_pg import TABLES, checksum, fill_sql, procedures, table_ddl  # noqa: E402
from repl_bench import against_baseline, wait_flushed  # noqa: E402
from support import pg as pgmod  # noqa: E402

SCALE = float(os.environ.get("QUARRY_BENCH_SCALE", "0.1"))
ROUNDS = int(os.environ.get("QUARRY_BENCH_ROUNDS", "8"))
CONFIGS = [(4, 1), (4, 4)]
W = "c"


def call(build: Path, src_url: str, dst_url: str, tables: list[str], groups: int, lanes: int) -> float:
    """One log_based call in a process of its own: the seconds of the call."""
    slots = f", slots={groups}" if groups > 1 else ""
    script = (f"import sys, time; sys.path.insert(0, {str(build)!r}); import _quarry; t0 = time.monotonic(); "
              f"_ms, _l, res = _quarry.transfer_many({src_url!r}, {dst_url!r}, tables={tables!r}, "
              f"mode='log_based'{slots}); "
              f"bad = [r for r in res if r[4]]; assert not bad, bad; print(time.monotonic() - t0)")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_CDC_APPLY_LANES": str(lanes)})
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return float(out.stdout)


def main() -> None:
    against_baseline(run)


def run(src, dst, builds: dict[str, Path]) -> None:
    changes = max(TABLES, int(1_000_000 * SCALE))
    tables = [f"{W}_t{i}" for i in range(TABLES)]
    for t in tables:
        src.execute(table_ddl(t))
        src.execute(fill_sql(t, 1000 // TABLES, False))
    for p in procedures(W):
        src.execute(p)
    src_url = src.url(sslmode="disable")
    dbs = {}
    for name, build in builds.items():
        for groups, lanes in CONFIGS:
            db = f"q_{name}_g{groups}_l{lanes}"
            dst.create_database(db)
            dbs[(name, groups, lanes)] = dst.url(db=db, sslmode="disable")
            call(build, src_url, dbs[(name, groups, lanes)], tables, groups, lanes)
    print(f"{changes:,} changes a round over {TABLES} tables, {ROUNDS} rounds; baseline {builds['baseline']}, "
          f"this {builds['this']}", flush=True)
    times: dict[tuple, list[float]] = {}
    for r in range(ROUNDS):
        src.execute(f"CALL {W}_hot({changes})")
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for groups, lanes in CONFIGS:
            for name in order:
                wait_flushed(src)
                secs = call(builds[name], src_url, dbs[(name, groups, lanes)], tables, groups, lanes)
                times.setdefault((groups, lanes, name), []).append(secs)
                print(f"g={groups} lanes={lanes} {name} {secs * 1000:.0f} ms", flush=True)
    for groups, lanes in CONFIGS:
        base, this = times[(groups, lanes, "baseline")], times[(groups, lanes, "this")]
        ratios = sorted(b / t for b, t in zip(base, this))
        print(f"g={groups} lanes={lanes}: baseline {changes / statistics.median(base):,.0f} changes/s, this "
              f"{changes / statistics.median(this):,.0f} changes/s; this build's speed over the baseline's, paired "
              f"by round: median {statistics.median(ratios):.3f} (quartiles {ratios[len(ratios) // 4]:.3f}, "
              f"{ratios[3 * len(ratios) // 4]:.3f})", flush=True)
    for t in tables:
        same = checksum(src, t, pgmod.DATABASE)
        for key, url in dbs.items():
            db = f"q_{key[0]}_g{key[1]}_l{key[2]}"
            got = checksum(dst, t, db)
            if got != same:
                raise SystemExit(f"{db}.{t} differs from the source: {got} against {same}")


if __name__ == "__main__":
    main()
