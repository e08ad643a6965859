"""One window of the MySQL change apply against the same statements run by
`mariadb --local-infile=1`: BENCH_UPSERTS final images (default 1,000,000)
and BENCH_DELETES deleted keys (default 100,000) applied to a table that
already holds every key, quarry through its store (LOAD DATA LOCAL from
memory, DELETE join, INSERT ... SELECT, state row and commit) under
QUARRY_MEM_BUDGET=512M, the peer loading the same TSV files quarry renders
with LOAD DATA LOCAL INFILE and running the same DELETE join and INSERT ...
SELECT in one transaction, on the private MariaDB in the same run.

Prints seconds, quarry's time over the peer's (the goal is at most 1.3) and
peak resident memory. Each figure is the best of BENCH_RUNS runs (default 2).
"""
import os
import subprocess
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import mariadb as mymod
from support.certs import make_test_ca

UPSERTS = int(os.environ.get("BENCH_UPSERTS", "1000000"))
DELETES = int(os.environ.get("BENCH_DELETES", "100000"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
COLS = "(id BIGINT PRIMARY KEY, i INT, t TEXT, ts DATETIME(6), raw LONGBLOB) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
FIELDS = "CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n'"


def binary():
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    return str(Path(build) / "bench" / "bench_my_window_apply")


def fill(my, table):
    my.execute(f"DROP TABLE IF EXISTS {table}")
    my.execute(f"CREATE TABLE {table} {COLS}")
    my.execute(f"INSERT INTO {table} SELECT seq, 0, CONCAT('old ', seq), '2020-01-01', NULL "
               f"FROM seq_1_to_{UPSERTS + DELETES}")


def quarry_run(my):
    fill(my, "win")
    proc = subprocess.Popen([binary(), "apply", my.url(), str(UPSERTS), str(DELETES)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, "QUARRY_MEM_BUDGET": "512M"})
    _secs, peak = wait_all([proc])
    secs = float(proc.stdout.read().split()[0])
    return secs, peak


def peer_run(my, folder):
    fill(my, "win_peer")
    sql = (f"SET time_zone='+00:00', foreign_key_checks=0, sql_mode='STRICT_ALL_TABLES';"
           f"CREATE TEMPORARY TABLE _qy_del (id BIGINT) ENGINE=InnoDB;"
           f"CREATE TEMPORARY TABLE _qy_up LIKE win_peer;"
           f"START TRANSACTION;"
           f"LOAD DATA LOCAL INFILE '{folder}/keys.tsv' INTO TABLE _qy_del {FIELDS} (id);"
           f"DELETE t FROM win_peer t JOIN _qy_del d ON t.id = d.id;"
           f"LOAD DATA LOCAL INFILE '{folder}/rows.tsv' INTO TABLE _qy_up {FIELDS} (id, i, t, ts, @r) "
           f"SET raw = UNHEX(@r);"
           f"INSERT INTO win_peer (id, i, t, ts, raw) SELECT id, i, t, ts, raw FROM _qy_up;"
           f"COMMIT;")
    t0 = time.monotonic()
    proc = subprocess.Popen(["mariadb", "--no-defaults", "--local-infile=1", "-h", my.host, "-P", str(my.port),
                             "-u", "quarry", f"--password={my.passwords.get('quarry', '')}", "quarry", "-e", sql],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    my = mymod.start(ca)
    folder = tempfile.mkdtemp(prefix="quarry-bench-window-")
    try:
        subprocess.run([binary(), "dump", folder, str(UPSERTS), str(DELETES)], check=True)
        q_secs, q_peak = min(quarry_run(my) for _ in range(RUNS))
        p_secs, p_peak = min(peer_run(my, folder) for _ in range(RUNS))
        same = my.execute("SELECT (SELECT COUNT(*) FROM win) = (SELECT COUNT(*) FROM win_peer) AND "
                          "(SELECT SUM(CRC32(CONCAT_WS('|', id, i, t, ts, HEX(raw)))) FROM win) = "
                          "(SELECT SUM(CRC32(CONCAT_WS('|', id, i, t, ts, HEX(raw)))) FROM win_peer)")[0][0]
        print(f"window: {UPSERTS:,} upserts + {DELETES:,} deletes; tables equal afterwards: {bool(same)}")
        print(f"{'tool':<7} {'seconds':>8} {'peak MiB':>9}")
        print(f"{'quarry':<7} {q_secs:>8.2f} {q_peak:>9.1f}")
        print(f"{'peer':<7} {p_secs:>8.2f} {p_peak:>9.1f}")
        print(f"quarry / peer time: {q_secs / p_secs:.2f} (goal: at most 1.3)")
    finally:
        my.stop()
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
