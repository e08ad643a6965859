"""A PostgreSQL table read into a pyarrow Table: quarry's `read` against the
Python readers a user would pick instead, in the same run on one private
server:

- quarry: `pa.RecordBatchReader.from_stream(_quarry.read(url, table)).read_all()`
  (sized by the engine: lanes from the CPUs and the memory limit);
- psycopg + pyarrow: `COPY ... TO STDOUT (FORMAT csv)` through psycopg into
  memory, parsed by `pyarrow.csv.read_csv` with the column types given;
- ConnectorX (`read_sql(..., return_type="arrow")`) when it is installed;
- the ceiling: `psql -c "COPY ... TO STDOUT (FORMAT binary)" > /dev/null`,
  the server's own cost of producing the rows.

The same for a MariaDB table: quarry on the raw plane (its own MySQL client)
and on the pooled plane (QUARRY_MY_RAW=0), PyMySQL with an unbuffered
cursor building a pyarrow Table, ConnectorX when installed, and the ceiling
`mariadb --quick -B -e "SELECT ..." > /dev/null`. BENCH_SOURCES picks the
sections (default "postgres,mysql").

Every reader runs in a process of its own; the figure is the best of
BENCH_RUNS runs (default 2). Prints seconds, rows/s, quarry's speed over
each reader's (above 1: quarry is faster), and each process's peak resident
memory. BENCH_ROWS sets the row count (default 10 million mixed rows).
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import vm_hwm
from support import mariadb as mymod
from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
SOURCES = os.environ.get("BENCH_SOURCES", "postgres,mysql").split(",")
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))

COLUMNS = ("(id bigint PRIMARY KEY, qty integer, price double precision, amount numeric(12,2), note text, "
           "created_at timestamptz, day date, active boolean, code varchar(24))")
FILL = ("SELECT g, ((g::bigint * 7919) % 1000000)::int, g / 13.0, ((g % 100000000) / 100.0)::numeric(12,2), "
        "'customer ' || md5(g::text), timestamptz '2020-01-01 00:00:00+00' + g * interval '1 second', "
        "date '2000-01-01' + (g % 9000), g % 3 = 0, CASE WHEN g % 10 = 0 THEN NULL ELSE left(md5((g * 3)::text), "
        "(g % 20) + 4) END FROM generate_series(1, {rows}) g")

QUARRY = """
import sys
sys.path.insert(0, {build!r})
import pyarrow as pa
import _quarry
t = pa.RecordBatchReader.from_stream(_quarry.read({url!r}, "bench_read")).read_all()
assert t.num_rows == {rows}, t.num_rows
"""

PSYCOPG = """
import io
import psycopg
import pyarrow as pa
import pyarrow.csv as csv
buf = io.BytesIO()
with psycopg.connect({url!r}) as conn, conn.cursor() as cur:
    with cur.copy("COPY bench_read TO STDOUT (FORMAT csv)") as copy:
        for chunk in copy:
            buf.write(chunk)
names = ["id", "qty", "price", "amount", "note", "created_at", "day", "active", "code"]
types = {{"id": pa.int64(), "qty": pa.int32(), "price": pa.float64(), "amount": pa.decimal128(12, 2),
         "note": pa.string(), "created_at": pa.timestamp("us", tz="UTC"), "day": pa.date32(),
         "active": pa.bool_(), "code": pa.string()}}
t = csv.read_csv(io.BytesIO(buf.getbuffer()), read_options=csv.ReadOptions(column_names=names),
                 convert_options=csv.ConvertOptions(column_types=types, true_values=["t"], false_values=["f"]))
assert t.num_rows == {rows}, t.num_rows
"""

CONNECTORX = """
import connectorx as cx
t = cx.read_sql({url!r}, "SELECT * FROM bench_read", return_type="arrow")
assert t.num_rows == {rows}, t.num_rows
"""


def timed(argv, env=None):
    """Runs one process to its end; returns (seconds, peak MiB of its resident set)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    peak = 0
    while True:
        peak = max(peak, vm_hwm(proc.pid))
        pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.005)
    secs = time.monotonic() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError(f"{argv[0]} failed ({code}): {proc.stderr.read().decode()}")
    return secs, peak / 1024


def best(argv, env=None):
    return min(timed(argv, env) for _ in range(RUNS))


def has_module(name):
    return subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True).returncode == 0


def main():
    if "postgres" in SOURCES:
        main_postgres()
    if "mysql" in SOURCES:
        main_mysql()


