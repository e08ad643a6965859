"""PostgreSQL to Iceberg: quarry's replace of a mixed table into the local
Iceberg REST catalog peer (tests/support/iceberg_catalog.py), its files in
the moto S3 peer, at 1, 4 and 8 lanes, and one merge on 4 lanes (every row,
with its equality deletes), against what a user would write instead, run
alternately in the same process tree:

(a) psycopg `COPY … (FORMAT binary)` → pyarrow → pyiceberg `append` through
    pyiceberg's RestCatalog on the same peer;
(b) pyiceberg `append` alone of the same Arrow table, already in memory (the
    child reads it first, untimed; its peak resident set holds it).

Every run pays moto's writes (about 100 MB/s here); bench_pg_to_s3 shows
the encoder-bound rate into the discarding S3 stub. Prints rows/s, MB/s of
the table's binary COPY size, each process's peak resident set beside
quarry's memory model (`[plan] model_peak`: 11 MiB a lane, 21 MiB a lane in
merge, which also writes the key's delete files) and the ratios (the
baseline's seconds over quarry's). Goal: quarry on one lane at least 1.0x (a).

Table: BENCH_ROWS rows (default 10 million).
"""
import os
import sys
import tempfile
from pathlib import Path

from mixed_table import COPY_TO_ARROW, create, quarry, timed
from support import pg as pgmod
from support.certs import make_test_ca
from support.iceberg_catalog import IcebergCatalogPeer
from support.s3 import REGION, S3Peer

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
LANES = (1, 4, 8)
NS = "bench"

APPEND = r"""
from pyiceberg.catalog.rest import RestCatalog
def append(table, base, key, secret, endpoint, region, name):
    catalog = RestCatalog("bench", uri=base, **{"s3.endpoint": endpoint, "s3.access-key-id": key,
                                                "s3.secret-access-key": secret, "s3.region": region})
    catalog.create_namespace_if_not_exists("bench")
    catalog.create_table_if_not_exists(("bench", name), schema=table.schema).append(table)
"""

PIPELINE_A = COPY_TO_ARROW + APPEND + r"""
import sys
append(copy_to_arrow(sys.argv[1]), *sys.argv[2:])
"""

PIPELINE_B = COPY_TO_ARROW + APPEND + r"""
import sys, time
table = copy_to_arrow(sys.argv[1])
t0 = time.monotonic()
append(table, *sys.argv[2:])
print(f"append_seconds={time.monotonic() - t0}", file=sys.stderr)
"""


def main():
    tmp = tempfile.TemporaryDirectory(prefix="quarry-bench-iceberg-")
    srv = pgmod.start(make_test_ca(Path(tmp.name) / "ca"))
    s3 = S3Peer().start()
    peer = None
    try:
        peer = IcebergCatalogPeer(s3).start()
        src = srv.url(sslmode="disable")
        mb = create(srv, ROWS)
        dst = peer.url(NS)
        peer_args = [peer.base, s3.key, s3.secret, s3.endpoint, REGION]
        print(f"rows={ROWS} binary COPY size={mb:.1f} MB, into the Iceberg catalog peer on moto")
        a_secs = b_secs = None
        results = []
        # Alternating: (a), quarry 1 lane, (b), quarry 4 and 8 lanes, quarry merge on 4 lanes.
        plan = [("a", None, "replace"), ("quarry", 1, "replace"), ("b", None, "replace"),
                ("quarry", 4, "replace"), ("quarry", 8, "replace"), ("quarry", 4, "merge")]
        for name, lanes, mode in plan:
            model = None
            if name == "a":
                label = "(a) psycopg+pyarrow+pyiceberg"
                secs, peak, _ = timed([sys.executable, "-c", PIPELINE_A, src, *peer_args, "by_pyiceberg_a"],
                                      check=True)
                a_secs = secs
            elif name == "b":
                label = "(b) pyiceberg append (in memory)"
                _, peak, err = timed([sys.executable, "-c", PIPELINE_B, src, *peer_args, "by_pyiceberg_b"],
                                     check=True)
                secs = b_secs = float(err.rsplit("append_seconds=", 1)[1].split()[0])
            else:
                label = f"quarry {mode} {lanes} lane{'s' if lanes > 1 else ''}"
                target = dst
                if mode == "merge":
                    # Into a table of its own holding one row below every source key (untimed), so
                    # the merge moves every row and writes each lane's equality-delete file.
                    target = peer.url(NS + "_merge")
                    srv.execute("DROP SCHEMA IF EXISTS seed CASCADE")
                    srv.execute("CREATE SCHEMA seed")
                    srv.execute("CREATE TABLE seed.mixed (LIKE public.mixed INCLUDING ALL)")
                    srv.execute("INSERT INTO seed.mixed "
                                "SELECT 0, i4, n, f8, b, t, vc, ts, tz, d FROM mixed WHERE id = 1")
                    quarry(src, target, 1, table="seed.mixed")
                secs, peak, model = quarry(src, target, ROWS, mode=mode, parallel=lanes)
            print(f"  done: {label}: {secs:.2f}s, {ROWS / secs:.0f} rows/s, peak {peak:.1f} MiB, model {model} MiB",
                  flush=True)
            results.append((name, label, lanes, mode, secs, peak, model))

        print(f"{'run':<34} {'seconds':>8} {'rows/s':>10} {'MB/s':>8} {'peak MiB':>9} {'model':>6} "
              f"{'model/lane':>10} {'vs (a)':>7} {'vs (b)':>7}")
        for name, label, lanes, mode, secs, peak, model in results:
            quarry_run = name == "quarry"
            vs_a = f"{a_secs / secs:.2f}" if quarry_run else ""
            vs_b = f"{b_secs / secs:.2f}" if quarry_run else ""
            per_lane = f"{model / lanes:.1f}" if model is not None else ""
            print(f"{label:<34} {secs:>8.2f} {ROWS / secs:>10.0f} {mb / secs:>8.1f} {peak:>9.1f} "
                  f"{(str(model) if model is not None else ''):>6} {per_lane:>10} {vs_a:>7} {vs_b:>7}")
            if quarry_run and lanes == 1 and mode == "replace":
                print(f"  goal: one lane at least 1.0x (a): {'met' if a_secs / secs >= 1.0 else 'NOT met'}")

        # What landed: each table's row count by pyiceberg's own reading of its snapshot.
        for ns, table in ((NS, "mixed"), (NS, "by_pyiceberg_a"), (NS, "by_pyiceberg_b"), (NS + "_merge", "mixed")):
            snap = peer.catalog.load_table((ns, table)).current_snapshot()
            print(f"{ns}.{table}: snapshot {snap.summary.operation.value}, added-records "
                  f"{snap.summary.get('added-records')}, added-equality-deletes "
                  f"{snap.summary.get('added-equality-deletes')}")
    finally:
        if peer is not None:
            peer.stop()
        s3.stop()
        srv.stop()
        tmp.cleanup()


if __name__ == "__main__":
    main()
