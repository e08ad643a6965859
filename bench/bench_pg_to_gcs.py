"""PostgreSQL to Cloud Storage: quarry's replace of a mixed table into the
local Cloud Storage peer's discard mode (tests/support/gcs.py), as Parquet
and as gzip CSV, at 1, 4 and 8 lanes, against the pipelines a user would
write instead, run alternately in the same process tree:

(a) Parquet: psycopg `COPY … (FORMAT binary)` → pyarrow → `pq.write_table` →
    google-cloud-storage resumable upload of the file;
(c) CSV: `psql -c "COPY … TO STDOUT (FORMAT csv)" | gzip -1` into a file →
    the same upload.

Prints rows/s, MB/s of the table's binary COPY size, each process's peak
resident set beside quarry's memory model (`[plan] model_peak`), and the
ratios. Goals: quarry Parquet on one lane at least 1.0x (a); quarry CSV on one
lane at least 0.9x (c) (gzip is the shared cost).

Table: BENCH_ROWS rows (default 10 million).
"""
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import pg as pgmod
from support.certs import make_test_ca
from support.gcs import GcsPeer

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
LANES = (1, 4, 8)
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
TOKEN = "ya29.bench-token"

PG_COLS = ("(id bigint PRIMARY KEY, i4 integer, n numeric(18,4), f8 double precision, b boolean, t text, "
           "vc varchar(64), ts timestamp, tz timestamptz, d date)")
PG_FILL = ("SELECT g, g % 1000000, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, repeat(md5(g::text), 2), 'name ' || g, "
           "timestamp '2020-01-01' + g * interval '1 s', timestamptz '2020-01-01 00:00:00+00' + g * interval '1 ms', "
           "date '2020-01-01' + g % 3000 FROM generate_series(1, {rows}) g")

UPLOAD = r"""
from google.cloud import storage
from google.oauth2.credentials import Credentials
def upload(path, base, token, name):
    client = storage.Client(project="quarry-test", credentials=Credentials(token=token),
                            client_options={"api_endpoint": base})
    blob = client.bucket("quarry-test").blob(name, chunk_size=8 << 20)
    # Without a size the client always takes the resumable upload, as quarry does.
    with open(path, "rb") as f:
        blob.upload_from_file(f, checksum=None)
"""

PIPELINE_A = UPLOAD + r"""
import sys
import psycopg, pyarrow as pa, pyarrow.parquet as pq
dsn, base, token, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
schema = pa.schema([("id", pa.int64()), ("i4", pa.int32()), ("n", pa.decimal128(18, 4)), ("f8", pa.float64()),
                    ("b", pa.bool_()), ("t", pa.string()), ("vc", pa.string()), ("ts", pa.timestamp("us")),
                    ("tz", pa.timestamp("us", tz="UTC")), ("d", pa.date32())])
types = ["int8", "int4", "numeric", "float8", "bool", "text", "varchar", "timestamp", "timestamptz", "date"]
batches = []
with psycopg.connect(dsn) as conn, conn.cursor() as cur:
    with cur.copy("COPY mixed TO STDOUT (FORMAT BINARY)") as copy:
        copy.set_types(types)
        rows = []
        for row in copy.rows():
            rows.append(row)
            if len(rows) == 100000:
                batches.append(pa.record_batch([pa.array(c, t) for c, t in zip(zip(*rows), schema.types)], schema))
                rows = []
        if rows:
            batches.append(pa.record_batch([pa.array(c, t) for c, t in zip(zip(*rows), schema.types)], schema))
pq.write_table(pa.Table.from_batches(batches, schema), out, compression="zstd")
upload(out, base, token, "bench/mixed/a.parquet")
"""

PIPELINE_C = UPLOAD + r"""
import sys, subprocess
dsn, base, token, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
subprocess.run(["bash", "-c", 'psql "$0" -qc "COPY mixed TO STDOUT (FORMAT csv)" | gzip -1 > "$1"', dsn, out],
               check=True)
upload(out, base, token, "bench/mixed.csv.gz")
"""


def timed(args, env=None):
    t0 = time.monotonic()
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
    _secs, peak = wait_all([proc])
    err = proc.stderr.read().decode()
    if proc.returncode != 0:
        raise RuntimeError(f"{args[:3]} failed: {err[-2000:]}")
    return time.monotonic() - t0, peak, err


def quarry(src, dst, lanes, env):
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"r = _quarry.transfer({src!r}, {dst!r}, 'mixed', parallel={lanes}); assert r[0] == {ROWS}, r")
    secs, peak, err = timed([sys.executable, "-c", script], {**env, "QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1"})
    model = re.findall(r"model_peak=(\d+)MiB", err)
    return secs, peak, int(model[-1]) if model else None


def main():
    tmp = Path(tempfile.mkdtemp(prefix="quarry-bench-gcs-"))
    srv = pgmod.start(make_test_ca(tmp / "ca"))
    peer = GcsPeer(discard=True).start()
    peer.oauth.issued.append(TOKEN)
    env = peer.env()
    try:
        src = srv.url(sslmode="disable")
        srv.execute("DROP TABLE IF EXISTS mixed")
        srv.execute(f"CREATE TABLE mixed {PG_COLS}")
        srv.execute("INSERT INTO mixed " + PG_FILL.format(rows=ROWS))
        srv.execute("VACUUM ANALYZE mixed")
        size = int(subprocess.run(["bash", "-c", f"psql '{src}' -qc 'COPY mixed TO STDOUT (FORMAT binary)' | wc -c"],
                                  capture_output=True, check=True, text=True).stdout)
        mb = size / 1e6
        print(f"rows={ROWS} binary COPY size={mb:.1f} MB, into the discarding Cloud Storage peer")
        print(f"{'run':<36} {'seconds':>8} {'rows/s':>10} {'MB/s':>8} {'peak MiB':>9} {'model':>6} {'ratio':>6}")
        # Alternating: each pipeline, then quarry at 1, 4 and 8 lanes in the same format.
        for fmt, name, pipeline, goal in (("parquet", "(a) psycopg+pyarrow+gcs upload", PIPELINE_A, 1.0),
                                          ("csv", "(c) psql csv | gzip -1 + gcs upload", PIPELINE_C, 0.9)):
            out = tmp / ("a.parquet" if fmt == "parquet" else "c.csv.gz")
            base_secs, peak, _ = timed([sys.executable, "-c", pipeline, src, peer.base, TOKEN, str(out)], env)
            print(f"{name:<36} {base_secs:>8.2f} {ROWS / base_secs:>10.0f} {mb / base_secs:>8.1f} {peak:>9.1f}",
                  flush=True)
            for lanes in LANES:
                secs, peak, model = quarry(src, peer.url("bench/", format=fmt), lanes, env)
                ratio = base_secs / secs
                mark = f" (goal >= {goal}: {'met' if ratio >= goal else 'NOT met'})" if lanes == 1 else ""
                label = f"quarry {fmt} {lanes} lane{'s' if lanes > 1 else ''}"
                print(f"{label:<36} {secs:>8.2f} {ROWS / secs:>10.0f} {mb / secs:>8.1f} {peak:>9.1f} "
                      f"{(str(model) if model is not None else ''):>6} {ratio:>6.2f}{mark}", flush=True)
    finally:
        peer.stop()
        srv.stop()


if __name__ == "__main__":
    main()
