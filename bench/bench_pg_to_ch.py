"""PostgreSQL to ClickHouse: quarry's replace at 1, 4 and 8 lanes from a
private PostgreSQL server into the local ClickHouse peer, against the pipe a
user would write, `psql -c "COPY (SELECT …) TO STDOUT"` into `curl
--data-binary @-` with `INSERT … FORMAT TabSeparated` to the same peer, as
one stream and as N streams over the same key ranges. Also the peer's own
ceiling: `curl` of a ready RowBinary file of the same rows, one stream.

Tables: a narrow one (BENCH_ROWS rows, default 10 million) and a wide one of
mixed types (BENCH_WIDE_ROWS, default a fifth of BENCH_ROWS); the wide one
has an array, so quarry carries it on the PG text lane as the pipe does.
Prints wall time, rows/s, MB/s of the rows as RowBinary, quarry's rate over
the pipe's at the same stream count (above 1: quarry is faster), and peak
resident memory (quarry's process; for the pipe the largest of its
processes) beside the loader's model: three waiting buffers, the one being
sent and the one being filled per lane, at the chunk size, plus 64 MiB.
"""
import base64
import os
import subprocess
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from proc_stats import quarry_transfer, wait_all
from support import pg as pgmod
from support.certs import make_test_ca
from support.clickhouse import PASSWORD, USER, ChPeer

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
WIDE_ROWS = int(os.environ.get("BENCH_WIDE_ROWS", str(max(1, ROWS // 5))))
LANES = (1, 4, 8)
CHUNK = 4 << 20
DB = "bench"

TABLES = {
    "narrow": ("(id bigint PRIMARY KEY, a integer, b bigint, c double precision)",
               "SELECT g, g % 1000, g * 7, g / 3.0 FROM generate_series(1, {rows}) g", ROWS),
    "wide": ("(id bigint PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, n numeric(18,4), f8 double precision, "
             "b boolean, t text, vc varchar(64), d date, ts timestamp, tstz timestamptz, u uuid, j jsonb, "
             "arr integer[])",
             "SELECT g, (g % 30000)::smallint, g % 1000000, g * 13, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, "
             "repeat(md5(g::text), 2), 'name ' || g, date '2020-01-01' + g % 3000, "
             "timestamp '2020-01-01' + g * interval '1 s', timestamptz '2020-01-01' + g * interval '1 ms', "
             "md5(g::text)::uuid, jsonb_build_object('k', g, 's', 'x' || g), ARRAY[g, g + 1, g + 2] "
             "FROM generate_series(1, {rows}) g", WIDE_ROWS),
}


def quarry_run(src_url, dst_url, table, lanes):
    return quarry_transfer(src_url, dst_url, table, parallel=lanes, chunk_bytes=CHUNK)


def curl_insert(peer, query: str, data: str) -> list[str]:
    """curl sending `data` (a file, or "-" for standard input) as one chunked, streamed POST: `--data-binary
    @-` would first read everything into memory."""
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    return ["curl", "-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-T", data, "-H", "Transfer-Encoding: chunked",
            "-H", f"Authorization: Basic {auth}", "-H", "Expect:",
            f"{peer.http_base}/?" + urlencode({"database": DB, "query": query})]


def pipe_run(src, peer, table, select, streams, rows):
    """N pipelines of psql COPY (SELECT …) TO STDOUT | curl INSERT … FORMAT TabSeparated over equal id ranges."""
    psql = str(pgmod.bindir() / "psql") if (pgmod.bindir() / "psql").exists() else "psql"
    peer.sql(f"TRUNCATE TABLE {table}_pipe", DB)
    procs = []
    step = (rows + streams - 1) // streams
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(rows, (k + 1) * step)
        out = subprocess.Popen([psql, src, "-qc", f"COPY (SELECT {select} FROM {table} WHERE id BETWEEN {lo} AND "
                                f"{hi}) TO STDOUT"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen(curl_insert(peer, f"INSERT INTO {table}_pipe FORMAT TabSeparated", "-"),
                                stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def main():
    work = Path(tempfile.mkdtemp(prefix="quarry-bench-pgch-"))
    ca = make_test_ca(work / "ca")
    src_srv = pgmod.start(ca)
    peer = ChPeer(ca).start()
    try:
        peer.create_database(DB)
        src = src_srv.url(sslmode="disable")
        dst = peer.url(DB)
        print(f"{'table':<7} {'lanes':>5} {'tool':<8} {'seconds':>8} {'rows/s':>12} {'MB/s':>8} "
              f"{'ratio':>6} {'peak MiB':>9} {'model MiB':>9}")
        for name, (cols, fill, rows) in TABLES.items():
            src_srv.execute(f"DROP TABLE IF EXISTS {name}")
            src_srv.execute(f"CREATE TABLE {name} {cols}")
            src_srv.execute(f"INSERT INTO {name} " + fill.format(rows=rows))
            src_srv.execute(f"VACUUM ANALYZE {name}")
            # The pipe sends what the PG text lane sends: booleans as 0/1, JSON as text.
            kinds = src_srv.execute(f"SELECT column_name, data_type FROM information_schema.columns WHERE "
                                    f"table_name = '{name}' ORDER BY ordinal_position")
            select = ", ".join(f"{c}::int" if t == "boolean" else f"{c}::text" if t == "jsonb" else c
                               for c, t in kinds)
            # A first load makes the destination table, whose shape the pipe's table copies.
            quarry_run(src, dst, name, 1)
            peer.sql(f"DROP TABLE IF EXISTS {name}_pipe", DB)
            peer.sql(f"CREATE TABLE {name}_pipe AS {name}", DB)
            size = int(peer.sql(f"SELECT sum(length(x)) FROM (SELECT formatRow('RowBinary', *) AS x FROM {name})",
                                DB).strip())
            mb = size / 1e6
            # The ceiling: the peer taking a ready RowBinary file of the same rows.
            rb = work / f"{name}.rb"
            subprocess.run(["curl", "-sS", "--fail", "-o", str(rb), "-H", "Authorization: Basic " +
                            base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode(), "--data-binary",
                            f"SELECT * FROM {name} FORMAT RowBinary",
                            f"{peer.http_base}/?" + urlencode({"database": DB})], check=True)
            peer.sql(f"TRUNCATE TABLE {name}_pipe", DB)
            t0 = time.monotonic()
            ceiling = subprocess.Popen(curl_insert(peer, f"INSERT INTO {name}_pipe FORMAT RowBinary", str(rb)),
                                       stderr=subprocess.PIPE)
            wait_all([ceiling])
            c_secs = time.monotonic() - t0
            rb.unlink()
            print(f"{name:<7} {1:>5} {'ceiling':<8} {c_secs:>8.2f} {rows / c_secs:>12,.0f} {mb / c_secs:>8.1f}",
                  flush=True)
            for lanes in LANES:
                q_secs, q_peak = quarry_run(src, dst, name, lanes)
                p_secs, p_peak = pipe_run(src, peer, name, select, lanes, rows)
                model = 64 + lanes * 5 * CHUNK // (1 << 20)
                for tool, secs, peak, shown, bound in (
                        ("quarry", q_secs, q_peak, f"{p_secs / q_secs:6.2f}", f"{model:>9}"),
                        ("pipe", p_secs, p_peak, "", "")):
                    print(f"{name:<7} {lanes:>5} {tool:<8} {secs:>8.2f} {rows / secs:>12,.0f} "
                          f"{mb / secs:>8.1f} {shown:>6} {peak:>9.1f} {bound}", flush=True)
    finally:
        peer.stop()
        src_srv.stop()


if __name__ == "__main__":
    main()
