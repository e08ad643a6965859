"""polars and DuckDB consume a read through the Arrow C stream capsule
alone, with the same values as pyarrow and the source."""
from __future__ import annotations

import datetime as dt
import json
import os
import select
import signal
import subprocess
import sys

import duckdb
import polars as pl
import pytest

import _quarry
from support.fixtures_read import copies_running, wait_until

TABLE = """
CREATE TABLE consumers (
    id int PRIMARY KEY, small smallint, amount numeric(10,2), ok boolean, name text, raw bytea,
    day date, at timestamptz, wide numeric(45,5)
);
INSERT INTO consumers SELECT g, (g % 100)::smallint, g * 1.25, g % 2 = 0,
  CASE WHEN g % 5 = 0 THEN NULL WHEN g % 7 = 0 THEN '' ELSE 'n' || g END,
  CASE WHEN g % 6 = 0 THEN NULL ELSE int4send(g) END,
  date '2024-02-28' + g, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute',
  g * 1000000000000000000000000000.5
FROM generate_series(1, 2503) g;
"""


@pytest.fixture(scope="module")
def consumers(read_db):
    read_db.execute("DROP TABLE IF EXISTS consumers")
    with read_db.connect() as conn:
        conn.execute(TABLE)
    return read_db


def expected_rows(db) -> list[tuple]:
    rows = db.execute("SELECT id, small, amount, ok, name, raw, day, at, wide::text FROM consumers ORDER BY id")
    return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in r) for r in rows]


def test_polars_consumes_the_capsule(consumers):
    df = pl.DataFrame(_quarry.read(consumers.url(), "consumers", parallel=3)).sort("id")
    assert df.schema == pl.Schema({
        "id": pl.Int32, "small": pl.Int16, "amount": pl.Decimal(10, 2), "ok": pl.Boolean, "name": pl.String,
        "raw": pl.Binary, "day": pl.Date, "at": pl.Datetime("us", "UTC"), "wide": pl.String})
    assert [tuple(r) for r in df.iter_rows()] == expected_rows(consumers)


def test_duckdb_consumes_the_capsule(consumers):
    # DuckDB asks an object for its stream once to bind and again to scan;
    # a read's stream exists once, so DuckDB is handed the capsule itself.
    capsule = _quarry.read(consumers.url(), "consumers", parallel=2).__arrow_c_stream__()
    con = duckdb.connect()
    # Instants compare as microseconds since the epoch (no zone database needed).
    got = con.execute("SELECT id, small, amount, ok, name, raw, day, epoch_us(\"at\"), wide "
                      "FROM capsule ORDER BY id").fetchall()
    epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    expected = [r[:7] + ((r[7] - epoch) // dt.timedelta(microseconds=1),) + r[8:] for r in expected_rows(consumers)]
    assert [tuple(r) for r in got] == expected


# One consumer reading a slow table, in a child process that prints how the
# call ended and how many connections to the server it still holds. The
# consumer fails with its own error for the stopped stream; the
# KeyboardInterrupt is raised right after, inside the consumer's except
# clause here.
CONSUME = """
import json, os, socket, sys, time
sys.path.insert(0, sys.argv[1])
import _quarry

def connections(port):
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            s = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        try:
            n += s.type == socket.SOCK_STREAM and s.getpeername()[1] == port
        except (OSError, IndexError, TypeError):
            pass
        s.close()
    return n

import duckdb
import polars as pl
import pyarrow as pa

out = {}
try:
    try:
        r = _quarry.read(sys.argv[2], "consumers", push_where="slow_row()", parallel=1)
        if sys.argv[3] == "pyarrow":
            reader = pa.RecordBatchReader.from_stream(r)
            print("reading", flush=True)
            reader.read_all()
        elif sys.argv[3] == "polars":
            print("reading", flush=True)
            pl.DataFrame(r)
        else:
            capsule = r.__arrow_c_stream__()
            # DuckDB runs the scan on the calling thread only with one thread:
            # its own workers cannot see a signal.
            con = duckdb.connect(config={"threads": 1})
            print("reading", flush=True)
            con.execute("SELECT count(*) FROM capsule").fetchall()
        out["finished"] = True
    except Exception as e:
        out["consumer"] = type(e).__name__
        out["said"] = str(e)[:500]
    for _ in range(1000):
        pass
except KeyboardInterrupt:
    out["raised"] = "KeyboardInterrupt"
# The caller lets go of the read and of its consumer, as one does after a failure.
r = reader = capsule = con = None
import gc
gc.collect()
deadline = time.monotonic() + 20
while connections(int(sys.argv[4])) and time.monotonic() < deadline:
    time.sleep(0.05)
out["connections"] = connections(int(sys.argv[4]))
print(json.dumps(out), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("consumer", ["pyarrow", "polars", "duckdb"])
def test_ctrl_c_stops_a_read_that_a_consumer_waits_on(consumers, quarry_build_dir, consumer):
    # A tenth of a second per row: the scan would take minutes.
    consumers.execute("CREATE OR REPLACE FUNCTION slow_row() RETURNS boolean LANGUAGE sql VOLATILE AS "
                      "'SELECT pg_sleep(0.1); SELECT true'")
    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    proc = subprocess.Popen([sys.executable, "-c", CONSUME, str(quarry_build_dir), consumers.url(), consumer,
                             str(consumers.server.port)],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline() == "reading\n"
        wait_until(lambda: proc.poll() is None and copies_running(consumers, "consumers") > 0,
                   "the scan never started")
        proc.send_signal(signal.SIGINT)
        # Far less than the scan takes: the stream's wait saw the signal.
        ready, _, _ = select.select([proc.stdout], [], [], 40)
        assert ready, "the read went on after SIGINT"
        # Stopped, and its connection to the server let go of, while the caller lives on.
        ended = json.loads(proc.stdout.readline())
        if consumer == "duckdb" and "raised" not in ended:
            # DuckDB looks for Ctrl-C itself while a query runs: when its look
            # comes before the stream's, it stops the query with its own error
            # and the interrupt is spent there; the read stops once let go of.
            assert ended == {"consumer": "RuntimeError", "said": "Query interrupted", "connections": 0}
        else:
            assert ended == {"raised": "KeyboardInterrupt", "connections": 0}
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
