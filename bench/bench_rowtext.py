"""The change-apply value escapers (copy_escape for PostgreSQL COPY lines,
render_my_value for MySQL LOAD DATA lines) in GB/s on text with sparse and
with dense special bytes, next to a plain byte loop and memcpy in the same run;
then a window of row images rendered for ClickHouse (render_ch_rows_rb,
render_ch_row_rb, render_ch_row) against render_copy_row and memcpy, with
allocations per row, each case the median and best of several rounds.

Then the instructions per row of render_ch_rows_rb, counted by callgrind
(the machine's counters are often out of reach on shared hosts). With
QUARRY_BENCH_BASELINE naming another build's bench_rowtext, the two binaries
render the window alternately, QUARRY_BENCH_PAIRS times each, and the ratios
and instruction counts of both are printed side by side.
"""
import os
import re
import shutil
import statistics
import subprocess
from pathlib import Path

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
ROWS = 1_000_000
ROUNDS = 5
LINE = re.compile(r"render_ch_rows_rb ([\d.]+) Mrows/s.*?\(([\d.]+)x memcpy of its output, median of \d+; best ([\d.]+)x")


def window(binary: str) -> tuple[float, float, float]:
    """Mrows/s, median and best ratio to memcpy of one run of the window alone."""
    out = subprocess.run([binary, "0", str(ROWS), str(ROUNDS), "rb"], check=True, capture_output=True, text=True)
    m = LINE.search(out.stdout)
    if not m:
        raise SystemExit(f"no window line from {binary}:\n{out.stdout}")
    return float(m[1]), float(m[2]), float(m[3])


def instructions_per_row(binary: str) -> float | None:
    """Instructions render_ch_rows_rb runs per row, or None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    rows = 100_000
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--toggle-collect=*render_ch_rows_rb*",
         binary, "0", str(rows), "1", "rb"],
        check=True, capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", out.stderr)
    # One warm-up call and one round: the window twice.
    return int(m[1]) / (2 * rows) if m else None


def main() -> None:
    binary = BUILD / "bench" / "bench_rowtext"
    if not binary.exists():
        raise SystemExit(f"bench_rowtext not built under {BUILD}")
    subprocess.run([str(binary), os.environ.get("QUARRY_BENCH_MB", "256"), str(ROWS), str(ROUNDS)], check=True)
    baseline = os.environ.get("QUARRY_BENCH_BASELINE")
    builds = {"this build": str(binary)}
    if baseline:
        builds = {"baseline": baseline, **builds}
    for name, path in builds.items():
        ipr = instructions_per_row(path)
        print(f"{name}: render_ch_rows_rb "
              + (f"{ipr:.0f} instructions/row (callgrind)" if ipr is not None else "instructions not counted: no valgrind"))
    if not baseline:
        return
    runs: dict[str, list[tuple[float, float, float]]] = {name: [] for name in builds}
    for _ in range(int(os.environ.get("QUARRY_BENCH_PAIRS", "5"))):
        for name, path in builds.items():
            runs[name].append(window(path))
    for name, got in runs.items():
        medians = [r[1] for r in got]
        print(f"{name}: {statistics.median(r[0] for r in got):.2f} Mrows/s, {statistics.median(medians):.2f}x memcpy "
              f"(median of {len(got)} runs' medians), best {max(r[2] for r in got):.2f}x")
    old = statistics.median(r[0] for r in runs["baseline"])
    new = statistics.median(r[0] for r in runs["this build"])
    print(f"this build renders the window at {new / old:.2f}x the baseline's rate")


if __name__ == "__main__":
    main()
