"""One Iceberg lane against the pipeline a user would write, in the same run,
alternating: a binary COPY stream of a mixed-type table (about
QUARRY_BENCH_BYTES, default 2 GB) from the private PostgreSQL server,

  quarry: the lane (bench/iceberg_lane.cpp: the Parquet encoder with field
          ids, parts of at least 8 MiB uploaded while the file grows) reading
          the stream as a pipe would hand it over;
  (a)     psycopg binary COPY -> pyarrow record batches -> pq.write_table
          (zstd) into memory -> boto3 multipart upload;
  (b)     pq.write_table (zstd) + boto3 upload of the same rows already in
          memory as an Arrow table: the encoder's ceiling, reported only;

all into the discarding S3 stub (tests/support/s3.py). Prints MB/s of the
binary COPY stream, the ratios quarry/(a) (goal: at least 1.0) and
quarry/(b), and the lane's peak resident set beside its memory model
(kFileModel: 11 MiB fixed and three 24 MiB row groups, plus the pipe's
4 MiB chunks; kIcebergMergeModel: 21 MiB fixed, in merge).
"""
from __future__ import annotations

import io
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import boto3
import pyarrow as pa
import pyarrow.parquet as pq
from botocore.config import Config

from proc_stats import vm_hwm
from support import pg as pgmod
from support.certs import make_test_ca
from support.fixtures_parquet import copy_out
from support.s3 import S3Stub

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
PROGRAM = BUILD / "bench" / "bench_iceberg_lane"
TARGET = int(os.environ.get("QUARRY_BENCH_BYTES", str(2_000_000_000)))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))
MIB = 1 << 20
# Bytes of binary COPY per generated row of QUERY, measured.
ROW_BYTES = 124

QUERY = """
SELECT g::int8 AS id, (g * 7919 % 1000)::int4 AS qty, (g * 0.37 % 1000)::float8 AS price,
       (g * 1.13 % 100000)::numeric(12,2) AS amount, g % 3 = 0 AS flag,
       timestamptz '2020-01-01 00:00:00+00' + g * interval '17 second' AS created_at,
       date '2020-01-01' + (g % 1500)::int4 AS day,
       (ARRAY['books','music','garden','toys','food','tools'])[1 + g % 6] AS category,
       'customer ' || (g * 104729 % 1000003)::text AS name,
       md5(g::text)::uuid AS ref
FROM generate_series(1::int8, {rows}::int8) g
"""

USER_PIPELINE = r"""
import io, resource, sys, time
import boto3, psycopg
import pyarrow as pa, pyarrow.parquet as pq
from botocore.config import Config
from boto3.s3.transfer import TransferConfig
dsn, query, endpoint = sys.argv[1], sys.argv[2], sys.argv[3]
schema = pa.schema([("id", pa.int64()), ("qty", pa.int32()), ("price", pa.float64()),
                    ("amount", pa.decimal128(12, 2)), ("flag", pa.bool_()),
                    ("created_at", pa.timestamp("us", tz="UTC")), ("day", pa.date32()),
                    ("category", pa.string()), ("name", pa.string()), ("ref", pa.string())])
types = ["int8", "int4", "float8", "numeric", "bool", "timestamptz", "date", "text", "text", "uuid"]
client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="AKIDBENCH",
                      aws_secret_access_key="bench", config=Config(s3={"addressing_style": "path"}))
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
t0, c0 = time.monotonic(), cpu()
out = io.BytesIO()
with psycopg.connect(dsn) as conn, conn.cursor() as cur:
    with pq.ParquetWriter(out, schema, compression="zstd") as writer:
        with cur.copy(f"COPY ({query}) TO STDOUT (FORMAT BINARY)") as copy:
            copy.set_types(types)
            batch = []
            for row in copy.rows():
                batch.append(row)
                if len(batch) == 100000:
                    cols = list(zip(*batch))
                    cols[9] = [str(u) for u in cols[9]]
                    writer.write_batch(pa.record_batch([pa.array(c, t) for c, t in zip(cols, schema.types)], schema))
                    batch = []
            if batch:
                cols = list(zip(*batch))
                cols[9] = [str(u) for u in cols[9]]
                writer.write_batch(pa.record_batch([pa.array(c, t) for c, t in zip(cols, schema.types)], schema))
out.seek(0)
client.upload_fileobj(out, "bench-bkt", "wh/t/data/user-00000.parquet",
                      Config=TransferConfig(multipart_threshold=8 << 20, multipart_chunksize=8 << 20))
print(f"seconds={time.monotonic() - t0:.3f} cpu={cpu() - c0:.3f} "
      f"maxrss_kib={resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
"""


