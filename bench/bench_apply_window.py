"""The fixed cost of a change-capture window on PostgreSQL: 100 members
(QUARRY_BENCH_MEMBERS) and empty windows (QUARRY_BENCH_WINDOWS, default 50),
once per apply lane count (QUARRY_BENCH_LANES, default "1,2,4"). Every window
still opens, applies and closes one unit per member, so this is what a window
costs before it carries any change.

Prints, per lane count, the units per second and the median latency of one
idle window (from its send to its published position). There is no peer: the
numbers guide the defaults of window sizing.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from repl_bench import on_private_server  # noqa: E402

MEMBERS = int(os.environ.get("QUARRY_BENCH_MEMBERS", "100"))
WINDOWS = int(os.environ.get("QUARRY_BENCH_WINDOWS", "50"))
LANES = [s.strip() for s in os.environ.get("QUARRY_BENCH_LANES", "1,2,4").split(",") if s.strip()]


def run(srv, program: Path) -> None:
    url = srv.url()
    print(f"window fixed cost: {MEMBERS} members, {WINDOWS} empty windows per run")
    for lanes in LANES:
        env = {**os.environ, "QUARRY_CDC_APPLY_LANES": lanes}
        out = subprocess.run([str(program), url, str(MEMBERS), str(WINDOWS)], env=env, check=True,
                             capture_output=True, text=True).stdout
        fields = dict(kv.split("=", 1) for kv in out.split())
        print(f"  lanes={fields['lanes']:>2}  units/s={float(fields['units_per_s']):9.0f}  "
              f"idle window={float(fields['idle_window_ms']):8.2f} ms  "
              f"(first window {float(fields['first_window_ms']):.2f} ms)")


if __name__ == "__main__":
    on_private_server("bench_apply_window", run)
