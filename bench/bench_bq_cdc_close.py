"""The close of a BigQuery change-capture unit, on the local BigQuery peer:
build/release/bench/bench_bq_cdc_close closes units of 1, 20 and 200 member
tables (one MERGE-sized statement and one state row each) as fenced scripts
packed at 262,144 bytes, and does the same work as one script job per
statement (the naive form), alternating BENCH_RUNS rounds (default 3). It
prints script jobs, script bytes and the best wall time of each form, the
scripts that whole groups need at the limit beside the fenced count, the
ratios of jobs and of time, and the program's peak RSS.
"""
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support.bqpeer import BqPeer  # noqa: E402

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))


def main() -> None:
    program = BUILD / "bench" / "bench_bq_cdc_close"
    if not program.exists():
        raise SystemExit(f"bench_bq_cdc_close not built under {BUILD}")
    peer = BqPeer().start()
    try:
        url = f"bigquery://{peer.project}/bench?credentials={peer.key_path}"
        out = subprocess.run([str(program), url, str(RUNS)], env={**os.environ, **peer.env()}, check=True,
                             capture_output=True, text=True).stdout
    finally:
        peer.stop()
    cases: dict[tuple[str, int], dict[str, str]] = {}
    for line in out.splitlines():
        if line.startswith("peak_rss_kib="):
            print(f"peak RSS: {int(line.split('=')[1]) / 1024:.1f} MiB (goal < 128 MiB)")
            continue
        f = dict(kv.split("=") for kv in line.split())
        cases[(f["case"], int(f["tables"]))] = f
    for tables in sorted({t for _, t in cases}):
        fenced, naive = cases[("fenced", tables)], cases[("naive", tables)]
        print(f"{tables} table(s): fenced {fenced['jobs']} script job(s) (whole groups need {fenced['groups_need']}), "
              f"{int(fenced['bytes']):,} bytes, {float(fenced['wall_ms']):,.1f} ms; "
              f"naive {naive['jobs']} jobs, {float(naive['wall_ms']):,.1f} ms; "
              f"jobs {int(fenced['jobs']) / int(naive['jobs']):.3f}x, "
              f"time {float(fenced['wall_ms']) / float(naive['wall_ms']):.2f}x (goal <= 0.2x at 200)", flush=True)


if __name__ == "__main__":
    main()
