"""PostgreSQL to S3: quarry's replace of a mixed table into the discarding S3
stub (tests/support/s3.py) at 1, 4 and 8 lanes, against the two pipelines a
user would write instead, run alternately in the same process tree:

(a) psycopg `COPY … (FORMAT binary)` → pyarrow → `pq.write_table` → boto3
    multipart upload of the file;
(b) `psql COPY … CSV` into a file → DuckDB `COPY … TO 'x.parquet'` → boto3
    upload of the file.

Prints rows/s, MB/s of the table's binary COPY size, each process's peak
resident set beside quarry's memory model (`[plan] model_peak`, the row
groups and an 8 MiB part per lane), and the ratios. One extra run into moto
(signature checking on) reads the objects back with pyarrow and compares
their total size with pyarrow's own file of the same rows.

Goals: quarry on one lane at least 1.0x pipeline (a); peak RSS within the
model plus 64 MiB; output size within 1.1x pyarrow's.

Table: BENCH_ROWS rows (default 10 million).
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from mixed_table import COPY_TO_PARQUET, create, timed
from support import pg as pgmod
from support.certs import make_test_ca
from support.fixtures_s3 import keys, read_parts, s3_url
from support.s3 import S3Peer, S3Stub

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
LANES = (1, 4, 8)
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))

UPLOAD = r"""
import boto3
from botocore.config import Config
from boto3.s3.transfer import TransferConfig
def upload(path, endpoint, key):
    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="AKIDBENCH",
                          aws_secret_access_key="bench", config=Config(s3={"addressing_style": "path"}))
    client.upload_file(path, "bench-bkt", key,
                       Config=TransferConfig(multipart_threshold=8 << 20, multipart_chunksize=8 << 20))
"""

PIPELINE_A = UPLOAD + COPY_TO_PARQUET + r"""
import sys
dsn, endpoint, out = sys.argv[1], sys.argv[2], sys.argv[3]
copy_to_parquet(dsn, out)
upload(out, endpoint, "bench/mixed/a.parquet")
"""

PIPELINE_B = UPLOAD + r"""
import sys, subprocess
import duckdb
dsn, endpoint, csv, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
with open(csv, "wb") as f:
    subprocess.run(["psql", dsn, "-qc", "COPY mixed TO STDOUT (FORMAT csv)"], stdout=f, check=True)
duckdb.sql(f"COPY (SELECT * FROM read_csv('{csv}', header=false)) TO '{out}' (FORMAT parquet, COMPRESSION zstd)")
upload(out, endpoint, "bench/mixed/b.parquet")
"""


def quarry(src, dst, lanes):
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"r = _quarry.transfer({src!r}, {dst!r}, 'mixed', parallel={lanes}); assert r[0] == {ROWS}, r")
    secs, peak, err = timed([sys.executable, "-c", script], {"QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1"})
    model = re.findall(r"model_peak=(\d+)MiB", err)
    return secs, peak, int(model[-1]) if model else None


def main():
    tmp = Path(tempfile.mkdtemp(prefix="quarry-bench-s3-"))
    srv = pgmod.start(make_test_ca(tmp / "ca"))
    stub = S3Stub(workers=4).start()
    moto = S3Peer().start()
    try:
        src = srv.url(sslmode="disable")
        mb = create(srv, ROWS)
        dst = f"s3://bench-bkt/bench?endpoint={stub.endpoint}&access_key_id=AKIDBENCH&secret_access_key=bench"
        print(f"rows={ROWS} binary COPY size={mb:.1f} MB")
        print(f"{'run':<26} {'seconds':>8} {'rows/s':>10} {'MB/s':>8} {'peak MiB':>9} {'model+64':>9} {'vs (a)':>7}")
        a_file, b_file, csv = tmp / "a.parquet", tmp / "b.parquet", tmp / "mixed.csv"
        a_secs = None
        # Alternating: (a), quarry 1 lane, (b), quarry 4 lanes, quarry 8 lanes.
        plan = [("(a) psycopg+pyarrow+boto3", None), ("quarry", 1), ("(b) psql csv+duckdb+boto3", None),
                ("quarry", 4), ("quarry", 8)]
        for name, lanes in plan:
            model = None
            if name.startswith("(a)"):
                secs, peak, _ = timed([sys.executable, "-c", PIPELINE_A, src, stub.endpoint, str(a_file)])
                a_secs = secs
            elif name.startswith("(b)"):
                secs, peak, _ = timed([sys.executable, "-c", PIPELINE_B, src, stub.endpoint, str(csv), str(b_file)])
            else:
                secs, peak, model = quarry(src, dst, lanes)
                name = f"quarry {lanes} lane{'s' if lanes > 1 else ''}"
            ratio = f"{a_secs / secs:.2f}" if a_secs and not name.startswith("(a)") else ""
            print(f"{name:<26} {secs:>8.2f} {ROWS / secs:>10.0f} {mb / secs:>8.1f} {peak:>9.1f} "
                  f"{(str(model + 64) if model is not None else ''):>9} {ratio:>7}", flush=True)

        # The same files into moto, read back and measured.
        script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
                  f"print(_quarry.transfer({src!r}, {s3_url(moto, 'bench')!r}, 'mixed', parallel=1)[0])")
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                             env={**os.environ, "QUARRY_PROGRESS": "0"}).stdout.strip()
        table = read_parts(moto, "bench/mixed/")
        client = moto.client()
        ours = sum(client.head_object(Bucket="quarry-bkt", Key=k)["ContentLength"] for k in keys(moto, "bench/mixed/"))
        theirs = a_file.stat().st_size
        print(f"moto check: quarry moved {out} rows, pyarrow read {table.num_rows} rows, "
              f"sum(id)={sum(table.column('id').to_pylist())}")
        print(f"output size: quarry {ours / 1e6:.1f} MB, pyarrow {theirs / 1e6:.1f} MB, ratio {ours / theirs:.2f}")
    finally:
        moto.stop()
        stub.stop()
        srv.stop()


if __name__ == "__main__":
    main()
