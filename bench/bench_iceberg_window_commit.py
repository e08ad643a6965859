"""Change-capture window commits into Iceberg: 200 windows of 100 changed
rows each committed one after another by quarry's window commit
(bench/iceberg_window_commit.cpp: the table loaded, the rows encoded as a
Parquet data file, the data file, an equality-delete file of the keys and
the watermark committed in one snapshot), against pyiceberg's `upsert` of
the same 200 windows on `id`, through the same local REST catalog
(tests/support/iceberg_catalog.py: pyiceberg's SqlCatalog with its files in
the moto S3 peer), alternating, each run on a fresh table. Window w changes
ids w*50 .. w*50+99, so half of its rows replace rows of the window before.

Prints commits/s of each, the best of each and the ratio (quarry's over
pyiceberg's: above 1 means quarry is faster; goal >= 1.0: an upsert reads
and rewrites data files, a window commit writes two small files and
metadata), and the peak resident set of each process (goal for quarry:
below 64 MiB)."""
import os
import subprocess
import sys
from pathlib import Path

from support.iceberg_catalog import IcebergCatalogPeer
from support.s3 import REGION, S3Peer

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
PROGRAM = BUILD / "bench" / "bench_iceberg_window_commit"
WINDOWS = int(os.environ.get("BENCH_WINDOWS", "200"))
ROWS = int(os.environ.get("BENCH_WINDOW_ROWS", "100"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))
NS = "bench"

PYICEBERG = r"""
import sys, time, resource
import pyarrow as pa
from pyiceberg.catalog.rest import RestCatalog
uri, table, windows, rows, endpoint, key, secret, region = sys.argv[1:9]
windows, rows = int(windows), int(rows)
cat = RestCatalog("bench", uri=uri, **{"s3.endpoint": endpoint, "s3.access-key-id": key,
                  "s3.secret-access-key": secret, "s3.region": region})
t = cat.load_table(("bench", table))
schema = pa.schema([pa.field("id", pa.int64()), pa.field("s", pa.string())])
committed = 0
t0 = time.monotonic()
for w in range(windows):
    first = w * (rows // 2)
    ids = list(range(first, first + rows))
    df = pa.table({"id": ids, "s": [f"value-{i}-w{w}" for i in ids]}, schema=schema)
    t = cat.load_table(("bench", table))
    t.upsert(df, join_cols=["id"])
    committed += 1
seconds = time.monotonic() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"seconds={seconds:.3f} peak_rss_kib={peak} committed={committed}")
"""


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stderr[-2000:]}")
    fields = dict(kv.split("=") for kv in proc.stdout.split())
    if int(fields["committed"]) != WINDOWS:
        raise RuntimeError(f"{cmd[0]}: only {fields['committed']} of {WINDOWS} windows committed")
    return float(fields["seconds"]), int(fields["peak_rss_kib"])


def fresh_table(peer, name):
    from pyiceberg.schema import Schema
    from pyiceberg.types import LongType, NestedField, StringType

    schema = Schema(NestedField(1, "id", LongType(), required=False), NestedField(2, "s", StringType(), required=False),
                    identifier_field_ids=[])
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
        print(f"{WINDOWS} windows of {ROWS} changed rows per run on the local REST catalog at {peer.base}; "
              f"{ROUNDS} rounds, alternating")
        best = {}
        for r in range(ROUNDS):
            for tool in ("quarry", "pyiceberg"):
                table = fresh_table(peer, f"{tool}_{r}")
                if tool == "quarry":
                    cmd = [str(PROGRAM), peer.url(NS), table, str(WINDOWS), str(ROWS)]
                else:
                    cmd = [sys.executable, "-c", PYICEBERG, peer.base, table, str(WINDOWS), str(ROWS),
                           s3.endpoint, s3.key, s3.secret, REGION]
                seconds, peak = run(cmd)
                rate = WINDOWS / seconds
                print(f"  {tool:9s} round {r + 1}: {rate:6.1f} commits/s  peak rss {peak / 1024:.1f} MiB", flush=True)
                old = best.get(tool)
                best[tool] = (max(old[0], rate) if old else rate, max(old[1], peak) if old else peak)
        q, p = best["quarry"], best["pyiceberg"]
        print(f"best: quarry {q[0]:.1f} commits/s, pyiceberg {p[0]:.1f} commits/s")
        print(f"ratio quarry/pyiceberg: {q[0] / p[0]:.2f}   (goal >= 1.0)")
        print(f"peak rss: quarry {q[1] / 1024:.1f} MiB (goal < 64), pyiceberg {p[1] / 1024:.1f} MiB")
    finally:
        if peer is not None:
            peer.stop()
        s3.stop()


if __name__ == "__main__":
    main()
