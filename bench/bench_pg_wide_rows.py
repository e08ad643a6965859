"""Rows wider than a lane buffer on every road between PostgreSQL and MariaDB:
peak resident memory of quarry's replace against the memory budget, beside
the command-line pipes over the same key ranges, between private servers in
the same run:
  pg-pg  `psql COPY ... TO STDOUT (FORMAT binary) | psql COPY ... FROM STDIN`
  my-pg  `mariadb --quick --batch -e SELECT ... | psql COPY ... FROM STDIN`
  pg-my  `psql COPY ... TO STDOUT | mariadb -e "LOAD DATA LOCAL INFILE ..."`
  my-my  `mariadb --quick --batch -e SELECT ... | mariadb -e "LOAD DATA ..."`
BENCH_ROADS (default all four, comma-separated) picks the roads.

Two tables: BENCH_WIDE50_ROWS rows (default 40) of one 50 MB text value, and
BENCH_WIDE500_ROWS rows (default 4) of one 500 MB text value. quarry runs with
QUARRY_MEM_BUDGET=BENCH_BUDGET (default 512M) at 1 and 4 lanes and at the
sizing's default; it prints the lanes it used, its peak resident memory, the
budget and whether the peak stayed within the budget plus the bare process
(the interpreter with the module loaded, measured first), and its rate over
the pipes' (above 1: quarry is faster).

Then, on the pg-pg road, BENCH_REPLACES (default 200) replaces of a small
table run in one process, which prints its resident memory after the first
ten and after the last, and the growth per replace in between.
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

MB = 1000 * 1000
BUDGET = os.environ.get("BENCH_BUDGET", "512M")
TABLES = {
    "wide50": (50 * MB, int(os.environ.get("BENCH_WIDE50_ROWS", "40"))),
    "wide500": (500 * MB, int(os.environ.get("BENCH_WIDE500_ROWS", "4"))),
}
LANES = (1, 4, None)  # None: the sizing's default
ROADS = os.environ.get("BENCH_ROADS", "pg-pg,my-pg,pg-my,my-my").split(",")
REPLACES = int(os.environ.get("BENCH_REPLACES", "200"))
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))


def budget_mib(text):
    unit = {"M": 1, "G": 1024}.get(text[-1].upper())
    return int(text[:-1]) * unit if unit else int(text) / (1 << 20)


def quarry_run(src_url, dst_url, table, lanes):
    parallel = "" if lanes is None else f", parallel={lanes}"
    out = tempfile.NamedTemporaryFile(prefix="quarry-bench-", suffix=".txt", delete=False)
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, {table!r}{parallel}); "
              f"open({out.name!r}, 'w').write(str(r[2]))")
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_MEM_BUDGET": BUDGET})
    secs, peak = wait_all([proc])
    used = int(Path(out.name).read_text())
    os.unlink(out.name)
    return secs, peak, used


def psql_run(src, dst, table, streams, rows):
    psql = str(pgmod.bindir() / "psql")
    subprocess.run([psql, dst, "-qc", f"TRUNCATE {table}_psql"], check=True)
    procs = []
    step = (rows + streams - 1) // streams
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(rows, (k + 1) * step)
        out = subprocess.Popen([psql, src, "-qc", f"COPY (SELECT * FROM {table} WHERE id BETWEEN {lo} AND {hi}) "
                                "TO STDOUT (FORMAT binary)"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen([psql, dst, "-qc", f"COPY {table}_psql FROM STDIN (FORMAT binary)"],
                                stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def mariadb_cmd(srv, *args):
    return ["mariadb", "--no-defaults", "--local-infile=1", "-h", srv.host, "-P", str(srv.port), "-u", "quarry",
            f"--password={srv.passwords.get('quarry', '')}", "quarry", *args]


MY_LOAD = ("LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE {table} CHARACTER SET utf8mb4 "
           "FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n'")


def pipe_run(road, src_srv, dst_srv, table, streams, rows):
    """The command-line pipe of a road other than pg-pg: text rows out, text rows in."""
    src_is_pg, dst_is_pg = road.startswith("pg"), road.endswith("pg")
    if dst_is_pg:
        dst_srv.execute(f"TRUNCATE {table}_peer")
    else:
        dst_srv.execute(f"TRUNCATE TABLE {table}_peer")
    psql = str(pgmod.bindir() / "psql")
    procs = []
    step = (rows + streams - 1) // streams
    t0 = time.monotonic()
    for k in range(streams):
        lo, hi = k * step + 1, min(rows, (k + 1) * step)
        select = f"SELECT id, v FROM {table} WHERE id BETWEEN {lo} AND {hi}"
        out_cmd = ([psql, src_srv.url(sslmode="disable"), "-qc", f"COPY ({select}) TO STDOUT"] if src_is_pg
                   else mariadb_cmd(src_srv, "--quick", "--batch", "--skip-column-names",
                                    "--max-allowed-packet=1G", "-e", select))
        in_cmd = ([psql, dst_srv.url(sslmode="disable"), "-qc", f"COPY {table}_peer FROM STDIN"] if dst_is_pg
                  else mariadb_cmd(dst_srv, "-e", MY_LOAD.format(table=f"{table}_peer")))
        out = subprocess.Popen(out_cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen(in_cmd, stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def bare_peak():
    """The interpreter with the module loaded and nothing run: what the budget does not cover."""
    script = f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry"
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE)
    return wait_all([proc])[1]


def make_source(road, srv, name, width, rows):
    if road.startswith("pg"):
        srv.execute(f"DROP TABLE IF EXISTS {name}")
        srv.execute(f"CREATE TABLE {name} (id bigint PRIMARY KEY, v text)")
        # A 32-byte pattern: stored compressed, sent whole.
        srv.execute(f"INSERT INTO {name} SELECT g, repeat(md5(g::text), {width // 32}) "
                    f"FROM generate_series(1, {rows}) g")
    else:
        srv.execute(f"DROP TABLE IF EXISTS {name}")
        srv.execute(f"CREATE TABLE {name} (id BIGINT PRIMARY KEY, v LONGTEXT) ENGINE=InnoDB")
        for g in range(1, rows + 1):  # one row a statement: each is as wide as a packet may be
            srv.execute(f"INSERT INTO {name} VALUES ({g}, REPEAT(MD5({g}), {width // 32}))")


def make_peer_table(road, srv, name):
    if road.endswith("pg"):
        srv.execute(f"DROP TABLE IF EXISTS {name}_peer")
        srv.execute(f"CREATE TABLE {name}_peer (id bigint, v text)")
    else:
        srv.execute(f"DROP TABLE IF EXISTS {name}_peer")
        srv.execute(f"CREATE TABLE {name}_peer (id BIGINT, v LONGTEXT) ENGINE=InnoDB")


def drop(srv, names):
    for n in names:
        srv.execute(f"DROP TABLE IF EXISTS {n}")


REPLACE_SCRIPT = """
import sys
sys.path.insert(0, {build!r})
import _quarry

