"""The watermark an append derives from an Iceberg table's data files: a
table of 1,000 data files (made by pyiceberg appends on the local REST
catalog, its files in the moto S3 peer, reached through the S3 fault proxy
whose log counts the requests) with no stored state, against pyiceberg
scanning the cursor column and taking its maximum; alternating.

quarry's side is an append from a private PostgreSQL table whose rows all
lie at or below that maximum, so the run is the bootstrap (the manifest
list, the manifests, one ranged read of each file's footer), the preparation
and a commit of nothing; it runs in a process of its own, whose resident-set
growth is printed. Prints the seconds of each side, the ratio (pyiceberg's
time over quarry's: above 1 means quarry is faster), the data-file GETs per
file (goal: 1 or 2, no data page) and the growth (goal: under 16 MiB).
BENCH_FILES sets the file count, BENCH_ROUNDS the rounds."""
import os
import subprocess
import sys
import time
from pathlib import Path

import io

import pyarrow as pa
import pyarrow.parquet as pq

from support.iceberg_catalog import IcebergCatalogPeer
from support.s3 import BUCKET, S3Peer

FILES = int(os.environ.get("BENCH_FILES", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
ROWS_PER_FILE = 100
NS = "bench_boot"
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))

QUARRY = r"""
import sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import _quarry
def rss_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
rss0 = rss_kib()
t0 = time.monotonic()
rows = _quarry.transfer(sys.argv[2], sys.argv[3], "boot", mode="append")[0]
print(f"seconds={time.monotonic() - t0:.3f} rss_growth_kib={rss_kib() - rss0} rows={rows}")
"""


def main():
    import tempfile

    from support.certs import make_test_ca
    from support.pg import start

    ca_dir = tempfile.TemporaryDirectory(prefix="quarry-bench-ca-")
    pg = start(make_test_ca(Path(ca_dir.name) / "ca"))
    s3 = S3Peer().start()
    peer = None
    try:
        peer = IcebergCatalogPeer(s3).start()
        peer.catalog.create_namespace_if_not_exists(NS)
        schema = pa.schema([("id", pa.int64()), ("v", pa.string())])
        table = peer.catalog.create_table((NS, "boot"), schema=schema)
        t0 = time.monotonic()
        client = s3.client()
        paths = []
        for f in range(FILES):
            ids = list(range(f * ROWS_PER_FILE + 1, (f + 1) * ROWS_PER_FILE + 1))
            out = io.BytesIO()
            pq.write_table(pa.table({"id": ids, "v": [f"v{i}" for i in ids]}, schema=schema), out)
            key = f"iceberg-wh/{NS}/boot/data/bench-{f:05d}.parquet"
            client.put_object(Bucket=BUCKET, Key=key, Body=out.getvalue())
            paths.append(f"s3://{BUCKET}/{key}")
        table.add_files(paths)
        top = FILES * ROWS_PER_FILE
        print(f"made {FILES} data files in {time.monotonic() - t0:.1f}s")
        pg.execute("CREATE TABLE boot (id bigint PRIMARY KEY, v text)")
        pg.execute(f"INSERT INTO boot SELECT g, 'v' || g FROM generate_series({top - 999}, {top}) g")
        url = peer.url(NS, endpoint=s3.proxy)
        env = {**os.environ, "QUARRY_PROGRESS": "0"}
        best_q = best_p = float("inf")
        growth = gets = 0
        for _ in range(ROUNDS):
            s3.reset()
            out = subprocess.run([sys.executable, "-c", QUARRY, str(BUILD.resolve()), pg.url(), url],
                                 capture_output=True, text=True, env=env)
            if out.returncode != 0:
                raise RuntimeError(out.stderr[-2000:])
            fields = dict(kv.split("=") for kv in out.stdout.split())
            assert fields["rows"] == "0", fields
            best_q = min(best_q, float(fields["seconds"]))
            growth = max(growth, int(fields["rss_growth_kib"]))
            gets = sum(1 for m, p in s3.log() if m == "GET" and "/data/" in p)

            t0 = time.monotonic()
            scanned = peer.catalog.load_table((NS, "boot")).scan(selected_fields=("id",)).to_arrow()
            assert pa.compute.max(scanned.column("id")).as_py() == top
            best_p = min(best_p, time.monotonic() - t0)
        print(f"quarry bootstrap: {best_q:.3f}s  pyiceberg scan+max: {best_p:.3f}s  ratio {best_p / best_q:.2f}x")
        print(f"data-file GETs per file: {gets / FILES:.2f}  quarry resident-set growth: {growth / 1024:.1f} MiB")
    finally:
        if peer is not None:
            peer.stop()
        s3.stop()
        pg.stop()
        ca_dir.cleanup()


if __name__ == "__main__":
    main()
