"""PostgreSQL to PostgreSQL with rows wider than a lane buffer: peak resident
memory of quarry's replace against the memory budget, beside `psql -c "COPY
... TO STDOUT (FORMAT binary)" | psql -c "COPY ... FROM STDIN (FORMAT binary)"`
over the same key ranges, between two private servers in the same run.

Two tables: BENCH_WIDE50_ROWS rows (default 40) of one 50 MB text value, and
BENCH_WIDE500_ROWS rows (default 4) of one 500 MB text value. quarry runs with
QUARRY_MEM_BUDGET=BENCH_BUDGET (default 512M) at 1 and 4 lanes and at the
sizing's default; it prints the lanes it used, its peak resident memory, the
budget and whether the peak stayed within it, and its rate over psql's (above
1: quarry is faster).

Then BENCH_REPLACES (default 200) replaces of a small table run in one
process, which prints its resident memory after the first ten and after the
last, and the growth per replace in between.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import pg as pgmod
from support.certs import make_test_ca

MB = 1000 * 1000
BUDGET = os.environ.get("BENCH_BUDGET", "512M")
TABLES = {
    "wide50": (50 * MB, int(os.environ.get("BENCH_WIDE50_ROWS", "40"))),
    "wide500": (500 * MB, int(os.environ.get("BENCH_WIDE500_ROWS", "4"))),
}
LANES = (1, 4, None)  # None: the sizing's default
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
    src_srv = pgmod.start(ca)
    dst_srv = pgmod.start(ca)
    try:
        src = src_srv.url(sslmode="disable")
        dst = dst_srv.url(sslmode="disable")
        budget = budget_mib(BUDGET)
        print(f"memory budget {BUDGET} ({budget:.0f} MiB)")
        print(f"{'table':<8} {'asked':>5} {'lanes':>5} {'tool':<6} {'seconds':>8} {'MB/s':>8} {'ratio':>6} "
              f"{'peak MiB':>9} {'within':>6}")
        for name, (width, rows) in TABLES.items():
            src_srv.execute(f"DROP TABLE IF EXISTS {name}")
            src_srv.execute(f"CREATE TABLE {name} (id bigint PRIMARY KEY, v text)")
            # A 32-byte pattern: stored compressed, sent whole.
            src_srv.execute(f"INSERT INTO {name} SELECT g, repeat(md5(g::text), {width // 32}) "
                            f"FROM generate_series(1, {rows}) g")
            dst_srv.execute(f"DROP TABLE IF EXISTS {name}_psql")
            dst_srv.execute(f"CREATE TABLE {name}_psql (id bigint, v text)")
            mb = rows * width / MB
            for lanes in LANES:
                q_secs, q_peak, used = quarry_run(src, dst, name, lanes)
                p_secs, p_peak = psql_run(src, dst, name, used, rows)
                asked = "auto" if lanes is None else str(lanes)
                within = "yes" if q_peak <= budget else "NO"
                print(f"{name:<8} {asked:>5} {used:>5} {'quarry':<6} {q_secs:>8.2f} {mb / q_secs:>8.1f} "
                      f"{p_secs / q_secs:>6.2f} {q_peak:>9.1f} {within:>6}", flush=True)
                print(f"{name:<8} {asked:>5} {used:>5} {'psql':<6} {p_secs:>8.2f} {mb / p_secs:>8.1f} "
                      f"{'':>6} {p_peak:>9.1f}", flush=True)
            src_srv.execute(f"DROP TABLE {name}")
            dst_srv.execute(f"DROP TABLE IF EXISTS {name}, {name}_psql")

        src_srv.execute("DROP TABLE IF EXISTS small")
        src_srv.execute("CREATE TABLE small (id bigint PRIMARY KEY, t text)")
        src_srv.execute("INSERT INTO small SELECT g, md5(g::text) FROM generate_series(1, 1000) g")
        replaces(src, dst)
    finally:
        dst_srv.stop()
        src_srv.stop()


if __name__ == "__main__":
    main()
