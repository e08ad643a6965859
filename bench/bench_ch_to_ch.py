"""ClickHouse to ClickHouse: quarry's replace at 1, 4 and 8 lanes between two
databases of the local ClickHouse peer, against the pipe a user would write,
`curl` of `SELECT … FORMAT RowBinary` into `curl` of `INSERT … FORMAT
RowBinary` on the same peer, as one stream and as N streams over the same key
ranges. Also the read side alone: `curl … > /dev/null` of the whole table;
the extra server time of the per-range count() quarry runs before each range;
and the C++ walk of whole rows (bench_rowbinary_rows: count_rows against
memcpy of the same bytes).

One mixed table of BENCH_ROWS rows (default 10 million). Prints wall time,
rows/s, MB/s of the rows as RowBinary, quarry's rate over the pipe's at the
same stream count (above 1: quarry is faster), and peak resident memory
(quarry's process; for the pipe the largest of its processes) beside the
model: (chunk + 64 KiB) × 2 per lane for the source, the loader's three
waiting buffers, the one being sent and the one being filled per lane, plus
64 MiB.
"""
import base64
import os
import subprocess
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from proc_stats import quarry_transfer, wait_all
from support.certs import make_test_ca
from support.clickhouse import PASSWORD, USER, ChPeer

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
LANES = (1, 4, 8)
CHUNK = 4 << 20
SRC, DST = "bench_src", "bench"
COLS = ("(id UInt64, a Int32, b Nullable(Int64), f Float64, d Decimal(18, 4), day Date, at DateTime64(3), "
        "s String, lc LowCardinality(String), n Nullable(String)) ENGINE = MergeTree ORDER BY id")
FILL = ("SELECT number + 1, toInt32(number % 100000), if(number % 7 = 0, NULL, number * 13), number / 3, "
        "toDecimal64(number % 100000, 4) / 7, toDate('2020-01-01') + number % 3000, "
        "toDateTime64('2020-01-01 00:00:00', 3) + toIntervalMillisecond(number), repeat(hex(number), 2), "
        "concat('k', toString(number % 50)), if(number % 3 = 0, NULL, concat('name ', toString(number))) "
        "FROM numbers({rows})")
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()


def curl_select(peer, sql: str) -> list[str]:
    return ["curl", "-sS", "--fail", "-H", f"Authorization: {AUTH}", "--data-binary", sql,
            f"{peer.http_base}/?" + urlencode({"database": SRC})]


def curl_insert(peer, query: str) -> list[str]:
    """curl streaming standard input as one chunked POST."""
    return ["curl", "-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-T", "-", "-H", "Transfer-Encoding: chunked",
            "-H", f"Authorization: {AUTH}", "-H", "Expect:",
            f"{peer.http_base}/?" + urlencode({"database": DST, "query": query})]


def pipe_run(peer, streams: int):
    peer.sql("TRUNCATE TABLE t_pipe", DST)
    step = (ROWS + streams - 1) // streams
    procs = []
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(ROWS, (k + 1) * step)
        out = subprocess.Popen(curl_select(peer, f"SELECT * FROM t WHERE id BETWEEN {lo} AND {hi} FORMAT RowBinary"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen(curl_insert(peer, "INSERT INTO t_pipe FORMAT RowBinary"), stdin=out.stdout,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def main():
    work = Path(tempfile.mkdtemp(prefix="quarry-bench-chch-"))
    peer = ChPeer(make_test_ca(work / "ca")).start()
    build = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
    try:
        walk = subprocess.run([str(build / "bench" / "bench_rowbinary_rows")], capture_output=True, text=True,
                              check=True).stdout.strip()
        print(f"rows walked: {walk} (goal: count_rows at least 1 GB/s)")
        peer.create_database(SRC)
        peer.create_database(DST)
        peer.sql(f"CREATE TABLE t {COLS}", SRC)
        peer.sql("INSERT INTO t " + FILL.format(rows=ROWS), SRC)
        src, dst = peer.url(SRC), peer.url(DST)
        quarry_transfer(src, dst, "t", parallel=1, chunk_bytes=CHUNK)
        peer.sql("DROP TABLE IF EXISTS t_pipe", DST)
        peer.sql(f"CREATE TABLE t_pipe AS {SRC}.t", DST)  # the source's own types, as the pipe sends them
        size = int(peer.sql("SELECT sum(length(formatRow('RowBinary', *))) FROM t", SRC).strip())
        mb = size / 1e6

        t0 = time.monotonic()
        subprocess.run(curl_select(peer, "SELECT * FROM t FORMAT RowBinary") + ["-o", "/dev/null"], check=True)
        r_secs = time.monotonic() - t0
        t0 = time.monotonic()
        step = (ROWS + 7) // 8
        for k in range(8):
            peer.sql(f"SELECT count() FROM t WHERE id >= {k * step + 1} AND id <= {(k + 1) * step}", SRC)
        c_secs = time.monotonic() - t0
        print(f"read side alone (curl > /dev/null): {r_secs:.2f} s, {ROWS / r_secs:,.0f} rows/s, "
              f"{mb / r_secs:.1f} MB/s; eight range count()s: {c_secs:.3f} s")

        print(f"{'lanes':>5} {'tool':<8} {'seconds':>8} {'rows/s':>12} {'MB/s':>8} {'ratio':>6} {'peak MiB':>9} "
              f"{'model MiB':>9}")
        for lanes in LANES:
            q_secs, q_peak = quarry_transfer(src, dst, "t", parallel=lanes, chunk_bytes=CHUNK)
            p_secs, p_peak = pipe_run(peer, lanes)
            model = 64 + lanes * (2 * (CHUNK + 65536) + 5 * CHUNK) // (1 << 20)
            for tool, secs, peak, shown, bound in (
                    ("quarry", q_secs, q_peak, f"{p_secs / q_secs:6.2f}", f"{model:>9}"),
                    ("pipe", p_secs, p_peak, "", "")):
                print(f"{lanes:>5} {tool:<8} {secs:>8.2f} {ROWS / secs:>12,.0f} {mb / secs:>8.1f} {shown:>6} "
                      f"{peak:>9.1f} {bound}", flush=True)
        print("goal: quarry at least 0.9x the pipe at the same stream count")
    finally:
        peer.stop()


if __name__ == "__main__":
    main()
