"""The Parquet lane encoder against pyarrow's write_table (zstd level 1) on
the same rows, in the same run: rows per second, output size and peak
memory, printed as ratios.

A mixed-type table of QUARRY_BENCH_ROWS rows (default 2,000,000) is
generated in the private PostgreSQL server and taken out as binary COPY,
the lane's own input. The encoder (tests/tools/parquet_tool, drained as a
loader drains it, nothing written to disk) is timed from its first push to
its last byte; pyarrow gets the same rows as an in-memory Arrow table (read
back from the encoder's file) and is timed writing them to memory. Peak
memory is the growth of the resident set while encoding; the encoder's is
compared with the memory model of one Parquet pipe (fixed 11 MiB, three
row groups, twelve 4 MiB chunks).
"""
from __future__ import annotations

import io
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pyarrow.parquet as pq

from support import pg as pgmod
from support.certs import make_test_ca
from support.fixtures_parquet import copy_out

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "2000000"))
RUNS = 3
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
MIB = 1 << 20
ROW_GROUP_BYTES = {0: 24 * MIB, 1: 8 * MIB, 2: 4 * MIB}

QUERY = f"""
SELECT g::int8 AS id, (g * 7919 % 1000)::int4 AS qty, (g * 0.37 % 1000)::float8 AS price,
       (g * 1.13 % 100000)::numeric(12,2) AS amount, g % 3 = 0 AS flag,
       timestamptz '2020-01-01 00:00:00+00' + g * interval '17 second' AS created_at,
       date '2020-01-01' + (g % 1500)::int4 AS day,
       (ARRAY['books','music','garden','toys','food','tools'])[1 + g % 6] AS category,
       'customer ' || (g * 104729 % 1000003)::text AS name,
       md5(g::text)::uuid AS ref
FROM generate_series(1::int8, {ROWS}::int8) g
"""
COLS = [("id", "int8"), ("qty", "int4"), ("price", "float8"), ("amount", "numeric:12:2"), ("flag", "bool"),
        ("created_at", "timestamptz"), ("day", "date"), ("category", "text"), ("name", "text"), ("ref", "uuid")]


def rss_kb(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def encode(tool: Path, source: Path, out: Path, *extra: str) -> dict:
    args = [str(tool), "encode"]
    for name, kind in COLS:
        args += ["--col", f"{name}={kind}"]
    args += ["--cursor", "0:int", *extra, str(source), str(out)]
    report = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
    if "error" in report:
        raise RuntimeError(report["error"])
    return report


def pyarrow_write(table) -> tuple[float, int, int]:
    Path("/proc/self/clear_refs").write_text("5")
    before = rss_kb("VmRSS:")
    sink = io.BytesIO()
    t0 = time.perf_counter()
    pq.write_table(table, sink, compression="zstd", compression_level=1)
    elapsed = time.perf_counter() - t0
    return elapsed, len(sink.getvalue()), (rss_kb("VmHWM:") - before) * 1024


def main() -> None:
    tool = BUILD / "parquet_tool"
    if not tool.exists():
        raise SystemExit(f"{tool} not built: make bench builds it")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        srv = pgmod.start(make_test_ca(tmp / "ca"))
        try:
            source = tmp / "rows.copy"
            t0 = time.perf_counter()
            copy_out(srv, QUERY, source)
            print(f"{ROWS} rows, {source.stat().st_size / MIB:.1f} MiB of binary COPY "
                  f"(generated in {time.perf_counter() - t0:.1f} s)")
        finally:
            srv.stop()

        first = encode(tool, source, tmp / "ours")
        table = pq.read_table(first["files"][0]["path"])
        assert table.num_rows == ROWS == first["rows"]

        for row_group in (0, 2):
            ours = [encode(tool, source, tmp / "x", "--no-output", "--row-group", str(row_group))
                    for _ in range(RUNS)]
            theirs = [pyarrow_write(table) for _ in range(RUNS)]
            ours_s = min(r["encode_ns"] for r in ours) / 1e9
            theirs_s = min(t[0] for t in theirs)
            ours_size, theirs_size = ours[0]["out_bytes"], theirs[0][1]
            ours_peak = max(r["peak_bytes"] for r in ours)
            theirs_peak = max(t[2] for t in theirs)
            model = 11 * MIB + 3 * ROW_GROUP_BYTES[row_group] + 12 * 4 * MIB
            print(f"row groups of {ROW_GROUP_BYTES[row_group] // MIB} MiB:")
            print(f"  quarry encoder : {ROWS / ours_s:12,.0f} rows/s  {ours_size / MIB:7.1f} MiB  "
                  f"peak {ours_peak / MIB:6.1f} MiB (pipe model {model / MIB:.0f} MiB)")
            print(f"  pyarrow        : {ROWS / theirs_s:12,.0f} rows/s  {theirs_size / MIB:7.1f} MiB  "
                  f"peak {theirs_peak / MIB:6.1f} MiB")
            print(f"  ratio quarry/pyarrow: rate {theirs_s / ours_s:.2f}x, size {ours_size / theirs_size:.2f}x, "
                  f"peak memory {ours_peak / max(theirs_peak, 1):.2f}x; "
                  f"encoder peak within the pipe model: {'yes' if ours_peak <= model else 'NO'}")


if __name__ == "__main__":
    main()
