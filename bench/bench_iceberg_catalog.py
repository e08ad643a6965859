"""Iceberg catalog calls: 1,000 table loads and 200 property-only commits
through the engine's catalog client (IcebergConn, bench/iceberg_catalog.cpp)
against pyiceberg's RestCatalog doing the same, on the same local REST
catalog (tests/support/iceberg_catalog.py: pyiceberg's SqlCatalog with its
files in the moto S3 peer), alternating, each run on a fresh table.

Prints calls/s per kind and overall, the best of each (and the largest
memory growth), and the ratio (quarry's
over pyiceberg's: above 1 means quarry is faster). The catalog dominates the
time; the goal is that the client adds nothing of its own, such as a new
connection per call: a ratio of at least 1.0. Memory: quarry's resident set
grows by less than 1 MiB over the 1,200 calls (printed beside pyiceberg's)."""
import os
import subprocess
import sys
from pathlib import Path

from support.iceberg_catalog import IcebergCatalogPeer
from support.s3 import REGION, S3Peer

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
PROGRAM = BUILD / "bench" / "bench_iceberg_catalog"
LOADS = int(os.environ.get("BENCH_ICEBERG_LOADS", "1000"))
COMMITS = int(os.environ.get("BENCH_ICEBERG_COMMITS", "200"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))
NS = "bench"

PYICEBERG = r"""
import sys, time
from pathlib import Path
from pyiceberg.catalog.rest import RestCatalog
uri, table, loads, commits, endpoint, key, secret, region = sys.argv[1:9]
loads, commits = int(loads), int(commits)
def rss_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
cat = RestCatalog("bench", uri=uri, **{"s3.endpoint": endpoint, "s3.access-key-id": key,
                  "s3.secret-access-key": secret, "s3.region": region})
t = cat.load_table(("bench", table))
t.transaction().set_properties({"bench.n": "-1"}).commit_transaction()
rss0 = rss_kib()
t0 = time.monotonic()
for _ in range(loads):
    cat.load_table(("bench", table))
load_s = time.monotonic() - t0
t0 = time.monotonic()
for i in range(commits):
    t.transaction().set_properties({"bench.n": str(i)}).commit_transaction()
commit_s = time.monotonic() - t0
print(f"load_seconds={load_s:.3f} commit_seconds={commit_s:.3f} rss_growth_kib={rss_kib() - rss0} committed={commits}")
"""


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stderr[-2000:]}")
    fields = dict(kv.split("=") for kv in proc.stdout.split())
    if int(fields["committed"]) != COMMITS:
        raise RuntimeError(f"{cmd[0]}: only {fields['committed']} of {COMMITS} commits took")
    return float(fields["load_seconds"]), float(fields["commit_seconds"]), int(fields["rss_growth_kib"])


def fresh_table(peer, name):
    from pyiceberg.schema import Schema
    from pyiceberg.types import LongType, NestedField, StringType

    schema = Schema(NestedField(1, "id", LongType(), required=False), NestedField(2, "s", StringType(), required=False))
    peer.catalog.create_table((NS, name), schema)
    return name


def main():
    if not PROGRAM.exists():
        sys.exit(f"{PROGRAM} not built (scripts/build with the benchmarks)")
    s3 = S3Peer().start()
    peer = None
    try:
        peer = IcebergCatalogPeer(s3).start()
        peer.catalog.create_namespace(NS)
        print(f"{LOADS} loads and {COMMITS} commits per run on the local REST catalog at {peer.base}; "
              f"{ROUNDS} rounds, alternating")
        best = {}
        for r in range(ROUNDS):
            for tool in ("quarry", "pyiceberg"):
                table = fresh_table(peer, f"{tool}_{r}")
                if tool == "quarry":
                    cmd = [str(PROGRAM), peer.url(NS), table, str(LOADS), str(COMMITS)]
                else:
                    cmd = [sys.executable, "-c", PYICEBERG, peer.base, table, str(LOADS), str(COMMITS),
                           s3.endpoint, s3.key, s3.secret, REGION]
                load_s, commit_s, growth = run(cmd)
                rates = (LOADS / load_s, COMMITS / commit_s, (LOADS + COMMITS) / (load_s + commit_s))
                print(f"  {tool:9s} round {r + 1}: loads {rates[0]:7.1f}/s  commits {rates[1]:6.1f}/s  "
                      f"all {rates[2]:7.1f} calls/s  rss growth {growth} KiB", flush=True)
                old = best.get(tool)
                best[tool] = (tuple(max(a, b) for a, b in zip(old[0], rates)) if old else rates,
                              max(old[1], growth) if old else growth)
        q, p = best["quarry"], best["pyiceberg"]
        print(f"best: quarry {q[0][2]:.1f} calls/s, pyiceberg {p[0][2]:.1f} calls/s")
        print(f"ratio quarry/pyiceberg: loads {q[0][0] / p[0][0]:.2f}  commits {q[0][1] / p[0][1]:.2f}  "
              f"all {q[0][2] / p[0][2]:.2f}   (goal >= 1.0)")
        print(f"rss growth over {LOADS + COMMITS} calls: quarry {q[1]} KiB (goal < 1024), pyiceberg {p[1]} KiB")
    finally:
        if peer is not None:
            peer.stop()
        s3.stop()


if __name__ == "__main__":
    main()