def run(cmd) -> dict:
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, vm_hwm(proc.pid))
        time.sleep(0.01)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {err.decode()[-2000:]}")
    fields = {k: float(v) for k, v in (kv.split("=") for kv in out.decode().split())}
    fields["rss_mib"] = max(peak, fields["maxrss_kib"]) / 1024
    return fields


def ceiling(table: pa.Table, endpoint: str) -> float:
    """(b): write_table plus upload of rows already in memory; seconds."""
    from boto3.s3.transfer import TransferConfig

    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="AKIDBENCH",
                          aws_secret_access_key="bench", config=Config(s3={"addressing_style": "path"}))
    t0 = time.monotonic()
    out = io.BytesIO()
    pq.write_table(table, out, compression="zstd")
    out.seek(0)
    client.upload_fileobj(out, "bench-bkt", "wh/t/data/ceiling-00000.parquet",
                          Config=TransferConfig(multipart_threshold=8 << 20, multipart_chunksize=8 << 20))
    return time.monotonic() - t0


def main() -> None:
    if not PROGRAM.exists():
        sys.exit(f"{PROGRAM} not built (scripts/build)")
    rows = max(1, TARGET // ROW_BYTES)
    query = QUERY.format(rows=rows)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        srv = pgmod.start(make_test_ca(tmp / "ca"))
        stub = S3Stub(workers=4).start()
        try:
            source = tmp / "rows.copy"
            copy_out(srv, query, source)
            size = source.stat().st_size
            print(f"{rows:,} rows, {size / 1e6:,.0f} MB of binary COPY; {ROUNDS} rounds, alternating; "
                  f"stub at {stub.endpoint}")
            dsn = srv.url() if hasattr(srv, "url") else srv.dsn()
            best: dict[str, dict] = {}
            for _ in range(ROUNDS):
                for name, cmd in (("quarry", [str(PROGRAM), stub.endpoint, str(source), "0"]),
                                  ("quarry merge", [str(PROGRAM), stub.endpoint, str(source), "1"]),
                                  ("(a) psycopg+pyarrow+boto3",
                                   [sys.executable, "-c", USER_PIPELINE, dsn, query, stub.endpoint])):
                    r = run(cmd)
                    if name not in best or r["seconds"] < best[name]["seconds"]:
                        best[name] = r
            # (b): the same rows as an Arrow table, read from a local encode of the stream
            # (the stub keeps nothing to read back).
            table = pq.read_table(io.BytesIO(_local_file(source, tmp)))
            b = min(ceiling(table, stub.endpoint) for _ in range(ROUNDS))
        finally:
            stub.stop()
            srv.stop()
    for name, r in best.items():
        print(f"  {name:28s} {size / 1e6 / r['seconds']:8.1f} MB/s  cpu {r['cpu']:6.1f} s  "
              f"peak RSS {r['rss_mib']:7.1f} MiB")
    print(f"  {'(b) write_table+upload':28s} {size / 1e6 / b:8.1f} MB/s (rows already in memory)")
    q, a = best["quarry"]["seconds"], best["(a) psycopg+pyarrow+boto3"]["seconds"]
    print(f"  ratio quarry/(a): {a / q:.2f}x (goal >= 1.0); quarry/(b): {b / q:.2f}x")
    file_model = (11 * MIB + 3 * 24 * MIB + 12 * 4 * MIB) / MIB
    merge_model = (21 * MIB + 3 * 24 * MIB + 12 * 4 * MIB) / MIB
    print(f"  lane peak RSS {best['quarry']['rss_mib']:.1f} MiB vs kFileModel {file_model:.0f} MiB; "
          f"merge {best['quarry merge']['rss_mib']:.1f} MiB vs kIcebergMergeModel {merge_model:.0f} MiB")


def _local_file(source: Path, tmp: Path) -> bytes:
    tool = BUILD / "parquet_tool"
    cols = [("id", "int8"), ("qty", "int4"), ("price", "float8"), ("amount", "numeric:12:2"), ("flag", "bool"),
            ("created_at", "timestamptz"), ("day", "date"), ("category", "text"), ("name", "text"), ("ref", "uuid")]
    args = [str(tool), "encode"]
    for name, kind in cols:
        args += ["--col", f"{name}={kind}"]
    subprocess.run(args + [str(source), str(tmp / "local")], capture_output=True, check=True)
    return next(tmp.glob("local*")).read_bytes()


if __name__ == "__main__":
    main()
