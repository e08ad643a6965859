"""PostgreSQL to MySQL: quarry's replace at 1, 4 and 8 lanes against
`psql -c "COPY ... TO STDOUT (FORMAT csv)"` piped into
`mariadb --local-infile -e "LOAD DATA LOCAL INFILE ..."`, as one stream and
as N streams over the same key ranges, between the private PostgreSQL and
MariaDB servers in the same run.

quarry's time is the whole call: staging, every lane's LOAD DATA, the rename
and the finalization. The peer loads into a table without a key, as quarry's
staging table would be without the source's key, and is given the key
afterwards so that both end with an indexed table.

Table: BENCH_ROWS mixed rows (default 5 million). Each figure is the best of
BENCH_RUNS runs (default 2). Prints wall time, rows/s, quarry's rate over the
peer's at the same stream count (above 1: quarry is faster) and peak resident
memory (quarry's process; for the peer the largest of its processes).
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import mariadb as mymod
from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("BENCH_ROWS", "5000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
LANES = (1, 4, 8)

PG_COLS = ("(id bigint PRIMARY KEY, i4 integer, n numeric(18,4), f8 double precision, b boolean, t text, "
           "vc varchar(64), ts timestamp, d date, raw bytea)")
PG_FILL = ("SELECT g, g % 1000000, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, repeat(md5(g::text), 2), 'name ' || g, "
           "timestamp '2020-01-01' + g * interval '1 s', date '2020-01-01' + g % 3000, decode(md5(g::text), 'hex') "
           "FROM generate_series(1, {rows}) g")
MY_COLS = ("(id BIGINT NOT NULL, i4 INT, n DECIMAL(18,4), f8 DOUBLE, b TINYINT(1), t LONGTEXT, vc VARCHAR(64), "
           "ts DATETIME(6), d DATE, raw LONGBLOB)")
MY_LOAD = ("LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE mixed_peer CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' "
           "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' "
           "(id, i4, n, f8, @b, t, vc, ts, d, @raw) SET b = (@b = 't'), raw = UNHEX(SUBSTRING(@raw, 3))")


def quarry_run(src_url, dst_url, lanes):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, 'mixed', parallel={lanes}); "
              f"assert r[0] == {ROWS}, r")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0"})
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def peer_run(src_url, my, streams):
    my.execute("DROP TABLE IF EXISTS mixed_peer")
    my.execute(f"CREATE TABLE mixed_peer {MY_COLS} ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
    step = (ROWS + streams - 1) // streams
    procs = []
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(ROWS, (k + 1) * step)
        out = subprocess.Popen(["psql", src_url, "-qc", f"COPY (SELECT * FROM mixed WHERE id BETWEEN {lo} AND {hi}) "
                                "TO STDOUT (FORMAT csv)"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen(["mariadb", "--local-infile=1", "-h", my.host, "-P", str(my.port), "-u", "quarry",
                                 f"--password={my.passwords.get('quarry', '')}", "quarry", "-e", MY_LOAD],
                                stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    my.execute("ALTER TABLE mixed_peer ADD PRIMARY KEY (id)")
    return time.monotonic() - t0, peak


def best(run, *args):
    return min(run(*args) for _ in range(RUNS))


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    pg_srv = pgmod.start(ca)
    my_srv = mymod.start(ca)
    try:
        src = pg_srv.url(sslmode="disable")
        dst = my_srv.url()
        pg_srv.execute("DROP TABLE IF EXISTS mixed")
        pg_srv.execute(f"CREATE TABLE mixed {PG_COLS}")
        pg_srv.execute("INSERT INTO mixed " + PG_FILL.format(rows=ROWS))
        pg_srv.execute("VACUUM ANALYZE mixed")
        print(f"{'lanes':>5} {'tool':<7} {'seconds':>8} {'rows/s':>12} {'ratio':>6} {'peak MiB':>9}")
        for lanes in LANES:
            q_secs, q_peak = best(quarry_run, src, dst, lanes)
            p_secs, p_peak = best(peer_run, src, my_srv, lanes)
            for tool, secs, peak, ratio in (("quarry", q_secs, q_peak, f"{p_secs / q_secs:6.2f}"),
                                            ("peer", p_secs, p_peak, "")):
                print(f"{lanes:>5} {tool:<7} {secs:>8.2f} {ROWS / secs:>12,.0f} {ratio:>6} {peak:>9.1f}", flush=True)
    finally:
        my_srv.stop()
        pg_srv.stop()


if __name__ == "__main__":
    main()
