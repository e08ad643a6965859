"""The BigQuery changelog append on the local BigQuery peer:
build/release/bench/bench_bq_cdc_changelog appends windows of 10,000 and
100,000 changes to one changelog table (engine time split into encode, load
and script) and loads the same rows as a plain NDJSON load job followed by
one INSERT ... SELECT, alternating BENCH_RUNS rounds (default 3), best of
each; then reads back 100,000 masked keys. It prints the times, the ratio of
the engine's window to the plain load (goal: at most 1.3x at 100,000), the
read-back's query count against ceil(script bytes / 262,144), and the peak
RSS.
"""
import math
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support.bqpeer import BqPeer  # noqa: E402

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
TIMEOUT = int(os.environ.get("BENCH_TIMEOUT", "900"))


def main() -> None:
    program = BUILD / "bench" / "bench_bq_cdc_changelog"
    if not program.exists():
        raise SystemExit(f"bench_bq_cdc_changelog not built under {BUILD}")
    peer = BqPeer().start()
    try:
        url = f"bigquery://{peer.project}/bench?credentials={peer.key_path}"
        try:
            out = subprocess.run([str(program), url, str(RUNS)], env={**os.environ, **peer.env()}, check=True,
                                 capture_output=True, text=True, timeout=TIMEOUT).stdout
        except subprocess.TimeoutExpired as e:
            # The peer runs the read-back's key lists slowly; what was printed stands.
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
    finally:
        peer.stop()
    cases: dict[tuple[str, str], dict[str, str]] = {}
    for line in out.splitlines():
        if not line.strip():
            continue
        if line.startswith("peak_rss_kib="):
            print(f"peak RSS: {int(line.split('=')[1]) / 1024:.1f} MiB")
            continue
        f = dict(kv.split("=") for kv in line.split())
        cases[(f["case"], f.get("events", f.get("keys")))] = f
    for events in ("10000", "100000"):
        e, p = cases[("engine", events)], cases[("plain", events)]
        print(f"{int(events):,} changes: engine {float(e['wall_ms']):,.1f} ms (encode {float(e['encode_ms']):,.1f}, "
              f"load {float(e['load_ms']):,.1f}, script {float(e['script_ms']):,.1f}); plain load "
              f"{float(p['wall_ms']):,.1f} ms (load {float(p['load_ms']):,.1f}, insert {float(p['insert_ms']):,.1f}); "
              f"ratio {float(e['wall_ms']) / float(p['wall_ms']):.2f}x (goal <= 1.3x at 100,000)", flush=True)
    r = cases[("readback", "100000")]
    need = math.ceil(int(r["script_bytes"]) / 262144)
    ran = cases.get(("readback_run", "100000"))
    took = f"{ran['found']} found in {float(ran['wall_ms']):,.1f} ms" if ran else "not run to its end in time"
    print(f"read-back of {int(r['keys']):,} keys: {r['queries']} queries (goal: at most ceil(script bytes / 262,144) "
          f"= {need}), at most {int(r['max_bytes']):,} bytes each; {took}")


if __name__ == "__main__":
    main()
