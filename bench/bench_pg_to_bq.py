"""PostgreSQL to BigQuery: quarry's replace into the local BigQuery peer in its
discarding mode (uploads are counted, not kept, so the peer's own loading
does not enter the time) at 1, 4 and 8 lanes, on the Parquet lane and the
gzip CSV lane, against the ceilings of each stage in the same run:

- `psql -c "COPY ... TO STDOUT (FORMAT binary)" > /dev/null`: the source's;
- pyarrow's Parquet writer on the same rows, already in memory: the encoder's;
- `psql -c "COPY ... TO STDOUT (FORMAT csv)" | gzip -1 > /dev/null`: the CSV lane's.

Every figure is MB/s of the table's binary COPY size, so that all of them
divide one amount of data. quarry's time is the whole call (uploads, load
jobs, the copy job and the finalization). One worker prefers the CSV lane
and four or more the Parquet lane; the CSV lane at 4 and 8 lanes runs on the
same rows plus one unconstrained numeric column (all NULL), which Parquet
cannot carry. The Parquet lane has no 1-lane figure: one worker always takes
CSV. Peak RSS is quarry's process against the memory model's planned peak
(`[plan] model_peak`).

Table: BENCH_ROWS mixed rows (default 10 million). Each figure is the best
of BENCH_RUNS runs (default 1).
"""
import io
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow.csv as pacsv
import pyarrow.parquet as papq

from proc_stats import wait_all
from support import pg as pgmod
from support.bqpeer import BqPeer
from support.certs import make_test_ca

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "1"))
LANES = (1, 4, 8)

PG_COLS = ("(id bigint PRIMARY KEY, i4 integer, n numeric(18,4), f8 double precision, b boolean, t text, "
           "vc varchar(64), ts timestamp, tz timestamptz, d date)")
PG_FILL = ("SELECT g, g % 1000000, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, repeat(md5(g::text), 2), 'name ' || g, "
           "timestamp '2020-01-01' + g * interval '1 s', timestamptz '2020-01-01 00:00:00+00' + g * interval '1 ms', "
           "date '2020-01-01' + g % 3000 FROM generate_series(1, {rows}) g")


def quarry_run(src_url, dst_url, env, table, lanes):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, {table!r}, parallel={lanes}); "
              f"assert r[0] == {ROWS}, r")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, **env, "QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1"})
    _secs, peak = wait_all([proc])
    secs = time.monotonic() - t0
    err = proc.stderr.read().decode()
    model = re.findall(r"model_peak=(\d+)MiB", err)
    return secs, peak, int(model[-1]) if model else None


def shell_run(cmd):
    t0 = time.monotonic()
    proc = subprocess.Popen(["bash", "-o", "pipefail", "-c", cmd], stderr=subprocess.PIPE)
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak, None


def arrow_rows(src_url, table):
    out = subprocess.run(["psql", src_url, "-qc", f"COPY {table} TO STDOUT (FORMAT csv)"],
                         capture_output=True, check=True).stdout
    names = ["id", "i4", "n", "f8", "b", "t", "vc", "ts", "tz", "d"]
    return pacsv.read_csv(io.BytesIO(out), read_options=pacsv.ReadOptions(column_names=names))


def parquet_run(rows):
    t0 = time.monotonic()
    papq.write_table(rows, io.BytesIO(), compression="zstd", row_group_size=1 << 20)
    return time.monotonic() - t0, None, None


def best(run, *args):
    return min((run(*args) for _ in range(RUNS)), key=lambda r: r[0])


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    pg_srv = pgmod.start(ca)
    peer = BqPeer(discard=True).start()
    try:
        src = pg_srv.url(sslmode="disable")
        dst = f"bigquery://{peer.project}/bench?credentials={peer.key_path}"
        env = {"QUARRY_BIGQUERY_URL": peer.base}
        pg_srv.execute("DROP TABLE IF EXISTS mixed, mixed_csv")
        pg_srv.execute(f"CREATE TABLE mixed {PG_COLS}")
        pg_srv.execute("INSERT INTO mixed " + PG_FILL.format(rows=ROWS))
        pg_srv.execute("CREATE TABLE mixed_csv AS SELECT *, NULL::numeric AS x FROM mixed")
        pg_srv.execute("ALTER TABLE mixed_csv ADD PRIMARY KEY (id)")
        pg_srv.execute("VACUUM ANALYZE mixed")
        pg_srv.execute("VACUUM ANALYZE mixed_csv")
        size = int(subprocess.run(["bash", "-c", f"psql '{src}' -qc 'COPY mixed TO STDOUT (FORMAT binary)' | wc -c"],
                                  capture_output=True, check=True, text=True).stdout)
        mb = size / 1e6
        rows = arrow_rows(src, "mixed")

        ceilings = {
            "psql binary COPY > /dev/null": best(shell_run,
                                                 f"psql '{src}' -qc 'COPY mixed TO STDOUT (FORMAT binary)' > /dev/null"),
            "pyarrow Parquet writer": best(parquet_run, rows),
            "psql csv COPY | gzip -1": best(shell_run, f"psql '{src}' -qc 'COPY mixed TO STDOUT (FORMAT csv)' | "
                                                       "gzip -1 > /dev/null"),
        }
        print(f"rows={ROWS} binary COPY size={mb:.1f} MB")
        print(f"{'run':<34} {'lanes':>5} {'seconds':>8} {'MB/s':>8} {'vs ceiling':>10} {'peak MiB':>9} {'model MiB':>9}")
        for name, (secs, peak, _m) in ceilings.items():
            print(f"{name:<34} {'':>5} {secs:>8.2f} {mb / secs:>8.1f} {'':>10} "
                  f"{(f'{peak:.1f}' if peak else ''):>9} {'':>9}", flush=True)
        source_secs = ceilings["psql binary COPY > /dev/null"][0]
        for form, table, lanes_set in (("quarry Parquet", "mixed", (4, 8)), ("quarry gzip CSV", "mixed", (1,)),
                                       ("quarry gzip CSV (+numeric col)", "mixed_csv", (4, 8))):
            for lanes in lanes_set:
                secs, peak, model = best(quarry_run, src, dst, env, table, lanes)
                ceiling = ceilings["pyarrow Parquet writer" if "Parquet" in form else "psql csv COPY | gzip -1"][0]
                ratio = max(ceiling, source_secs) / secs
                print(f"{form:<34} {lanes:>5} {secs:>8.2f} {mb / secs:>8.1f} {ratio:>10.2f} {peak:>9.1f} "
                      f"{(model if model is not None else ''):>9}", flush=True)
        print(f"peer received {peer.uploaded_bytes / 1e6:.1f} MB of uploads")
    finally:
        peer.stop()
        pg_srv.stop()


if __name__ == "__main__":
    main()
