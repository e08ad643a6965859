"""Per-key collapsing, timed alone: build/release/bench/bench_collapse folds
QUARRY_BENCH_ROWS synthetic changes per window (updates of distinct keys,
mixed inserts, deletes and updates, updates of two-part keys) and prints the
best thread CPU time of its repeats. It then fills the unchanged-TOAST cells
of a changelog window of as many entries (every tenth a masked update) and
copies every cell of the same list into new buffers, the floor of any filling,
printing both with their allocations and the ratio. With QUARRY_BENCH_BASELINE_DIR naming an
earlier build folder, its bench_collapse runs in turn with this one, three
rounds each, and the ratio of their best CPU times is printed per case.
"""
from __future__ import annotations

import subprocess

from repl_bench import BUILD, ROWS, baseline_program


ALLOCS: dict[str, str] = {}


def best(program, rounds: int) -> dict[str, float]:
    out: dict[str, float] = {}
    for _ in range(rounds):
        text = subprocess.run([str(program), str(ROWS), "3"], check=True, capture_output=True, text=True).stdout
        for line in text.split("\n"):
            if not line:
                continue
            fields = dict(kv.split("=") for kv in line.split())
            out[fields["case"]] = min(out.get(fields["case"], float("inf")), float(fields["cpu_ms"]))
            if "allocs" in fields:
                ALLOCS[fields["case"]] = f"{int(fields['allocs']):,} allocations, {int(fields['bytes']):,} bytes"
    return out


def main() -> None:
    program = BUILD / "bench" / "bench_collapse"
    if not program.exists():
        raise SystemExit(f"bench_collapse not built under {BUILD}")
    baseline = baseline_program("bench_collapse")
    now: dict[str, float] = {}
    before: dict[str, float] = {}
    for _ in range(3):
        for case, ms in best(program, 1).items():
            now[case] = min(now.get(case, float("inf")), ms)
        if baseline:
            for case, ms in best(baseline, 1).items():
                before[case] = min(before.get(case, float("inf")), ms)
    for case, ms in now.items():
        line = f"{case}: {ROWS:,} rows, {ms:,.1f} ms CPU"
        if case in ALLOCS:
            line += f", {ALLOCS[case]}"
        if case in before:
            line += f"; baseline {before[case]:,.1f} ms, baseline/quarry {before[case] / ms:.2f}x"
        print(line, flush=True)
    if "resolve_masked" in now and "copy_floor" in now:
        print(f"resolve_masked/copy_floor CPU: {now['resolve_masked'] / now['copy_floor']:.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    main()
