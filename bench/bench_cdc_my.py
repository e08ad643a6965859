"""Change capture from MariaDB against a native MariaDB replica.

Two private MariaDB servers and a private PostgreSQL: the source; a native
replica of it (CHANGE MASTER TO … START SLAVE, row-based), which also holds
the database quarry writes its MariaDB copy into; and PostgreSQL. The table is
bootstrapped into both quarry destinations first. Then, for each workload of
the PostgreSQL change-capture benchmark (one big transaction; many small mixed
transactions; hot keys), and for batches of new rows (transactions of 1,000
distinct new rows each, nothing to collapse), the replica is stopped, the
workload and a marker row are committed at the source, and the same backlog
is caught up four times, one after another:

- the native replica: START SLAVE until the marker row is visible on it;
- quarry MariaDB → MariaDB: one log_based call (it follows to the position the
  source stood at when it began, the marker included);
- quarry MariaDB → PostgreSQL: the same;
- `mariadb-binlog --read-from-remote-server` of the range to /dev/null, the
  read ceiling.

For the one big transaction (inserts only) it also times the floor of any
apply through SQL: the `mariadb` client's LOAD DATA LOCAL of the same rows, in
one transaction, into a copy of the bootstrapped table on the replica's
server (the file written beforehand, so nothing is decoded or rendered).

Prints row changes/s of each, quarry's ratios to the replica (above 1:
quarry caught up faster), to the read ceiling and to the LOAD DATA floor, and quarry's peak RSS beside the
QUARRY_TX_BUF_BYTES in force (the bound on what its windows buffer). QUARRY_BENCH_ROWS
sets the size (default 200,000 changes per workload).
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from proc_stats import wait_all
from repl_bench import BUILD
from support import mariadb as mymod
from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "200000"))

TABLE = """
CREATE TABLE bench_cdc (
  id BIGINT PRIMARY KEY, qty INT, price DOUBLE, amount DECIMAL(12,2), note VARCHAR(80),
  created DATETIME(6), payload VARBINARY(16)
) CHARACTER SET utf8mb4"""

ROW = ("{i}, {i} * 7 % 1000003, {i} / 3.0, {i} * 1.25, CONCAT('customer ', MD5({i})), "
       "TIMESTAMP('2020-01-01') + INTERVAL {i} SECOND, UNHEX(MD5({i}))")

# Each workload: (label, SQL run at the source, row changes it makes).
PROCS = [f"""
CREATE PROCEDURE small_mixed(lo BIGINT, n BIGINT)
BEGIN
  DECLARE i BIGINT DEFAULT 0;
  WHILE i < n DO
    START TRANSACTION;
    INSERT INTO bench_cdc VALUES ({ROW.format(i='lo + i')});
    UPDATE bench_cdc SET qty = qty + 1 WHERE id = lo + i - 1;
    DELETE FROM bench_cdc WHERE id = lo + i - 2 AND i % 3 = 0;
    COMMIT;
    SET i = i + 1;
  END WHILE;
END""", """
CREATE PROCEDURE hot_keys(n BIGINT)
BEGIN
  DECLARE i BIGINT DEFAULT 0;
  WHILE i < n DO
    START TRANSACTION;
    UPDATE bench_cdc SET qty = qty + 1 WHERE id BETWEEN 1 AND 10;
    COMMIT;
    SET i = i + 10;
  END WHILE;
END""", f"""
CREATE PROCEDURE new_batches(lo BIGINT, n BIGINT)
BEGIN
  DECLARE i BIGINT DEFAULT 0;
  WHILE i < n DO
    START TRANSACTION;
    INSERT INTO bench_cdc SELECT {ROW.format(i='(lo + i + seq)')} FROM seq_1_to_1000;
    COMMIT;
    SET i = i + 1000;
  END WHILE;
END"""]

FOLLOW = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    rows, _ms, _lanes = _quarry.transfer(sys.argv[2], sys.argv[3], "bench_cdc", mode="log_based")
    print(rows)
""")