def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

for _ in range(10):
    _quarry.transfer({src!r}, {dst!r}, "small")
first = rss_kib()
for _ in range({n} - 10):
    _quarry.transfer({src!r}, {dst!r}, "small")
print(first, rss_kib())
"""


def replaces(src, dst):
    script = REPLACE_SCRIPT.format(build=BUILD, src=src, dst=dst, n=REPLACES)
    t0 = time.monotonic()
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env={**os.environ, "QUARRY_PROGRESS": "0"}).stdout.split()
    first, last = int(out[0]) / 1024, int(out[1]) / 1024
    per_run = (last - first) / max(1, REPLACES - 10) * 1024
    print(f"{REPLACES} replaces in one process: {time.monotonic() - t0:.1f} s, RSS {first:.1f} MiB after 10, "
          f"{last:.1f} MiB after {REPLACES} ({per_run:+.1f} KiB per replace)", flush=True)


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    servers = {}
    try:
        for road in ROADS:
            wanted = {road[:2] + "1", road[3:] + "2"}
            for key in wanted - servers.keys():
                servers[key] = pgmod.start(ca) if key.startswith("pg") else mymod.start(ca, tls=False)
        bare = bare_peak()
        budget = budget_mib(BUDGET)
        print(f"memory budget {BUDGET} ({budget:.0f} MiB); bare process {bare:.1f} MiB; "
              f"within: peak <= budget + bare")
        print(f"{'road':<6} {'table':<8} {'asked':>5} {'lanes':>5} {'tool':<6} {'seconds':>8} {'MB/s':>8} "
              f"{'ratio':>6} {'peak MiB':>9} {'within':>6}")
        for road in ROADS:
            src_srv, dst_srv = servers[road[:2] + "1"], servers[road[3:] + "2"]
            src = src_srv.url(sslmode="disable") if road.startswith("pg") else src_srv.url()
            dst = dst_srv.url(sslmode="disable") if road.endswith("pg") else dst_srv.url()
            for name, (width, rows) in TABLES.items():
                if rows == 0:
                    continue
                make_source(road, src_srv, name, width, rows)
                make_peer_table(road, dst_srv, name)
                mb = rows * width / MB
                for lanes in LANES:
                    q_secs, q_peak, used = quarry_run(src, dst, name, lanes)
                    if road == "pg-pg":
                        dst_srv.execute(f"DROP TABLE IF EXISTS {name}_psql")
                        dst_srv.execute(f"CREATE TABLE {name}_psql (id bigint, v text)")
                        p_secs, p_peak = psql_run(src, dst, name, used, rows)
                    else:
                        p_secs, p_peak = pipe_run(road, src_srv, dst_srv, name, used, rows)
                    asked = "auto" if lanes is None else str(lanes)
                    within = "yes" if q_peak <= budget + bare else "NO"
                    print(f"{road:<6} {name:<8} {asked:>5} {used:>5} {'quarry':<6} {q_secs:>8.2f} "
                          f"{mb / q_secs:>8.1f} {p_secs / q_secs:>6.2f} {q_peak:>9.1f} {within:>6}", flush=True)
                    print(f"{road:<6} {name:<8} {asked:>5} {used:>5} {'pipes':<6} {p_secs:>8.2f} "
                          f"{mb / p_secs:>8.1f} {'':>6} {p_peak:>9.1f}", flush=True)
                drop(src_srv, [name])
                drop(dst_srv, [name, f"{name}_peer", f"{name}_psql"])
            if road == "pg-pg" and REPLACES:
                src_srv.execute("DROP TABLE IF EXISTS small")
                src_srv.execute("CREATE TABLE small (id bigint PRIMARY KEY, t text)")
                src_srv.execute("INSERT INTO small SELECT g, md5(g::text) FROM generate_series(1, 1000) g")
                replaces(src, dst)
    finally:
        for srv in servers.values():
            srv.stop()


if __name__ == "__main__":
    main()
