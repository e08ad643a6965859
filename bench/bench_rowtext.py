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
import tempfile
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


def instructions_per_row(binary: str) -> tuple[float, float] | None:
    """Instructions render_ch_rows_rb runs per row, and of them those of the
    zero fill of the output's growth (a string's resize, which callgrind
    counts a byte at a time), or None without valgrind."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        return None
    rows = 100_000
    with tempfile.TemporaryDirectory() as tmp:
        profile = Path(tmp) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}", "--toggle-collect=*render_ch_rows_rb*",
             binary, "0", str(rows), "1", "rb"],
            check=True, capture_output=True, text=True)
        table = subprocess.run(["callgrind_annotate", "--inclusive=no", str(profile)], check=True,
                               capture_output=True, text=True).stdout
    total = fill = 0
    for line in table.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)", line)
        if not m or "PROGRAM TOTALS" in m[2]:
            continue
        count = int(m[1].replace(",", ""))
        total += count
        if "memset" in m[2]:
            fill += count
    # One warm-up call and one round: the window twice.
    return total / (2 * rows), fill / (2 * rows)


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
              + (f"{ipr[0]:.0f} instructions/row (callgrind), {ipr[1]:.0f} of them the output's zero fill"
                 if ipr is not None else "instructions not counted: no valgrind"))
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
