"""MariaDB to MariaDB: quarry's replace at 1 and 4 lanes and at the sizing's
default, against `mariadb-dump --quick | mariadb` as one stream and as N
streams over the same key ranges, mydumper/myloader when installed, and the
server's floor (my_load.Floor: N parallel LOAD DATA LOCAL of prepared files
into the keyed table), between two private servers in the same run.

The dump's peer loads into a table with the key, as the dump creates it.
quarry's time is the whole call: staging, every lane's LOAD DATA, the key,
the rename.

Tables: BENCH_ROWS rows (default 5 million) of the narrow and the mixed table
(my_load.MY_TABLES; BENCH_TABLES picks, comma-separated). Each figure is the
best of BENCH_RUNS rounds (default 2), the tools' order turned around each
round. Prints wall time, rows/s, the peer's time over quarry's at the same
stream count (above 1: quarry is faster), quarry's over the floor's time as
floor/quarry (1: level with the floor) and peak resident memory (quarry's
process; for a peer the largest of its processes). The machine may be shared:
the ratios are the figures to read, not the times.
"""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from my_load import MY_FILL, MY_TABLES, Floor, best_alternating, mariadb_cmd, quarry_run, ranges
from proc_stats import wait_all
from support import mariadb as mymod
from support.certs import make_test_ca

ROWS = int(os.environ.get("BENCH_ROWS", "5000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
TABLES = os.environ.get("BENCH_TABLES", "narrow,mixed").split(",")
LANES = (1, 4, None)


def dump_run(src, dst, table, streams):
    """`mariadb-dump --quick --where=... | mariadb` per key range into a keyed table."""
    dst.execute(f"DROP TABLE IF EXISTS {table}")
    dst.execute(f"CREATE TABLE {table} {MY_TABLES[table]} ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
    procs = []
    t0 = time.monotonic()
    for lo, hi in ranges(ROWS, streams):
        out = subprocess.Popen(["mariadb-dump", "--no-defaults", "-h", src.host, "-P", str(src.port), "-u", "quarry",
                                f"--password={src.passwords.get('quarry', '')}", "--quick", "--no-create-info",
                                "--skip-add-locks", "--skip-disable-keys", f"--where=id BETWEEN {lo} AND {hi}",
                                "quarry", table], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        into = subprocess.Popen(mariadb_cmd(dst), stdin=out.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        out.stdout.close()
        procs += [out, into]
    _secs, peak = wait_all(procs)
    return time.monotonic() - t0, peak


def mydumper_run(src, dst, table, streams):
    """mydumper into a folder, then myloader from it, both with `streams` threads."""
    folder = Path(tempfile.mkdtemp(prefix="quarry-bench-mydumper-"))
    dst.execute(f"DROP TABLE IF EXISTS {table}")
    t0 = time.monotonic()
    for cmd in (["mydumper", "-h", src.host, "-P", str(src.port), "-u", "quarry", "-p",
                 src.passwords.get("quarry", ""), "-B", "quarry", "-T", f"quarry.{table}", "-t", str(streams),
                 "-o", str(folder), "-r", str(max(1, ROWS // (streams * 4)))],
                ["myloader", "-h", dst.host, "-P", str(dst.port), "-u", "quarry", "-p",
                 dst.passwords.get("quarry", ""), "-B", "quarry", "-t", str(streams), "-d", str(folder),
                 "-o"]):
        _secs, peak = wait_all([subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)])
    secs = time.monotonic() - t0
    shutil.rmtree(folder, ignore_errors=True)
    return secs, peak


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    src = mymod.start(ca, tls=False)
    dst = mymod.start(ca, tls=False)
    have_mydumper = shutil.which("mydumper") and shutil.which("myloader")
    try:
        print(f"{ROWS:,} rows, best of {RUNS} alternated rounds; mydumper/myloader "
              f"{'included' if have_mydumper else 'not installed'}")
        print(f"{'table':<7} {'lanes':>5} {'tool':<9} {'seconds':>8} {'rows/s':>12} {'peer/q':>7} {'floor/q':>7} "
              f"{'peak MiB':>9}")
        for table in TABLES:
            src.execute(f"DROP TABLE IF EXISTS {table}")
            src.execute(f"CREATE TABLE {table} {MY_TABLES[table]} ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
            src.execute(MY_FILL[table].format(rows=ROWS))
            floor = Floor(src, table, ROWS)
            try:
                for lanes in LANES:
                    # The sizing's default is measured first, so that the peers use as many streams.
                    q = quarry_run(src.url(), dst.url(), table, ROWS, lanes)
                    streams = q[2]
                    tools = {
                        "quarry": lambda: quarry_run(src.url(), dst.url(), table, ROWS, lanes),
                        "dump": lambda: dump_run(src, dst, table, streams),
                        "floor": lambda: floor.run(dst, streams),
                    }
                    if have_mydumper:
                        tools["mydumper"] = lambda: mydumper_run(src, dst, table, streams)
                    res = best_alternating(RUNS, tools)
                    if q[0] < res["quarry"][0]:
                        res["quarry"] = q
                    q_secs = res["quarry"][0]
                    f_secs = res["floor"][0]
                    asked = "auto" if lanes is None else str(lanes)
                    for name, got in res.items():
                        secs, peak = got[0], got[1]
                        peer = f"{secs / q_secs:7.2f}" if name not in ("quarry", "floor") else f"{'':>7}"
                        fq = f"{f_secs / q_secs:7.2f}" if name == "quarry" else f"{'':>7}"
                        label = f"{asked}:{streams}" if name == "quarry" else str(streams)
                        print(f"{table:<7} {label:>5} {name:<9} {secs:>8.2f} {ROWS / secs:>12,.0f} {peer} {fq} "
                              f"{peak:>9.1f}", flush=True)
            finally:
                floor.remove()
            src.execute(f"DROP TABLE {table}")
            dst.execute(f"DROP TABLE IF EXISTS {table}")
    finally:
        dst.stop()
        src.stop()


if __name__ == "__main__":
    main()
