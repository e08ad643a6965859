"""Runs the benchmarks: every bench/bench_*.py, or the ones named on the command line.

Each benchmark starts the private servers it needs, times quarry against the
tool a user would pick instead in the same run, and prints the ratios.
"""
import os
import runpy
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))
build = Path(os.environ.get("QUARRY_BUILD_DIR", HERE.parent / "build" / "release"))
sys.path.insert(0, str(build))

names = sys.argv[1:] or sorted(p.stem.removeprefix("bench_") for p in HERE.glob("bench_*.py"))
if not names:
    print("no benchmarks yet")
for name in names:
    print(f"== {name}", flush=True)
    runpy.run_path(str(HERE / f"bench_{name}.py"), run_name="__main__")