def quarry_call(src_url: str, dst_url: str) -> tuple[float, float, int]:
    """One log_based call in a process of its own: (seconds, peak RSS MiB, rows)."""
    proc = subprocess.Popen([sys.executable, "-c", FOLLOW, str(BUILD), src_url, dst_url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    secs, peak = wait_all([proc])
    return secs, peak, int(proc.stdout.read().decode().strip() or 0)


def position(srv) -> tuple[str, int]:
    file, pos = srv.execute("SHOW MASTER STATUS")[0][:2]
    return file, int(pos)


def replicate(replica, src) -> None:
    file, pos = position(src)
    user, pw = mymod.SUPERUSER, src.passwords[mymod.SUPERUSER]
    replica.execute(f"CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT={src.port}, MASTER_USER='{user}', "
                    f"MASTER_PASSWORD='{pw}', MASTER_LOG_FILE='{file}', MASTER_LOG_POS={pos}, "
                    "MASTER_USE_GTID=no")
    replica.execute("START SLAVE")


def wait_for(replica, marker: int) -> None:
    while not replica.execute("SELECT 1 FROM bench_cdc WHERE id = %s", (marker,)):
        status = replica.execute("SHOW SLAVE STATUS")
        if status and status[0][19]:  # Last_Error
            raise RuntimeError(f"replica stopped: {status[0][19]}")
        time.sleep(0.01)


def load_floor(src, replica, ids: tuple[int, int], tmp: Path) -> float:
    """Seconds the client's LOAD DATA LOCAL of the rows with ids in `ids` takes on the replica's server."""
    rows = tmp / f"floor-{ids[0]}.tsv"
    src.execute(f"SELECT * FROM bench_cdc WHERE id BETWEEN {ids[0]} AND {ids[1]} INTO OUTFILE '{rows}'")
    user, pw = mymod.SUPERUSER, replica.passwords[mymod.SUPERUSER]
    t0 = time.monotonic()
    subprocess.run(["mariadb", "--no-defaults", "--local-infile=1", "--host=127.0.0.1", f"--port={replica.port}",
                    f"--user={user}", "qfloor", "-e",
                    f"START TRANSACTION; LOAD DATA LOCAL INFILE '{rows}' INTO TABLE bench_cdc; COMMIT"],
                   check=True, env={**os.environ, "MYSQL_PWD": pw})
    return time.monotonic() - t0


def workloads(n: int):
    """(label, SQL run at the source, row changes it makes, the ids it inserts when it only inserts)."""
    base = 10 * n
    yield "one big transaction", [
        f"INSERT INTO bench_cdc SELECT {ROW.format(i='seq')} FROM seq_{base + 1}_to_{base + n}"], n, \
        (base + 1, base + n)
    # An insert, an update of the row before and every third time a delete of the one before that.
    m = n * 3 // 7
    yield "many small mixed transactions", [f"CALL small_mixed({3 * base}, {m})"], \
        m + (m - 1) + sum(1 for i in range(2, m) if i % 3 == 0), None
    yield "hot keys", [f"CALL hot_keys({n})"], n, None
    batches = max(1, n // 1000) * 1000
    yield f"{batches // 1000} transactions of 1,000 new rows", [f"CALL new_batches({5 * base}, {batches})"], \
        batches, None


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        servers = []
        try:
            src = mymod.start(ca)
            servers.append(src)
            replica = mymod.start(ca)
            servers.append(replica)
            pg = pgmod.start(ca)
            servers.append(pg)
            run(src, replica, pg, Path(tmp))
        finally:
            for s in servers:
                s.stop()


def run(src, replica, pg, tmp: Path) -> None:
    replica.create_database("qdst")
    replicate(replica, src)
    src.execute(TABLE)
    with src.connect() as c, c.cursor() as cur:
        for stmt in PROCS:
            cur.execute(stmt)
    src.execute(f"INSERT INTO bench_cdc SELECT {ROW.format(i='seq')} FROM seq_1_to_{ROWS}")
    my_dst, pg_dst = replica.url(db="qdst"), pg.url(sslmode="disable")
    for dst in (my_dst, pg_dst):
        quarry_call(src.url(), dst)
    wait_for(replica, ROWS)
    replica.create_database("qfloor")
    replica.execute("CREATE TABLE qfloor.bench_cdc LIKE qdst.bench_cdc")
    replica.execute("INSERT INTO qfloor.bench_cdc SELECT * FROM qdst.bench_cdc")
    marker = 100 * ROWS
    user, pw = mymod.SUPERUSER, src.passwords[mymod.SUPERUSER]
    print(f"{ROWS:,} rows bootstrapped; each workload about {ROWS:,} row changes; QUARRY_TX_BUF_BYTES "
          f"{os.environ.get('QUARRY_TX_BUF_BYTES', 'unset (256 MiB)')}", flush=True)
    for label, sql, changes, inserted in workloads(ROWS):
        replica.execute("STOP SLAVE")
        first, start_pos = position(src)
        with src.connect() as c, c.cursor() as cur:
            for stmt in sql:
                cur.execute(stmt)
            marker += 1
            cur.execute(f"INSERT INTO bench_cdc SELECT {ROW.format(i='seq')} FROM seq_{marker}_to_{marker}")
        last, end_pos = position(src)

        t0 = time.monotonic()
        replica.execute("START SLAVE")
        wait_for(replica, marker)
        native = time.monotonic() - t0
        my_secs, my_peak, _ = quarry_call(src.url(), my_dst)
        pg_secs, pg_peak, _ = quarry_call(src.url(), pg_dst)
        files = [name for name, *_ in src.execute("SHOW BINARY LOGS") if first <= name <= last]
        t0 = time.monotonic()
        with open(os.devnull, "wb") as null:
            subprocess.run(["mariadb-binlog", "--no-defaults", "--read-from-remote-server", "--host=127.0.0.1",
                            f"--port={src.port}", f"--user={user}", f"--start-position={start_pos}",
                            f"--stop-position={end_pos}", *files],
                           check=True, stdout=null, env={**os.environ, "MYSQL_PWD": pw})
        read = time.monotonic() - t0
        print(f"{label}: native replica {changes / native:,.0f} changes/s; "
              f"quarry → MariaDB {changes / my_secs:,.0f}/s ({native / my_secs:.2f}x the replica, "
              f"peak RSS {my_peak:,.0f} MiB); quarry → PostgreSQL {changes / pg_secs:,.0f}/s "
              f"({native / pg_secs:.2f}x the replica, "
              f"{read / pg_secs:.2f}x the mariadb-binlog read ceiling of {changes / read:,.0f}/s, "
              f"peak RSS {pg_peak:,.0f} MiB)", flush=True)
        if inserted:
            floor = load_floor(src, replica, inserted, tmp)
            print(f"  LOAD DATA floor of the same rows: {changes / floor:,.0f} changes/s; quarry → MariaDB runs at "
                  f"{floor / my_secs:.2f}x the floor, the native replica at {floor / native:.2f}x", flush=True)
    same = src.execute("SELECT COUNT(*), SUM(qty) FROM bench_cdc")
    for label, got in (("replica", replica.execute("SELECT COUNT(*), SUM(qty) FROM bench_cdc")),
                       ("quarry → MariaDB", replica.execute("SELECT COUNT(*), SUM(qty) FROM bench_cdc", db="qdst")),
                       ("quarry → PostgreSQL", pg.execute("SELECT COUNT(*), SUM(qty) FROM bench_cdc"))):
        if [tuple(map(int, r)) for r in got] != [tuple(map(int, r)) for r in same]:
            raise SystemExit(f"{label} differs from the source: {got} against {same}")


if __name__ == "__main__":
    main()
