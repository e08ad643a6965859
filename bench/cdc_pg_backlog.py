"""Change capture PostgreSQL to PostgreSQL catching up a backlog: one
log_based call of quarry against PostgreSQL's own logical replication (a
subscription, disabled while the backlog is made and then enabled), both
between two private servers in one run.

One table (int8 key, int8, 32 characters of text), bootstrapped by quarry
into a database of its own and copied by the subscription's initial sync
into another. Then, round after round, for each shape of backlog, all of new
rows (nothing to collapse):

  - 200 transactions of 1,000 rows;
  - one transaction of 200,000 rows;
  - 20,000 transactions of 10 rows;

the subscription is disabled (its worker gone), the backlog and a marker row
are committed at the source, and both catch it up one after the other, the
order turning every round: the subscription from the start of its apply
worker (after ENABLE; the launcher's delay before it is left out) until the
marker is visible at the subscriber, quarry as one log_based call in a process of its
own (the interpreter's start left out; the call ends at the position the
source stood at when it began).

Prints per shape each contender's median time over the rounds and quarry's
time over the subscription's (at or below 1: quarry caught up as fast or
faster), and checks both copies against the source at the end.

QUARRY_BENCH_SCALE (default 1) multiplies every shape's rows, QUARRY_BENCH_ROUNDS
(default 3) sets the rounds. The source commits with synchronous_commit on,
as the change-capture benches do, so no reader waits for the WAL writer.
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from cdc_pg_to_pg import checksum, wait_for  # noqa: E402
from repl_bench import between_two  # noqa: E402
from support import pg as pgmod  # noqa: E402

SCALE = float(os.environ.get("QUARRY_BENCH_SCALE", "1"))
ROUNDS = int(os.environ.get("QUARRY_BENCH_ROUNDS", "3"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))

TABLE = "bl"
DDL = f"CREATE TABLE {TABLE} (id int8 PRIMARY KEY, n int8, v text)"
BATCHES = f"""
CREATE PROCEDURE batches(lo int8, tx int, per int) LANGUAGE plpgsql AS $$
BEGIN
  FOR i IN 0 .. tx - 1 LOOP
    INSERT INTO {TABLE} SELECT g, g * 7, md5(g::text)
      FROM generate_series(lo + i::int8 * per, lo + i::int8 * per + per - 1) g;
    COMMIT;
  END LOOP;
END $$"""


def shapes() -> list[tuple[str, int, int]]:
    """(label, transactions, rows each)."""
    def n(count: int) -> int:
        return max(1, int(count * SCALE))
    return [(f"{n(200)} transactions of 1,000 rows", n(200), 1000),
            (f"one transaction of {n(200_000):,} rows", 1, n(200_000)),
            (f"{n(20_000):,} transactions of 10 rows", n(20_000), 10)]


def quarry_call(src_url: str, dst_url: str) -> float:
    """One log_based call in a process of its own: the seconds of the call."""
    script = (f"import sys, time; sys.path.insert(0, {str(BUILD)!r}); import _quarry; t0 = time.monotonic(); "
              f"_quarry.transfer({src_url!r}, {dst_url!r}, {TABLE!r}, mode='log_based'); "
              f"print(time.monotonic() - t0)")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "QUARRY_PROGRESS": "0"})
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return float(out.stdout)


def subscription_catch_up(watch, marker: int) -> float:
    """Seconds from the subscription's apply worker starting (after ENABLE)
    until the marker row is visible, polled on the open connection `watch`:
    the launcher's own delay in starting the worker is left out, the worker's
    connection to the source is in, as quarry's is."""
    watch.execute("ALTER SUBSCRIPTION bl_sub ENABLE")
    limit = time.monotonic() + 600
    while not watch.execute("SELECT count(*) FROM pg_stat_subscription WHERE pid IS NOT NULL").fetchone()[0]:
        if time.monotonic() > limit:
            raise SystemExit("the subscription's worker never started")
        time.sleep(0.001)
    t0 = time.monotonic()
    while not watch.execute("SELECT count(*) FROM marker WHERE id = %s", (marker,)).fetchone()[0]:
        if time.monotonic() > limit:
            raise SystemExit("the marker never reached the subscriber")
        time.sleep(0.001)
    return time.monotonic() - t0


