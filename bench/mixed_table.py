"""The mixed table of the file-destination benchmarks (bench_pg_to_s3,
bench_pg_to_gcs): its columns and rows, the baseline's reading of it into
pyarrow, and a timed child process."""
import os
import subprocess
import time

from proc_stats import wait_all

PG_COLS = ("(id bigint PRIMARY KEY, i4 integer, n numeric(18,4), f8 double precision, b boolean, t text, "
           "vc varchar(64), ts timestamp, tz timestamptz, d date)")
PG_FILL = ("SELECT g, g % 1000000, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, repeat(md5(g::text), 2), 'name ' || g, "
           "timestamp '2020-01-01' + g * interval '1 s', timestamptz '2020-01-01 00:00:00+00' + g * interval '1 ms', "
           "date '2020-01-01' + g % 3000 FROM generate_series(1, {rows}) g")

# A script fragment: psycopg's binary COPY of the table at `dsn` into pyarrow,
# written to `out` as one zstd Parquet file.
COPY_TO_PARQUET = r"""
import psycopg, pyarrow as pa, pyarrow.parquet as pq
def copy_to_parquet(dsn, out):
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
                    batches.append(pa.record_batch([pa.array(c, t) for c, t in zip(zip(*rows), schema.types)],
                                                   schema))
                    rows = []
            if rows:
                batches.append(pa.record_batch([pa.array(c, t) for c, t in zip(zip(*rows), schema.types)], schema))
    pq.write_table(pa.Table.from_batches(batches, schema), out, compression="zstd")
"""


def create(srv, rows: int) -> float:
    """Creates and fills the table; its binary COPY size in MB."""
    srv.execute("DROP TABLE IF EXISTS mixed")
    srv.execute(f"CREATE TABLE mixed {PG_COLS}")
    srv.execute("INSERT INTO mixed " + PG_FILL.format(rows=rows))
    srv.execute("VACUUM ANALYZE mixed")
    src = srv.url(sslmode="disable")
    return int(subprocess.run(["bash", "-c", f"psql '{src}' -qc 'COPY mixed TO STDOUT (FORMAT binary)' | wc -c"],
                              capture_output=True, check=True, text=True).stdout) / 1e6


def timed(args, env=None, check=False):
    """Seconds, peak resident set (MiB) and standard error of one child process."""
    t0 = time.monotonic()
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
    _secs, peak = wait_all([proc])
    err = proc.stderr.read().decode()
    if check and proc.returncode != 0:
        raise RuntimeError(f"{args[:3]} failed: {err[-2000:]}")
    return time.monotonic() - t0, peak, err