def main_postgres():
    srv = pgmod.start(make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-"))))
    try:
        srv.execute("DROP TABLE IF EXISTS bench_read")
        srv.execute(f"CREATE TABLE bench_read {COLUMNS}")
        srv.execute("INSERT INTO bench_read " + FILL.format(rows=ROWS))
        srv.execute("VACUUM ANALYZE bench_read")
        url = srv.url(sslmode="disable")
        env = {**os.environ, "QUARRY_PROGRESS": "0"}
        psql = str(pgmod.bindir() / "psql") if (pgmod.bindir() / "psql").exists() else "psql"
        results = {
            "quarry": best([sys.executable, "-c", QUARRY.format(build=BUILD, url=url, rows=ROWS)], env),
            "psycopg+pyarrow": best([sys.executable, "-c", PSYCOPG.format(url=url, rows=ROWS)]),
        }
        if has_module("connectorx"):
            results["connectorx"] = best([sys.executable, "-c", CONNECTORX.format(url=url, rows=ROWS)])
        else:
            print("connectorx: not installed, skipped")
        results["psql binary (ceiling)"] = best(
            ["sh", "-c", f"'{psql}' '{url}' -qc 'COPY bench_read TO STDOUT (FORMAT binary)' > /dev/null"])
        report("PostgreSQL: ", results, results["quarry"][0])
    finally:
        srv.stop()


MY_COLUMNS = ("(id BIGINT NOT NULL PRIMARY KEY, qty INT, price DOUBLE, amount DECIMAL(12,2), note VARCHAR(64), "
              "created_at DATETIME(6), day DATE, active TINYINT, code VARCHAR(24))")
MY_FILL = ("INSERT INTO bench_read SELECT seq, (seq * 7919) % 1000000, seq / 13.0, (seq % 100000000) / 100, "
           "CONCAT('customer ', MD5(seq)), TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq SECOND, "
           "DATE'2000-01-01' + INTERVAL (seq % 9000) DAY, seq % 3 = 0, "
           "IF(seq % 10 = 0, NULL, LEFT(MD5(seq * 3), seq % 20 + 4)) FROM seq_1_to_{rows}")

PYMYSQL = """
import pymysql, pymysql.cursors
import pyarrow as pa
conn = pymysql.connect(host={host!r}, port={port}, user={user!r}, password={pw!r}, database={db!r},
                       cursorclass=pymysql.cursors.SSCursor)
schema = pa.schema([("id", pa.int64()), ("qty", pa.int32()), ("price", pa.float64()),
                    ("amount", pa.decimal128(12, 2)), ("note", pa.string()), ("created_at", pa.timestamp("us")),
                    ("day", pa.date32()), ("active", pa.int16()), ("code", pa.string())])
batches = []
with conn.cursor() as cur:
    cur.execute("SELECT * FROM bench_read")
    while True:
        rows = cur.fetchmany(65536)
        if not rows:
            break
        cols = list(zip(*rows))
        batches.append(pa.record_batch([pa.array(c, type=f.type) for c, f in zip(cols, schema)], schema=schema))
t = pa.Table.from_batches(batches, schema=schema)
assert t.num_rows == {rows}, t.num_rows
"""


def main_mysql():
    my = mymod.start(make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-"))))
    try:
        my.execute("DROP TABLE IF EXISTS bench_read")
        my.execute("CREATE TABLE bench_read " + MY_COLUMNS)
        my.execute(MY_FILL.format(rows=ROWS))
        my.execute("ANALYZE TABLE bench_read")
        url = my.url(**{"ssl-mode": "disabled"})
        pw = my.passwords[mymod.SUPERUSER]
        quarry = [sys.executable, "-c", QUARRY.format(build=BUILD, url=url, rows=ROWS)]
        results = {
            "quarry raw": best(quarry, {**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_MY_RAW": "1"}),
            "quarry pooled": best(quarry, {**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_MY_RAW": "0"}),
            "pymysql+pyarrow": best([sys.executable, "-c", PYMYSQL.format(
                host=my.host, port=my.port, user=mymod.SUPERUSER, pw=pw, db=mymod.DATABASE, rows=ROWS)]),
        }
        if has_module("connectorx"):
            cx_url = f"mysql://{mymod.SUPERUSER}:{pw}@{my.host}:{my.port}/{mymod.DATABASE}"
            results["connectorx"] = best([sys.executable, "-c", CONNECTORX.format(url=cx_url, rows=ROWS)])
        else:
            print("connectorx: not installed, skipped")
        results["mariadb -B (ceiling)"] = best(
            ["mariadb", "--no-defaults", "--quick", "-B", "-h", my.host, "-P", str(my.port), "-u", mymod.SUPERUSER,
             mymod.DATABASE, "-e", "SELECT * FROM bench_read"], {**os.environ, "MYSQL_PWD": pw})
        report("MariaDB: ", results, results["quarry raw"][0])
    finally:
        my.stop()


def report(what, results, ours):
    print(f"{what}{ROWS} mixed rows into a pyarrow Table")
    print(f"{'reader':<24} {'seconds':>8} {'rows/s':>12} {'quarry x':>9} {'peak MiB':>9}")
    for name, (secs, peak) in results.items():
        print(f"{name:<24} {secs:>8.2f} {ROWS / secs:>12,.0f} {secs / ours:>9.2f} {peak:>9.0f}")


if __name__ == "__main__":
    main()
