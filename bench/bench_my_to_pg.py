"""MySQL to PostgreSQL: quarry's replace on the raw plane (the engine's own
MySQL client) and on the pooled plane (QUARRY_MY_RAW=0), at 1 and 4 lanes,
against `mariadb --quick -B -e "SELECT ..." | psql -c "COPY ... FROM STDIN"`
as one stream and as 4 streams over the same key ranges, between the private
servers in the same run.

The peer's text loads the same rows: the client's batch output escapes tabs,
newlines and backslashes as PostgreSQL's text COPY reads them, NULL is its
"NULL" marker (COPY's NULL 'NULL'), and the blob is selected as \\x and its
hexadecimal digits, which is bytea's input form.

Table: BENCH_ROWS rows (default 5 million) of integers, decimal(12,2),
datetime(6), varchar(64) and a blob. Each figure is the best of BENCH_RUNS
runs (default 2). Prints wall time, rows/s, quarry's rate over the peer's at
the same stream count (above 1: quarry is faster), and peak resident memory
(quarry's process; for the peer the largest of its processes).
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
LANES = (1, 4)

COLUMNS = "(id BIGINT NOT NULL PRIMARY KEY, qty INT, amount DECIMAL(12,2), created_at DATETIME(6), " \
          "note VARCHAR(64), raw BLOB)"
PG_COLUMNS = "(id bigint, qty integer, amount numeric(12,2), created_at timestamp, note text, raw bytea)"
FILL = ("INSERT INTO bench_rows SELECT seq, IF(seq % 10 = 0, NULL, seq % 1000000), (seq % 10000000) / 7, "
        "TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq * 1000003 MICROSECOND, "
        "CONCAT('customer ', seq, IF(seq % 7 = 0, '\\t\\\\x', '')), UNHEX(MD5(seq)) FROM seq_1_to_{rows}")
PEER_SELECT = ("SELECT id, qty, amount, created_at, note, CONCAT('\\\\x', HEX(raw)) FROM bench_rows "
               "WHERE id BETWEEN {lo} AND {hi}")


def quarry_run(src_url, dst_url, lanes, raw):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, 'bench_rows', parallel={lanes}); "
              f"assert r[0] == {ROWS} and r[2] == {lanes}, r")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_MY_RAW": raw})
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def peer_run(my, dst, streams):
    psql = str(pgmod.bindir() / "psql") if (pgmod.bindir() / "psql").exists() else "psql"
    subprocess.run([psql, dst, "-qc", "TRUNCATE bench_rows_peer"], check=True)
    env = {**os.environ, "MYSQL_PWD": my.passwords[mymod.SUPERUSER]}
    step = (ROWS + streams - 1) // streams
    procs = []
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(ROWS, (k + 1) * step)
        out = subprocess.Popen(["mariadb", "--no-defaults", "--quick", "-B", "--skip-column-names", "-h", my.host,
                                "-P", str(my.port), "-u", mymod.SUPERUSER, mymod.DATABASE, "-e",
                                PEER_SELECT.format(lo=lo, hi=hi)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        into = subprocess.Popen([psql, dst, "-qc", "COPY bench_rows_peer FROM STDIN (NULL 'NULL')"],
                                stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def best(run, *args):
    return min(run(*args) for _ in range(RUNS))


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    my = mymod.start(ca)
    pg = pgmod.start(ca)
    try:
        pg.execute("ALTER SYSTEM SET max_wal_size = '16GB'")
        pg.execute("SELECT pg_reload_conf()")
        my.execute("DROP TABLE IF EXISTS bench_rows")
        my.execute("CREATE TABLE bench_rows " + COLUMNS)
        my.execute(FILL.format(rows=ROWS))
        pg.execute("DROP TABLE IF EXISTS bench_rows_peer")
        pg.execute("CREATE TABLE bench_rows_peer " + PG_COLUMNS)
        src = my.url(**{"ssl-mode": "disabled"})
        dst = pg.url(sslmode="disable")

        # Both load the same rows.
        quarry_run(src, dst, 1, "1")
        peer_run(my, dst, 1)
        diff = pg.execute("SELECT count(*) FROM ((SELECT * FROM bench_rows EXCEPT ALL SELECT * FROM bench_rows_peer) "
                          "UNION ALL (SELECT * FROM bench_rows_peer EXCEPT ALL SELECT * FROM bench_rows)) d")[0][0]
        assert diff == 0, f"{diff} rows differ between quarry's load and the peer's"

        print(f"{'lanes':>5} {'tool':<7} {'seconds':>8} {'rows/s':>12} {'ratio':>6} {'peak MiB':>9}")
        for lanes in LANES:
            p_secs, p_peak = best(peer_run, my, dst, lanes)
            for tool, raw in (("raw", "1"), ("pooled", "0")):
                secs, peak = best(quarry_run, src, dst, lanes, raw)
                print(f"{lanes:>5} {tool:<7} {secs:>8.2f} {ROWS / secs:>12,.0f} {p_secs / secs:>6.2f} {peak:>9.1f}",
                      flush=True)
            print(f"{lanes:>5} {'peer':<7} {p_secs:>8.2f} {ROWS / p_secs:>12,.0f} {'':>6} {p_peak:>9.1f}", flush=True)
    finally:
        pg.stop()
        my.stop()


if __name__ == "__main__":
    main()