def disable(watch) -> None:
    watch.execute("ALTER SUBSCRIPTION bl_sub DISABLE")
    while watch.execute("SELECT count(*) FROM pg_stat_subscription WHERE pid IS NOT NULL").fetchone()[0]:
        time.sleep(0.01)


def run(src, dst) -> None:
    src.execute(DDL)
    src.execute("CREATE TABLE marker (id int PRIMARY KEY)")
    src.execute(BATCHES)
    src.execute(f"INSERT INTO {TABLE} SELECT g, g * 7, md5(g::text) FROM generate_series(1, 1000) g")
    src_url = src.url(sslmode="disable")
    dst.create_database("q")
    q_url = dst.url(db="q", sslmode="disable")
    quarry_call(src_url, q_url)

    dst.create_database("native")
    dst.execute(DDL, db="native")
    dst.execute("CREATE TABLE marker (id int PRIMARY KEY)", db="native")
    src.execute(f"CREATE PUBLICATION bl_pub FOR TABLE {TABLE}, marker")
    conninfo = (f"host={src.host} port={src.port} user={pgmod.SUPERUSER} dbname={pgmod.DATABASE} "
                f"password={src.passwords[pgmod.SUPERUSER]} sslmode=disable")
    dst.execute(f"CREATE SUBSCRIPTION bl_sub CONNECTION '{conninfo}' PUBLICATION bl_pub", db="native")
    wait_for(lambda: dst.execute("SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'",
                                 db="native")[0][0] == 0, "the subscription's initial copy")

    watch = dst.connect(db="native")
    print(f"change capture PostgreSQL → PostgreSQL catching up a backlog, scale {SCALE}, {ROUNDS} rounds",
          flush=True)
    times: dict[str, dict[str, list[float]]] = {}
    next_id, marker = 1_000_000, 0
    for r in range(ROUNDS):
        for label, tx, per in shapes():
            disable(watch)
            src.execute(f"CALL batches({next_id}, {tx}, {per})")
            next_id += tx * per
            marker += 1
            src.execute("INSERT INTO marker VALUES (%s)", (marker,))
            got = times.setdefault(label, {"subscription": [], "quarry": []})
            order = ["subscription", "quarry"] if r % 2 == 0 else ["quarry", "subscription"]
            for who in order:
                secs = (subscription_catch_up(watch, marker) if who == "subscription"
                        else quarry_call(src_url, q_url))
                got[who].append(secs)
            print(f"round {r + 1}, {label}: subscription {got['subscription'][-1] * 1000:.0f} ms, "
                  f"quarry {got['quarry'][-1] * 1000:.0f} ms", flush=True)

    for label, tx, per in shapes():
        sub, q = (statistics.median(times[label][who]) for who in ("subscription", "quarry"))
        changes = tx * per
        print(f"{label}: subscription {changes / sub:,.0f} changes/s, quarry {changes / q:,.0f} changes/s; "
              f"quarry's time over the subscription's {q / sub:.2f} (medians of {ROUNDS})", flush=True)
    same = checksum(src, TABLE, pgmod.DATABASE)
    for db in ("q", "native"):
        got = checksum(dst, TABLE, db)
        if got != same:
            raise SystemExit(f"{db}.{TABLE} differs from the source: {got} against {same}")


def main() -> None:
    if not list(BUILD.glob("_quarry*.so")):
        raise SystemExit(f"_quarry not built under {BUILD}")
    between_two(prepared)


def prepared(src, dst) -> None:
    src.execute("ALTER SYSTEM SET synchronous_commit = on")
    src.execute("SELECT pg_reload_conf()")
    # The launcher starts a worker at most this often once it is enabled
    # (5 s by default).
    dst.execute("ALTER SYSTEM SET wal_retrieve_retry_interval = '10ms'")
    dst.execute("SELECT pg_reload_conf()")
    run(src, dst)


if __name__ == "__main__":
    main()
