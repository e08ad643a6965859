"""PostgreSQL to MariaDB: quarry's replace at 1 and 4 lanes and at the
sizing's default against `psql -c "COPY ... TO STDOUT (FORMAT csv)"` piped
into `mariadb --local-infile -e "LOAD DATA LOCAL INFILE ..."`, as N streams
over the same key ranges, and the server's floor (my_load.Floor: N parallel
LOAD DATA LOCAL of prepared files into the keyed table), between the private
PostgreSQL and MariaDB servers in the same run.

quarry's time is the whole call: staging, every lane's LOAD DATA, the key,
the rename and the finalization. The pipes load into a table without a key
and add the key afterwards, so that both end with an indexed table.

Tables: BENCH_ROWS rows (default 5 million) of the narrow and the mixed
table (BENCH_TABLES picks, comma-separated). Each figure is the best of
BENCH_RUNS rounds (default 2), the tools' order turned around each round.
Prints wall time, rows/s, the pipes' time over quarry's (above 1: quarry is
faster), the floor's time over quarry's (1: level with the floor) and peak
resident memory (quarry's process; for the pipes the largest of their
processes). The machine may be shared: the ratios are the figures to read.
"""
import os
import subprocess
import tempfile
import time
from pathlib import Path

from my_load import MY_TABLES, Floor, best_alternating, mariadb_cmd, quarry_run, ranges
from proc_stats import wait_all
from support import mariadb as mymod
from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("BENCH_ROWS", "5000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
TABLES = os.environ.get("BENCH_TABLES", "narrow,mixed").split(",")
LANES = (1, 4, None)

PG_TABLES = {
    "narrow": "(id bigint PRIMARY KEY, k integer, v bigint)",
    "mixed": ("(id bigint PRIMARY KEY, i4 integer, n numeric(18,4), f8 double precision, b boolean, t text, "
              "vc varchar(64), ts timestamp, d date, raw bytea)"),
}
PG_FILL = {
    "narrow": "SELECT g, g % 1000000, g * 7 FROM generate_series(1, {rows}) g",
    "mixed": ("SELECT g, g % 1000000, (g % 100000) / 7.0, g / 11.0, g % 2 = 0, repeat(md5(g::text), 2), "
              "'name ' || g, timestamp '2020-01-01' + g * interval '1 s', date '2020-01-01' + g % 3000, "
              "decode(md5(g::text), 'hex') FROM generate_series(1, {rows}) g"),
}
# The pipes' table has no key while it loads.
PIPE_LOAD = {
    "narrow": ("LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE narrow_peer FIELDS TERMINATED BY ',' "
               "LINES TERMINATED BY '\\n'"),
    "mixed": ("LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE mixed_peer CHARACTER SET utf8mb4 FIELDS TERMINATED "
              "BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' "
              "(id, i4, n, f8, @b, t, vc, ts, d, @raw) SET b = (@b = 't'), raw = UNHEX(SUBSTRING(@raw, 3))"),
}


def pipe_run(src_url, my, table, streams):
    keyless = MY_TABLES[table].replace(" PRIMARY KEY", "")
    my.execute(f"DROP TABLE IF EXISTS {table}_peer")
    my.execute(f"CREATE TABLE {table}_peer {keyless} ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
    psql = str(pgmod.bindir() / "psql")
    procs = []
    t0 = time.monotonic()
    for lo, hi in ranges(ROWS, streams):
        out = subprocess.Popen([psql, src_url, "-qc", f"COPY (SELECT * FROM {table} WHERE id BETWEEN {lo} AND {hi}) "
                                "TO STDOUT (FORMAT csv)"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen(mariadb_cmd(my, "-e", PIPE_LOAD[table]), stdin=out.stdout,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    my.execute(f"ALTER TABLE {table}_peer ADD PRIMARY KEY (id)")
    secs = time.monotonic() - t0
    my.execute(f"DROP TABLE {table}_peer")
    return secs, peak


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    pg_srv = pgmod.start(ca)
    my_srv = mymod.start(ca, tls=False)
    try:
        src = pg_srv.url(sslmode="disable")
        dst = my_srv.url()
        print(f"{ROWS:,} rows, best of {RUNS} alternated rounds")
        print(f"{'table':<7} {'lanes':>6} {'tool':<7} {'seconds':>8} {'rows/s':>12} {'pipes/q':>7} {'floor/q':>7} "
              f"{'peak MiB':>9}")
        for table in TABLES:
            pg_srv.execute(f"DROP TABLE IF EXISTS {table}")
            pg_srv.execute(f"CREATE TABLE {table} {PG_TABLES[table]}")
            pg_srv.execute(f"INSERT INTO {table} " + PG_FILL[table].format(rows=ROWS))
            pg_srv.execute(f"VACUUM ANALYZE {table}")
            # The floor's files are the rows quarry loaded, read back from MariaDB.
            floor = Floor(my_srv, table, ROWS)
            try:
                for lanes in LANES:
                    q = quarry_run(src, dst, table, ROWS, lanes)
                    streams = q[2]
                    res = best_alternating(RUNS, {
                        "quarry": lambda: quarry_run(src, dst, table, ROWS, lanes),
                        "pipes": lambda: pipe_run(src, my_srv, table, streams),
                        "floor": lambda: floor.run(my_srv, streams),
                    })
                    if q[0] < res["quarry"][0]:
                        res["quarry"] = q
                    q_secs, f_secs = res["quarry"][0], res["floor"][0]
                    asked = "auto" if lanes is None else str(lanes)
                    for name, got in res.items():
                        secs, peak = got[0], got[1]
                        peer = f"{secs / q_secs:7.2f}" if name == "pipes" else f"{'':>7}"
                        fq = f"{f_secs / q_secs:7.2f}" if name == "quarry" else f"{'':>7}"
                        label = f"{asked}:{streams}" if name == "quarry" else str(streams)
                        print(f"{table:<7} {label:>6} {name:<7} {secs:>8.2f} {ROWS / secs:>12,.0f} {peer} {fq} "
                              f"{peak:>9.1f}", flush=True)
            finally:
                floor.remove()
            pg_srv.execute(f"DROP TABLE {table}")
            my_srv.execute(f"DROP TABLE IF EXISTS {table}")
    finally:
        my_srv.stop()
        pg_srv.stop()


if __name__ == "__main__":
    main()
